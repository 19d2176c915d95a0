// The volume table on the verdict road: the emulated driver reports the emulated volumes when
// the kit connects, and a process start the driver reports by its NT path alone gets its DOS
// path from the table, so that the allow/deny list's rules over DOS paths decide it, and no
// conversion on the road takes its fallback. The volumes are the emulated kernel's: Linux only.
#include <gtest/gtest.h>

#include "platform/emu/Volumes.h"
#include "tests/endtoend/EndToEndFixture.h"

namespace EndToEnd {
namespace {

constexpr const char* kPolicy = R"({"plugins": [{"name": "acme", "rules": {"providers": [
  {"name": "Z.Process.WBList", "categories": [{"name": "starts", "priority": 1, "rules": [
    {"name": "no-evil", "priority": 1, "mode": "production",
     "process_match": {"expr": "prop(\"file.path\") ### \"C:\\\\Tools\\\\evil.exe\""}, "data": {"action": "deny"}}]}]}]}}]})";

// A start as the driver reports it on a volume whose DOS names it leaves to the kit.
ProcessStartFacts ByNtPath(uint32_t pid, uint32_t creator, const std::u16string& rest) {
  ProcessStartFacts facts;
  facts.pid = pid;
  facts.creatorPid = creator;
  facts.ntPath = u"\\Device\\HarddiskVolume3" + rest;
  facts.volumeGuid = u"\\??\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}";
  return facts;
}

class VolumeRoadTest : public Fixture {
 protected:
  void TearDown() override { ExpectNoViolations(); }
};

TEST_F(VolumeRoadTest, DosPathsComeFromTheTableTheDriverFilledWithoutAFallback) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(driver.WaitForNotifications()) << "the driver reported its volumes";
  // The driver plug-in starts last, so the certificate provider's catalog rule, which its own
  // start compiles, converts its path before the driver reported any volume.
  const size_t atStart = Logged("fallback").size();
  ASSERT_EQ(LoadPolicy(kPolicy), 0u) << testing::PrintToString(log.Errors());

  ASSERT_FALSE(driver.Report(DriverOperation::ProcessStart(ByNtPath(100, 4, u"\\Windows\\explorer.exe"))).Denied());
  const OperationReport evil = driver.Report(DriverOperation::ProcessStart(ByNtPath(1000, 100, u"\\Tools\\evil.exe")));
  EXPECT_TRUE(evil.Denied()) << "the list's rule read the DOS path";
  ASSERT_FALSE(driver.Report(DriverOperation::ProcessStart(ByNtPath(1001, 100, u"\\Tools\\tool.exe"))).Denied());
  EXPECT_EQ(StringOf(1001, "file.path"), "C:\\Tools\\tool.exe");
  EXPECT_EQ(StringOf(100, "file.path"), "C:\\Windows\\explorer.exe");
  EXPECT_EQ(Logged("fallback").size(), atStart) << testing::PrintToString(Logged("fallback"));
}

}  // namespace
}  // namespace EndToEnd
