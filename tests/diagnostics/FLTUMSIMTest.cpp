/*
 * Replays small in-memory recordings through the simulator into a hub that notes its calls, and
 * checks the choice of session, the order and length of pauses, the reported failures, and how
 * Run, Stop and waiting work together. A test fills host.recording first, because the run reads
 * its rows from there, and then compares uids, pauses and log lines. StartAndRun serves the tests
 * that look only at the finished replay. Those that step in while it runs call Start and Run
 * themselves and finish with Stop or WaitForReplay.
 */
#include "diagnostics/FLTUMSIM.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hub/IQB.h"
#include "sdk/QueryInterface.h"
#include "tests/diagnostics/ReplayFixtures.h"
#include "tests/support/Latch.h"
#include "tests/support/LogScope.h"
#include "values/Value.h"

namespace ZTest {
namespace {

using Pause = ReplayHost::Pause;
using Pauses = std::vector<Pause>;
using Uids = std::vector<uint64_t>;
using TestSupport::LogScope;
using Row = MemoryRecording::Row;

// The uid put into the driver record is what the hub reports back, so it identifies the row in the
// checks.
Row FilterAt(uint64_t time, uint64_t uid) { return MemoryRecording::Filter(time, FilterRecord(uid)); }

// ---------------------------------------------------------------------------------------------
// Choosing the session

TEST(DriverSimulator, WithoutAUidTheFirstSessionOfTheFirstMachineIsReplayed) {
  for (const char* uid : {static_cast<const char*>(nullptr), ""}) {
    ReplayHost host;
    MemoryRecording& recording = host.recording;
    // Machines hold sessions, and sessions name threads by the key used in recording.threads. All
    // three threads have one row at time 10, so only the uid shows which session was replayed.
    recording.machines = {{"M1", {{"S1", {"A"}}, {"S2", {"B"}}}}, {"M2", {{"S3", {"C"}}}}};
    recording.threads["A"] = {1, "A", {FilterAt(10, 1)}, {}, {}, {}};
    recording.threads["B"] = {2, "B", {FilterAt(10, 2)}, {}, {}, {}};
    recording.threads["C"] = {3, "C", {FilterAt(10, 3)}, {}, {}, {}};
    ASSERT_EQ(host.StartAndRun(uid), 0u);
    EXPECT_EQ(host.hub->Uids(), Uids{1});
    EXPECT_EQ(recording.OpenCursors(), 0u);
  }
}

TEST(DriverSimulator, ANamedSessionIsTakenAsItIs) {
  ReplayHost host;
  // S2 is deliberately not the first session: falling back to the first one would replay uid 1
  // instead of 2.
  host.recording.machines = {{"M1", {{"S1", {"A"}}, {"S2", {"B"}}}}};
  host.recording.threads["A"] = {1, "A", {FilterAt(10, 1)}, {}, {}, {}};
  host.recording.threads["B"] = {2, "B", {FilterAt(10, 2)}, {}, {}, {}};
  ASSERT_EQ(host.StartAndRun("S2"), 0u);
  EXPECT_EQ(host.hub->Uids(), Uids{2});
}

TEST(DriverSimulator, NothingToReplayIsReportedAndStartsNoThread) {
  LogScope log(CX::Log::kDebug);
  {
    ReplayHost empty;
    EXPECT_EQ(empty.StartAndRun(), 31u);
    EXPECT_EQ(log.With("Valid session failed. Reason 31").size(), 1u);
  }
  {
    ReplayHost noSession;
    noSession.recording.machines = {{"M1", {}}};
    EXPECT_EQ(noSession.StartAndRun(), 31u);
  }
  {
    // A session given by name is not looked up beforehand. The run goes on to list its threads,
    // finds none, and ends with 8 rather than the 31 of a recording that has no session at all.
    ReplayHost unknown;
    unknown.recording.AddThread(1, "A").filters.push_back(FilterAt(1, 1));
    EXPECT_EQ(unknown.StartAndRun("no such session"), 8u);
    EXPECT_EQ(log.With("No threads to simulate in this session").size(), 1u);
    EXPECT_EQ(unknown.recording.OpenCursors(), 0u);
    EXPECT_TRUE(unknown.hub->Calls().empty());
  }
  // Task threads log "is done" when they end, even without tasks. The log scope spans all three
  // hosts, so finding no such line shows that none of them started a task thread.
  EXPECT_TRUE(log.With("is done").empty());
}

TEST(DriverSimulator, CursorErrorsEndTheRunWithTheirStatus) {
  // Finding the session covers both the machine and the session cursor, which therefore share one
  // message, while listing the threads has its own. In each case the cursor's status 23 comes out
  // of the run unchanged.
  const struct {
    const char* kind;
    int after;
    const char* message;
  } cases[] = {
      {"machines", -1, "Valid session failed. Reason 23"},
      {"machines", 0, "Valid session failed. Reason 23"},
      {"sessions", 0, "Valid session failed. Reason 23"},
      {"threads", -1, "Getting thread info failed. Reason 23"},
      {"threads", 1, "Getting thread info failed. Reason 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.after));
    LogScope log(CX::Log::kDebug);
    ReplayHost host;
    host.recording.AddThread(1, "A").filters.push_back(FilterAt(1, 1));
    host.recording.AddThread(2, "B");
    host.recording.failKind = c.kind;
    host.recording.failAfter = c.after;
    host.recording.failStatus = 23;
    EXPECT_EQ(host.StartAndRun(), 23u);
    EXPECT_EQ(log.With(c.message).size(), 1u);
    EXPECT_EQ(host.recording.OpenCursors(), 0u);
    EXPECT_TRUE(host.hub->Calls().empty());
  }
}

// A failed loading replays nothing and keeps no task; each kind names itself.
TEST(DriverSimulator, LoadingFailuresNameTheirKindAndReplayNothing) {
  // Unlike a failure to find the session or its threads, a failed load does not change the status
  // of StartAndRun, which stays 0. It shows in two log lines, one for the kind and one for the
  // loading as a whole.
  const struct {
    const char* kind;
    int after;
    const char* message;
  } cases[] = {
      {"filters", -1, "Loading filters failed. Reason 23"},
      {"filters", 1, "Loading filters failed. Reason 23"},
      {"notifications", 0, "Loading notifications failed. Reason 23"},
      {"rules", -1, "Loading rules failed. Reason 23"},
      {"policies", 0, "Loading policies failed. Reason 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogScope log(CX::Log::kDebug);
    ReplayHost host;
    // Filters load before notifications, so when the notifications fail, these two rows have
    // already been read. They must be dropped again and not replayed.
    host.recording.AddThread(1, "A").filters = {FilterAt(1, 1), FilterAt(2, 2)};
    host.recording.failKind = c.kind;
    host.recording.failAfter = c.after;
    host.recording.failStatus = 23;
    EXPECT_EQ(host.StartAndRun(), 0u);
    EXPECT_EQ(log.With(c.message).size(), 1u);
    EXPECT_EQ(log.With("Task loading failed. Reason 23").size(), 1u);
    EXPECT_TRUE(host.hub->Calls().empty());
    EXPECT_EQ(host.recording.OpenCursors(), 0u);
    ASSERT_EQ(host.simulator->ThreadInfos().size(), 1u);
    // The thread's entry stays in the list after the failure; only its tasks are gone.
    EXPECT_TRUE(host.simulator->ThreadInfos()[0].tasks.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Order and pauses

TEST(DriverSimulator, TasksOfAllKindsReplayInTimeOrderAndEqualTimesAreAllKept) {
  ReplayHost host;
  MemoryRecording::Thread& thread = host.recording.AddThread(5, "A");
  // The rows are out of order on purpose, and time 100 occurs three times across two kinds. A
  // container that kept one task per time would lose uids 11 and 12.
  thread.filters = {FilterAt(300, 3), FilterAt(100, 1), FilterAt(100, 11)};
  thread.notifications = {FilterAt(200, 2), FilterAt(100, 12)};
  // The document does not reach the hub's list of uids but is a task like the others: it is the
  // sixth one, and it splits the gap from 100 to 200 into two pauses of 50.
  thread.policies = {MemoryRecording::Document(150, "{}")};
  ASSERT_EQ(host.StartAndRun(), 0u);
  // Equal times keep the loading order: filters, then notifications, each in row order.
  EXPECT_EQ(host.hub->Uids(), (Uids{1, 11, 12, 2, 3}));
  EXPECT_EQ(host.simulator->StartTime(), 100u);
  EXPECT_EQ(host.simulator->ThreadInfos()[0].tasks.size(), 6u);
  EXPECT_EQ(host.Pauses(), (Pauses{{5, 50}, {5, 50}, {5, 100}}));
}

// Rows whose driver record fails the check are skipped while loading, with one line saying how
// many and why: their times, here one before everything and one far ahead, move neither the
// start nor any pause. A row that goes back in its thread waits for nothing.
TEST(DriverSimulator, DamagedRowsAreSkippedWithOneLineAndMoveNoTime) {
  LogScope log(CX::Log::kDebug);
  ReplayHost host;
  // The two records are damaged in different ways: one has a byte overwritten, the other is cut
  // down to 160 bytes.
  TestSupport::BuiltRecord badProto = FilterRecord(9);
  badProto.bytes[32] = 'X';
  TestSupport::BuiltRecord truncated = FilterRecord(8);
  truncated.bytes.resize(160);
  MemoryRecording::Thread& a = host.recording.AddThread(1, "A");
  a.filters = {FilterAt(500, 1), MemoryRecording::Filter(0, badProto), FilterAt(100, 2)};
  a.notifications = {MemoryRecording::Filter(~uint64_t{0}, truncated), FilterAt(700, 3)};
  host.recording.AddThread(2, "B").filters = {FilterAt(300, 4)};
  ASSERT_EQ(host.StartAndRun(), 0u);
  // A and B replay on threads of their own, so uid 4 can turn up anywhere among A's calls. It is
  // taken out before the order is compared.
  Uids fromA;
  for (uint64_t uid : host.hub->Uids()) {
    if (uid != 4) fromA.push_back(uid);
  }
  EXPECT_EQ(fromA, (Uids{2, 1, 3})) << "in time order";
  EXPECT_EQ(host.hub->Calls().size(), 4u);
  EXPECT_EQ(host.simulator->StartTime(), 100u);
  Pauses a1, b1;
  for (const Pause& pause : host.Pauses()) (pause.threadId == 1 ? a1 : b1).push_back(pause);
  // The sound rows of A lie at 100, 500 and 700, which gives pauses of 400 and 200. A starts the
  // replay, so it has no pause in front. B waits 300 - 100 = 200 before its only row.
  EXPECT_EQ(a1, (Pauses{{1, 400}, {1, 200}}));
  EXPECT_EQ(b1, (Pauses{{2, 200}}));
  // The 6 counts the rows of both threads and of both kinds: three filters and two notifications
  // in A, one filter in B.
  EXPECT_EQ(log.With("Skipped 2 of 6 recorded rows: their driver records fail the record check").size(), 1u);
  EXPECT_TRUE(log.With("task error").empty());
}

TEST(DriverSimulator, PausesAreDividedByTheSpeedAndThreadsKeepTheirDistanceFromTheFirstTask) {
  // Speeds 0 and 101 give the same pauses as 1, while 100 still divides. The division is done for
  // each pause and drops the remainder: at 100, 3950 becomes 39. The two rows at time 1000 have no
  // gap, so the hook is not called between them.
  const struct {
    uint32_t speed;
    Pauses a;
    Pauses b;
  } cases[] = {
      {0, {{1, 50}, {1, 3950}}, {{2, 5000000}}},
      {1, {{1, 50}, {1, 3950}}, {{2, 5000000}}},
      {101, {{1, 50}, {1, 3950}}, {{2, 5000000}}},
      {2, {{1, 25}, {1, 1975}}, {{2, 2500000}}},
      // 50 / 100 is 0: no pause at all.
      {100, {{1, 39}}, {{2, 50000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    ReplayHost host;
    host.recording.AddThread(1, "A").filters = {FilterAt(1000, 1), FilterAt(1000, 2), FilterAt(1050, 3),
                                                 FilterAt(5000, 4)};
    // B's wait is measured from the first task of the whole replay: 5001000 - 1000 = 5000000,
    // again divided by the speed.
    host.recording.AddThread(2, "B").filters = {FilterAt(5001000, 5)};
    ASSERT_EQ(host.StartAndRun(nullptr, c.speed), 0u);
    EXPECT_EQ(host.hub->Calls().size(), 5u);
    Pauses a, b;
    for (const Pause& pause : host.Pauses()) (pause.threadId == 1 ? a : b).push_back(pause);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

TEST(DriverSimulator, ThreadsSayWhatTheyWaitForAndWhenTheyAreDone) {
  LogScope log(CX::Log::kInformation);
  ReplayHost host;
  host.recording.AddThread(7, "A").filters = {FilterAt(10, 1), FilterAt(30, 2)};
  host.recording.AddThread(9, "B").filters = {FilterAt(5000010, 3)};
  // A thread without tasks still starts and reports that it is done.
  host.recording.AddThread(4, "C");
  ASSERT_EQ(host.StartAndRun(), 0u);
  EXPECT_EQ(log.With("Thread 9 waiting for 5000000 microseconds BEFORE starting to run it's tasks").size(), 1u);
  EXPECT_EQ(log.With("Thread 7 waiting for 20 microseconds").size(), 1u);
  // The wait before a thread's first task and the wait between tasks begin with the same words.
  // This check makes sure that the line for thread 7 is the second sort.
  EXPECT_TRUE(log.With("Thread 7 waiting for 20 microseconds BEFORE").empty());
  for (const char* done : {"Thread 7 is done", "Thread 9 is done", "Thread 4 is done"}) {
    EXPECT_EQ(log.With(done).size(), 1u) << done;
  }
  EXPECT_EQ(log.With("Waiting for task threads to finsh").size(), 1u);
  EXPECT_EQ(log.With("TASKS THREADS FINISHED").size(), 1u);
}

// A pause that really waits, with the hook telling the test the thread has reached it.
struct RealPause {
  // The latch opens on the first pause, which suits a recording with only one.
  TestSupport::Latch reached{1};
  static bool Hook(void* context, uint32_t, uint64_t) {
    static_cast<RealPause*>(context)->reached.count_down();
    // True makes the simulator really wait, whereas hooks that return false let it go on at once.
    return true;
  }
};

TEST(DriverSimulator, StopEndsALongPauseAtOnceAndTheNextTaskDoesNotRun) {
  ReplayHost host;
  RealPause pause;
  host.simulator->SetPauseHook(&RealPause::Hook, &pause);
  // The second row lies 1000000000000 microseconds ahead, over eleven days, so the test can end
  // only if Stop interrupts the wait.
  host.recording.AddThread(1, "A").filters = {FilterAt(0, 1), FilterAt(1000000000000, 2)};
  ASSERT_EQ(host.simulator->Start(), 0u);
  ASSERT_EQ(host.simulator->Run(nullptr, 1), 0u);
  // Once the pause is reached, the first task has already run. Stopping earlier could find no call
  // at all, and the check for uid 1 would depend on timing.
  pause.reached.wait();
  EXPECT_EQ(host.simulator->Stop(), 0u);
  EXPECT_EQ(host.hub->Uids(), Uids{1});
  // Stop clears the tasks but keeps the entry of the thread.
  EXPECT_TRUE(host.simulator->ThreadInfos()[0].tasks.empty());
}

// A Stop that arrives once the tasks are loaded and before the task threads start must not
// be forgotten when they start: here it comes as the last task cursor closes.
TEST(DriverSimulator, AStopBetweenLoadingAndTheTaskThreadsIsKept) {
  ReplayHost host;
  // With no hook the pauses are real. If the stop were forgotten, B would run its task at time 0
  // at once and A would wait for days.
  host.simulator->SetPauseHook(nullptr, nullptr);
  host.recording.AddThread(1, "A").filters = {FilterAt(1000000000000, 1)};
  host.recording.AddThread(2, "B").filters = {FilterAt(0, 2)};
  std::thread stopper;
  std::atomic<bool> stopping{false};
  int policyCursors = 0;
  host.recording.onClose = [&](const std::string& kind) {
    // Policies are the last kind loaded for a thread. With two threads, the second policies cursor
    // to close marks the end of loading.
    if (kind != "policies" || ++policyCursors != 2) return;
    // Stop returns only when the replay has ended, and the replay is held up inside this callback.
    // It therefore runs on another thread, and the callback goes on as soon as the request is
    // visible.
    stopper = std::thread([&] { host.simulator->Stop(); });
    // Set after stopper has been assigned: the test waits for this flag before it joins, so it
    // never touches the thread object while it is being written.
    stopping.store(true);
    while (!host.simulator->StopRequested()) std::this_thread::yield();
  };
  ASSERT_EQ(host.simulator->Start(), 0u);
  ASSERT_EQ(host.simulator->Run(nullptr, 1), 0u);
  while (!stopping.load()) std::this_thread::yield();
  stopper.join();
  EXPECT_TRUE(host.hub->Calls().empty());
}

TEST(DriverSimulator, ASecondRunWhileTheFirstIsHeldIsRefused) {
  ReplayHost host;
  host.recording.AddThread(1, "A").filters = {FilterAt(0, 1)};
  ASSERT_EQ(host.simulator->Start(), 0u);
  ASSERT_EQ(host.simulator->Run(nullptr, 1), 0u);
  // The first run counts as held until it has been waited for, even if its only task is finished
  // by now, so the refusal with 28 does not depend on timing.
  EXPECT_EQ(host.simulator->Run(nullptr, 1), 28u);
  EXPECT_EQ(host.simulator->WaitForReplay(), 0u);
  // The first wait has let the replay go, so a second one finds nothing to wait for and returns
  // 18.
  EXPECT_EQ(host.simulator->WaitForReplay(), 18u);
  EXPECT_EQ(host.hub->Uids(), Uids{1});
}

// ---------------------------------------------------------------------------------------------
// Plug-in and driver link

TEST(DriverSimulator, StartWithoutTheRecorderFailsAndLeavesThePluginStopped) {
  LogScope log(CX::Log::kDebug);
  // The first argument gives the host a hub, the second a recorder.
  ReplayHost host(true, false);
  EXPECT_EQ(host.simulator->Start(), 3u);
  EXPECT_EQ(log.With("Could not load simulator. Reason 3").size(), 1u);
  EXPECT_EQ(host.simulator->Run(nullptr, 1), 18u);
}

TEST(DriverSimulator, WithoutTheHubOnlyTheDriverRecordsFail) {
  LogScope log(CX::Log::kError);
  ReplayHost host(false, true);
  host.recording.AddThread(1, "A").filters = {FilterAt(0, 1)};
  // A missing hub does not stop the run, which still returns 0. The failure appears only at the
  // filter task, as status 18 in the log.
  ASSERT_EQ(host.StartAndRun(), 0u);
  EXPECT_EQ(log.With("Filter task error 18").size(), 1u);
}

TEST(DriverSimulator, OffersItsInterfacesInOrderAndAnswersTheDriverLinkWithoutADriver) {
  ReplayHost host;
  Z::QB::FLTUMSIM& simulator = *host.simulator;
  const char* const ids[] = {"Z.IPlugin", "Z.QB.IQB", "Z.QB.IFLTUMSIM", "Z.Policy.IConfigUpdater"};
  for (const char* id : ids) EXPECT_TRUE(simulator.Supports(id)) << id;
  EXPECT_EQ(simulator.Reserved1(), 20u);
  EXPECT_EQ(simulator.Reserved2(), 20u);
  Z::QB::IQB* link = Z::QueryInterface<Z::QB::IQB>(&simulator);
  ASSERT_NE(link, nullptr);
  // Set to 99 beforehand, so that reading 0 afterwards proves the option was really written.
  uint64_t value = 99;
  EXPECT_EQ(link->GetOption(Z::QB::kOptionDriverStartTime, &value), 0u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(link->GetOption(1, &value), 20u);
  // With no driver behind the link, calls that return a pointer give null and the other requests
  // answer 20. The start time above is the one option that succeeds.
  EXPECT_EQ(link->Alloc(16), nullptr);
  EXPECT_EQ(link->Free(nullptr), 20u);
  EXPECT_EQ(link->SetOption(152, 1), 20u);
  EXPECT_EQ(link->SendData(8220, "x", 1), 20u);
  EXPECT_EQ(link->QueryDriverInfo(159, nullptr, 0, nullptr, 0), 20u);
  uint8_t answer[32] = {};
  const uint64_t id[2] = {1, 2};
  EXPECT_EQ(link->GetScanObjectHandle(id, 0, 0, answer), 20u);
  EXPECT_EQ(link->ReleaseScanObjectHandle(0, 0, answer), 20u);
  Z::WChar* name = nullptr;
  EXPECT_EQ(link->QueryScanObjectName(id, &name), 20u);
  EXPECT_EQ(link->SendFileHandle(u"C:\\a", 0, 0), 20u);
  Z::WChar dos[8];
  EXPECT_EQ(link->GetDosName(u"\\Device\\HarddiskVolume1", dos, 8), 20u);
  EXPECT_EQ(link->GetPortTable(), nullptr);
  EXPECT_EQ(link->QueryOperationList(nullptr, nullptr), 20u);
  EXPECT_EQ(link->QueryNotificationList(nullptr, nullptr), 20u);
  // Gives back the reference that QueryInterface returned.
  link->Release();
}

TEST(DriverSimulator, ConfigurationTakesIntegersAndCountsAnythingElseAsOne) {
  ReplayHost host;
  Z::QB::FLTUMSIM& simulator = *host.simulator;
  Z::IValue* config = Z::Value::New();
  ASSERT_EQ(config->ReadJSON(R"({"status": 0, "filter_registry": 7, "rules_images": true, "other": 3,
                                  "notifications_network": "2"})"),
            0u);
  EXPECT_EQ(simulator.UpdateConfig(config), 0u);
  for (uint32_t i = 0; i < Z::QB::FLTUMSIM::kConfigCount; ++i) {
    const std::string key = Z::QB::FLTUMSIM::kConfigKeys[i];
    // The integers 0 and 7 are taken as they are. The true of rules_images and the string "2" of
    // notifications_network are not integers and count as 1, not as 2.
    const int64_t expected = key == "status" ? 0 : key == "filter_registry" ? 7 : 1;
    EXPECT_EQ(simulator.ConfigValue(i), expected) << key;
  }
  EXPECT_EQ(simulator.UpdateConfig(nullptr), 0u);
  // A null configuration is accepted and puts the value back to 1 instead of keeping the earlier
  // one.
  EXPECT_EQ(simulator.ConfigValue(0), 1);
  ASSERT_EQ(config->ReadJSON(R"({"status": 0})"), 0u);
  simulator.UpdateConfig(config);
  ASSERT_EQ(simulator.Start(), 0u);
  // The value reads 1 after Start although status 0 was passed just before, so a configuration has
  // to be sent after Start to last.
  EXPECT_EQ(simulator.ConfigValue(0), 1);
  config->Release();
}

}  // namespace
}  // namespace ZTest
