/*
 * Runs the asynchronous port service against an emulated driver and checks it from both ends:
 * reads, connections, writes and answers as the driver logs them, and callback calls as the
 * recorder collects them. Messages go in through the driver, and the service answers or just takes
 * them and posts its buffers again. Callbacks run apart from the sending thread, so tests wait for
 * a count of calls, reads or answers before they look at the results, and sort them or gather them
 * in a set where order is open. Tests that need a control service outliving the asynchronous one
 * call Init and Uninit themselves.
 */
#include "hub/AsyncService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "hub/PortClientState.h"
#include "hub/PortLibrary.h"
#include "platform/CallFaults.h"
#include "tests/support/PortClientFixture.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/WindowsSkip.h"

namespace {

using Platform::Emu::DriverEmulator;
using Platform::Emu::DriverPort;
using Outcome = Platform::Emu::DriverEmulator::Outcome;
using TestSupport::RecordBuilder;
using Z::QB::kServiceAsync;
using Z::QB::kServiceControl;

std::vector<uint8_t> Record(uint32_t kind) { return RecordBuilder().Kind(kind).Post().Build().bytes; }

// Ties the shared fixture to the asynchronous service. AsyncWrites keeps only the writes numbered
// 8394, which carry 1 once the service has started and 0 once it has stopped.
class AsyncServiceTest : public TestSupport::PortClientFixture {
 protected:
  void Start() { StartService(kServiceAsync); }
  void Stop() { StopService(kServiceAsync); }
  std::vector<std::pair<uint32_t, uint64_t>> AsyncWrites() const { return WritesOf(8394, 8394); }
};

// X + X/2 reads: X is 6 for 1 processor (c = 2), 4 for 2 (c = 4), 64 for 40.
TEST_F(AsyncServiceTest, ReadsFollowTheAsynchronousLimit) {
  const struct {
    uint32_t processors;
    size_t reads;
  } cases[] = {{1, 9}, {2, 6}, {5, 15}, {40, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    Platform::TestHooks::OverrideActiveProcessors(c.processors);
    // Each case compares the whole list of writes, so those of the case before must go first.
    driver.ClearLogs();
    Start();
    EXPECT_TRUE(driver.WaitForReads(DriverPort::Async, c.reads));
    // The exact count catches a surplus read as well as a missing one: 5 processors give X = 10,
    // so 10 + 5 = 15.
    EXPECT_EQ(driver.PendingReads(DriverPort::Async), c.reads);
    EXPECT_EQ(AsyncWrites(), (std::vector<std::pair<uint32_t, uint64_t>>{{8394, 1}}));
    Stop();
    EXPECT_EQ(AsyncWrites(), (std::vector<std::pair<uint32_t, uint64_t>>{{8394, 1}, {8394, 0}}));
    EXPECT_EQ(driver.Connections(DriverPort::Async), 0u);
  }
}

// Notifications get the 40-byte empty answer, with or without a callback; log operations get
// none (an answer would be a violation); other kinds are ignored.
TEST_F(AsyncServiceTest, NotificationsAreAnsweredLogOperationsAreNot) {
  Start();
  // No callback is registered yet, so these answers come from the service alone.
  for (uint32_t kind : {7u, 9u, 14u, 16u}) {
    SCOPED_TRACE(kind);
    const DriverEmulator::Answer answer = driver.Send(Record(kind));
    ASSERT_EQ(answer.outcome, Outcome::Answered);
    EXPECT_EQ(answer.size, 40u);
    EXPECT_EQ(answer.result, 0u);
  }
  ASSERT_EQ(recorder.Register(ports), 0u);
  EXPECT_EQ(driver.Send(Record(9)).outcome, Outcome::Answered);
  EXPECT_EQ(driver.Send(Record(15)).outcome, Outcome::Delivered);
  DriverEmulator::Message other;
  other.record = Record(3);
  other.port = DriverPort::Async;
  EXPECT_EQ(driver.Send(other).outcome, Outcome::Delivered);
  // Kind 15 brings no answer, so its Send can return before the callback has been recorded;
  // reading the calls without this wait would be a race.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return recorder.Count() == 2; }));
  ASSERT_TRUE(driver.WaitForReads(DriverPort::Async, 9)) << "every buffer is posted again";
  const auto calls = recorder.Calls();
  std::vector<uint32_t> kinds;
  // Packs both kinds into one sortable number: callback 2 with message 9 gives 2 * 100 + 9 = 209.
  // The two calls may be recorded in either order, hence the sort.
  for (const auto& call : calls) kinds.push_back(call.callbackKind * 100 + call.messageKind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<uint32_t>{209, 315})) << "kind 9 to slot 2, kind 15 to slot 3";
  for (const auto& call : calls) {
    EXPECT_EQ(call.sizeField, 0u);
    EXPECT_EQ(call.worker, 0u);
    EXPECT_EQ(call.recordSize, Record(9).size());
  }
  Stop();
}

// A record that claims more than arrived reaches its callback with what arrived, which the
// callee checks it against; a message too short to carry its kind reaches none.
TEST_F(AsyncServiceTest, RecordsThatDoNotCheckReachTheirCallbackWithWhatArrived) {
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  const std::vector<uint8_t> sound = Record(9);
  const std::vector<uint8_t> overclaiming =
      RecordBuilder().Kind(9).SizeField(static_cast<uint32_t>(sound.size() + 1)).Build().bytes;
  const DriverEmulator::Answer answer = driver.Send(overclaiming);
  ASSERT_EQ(answer.outcome, Outcome::Answered);
  EXPECT_EQ(answer.size, 40u);
  const std::vector<uint8_t> overclaimingLog =
      RecordBuilder().Kind(15).SizeField(static_cast<uint32_t>(sound.size() + 1)).Build().bytes;
  EXPECT_EQ(driver.Send(overclaimingLog).outcome, Outcome::Delivered);
  DriverEmulator::Message tiny;
  // Twelve bytes of a sound record, cut off before its kind.
  tiny.record.assign(sound.begin(), sound.begin() + 12);
  tiny.port = DriverPort::Async;
  EXPECT_EQ(driver.Send(tiny).outcome, Outcome::Delivered);
  // Neither the log record nor the short one has an answer to wait for, so the full set of nine
  // reads is the sign that their buffers are through before the calls are read.
  ASSERT_TRUE(driver.WaitForReads(DriverPort::Async, 9));
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  for (const auto& call : recorder.Calls()) calls.emplace_back(call.callbackKind, call.recordSize);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{2, static_cast<uint32_t>(overclaiming.size())},
                                                                {3, static_cast<uint32_t>(overclaimingLog.size())}}));
  Stop();
}

// X callbacks running at once hold the slot indexes 0 to X - 1, each once.
TEST_F(AsyncServiceTest, ConcurrentCallbacksHoldDistinctSlots) {
  ZSDK_SKIP_ON_WINDOWS("Wine's thread pool adds a worker only when every worker is busy as a callback is queued: "
                       "six queued at once run two at a time, so callbacks that wait for each other cannot meet");
  constexpr uint32_t kLimit = 6;
  Start();
  std::mutex mutex;
  std::condition_variable all;
  uint32_t arrived = 0;
  // A meeting point: each callback stays inside, holding its slot, until all six have arrived.
  // Without it an early callback could return and its slot be used again. The ten-second limit
  // lets the test fail rather than hang when fewer than six run at once.
  recorder.during = [&](const Z::QB::PortMessageInfo&) {
    std::unique_lock<std::mutex> lock(mutex);
    if (++arrived == kLimit) all.notify_all();
    all.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= kLimit; });
  };
  ASSERT_EQ(recorder.Register(ports), 0u);
  for (uint32_t i = 0; i < kLimit; ++i) {
    DriverEmulator::Message message;
    message.record = Record(10);
    message.tag = i;
    driver.Queue(std::move(message), kLimit);
  }
  const auto answers = driver.TakeAnswers(kLimit);
  ASSERT_EQ(answers.size(), kLimit);
  for (const auto& answer : answers) EXPECT_EQ(answer.second.outcome, Outcome::Answered);
  std::set<uint32_t> slots;
  for (const auto& call : recorder.Calls()) slots.insert(call.slot);
  // Two callbacks sharing a slot would leave fewer than six members in the set.
  EXPECT_EQ(slots, (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
  Stop();
}

// The control service stays up while the asynchronous one stops, so whatever is emptied is the
// latter's doing. Function and context must both be cleared for kinds 2 and 3, while kind 1
// survives and is removed by hand before the control service ends.
TEST_F(AsyncServiceTest, StopEmptiesTheAsynchronousCallbacksOnly) {
  ASSERT_EQ(ports->Init(kServiceControl), 0u);
  ASSERT_EQ(ports->Init(kServiceAsync), 0u);
  ASSERT_EQ(recorder.Register(ports), 0u);
  ports->Uninit(kServiceAsync);
  Z::QB::PortClientState& state = Z::QB::PortClientState::Instance();
  for (uint32_t kind : {2u, 3u}) {
    EXPECT_EQ(state.Callback(kind).function.load(), nullptr);
    EXPECT_EQ(state.Callback(kind).context.load(), nullptr);
  }
  EXPECT_NE(state.Callback(1).function.load(), nullptr) << "the scan callback is the scan stop's";
  ports->RemoveCallback(Z::QB::kCallbackScanObject);
  ports->Uninit(kServiceControl);
}

// Breaks the start at one stage after another and expects an error code, no enabling write and no
// connection left. Codes are not all passed through: the HRESULT 0x80070005 comes back as its low
// word, 5, and a failed buffer event gives 8 although 1450 was injected.
TEST_F(AsyncServiceTest, FailedStartUndoesItself) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    uint32_t expected;
  } cases[] = {
      {"pool", [] { Platform::CallFaults::Fail("CreateThreadpool", 8); }, 8},
      {"port", [&] { driver.FailConnect(DriverPort::Async, static_cast<int32_t>(0x80070005u)); }, 5},
      {"I/O object", [] { Platform::CallFaults::Fail("CreateThreadpoolIo", 1450); }, 1450},
      {"a buffer's event", [] { Platform::CallFaults::Fail("CreateEventW", 1450, 4); }, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver.ClearLogs();
    ASSERT_EQ(ports->Init(kServiceControl), 0u);
    // Arranged only after the control service is up, so that the fault meets the asynchronous
    // start and not that one.
    c.arrange();
    EXPECT_EQ(ports->Init(kServiceAsync), c.expected);
    Platform::CallFaults::Reset();
    EXPECT_TRUE(AsyncWrites().empty()) << "a failed start never enables";
    EXPECT_EQ(driver.Connections(DriverPort::Async), 0u);
    ports->Uninit(kServiceControl);
    EXPECT_EQ(driver.Connections(DriverPort::Control), 0u);
  }
}

// Kind 9 is normally answered, so NoReader here shows that no read was posted again after the
// disconnect. Stop must still work with the port already gone.
TEST_F(AsyncServiceTest, DroppedPortIsNotReadAgain) {
  Start();
  ASSERT_TRUE(driver.WaitForReads(DriverPort::Async, 9));
  driver.Disconnect(DriverPort::Async);
  DriverEmulator::Message message;
  message.record = Record(9);
  message.readWaitMs = 50;
  EXPECT_EQ(driver.Send(message).outcome, Outcome::NoReader);
  Stop();
}

}  // namespace
