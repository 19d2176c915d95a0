#include "sdk/RecursiveRWLock.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>


namespace Z {
namespace {

// Holds the guard for one operation; the waits give it up around the blocking call only.
class GuardScope {
 public:
  explicit GuardScope(Platform::CRITICAL_SECTION* section) : section_(section) {
    Platform::EnterCriticalSection(section_);
  }
  ~GuardScope() { Platform::LeaveCriticalSection(section_); }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  Platform::CRITICAL_SECTION* section_;
};

using Detail::ThreadLockHoldings;
using Holding = Detail::LockHolding;

}  // namespace

namespace Detail {
thread_local constinit ThreadLockHoldings tLockHoldings{};
}  // namespace Detail

// The owner chooses the spin count; the object manager's is 400.
RecursiveRWLock::RecursiveRWLock(uint32_t spinCount, WaitFunction wait) : wait_(wait) {
  Platform::InitializeCriticalSectionAndSpinCount(&guard_, spinCount);
}

// Nobody may be waiting any more, so the events are normally gone already.
RecursiveRWLock::~RecursiveRWLock() {
  CloseWriterEvent();
  Close(readerEvent_);
  Platform::DeleteCriticalSection(&guard_);
}

// The most recent holdings first: nested calls ask for the lock taken last.
uint32_t* RecursiveRWLock::Find() const {
  ThreadLockHoldings& holdings = Detail::tLockHoldings;
  for (uint32_t i = holdings.count; i-- > 0;) {
    Holding& holding = holdings.At(i);
    if (holding.lock == this) return &holding.word;
  }
  return nullptr;
}

// A thread that cannot record what it holds could never release it; without memory for more
// than the inline holdings there is no way on.
uint32_t* RecursiveRWLock::Enter(uint32_t word) {
  ThreadLockHoldings& holdings = Detail::tLockHoldings;
  if (holdings.count >= ThreadLockHoldings::kInline && holdings.count - ThreadLockHoldings::kInline == holdings.capacity) {
    const uint32_t capacity = holdings.capacity == 0 ? 8 : holdings.capacity * 2;
    auto* more = static_cast<Holding*>(std::realloc(holdings.more, capacity * sizeof(Holding)));
    if (more == nullptr) std::abort();
    holdings.more = more;
    holdings.capacity = capacity;
  }
  Holding& holding = holdings.At(holdings.count++);
  holding = Holding{this, word};
  return &holding.word;
}

// The last entry takes the place of the one that goes.
void RecursiveRWLock::Remove(uint32_t* word) {
  ThreadLockHoldings& holdings = Detail::tLockHoldings;
  Holding* gone = reinterpret_cast<Holding*>(reinterpret_cast<char*>(word) - offsetof(Holding, word));
  *gone = holdings.At(--holdings.count);
  if (holdings.more != nullptr && holdings.count <= ThreadLockHoldings::kInline) [[unlikely]] {
    std::free(holdings.more);
    holdings.more = nullptr;
    holdings.capacity = 0;
  }
}

// Nested reads and reads beside a thread's own write never wait; a new reader gets in at once
// while no writer holds or waits, and waits otherwise.
void RecursiveRWLock::ReadLockGeneral() {
  if (uint32_t* holding = Find()) {
    ++*holding;  // the 65536th nested read carries into the write count
    return;
  }
  uint64_t state = state_.load(std::memory_order_relaxed);
  while (Writers(state) == 0) {
    if (state_.compare_exchange_weak(state, state + kReader, std::memory_order_acquire, std::memory_order_relaxed)) {
      Enter(1);
      return;
    }
  }
  ReadLockSlow();
  Enter(1);
}

void RecursiveRWLock::ReadLockSlow() {
  GuardScope guard(&guard_);
  WaitForReadersTurn();
}

// Called and left with the guard held; counts the thread in once no writer remains. While
// readers wait, the word carries a mark, so that the last writer comes here to let them in.
void RecursiveRWLock::WaitForReadersTurn() {
  if (waitingReaders_++ == 0) state_.fetch_or(kReadersWait, std::memory_order_acq_rel);
  if (readerEvent_ == nullptr) readerEvent_ = Platform::CreateEventW(nullptr, true, false, nullptr);
  for (;;) {
    uint64_t state = state_.load(std::memory_order_acquire);
    if (Writers(state) == 0) {
      if (state_.compare_exchange_weak(state, state + kReader, std::memory_order_acquire, std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    // A writer that got in without waiting may have found the event still set by the writer
    // before it; left set, every waiting reader would spin until that writer leaves. Every
    // change that leaves no writer sets it again.
    const Platform::HANDLE event = readerEvent_;
    if (event != nullptr) Platform::ResetEvent(event);
    Platform::LeaveCriticalSection(&guard_);
    wait_(event, Platform::kInfinite);
    Platform::EnterCriticalSection(&guard_);
  }
  if (--waitingReaders_ == 0) {
    state_.fetch_and(~kReadersWait, std::memory_order_acq_rel);
    Close(readerEvent_);
  }
}

// The last reader to leave lets one waiting writer go.
void RecursiveRWLock::ReadUnlockGeneral() {
  uint32_t* holding = Find();
  if (holding == nullptr) return;
  if (--*holding != 0) return;
  Remove(holding);
  const uint64_t before = state_.fetch_sub(kReader, std::memory_order_release);
  if (Readers(before) == 1 && Writers(before) != 0) ReadersGone();
}

// A writer that counted itself in while readers held the lock is waiting for this signal; the
// guard makes sure its event exists by now.
void RecursiveRWLock::ReadersGone() {
  GuardScope guard(&guard_);
  if (writerEvent_ != nullptr) Platform::SetEvent(writerEvent_);
}

// Nested writes never wait, and neither does the sole reader turning into a writer; everyone
// else queues on the writer event.
bool RecursiveRWLock::WriteLockGeneral() {
  uint32_t* holding = Find();
  if (holding == nullptr) {
    uint64_t state = state_.load(std::memory_order_relaxed);
    const bool free = (state & ~kMarks) == 0 &&
                      state_.compare_exchange_strong(state, state + kWriter, std::memory_order_acquire,
                                                     std::memory_order_relaxed);
    if (!free && !WriteLockSlow()) return false;
    Enter(kWriteStep);
    writeHeld_.store(true, std::memory_order_relaxed);
    return true;
  }
  if (*holding >= kWriteStep) {
    *holding += kWriteStep;
    return true;
  }
  // Read access only. The sole reader turns it into write access with nobody in between.
  return UpgradeAlone(holding) || UpgradeSlow(holding);
}

// The thread's read access becomes write access when it is the only reader.
bool RecursiveRWLock::UpgradeAlone(uint32_t* holding) {
  uint64_t state = state_.load(std::memory_order_relaxed);
  while (Readers(state) == 1) {
    if (state_.compare_exchange_weak(state, state - kReader + kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      *holding += kWriteStep;
      writeHeld_.store(true, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// A new writer counts itself in; it holds the lock at once when nobody else did.
bool RecursiveRWLock::WriteLockSlow() {
  GuardScope guard(&guard_);
  const uint64_t before = state_.fetch_add(kWriter, std::memory_order_acq_rel);
  if ((before & ~kMarks) == 0) return true;
  if (WaitForWritersTurn(before)) return true;
  return WithdrawNewWriter();
}

// Beside other readers the thread gives up its reader place and queues like a new writer, so
// other writers may get in first. Its nested reads stay in the low bits meanwhile.
bool RecursiveRWLock::UpgradeSlow(uint32_t* holding) {
  GuardScope guard(&guard_);
  const uint64_t before = state_.fetch_add(kWriter - kReader, std::memory_order_acq_rel);
  const bool lastReader = Readers(before) == 1;
  if (!lastReader || Writers(before) != 0) {
    // The other readers left meanwhile: a writer that waited for them is let go.
    if (lastReader && writerEvent_ != nullptr) Platform::SetEvent(writerEvent_);
    ++upgrading_;
    const bool turn = WaitForWritersTurn(before);
    --upgrading_;
    if (!turn) return WithdrawUpgrade(holding);
  }
  *holding += kWriteStep;
  writeHeld_.store(true, std::memory_order_relaxed);
  return true;
}

// Called and left with the guard held. True when the thread holds write access: whoever
// signalled the writer event handed it over, and writers counts the thread already.
bool RecursiveRWLock::WaitForWritersTurn(uint64_t before) {
  if (Writers(before) == 0 && readerEvent_ != nullptr) Platform::ResetEvent(readerEvent_);
  if (writerEvent_ == nullptr) {
    writerEvent_ = Platform::CreateEventW(nullptr, false, false, nullptr);
    state_.fetch_or(kWriterEvent, std::memory_order_acq_rel);
  }
  const Platform::HANDLE event = writerEvent_;
  Platform::LeaveCriticalSection(&guard_);
  const uint32_t result = wait_(event, Platform::kInfinite);
  Platform::EnterCriticalSection(&guard_);
  return result == Platform::kWaitObject0;
}

// A failed wait of a thread that held nothing: the claim is taken back. With no writer left
// the thread may still get in when nobody reads; otherwise the readers go on.
bool RecursiveRWLock::WithdrawNewWriter() {
  const uint64_t before = state_.fetch_sub(kWriter, std::memory_order_acq_rel);
  if (Writers(before) != 1) return false;
  CloseWriterEvent();
  uint64_t state = state_.load(std::memory_order_relaxed);
  if ((state & ~kMarks) == 0 &&
      state_.compare_exchange_strong(state, state + kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
    return true;
  }
  if (readerEvent_ != nullptr) Platform::SetEvent(readerEvent_);
  return false;
}

// A failed wait of a thread that gave up its reader place: it gets its read access back, and
// write access after all when it then reads alone.
bool RecursiveRWLock::WithdrawUpgrade(uint32_t* holding) {
  const uint64_t before = state_.fetch_sub(kWriter, std::memory_order_acq_rel);
  bool reading = false;
  if (Writers(before) == 1) {
    CloseWriterEvent();
    uint64_t state = state_.load(std::memory_order_relaxed);
    if ((state & ~kMarks) == 0 &&
        state_.compare_exchange_strong(state, state + kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      *holding += kWriteStep;
      writeHeld_.store(true, std::memory_order_relaxed);
      return true;
    }
    if (readerEvent_ != nullptr) Platform::SetEvent(readerEvent_);
    state = state_.load(std::memory_order_relaxed);
    while (!reading && Writers(state) == 0) {
      reading = state_.compare_exchange_weak(state, state + kReader, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
  }
  if (!reading) WaitForReadersTurn();
  return UpgradeAlone(holding);
}

// A leaving writer hands over to one waiting writer before any reader. With nobody waiting it
// leaves in one atomic step.
void RecursiveRWLock::WriteUnlockGeneral() {
  uint32_t* holding = Find();
  if (holding == nullptr || *holding < kWriteStep) return;
  *holding -= kWriteStep;
  if (*holding >= kWriteStep) return;
  writeHeld_.store(false, std::memory_order_relaxed);
  if (*holding != 0) {
    // Still reading: the other writers get in when the readers have gone.
    uint64_t alone = kWriter;
    if (state_.compare_exchange_strong(alone, kReader, std::memory_order_release, std::memory_order_relaxed)) return;
    GuardScope guard(&guard_);
    const uint64_t before = state_.fetch_add(kReader - kWriter, std::memory_order_acq_rel);
    if (Writers(before) == 1) NoWriterRemains();
    return;
  }
  Remove(holding);
  uint64_t alone = kWriter;
  if (state_.compare_exchange_strong(alone, 0, std::memory_order_release, std::memory_order_relaxed)) return;
  HandOver();
}

void RecursiveRWLock::HandOver() {
  GuardScope guard(&guard_);
  const uint64_t before = state_.fetch_sub(kWriter, std::memory_order_acq_rel);
  if (Writers(before) != 1) {
    if (writerEvent_ != nullptr) Platform::SetEvent(writerEvent_);
    return;
  }
  NoWriterRemains();
}

// Every waiting reader retries; the writer event has no one left to serve.
void RecursiveRWLock::NoWriterRemains() {
  CloseWriterEvent();
  if (readerEvent_ != nullptr) Platform::SetEvent(readerEvent_);
}

void RecursiveRWLock::CloseWriterEvent() {
  if (writerEvent_ == nullptr) return;
  Close(writerEvent_);
  state_.fetch_and(~kWriterEvent, std::memory_order_acq_rel);
}

// Events exist only while somebody has to wait.
void RecursiveRWLock::Close(Platform::HANDLE& event) {
  if (event == nullptr) return;
  Platform::CloseHandle(event);
  event = nullptr;
}

// Lets tests and diagnostics see the counters without racing the lock's own waits. The
// holding threads are the readers, the writer in, and readers waiting to become writers.
RecursiveRWLock::Snapshot RecursiveRWLock::Inspect() {
  GuardScope guard(&guard_);
  const uint64_t state = state_.load(std::memory_order_acquire);
  const uint32_t* holding = Find();
  const uint64_t holders =
      uint64_t{Readers(state)} + (writeHeld_.load(std::memory_order_relaxed) ? 1 : 0) + upgrading_;
  return Snapshot{Writers(state),
                  Readers(state),
                  waitingReaders_,
                  writerEvent_ != nullptr,
                  readerEvent_ != nullptr,
                  holding == nullptr ? 0 : *holding,
                  holders};
}

}  // namespace Z
