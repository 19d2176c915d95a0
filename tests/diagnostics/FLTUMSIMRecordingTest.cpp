// The simulator over a real ztt.db: what the SQLite recorder wrote on two threads comes back to
// the hub, thread by thread, with the recorded flags.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/FLTUMSIM.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/diagnostics/ReplayFixtures.h"

namespace ZTest {
namespace {

// Of the three rows the middle one is a notification and the last one is low priority. The flags
// run 0x40, 0x41, 0x42 and the times step by 10, so each row can be recognised by its uid alone.
void Record(Z::Debug::TimeTravel& recorder, uint64_t firstUid, uint64_t firstTime, uint32_t fltum) {
  for (uint64_t i = 0; i < 3; ++i) {
    const TestSupport::BuiltRecord record = FilterRecord(firstUid + i);
    const bool isFilter = i != 1;
    ASSERT_EQ(recorder.RecordOperation(record.Record(), record.Size(), fltum, isFilter, true, i == 2, 0x40 + i, 0,
                                       firstTime + i * 10),
              0u);
  }
}

TEST(DriverSimulatorOverARecording, ReplaysWhatTheRecorderWroteOnEachThread) {
  RecorderHost recording;
  ASSERT_EQ(recording.Start(), 0u);
  // The lambda calls the recorder on the new thread, which is what separates the two recordings.
  // The first thread gets times 1000, 1010 and 1020, the second 1005, 1015 and 1025.
  std::thread one([&] { Record(recording.Recorder(), 10, 1000, 4); });
  one.join();
  std::thread two([&] { Record(recording.Recorder(), 20, 1005, 5); });
  two.join();
  recording.Stop();
  // The recording has to be stopped, then started again, before the simulator can read back what
  // was written.
  ASSERT_EQ(recording.Start(), 0u);

  Z::IObjectManager* owner = recording.Recorder().GetOwner();
  CountingHub* hub = CountingHub::Make(nullptr);
  Z::QB::FLTUMSIM* simulator = Z::QB::FLTUMSIM::Make(nullptr);
  ASSERT_EQ(owner->AddObject(hub), 0u);
  ASSERT_EQ(owner->AddObject(simulator), 0u);
  std::atomic<int> pauses{0};
  // The hook counts the pauses asked for and returns false, so none of them is waited out.
  simulator->SetPauseHook(
      [](void* context, uint32_t, uint64_t) {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
        return false;
      },
      &pauses);
  ASSERT_EQ(simulator->Start(), 0u);
  // The recorder wrote the SDK's session; the simulator finds it as the first one.
  ASSERT_EQ(simulator->Run(nullptr, 1), 0u);
  ASSERT_EQ(simulator->WaitForReplay(), 0u);

  std::vector<uint64_t> fromOne, fromTwo;
  for (const CountingHub::Call& call : hub->Calls()) {
    (call.uid < 20 ? fromOne : fromTwo).push_back(call.uid);
    // The last digit of the uid gives back i of Record. Uid 22 is i = 2 on the second thread: a
    // low priority filter with thread index 5 and flags 0x42.
    const uint64_t i = call.uid % 10;
    EXPECT_EQ(call.filter, i != 1) << call.uid;
    EXPECT_EQ(call.threadIndex, call.uid < 20 ? 4u : 5u);
    if (call.filter) {
      EXPECT_TRUE(call.blocking);
      EXPECT_EQ(call.lowPriority, i == 2);
      EXPECT_EQ(call.flags, 0x40 + i);
    }
  }
  EXPECT_EQ(fromOne, (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(fromTwo, (std::vector<uint64_t>{20, 21, 22}));
  ASSERT_EQ(simulator->ThreadInfos().size(), 2u);
  // The start is the earliest time of both threads, 1000. The second thread begins at 1005, so it
  // has a pause of 5 before its first row, on top of the two gaps of 10 that each thread has.
  EXPECT_EQ(simulator->StartTime(), 1000u);
  EXPECT_EQ(pauses.load(), 5) << "two gaps on each thread, and the second thread's start";

  EXPECT_EQ(simulator->Stop(), 0u);
  // The manager lets go of both objects before the test gives up its own references from Make.
  owner->RemoveObject(Z::QB::FLTUMSIM::kClassId);
  owner->RemoveObject(CountingHub::kClassId);
  simulator->Release();
  hub->Release();
}

}  // namespace
}  // namespace ZTest
