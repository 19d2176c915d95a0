/*
 * Tests threads, events, slim locks, condition variables and critical sections with real threads
 * running against each other. The tests avoid guessing at timing: a thread is held at a known
 * point by an event or a lock, or the test polls until the waiters have arrived, and only then
 * takes the next step. Results come back as thread exit codes or through state on the test's
 * stack, so a test has to wait for its threads before that state goes away. Tests that count
 * waiters look into the emulated kernel and are left out on Windows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/LastError.h"
#include "platform/Synchronization.h"
#include "platform/Threads.h"
#include "tests/support/WaitUntil.h"
#if !defined(_WIN32)
#  include "platform/emu/Waitable.h"
#endif

namespace Platform {
namespace {

// Closes the handle at the end of a test.
struct Handle {
  explicit Handle(HANDLE h) : h(h) {}
  // Leaves the source empty, so that a handle is closed once. A vector of handles needs this when
  // it grows and moves its elements.
  Handle(Handle&& other) noexcept : h(other.h) { other.h = nullptr; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
  HANDLE h;
};

#if !defined(_WIN32)  // the emulated kernel counts the waiters on an event, which they need
// Gives the number of threads now waiting on the event, or 0 if the handle is not that of an
// event. Tests poll it to learn that a thread has really begun to wait, which starting the thread
// does not tell.
size_t Waiters(HANDLE handle) {
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::WaitableObject>(handle, Emu::ObjectKind::Event);
  return object ? Emu::Dispatcher::Instance().WaiterCount(*object) : 0;
}

// A thread that waits on an event with an infinite wait and returns what the wait answered.
HANDLE StartWaiter(HANDLE event) {
  // The event handle itself is the thread's argument, and the answer of the wait becomes the exit
  // code, so ExitCode later tells how the wait ended.
  return CreateThread(nullptr, 0, [](void* e) -> uint32_t { return WaitForSingleObject(e, kInfinite); },
                      event, 0, nullptr);
}
#endif

uint32_t ExitCode(HANDLE thread) {
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

TEST(ThreadConcurrency, HandleIsWaitableUntilAndAfterTheThreadEnds) {
  // Manual-reset and not signalled: it holds the thread in its wait until the test has looked at
  // it while it runs.
  Handle release(CreateEventW(nullptr, true, false, nullptr));
  // Lives on the test's stack. The thread may use it because the test waits for the thread to end
  // before it returns.
  struct Args {
    HANDLE release;
    std::atomic<uint32_t> seenId{0};
  } args{release.h};
  uint32_t id = 0;
  Handle thread(CreateThread(nullptr, 0, [](void* p) -> uint32_t {
    auto* a = static_cast<Args*>(p);
    a->seenId = GetCurrentThreadId();
    WaitForSingleObject(a->release, kInfinite);
    return 42;
  }, &args, 0, &id));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(thread.h), id);
  EXPECT_NE(id, GetCurrentThreadId());
  // A timeout of 0 only asks for the state. The thread is held by release, so it cannot have ended
  // yet.
  EXPECT_EQ(WaitForSingleObject(thread.h, 0), kWaitTimeout);
  EXPECT_EQ(ExitCode(thread.h), kStillActive);

  ASSERT_TRUE(SetEvent(release.h));
  EXPECT_EQ(WaitForSingleObject(thread.h, kInfinite), kWaitObject0);
  EXPECT_EQ(args.seenId.load(), id);
  EXPECT_EQ(ExitCode(thread.h), 42u);
  // A finished thread stays signalled for every later wait.
  EXPECT_EQ(WaitForSingleObject(thread.h, 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(thread.h, kInfinite), kWaitObject0);
}

TEST(ThreadConcurrency, ClosingTheHandleLeavesTheThreadRunning) {
  Handle release(CreateEventW(nullptr, true, false, nullptr));
  Handle done(CreateEventW(nullptr, true, false, nullptr));
  // The thread reads this array from the test's stack. Its last read comes before it signals done,
  // and the test does not return before done is signalled.
  HANDLE pair[] = {release.h, done.h};
  HANDLE thread = CreateThread(nullptr, 0, [](void* p) -> uint32_t {
    auto* handles = static_cast<HANDLE*>(p);
    WaitForSingleObject(handles[0], kInfinite);
    SetEvent(handles[1]);
    return 0;
  }, pair, 0, nullptr);
  // Closes the only handle while the thread is still held, so the signal on done proves that it
  // ran on without one.
  ASSERT_TRUE(CloseHandle(thread));
  ASSERT_TRUE(SetEvent(release.h));
  EXPECT_EQ(WaitForSingleObject(done.h, kInfinite), kWaitObject0);
}

#if !defined(_WIN32)  // drives the emulated kernel of the Linux backend
TEST(EventConcurrency, AutoResetWakesOneWaiterManualResetWakesAll) {
  Handle autoReset(CreateEventW(nullptr, false, false, nullptr));
  Handle first(StartWaiter(autoReset.h)), second(StartWaiter(autoReset.h));
  // Both threads must be waiting before the set; otherwise waking just one would prove nothing.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return Waiters(autoReset.h) == 2; }));
  ASSERT_TRUE(SetEvent(autoReset.h));
  HANDLE both[] = {first.h, second.h};
  const uint32_t woken = WaitForMultipleObjects(2, both, false, kInfinite);
  ASSERT_LT(woken, 2u);
  // woken is the index of the thread that ended, 0 or 1, so 1 - woken is the other. It must still
  // be in its wait.
  EXPECT_EQ(ExitCode(both[1 - woken]), kStillActive) << "one set released both waiters";
  // Letting one waiter through has reset the event, so nothing is left over for this wait.
  EXPECT_EQ(WaitForSingleObject(autoReset.h, 0), kWaitTimeout);
  ASSERT_TRUE(SetEvent(autoReset.h));
  // The thread that ended first is still signalled, so waiting for both only has to wait for the
  // second.
  EXPECT_EQ(WaitForMultipleObjects(2, both, true, kInfinite), kWaitObject0);
  EXPECT_EQ(ExitCode(first.h), kWaitObject0);
  EXPECT_EQ(ExitCode(second.h), kWaitObject0);

  Handle manualReset(CreateEventW(nullptr, true, false, nullptr));
  std::vector<Handle> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back(StartWaiter(manualReset.h));
  ASSERT_TRUE(ZTest::WaitUntil([&] { return Waiters(manualReset.h) == 4; }));
  ASSERT_TRUE(SetEvent(manualReset.h));
  for (Handle& w : waiters) EXPECT_EQ(WaitForSingleObject(w.h, kInfinite), kWaitObject0);
  // Four waiters have passed and the event is still signalled, as only ResetEvent would clear it.
  EXPECT_EQ(WaitForSingleObject(manualReset.h, 0), kWaitObject0);
}

TEST(EventConcurrency, WaitAllReturnsOnlyOnceEveryObjectIsSignalled) {
  Handle a(CreateEventW(nullptr, false, false, nullptr));
  Handle b(CreateEventW(nullptr, false, false, nullptr));
  HANDLE pair[] = {a.h, b.h};
  Handle waiter(CreateThread(nullptr, 0, [](void* p) -> uint32_t {
    return WaitForMultipleObjects(2, static_cast<HANDLE*>(p), true, kInfinite);
  }, pair, 0, nullptr));
  ASSERT_TRUE(ZTest::WaitUntil([&] { return Waiters(a.h) == 1; }));
  ASSERT_TRUE(SetEvent(a.h));
  // The first event alone must not release the waiter. Twenty milliseconds give a wrong release
  // time to show.
  EXPECT_EQ(WaitForSingleObject(waiter.h, 20), kWaitTimeout);
  ASSERT_TRUE(SetEvent(b.h));
  EXPECT_EQ(WaitForSingleObject(waiter.h, kInfinite), kWaitObject0);
  EXPECT_EQ(ExitCode(waiter.h), kWaitObject0);
  // Both events reset themselves, and the finished wait took both signals at once, so neither is
  // left.
  EXPECT_EQ(WaitForMultipleObjects(2, pair, false, 0), kWaitTimeout) << "both were consumed";
}

TEST(EventConcurrency, TimedWaitEndsAtItsTimeoutOrAtTheSignal) {
  Handle event(CreateEventW(nullptr, false, false, nullptr));
  Handle waiter(CreateThread(nullptr, 0, [](void* e) -> uint32_t {
    // The limit of one minute is far off, so the wait ends by the signal. The exit code confirms
    // it, since a timeout would give kWaitTimeout.
    return WaitForSingleObject(e, 60000);
  }, event.h, 0, nullptr));
  ASSERT_TRUE(ZTest::WaitUntil([&] { return Waiters(event.h) == 1; }));
  ASSERT_TRUE(SetEvent(event.h));
  EXPECT_EQ(WaitForSingleObject(waiter.h, kInfinite), kWaitObject0);
  EXPECT_EQ(ExitCode(waiter.h), kWaitObject0);
}
#endif

TEST(EventConcurrency, WaitOnAThreadAndAnEventTogether) {
  Handle event(CreateEventW(nullptr, true, false, nullptr));
  Handle thread(CreateThread(nullptr, 0, [](void*) -> uint32_t { return 7; }, nullptr, 0, nullptr));
  HANDLE handles[] = {event.h, thread.h};
  // The event is never set, so only the thread at index 1 can end the wait, and the answer carries
  // that index.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, false, kInfinite), kWaitObject0 + 1);
  EXPECT_EQ(ExitCode(thread.h), 7u);
}

// The lock guards value, which steps from 0 to 1 to 2 as the two threads take turns. Each change
// is announced through the condition variable.
struct Shared {
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  int value = 0;
};

TEST(SRWLockConcurrency, ExclusiveHolderKeepsOthersOutAndConditionVariableHandsOver) {
  Shared shared;
  // Taken before the worker starts, so the worker cannot touch value until the first sleep below
  // lets go of the lock.
  AcquireSRWLockExclusive(&shared.lock);
  Handle worker(CreateThread(nullptr, 0, [](void* p) -> uint32_t {
    auto* s = static_cast<Shared*>(p);
    AcquireSRWLockExclusive(&s->lock);
    s->value = 1;
    // Wakes the test thread, which can go on only once this thread gives up the lock in its own
    // sleep. Both sides sleep in a loop on value, because a wake-up alone does not prove that the
    // value has changed.
    WakeAllConditionVariable(&s->changed);
    while (s->value != 2) SleepConditionVariableSRW(&s->changed, &s->lock, kInfinite, 0);
    ReleaseSRWLockExclusive(&s->lock);
    return 0;
  }, &shared, 0, nullptr));
  EXPECT_EQ(shared.value, 0);
  while (shared.value != 1) SleepConditionVariableSRW(&shared.changed, &shared.lock, kInfinite, 0);
  shared.value = 2;
  WakeConditionVariable(&shared.changed);
  // The worker was woken but needs the lock back before its sleep returns. Without this release
  // the wait below would not end.
  ReleaseSRWLockExclusive(&shared.lock);
  EXPECT_EQ(WaitForSingleObject(worker.h, kInfinite), kWaitObject0);
}

TEST(SRWLockConcurrency, ReadersShareTheLockAndAWaitingWriterHoldsNewReadersBack) {
  struct State {
    SRWLOCK lock;
    std::atomic<int> phase{0};
  } state;
  AcquireSRWLockShared(&state.lock);
  // A second reader gets in beside the first.
  Handle reader(CreateThread(nullptr, 0, [](void* p) -> uint32_t {
    // The comma expression gives the lock back and then yields 1, so an exit code of 0 means that
    // the lock was refused.
    return TryAcquireSRWLockShared(&static_cast<State*>(p)->lock) ? (ReleaseSRWLockShared(&static_cast<State*>(p)->lock), 1) : 0;
  }, &state, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(reader.h, kInfinite), kWaitObject0);
  EXPECT_EQ(ExitCode(reader.h), 1u);

  Handle writer(CreateThread(nullptr, 0, [](void* p) -> uint32_t {
    auto* s = static_cast<State*>(p);
    s->phase = 1;
    AcquireSRWLockExclusive(&s->lock);
    s->phase = 2;
    ReleaseSRWLockExclusive(&s->lock);
    return 0;
  }, &state, 0, nullptr));
  // Phase 1 only says that the writer is about to ask for the lock, so the loop below still has to
  // find out when it is queued.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return state.phase == 1; }));
  // Once the writer waits, a new reader must not overtake it.
  ASSERT_TRUE(ZTest::WaitUntil([&] {
    // Only this thread holds the lock, and it holds it shared, so a refusal must come from the
    // waiting writer. A try that succeeds is undone at once to keep a single shared hold.
    if (!TryAcquireSRWLockShared(&state.lock)) return true;
    ReleaseSRWLockShared(&state.lock);
    return false;
  }));
  // The writer is kept out by the shared hold of this thread and can reach phase 2 only after the
  // release that follows.
  EXPECT_EQ(state.phase.load(), 1);
  ReleaseSRWLockShared(&state.lock);
  EXPECT_EQ(WaitForSingleObject(writer.h, kInfinite), kWaitObject0);
  EXPECT_EQ(state.phase.load(), 2);
}

TEST(CriticalSectionConcurrency, OwnerReentersOthersWait) {
  struct State {
    CRITICAL_SECTION section;
    int counter = 0;
  } state;
  InitializeCriticalSectionAndSpinCount(&state.section, 400);
  // Entered twice by one thread, so it also has to be left twice before another thread can get in.
  EnterCriticalSection(&state.section);
  EnterCriticalSection(&state.section);
  // The try has to come from another thread, because the owner would simply enter a third time.
  Handle probe(CreateThread(nullptr, 0, [](void* p) -> uint32_t {
    return TryEnterCriticalSection(&static_cast<State*>(p)->section) ? 1 : 0;
  }, &state, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(probe.h, kInfinite), kWaitObject0);
  EXPECT_EQ(ExitCode(probe.h), 0u) << "another thread got into an owned section";
  LeaveCriticalSection(&state.section);
  LeaveCriticalSection(&state.section);

  std::vector<Handle> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back(CreateThread(nullptr, 0, [](void* p) -> uint32_t {
      auto* s = static_cast<State*>(p);
      for (int n = 0; n < 1000; ++n) {
        EnterCriticalSection(&s->section);
        // A plain int, so 4 threads with 1000 rounds each reach 4000 for certain only if the
        // section lets in one thread at a time.
        ++s->counter;
        LeaveCriticalSection(&s->section);
      }
      return 0;
    }, &state, 0, nullptr));
  }
  // The workers use the section and the counter on this stack, so they must have ended before the
  // count is read and the section deleted.
  for (Handle& w : workers) ASSERT_EQ(WaitForSingleObject(w.h, kInfinite), kWaitObject0);
  EXPECT_EQ(state.counter, 4000);
  DeleteCriticalSection(&state.section);
}

}  // namespace
}  // namespace Platform
