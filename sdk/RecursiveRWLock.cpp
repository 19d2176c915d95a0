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
  if (uint32_t* holding = Find(threadId)) {
    ++*holding;  // the 65536th nested read carries into the write count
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
  uint32_t* holding = Find(threadId);
  if (holding == nullptr) return;
  if (--*holding != 0) return;
  Remove(threadId);
  if (readers_-- == 1 && writerEvent_ != nullptr) Platform::SetEvent(writerEvent_);
}

// Nested writes never wait, and neither does the sole reader turning into a writer; everyone
// else queues on the writer event.
bool RecursiveRWLock::WriteLock() {
  const uint32_t threadId = Platform::GetCurrentThreadId();
  GuardScope guard(&guard_);
  uint32_t* holding = Find(threadId);
  if (holding == nullptr) {
    if (writers_ == 0 && readers_ == 0) {
      ++writers_;
      Enter(threadId, kWriteStep);
      return true;
    }
    if (!WaitForWritersTurn()) return WithdrawNewWriter(threadId);
    Enter(threadId, kWriteStep);
    return true;
  }
  if (*holding >= kWriteStep) {
    *holding += kWriteStep;
    return true;
  }
  // Read access only. The sole reader turns it into write access with nobody in between.
  if (readers_ == 1) {
    readers_ = 0;
    ++writers_;
    *holding += kWriteStep;
    return true;
  }
  // Beside other readers it gives up its reader place and queues like a new writer, so other
  // writers may get in first. Its nested reads stay in the low bits meanwhile.
  --readers_;
  if (!WaitForWritersTurn()) return WithdrawUpgrade(threadId);
  // Found again: other threads entered and left while the guard was given up.
  *Find(threadId) += kWriteStep;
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
      *Find(threadId) += kWriteStep;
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
  *Find(threadId) += kWriteStep;
  return true;
}

// A leaving writer hands over to one waiting writer before any reader.
void RecursiveRWLock::WriteUnlock() {
  const uint32_t threadId = Platform::GetCurrentThreadId();
  GuardScope guard(&guard_);
  uint32_t* holding = Find(threadId);
  if (holding == nullptr || *holding < kWriteStep) return;
  *holding -= kWriteStep;
  if (*holding >= kWriteStep) return;
  if (*holding != 0) {
    // Still reading: the other writers get in when the readers have gone.
    ++readers_;
    if (writers_-- != 1) return;
  } else {
    Remove(threadId);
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

// The calling thread's holding word, or null when it holds nothing. The map is searched only
// when more threads hold the lock than there are slots.
uint32_t* RecursiveRWLock::Find(uint32_t threadId) {
  for (Slot& slot : slots_) {
    if (slot.threadId == threadId) return &slot.holding;
  }
  if (holdings_.empty()) return nullptr;
  const auto entry = holdings_.find(threadId);
  return entry == holdings_.end() ? nullptr : &entry->second;
}

// Enters a thread that holds nothing yet, in a free slot if there is one. The map node of the
// last thread to leave it is reused, so that acquiring and releasing allocate nothing.
void RecursiveRWLock::Enter(uint32_t threadId, uint32_t holding) {
  for (Slot& slot : slots_) {
    if (slot.threadId != 0) continue;
    slot = Slot{threadId, holding};
    return;
  }
  if (spare_.empty()) {
    holdings_.emplace(threadId, holding);
    return;
  }
  spare_.key() = threadId;
  spare_.mapped() = holding;
  holdings_.insert(std::move(spare_));
}

// Removes a thread that holds nothing any more, keeping a map node for the next one.
void RecursiveRWLock::Remove(uint32_t threadId) {
  for (Slot& slot : slots_) {
    if (slot.threadId != threadId) continue;
    slot.threadId = 0;
    return;
  }
  const auto entry = holdings_.find(threadId);
  if (entry == holdings_.end()) return;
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
  const uint32_t* holding = Find(threadId);
  uint64_t holders = holdings_.size();
  for (const Slot& slot : slots_) {
    if (slot.threadId != 0) ++holders;
  }
  return Snapshot{writers_,
                  readers_,
                  waitingReaders_,
                  writerEvent_ != nullptr,
                  readerEvent_ != nullptr,
                  holding == nullptr ? 0 : *holding,
                  holders};
}

}  // namespace Z
