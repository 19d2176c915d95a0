/*
 * Checks the thread pool with real threads: worker limits, closing, cancelling, timers, long
 * callbacks and the state a callback leaves on its worker. Callbacks receive a small state struct
 * as context, count their runs in atomics, and signal or block on events, so a test can hold a
 * worker in a known place while it inspects the pool. The fixture gives its tests a private pool
 * and a cleanup group joined by one environment. Contexts mostly live on the test's stack, so
 * callbacks must be finished or dropped before a test leaves their scope.
 */
#include "platform/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "platform/Synchronization.h"
#include "platform/Threads.h"
#include "platform/emu/Pool.h"
#include "tests/support/WaitUntil.h"

namespace Platform {
namespace {

// Milliseconds, so 30 s. It only bounds a wait that has already gone wrong; a passing test is
// woken by the event much sooner.
constexpr uint32_t kGenerous = 30000;

// The pool handle is a pointer to the Emu::Pool object in disguise, so the cast reaches its
// counters. The handle must still be open, or the object kept alive in another way.
Emu::PoolInfo Info(PTP_POOL pool) { return reinterpret_cast<Emu::Pool*>(pool)->Info(); }

// An event handle closed at the end of a test.
struct Event {
  // Manual-reset by default, so one signal frees every blocked callback and also those that arrive
  // later.
  explicit Event(bool manual = true) : h(CreateEventW(nullptr, manual, false, nullptr)) {}
  ~Event() { CloseHandle(h); }
  // False covers a timeout and a failed wait alike.
  bool Wait(uint32_t ms = kGenerous) const { return WaitForSingleObject(h, ms) == kWaitObject0; }
  HANDLE h;
};

// A negative due time counts from now, in units of 100 ns, and is carried as its unsigned 64-bit
// pattern. Relative(10000) is therefore 1 ms ahead.
FILETIME Relative(int64_t hundredNanoseconds) { return MakeFileTime(static_cast<uint64_t>(-hundredNanoseconds)); }
const FILETIME kAtOnce = MakeFileTime(0);
const FILETIME kInAnHour = Relative(int64_t{3600} * 10000000);

// What a callback does, and what it saw; shared by work items and timers.
struct Job {
  std::atomic<int> runs{0};
  std::atomic<int> active{0};
  // Highest number of callbacks seen inside Run at the same moment.
  std::atomic<int> peak{0};
  Event started;
  Event release;
  // A plain field, so it must be set before the item is submitted or the timer armed.
  bool block = false;
  // The run that sets started. The comparison is for equality, so later runs do not signal.
  int signalAt = 1;

  // Counts itself in, updates the peak, signals, optionally blocks, and counts itself out. runs
  // grows before the block, so it tells how many runs began, not how many ended.
  void Run() {
    const int now = ++active;
    int seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once this thread has stored its value or
    // another has stored one at least as high. With now 2 and a peak of 1, one exchange normally
    // does it.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
    if (++runs == signalAt) SetEvent(started.h);
    if (block) release.Wait();
    // This touches the job after started was set, so a test that saw the signal must still wait
    // for the callbacks before the job goes away.
    --active;
  }
  static void Work(PTP_CALLBACK_INSTANCE, void* job, PTP_WORK) { static_cast<Job*>(job)->Run(); }
  static void Timer(PTP_CALLBACK_INSTANCE, void* job, PTP_TIMER) { static_cast<Job*>(job)->Run(); }
};

// A private pool with a cleanup group whose cancel callback records the contexts it gets.
class ThreadPoolConcurrency : public ::testing::Test {
 protected:
  // The environment has to be initialised before the pool and group are put into it. Items created
  // with it then run on this pool and belong to this group.
  void SetUp() override {
    pool = CreateThreadpool(nullptr);
    ASSERT_NE(pool, nullptr);
    group = CreateThreadpoolCleanupGroup();
    ASSERT_NE(group, nullptr);
    InitializeThreadpoolEnvironment(&environment);
    SetThreadpoolCallbackPool(&environment, pool);
    SetThreadpoolCallbackCleanupGroup(&environment, group, &ThreadPoolConcurrency::Cancelled);
  }
  // Members are closed before their group and pool. The test's locals are already gone by now, so
  // a test must not leave a callback that could still use them.
  void TearDown() override {
    CloseThreadpoolCleanupGroupMembers(group, true, this);
    CloseThreadpoolCleanupGroup(group);
    CloseThreadpool(pool);
    DestroyThreadpoolEnvironment(&environment);
  }

  // Called with a member's context and the fixture that was passed when closing the members. The
  // lock is needed because the closing may happen on another thread. With cancelSignalAt at 0 the
  // event is never set, since the size is at least 1 here.
  static void Cancelled(void* objectContext, void* cleanupContext) {
    auto* self = static_cast<ThreadPoolConcurrency*>(cleanupContext);
    std::lock_guard<std::mutex> lock(self->cancelMutex);
    self->cancelled.push_back(objectContext);
    if (self->cancelled.size() == self->cancelSignalAt) SetEvent(self->cancelSeen.h);
  }
  // Returns a sorted copy, so a test can compare contexts without relying on the order of
  // cancellation.
  std::vector<void*> Cancelled() {
    std::lock_guard<std::mutex> lock(cancelMutex);
    auto copy = cancelled;
    std::sort(copy.begin(), copy.end());
    return copy;
  }

  // Closes the group's members on another thread, so the test can watch it wait.
  HANDLE CloseMembersOnThread(bool cancel) {
    // The thread routine takes a single pointer, so the flag travels in the fixture. It is written
    // before the thread starts. The caller owns the returned handle and must wait on it and close
    // it.
    closeCancel = cancel;
    return CreateThread(nullptr, 0, [](void* p) -> uint32_t {
      auto* self = static_cast<ThreadPoolConcurrency*>(p);
      CloseThreadpoolCleanupGroupMembers(self->group, self->closeCancel, self);
      return 0;
    }, this, 0, nullptr);
  }

  PTP_POOL pool = nullptr;
  PTP_CLEANUP_GROUP group = nullptr;
  TP_CALLBACK_ENVIRON environment;
  std::mutex cancelMutex;
  std::vector<void*> cancelled;
  size_t cancelSignalAt = 0;
  Event cancelSeen;
  bool closeCancel = false;
};

TEST_F(ThreadPoolConcurrency, WorkRunsOncePerSubmission) {
  Job job;
  PTP_WORK work = CreateThreadpoolWork(&Job::Work, &job, &environment);
  ASSERT_NE(work, nullptr);
  SubmitThreadpoolWork(work);
  ASSERT_TRUE(job.started.Wait());
  // started is set in the middle of the run, so only this wait shows that the callback has
  // returned.
  WaitForThreadpoolWorkCallbacks(work, false);
  EXPECT_EQ(job.runs.load(), 1);
  // Submissions of one item add up instead of merging: one earlier run plus three gives 4.
  for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(work);
  WaitForThreadpoolWorkCallbacks(work, false);
  EXPECT_EQ(job.runs.load(), 4);
  CloseThreadpoolWork(work);
}

TEST_F(ThreadPoolConcurrency, MinimumStartsWorkersAtOnceMaximumCapsThem) {
  SetThreadpoolThreadMaximum(pool, 2);
  ASSERT_TRUE(SetThreadpoolThreadMinimum(pool, 2));
  // Nothing is queued yet, so these two workers exist because of the minimum alone.
  EXPECT_EQ(Info(pool).workers, 2u);
  Job job;
  job.block = true;
  // Signalling on the second run means both workers are inside a callback when the test looks,
  // which leaves 5 - 2 = 3 queued.
  job.signalAt = 2;
  PTP_WORK work = CreateThreadpoolWork(&Job::Work, &job, &environment);
  for (int i = 0; i < 5; ++i) SubmitThreadpoolWork(work);
  ASSERT_TRUE(job.started.Wait());
  const Emu::PoolInfo busy = Info(pool);
  EXPECT_EQ(busy.workers, 2u);
  EXPECT_EQ(busy.running, 2u);
  EXPECT_EQ(busy.queued, 3u);
  // The event stays set, so the three queued runs pass straight through as well.
  SetEvent(job.release.h);
  WaitForThreadpoolWorkCallbacks(work, false);
  EXPECT_EQ(job.runs.load(), 5);
  EXPECT_EQ(job.peak.load(), 2);
  EXPECT_EQ(Info(pool).workers, 2u) << "the minimum stays while idle";
  CloseThreadpoolWork(work);

  // The limits pull each other along: a maximum of 1 lowers the minimum from 2 to 1, and then a
  // minimum of 3 raises the maximum from 1 to 3.
  SetThreadpoolThreadMaximum(pool, 1);
  EXPECT_EQ(Info(pool).minimum, 1u);
  ASSERT_TRUE(SetThreadpoolThreadMinimum(pool, 3));
  EXPECT_EQ(Info(pool).maximum, 3u);
}

TEST_F(ThreadPoolConcurrency, IdleWorkersAboveTheMinimumLeave) {
  // The setting belongs to the class, not to one pool, so it is changed back before the test ends.
  Emu::Pool::SetIdleTimeout(0);
  Job job;
  PTP_WORK work = CreateThreadpoolWork(&Job::Work, &job, &environment);
  SubmitThreadpoolWork(work);
  WaitForThreadpoolWorkCallbacks(work, false);
  EXPECT_EQ(job.runs.load(), 1);
  // A worker leaves some time after the callback wait has returned, and no event tells of it,
  // hence the polling.
  EXPECT_TRUE(ZTest::WaitUntil([&] { return Info(pool).workers == 0; }));
  Emu::Pool::SetIdleTimeout(2000);
  CloseThreadpoolWork(work);
}

TEST(ThreadPoolCloseConcurrency, ClosingAPoolRunsWhatIsQueuedThenLetsEveryWorkerGo) {
  PTP_POOL pool = CreateThreadpool(nullptr);
  SetThreadpoolThreadMaximum(pool, 1);
  ASSERT_TRUE(SetThreadpoolThreadMinimum(pool, 1));
  TP_CALLBACK_ENVIRON environment;
  InitializeThreadpoolEnvironment(&environment);
  SetThreadpoolCallbackPool(&environment, pool);
  Job job;
  job.block = true;
  // With one worker the runs follow each other, so the signal comes only from the last queued
  // callback and proves that the earlier ones ran too.
  job.signalAt = 3;
  PTP_WORK work = CreateThreadpoolWork(&Job::Work, &job, &environment);
  for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(work);
  // Closed with three submissions outstanding; closing the item must not drop them.
  CloseThreadpoolWork(work);
  // Shared ownership keeps the object readable after CloseThreadpool, when the handle itself may
  // no longer be used.
  const auto held = reinterpret_cast<Emu::Pool*>(pool)->shared_from_this();
  CloseThreadpool(pool);
  SetEvent(job.release.h);
  ASSERT_TRUE(job.started.Wait()) << "queued callbacks of a closed pool must still run";
  // No workers left also means no callback is still inside job, which is about to go out of scope.
  EXPECT_TRUE(ZTest::WaitUntil([&] { return held->Info().workers == 0; }));
  EXPECT_EQ(job.runs.load(), 3);
}

// The threads that ran a callback, and those whose thread-local teardown has run, which comes
// after a worker's last step in the pool's code. The teardown lingers, so that a wait that does
// not join the threads is caught.
std::atomic<int> gThreadsMarked{0};
std::atomic<int> gThreadsEnded{0};

// The destructor runs as its thread exits and skips threads that never called MarkThread, so the
// two counters can be compared directly.
struct EndMarker {
  bool marked = false;
  ~EndMarker() {
    if (!marked) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++gThreadsEnded;
  }
};
thread_local EndMarker tEndMarker;

// Counts a thread once, however many callbacks it runs. Touching the thread-local object here also
// makes sure it exists, so that its destructor runs at thread exit.
void MarkThread() {
  if (tEndMarker.marked) return;
  tEndMarker.marked = true;
  ++gThreadsMarked;
}

// Callbacks that block until released, each noting its thread; another may close the pool
// from inside its own callback, or wait for every pool's workers there as an unload would.
struct Closing {
  // Says who closes the pool: the test itself, a callback running on that pool, or the test while
  // such a callback sits in the unload wait.
  enum Closer { kOutside, kOwnCallback, kUnloadInCallback };
  PTP_POOL pool = nullptr;
  Job blocked;
  Event closed;
  std::atomic<bool> unloadReturned{false};
  Closer closer = kOutside;

  static void Blocked(PTP_CALLBACK_INSTANCE, void* p, PTP_WORK) {
    MarkThread();
    static_cast<Closing*>(p)->blocked.Run();
  }
  // The item releases itself first. In the unload case closed is set before the wait, because the
  // test frees the blocked callbacks only after seeing it; signalling afterwards would leave each
  // side waiting for the other.
  static void Close(PTP_CALLBACK_INSTANCE, void* p, PTP_WORK work) {
    auto* self = static_cast<Closing*>(p);
    MarkThread();
    CloseThreadpoolWork(work);
    if (self->closer == kUnloadInCallback) {
      SetEvent(self->closed.h);
      ReleaseThreadpoolThreads();  // waits for the blocked ones, not for itself
      self->unloadReturned = true;
      return;
    }
    CloseThreadpool(self->pool);
    // Set after the pool is closed, so the test releases the blocked callbacks only once that has
    // happened.
    SetEvent(self->closed.h);
  }
};

TEST(ThreadPoolCloseConcurrency, TheUnloadWaitJoinsEveryWorkerOfAClosedPool) {
  for (Closing::Closer closer : {Closing::kOutside, Closing::kOwnCallback, Closing::kUnloadInCallback}) {
    SCOPED_TRACE(closer);
    // The counters are global, so each round starts them again at 0.
    gThreadsMarked = 0;
    gThreadsEnded = 0;
    Closing state;
    state.closer = closer;
    state.blocked.block = true;
    // The third run signals, so all three blocked callbacks hold a worker before anything is
    // closed. The maximum of 4 leaves one worker for the closing callback.
    state.blocked.signalAt = 3;
    state.pool = CreateThreadpool(nullptr);
    ASSERT_NE(state.pool, nullptr);
    // Watches the pool without keeping it alive, so expiry shows that the last owner has let go.
    const std::weak_ptr<Emu::Pool> watched = reinterpret_cast<Emu::Pool*>(state.pool)->weak_from_this();
    SetThreadpoolThreadMaximum(state.pool, 4);
    TP_CALLBACK_ENVIRON environment;
    InitializeThreadpoolEnvironment(&environment);
    SetThreadpoolCallbackPool(&environment, state.pool);
    PTP_WORK blocked = CreateThreadpoolWork(&Closing::Blocked, &state, &environment);
    for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(blocked);
    CloseThreadpoolWork(blocked);
    ASSERT_TRUE(state.blocked.started.Wait());

    if (closer == Closing::kOutside) {
      CloseThreadpool(state.pool);  // returns while its callbacks still run
    } else {
      SubmitThreadpoolWork(CreateThreadpoolWork(&Closing::Close, &state, &environment));
      ASSERT_TRUE(state.closed.Wait());
      if (closer == Closing::kUnloadInCallback) CloseThreadpool(state.pool);
    }
    SetEvent(state.blocked.release.h);
    // Returns only after the workers have ended, which makes the plain checks below final without
    // any polling.
    ReleaseThreadpoolThreads();
    if (closer == Closing::kUnloadInCallback) {
      EXPECT_TRUE(state.unloadReturned.load());
    }

    EXPECT_EQ(state.blocked.runs.load(), 3);
    EXPECT_TRUE(watched.expired()) << "a worker still holds the pool";
    // Three blocked callbacks each hold their own thread; when a callback does the closing, it
    // adds a fourth.
    EXPECT_EQ(gThreadsMarked.load(), closer == Closing::kOutside ? 3 : 4);
    EXPECT_EQ(gThreadsEnded.load(), gThreadsMarked.load()) << "the wait returned before a worker ended";
    DestroyThreadpoolEnvironment(&environment);
  }
}

TEST_F(ThreadPoolConcurrency, CancellingMembersDropsQueuedWorkCallsCancelAndAwaitsRunning) {
  // One worker, held by the blocked first item, keeps the second item in the queue.
  SetThreadpoolThreadMaximum(pool, 1);
  Job running, queued, timed;
  running.block = true;
  PTP_WORK first = CreateThreadpoolWork(&Job::Work, &running, &environment);
  PTP_WORK second = CreateThreadpoolWork(&Job::Work, &queued, &environment);
  PTP_TIMER timer = CreateThreadpoolTimer(&Job::Timer, &timed, &environment);
  SetThreadpoolTimer(timer, &kInAnHour, 0, 0);
  SubmitThreadpoolWork(first);
  ASSERT_TRUE(running.started.Wait());
  SubmitThreadpoolWork(second);
  EXPECT_EQ(Info(pool).queued, 1u);

  // Three members are to be reported: the running item, the queued one and the armed timer. Set
  // before the closing thread starts, since the callback reads it there.
  cancelSignalAt = 3;
  HANDLE closer = CloseMembersOnThread(true);
  // The cancel callbacks must arrive while the running callback is still blocked, so they cannot
  // depend on its end.
  ASSERT_TRUE(cancelSeen.Wait());
  EXPECT_EQ(WaitForSingleObject(closer, 0), kWaitTimeout) << "did not wait for the running callback";
  EXPECT_FALSE(IsThreadpoolTimerSet(timer));
  SetEvent(running.release.h);
  EXPECT_EQ(WaitForSingleObject(closer, kGenerous), kWaitObject0);
  CloseHandle(closer);

  std::vector<void*> expected = {&running, &queued, &timed};
  std::sort(expected.begin(), expected.end());
  // The running item is reported too, although its callback is allowed to finish and counts one
  // run.
  EXPECT_EQ(Cancelled(), expected);
  EXPECT_EQ(running.runs.load(), 1);
  EXPECT_EQ(queued.runs.load(), 0);
  EXPECT_EQ(timed.runs.load(), 0);
  EXPECT_EQ(Info(pool).queued, 0u);
}

TEST_F(ThreadPoolConcurrency, ClosingMembersWithoutCancelRunsEverythingFirst) {
  SetThreadpoolThreadMaximum(pool, 1);
  Job running, queued;
  running.block = true;
  PTP_WORK first = CreateThreadpoolWork(&Job::Work, &running, &environment);
  PTP_WORK second = CreateThreadpoolWork(&Job::Work, &queued, &environment);
  SubmitThreadpoolWork(first);
  ASSERT_TRUE(running.started.Wait());
  SubmitThreadpoolWork(second);
  SubmitThreadpoolWork(second);
  HANDLE closer = CloseMembersOnThread(false);
  // The only worker is still blocked and two runs are queued, so the closing thread must not have
  // finished after 20 ms.
  EXPECT_EQ(WaitForSingleObject(closer, 20), kWaitTimeout);
  SetEvent(running.release.h);
  EXPECT_EQ(WaitForSingleObject(closer, kGenerous), kWaitObject0);
  CloseHandle(closer);
  // Both submissions ran before the item was closed, and without the cancel flag no context is
  // reported.
  EXPECT_EQ(queued.runs.load(), 2);
  EXPECT_TRUE(Cancelled().empty());
}

TEST_F(ThreadPoolConcurrency, WaitWithCancelDropsQueuedCallbacksOnly) {
  SetThreadpoolThreadMaximum(pool, 1);
  Job running, queued;
  running.block = true;
  PTP_WORK first = CreateThreadpoolWork(&Job::Work, &running, &environment);
  PTP_WORK second = CreateThreadpoolWork(&Job::Work, &queued, &environment);
  SubmitThreadpoolWork(first);
  ASSERT_TRUE(running.started.Wait());
  SubmitThreadpoolWork(second);
  SubmitThreadpoolWork(second);
  // Waits for the second item only, so it returns although the first still blocks the worker. Its
  // two queued runs are dropped.
  WaitForThreadpoolWorkCallbacks(second, true);
  EXPECT_EQ(Info(pool).queued, 0u);
  // Must come before the wait on the first item, which would otherwise never end.
  SetEvent(running.release.h);
  WaitForThreadpoolWorkCallbacks(first, false);
  EXPECT_EQ(running.runs.load(), 1);
  EXPECT_EQ(queued.runs.load(), 0);
  CloseThreadpoolWork(first);
  CloseThreadpoolWork(second);
}

// Closes its own item from inside the callback, as a one-shot task does when it ends.
struct SelfClosing {
  Event done;
  std::atomic<int> runs{0};
  static void Work(PTP_CALLBACK_INSTANCE, void* p, PTP_WORK work) {
    auto* self = static_cast<SelfClosing*>(p);
    ++self->runs;
    // Closed before done is set, so the test can count on the item having left the group once it
    // sees the signal.
    CloseThreadpoolWork(work);
    SetEvent(self->done.h);
  }
  static void Timer(PTP_CALLBACK_INSTANCE, void* p, PTP_TIMER timer) {
    auto* self = static_cast<SelfClosing*>(p);
    ++self->runs;
    WaitForThreadpoolTimerCallbacks(timer, false);  // its own run does not count
    CloseThreadpoolTimer(timer);
    SetEvent(self->done.h);
  }
};

TEST_F(ThreadPoolConcurrency, WorkAndTimerCloseThemselvesFromTheirOwnCallback) {
  SelfClosing work, timer;
  SubmitThreadpoolWork(CreateThreadpoolWork(&SelfClosing::Work, &work, &environment));
  SetThreadpoolTimer(CreateThreadpoolTimer(&SelfClosing::Timer, &timer, &environment), &kAtOnce, 0, 0);
  ASSERT_TRUE(work.done.Wait());
  ASSERT_TRUE(timer.done.Wait());
  // Both left the group when they closed: closing the members cancels nothing.
  CloseThreadpoolCleanupGroupMembers(group, true, this);
  EXPECT_TRUE(Cancelled().empty());
  EXPECT_EQ(work.runs.load(), 1);
  EXPECT_EQ(timer.runs.load(), 1);
}

TEST_F(ThreadPoolConcurrency, DueTimeZeroFiresAtOnceThenThePeriodRepeats) {
  Job once;
  PTP_TIMER hourly = CreateThreadpoolTimer(&Job::Timer, &once, &environment);
  // The period is an hour and the test waits 30 s at most, so a signal can only come from the zero
  // due time.
  SetThreadpoolTimer(hourly, &kAtOnce, 3600000, 0);
  ASSERT_TRUE(once.started.Wait()) << "a zero due time must not wait for the period";
  EXPECT_TRUE(IsThreadpoolTimerSet(hourly));

  Job repeated;
  repeated.signalAt = 3;
  PTP_TIMER fast = CreateThreadpoolTimer(&Job::Timer, &repeated, &environment);
  SetThreadpoolTimer(fast, &kAtOnce, 5, 0);
  ASSERT_TRUE(repeated.started.Wait());
  // A null due time disarms the timer. The next call then drops queued runs and waits for running
  // ones, so the count read afterwards is final.
  SetThreadpoolTimer(fast, nullptr, 0, 0);
  EXPECT_FALSE(IsThreadpoolTimerSet(fast));
  WaitForThreadpoolTimerCallbacks(fast, true);
  const int runs = repeated.runs.load();
  EXPECT_GE(runs, 3);
  CloseThreadpoolTimer(fast);
  // Its one run may still be leaving Run() after signalling; `once` must outlive it.
  WaitForThreadpoolTimerCallbacks(hourly, true);
  CloseThreadpoolTimer(hourly);
  EXPECT_EQ(repeated.runs.load(), runs) << "a stopped timer fired again";
}

TEST_F(ThreadPoolConcurrency, OneShotRelativeAndAbsoluteTimersFireOnceAndDisarm) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // 10000000 units of 100 ns put the due time one second into the past, so the timer is due
  // immediately.
  const FILETIME past = MakeFileTime(FileTimeValue(now) - 10000000);
  const FILETIME dueTimes[] = {Relative(10000), past};
  for (const FILETIME& due : dueTimes) {
    Job job;
    PTP_TIMER timer = CreateThreadpoolTimer(&Job::Timer, &job, &environment);
    SetThreadpoolTimer(timer, &due, 0, 0);
    ASSERT_TRUE(job.started.Wait());
    // The signal comes from inside the run; this wait lets the callback finish before job is read
    // and destroyed.
    WaitForThreadpoolTimerCallbacks(timer, false);
    EXPECT_FALSE(IsThreadpoolTimerSet(timer));
    EXPECT_EQ(job.runs.load(), 1);
    CloseThreadpoolTimer(timer);
  }
  // The longest delay a task can ask for (2^32 - 1 ms) arms the timer like any other.
  Job never;
  PTP_TIMER far = CreateThreadpoolTimer(&Job::Timer, &never, &environment);
  // 4294967295 ms times 10000 units is about 4.3e13, beyond 32 bits but well within 64, so the
  // delay of nearly 50 days must not wrap into a short one.
  const FILETIME longest = Relative(int64_t{4294967295} * 10000);
  SetThreadpoolTimer(far, &longest, 0, 0);
  EXPECT_TRUE(IsThreadpoolTimerSet(far));
  CloseThreadpoolTimer(far);
  EXPECT_EQ(never.runs.load(), 0);
}

TEST_F(ThreadPoolConcurrency, RunsOfOnePeriodicTimerMayOverlap) {
  struct Overlap {
    std::atomic<int> runs{0};
    Event second;
    std::atomic<bool> overlapped{false};
  } state;
  PTP_TIMER timer = CreateThreadpoolTimer([](PTP_CALLBACK_INSTANCE, void* p, PTP_TIMER) {
    auto* s = static_cast<Overlap*>(p);
    if (++s->runs == 1) {
      // The first run stays here until a second one signals. If runs were held back one after
      // another, the wait would time out and leave overlapped false.
      s->overlapped = s->second.Wait();  // the next period's run must come meanwhile
    } else {
      SetEvent(s->second.h);
    }
  }, &state, &environment);
  SetThreadpoolTimer(timer, &kAtOnce, 1, 0);
  ASSERT_TRUE(ZTest::WaitUntil([&] { return state.runs >= 2; }));
  // Stopping and then waiting with cancel ensures that no run still uses state when it goes out of
  // scope.
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, true);
  EXPECT_TRUE(state.overlapped.load());
  CloseThreadpoolTimer(timer);
}

// Waits for a second callback that only an extra worker can run, the maximum being one.
struct Starved {
  Event partner;
  std::atomic<bool> announced{false};
  std::atomic<bool> got{false};
  bool callMayRunLong = false;
  // Occupies the only ordinary worker until Partner has run. Without an extra worker the wait
  // times out and got stays false.
  static void Long(PTP_CALLBACK_INSTANCE instance, void* p, PTP_WORK) {
    auto* s = static_cast<Starved*>(p);
    if (s->callMayRunLong) s->announced = CallbackMayRunLong(instance);
    s->got = s->partner.Wait();
  }
  static void Partner(PTP_CALLBACK_INSTANCE, void* p, PTP_WORK) { SetEvent(static_cast<Starved*>(p)->partner.h); }
};

TEST_F(ThreadPoolConcurrency, ALongCallbackLetsOneMoreWorkerStart) {
  SetThreadpoolThreadMaximum(pool, 1);
  // Tries both ways of declaring a long callback: a call from inside it, then a flag in the
  // environment it was created with.
  for (bool viaEnvironment : {false, true}) {
    Starved state;
    state.callMayRunLong = !viaEnvironment;
    // A copy, so the flag applies to longWork alone; the copy still names the same pool and group.
    TP_CALLBACK_ENVIRON longEnvironment = environment;
    if (viaEnvironment) SetThreadpoolCallbackRunsLong(&longEnvironment);
    PTP_WORK longWork = CreateThreadpoolWork(&Starved::Long, &state, &longEnvironment);
    PTP_WORK partner = CreateThreadpoolWork(&Starved::Partner, &state, &environment);
    SubmitThreadpoolWork(longWork);
    SubmitThreadpoolWork(partner);
    WaitForThreadpoolWorkCallbacks(longWork, false);
    EXPECT_TRUE(state.got.load()) << viaEnvironment;
    // With the environment flag the callback makes no call itself, so announced keeps its false.
    EXPECT_EQ(state.announced.load(), !viaEnvironment);
    WaitForThreadpoolWorkCallbacks(partner, false);
    CloseThreadpoolWork(longWork);
    CloseThreadpoolWork(partner);
  }
}

TEST_F(ThreadPoolConcurrency, BackgroundModeDoesNotOutliveTheCallback) {
  // Minimum and maximum of one keep a single worker, so the probe runs on the thread that entered
  // background mode.
  SetThreadpoolThreadMaximum(pool, 1);
  ASSERT_TRUE(SetThreadpoolThreadMinimum(pool, 1));
  struct Modes {
    std::atomic<bool> entered{false};
    std::atomic<uint32_t> laterError{0};
  } modes;
  PTP_WORK enter = CreateThreadpoolWork([](PTP_CALLBACK_INSTANCE, void* p, PTP_WORK) {
    static_cast<Modes*>(p)->entered = SetThreadPriority(GetCurrentThread(), kThreadModeBackgroundBegin);
  }, &modes, &environment);
  PTP_WORK probe = CreateThreadpoolWork([](PTP_CALLBACK_INSTANCE, void* p, PTP_WORK) {
    SetLastError(0);
    // Leaving the mode succeeds only on a thread that is in it, so a refusal shows the worker was
    // put back. If it succeeded, laterError would stay 0 and fail the check.
    if (!SetThreadPriority(GetCurrentThread(), kThreadModeBackgroundEnd)) {
      static_cast<Modes*>(p)->laterError = GetLastError();
    }
  }, &modes, &environment);
  SubmitThreadpoolWork(enter);
  // The first callback must be over before the probe is submitted, since the reset is expected
  // between the two.
  WaitForThreadpoolWorkCallbacks(enter, false);
  SubmitThreadpoolWork(probe);
  WaitForThreadpoolWorkCallbacks(probe, false);
  EXPECT_TRUE(modes.entered.load());
  EXPECT_EQ(modes.laterError.load(), kErrorThreadModeNotBackground);
  CloseThreadpoolWork(enter);
  CloseThreadpoolWork(probe);
}

TEST(ThreadPoolDefaultConcurrency, ItemsWithoutAnEnvironmentUseTheDefaultPool) {
  Job job;
  PTP_WORK work = CreateThreadpoolWork(&Job::Work, &job, nullptr);
  ASSERT_NE(work, nullptr);
  SubmitThreadpoolWork(work);
  ASSERT_TRUE(job.started.Wait());
  WaitForThreadpoolWorkCallbacks(work, false);
  CloseThreadpoolWork(work);
  SetLastError(0);
  // Without a callback no item is created, even though the missing environment alone is fine.
  EXPECT_EQ(CreateThreadpoolWork(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace Platform
