#include "sdk/RecursiveRWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/Synchronization.h"
#include "platform/Threads.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/Latch.h"

namespace Z {
namespace {

// What the lock's waits do, per thread: every wait is counted; a test may hold a thread at the
// door of its n-th wait, make that wait fail, or note whether the event was already set.
class WaitControl {
 public:
  static WaitControl& Instance() {
    static WaitControl control;
    return control;
  }

  static uint32_t Wait(Platform::HANDLE event, uint32_t milliseconds) {
    return Instance().OnWait(event, milliseconds);
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.clear();
  }
  // The thread's wait number `call` (1 for its first) waits until Open; it fails instead of
  // waiting when `fail` is set.
  void HoldAt(uint32_t thread, int call, bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_[thread].holdAt = call;
    threads_[thread].failHeld = fail;
  }
  void Open(uint32_t thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_[thread].open = true;
    changed_.notify_all();
  }
  // Records, for each wait of the thread, whether its (manual-reset) event was set already.
  void ProbeEvents(uint32_t thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_[thread].probe = true;
  }
  // Blocks until the thread has begun `calls` waits (or is held at the door of the last one).
  void AwaitCalls(uint32_t thread, int calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return threads_[thread].calls >= calls; });
  }
  int Calls(uint32_t thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_[thread].calls;
  }
  std::vector<bool> AlreadySet(uint32_t thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_[thread].alreadySet;
  }

 private:
  struct PerThread {
    int calls = 0;
    int holdAt = 0;
    bool failHeld = false;
    bool open = false;
    bool probe = false;
    std::vector<bool> alreadySet;
  };

  uint32_t OnWait(Platform::HANDLE event, uint32_t milliseconds) {
    const uint32_t self = Platform::GetCurrentThreadId();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      PerThread& t = threads_[self];
      const int call = ++t.calls;
      // A zero wait on a manual-reset event looks without taking anything.
      if (t.probe) t.alreadySet.push_back(Platform::WaitForSingleObject(event, 0) == Platform::kWaitObject0);
      changed_.notify_all();
      if (call == t.holdAt) {
        changed_.wait(lock, [&] { return t.open; });
        if (t.failHeld) return Platform::kWaitFailed;
      }
    }
    return Platform::WaitForSingleObject(event, milliseconds);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, PerThread> threads_;
};

// A thread that runs the steps it is given, one after another, so that a test can put several
// threads' lock calls in an exact order.
class Actor {
 public:
  explicit Actor(RecursiveRWLock& lock) : lock_(lock), thread_([this] { Run(); }) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return id_ != 0; });
  }
  ~Actor() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  uint32_t Id() const { return id_; }

  // Posts a step; the number to wait for with Finished.
  int Post(std::function<void(RecursiveRWLock&)> step) {
    std::lock_guard<std::mutex> guard(mutex_);
    steps_.push_back(std::move(step));
    changed_.notify_all();
    return ++posted_;
  }
  int Read() { return Post([](RecursiveRWLock& l) { l.ReadLock(); }); }
  int ReadUnlock() { return Post([](RecursiveRWLock& l) { l.ReadUnlock(); }); }
  int Write() {
    return Post([this](RecursiveRWLock& l) {
      const bool ok = l.WriteLock();
      std::lock_guard<std::mutex> guard(mutex_);
      lastWrite_ = ok;
    });
  }
  int WriteUnlock() { return Post([](RecursiveRWLock& l) { l.WriteUnlock(); }); }
  // The actor's own view of the lock, taken on its thread.
  RecursiveRWLock::Snapshot Inspect() {
    RecursiveRWLock::Snapshot s{};
    Finish(Post([&](RecursiveRWLock& l) { s = l.Inspect(); }));
    return s;
  }

  bool IsFinished(int step) {
    std::lock_guard<std::mutex> guard(mutex_);
    return finished_ >= step;
  }
  void Finish(int step) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return finished_ >= step; });
  }
  bool LastWrite() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastWrite_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(mutex_);
    id_ = Platform::GetCurrentThreadId();
    changed_.notify_all();
    for (;;) {
      changed_.wait(guard, [&] { return stop_ || !steps_.empty(); });
      if (steps_.empty()) return;
      auto step = std::move(steps_.front());
      steps_.pop_front();
      guard.unlock();
      step(lock_);
      guard.lock();
      ++finished_;
      changed_.notify_all();
    }
  }

  RecursiveRWLock& lock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void(RecursiveRWLock&)>> steps_;
  int posted_ = 0;
  int finished_ = 0;
  bool stop_ = false;
  bool lastWrite_ = false;
  uint32_t id_ = 0;
  std::thread thread_;
};

class RecursiveRWLockChoreography : public ::testing::Test {
 protected:
  RecursiveRWLockChoreography() { WaitControl::Instance().Reset(); }
  ~RecursiveRWLockChoreography() override { WaitControl::Instance().Reset(); }

  // Blocks until the actor has begun its n-th wait inside the lock.
  void AwaitWait(Actor& actor, int n = 1) { control_.AwaitCalls(actor.Id(), n); }

  // Once nobody holds or waits, everything is back at its start and no event is left.
  void ExpectIdle() {
    const RecursiveRWLock::Snapshot s = lock_.Inspect();
    EXPECT_EQ(s.writers, 0u);
    EXPECT_EQ(s.readers, 0u);
    EXPECT_EQ(s.waitingReaders, 0u);
    EXPECT_EQ(s.holders, 0u);
    EXPECT_FALSE(s.writerEvent);
    EXPECT_FALSE(s.readerEvent);
  }

  WaitControl& control_ = WaitControl::Instance();
  RecursiveRWLock lock_{400, &WaitControl::Wait};
};

TEST_F(RecursiveRWLockChoreography, NestedReadsKeepAWriterOutUntilBothAreReleased) {
  Actor a(lock_), b(lock_);
  a.Finish(a.Read());
  a.Finish(a.Read());
  const int write = b.Write();
  AwaitWait(b);
  EXPECT_TRUE(lock_.Inspect().writerEvent);
  a.Finish(a.ReadUnlock());
  EXPECT_FALSE(b.IsFinished(write));
  EXPECT_EQ(lock_.Inspect().readers, 1u);
  a.Finish(a.ReadUnlock());
  b.Finish(write);
  EXPECT_TRUE(b.LastWrite());
  EXPECT_EQ(b.Inspect().holding, 0x10000u);
  b.Finish(b.WriteUnlock());
  ExpectIdle();
  EXPECT_EQ(control_.Calls(a.Id()), 0);
}

TEST_F(RecursiveRWLockChoreography, WriterNestsWithoutWaitingAndAWaitingReaderGetsInAfterTheLastRelease) {
  Actor a(lock_), b(lock_);
  a.Finish(a.Write());
  a.Finish(a.Read());
  a.Finish(a.Write());
  EXPECT_EQ(control_.Calls(a.Id()), 0);
  const int read = b.Read();
  AwaitWait(b);
  EXPECT_EQ(lock_.Inspect().waitingReaders, 1u);
  a.Finish(a.WriteUnlock());
  a.Finish(a.ReadUnlock());
  EXPECT_FALSE(b.IsFinished(read));
  a.Finish(a.WriteUnlock());
  b.Finish(read);
  const RecursiveRWLock::Snapshot s = b.Inspect();
  EXPECT_EQ(s.readers, 1u);
  EXPECT_EQ(s.holding, 1u);
  EXPECT_EQ(s.waitingReaders, 0u);
  EXPECT_FALSE(s.readerEvent);  // closed by the last waiting reader once it got in
  b.Finish(b.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, SoleReaderUpgradesAtOnceAndANewReaderWaitsForTheWriteOnly) {
  Actor a(lock_), b(lock_);
  a.Finish(a.Read());
  a.Finish(a.Write());
  EXPECT_EQ(control_.Calls(a.Id()), 0);
  EXPECT_TRUE(a.LastWrite());
  const int read = b.Read();
  AwaitWait(b);
  a.Finish(a.WriteUnlock());
  b.Finish(read);
  // The new reader reads beside what is left of the first thread's access.
  EXPECT_EQ(a.Inspect().holding, 1u);
  EXPECT_EQ(lock_.Inspect().readers, 2u);
  a.Finish(a.ReadUnlock());
  b.Finish(b.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, UpgradeBesideAnotherReaderWaitsAndHoldsBackNewReaders) {
  Actor a(lock_), b(lock_), c(lock_);
  a.Finish(a.Read());
  b.Finish(b.Read());
  const int upgrade = a.Write();
  AwaitWait(a);
  // It gave up its reader place and waits as a writer.
  RecursiveRWLock::Snapshot s = lock_.Inspect();
  EXPECT_EQ(s.readers, 1u);
  EXPECT_EQ(s.writers, 1u);
  const int read = c.Read();
  AwaitWait(c);
  b.Finish(b.ReadUnlock());
  a.Finish(upgrade);
  EXPECT_TRUE(a.LastWrite());
  EXPECT_EQ(a.Inspect().holding, 0x10001u);
  EXPECT_FALSE(c.IsFinished(read));
  a.Finish(a.WriteUnlock());
  c.Finish(read);
  s = lock_.Inspect();
  EXPECT_EQ(s.readers, 2u);
  EXPECT_EQ(s.writers, 0u);
  a.Finish(a.ReadUnlock());
  c.Finish(c.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, SecondOfTwoUpgradingReadersGoesFirst) {
  Actor a(lock_), b(lock_);
  a.Finish(a.Read());
  b.Finish(b.Read());
  const int first = a.Write();
  AwaitWait(a);
  // The second finds itself the only reader left.
  b.Finish(b.Write());
  EXPECT_TRUE(b.LastWrite());
  EXPECT_EQ(control_.Calls(b.Id()), 0);
  b.Finish(b.WriteUnlock());
  EXPECT_FALSE(a.IsFinished(first));
  b.Finish(b.ReadUnlock());
  a.Finish(first);
  EXPECT_TRUE(a.LastWrite());
  EXPECT_EQ(a.Inspect().holding, 0x10001u);
  a.Finish(a.WriteUnlock());
  a.Finish(a.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, AnotherWriterMayOvertakeAnUpgradingReader) {
  Actor a(lock_), b(lock_), w(lock_);
  a.Finish(a.Read());
  b.Finish(b.Read());
  // The upgrading reader is held before it blocks, so the new writer is the one waiting.
  control_.HoldAt(a.Id(), 1, false);
  const int upgrade = a.Write();
  AwaitWait(a);
  const int write = w.Write();
  AwaitWait(w);
  EXPECT_EQ(lock_.Inspect().writers, 2u);
  b.Finish(b.ReadUnlock());
  w.Finish(write);
  control_.Open(a.Id());
  // The writer is in while the upgrading thread, still holding its read in the low bits,
  // waits as a writer.
  AwaitWait(a);
  const RecursiveRWLock::Snapshot s = lock_.Inspect();
  EXPECT_EQ(s.writers, 2u);
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.holders, 2u);
  EXPECT_FALSE(a.IsFinished(upgrade));
  w.Finish(w.WriteUnlock());
  a.Finish(upgrade);
  EXPECT_TRUE(a.LastWrite());
  a.Finish(a.WriteUnlock());
  a.Finish(a.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, LeavingWriterHandsOverToAWriterBeforeTheReaders) {
  Actor a(lock_), b(lock_), c(lock_), d(lock_);
  a.Finish(a.Write());
  const int write = b.Write();
  AwaitWait(b);
  const int readC = c.Read();
  const int readD = d.Read();
  AwaitWait(c);
  AwaitWait(d);
  EXPECT_EQ(lock_.Inspect().waitingReaders, 2u);
  a.Finish(a.WriteUnlock());
  b.Finish(write);
  EXPECT_FALSE(c.IsFinished(readC));
  EXPECT_FALSE(d.IsFinished(readD));
  b.Finish(b.WriteUnlock());
  c.Finish(readC);
  d.Finish(readD);
  EXPECT_EQ(lock_.Inspect().readers, 2u);
  c.Finish(c.ReadUnlock());
  d.Finish(d.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, WaitingReaderDoesNotSpinWhileAWriterThatSlippedInHolds) {
  Actor w1(lock_), r(lock_), w2(lock_);
  w1.Finish(w1.Write());
  control_.ProbeEvents(r.Id());
  control_.HoldAt(r.Id(), 1, false);
  const int read = r.Read();
  AwaitWait(r);
  // The leaving writer sets the reader event; a new writer gets in before the reader looks.
  w1.Finish(w1.WriteUnlock());
  w2.Finish(w2.Write());
  EXPECT_EQ(control_.Calls(w2.Id()), 0);
  control_.Open(r.Id());
  AwaitWait(r, 2);
  EXPECT_FALSE(r.IsFinished(read));
  const std::vector<bool> set = control_.AlreadySet(r.Id());
  ASSERT_EQ(set.size(), 2u);
  EXPECT_FALSE(set[1]) << "the reader's second wait would return at once";
  w2.Finish(w2.WriteUnlock());
  r.Finish(read);
  EXPECT_EQ(control_.Calls(r.Id()), 2);
  r.Finish(r.ReadUnlock());
  ExpectIdle();
}

// Withdrawal after a failed wait: each row sets the scene, fails one writer's wait and checks
// the answer and the counts that follow.
TEST_F(RecursiveRWLockChoreography, FailedWriterWaitBehindAnotherWriterGivesUpAlone) {
  Actor a(lock_), b(lock_), c(lock_);
  a.Finish(a.Write());
  const int waiting = b.Write();
  AwaitWait(b);
  control_.HoldAt(c.Id(), 1, true);
  const int failing = c.Write();
  AwaitWait(c);
  EXPECT_EQ(lock_.Inspect().writers, 3u);
  control_.Open(c.Id());
  c.Finish(failing);
  EXPECT_FALSE(c.LastWrite());
  RecursiveRWLock::Snapshot s = c.Inspect();
  EXPECT_EQ(s.writers, 2u);
  EXPECT_EQ(s.holding, 0u);
  EXPECT_TRUE(s.writerEvent);
  a.Finish(a.WriteUnlock());
  b.Finish(waiting);
  EXPECT_TRUE(b.LastWrite());
  b.Finish(b.WriteUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, FailedWriterWaitTakesTheLockWhenTheReadersHaveGone) {
  Actor a(lock_), b(lock_);
  a.Finish(a.Read());
  control_.HoldAt(b.Id(), 1, true);
  const int failing = b.Write();
  AwaitWait(b);
  a.Finish(a.ReadUnlock());  // signals the writer event, which the failed wait never takes
  control_.Open(b.Id());
  b.Finish(failing);
  EXPECT_TRUE(b.LastWrite());
  const RecursiveRWLock::Snapshot s = b.Inspect();
  EXPECT_EQ(s.writers, 1u);
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.holding, 0x10000u);
  EXPECT_FALSE(s.writerEvent);
  b.Finish(b.WriteUnlock());
  ExpectIdle();
  // The discarded signal lets nobody in later: a reader holds, a writer waits for it.
  a.Finish(a.Read());
  const int write = b.Write();
  AwaitWait(b, 2);
  EXPECT_FALSE(b.IsFinished(write));
  a.Finish(a.ReadUnlock());
  b.Finish(write);
  b.Finish(b.WriteUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, FailedWriterWaitLetsTheWaitingReadersIn) {
  Actor a(lock_), b(lock_), c(lock_);
  a.Finish(a.Read());
  control_.HoldAt(b.Id(), 1, true);
  const int failing = b.Write();
  AwaitWait(b);
  const int read = c.Read();
  AwaitWait(c);
  control_.Open(b.Id());
  b.Finish(failing);
  EXPECT_FALSE(b.LastWrite());
  c.Finish(read);
  RecursiveRWLock::Snapshot s = lock_.Inspect();
  EXPECT_EQ(s.writers, 0u);
  EXPECT_EQ(s.readers, 2u);
  EXPECT_EQ(s.holders, 2u);
  EXPECT_FALSE(s.writerEvent);
  EXPECT_FALSE(s.readerEvent);
  a.Finish(a.ReadUnlock());
  c.Finish(c.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, FailedUpgradeBesideAReaderGetsItsReadBack) {
  Actor a(lock_), b(lock_);
  a.Finish(a.Read());
  a.Finish(a.Read());
  b.Finish(b.Read());
  control_.HoldAt(a.Id(), 1, true);
  const int failing = a.Write();
  AwaitWait(a);
  control_.Open(a.Id());
  a.Finish(failing);
  EXPECT_FALSE(a.LastWrite());
  const RecursiveRWLock::Snapshot s = a.Inspect();
  EXPECT_EQ(s.readers, 2u);
  EXPECT_EQ(s.writers, 0u);
  EXPECT_EQ(s.holding, 2u);
  EXPECT_FALSE(s.writerEvent);
  b.Finish(b.ReadUnlock());
  a.Finish(a.ReadUnlock());
  a.Finish(a.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, FailedUpgradeTakesWriteWhenTheOtherReaderHasGone) {
  Actor a(lock_), b(lock_);
  a.Finish(a.Read());
  b.Finish(b.Read());
  control_.HoldAt(a.Id(), 1, true);
  const int failing = a.Write();
  AwaitWait(a);
  b.Finish(b.ReadUnlock());
  control_.Open(a.Id());
  a.Finish(failing);
  EXPECT_TRUE(a.LastWrite());
  const RecursiveRWLock::Snapshot s = a.Inspect();
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.writers, 1u);
  EXPECT_EQ(s.holding, 0x10001u);
  EXPECT_FALSE(s.writerEvent);
  a.Finish(a.WriteUnlock());
  a.Finish(a.ReadUnlock());
  ExpectIdle();
}

TEST_F(RecursiveRWLockChoreography, FailedUpgradeBehindAWriterWaitsAsAReaderThenTakesWrite) {
  Actor a(lock_), b(lock_), w(lock_);
  a.Finish(a.Read());
  b.Finish(b.Read());
  control_.HoldAt(a.Id(), 1, true);
  const int failing = a.Write();
  AwaitWait(a);
  const int write = w.Write();
  AwaitWait(w);
  b.Finish(b.ReadUnlock());
  w.Finish(write);
  // With a writer still in, the failed upgrade waits for readers' turn.
  control_.Open(a.Id());
  AwaitWait(a, 2);
  RecursiveRWLock::Snapshot s = lock_.Inspect();
  EXPECT_EQ(s.writers, 1u);
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.waitingReaders, 1u);
  EXPECT_FALSE(a.IsFinished(failing));
  w.Finish(w.WriteUnlock());
  a.Finish(failing);
  EXPECT_TRUE(a.LastWrite());
  s = a.Inspect();
  EXPECT_EQ(s.writers, 1u);
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.waitingReaders, 0u);
  EXPECT_EQ(s.holding, 0x10001u);
  EXPECT_FALSE(s.readerEvent);
  a.Finish(a.WriteUnlock());
  a.Finish(a.ReadUnlock());
  ExpectIdle();
}

// More readers than the lock keeps in its first few entries: each still finds its own nested
// holding, entries freed out of order are taken again, and a writer waits for the last one.
TEST_F(RecursiveRWLockChoreography, ManyReadersEachFindTheirOwnHoldingAndAWriterWaitsForAll) {
  constexpr int kReaders = 20;
  std::vector<std::unique_ptr<Actor>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Actor>(lock_));
    Actor& r = *readers.back();
    for (int n = 0; n <= i % 3; ++n) r.Read();
    r.Finish(r.Read());
  }
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(readers[i]->Inspect().holding, static_cast<uint32_t>(i % 3 + 2)) << "reader " << i;
  }
  EXPECT_EQ(lock_.Inspect().readers, static_cast<uint32_t>(kReaders));
  EXPECT_EQ(lock_.Inspect().holders, static_cast<uint64_t>(kReaders));

  // Every other reader leaves and comes back with a single read.
  for (int i = 0; i < kReaders; i += 2) {
    Actor& r = *readers[i];
    for (int n = 0; n <= i % 3; ++n) r.ReadUnlock();
    r.Finish(r.ReadUnlock());
    EXPECT_EQ(r.Inspect().holding, 0u) << "reader " << i;
  }
  EXPECT_EQ(lock_.Inspect().holders, static_cast<uint64_t>(kReaders / 2));
  for (int i = 0; i < kReaders; i += 2) readers[i]->Finish(readers[i]->Read());
  for (int i = 0; i < kReaders; ++i) {
    const uint32_t expected = i % 2 == 0 ? 1u : static_cast<uint32_t>(i % 3 + 2);
    EXPECT_EQ(readers[i]->Inspect().holding, expected) << "reader " << i;
  }

  Actor writer(lock_);
  const int write = writer.Write();
  AwaitWait(writer);
  for (int i = 0; i < kReaders; ++i) {
    Actor& r = *readers[i];
    const uint32_t reads = r.Inspect().holding;
    int last = 0;
    for (uint32_t n = 0; n < reads; ++n) last = r.ReadUnlock();
    r.Finish(last);
    if (i < kReaders - 1) {
      EXPECT_FALSE(writer.IsFinished(write)) << "after reader " << i;
    }
  }
  writer.Finish(write);
  EXPECT_TRUE(writer.LastWrite());
  EXPECT_EQ(writer.Inspect().holding, RecursiveRWLock::kWriteStep);
  writer.Finish(writer.WriteUnlock());
  ExpectIdle();
}

// Many threads nesting, upgrading and writing at random: a writer is always alone, and plain
// data under the lock is never raced on (ThreadSanitizer watches it). Enough threads that the
// quick paths and the waits meet all the time.
TEST(RecursiveRWLockConcurrency, MixedNestingUpgradesAndWritesStayExclusive) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 3000;
  RecursiveRWLock lock;
  std::atomic<int> writersInside{0};
  std::atomic<int> readersInside{0};
  TestSupport::FailedChecks checks;
  uint64_t shared = 0;
  uint64_t writes = 0;
  TestSupport::Barrier start(kThreads);
  std::vector<std::thread> threads;
  auto enterWriter = [&] {
    checks.Check(writersInside.fetch_add(1) == 0, "a writer is alone among writers");
    checks.Check(readersInside.load() == 0, "a writer has no readers beside it");
  };
  auto enterReader = [&] {
    readersInside.fetch_add(1);
    checks.Check(writersInside.load() == 0, "a reader has no writer beside it");
  };
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 gen(static_cast<uint32_t>(t) * 7919u + 1u);
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        switch (gen() % 3) {
          case 0: {
            RecursiveRWLock::ReadGuard outer(&lock);
            RecursiveRWLock::ReadGuard inner(&lock);
            enterReader();
            volatile uint64_t seen = shared;
            (void)seen;
            readersInside.fetch_sub(1);
            break;
          }
          case 1: {
            RecursiveRWLock::WriteGuard outer(&lock);
            RecursiveRWLock::ReadGuard read(&lock);
            RecursiveRWLock::WriteGuard inner(&lock);
            enterWriter();
            ++shared;
            ++writes;
            writersInside.fetch_sub(1);
            break;
          }
          default: {
            RecursiveRWLock::ReadGuard read(&lock);
            enterReader();
            volatile uint64_t before = shared;
            (void)before;
            readersInside.fetch_sub(1);
            {
              RecursiveRWLock::WriteGuard write(&lock);
              enterWriter();
              shared += 1000;
              ++writes;
              writersInside.fetch_sub(1);
            }
            enterReader();
            volatile uint64_t after = shared;
            (void)after;
            readersInside.fetch_sub(1);
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(checks.Summary(), "");
  const RecursiveRWLock::Snapshot s = lock.Inspect();
  EXPECT_EQ(s.writers, 0u);
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.waitingReaders, 0u);
  EXPECT_EQ(s.holders, 0u);
  EXPECT_FALSE(s.writerEvent);
  EXPECT_FALSE(s.readerEvent);
  EXPECT_GT(writes, 0u);
}

}  // namespace
}  // namespace Z
