#include "sdk/RecursiveRWLock.h"

#include "platform/Threads.h"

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

}  // namespace

// The owner chooses the spin count; the object manager's is 400.
RecursiveRWLock::RecursiveRWLock(uint32_t spinCount, WaitFunction wait) : wait_(wait) {
  Platform::InitializeCriticalSectionAndSpinCount(&guard_, spinCount);
}

// Nobody may be waiting any more, so the events are normally gone already.
RecursiveRWLock::~RecursiveRWLock() {
  Close(writerEvent_);
  Close(readerEvent_);
  Platform::DeleteCriticalSection(&guard_);
}

// Nested reads and reads beside a thread's own write never wait; a new reader waits while any
// writer holds or waits.
void RecursiveRWLock::ReadLock() {
  const uint32_t threadId = Platform::GetCurrentThreadId();
  GuardScope guard(&guard_);
  auto entry = holdings_.find(threadId);
  if (entry != holdings_.end()) {
    ++entry->second;  // the 65536th nested read carries into the write count
    return;
  }
  if (writers_ == 0) {
    ++readers_;
  } else {
    WaitForReadersTurn();
  }
  Enter(threadId, 1);
}

// Called and left with the guard held; counts the thread in once no writer remains.
void RecursiveRWLock::WaitForReadersTurn() {
  ++waitingReaders_;
  if (readerEvent_ == nullptr) readerEvent_ = Platform::CreateEventW(nullptr, true, false, nullptr);
  while (writers_ != 0) {
    // A writer that got in without waiting may have found the event still set by the writer
    // before it; left set, every waiting reader would spin until that writer leaves. Every
    // change that leaves no writer sets it again.
    const Platform::HANDLE event = readerEvent_;
    if (event != nullptr) Platform::ResetEvent(event);
    Platform::LeaveCriticalSection(&guard_);
    wait_(event, Platform::kInfinite);
    Platform::EnterCriticalSection(&guard_);
  }
  ++readers_;
  if (--waitingReaders_ == 0) Close(readerEvent_);
}

// The last reader to leave lets one waiting writer go.
void RecursiveRWLock::ReadUnlock() {
  const uint32_t threadId = Platform::GetCurrentThreadId();
  GuardScope guard(&guard_);
  auto entry = holdings_.find(threadId);
  if (entry == holdings_.end()) return;
  if (--entry->second != 0) return;
  Remove(entry);
  if (readers_-- == 1 && writerEvent_ != nullptr) Platform::SetEvent(writerEvent_);
}

// Nested writes never wait, and neither does the sole reader turning into a writer; everyone
// else queues on the writer event.
bool RecursiveRWLock::WriteLock() {
  const uint32_t threadId = Platform::GetCurrentThreadId();
  GuardScope guard(&guard_);
  auto entry = holdings_.find(threadId);
  if (entry == holdings_.end()) {
    if (writers_ == 0 && readers_ == 0) {
      ++writers_;
      Enter(threadId, kWriteStep);
      return true;
    }
    if (!WaitForWritersTurn()) return WithdrawNewWriter(threadId);
    Enter(threadId, kWriteStep);
    return true;
  }
  if (entry->second >= kWriteStep) {
    entry->second += kWriteStep;
    return true;
  }
  // Read access only. The sole reader turns it into write access with nobody in between.
  if (readers_ == 1) {
    readers_ = 0;
    ++writers_;
    entry->second += kWriteStep;
    return true;
  }
  // Beside other readers it gives up its reader place and queues like a new writer, so other
  // writers may get in first. Its nested reads stay in the low bits meanwhile.
  --readers_;
  if (!WaitForWritersTurn()) return WithdrawUpgrade(threadId);
  holdings_[threadId] += kWriteStep;
  return true;
}

// Called and left with the guard held. True when the thread holds write access: whoever
// signalled the writer event handed it over, and writers counts the thread already.
bool RecursiveRWLock::WaitForWritersTurn() {
  if (++writers_ == 1 && readerEvent_ != nullptr) Platform::ResetEvent(readerEvent_);
  if (writerEvent_ == nullptr) writerEvent_ = Platform::CreateEventW(nullptr, false, false, nullptr);
  const Platform::HANDLE event = writerEvent_;
  Platform::LeaveCriticalSection(&guard_);
  const uint32_t result = wait_(event, Platform::kInfinite);
  Platform::EnterCriticalSection(&guard_);
  return result == Platform::kWaitObject0;
}

// A failed wait of a thread that held nothing: the claim is taken back. With no writer left
// the thread may still get in when nobody reads; otherwise the readers go on.
bool RecursiveRWLock::WithdrawNewWriter(uint32_t threadId) {
  if (--writers_ != 0) return false;
  Close(writerEvent_);
  if (readers_ == 0) {
    ++writers_;
    Enter(threadId, kWriteStep);
    return true;
  }
  if (readerEvent_ != nullptr) Platform::SetEvent(readerEvent_);
  return false;
}

// A failed wait of a thread that gave up its reader place: it gets its read access back, and
// write access after all when it then reads alone.
bool RecursiveRWLock::WithdrawUpgrade(uint32_t threadId) {
  if (--writers_ == 0) {
    Close(writerEvent_);
    if (readers_ == 0) {
      ++writers_;
      holdings_[threadId] += kWriteStep;
      return true;
    }
    if (readerEvent_ != nullptr) Platform::SetEvent(readerEvent_);
    ++readers_;
  } else {
    WaitForReadersTurn();
  }
  if (readers_ != 1) return false;
  readers_ = 0;
  ++writers_;
  holdings_[threadId] += kWriteStep;
  return true;
}

// A leaving writer hands over to one waiting writer before any reader.
void RecursiveRWLock::WriteUnlock() {
  const uint32_t threadId = Platform::GetCurrentThreadId();
  GuardScope guard(&guard_);
  auto entry = holdings_.find(threadId);
  if (entry == holdings_.end() || entry->second < kWriteStep) return;
  entry->second -= kWriteStep;
  if (entry->second >= kWriteStep) return;
  if (entry->second != 0) {
    // Still reading: the other writers get in when the readers have gone.
    ++readers_;
    if (writers_-- != 1) return;
  } else {
    Remove(entry);
    if (writers_-- != 1) {
      if (writerEvent_ != nullptr) Platform::SetEvent(writerEvent_);
      return;
    }
  }
  NoWriterRemains();
}

// Every waiting reader retries; the writer event has no one left to serve.
void RecursiveRWLock::NoWriterRemains() {
  Close(writerEvent_);
  if (readerEvent_ != nullptr) Platform::SetEvent(readerEvent_);
}

// Enters a thread that holds nothing yet. The node of the last thread to leave is reused, so
// that an uncontended acquire and release allocate nothing.
void RecursiveRWLock::Enter(uint32_t threadId, uint32_t holding) {
  if (spare_.empty()) {
    holdings_.emplace(threadId, holding);
    return;
  }
  spare_.key() = threadId;
  spare_.mapped() = holding;
  holdings_.insert(std::move(spare_));
}

// Removes a thread that holds nothing any more, keeping its node for the next one.
void RecursiveRWLock::Remove(Holdings::iterator entry) {
  if (spare_.empty()) {
    spare_ = holdings_.extract(entry);
  } else {
    holdings_.erase(entry);
  }
}

// Events exist only while somebody has to wait.
void RecursiveRWLock::Close(Platform::HANDLE& event) {
  if (event == nullptr) return;
  Platform::CloseHandle(event);
  event = nullptr;
}

// Lets tests and diagnostics see the counters without racing the lock's own updates.
RecursiveRWLock::Snapshot RecursiveRWLock::Inspect() {
  const uint32_t threadId = Platform::GetCurrentThreadId();
  GuardScope guard(&guard_);
  const auto entry = holdings_.find(threadId);
  return Snapshot{writers_,
                  readers_,
                  waitingReaders_,
                  writerEvent_ != nullptr,
                  readerEvent_ != nullptr,
                  entry == holdings_.end() ? 0 : entry->second,
                  holdings_.size()};
}

}  // namespace Z
