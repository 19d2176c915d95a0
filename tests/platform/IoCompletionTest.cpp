/*
 * Exercises completion ports, reads on a filter port and thread pool I/O against the driver
 * emulator. The fixture loads the filter and connects the file port; a read posted there pends
 * until the driver sends a message, the read is cancelled, or the port is closed or dropped. Its
 * outcome then arrives as a packet on the completion port, or as a callback on the pool, that was
 * bound to the file port before the read was posted. A read's record and area belong to the
 * pending request and must stay in place until that outcome is out.
 */
#include "platform/IoCompletion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/FilterManager.h"
#include "platform/LastError.h"
#include "platform/Synchronization.h"
#include "platform/ThreadPool.h"
#include "platform/emu/DriverEmulator.h"
#include "tests/support/DriverScope.h"
#if !defined(_WIN32)
#  include "platform/emu/CompletionPort.h"
#endif

namespace {

using namespace Platform;
using Platform::Emu::DriverEmulator;
using Platform::Emu::DriverPort;

constexpr uint32_t kArea = 4096;

// One pending read: its record with an event, and the area the message lands in.
struct Read {
  // The event is manual-reset and starts unsignalled, so a test can wait on it once and
  // GetOverlappedResult can still find it signalled afterwards.
  Read() { overlapped.hEvent = CreateEventW(nullptr, true, false, nullptr); }
  ~Read() { CloseHandle(overlapped.hEvent); }
  // A read that pends answers kHResultIoPending, which is the expected result and not a failure.
  // The same Read may be posted again only after its earlier request has completed.
  HRESULT Post(HANDLE port) {
    return FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(area), kArea, &overlapped);
  }
  OVERLAPPED overlapped{};
  // The area is used as a FILTER_MESSAGE_HEADER, whose 64-bit message id lies at offset 8, hence
  // the alignment.
  alignas(8) uint8_t area[kArea] = {};
};

class IoCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filter must be loaded before its port can be connected.
    ASSERT_EQ(FilterLoad(u"sxflt"), 0);
    ASSERT_EQ(FilterConnectCommunicationPort(u"\\SXScanFilePort", 0, nullptr, 0, nullptr, &port), 0);
  }
  void TearDown() override {
    // A test that closes the port itself sets it to null, or it would be closed a second time
    // here. This runs before the scope member is destroyed, so the port goes first and the driver
    // after it.
    if (port != nullptr) {
      EXPECT_TRUE(CloseHandle(port));
    }
  }
  // A message the driver sends on the file port without waiting for its answer.
  void SendIgnoredKind() {
    DriverEmulator::Message message;
    message.record.assign(32, 0);
    // The read test looks for this 6 behind the 16-byte header, at offset 28 of its area.
    message.record[12] = 6;
    message.port = DriverPort::File;
    EXPECT_EQ(scope.Driver().Send(message).outcome, DriverEmulator::Outcome::Delivered);
  }

  TestSupport::DriverScope scope;
  HANDLE port = nullptr;
};

TEST_F(IoCompletionTest, PostedPacketsComeOutInOrder) {
  HANDLE iocp = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 2);
  ASSERT_NE(iocp, nullptr);
  OVERLAPPED marker{};
  ASSERT_TRUE(PostQueuedCompletionStatus(iocp, 5, 11, &marker));
  ASSERT_TRUE(PostQueuedCompletionStatus(iocp, 0, 0, nullptr));
  uint32_t bytes = 0;
  uintptr_t key = 0;
  OVERLAPPED* overlapped = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 0));
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(key, 11u);
  EXPECT_EQ(overlapped, &marker);
  // An all-zero packet is a valid one: the call succeeds with a null record. The timeout below
  // also leaves a null record, so only the return value tells the two apart.
  ASSERT_TRUE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, kInfinite));
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(overlapped, nullptr);
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 20));
  EXPECT_EQ(GetLastError(), kWaitTimeout);
  EXPECT_EQ(overlapped, nullptr);
  EXPECT_TRUE(CloseHandle(iocp));
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 0));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle) << "a closed port's handle is gone";
  EXPECT_FALSE(PostQueuedCompletionStatus(iocp, 0, 0, nullptr));
}

// A packet queued with a request's status comes out as that request would: a failure with its
// Windows error, the record and the bytes still handed out.
TEST_F(IoCompletionTest, PacketsCarryTheirRequestsStatus) {
  HANDLE iocp = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 1);
  ASSERT_NE(iocp, nullptr);
  OVERLAPPED first{};
  OVERLAPPED second{};
  EXPECT_EQ(NtSetIoCompletion(iocp, 3, reinterpret_cast<uintptr_t>(&first), kStatusCancelled, 0), kStatusSuccess);
  EXPECT_EQ(NtSetIoCompletion(iocp, 4, reinterpret_cast<uintptr_t>(&second), kStatusSuccess, 40), kStatusSuccess);
  // Starts at 99 so that the 0 expected below proves the count was written for the failed request
  // too.
  uint32_t bytes = 99;
  uintptr_t key = 0;
  OVERLAPPED* overlapped = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 0));
  EXPECT_EQ(GetLastError(), kErrorOperationAborted);
  EXPECT_EQ(key, 3u);
  EXPECT_EQ(overlapped, &first);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 0));
  EXPECT_EQ(key, 4u);
  EXPECT_EQ(overlapped, &second);
  EXPECT_EQ(bytes, 40u);
  EXPECT_TRUE(CloseHandle(iocp));
  EXPECT_EQ(NtSetIoCompletion(iocp, 0, 0, kStatusSuccess, 0), kStatusInvalidHandle);
}

#if !defined(_WIN32)
// Waiters blocked on a port whose handle is closed are released with 735.
TEST_F(IoCompletionTest, ClosingThePortReleasesItsWaiters) {
  HANDLE iocp = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 0);
  ASSERT_NE(iocp, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      uint32_t bytes;
      uintptr_t key;
      OVERLAPPED* overlapped;
      // The last error belongs to the calling thread, so each waiter has to check its own.
      if (!GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, kInfinite) && GetLastError() == 735) ++released;
    });
  }
  // The object is looked up while the handle is still open, to see how many threads sleep on it.
  // Closing before all three sleep could let a late one meet a closed handle and get
  // kErrorInvalidHandle instead of 735.
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::CompletionPort>(iocp, Emu::ObjectKind::CompletionPort);
  ASSERT_TRUE(ZTest::WaitUntil([&] { return object->Sleeping() == 3; }));
  EXPECT_TRUE(CloseHandle(iocp));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
}
#endif

TEST_F(IoCompletionTest, AssociationRules) {
  HANDLE iocp = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 1);
  // A successful association answers the existing completion port's handle, not a new one.
  EXPECT_EQ(CreateIoCompletionPort(port, iocp, 77, 0), iocp);
  EXPECT_EQ(CreateIoCompletionPort(port, iocp, 78, 0), nullptr) << "associated already";
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  EXPECT_EQ(CreateIoCompletionPort(event, iocp, 1, 0), nullptr) << "an event has no requests";
#if !defined(_WIN32)
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);  // the system's answer differs (Wine: 6)
#endif
  // This value names no object at all, so the error is kErrorInvalidHandle, unlike the event
  // above, which is a real handle of the wrong kind.
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(uintptr_t{0x7FFF0}), iocp, 1, 0), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  // Without a file handle the call can only create a new port, so naming an existing one is
  // refused.
  EXPECT_EQ(CreateIoCompletionPort(kInvalidHandleValue, iocp, 0, 0), nullptr);
  // The next call would succeed without the injected fault, so its null result and the 1450 come
  // from the fault alone.
  CallFaults::Fail("CreateIoCompletionPort", 1450);
  EXPECT_EQ(CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), 1450u);
  CloseHandle(event);
  CloseHandle(iocp);
}

// A read pends, then completes through its association and its event, with the driver's
// header and bytes in the area.
TEST_F(IoCompletionTest, ReadCompletesIntoThePortAndTheEvent) {
  HANDLE iocp = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 1);
  ASSERT_EQ(CreateIoCompletionPort(port, iocp, 42, 0), iocp);
  Read read;
  ASSERT_EQ(read.Post(port), kHResultIoPending);
  uint32_t bytes = 0;
  // Before the driver sends anything, both ways of asking agree that the read is unfinished: the
  // record reports it incomplete and the event is unsignalled.
  EXPECT_FALSE(GetOverlappedResult(port, &read.overlapped, &bytes, false));
  EXPECT_EQ(GetLastError(), kErrorIoIncomplete);
  EXPECT_EQ(WaitForSingleObject(read.overlapped.hEvent, 0), kWaitTimeout);
  SendIgnoredKind();
  uintptr_t key = 0;
  OVERLAPPED* overlapped = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 5000));
  EXPECT_EQ(key, 42u);
  EXPECT_EQ(overlapped, &read.overlapped);
  // The 16-byte message header plus the 32-byte record, 48 in all.
  EXPECT_EQ(bytes, 16u + 32);
  EXPECT_EQ(read.area[16 + 12], 6u);
  uint64_t id = 0;
  std::memcpy(&id, read.area + 8, 8);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(read.overlapped.hEvent, 0), kWaitObject0);
  // Taking the packet does not use up the result: the record still answers with the same 48 bytes.
  ASSERT_TRUE(GetOverlappedResult(port, &read.overlapped, &bytes, true));
  EXPECT_EQ(bytes, 48u);
  CloseHandle(iocp);
}

// CancelIoEx completes the reads it names (all for null) with 995; closing the port does too.
TEST_F(IoCompletionTest, CancelledAndClosedReadsEndWithOperationAborted) {
  HANDLE iocp = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 1);
  ASSERT_EQ(CreateIoCompletionPort(port, iocp, 1, 0), iocp);
  Read first, second, third;
  ASSERT_EQ(first.Post(port), kHResultIoPending);
  ASSERT_EQ(second.Post(port), kHResultIoPending);
  ASSERT_EQ(third.Post(port), kHResultIoPending);
  // Cancels the middle one of three, to show that the record picks the read and not its place in
  // the queue.
  EXPECT_TRUE(CancelIoEx(port, &second.overlapped));
  EXPECT_FALSE(CancelIoEx(port, &second.overlapped)) << "nothing left to cancel for it";
  EXPECT_EQ(GetLastError(), kErrorNotFound);
  uint32_t bytes = 0;
  uintptr_t key = 0;
  OVERLAPPED* overlapped = nullptr;
  // The second read's packet is the only one queued so far, since the first and third still pend.
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 1000));
  EXPECT_EQ(GetLastError(), kErrorOperationAborted);
  EXPECT_EQ(overlapped, &second.overlapped);
  EXPECT_FALSE(GetOverlappedResult(port, &second.overlapped, &bytes, true));
  EXPECT_EQ(GetLastError(), kErrorOperationAborted);

  EXPECT_TRUE(CloseHandle(port));
  // The old handle value is kept to post on it later, while the null keeps TearDown from closing
  // it again.
  const HANDLE closed = port;
  port = nullptr;
  // Closing completes the two reads left over. Which of them comes first is not checked.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 1000));
    EXPECT_EQ(GetLastError(), kErrorOperationAborted);
  }
  EXPECT_EQ(first.Post(closed), HResultFromWin32(kErrorInvalidHandle)) << "a closed port takes no reads";
  CloseHandle(iocp);
}

// A port the driver drops fails its reads with 6, and takes no new ones.
TEST_F(IoCompletionTest, DroppedPortFailsItsReadsWithInvalidHandle) {
  HANDLE iocp = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 1);
  ASSERT_EQ(CreateIoCompletionPort(port, iocp, 1, 0), iocp);
  Read read;
  ASSERT_EQ(read.Post(port), kHResultIoPending);
  // The driver's side ends the connection while the client's handle stays open, so TearDown still
  // has it to close. The pending read fails with kErrorInvalidHandle here, where closing the
  // handle gives kErrorOperationAborted.
  scope.Driver().Disconnect(DriverPort::File);
  uint32_t bytes = 0;
  uintptr_t key = 0;
  OVERLAPPED* overlapped = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &overlapped, 1000));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(read.Post(port), HResultFromWin32(kErrorInvalidHandle));
  FILTER_REPLY_HEADER reply{0, 1};
  EXPECT_EQ(FilterReplyMessage(port, &reply, sizeof reply), HResultFromWin32(kErrorInvalidHandle));
  CloseHandle(iocp);
}

// Written on a pool thread and read by the test, hence the atomics. The result starts at
// 0xFFFFFFFF so that a success, 0, cannot be mistaken for a callback that never ran.
struct IoCalls {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastResult{0xFFFFFFFF};
  std::atomic<uintptr_t> lastBytes{0};
  std::atomic<void*> lastOverlapped{nullptr};
};

void OnIo(PTP_CALLBACK_INSTANCE, void* context, void* overlapped, uint32_t result, uintptr_t bytes, PTP_IO) {
  auto* calls = static_cast<IoCalls*>(context);
  calls->lastResult = result;
  calls->lastBytes = bytes;
  calls->lastOverlapped = overlapped;
  // Counted last: a test that sees the new count also sees the values stored before it.
  ++calls->calls;
}

// Each finished read queues one callback on the pool with the read's outcome.
TEST_F(IoCompletionTest, ThreadPoolIoRunsOneCallbackPerRequest) {
  PTP_POOL pool = CreateThreadpool(nullptr);
  ASSERT_NE(pool, nullptr);
  SetThreadpoolThreadMaximum(pool, 2);
  TP_CALLBACK_ENVIRON environment;
  InitializeThreadpoolEnvironment(&environment);
  SetThreadpoolCallbackPool(&environment, pool);
  IoCalls calls;
  PTP_IO io = CreateThreadpoolIo(port, OnIo, &calls, &environment);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(CreateThreadpoolIo(port, OnIo, &calls, &environment), nullptr) << "bound already";
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  Read read;
  // Each request needs its own start, made before the read is posted, so that the pool expects the
  // callback that will follow.
  StartThreadpoolIo(io);
  ASSERT_EQ(read.Post(port), kHResultIoPending);
  SendIgnoredKind();
  ASSERT_TRUE(ZTest::WaitUntil([&] { return calls.calls.load() == 1; }));
  EXPECT_EQ(calls.lastResult.load(), 0u);
  EXPECT_EQ(calls.lastBytes.load(), 48u);
  EXPECT_EQ(calls.lastOverlapped.load(), &read.overlapped);

  // The record can be used again, because the first read has completed and its callback has been
  // counted.
  StartThreadpoolIo(io);
  ASSERT_EQ(read.Post(port), kHResultIoPending);
  EXPECT_TRUE(CloseHandle(port));
  port = nullptr;
  // With false, outstanding callbacks are waited for and not dropped, so the count can be checked
  // at once without polling.
  WaitForThreadpoolIoCallbacks(io, false);
  EXPECT_EQ(calls.calls.load(), 2) << "the cancelled read's callback ran before the wait ended";
  EXPECT_EQ(calls.lastResult.load(), kErrorOperationAborted);
  // The I/O object goes before the pool its callbacks run on, and the environment that names the
  // pool goes last.
  CloseThreadpoolIo(io);
  CloseThreadpool(pool);
  DestroyThreadpoolEnvironment(&environment);
}

TEST_F(IoCompletionTest, CallFaultsFailTheNamedCallOnly) {
  CallFaults::Fail("CreateThreadpoolIo", 1450, 1, 1);
  // The null context does no harm as no read is posted: OnIo would dereference it if it ran.
  PTP_IO first = CreateThreadpoolIo(port, OnIo, nullptr, nullptr);
  EXPECT_NE(first, nullptr) << "the first call is skipped";
  CloseThreadpoolIo(first);
  EXPECT_EQ(CreateThreadpoolIo(port, OnIo, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 1450u);
  // Two calls were made and one was failed, so the count covers injected failures and not calls.
  EXPECT_EQ(CallFaults::Injected(), 1u);
  HANDLE other = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 1);
  EXPECT_NE(other, nullptr);
  CloseHandle(other);
}

}  // namespace
