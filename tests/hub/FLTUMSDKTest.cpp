// The driver plug-in in a started SDK, over the emulated driver: a process start the driver
// reports reaches the operation manager, the allow/deny list decides it, the process manager
// learns the process, and the driver gets the verdict. The configuration store reaches the
// plug-in's driver options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/IConfigs.h"
#include "process/IManager.h"
#include "process/IReader.h"
#include "sdk/ISDK.h"
#include "hub/FLTUM.h"
#include "sdk/PluginEntry.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/DriverScope.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Platform::Emu::DriverEmulator;
using TestSupport::RecordBuilder;

TEST(FLTUMInTheSDK, TheDriverGetsTheKitsVerdictOnAProcessStart) {
  // Declared before the log capture and the entry list, so the scope is destroyed last and the
  // emulated driver is there for the whole start, run and stop.
  TestSupport::DriverScope scope;
  DriverEmulator& driver = scope.Driver();
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  ASSERT_NE(sdk, nullptr);
  // The test makes these two plug-ins itself and keeps its own references, which it gives back at
  // the end, after the SDK's. The remaining entries are looked up by class id.
  HubTests::IDs* ids = HubTests::IDs::Make(nullptr);
  TestSupport::FakeShortNames* shortNames = TestSupport::FakeShortNames::Make(nullptr);
  std::vector<Z::SDK::PluginEntry> entries = {{ids, nullptr, nullptr}, {shortNames, nullptr, nullptr}};
  for (const Z::SDK::PluginEntry& entry : ZTest::Named({
           "Z.Util.Time", "Z.Events.Manager", "Z.Paths.VolumeDesignators", "Z.Paths.Helper", "Z.Process.Manager",
           "Z.Policy.Configs", "Z.Policy.ExprPropsRuleProcessMatcher", "Z.Policy.AllRules", "Z.Policy.SDKRules",
           "Z.QB.OperationManager", "Z.QB.FLTUM", "Z.Process.WBList"})) {
    entries.push_back(entry);
  }
  ZTest::LogCapture log;
  ASSERT_EQ(sdk->StartList(entries.data(), entries.size()), 0u) << testing::PrintToString(log.Errors());
  // The SDK object is fetched just to reach its object manager, through which the started
  // plug-ins' interfaces are queried below. The reference on the object is dropped at once, while
  // the owner pointer stays in use until the stop.
  Z::IObject* object = Z_GetObject("Z.SDK.SDK");
  Z::IObjectManager* owner = object->GetOwner();
  object->Release();

  auto* configs = Z::GetInterface<Z::Policy::IConfigs>(owner);
  ASSERT_NE(configs, nullptr);
  // The deny default decides the start sent below, as the document lists no entry for that
  // process. It has to be set before the record is sent. For the driver plug-in the document gives
  // only filter_registry, so option 81 is expected at 0 while option 80 is expected at 1.
  TestSupport::JsonValue document(R"({"plugins": [
      {"name": "Z.Process.WBList", "config": {"status": 1, "default_verdict_result": "deny"}},
      {"name": "Z.QB.FLTUM", "config": {"filter_registry": 0}}]})");
  EXPECT_EQ(configs->SetConfigs(document.get()), 0u);
  configs->Release();
  EXPECT_EQ(driver.Option(81), 0u);
  EXPECT_EQ(driver.Option(80), 1u);

  // Send hands back the driver's answer directly, so no wait is needed. One record must give
  // exactly one verdict, and the size is asserted before the first element is read.
  const DriverEmulator::Answer answer =
      driver.Send(RecordBuilder::ProcessStart({.pid = 4321}).Kind(4).Build().bytes);
  ASSERT_EQ(answer.outcome, DriverEmulator::Outcome::Answered);
  ASSERT_EQ(answer.verdicts.size(), 1u);
  EXPECT_EQ(answer.verdicts[0].result, Z::QB::kVerdictDeny);
  auto* processes = Z::GetInterface<Z::Process::IManager>(owner);
  ASSERT_NE(processes, nullptr);
  // The pid is the one in the record, so a reader for 4321 shows that the report itself registered
  // the process. A null reader fails the test without ending it, so the stop and the releases
  // still run.
  Z::Process::IReader* reader = processes->GetReaderByPid(4321);
  EXPECT_NE(reader, nullptr) << "the process manager learnt the process";
  if (reader != nullptr) reader->Release();
  processes->Release();

  // The SDK is stopped while the test still holds its reference, so the port count below shows the
  // effect of Stop and not of the last Release.
  EXPECT_EQ(sdk->Stop(), 0u);
  EXPECT_EQ(driver.Connections(Platform::Emu::DriverPort::Process), 0u) << "the scan ports went with the stop";
  sdk->Release();
  shortNames->Release();
  ids->Release();
}

// A start that fails in the driver plug-in's Start leaves the driver as a clean stop does: no
// port connected, the control connection given back, every reference let go.
TEST(FLTUMInTheSDK, AFailedStartLeavesTheDriverAsACleanStopWould) {
  TestSupport::DriverScope scope;
  DriverEmulator& driver = scope.Driver();
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  ASSERT_NE(sdk, nullptr);
  HubTests::IDs* ids = HubTests::IDs::Make(nullptr);
  TestSupport::FakeShortNames* shortNames = TestSupport::FakeShortNames::Make(nullptr);
  std::vector<Z::SDK::PluginEntry> entries = {{ids, nullptr, nullptr}, {shortNames, nullptr, nullptr}};
  // The configuration store and the allow/deny list are left out, because this test sets no
  // configuration and sends no record.
  for (const Z::SDK::PluginEntry& entry :
       ZTest::Named({"Z.Util.Time", "Z.Events.Manager", "Z.Paths.VolumeDesignators", "Z.Paths.Helper",
                     "Z.Process.Manager", "Z.Policy.AllRules", "Z.Policy.SDKRules", "Z.QB.OperationManager",
                     "Z.QB.FLTUM"})) {
    entries.push_back(entry);
  }
  // Armed before StartList, because the ports are connected during the start. Only the Async port
  // is told to fail, which is why the start is expected to return kAsyncInitFailed.
  driver.FailConnect(Platform::Emu::DriverPort::Async, static_cast<int32_t>(0x80070005), 100);
  ZTest::LogCapture log;
  EXPECT_EQ(sdk->StartList(entries.data(), entries.size()), Z::QB::FLTUM::kAsyncInitFailed);
  // No Stop is called after the failed start, so StartList itself must have undone the
  // connections. The check takes in the ports that were not told to fail, where a connection could
  // have been left open.
  for (Platform::Emu::DriverPort port :
       {Platform::Emu::DriverPort::Control, Platform::Emu::DriverPort::File, Platform::Emu::DriverPort::Process,
        Platform::Emu::DriverPort::Async}) {
    EXPECT_EQ(driver.Connections(port), 0u) << static_cast<int>(port);
  }
  // A leaked reference shows only as a logged message, so the capture is made before the start.
  // Only lines naming the driver plug-in count here; other messages are expected from a failed
  // start and are passed over.
  for (const std::string& line : log.Messages()) {
    EXPECT_EQ(line.find("Reference count not 0 for 'Z.QB.FLTUM'"), std::string::npos) << line;
  }
  sdk->Release();
  shortNames->Release();
  ids->Release();
}

}  // namespace
