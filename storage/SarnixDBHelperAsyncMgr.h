#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "cx/Event.h"
#include "cx/Lock.h"
#include "cx/Thread.h"
#include "platform/Synchronization.h"
#include "sdk/STLAlloc.h"
#include "storage/IDBHelperAsyncMgr.h"

namespace Z::DBSQLite {

class Statement;

// The batched writer. Callers queue under the writer's lock; the one writer thread holds the
// same lock for a whole pass, SQL included, so a pass never sees half an entry and queuing waits
// while a pass runs. A pass writes each helper's batch in one deferred transaction when the
// batch is full (the maximum item count), older than the interval, flushed, or the writer stops.
class SarnixDBHelperAsyncMgr final : public IDBHelperAsyncMgr {
 public:
  static constexpr uint64_t kDefaultMaxItems = 5000;
  static constexpr uint32_t kDefaultIntervalMs = 500;

  SarnixDBHelperAsyncMgr();
  // Stops the thread when it still runs; what is left queued is freed unrun.
  ~SarnixDBHelperAsyncMgr() override;

  uint32_t Start(uint64_t maxItems, uint32_t intervalMs) override;
  uint32_t Stop() override;
  bool IsStarted() override { return started_.load(std::memory_order_acquire); }
  // Lists come from, and go back to, a store of emptied ones, so that a list made on a caller's
  // thread and ended on the writer's does not cost an allocation each time.
  BindParams* NewBindParams() override;
  void FreeBindParams(BindParams* params) override;
  uint32_t AddAsyncOperation(DBHelper* helper, uint64_t statement, BindParams* params,
                             IAsyncCompletion* completion) override;
  uint32_t AddAsyncOperations(DBHelper* helper, const AsyncOperation* items, uint64_t count,
                              IAsyncCompletion* completion) override;
  uint32_t FlushAll() override;
  uint32_t FlushAsyncOperations(DBHelper*) override { return FlushAll(); }
  uint32_t Attach(DBHelper* helper) override;
  uint32_t Detach(DBHelper* helper) override;

  // Passes run so far, for tests that wait for the writer without timing it.
  uint64_t PassCount();

 private:
  // One call's items, kept as a range of the batch's item list.
  struct Entry {
    uint64_t begin;
    uint64_t count;
    IAsyncCompletion* completion;
  };
  struct Batch {
    std::vector<AsyncOperation, ZMem::STLAlloc<AsyncOperation, ZMem::kStl>> items;
    std::vector<Entry, ZMem::STLAlloc<Entry, ZMem::kStl>> entries;
    uint64_t count = 0;  // items queued since the batch was last written
    int64_t frequency = 0;
    int64_t started = 0;  // counter value when made or last written
    bool ready = false;   // to be written at the next pass
  };
  struct Held {
    uint64_t number;
    Statement* statement;
  };
  using BatchMap = std::map<DBHelper*, Batch, std::less<DBHelper*>,
                            ZMem::STLAlloc<std::pair<DBHelper* const, Batch>, ZMem::kStl>>;

  void Loop();
  // One pass over every batch; the final one writes them all whatever their age.
  void RunPass(bool last);
  void WriteBatch(DBHelper* helper, Batch& batch);
  // The statement of that number held for the batch, borrowed on first use; null when it
  // cannot be had.
  Statement* BorrowFor(DBHelper* helper, uint64_t number);
  // Binds and steps one item on its statement (null: the item fails with 23) and frees its
  // list's values; the item's status.
  uint32_t RunItem(Statement* statement, const AsyncOperation& item);
  bool IsDue(const Batch& batch) const;
  void StoreLists(BindParams* const* lists, size_t count);
  void Recycle(BindParams* params);
  static void RestartTimer(Batch& batch);
  // Empties a batch, freeing what it still holds unrun; completions are told `status`.
  void DropEntries(Batch& batch, uint32_t status);
  bool IsAttached(DBHelper* helper) const;

  // Guards everything below but the thread, the events and the start flag.
  Platform::SRWLOCK lock_;
  Platform::CONDITION_VARIABLE passDone_;
  uint64_t maxItems_ = kDefaultMaxItems;
  uint32_t intervalMs_ = kDefaultIntervalMs;
  BatchMap batches_;
  std::vector<DBHelper*, ZMem::STLAlloc<DBHelper*, ZMem::kStl>> attached_;
  // The statements borrowed for the batch being written, and the lists it has emptied; the
  // writer thread's own.
  std::vector<Held, ZMem::STLAlloc<Held, ZMem::kStl>> held_;
  std::vector<BindParams*, ZMem::STLAlloc<BindParams*, ZMem::kStl>> emptied_;
  // Passes begun and ended: a flush waits for a pass that began after it asked.
  uint64_t passesBegun_ = 0;
  uint64_t passesDone_ = 0;
  // A thread runs and will run another pass; cleared by its final pass.
  bool accepting_ = false;

  // Emptied lists kept for reuse, under a lock of their own so that no caller waits for a pass:
  // as many as a full batch holds, so that a steady stream of full batches makes no new lists.
  static constexpr uint64_t kMostKeptLists = 65536;
  std::atomic<uint64_t> keptLists_{kDefaultMaxItems};
  Platform::SRWLOCK listsLock_;
  std::vector<BindParams*, ZMem::STLAlloc<BindParams*, ZMem::kStl>> lists_;

  // Start and Stop run one at a time.
  CX::Sys::Lock control_;
  CX::Sys::Thread thread_;
  CX::Sys::Event stop_;
  CX::Sys::Event work_;
  bool eventsMade_ = false;
  std::atomic<bool> started_{false};
};

}  // namespace Z::DBSQLite
