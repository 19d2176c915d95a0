/*
 * Exercises events, waits, slim locks, condition variables, critical sections and thread calls
 * through their return values and the thread's last error. Most tests run on one thread and use
 * zero or short timeouts, so a wait acts as a probe of the object's state and a try-acquire shows
 * whether a lock is held. Where an error code matters, the last error is normally cleared just
 * before the call, so that a stale value cannot satisfy the check. The thread tests start one
 * thread that fills in a report, and read that report only after waiting on the thread's handle.
 */
#include "platform/Synchronization.h"

#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/Threads.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

// Closes the event at the end of a test.
struct Event {
  // manual decides whether a successful wait leaves the event set, and initial whether it starts
  // out set.
  Event(bool manual, bool initial) : handle(CreateEventW(nullptr, manual, initial, nullptr)) {}
  ~Event() { CloseHandle(handle); }
  // Owned by this struct. Tests hand out the raw handle rather than copy the struct, because a
  // copy would close the same handle twice.
  HANDLE handle;
};

// With a timeout of 0 each wait returns at once and reports the state at that moment. The first
// poll of the auto-reset event consumes its signal, so the second times out, while the
// manual-reset event stays set until ResetEvent.
TEST(Event, AutoResetLetsOneWaitThroughManualResetStaysSet) {
  Event autoReset(false, true);
  Event manualReset(true, true);
  ASSERT_NE(autoReset.handle, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoReset.handle, 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(autoReset.handle, 0), kWaitTimeout);
  EXPECT_EQ(WaitForSingleObject(manualReset.handle, 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(manualReset.handle, 0), kWaitObject0);
  EXPECT_TRUE(ResetEvent(manualReset.handle));
  EXPECT_EQ(WaitForSingleObject(manualReset.handle, 0), kWaitTimeout);
  EXPECT_TRUE(SetEvent(manualReset.handle));
  EXPECT_EQ(WaitForSingleObject(manualReset.handle, 0), kWaitObject0);
}

TEST(Event, StartsNonSignalledAndTimedWaitTimesOut) {
  Event event(false, false);
  EXPECT_EQ(WaitForSingleObject(event.handle, 0), kWaitTimeout);
  // Nobody sets the event, so this wait has to run out its 20 ms instead of returning at once like
  // the poll above.
  EXPECT_EQ(WaitForSingleObject(event.handle, 20), kWaitTimeout);
  EXPECT_TRUE(SetEvent(event.handle));
  EXPECT_EQ(WaitForSingleObject(event.handle, 20), kWaitObject0);
}

TEST(Event, NamedEventsAreRefused) {
  // A failing call must store its own code over this 0.
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, true, false, u"name"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(Event, ClosedOrForeignHandlesFailWithInvalidHandle) {
  ZSDK_SKIP_ON_WINDOWS("the system hands a closed handle's value to the next object, so waiting on it succeeds");
  // Created signalled, so a wait that still reached the closed object would succeed instead of
  // failing.
  HANDLE event = CreateEventW(nullptr, true, true, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  HANDLE bad[] = {event, nullptr, kInvalidHandleValue};
  for (HANDLE handle : bad) {
    SetLastError(0);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(ResetEvent(handle));
    // Cleared again because SetEvent has already left kErrorInvalidHandle behind; the wait has to
    // report it by itself.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  }
}

TEST(WaitForMultipleObjects, AnyAnswersTheFirstSignalledIndexAndConsumesOnlyIt) {
  // All three are auto-reset, with b and c set. The first wait takes b and answers index 1, the
  // second finds only c and answers 2, and the third finds nothing left.
  Event a(false, false), b(false, true), c(false, true);
  HANDLE handles[] = {a.handle, b.handle, c.handle};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, false, 0), kWaitObject0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, false, 0), kWaitObject0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, false, 0), kWaitTimeout);
}

TEST(WaitForMultipleObjects, AllConsumesNothingUntilEverythingIsSignalled) {
  Event a(false, true), b(false, false);
  HANDLE handles[] = {a.handle, b.handle};
  // b is not set, so the wait-all expires. It must leave the signal of a alone, which the next
  // poll checks and at the same time consumes.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, true, 10), kWaitTimeout);
  EXPECT_EQ(WaitForSingleObject(a.handle, 0), kWaitObject0) << "a failed wait-all took a";
  // The poll above used up the signal of a, so both events need setting before the wait-all can
  // succeed.
  ASSERT_TRUE(SetEvent(a.handle));
  ASSERT_TRUE(SetEvent(b.handle));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, true, 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(a.handle, 0), kWaitTimeout);
  EXPECT_EQ(WaitForSingleObject(b.handle, 0), kWaitTimeout);
}

TEST(WaitForMultipleObjects, BadArgumentsFailWithInvalidParameter) {
  // Manual-reset and set, so a wait with good arguments succeeds at once every time; a failure
  // below can only come from the arguments.
  Event a(true, true);
  HANDLE twice[] = {a.handle, a.handle};
  HANDLE many[kMaximumWaitObjects + 1];
  for (HANDLE& handle : many) handle = a.handle;
  // The cases are a zero count, the same handle twice in a wait-all, one handle above the limit,
  // and a null array.
  struct Case {
    uint32_t count;
    const HANDLE* handles;
    bool all;
  } cases[] = {{0, twice, false}, {2, twice, true}, {kMaximumWaitObjects + 1, many, false}, {1, nullptr, false}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), kWaitFailed) << c.count;
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << c.count;
  }
  // The limits from the other side: a repeated handle is accepted when waiting for any, and so is
  // exactly kMaximumWaitObjects handles.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, false, 0), kWaitObject0);
  EXPECT_EQ(WaitForMultipleObjects(kMaximumWaitObjects, many, false, 0), kWaitObject0);
}

TEST(SRWLock, ExclusiveExcludesEverythingSharedAdmitsReaders) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  AcquireSRWLockExclusive(&lock);
  // The try calls return instead of blocking, so the thread that holds the lock can probe it
  // without deadlocking.
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  AcquireSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  // Two shared holds were taken, so two releases are needed before an exclusive try can succeed.
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
}

TEST(ConditionVariable, TimedSleepFailsWithTimeoutAndHoldsTheLockAgain) {
  SRWLOCK lock;
  CONDITION_VARIABLE variable;
  InitializeConditionVariable(&variable);
  // Flags of 0 mean the lock is held exclusively. The lock must be taken and released in the mode
  // the flags name.
  for (uint32_t flags : {0u, kConditionVariableLockModeShared}) {
    if (flags) AcquireSRWLockShared(&lock); else AcquireSRWLockExclusive(&lock);
    SetLastError(0);
    EXPECT_FALSE(SleepConditionVariableSRW(&variable, &lock, 10, flags));
    EXPECT_EQ(GetLastError(), kErrorTimeout);
    // An exclusive try fails against a shared hold as well as an exclusive one, so one check
    // serves both modes.
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock)) << "the lock was not taken back";
    if (flags) ReleaseSRWLockShared(&lock); else ReleaseSRWLockExclusive(&lock);
  }
}

TEST(CriticalSection, IsRecursiveWithAnySpinCount) {
  for (uint32_t spin : {0u, 400u}) {
    CRITICAL_SECTION section;
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&section, spin));
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    // This is the third entry by the same thread, so three leaves must follow before the section
    // is deleted.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
  }
}

// What a started thread says about itself.
struct SelfReport {
  // The ids start at 0, which the test treats as no id, so a thread that never reported is
  // noticed.
  uint32_t threadId = 0;
  uint32_t processId = 0;
  uint32_t pseudoHandleId = 0;
};

// Runs on the new thread and writes into its creator's struct without a lock; the creator must
// wait for the thread to end before it reads.
uint32_t ReportSelf(void* parameter) {
  auto* report = static_cast<SelfReport*>(parameter);
  report->threadId = GetCurrentThreadId();
  report->processId = GetCurrentProcessId();
  // The pseudo handle stands for whichever thread uses it, so it has to be resolved here and not
  // by the creator.
  report->pseudoHandleId = GetThreadId(GetCurrentThread());
  return 0;
}

// Each thread has an id of its own, the one its creator was given and its handle answers; the
// process id is the same on every thread.
TEST(Threads, EachThreadHasItsOwnIdInOneProcess) {
  const uint32_t mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(GetCurrentProcessId(), 0u);
  EXPECT_EQ(GetThreadId(GetCurrentThread()), mine);
  SelfReport report;
  uint32_t givenId = 0;
  HANDLE thread = CreateThread(nullptr, 0, &ReportSelf, &report, 0, &givenId);
  ASSERT_NE(thread, nullptr);
  // This wait makes the report complete and keeps it alive on this stack while the thread writes
  // to it.
  EXPECT_EQ(WaitForSingleObject(thread, kInfinite), kWaitObject0);
  EXPECT_NE(report.threadId, 0u);
  EXPECT_NE(report.threadId, mine);
  EXPECT_EQ(report.threadId, givenId);
  EXPECT_EQ(report.threadId, GetThreadId(thread));
  EXPECT_EQ(report.pseudoHandleId, report.threadId);
  EXPECT_EQ(report.processId, GetCurrentProcessId());
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(GetCurrentThreadId(), mine);
}

TEST(Threads, ProcessorCount) {
  EXPECT_GE(GetActiveProcessorCount(kAllProcessorGroups), 1u);
  // Group 0 is expected to hold every processor, which is why group 1 below is an invalid group
  // with a count of 0.
  EXPECT_EQ(GetActiveProcessorCount(0), GetActiveProcessorCount(kAllProcessorGroups));
  SetLastError(0);
  EXPECT_EQ(GetActiveProcessorCount(1), 0u);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(Threads, BackgroundModeNestsNeverAndMustBeEnteredToLeave) {
  ZSDK_SKIP_ON_WINDOWS("Wine does not implement background processing mode");
  HANDLE self = GetCurrentThread();
  SetLastError(0);
  EXPECT_FALSE(SetThreadPriority(self, kThreadModeBackgroundEnd));
  EXPECT_EQ(GetLastError(), kErrorThreadModeNotBackground);
  EXPECT_TRUE(SetThreadPriority(self, kThreadModeBackgroundBegin));
  // The thread is already in background mode from the line before, so a second begin is refused,
  // and a single end is enough to leave.
  EXPECT_FALSE(SetThreadPriority(self, kThreadModeBackgroundBegin));
  EXPECT_EQ(GetLastError(), kErrorThreadModeAlreadyBackground);
  EXPECT_TRUE(SetThreadPriority(self, kThreadModeBackgroundEnd));
  // An ordinary priority value is refused too, not only a misplaced begin or end.
  EXPECT_FALSE(SetThreadPriority(self, 1));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(Threads, CreationFlagsAndMissingRoutineAreRefused) {
  auto routine = [](void*) -> uint32_t { return 0; };
  SetLastError(0);
  // The 4 is passed as the creation flags, where the other calls pass 0; the routine itself is
  // valid, so the flags are what gets refused.
  EXPECT_EQ(CreateThread(nullptr, 0, routine, nullptr, 4, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  uint32_t code = 0;
  // A live handle of the wrong kind: asking an event for a thread's exit code must fail like a bad
  // handle.
  Event event(true, false);
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(event.handle, &code));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace Platform
