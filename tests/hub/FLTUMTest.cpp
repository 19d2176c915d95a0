// The driver plug-in without a driver: what it offers, what it answers while it holds no port
// table, and the size of a regrown list buffer.
#include <gtest/gtest.h>

#include <cstdint>

#include "hub/FLTUM.h"
#include "hub/IQB.h"
#include "hub/IQBDrivers.h"
#include "policy/IConfigUpdater.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IPlugin.h"
#include "sdk/QueryInterface.h"

namespace {

using Z::QB::FLTUM;

TEST(FLTUM, IsMadeByItsClassIdAndOffersTheDriverLinkInterfaces) {
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.QB.FLTUM");
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.QB.FLTUM");
  for (const char* id : {"Z.IPlugin", "Z.QB.IQB", "Z.QB.IQBDrivers", "Z.Policy.IConfigUpdater"}) {
    EXPECT_TRUE(object->Supports(id)) << id;
  }
  auto* link = Z::QueryInterface<Z::QB::IQB>(object);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetPortTable(), nullptr);
  link->Release();
  object->Release();
}

// A component that asks too early or too late gets an error, not a crash.
TEST(FLTUM, WithoutAPortTableEveryDriverCallAnswersNotReady) {
  FLTUM* plugin = FLTUM::Make(nullptr);
  ASSERT_NE(plugin, nullptr);
  uint64_t value = 7;
  uint64_t id[2] = {1, 2};
  uint8_t answer[32] = {};
  Z::WChar* name = nullptr;
  Z::WChar dos[8] = {};
  EXPECT_EQ(plugin->Alloc(16), nullptr);
  EXPECT_EQ(plugin->GetPortTable(), nullptr);
  EXPECT_EQ(plugin->Free(answer), 21u);
  EXPECT_EQ(plugin->GetOption(152, &value), 21u);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(plugin->SetOption(70, 1), 21u);
  EXPECT_EQ(plugin->SendData(8220, answer, 4), 21u);
  EXPECT_EQ(plugin->QueryDriverInfo(1, nullptr, 0, answer, 8), 21u);
  EXPECT_EQ(plugin->GetScanObjectHandle(id, 0, 0, answer), 21u);
  EXPECT_EQ(plugin->ReleaseScanObjectHandle(0, 0, answer), 21u);
  EXPECT_EQ(plugin->QueryScanObjectName(id, &name), 21u);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(plugin->SendFileHandle(u"C:\\a", 0, 1), 21u);
  EXPECT_EQ(plugin->GetDosName(u"\\Device\\HarddiskVolume3", dos, 8), 21u);
  // The driver's refusal of a list is 23, whatever the refusal.
  EXPECT_EQ(plugin->QueryOperationList(nullptr, nullptr), 23u);
  EXPECT_EQ(plugin->QueryNotificationList(nullptr, nullptr), 23u);
  EXPECT_EQ(plugin->QueryDriverOperations(nullptr, nullptr), 23u);
  EXPECT_EQ(plugin->QueryDriverOperations2(nullptr, nullptr), 23u);
  // The phases that need the link do nothing without it.
  EXPECT_EQ(plugin->PostStart(), 0u);
  EXPECT_EQ(plugin->PreStop(), 0u);
  EXPECT_EQ(plugin->Stop(), 0u);
  EXPECT_EQ(plugin->PostStop(), 0u);
  plugin->Release();
}

TEST(FLTUM, ARegrownListBufferHoldsTenMoreAverageRecordsAndEightKiBMore) {
  const struct {
    uint32_t needed;
    uint32_t count;
    uint64_t size;
  } cases[] = {
      {600000, 100, 668192},
      {1000, 1, 1000 + 10 * 1000 + 8192},
      {5000, 0, 5000 + 8192},  // no records, no average
      {UINT32_MAX, 1, uint64_t{UINT32_MAX} * 11 + 8192},  // past 32 bits, not wrapped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FLTUM::RegrowSize(c.needed, c.count), c.size) << c.needed << " for " << c.count;
  }
}

}  // namespace
