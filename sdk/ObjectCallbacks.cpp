#include "sdk/ObjectCallbacks.h"

#include <new>

#include "cx/Logger.h"
#include "cx/ProcessHeap.h"

namespace Z::Callbacks {
namespace {

constexpr const char* kTag = "Z.Callbacks.ObjectCallbacks";

}  // namespace

// The dispatches of this thread whose calls are running, innermost first.
thread_local ObjectCallbacks::Frame* ObjectCallbacks::frames_ = nullptr;

// The lists are made before the private heaps exist, so the name lives on the process heap.
ObjectCallbacks::ObjectCallbacks(const char* name, bool log) : log_(log), name_(name) {}

// Nothing can be in flight any more at process exit, so nothing is waited for.
ObjectCallbacks::~ObjectCallbacks() {
  Lock();
  Element* element = first_;
  while (element != nullptr) {
    Element* next = element->next;
    FreeElement(element);
    element = next;
  }
  first_ = nullptr;
  last_ = nullptr;
  count_ = 0;
  Unlock();
}

// Counted under the lock, as every field of the list is.
uint64_t ObjectCallbacks::Count() {
  Lock();
  const uint64_t count = count_;
  Unlock();
  return count;
}

// Summed under the lock; a removal that waits is counted on the element it waits for.
uint64_t ObjectCallbacks::Waiting() {
  Lock();
  uint64_t waiting = 0;
  for (const Element* element = first_; element != nullptr; element = element->next) {
    waiting += element->removers;
  }
  Unlock();
  return waiting;
}

// The element is made before the lock is taken, so the lock is never held across an allocation.
uint32_t ObjectCallbacks::Add(IObject* handler, uint32_t mask, const char* pattern) {
  const char* text = pattern != nullptr ? pattern : "";
  const size_t length = std::strlen(text);
  Element* element = MakeElement(handler, mask, text, length);
  if (element == nullptr) return 22;

  Lock();
  if (FindEqual(handler, mask, text, length) != nullptr) {
    Unlock();
    FreeElement(element);
    return 33;
  }
  element->previous = last_;
  if (last_ != nullptr) {
    last_->next = element;
  } else {
    first_ = element;
  }
  last_ = element;
  element->linked = true;
  ++count_;
  if (log_) CX_LOG(CX::Log::kInformation, kTag, "Registering {1} as {2}", handler->GetClassId(), name_);
  Unlock();
  return 0;
}

// A removal that meets one already under way waits with it, so that either way the element is
// gone when this returns; only the removal that marked it logs.
uint32_t ObjectCallbacks::Take(IObject* handler, uint32_t mask, const char* pattern) {
  const char* text = pattern != nullptr ? pattern : "";
  const size_t length = std::strlen(text);
  Lock();
  Element* element = FindEqual(handler, mask, text, length);
  if (element == nullptr) {
    Unlock();
    return 3;
  }
  const bool marked = element->removed == 0;
  element->removed = 1;
  (void)TakeOut(element);
  if (marked && log_) {
    CX_LOG(CX::Log::kInformation, kTag, "Unregistering {1} as {2}", handler->GetClassId(), name_);
  }
  Unlock();
  return 0;
}

// Empties the list.
uint32_t ObjectCallbacks::Clear() { return RemoveWhere(nullptr, false); }

// A null handler holds no registration, so it purges nothing.
uint32_t ObjectCallbacks::Purge(IObject* handler, bool report) {
  if (handler == nullptr) return 0;
  return RemoveWhere(handler, report);
}

// Takes out every element of the handler, or every element when it is null. After a wait the
// links may have changed, so the walk starts again from the first element; elements that this
// thread's own calls hold stay linked until those calls end and are passed over.
uint32_t ObjectCallbacks::RemoveWhere(IObject* handler, bool report) {
  Lock();
  Element* element = first_;
  while (element != nullptr) {
    if (handler != nullptr && element->handler != handler) {
      element = element->next;
      continue;
    }
    if (element->removed == 0) {
      if (report) {
        CX_LOG(CX::Log::kError, kTag, "Force removal of {1} from {2}", element->handler->GetClassId(),
               name_);
      }
      element->removed = 1;
    }
    Element* next = element->next;
    element = TakeOut(element) == Outcome::kGoneAfterWait ? first_ : next;
  }
  Unlock();
  return 0;
}

// Under the lock; the element is marked removed already. Several removers may wait on one
// element: the first to find it idle unlinks it, the last to leave frees it.
ObjectCallbacks::Outcome ObjectCallbacks::TakeOut(Element* element) {
  if (DeferOnThisThread(element)) return Outcome::kDeferred;
  bool waited = false;
  ++element->removers;
  while (element->inFlight != 0) {
    Platform::SleepConditionVariableSRW(&element->idle, &lock_, Platform::kInfinite, 0);
    waited = true;
  }
  if (element->linked) Unlink(element);
  if (--element->removers == 0) FreeElement(element);
  return waited ? Outcome::kGoneAfterWait : Outcome::kGone;
}

// Under the lock: the first equal element, marked removed or not.
ObjectCallbacks::Element* ObjectCallbacks::FindEqual(IObject* handler, uint32_t mask,
                                                     const char* pattern, size_t length) {
  for (Element* element = first_; element != nullptr; element = element->next) {
    if (element->handler == handler && element->mask == mask && element->patternLength == length &&
        std::memcmp(element->pattern, pattern, length) == 0) {
      return element;
    }
  }
  return nullptr;
}

// Under the lock.
void ObjectCallbacks::Unlink(Element* element) {
  if (element->previous != nullptr) {
    element->previous->next = element->next;
  } else {
    first_ = element->next;
  }
  if (element->next != nullptr) {
    element->next->previous = element->previous;
  } else {
    last_ = element->previous;
  }
  element->previous = nullptr;
  element->next = nullptr;
  element->linked = false;
  --count_;
}

// The second short hold of a dispatch. Only removers wait on an element, and they mark it
// before they wait, so an element nobody is removing needs no wake-up; one that a call on its
// own thread took out goes here, with the last call through it.
void ObjectCallbacks::CountDown(Element* const* noted, uint32_t count) {
  Lock();
  for (uint32_t i = 0; i < count; ++i) {
    Element* element = noted[i];
    if (--element->inFlight != 0) continue;
    if (element->removers != 0) {
      Platform::WakeAllConditionVariable(&element->idle);
    } else if (element->removed != 0) {
      if (element->linked) Unlink(element);
      FreeElement(element);
    }
  }
  Unlock();
}

// Under the lock: true when one of this thread's running dispatches holds the element, which a
// wait would then never see idle. Those dispatches will not call it again.
bool ObjectCallbacks::DeferOnThisThread(const Element* element) {
  bool held = false;
  for (Frame* frame = frames_; frame != nullptr; frame = frame->outer) {
    for (uint32_t i = 0; i < frame->count; ++i) {
      if (frame->noted[i] == element) {
        frame->skipped |= uint64_t{1} << i;
        held = true;
      }
    }
  }
  return held;
}

// One block holds the element and its copy of the pattern; no exception leaves here.
ObjectCallbacks::Element* ObjectCallbacks::MakeElement(IObject* handler, uint32_t mask,
                                                       const char* pattern, size_t length) {
  void* block = CX::ProcessHeap::Alloc(sizeof(Element) + length + 1);
  if (block == nullptr) return nullptr;
  Element* element = nullptr;
  try {
    element = new (block) Element;
  } catch (...) {
    CX::ProcessHeap::Free(block);
    return nullptr;
  }
  char* copy = reinterpret_cast<char*>(element + 1);
  std::memcpy(copy, pattern, length);
  copy[length] = '\0';
  element->handler = handler;
  element->mask = mask;
  element->pattern = copy;
  element->patternLength = length;
  return element;
}

// Ends an element and returns its block.
void ObjectCallbacks::FreeElement(Element* element) {
  element->~Element();
  CX::ProcessHeap::Free(element);
}

// Makes this dispatch's held elements known to the thread for the length of its calls.
ObjectCallbacks::FrameScope::FrameScope(ObjectCallbacks& list, Frame& frame) : list_(list), frame_(frame) {
  frame_.outer = frames_;
  frames_ = &frame_;
}

// The calls are over: forget them and count them down.
ObjectCallbacks::FrameScope::~FrameScope() {
  frames_ = frame_.outer;
  list_.CountDown(frame_.noted, frame_.count);
}

}  // namespace Z::Callbacks
