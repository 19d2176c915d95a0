// End to end: notifications recorded into ztt.db on two threads replay through the operation
// manager to the component their names address, once the simulator runs beside the recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/FLTUMSIM.h"
#include "diagnostics/TimeTravel.h"
#include "storage/DBAsyncMgr.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Strings = std::vector<std::string>;
using TestSupport::RecordBuilder;

// The fixture supplies the hub, the sdk_ settings and calls_, where the component's calls are
// logged.
class DriverSimulatorThroughTheHub : public HubTests::OperationManagerFixture {};

// Each call writes two notifications that differ only in their time, time and time + 1, on
// whichever thread it runs. The word ends up after the '#' of the name, which is how the test
// later tells the two recorded threads apart.
void RecordNotifications(Z::Debug::TimeTravel& recorder, const char* word, uint64_t time) {
  for (uint64_t i = 0; i < 2; ++i) {
    const TestSupport::BuiltRecord record =
        RecordBuilder().Class(1).Id(3).Post().Process(10).AsyncNotification(
            (std::string("Z.Test.OtherHubHandler#") + word).c_str()).Build();
    ASSERT_EQ(recorder.RecordOperation(record.Record(), record.Size(), 2, false, false, false, 0, 0, time + i), 0u);
  }
}

TEST_F(DriverSimulatorThroughTheHub, RecordedNotificationsReachTheirComponent) {
  ZTest::TempRegistry registry;
  sdk_->folder = TestSupport::Wide(registry.Folder().Path().string());
  sdk_->sessionId = ZTest::kSessionUid;
  sdk_->machineId = ZTest::kMachineUid;
  auto* writer = Keep(Z::DBSQLite::DBAsyncMgr::Make(nullptr));
  auto* recorder = Keep(Z::Debug::TimeTravel::Make(nullptr));
  ASSERT_EQ(writer->Start(), 0u);
  ASSERT_EQ(recorder->Start(), 0u);
  // Each recording gets a thread of its own, because the replay runs thread by thread. The joins
  // keep the recording itself in sequence, yet both threads use times 100 and 101.
  std::thread([&] { RecordNotifications(*recorder, "one", 100); }).join();
  std::thread([&] { RecordNotifications(*recorder, "two", 100); }).join();
  // The stop flushes the recording; the replay reads it on the next start.
  recorder->Stop();
  ASSERT_EQ(recorder->Start(), 0u);

  Add<HubTests::OtherHandler>("component");
  ASSERT_EQ(hub_->Start(), 0u);
  ASSERT_EQ(hub_->PostStart(), 0u);
  auto* simulator = Keep(Z::QB::FLTUMSIM::Make(nullptr));
  // Returning false skips the wait, so the replay does not spend the recorded gaps in real time.
  simulator->SetPauseHook([](void*, uint32_t, uint64_t) { return false; }, nullptr);
  ASSERT_EQ(simulator->Start(), 0u);
  ASSERT_EQ(simulator->Run(nullptr, 1), 0u);
  ASSERT_EQ(simulator->WaitForReplay(), 0u);

  Strings calls = calls_.Get();
  // The two recorded threads replay side by side with equal times, so their calls may arrive in
  // either order. Sorting leaves only the count and the content to compare.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Strings{"component notification one Z.Test.OtherHubHandler#one",
                            "component notification one Z.Test.OtherHubHandler#one",
                            "component notification two Z.Test.OtherHubHandler#two",
                            "component notification two Z.Test.OtherHubHandler#two"}));
  // The simulator stops first, while the recorder it reads from and the writer behind that are
  // still running.
  EXPECT_EQ(simulator->Stop(), 0u);
  recorder->Stop();
  writer->Stop();
}

}  // namespace
