/*
 * Takes a DriverLink from holding no table, through Attach, to Detach, and checks that it forwards
 * to the table only in between. Forward collects ten results in one vector, so the same comparison
 * with 21 serves before Attach and after Detach. A second test fixes the version from which a
 * driver counts as new.
 */
#include "hub/DriverLink.h"

#include <gtest/gtest.h>

#include <vector>

#include "hub/IQB.h"
#include "tests/support/DriverScope.h"

namespace {

using Z::QB::DriverLink;

// Every forwarding operation of a link that holds no table, as its results and what it hands out.
std::vector<uint32_t> Forward(const DriverLink& link) {
  uint64_t value = 0;
  uint8_t buffer[8] = {};
  uint64_t id[2] = {};
  uint8_t answer[32] = {};
  char16_t* name = nullptr;
  char16_t dos[4] = {};
  // A braced list is evaluated left to right, so Free comes first; nothing is freed, as the link
  // has no table.
  return {link.Free(buffer),
          link.GetOption(Z::QB::kLocalLowWorkers, &value),
          link.SetOption(70, 1),
          link.SendData(8220, buffer, sizeof buffer),
          link.QueryDriverInfo(Z::QB::kLocalRequestHeader, nullptr, 0, buffer, sizeof buffer),
          link.GetScanObjectHandle(id, 0, 0, answer),
          link.ReleaseScanObjectHandle(0, 0, answer),
          link.QueryScanObjectName(id, &name),
          link.SendFileHandle(u"C:\\a", 0, 0),
          link.GetDosName(u"\\Device\\HarddiskVolume3", dos, 4)};
}

// Before the plug-in's PreStart and after its PostStop a component gets "not ready", not a crash.
TEST(DriverLink, WithoutATableEveryOperationAnswersNotReady) {
  TestSupport::DriverScope scope;
  DriverLink link;
  EXPECT_EQ(link.Table(), nullptr);
  EXPECT_EQ(link.Alloc(16), nullptr);
  EXPECT_EQ(Forward(link), std::vector<uint32_t>(10, 21u));

  link.Attach(scope.Ports());
  // Attach only stores the table; Init on the ports themselves must succeed before options and
  // memory are asked for.
  ASSERT_EQ(scope.Ports()->Init(Z::QB::kServiceControl), 0u);
  EXPECT_EQ(link.Table(), scope.Ports());
  uint64_t workers = 0;
  EXPECT_EQ(link.GetOption(Z::QB::kLocalLowWorkers, &workers), 0u);
  EXPECT_EQ(workers, 2u);
  void* block = link.Alloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(link.Free(block), 0u);
  scope.Ports()->Uninit(Z::QB::kServiceControl);

  link.Detach();
  EXPECT_EQ(link.Alloc(16), nullptr);
  EXPECT_EQ(Forward(link), std::vector<uint32_t>(10, 21u));
}

TEST(DriverVersion, NewFromOneHundredSixtySeven) {
  const struct {
    uint32_t major, minor;
    bool isNew;
  } cases[] = {{0, 0, false}, {1, 166, false}, {1, 167, true}, {1, 200, true}, {2, 0, true}};
  for (const auto& c : cases) {
    // The minor number is the first field: version 1.167 is built as {167, 1}.
    EXPECT_EQ(Z::QB::IsNewDriver(Z::QB::DriverVersion{c.minor, c.major}), c.isNew) << c.major << "." << c.minor;
  }
}

}  // namespace
