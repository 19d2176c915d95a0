#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/Handle.h"
#include "platform/Synchronization.h"

namespace Z {

namespace Detail {
// A thread's holding words, one for each recursive lock it holds. A thread holds one or two
// at a time, so the first few sit in place; more go to a block of the runtime's ordinary
// allocation, given back when the thread holds few again. Plain data: no constructor to check.
struct LockHolding {
  const void* lock;
  uint32_t word;
};
struct ThreadLockHoldings {
  static constexpr uint32_t kInline = 8;
  uint32_t count;
  uint32_t capacity;  // of `more`
  LockHolding* more;  // the entries past the inline ones
  LockHolding inlineItems[kInline];

  LockHolding& At(uint32_t index) { return index < kInline ? inlineItems[index] : more[index - kInline]; }
};
extern thread_local constinit ThreadLockHoldings tLockHoldings;
}  // namespace Detail

// The object manager's lock: a reader/writer lock that a thread may take again in either mode
// while it holds it, and whose sole reader may turn its read access into write access without
// letting anybody in between. Once a writer waits, new readers wait behind it. Holdings are per
// thread: a thread releases only what it took, in reverse order of nesting.
//
// The counts of readers and writers share one atomic word, so that taking and leaving the lock
// when nobody has to wait is one atomic step on it; a thread's holding words live with the
// thread. Everything to do with waiting (the events, the waiting readers) happens under the
// guard, which is never held while a thread waits.
class RecursiveRWLock {
 public:
  // How a waiting thread blocks on one of the two events; WaitForSingleObject unless a test
  // wants to watch or fail the waits.
  using WaitFunction = uint32_t (*)(Platform::HANDLE event, uint32_t milliseconds);

  // What a caller can see of the bookkeeping, all read under the guard at one moment.
  struct Snapshot {
    uint32_t writers;
    uint32_t readers;
    uint32_t waitingReaders;
    bool writerEvent;
    bool readerEvent;
    uint32_t holding;  // the calling thread's holding word, 0 when it holds nothing
    uint64_t holders;  // threads with an entry in the holdings
  };

  // Each nested write adds this to the thread's holding word; nested reads count below it.
  static constexpr uint32_t kWriteStep = 0x10000;

  explicit RecursiveRWLock(uint32_t spinCount = 400, WaitFunction wait = &Platform::WaitForSingleObject);
  ~RecursiveRWLock();
  RecursiveRWLock(const RecursiveRWLock&) = delete;
  RecursiveRWLock& operator=(const RecursiveRWLock&) = delete;

  // The usual call, by a thread that holds no recursive lock yet, is one atomic step and inline.
  void ReadLock() {
    Detail::ThreadLockHoldings& holdings = Detail::tLockHoldings;
    if (holdings.count == 0) [[likely]] {
      uint64_t state = state_.load(std::memory_order_relaxed);
      if (Writers(state) == 0 && state_.compare_exchange_strong(state, state + kReader, std::memory_order_acquire,
                                                                std::memory_order_relaxed)) {
        holdings.inlineItems[0] = Detail::LockHolding{this, 1};
        holdings.count = 1;
        return;
      }
    }
    ReadLockGeneral();
  }
  void ReadUnlock() {
    Detail::ThreadLockHoldings& holdings = Detail::tLockHoldings;
    if (holdings.count == 1 && holdings.inlineItems[0].lock == this && holdings.inlineItems[0].word == 1) [[likely]] {
      holdings.count = 0;
      const uint64_t before = state_.fetch_sub(kReader, std::memory_order_release);
      if (Readers(before) == 1 && Writers(before) != 0) ReadersGone();
      return;
    }
    ReadUnlockGeneral();
  }
  // False only when a wait on the writer event failed and the claim had to be withdrawn.
  bool WriteLock() {
    Detail::ThreadLockHoldings& holdings = Detail::tLockHoldings;
    if (holdings.count == 0) [[likely]] {
      uint64_t state = state_.load(std::memory_order_relaxed);
      if ((state & ~kMarks) == 0 && state_.compare_exchange_strong(state, state + kWriter, std::memory_order_acquire,
                                                                   std::memory_order_relaxed)) {
        holdings.inlineItems[0] = Detail::LockHolding{this, kWriteStep};
        holdings.count = 1;
        writeHeld_.store(true, std::memory_order_relaxed);
        return true;
      }
    }
    return WriteLockGeneral();
  }
  void WriteUnlock() {
    Detail::ThreadLockHoldings& holdings = Detail::tLockHoldings;
    if (holdings.count == 1 && holdings.inlineItems[0].lock == this && holdings.inlineItems[0].word == kWriteStep)
        [[likely]] {
      holdings.count = 0;
      writeHeld_.store(false, std::memory_order_relaxed);
      uint64_t alone = kWriter;
      if (!state_.compare_exchange_strong(alone, 0, std::memory_order_release, std::memory_order_relaxed)) HandOver();
      return;
    }
    WriteUnlockGeneral();
  }

  Snapshot Inspect();

  // Read access for the guard's scope.
  class ReadGuard {
   public:
    explicit ReadGuard(RecursiveRWLock* lock) : lock_(lock) { lock_->ReadLock(); }
    ~ReadGuard() { lock_->ReadUnlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    RecursiveRWLock* lock_;
  };

  // Write access for the guard's scope; a refused request is not released at the end.
  class WriteGuard {
   public:
    explicit WriteGuard(RecursiveRWLock* lock) : lock_(lock), acquired_(lock_->WriteLock()) {}
    ~WriteGuard() {
      if (acquired_) lock_->WriteUnlock();
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    bool Acquired() const { return acquired_; }

   private:
    RecursiveRWLock* lock_;
    bool acquired_;
  };

 private:
  // The word: readers in the low half, writers above them, and two marks, that readers wait
  // and that the writer event exists. A leaving writer that finds a mark goes by the guard.
  static constexpr uint64_t kReader = 1;
  static constexpr uint64_t kWriter = uint64_t{1} << 32;
  static constexpr uint64_t kReadersWait = uint64_t{1} << 63;
  static constexpr uint64_t kWriterEvent = uint64_t{1} << 62;
  static constexpr uint64_t kMarks = kReadersWait | kWriterEvent;
  static uint32_t Readers(uint64_t state) { return static_cast<uint32_t>(state); }
  static uint32_t Writers(uint64_t state) { return static_cast<uint32_t>((state & ~kMarks) >> 32); }

  void ReadLockGeneral();
  void ReadUnlockGeneral();
  bool WriteLockGeneral();
  void WriteUnlockGeneral();
  void ReadLockSlow();
  bool WriteLockSlow();
  bool UpgradeAlone(uint32_t* holding);
  bool UpgradeSlow(uint32_t* holding);
  void WaitForReadersTurn();
  bool WaitForWritersTurn(uint64_t before);
  bool WithdrawNewWriter();
  bool WithdrawUpgrade(uint32_t* holding);
  void ReadersGone();
  void HandOver();
  void NoWriterRemains();
  void Close(Platform::HANDLE& event);
  void CloseWriterEvent();
  // The calling thread's holding word of this lock, or null when it holds nothing.
  uint32_t* Find() const;
  // Enters the calling thread with a first holding word; false without memory for it.
  uint32_t* Enter(uint32_t holding);
  void Remove(uint32_t* holding);

  std::atomic<uint64_t> state_{0};
  // Whether a thread holds write access: one of the holding threads Inspect counts.
  std::atomic<bool> writeHeld_{false};
  Platform::CRITICAL_SECTION guard_;
  Platform::HANDLE writerEvent_ = nullptr;  // auto-reset
  Platform::HANDLE readerEvent_ = nullptr;  // manual-reset
  uint32_t waitingReaders_ = 0;
  // Readers that gave up their place to wait as writers; they still hold their reads.
  uint32_t upgrading_ = 0;
  WaitFunction wait_;
};

}  // namespace Z
