#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

#include "platform/Handle.h"
#include "platform/Synchronization.h"

namespace Z {

// The object manager's lock: a reader/writer lock that a thread may take again in either mode
// while it holds it, and whose sole reader may turn its read access into write access without
// letting anybody in between. Once a writer waits, new readers wait behind it. Holdings are per
// thread: a thread releases only what it took, in reverse order of nesting.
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

  void ReadLock();
  void ReadUnlock();
  // False only when a wait on the writer event failed and the claim had to be withdrawn.
  bool WriteLock();
  void WriteUnlock();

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
  using Holdings = std::map<uint32_t, uint32_t>;

  // One thread's entry in the holdings. The first few live in slots searched in place, so that
  // the usual handful of threads is found without walking the map; the map takes the rest.
  struct Slot {
    uint32_t threadId;  // 0 when free; no thread has id 0
    uint32_t holding;
  };
  static constexpr size_t kSlots = 8;

  void WaitForReadersTurn();
  bool WaitForWritersTurn();
  bool WithdrawNewWriter(uint32_t threadId);
  bool WithdrawUpgrade(uint32_t threadId);
  void NoWriterRemains();
  uint32_t* Find(uint32_t threadId);
  void Enter(uint32_t threadId, uint32_t holding);
  void Remove(uint32_t threadId);
  void Close(Platform::HANDLE& event);

  Platform::CRITICAL_SECTION guard_;
  Platform::HANDLE writerEvent_ = nullptr;  // auto-reset
  Platform::HANDLE readerEvent_ = nullptr;  // manual-reset
  uint32_t writers_ = 0;                    // holding write access or waiting for it
  uint32_t readers_ = 0;                    // holding read access and no write access
  uint32_t waitingReaders_ = 0;
  Slot slots_[kSlots] = {};
  Holdings holdings_;          // threads beyond the slots
  Holdings::node_type spare_;  // one released node kept for the next thread that enters
  WaitFunction wait_;
};

}  // namespace Z
