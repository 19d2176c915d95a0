#pragma once
#include <cstdint>

#include "storage/BindParams.h"

namespace Z::DBSQLite {

class DBHelper;
class IAsyncCompletion;

// One queued execution: a statement number of the helper's table and its parameter list, which
// belongs to the writer once queued.
struct AsyncOperation {
  uint64_t statement;
  BindParams* params;
};

// The batched writer: stores queue statement executions for their helpers, and one writer
// thread runs each helper's queue in one transaction per pass, when a batch is full, old
// enough, flushed, or the writer stops. A plain interface without reference counts.
//
// Ownership: when a queuing call answers 0 the writer owns the queued lists and frees each after
// running it, whatever the outcome; on any other answer the caller still owns (and frees) them.
// The caller's array of AsyncOperation is copied and stays the caller's.
class IDBHelperAsyncMgr {
 public:
  virtual ~IDBHelperAsyncMgr() = default;

  // 0; 28 already started; 23 the thread could not be started.
  virtual uint32_t Start(uint64_t maxItems, uint32_t intervalMs) = 0;
  // Writes everything queued, ends the thread. 0; 17 not started.
  virtual uint32_t Stop() = 0;
  virtual bool IsStarted() = 0;
  // An empty list on the database heap, or null when memory runs out.
  virtual BindParams* NewBindParams() = 0;
  // Frees a list and the values it owns.
  virtual void FreeBindParams(BindParams* params) = 0;
  // One item; `params` may be null for a statement without parameters. 0; 17 not started, or
  // the helper is not attached (closed); 22 no memory.
  virtual uint32_t AddAsyncOperation(DBHelper* helper, uint64_t statement, BindParams* params,
                                     IAsyncCompletion* completion) = 0;
  // 0; 17 not started, or the helper is not attached (closed); 16 an empty list; 22 no memory.
  virtual uint32_t AddAsyncOperations(DBHelper* helper, const AsyncOperation* items, uint64_t count,
                                      IAsyncCompletion* completion) = 0;
  // Returns once everything queued before the call is written: it waits for a pass that begins
  // after the call. 0, at once when no writer thread runs.
  virtual uint32_t FlushAll() = 0;
  // The same as FlushAll: all helpers' batches, not only this one's.
  virtual uint32_t FlushAsyncOperations(DBHelper* helper) = 0;
  // Helpers are attached by their Open and detached by their Close; only attached helpers may
  // queue. Detach drops what the helper still has queued (its lists freed, completions told
  // 17), so no item of a closed helper ever runs. Attach: 0; 33 already attached; 16 no
  // helper; 22 no memory. Detach: 0; 3 not attached.
  virtual uint32_t Attach(DBHelper* helper) = 0;
  virtual uint32_t Detach(DBHelper* helper) = 0;
};

}  // namespace Z::DBSQLite
