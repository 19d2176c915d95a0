#include "hub/ScanService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "hub/PortLibrary.h"
#include "platform/CallFaults.h"
#include "tests/support/PortClientFixture.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/WindowsSkip.h"
#if !defined(_WIN32)
#  include "platform/emu/HandleTable.h"
#endif

namespace {

using Platform::Emu::DriverEmulator;
using Platform::Emu::DriverPort;
using Outcome = Platform::Emu::DriverEmulator::Outcome;
using TestSupport::RecordBuilder;
using Z::QB::kServiceControl;
using Z::QB::kServiceScan;

constexpr uint32_t kWorkers = 8;  // W on the one processor the scope sets
const std::vector<std::pair<uint32_t, uint64_t>> kEnable = {{8398, 1}, {8396, 1}, {8395, 1}, {8397, 1}, {8393, 1}};
const std::vector<std::pair<uint32_t, uint64_t>> kDisable = {{8393, 0}, {8395, 0}, {8396, 0}, {8398, 0}, {8397, 0}};

void DummyScan(const Z::QB::PortMessageInfo*, Z::QB::PortReplyInfo*) {}
void DummyNotification(const Z::QB::PortMessageInfo*, uint32_t, void*) {}

std::vector<uint8_t> Record(uint32_t kind) { return RecordBuilder().Kind(kind).Actions(3).VerdictPerAction().Build().bytes; }

DriverEmulator::Message To(DriverPort port, std::vector<uint8_t> record, uint32_t readWaitMs = 5000) {
  DriverEmulator::Message message;
  message.record = std::move(record);
  message.port = port;
  message.readWaitMs = readWaitMs;
  return message;
}

// An immediate disconnect closes the completion ports while workers wait on them. Windows ends
// those waits (735); Wine does not, and hands the closed handle's value to the next object made.
[[maybe_unused]] constexpr const char* kWineKeepsWaitersOfAClosedPort =
    "Wine keeps a thread waiting on a completion port whose handle is closed, so a worker of an immediate "
    "disconnect can wait on forever";

class ScanServiceTest : public TestSupport::PortClientFixture {
 protected:
  void Start() { StartService(kServiceScan); }
  void Stop() { StopService(kServiceScan); }
  void WaitForAllReads() {
    for (DriverPort port : {DriverPort::File, DriverPort::Registry, DriverPort::Image, DriverPort::Process}) {
      ASSERT_TRUE(driver.WaitForReads(port, 2 * kWorkers));
    }
    ASSERT_TRUE(driver.WaitForReads(DriverPort::FileLow, 4));
  }
  std::vector<std::pair<uint32_t, uint64_t>> ServiceWrites() const { return WritesOf(8393, 8398); }
};

// With W = 8: ten workers (two in background mode), 2 W reads on each normal port and 4 on
// the low-priority one, then the five enable commands.
TEST_F(ScanServiceTest, StartKeepsTheReadsPending) {
#if !defined(_WIN32)
  const size_t before = Platform::Emu::HandleTable::Instance().Count();
#endif
  Start();
  WaitForAllReads();
  EXPECT_EQ(driver.PendingReads(DriverPort::File), 16u);
  EXPECT_EQ(driver.PendingReads(DriverPort::FileLow), 4u);
  EXPECT_EQ(ServiceWrites(), kEnable);
  for (DriverPort port : {DriverPort::Control, DriverPort::File, DriverPort::FileLow, DriverPort::Registry,
                          DriverPort::Image, DriverPort::Process}) {
    EXPECT_EQ(driver.Connections(port), 1u);
  }
#if !defined(_WIN32)
  // The control port, 10 threads, 2 completion ports, the all-started event, 5 ports and one
  // event for each of the 68 buffers.
  EXPECT_EQ(Platform::Emu::HandleTable::Instance().Count() - before, 1u + 10 + 2 + 1 + 5 + 68);
#endif
  Stop();
}

TEST_F(ScanServiceTest, EachKindReachesTheCallbackAndIsAnswered) {
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  recorder.result = 0x55;
  recorder.deny = true;
  for (uint32_t kind = 1; kind <= 5; ++kind) {
    SCOPED_TRACE(kind);
    const std::vector<uint8_t> record = Record(kind);
    const DriverEmulator::Answer answer = driver.Send(record);
    ASSERT_EQ(answer.outcome, Outcome::Answered);
    EXPECT_EQ(answer.result, 0x55u);
    ASSERT_EQ(answer.verdicts.size(), 2u) << "one item per action, sent back";
    EXPECT_EQ(answer.verdicts[0].action, 1u);
    EXPECT_EQ(answer.verdicts[1].action, 2u);
    EXPECT_EQ(answer.verdicts[1].result, Z::QB::kVerdictDeny);
    const auto call = recorder.Calls().back();
    EXPECT_EQ(call.messageKind, kind);
    EXPECT_EQ(call.recordSize, record.size());
    EXPECT_EQ(call.sizeField, sizeof(Z::QB::PortMessageInfo));
    EXPECT_EQ(call.lowPriority, kind == 5 ? 1u : 0u);
    EXPECT_LT(call.worker, kind == 5 ? 2u : kWorkers);
  }
  Stop();
}

TEST_F(ScanServiceTest, WithoutACallbackTheAnswerIsEmpty) {
  Start();
  const DriverEmulator::Answer answer = driver.Send(Record(1));
  ASSERT_EQ(answer.outcome, Outcome::Answered);
  EXPECT_EQ(answer.result, 0u);
  EXPECT_TRUE(answer.data.empty());
  EXPECT_EQ(answer.size, 40u);
  Stop();
}

// Kinds outside 1 to 5 get neither a callback nor an answer (an answer would be a violation),
// and their buffer is posted again.
TEST_F(ScanServiceTest, OtherKindsAreIgnored) {
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  WaitForAllReads();
  for (uint32_t kind : {0u, 6u, 9u, 15u}) {
    EXPECT_EQ(driver.Send(To(DriverPort::File, Record(kind))).outcome, Outcome::Delivered);
  }
  EXPECT_TRUE(driver.WaitForReads(DriverPort::File, 2 * kWorkers));
  EXPECT_EQ(driver.Send(Record(1)).outcome, Outcome::Answered) << "the port still works";
  EXPECT_EQ(recorder.Count(), 1u);
  Stop();
}

// No gate: a record that claims more bytes than arrived, or does not check, still reaches the
// callback, which checks it, once, with its own size or what arrived of it when it claims more;
// the callback's answer goes back. A message too short to carry its kind is ignored.
TEST_F(ScanServiceTest, RecordsThatDoNotCheckReachTheCallbackWithWhatArrived) {
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  recorder.result = 9;
  const std::vector<uint8_t> sound = Record(1);
  std::vector<uint8_t> overclaiming = RecordBuilder().Kind(1).SizeField(static_cast<uint32_t>(sound.size() + 64)).Build().bytes;
  std::vector<uint8_t> badProto = sound;
  badProto[32] = 'X';
  std::vector<uint8_t> shortRecord(sound.begin(), sound.begin() + 160);
  std::memcpy(shortRecord.data() + 8, "\xA0\0\0\0", 4);
  std::vector<uint8_t> badOffset = sound;
  const uint32_t pastEnd = static_cast<uint32_t>(sound.size() + 8);
  std::memcpy(badOffset.data() + 144, &pastEnd, 4);
  std::vector<uint8_t> underclaiming = sound;
  std::memcpy(underclaiming.data() + 8, "\xA8\0\0\0", 4);
  const struct {
    const char* what;
    std::vector<uint8_t> record;
    size_t handedSize;
  } cases[] = {{"claims more", overclaiming, overclaiming.size()},
               {"proto header", badProto, sound.size()},
               {"160 bytes", shortRecord, 160},
               {"offset past the end", badOffset, sound.size()},
               {"claims less", underclaiming, 168}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = recorder.Count();
    const DriverEmulator::Answer answer = driver.Send(To(DriverPort::File, c.record));
    ASSERT_EQ(answer.outcome, Outcome::Answered);
    EXPECT_EQ(answer.result, 9u);
    ASSERT_EQ(recorder.Count(), before + 1);
    EXPECT_EQ(recorder.Calls().back().recordSize, c.handedSize);
  }
  std::vector<uint8_t> tiny(sound.begin(), sound.begin() + 15);
  EXPECT_EQ(driver.Send(To(DriverPort::File, tiny)).outcome, Outcome::Delivered);
  EXPECT_EQ(driver.Send(sound).result, 9u) << "a sound record still gets through";
  EXPECT_EQ(recorder.Count(), std::size(cases) + 1);
  Stop();
}

class ScanObjectSlotTest : public ScanServiceTest {
 protected:
  static constexpr uint8_t kId[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  size_t HandleRequests() const {
    size_t n = 0;
    for (const auto& command : driver.Commands()) n += command.command == 8194 ? 1 : 0;
    return n;
  }
};

// Kinds 1 and 5 keep a scan object's handle for the message: asked twice, the driver is asked
// once, and the handle is closed once the message is answered.
TEST_F(ScanObjectSlotTest, HandleLivesForOneMessage) {
  Start();
  driver.AddScanObject(kId, u"\\Device\\HarddiskVolume3\\a.txt");
  ASSERT_EQ(recorder.Register(ports), 0u);
  std::vector<std::pair<uint32_t, uint32_t>> results;
  recorder.during = [&](const Z::QB::PortMessageInfo& message) {
    uint64_t id[2];
    std::memcpy(id, kId, 16);
    Z::QB::ScanObjectAnswer first{}, second{};
    const uint8_t low = static_cast<uint8_t>(message.LowPriority);
    results.emplace_back(ports->GetScanObjectHandle(id, message.Worker, low, reinterpret_cast<uint8_t*>(&first)),
                         ports->GetScanObjectHandle(id, message.Worker, low, reinterpret_cast<uint8_t*>(&second)));
    EXPECT_EQ(first.Words[1], second.Words[1]);
  };
  for (uint32_t kind : {1u, 5u}) {
    SCOPED_TRACE(kind);
    const size_t asked = HandleRequests();
    ASSERT_EQ(driver.Send(Record(kind)).outcome, Outcome::Answered);
    EXPECT_EQ(results.back(), std::make_pair(0u, 0u));
    EXPECT_EQ(HandleRequests(), asked + 1);
    EXPECT_EQ(driver.OpenIssuedHandles(), 0u) << "closed after the message";
  }
  Stop();
}

TEST_F(ScanObjectSlotTest, ReleaseClosesTheKeptHandleOnce) {
  Start();
  driver.AddScanObject(kId, u"x");
  ASSERT_EQ(recorder.Register(ports), 0u);
  std::vector<uint32_t> releases;
  recorder.during = [&](const Z::QB::PortMessageInfo& message) {
    uint64_t id[2];
    std::memcpy(id, kId, 16);
    Z::QB::ScanObjectAnswer answer{};
    auto* bytes = reinterpret_cast<uint8_t*>(&answer);
    ports->GetScanObjectHandle(id, message.Worker, 0, bytes);
    Z::QB::ScanObjectAnswer other = answer;
    other.Words[1] += 4;
    releases = {ports->ReleaseScanObjectHandle(message.Worker, 0, reinterpret_cast<uint8_t*>(&other)),
                ports->ReleaseScanObjectHandle(message.Worker, 0, bytes),
                ports->ReleaseScanObjectHandle(message.Worker, 0, bytes),
                ports->ReleaseScanObjectHandle(kWorkers, 0, bytes)};
  };
  ASSERT_EQ(driver.Send(Record(1)).outcome, Outcome::Answered);
  EXPECT_EQ(releases, (std::vector<uint32_t>{6, 0, 6, 1168}));
  EXPECT_EQ(driver.OpenIssuedHandles(), 0u);
  Stop();
}

TEST_F(ScanServiceTest, StopDisablesClosesAndEmptiesTheScanCallback) {
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  WaitForAllReads();
  ports->Uninit(kServiceScan);
  auto writes = ServiceWrites();
  ASSERT_EQ(writes.size(), 10u);
  EXPECT_EQ(std::vector(writes.begin() + 5, writes.end()), kDisable);
  for (DriverPort port : {DriverPort::File, DriverPort::FileLow, DriverPort::Registry, DriverPort::Image,
                          DriverPort::Process}) {
    EXPECT_EQ(driver.Connections(port), 0u);
  }
  EXPECT_EQ(ports->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(&DummyScan), nullptr), 0u)
      << "the stop emptied slot 1";
  EXPECT_EQ(ports->SetCallback(Z::QB::kCallbackNotification, Z::QB::AsPortCallback(&DummyNotification), nullptr), 183u)
      << "but left the asynchronous ones";
  ports->Uninit(kServiceControl);
  EXPECT_EQ(driver.Connections(DriverPort::Control), 0u) << "the service gave its control use back";
}

// Every step of the start that can fail undoes what came before it and gives its error.
TEST_F(ScanServiceTest, FailedStartUndoesItself) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    uint32_t expected;
    bool disabled;  // the disable commands were sent
  } cases[] = {
      {"registry port", [&] { driver.FailConnect(DriverPort::Registry, static_cast<int32_t>(0x80070005u)); }, 5, true},
      {"process port", [&] { driver.FailConnect(DriverPort::Process, static_cast<int32_t>(0x8007000Eu)); }, 14, true},
      {"a normal worker", [] { Platform::CallFaults::Fail("CreateThread", 8, 5); }, 8, true},
      {"the main completion port", [] { Platform::CallFaults::Fail("CreateIoCompletionPort", 1450); }, 1450, true},
      {"the all-started event", [] { Platform::CallFaults::Fail("CreateEventW", 1450); }, 1450, true},
      {"a buffer's event", [] { Platform::CallFaults::Fail("CreateEventW", 1450, 30); }, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver.ClearLogs();
    ASSERT_EQ(ports->Init(kServiceControl), 0u);
    c.arrange();
    EXPECT_EQ(ports->Init(kServiceScan), c.expected);
    Platform::CallFaults::Reset();
    if (c.disabled) {
      EXPECT_EQ(ServiceWrites(), kDisable);
    }
    for (DriverPort port : {DriverPort::File, DriverPort::FileLow, DriverPort::Registry}) {
      EXPECT_EQ(driver.Connections(port), 0u);
    }
    ports->Uninit(kServiceControl);
    EXPECT_EQ(driver.Connections(DriverPort::Control), 0u) << "the failed start holds no control use";
    Start();  // and it starts cleanly afterwards
    Stop();
  }
}

TEST_F(ScanServiceTest, ImmediateDisconnectDrainsUntilTheStop) {
  ZSDK_SKIP_ON_WINDOWS(kWineKeepsWaitersOfAClosedPort);
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  WaitForAllReads();
  driver.ClearLogs();
  EXPECT_EQ(ports->SetOption(Z::QB::kLocalDisconnect, 0), 0u);
  EXPECT_EQ(ServiceWrites(), kDisable);
  for (DriverPort port : {DriverPort::File, DriverPort::FileLow, DriverPort::Process}) {
    EXPECT_EQ(driver.Connections(port), 0u);
  }
  EXPECT_EQ(driver.Send(To(DriverPort::File, Record(1), 50)).outcome, Outcome::NoReader);
  EXPECT_EQ(ports->SetOption(Z::QB::kLocalDisconnect, 0), 0u) << "a second one is harmless";
  EXPECT_EQ(ports->Init(kServiceScan), 0u) << "the service still counts as started";
  ports->Uninit(kServiceScan);
  Stop();  // waits for the workers that ended by themselves and frees the rest
}

// Workers of a new start number from 0 again: low-priority messages only ever see 0 and 1.
TEST_F(ScanServiceTest, RestartNumbersWorkersAfresh) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Start();
    ASSERT_EQ(recorder.Register(ports), 0u);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(driver.Send(Record(5)).outcome, Outcome::Answered);
    ports->RemoveCallback(Z::QB::kCallbackNotification);
    ports->RemoveCallback(Z::QB::kCallbackLogOperation);
    Stop();
  }
  for (const auto& call : recorder.Calls()) EXPECT_LT(call.worker, 2u);
}

// Each low-priority worker tells the driver as it enters background mode and as it leaves it.
TEST_F(ScanServiceTest, LowPriorityWorkersTellTheDriverOfBackgroundMode) {
  ZSDK_SKIP_ON_WINDOWS("Wine has no background mode: SetThreadPriority refuses THREAD_MODE_BACKGROUND_BEGIN");
  Start();
  WaitForAllReads();
  const auto notices = driver.BackgroundNotices();
  ASSERT_EQ(notices.size(), 2u) << "one for each low-priority worker";
  for (const auto& notice : notices) {
    EXPECT_EQ(notice.entering, 1u);
    EXPECT_EQ(notice.thread, static_cast<uint64_t>(-2)) << "the thread's own pseudo-handle";
  }
  Stop();
  size_t leaving = 0;
  for (const auto& notice : driver.BackgroundNotices()) leaving += notice.entering == 0 ? 1 : 0;
  EXPECT_EQ(leaving, 2u);
}

TEST_F(ScanServiceTest, WorkerRefusedBackgroundModeSendsNoNotice) {
  Platform::CallFaults::FailAlways("SetThreadPriority", 87);
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  EXPECT_EQ(driver.Send(Record(5)).outcome, Outcome::Answered);
  Stop();
  EXPECT_TRUE(driver.BackgroundNotices().empty());
}

// A port the driver drops stops taking reads; the others go on.
TEST_F(ScanServiceTest, DroppedPortIsNotReadAgain) {
  Start();
  WaitForAllReads();
  driver.Disconnect(DriverPort::File);
  EXPECT_EQ(driver.Send(To(DriverPort::File, Record(1), 50)).outcome, Outcome::NoReader);
  EXPECT_EQ(driver.Send(Record(2)).outcome, Outcome::Answered);
  Stop();
}

// A message whose callback still runs when the stop closes its port is cut off: the driver
// sees the port go, not a late or a wrong answer.
TEST_F(ScanServiceTest, MessageInFlightAtTheStopEndsDisconnected) {
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  std::atomic<bool> inside{false};
  recorder.during = [&](const Z::QB::PortMessageInfo&) {
    inside = true;
    ZTest::WaitUntil([&] { return driver.Connections(DriverPort::File) == 0; });
  };
  std::thread stopper([&] {
    ZTest::WaitUntil([&] { return inside.load(); });
    ports->Uninit(kServiceScan);
  });
  EXPECT_EQ(driver.Send(Record(1)).outcome, Outcome::Disconnected);
  stopper.join();
  ports->Uninit(kServiceControl);
}

}  // namespace

namespace {

// A worker still handling a message when an immediate disconnect closes its completion port
// finds the port's handle gone on its next wait and ends, so the later stop does not hang.
TEST_F(ScanServiceTest, WorkerBusyAtAnImmediateDisconnectStillEnds) {
  Start();
  ASSERT_EQ(recorder.Register(ports), 0u);
  std::atomic<bool> inside{false};
  std::atomic<bool> disconnected{false};
  recorder.during = [&](const Z::QB::PortMessageInfo&) {
    inside = true;
    ZTest::WaitUntil([&] { return disconnected.load(); });
  };
  std::thread sender([&] { EXPECT_EQ(driver.Send(Record(1)).outcome, Outcome::Disconnected); });
  ASSERT_TRUE(ZTest::WaitUntil([&] { return inside.load(); }));
  EXPECT_EQ(ports->SetOption(Z::QB::kLocalDisconnect, 0), 0u);
  disconnected = true;
  sender.join();
  Stop();
}

}  // namespace
