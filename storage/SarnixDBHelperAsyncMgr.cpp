#include "storage/SarnixDBHelperAsyncMgr.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>

#include "cx/Wpp.h"
#include "platform/Time.h"
#include "sdk/SRWLockGuard.h"
#include "storage/DBHelper.h"
#include "storage/IAsyncCompletion.h"

namespace Z::DBSQLite {
namespace {

constexpr uint32_t kWaitStop = Platform::kWaitObject0;
constexpr uint32_t kWaitWork = Platform::kWaitObject0 + 1;

}  // namespace

SarnixDBHelperAsyncMgr::SarnixDBHelperAsyncMgr() {
  eventsMade_ = stop_.Create(false).IsOk() && work_.Create(false).IsOk();
}

SarnixDBHelperAsyncMgr::~SarnixDBHelperAsyncMgr() {
  if (IsStarted()) Stop();
  {
    SRWExclusiveGuard guard(lock_);
    for (auto& [helper, batch] : batches_) DropEntries(batch, 17);
    batches_.clear();
  }
  for (BindParams* list : lists_) BindParams::Free(list);
}

BindParams* SarnixDBHelperAsyncMgr::NewBindParams() {
  {
    SRWExclusiveGuard guard(listsLock_);
    if (!lists_.empty()) {
      BindParams* list = lists_.back();
      lists_.pop_back();
      return list;
    }
  }
  return BindParams::New();
}

// Only lists that kept to their own room are kept, so the store stays small.
void SarnixDBHelperAsyncMgr::FreeBindParams(BindParams* params) {
  if (params == nullptr) return;
  if (params->Capacity() > BindParams::kInlineValues) {
    BindParams::Free(params);
    return;
  }
  params->Clear();
  StoreLists(&params, 1);
}

// Emptied lists go to the store while it has room; the others are freed.
void SarnixDBHelperAsyncMgr::StoreLists(BindParams* const* lists, size_t count) {
  size_t stored = 0;
  {
    SRWExclusiveGuard guard(listsLock_);
    const uint64_t room = keptLists_.load(std::memory_order_relaxed);
    try {
      for (; stored < count && lists_.size() < room; ++stored) lists_.push_back(lists[stored]);
    } catch (const std::bad_alloc&) {
    }
  }
  for (size_t i = stored; i < count; ++i) BindParams::Free(lists[i]);
}

// A list the pass has run is emptied at once, as FreeBindParams would; it rejoins the store with
// the rest of the batch's, under one holding of the store's lock.
void SarnixDBHelperAsyncMgr::Recycle(BindParams* params) {
  if (params == nullptr) return;
  if (params->Capacity() > BindParams::kInlineValues) {
    BindParams::Free(params);
    return;
  }
  params->Clear();
  try {
    emptied_.push_back(params);
  } catch (const std::bad_alloc&) {
    StoreLists(&params, 1);
  }
}

uint32_t SarnixDBHelperAsyncMgr::Start(uint64_t maxItems, uint32_t intervalMs) {
  CX::Sys::LockScope scope(&control_);
  if (IsStarted()) return 28;
  if (!eventsMade_) return 23;
  {
    SRWExclusiveGuard guard(lock_);
    maxItems_ = maxItems;
    intervalMs_ = intervalMs;
    for (auto& [helper, batch] : batches_) DropEntries(batch, 17);
    batches_.clear();
  }
  keptLists_.store(std::min(std::max<uint64_t>(maxItems, 1), kMostKeptLists), std::memory_order_relaxed);
  if (!thread_.Start([this] { Loop(); }).IsOk()) return 23;
  {
    SRWExclusiveGuard guard(lock_);
    accepting_ = true;
  }
  started_.store(true, std::memory_order_release);
  return 0;
}

// The thread writes everything on its way out.
uint32_t SarnixDBHelperAsyncMgr::Stop() {
  CX::Sys::LockScope scope(&control_);
  if (!IsStarted()) return 17;
  stop_.Set();
  thread_.Wait();
  {
    SRWExclusiveGuard guard(lock_);
    maxItems_ = kDefaultMaxItems;
    intervalMs_ = kDefaultIntervalMs;
    for (auto& [helper, batch] : batches_) DropEntries(batch, 17);
    batches_.clear();
  }
  started_.store(false, std::memory_order_release);
  return 0;
}

uint32_t SarnixDBHelperAsyncMgr::AddAsyncOperation(DBHelper* helper, uint64_t statement,
                                                   BindParams* params, IAsyncCompletion* completion) {
  const AsyncOperation item{statement, params};
  return AddAsyncOperations(helper, &item, 1, completion);
}

uint32_t SarnixDBHelperAsyncMgr::AddAsyncOperations(DBHelper* helper, const AsyncOperation* items,
                                                    uint64_t count, IAsyncCompletion* completion) {
  SRWExclusiveGuard guard(lock_);
  if (!accepting_) return 17;
  if (items == nullptr || count == 0) return 16;
  if (!IsAttached(helper)) return 17;
  Batch* batch = nullptr;
  size_t before = 0;
  try {
    auto [place, made] = batches_.try_emplace(helper);
    batch = &place->second;
    if (made) RestartTimer(*batch);
    before = batch->items.size();
    batch->items.insert(batch->items.end(), items, items + count);
    batch->entries.push_back(Entry{before, count, completion});
  } catch (const std::bad_alloc&) {
    // Nothing of this call stays queued: the caller keeps its lists.
    if (batch != nullptr) batch->items.resize(before);
    return 22;
  }
  batch->count += count;
  if (batch->count >= maxItems_) {
    batch->ready = true;
    work_.Set();
  }
  return 0;
}

// The pass that answers a flush must begin after the flush asked: a pass that began before may
// have passed over batches that were not yet ready. Items stay counted in their batch until a
// pass has committed them, so with every batch empty there is nothing to wait for.
uint32_t SarnixDBHelperAsyncMgr::FlushAll() {
  SRWExclusiveGuard guard(lock_);
  if (!accepting_) return 0;
  bool pending = false;
  for (auto& [helper, batch] : batches_) {
    batch.ready = true;
    pending = pending || batch.count != 0;
  }
  if (!pending) return 0;
  const uint64_t target = passesBegun_ + 1;
  work_.Set();
  while (accepting_ && passesDone_ < target) {
    Platform::SleepConditionVariableSRW(&passDone_, &lock_, Platform::kInfinite, 0);
  }
  return 0;
}

uint32_t SarnixDBHelperAsyncMgr::Attach(DBHelper* helper) {
  if (helper == nullptr) return 16;
  SRWExclusiveGuard guard(lock_);
  if (IsAttached(helper)) return 33;
  try {
    attached_.push_back(helper);
  } catch (const std::bad_alloc&) {
    return 22;
  }
  return 0;
}

uint32_t SarnixDBHelperAsyncMgr::Detach(DBHelper* helper) {
  SRWExclusiveGuard guard(lock_);
  const auto found = std::find(attached_.begin(), attached_.end(), helper);
  if (found == attached_.end()) return 3;
  attached_.erase(found);
  if (const auto batch = batches_.find(helper); batch != batches_.end()) {
    DropEntries(batch->second, 17);
    batches_.erase(batch);
  }
  return 0;
}

uint64_t SarnixDBHelperAsyncMgr::PassCount() {
  SRWExclusiveGuard guard(lock_);
  return passesDone_;
}

// Wakes at least once per interval; a failed wait is simply repeated.
void SarnixDBHelperAsyncMgr::Loop() {
  const Platform::HANDLE events[] = {stop_.GetHandle(), work_.GetHandle()};
  for (;;) {
    const uint32_t woken = Platform::WaitForMultipleObjects(2, events, false, intervalMs_);
    if (woken != Platform::kWaitTimeout && woken != kWaitStop && woken != kWaitWork) continue;
    const bool last = woken == kWaitStop;
    RunPass(last);
    if (last) return;
  }
}

void SarnixDBHelperAsyncMgr::RunPass(bool last) {
  SRWExclusiveGuard guard(lock_);
  ++passesBegun_;
  for (auto& [helper, batch] : batches_) {
    if (!last && !batch.ready && !IsDue(batch)) continue;
    if (batch.count != 0) WriteBatch(helper, batch);
    batch.ready = false;
    RestartTimer(batch);
  }
  if (last) accepting_ = false;
  ++passesDone_;
  Platform::WakeAllConditionVariable(&passDone_);
}

// Every item runs whatever the others did: a failed statement undoes only itself, and the
// transaction is ended in any case. Failures go to the completion and the trace only. A
// statement borrowed for one item serves the batch's later items of its number too.
void SarnixDBHelperAsyncMgr::WriteBatch(DBHelper* helper, Batch& batch) {
  Connection& connection = helper->GetConnection();
  Transaction transaction;
  DBHelper::BeginTransaction(connection, Transaction::kDeferred, transaction);
  if (transaction.beginResult != 0) {
    Z_WPP_TRACE(Wpp::kAreaComponents, Wpp::kLevelError, connection.FileName(), transaction.beginResult);
  }
  for (const Entry& entry : batch.entries) {
    uint32_t result = 0;
    for (uint64_t i = entry.begin; i < entry.begin + entry.count; ++i) {
      const AsyncOperation& item = batch.items[i];
      const uint32_t status = RunItem(BorrowFor(helper, item.statement), item);
      if (status == 0) continue;
      result = status;
      Z_WPP_TRACE(Wpp::kAreaComponents, Wpp::kLevelError, connection.FileName(), item.statement, status);
    }
    if (entry.completion != nullptr) {
      entry.completion->OnComplete(&result);
      entry.completion->Release();
    }
  }
  for (const Held& held : held_) helper->ReleaseStatement(held.statement);
  held_.clear();
  StoreLists(emptied_.data(), emptied_.size());
  emptied_.clear();
  DBHelper::EndTransaction(transaction);
  batch.items.clear();
  batch.entries.clear();
  batch.count = 0;
}

Statement* SarnixDBHelperAsyncMgr::BorrowFor(DBHelper* helper, uint64_t number) {
  for (const Held& held : held_) {
    if (held.number == number) return held.statement;
  }
  Statement* statement = nullptr;
  if (helper->GetStatement(number, &statement) != 0) return nullptr;
  try {
    held_.push_back(Held{number, statement});
  } catch (const std::bad_alloc&) {
    helper->ReleaseStatement(statement);
    return nullptr;
  }
  return statement;
}

// Binds and steps one item, then frees its list; the statement is reset for the next item.
uint32_t SarnixDBHelperAsyncMgr::RunItem(Statement* statement, const AsyncOperation& item) {
  uint32_t status = statement != nullptr ? statement->BindAll(item.params) : 23;
  if (status == 0) {
    const int result = statement->Step();
    // A row counts as success; it is not read.
    if (result != SQLITE_ROW && result != SQLITE_DONE) status = 23;
  }
  if (statement != nullptr) statement->lastResult = sqlite3_reset(statement->handle);
  Recycle(item.params);
  return status;
}

bool SarnixDBHelperAsyncMgr::IsDue(const Batch& batch) const {
  int64_t now = 0;
  if (batch.frequency <= 0 || !Platform::QueryPerformanceCounter(&now)) return false;
  const double age = static_cast<double>(now - batch.started) / static_cast<double>(batch.frequency);
  return age >= intervalMs_ / 1000.0;
}

void SarnixDBHelperAsyncMgr::RestartTimer(Batch& batch) {
  if (!Platform::QueryPerformanceFrequency(&batch.frequency)) batch.frequency = 0;
  if (!Platform::QueryPerformanceCounter(&batch.started)) batch.started = 0;
}

void SarnixDBHelperAsyncMgr::DropEntries(Batch& batch, uint32_t status) {
  for (const AsyncOperation& item : batch.items) FreeBindParams(item.params);
  for (const Entry& entry : batch.entries) {
    if (entry.completion == nullptr) continue;
    entry.completion->OnComplete(&status);
    entry.completion->Release();
  }
  batch.items.clear();
  batch.entries.clear();
  batch.count = 0;
  batch.ready = false;
}

bool SarnixDBHelperAsyncMgr::IsAttached(DBHelper* helper) const {
  return std::find(attached_.begin(), attached_.end(), helper) != attached_.end();
}

}  // namespace Z::DBSQLite
