#pragma once
// A list of handler registrations that many threads call through while handlers come and go.
// Calls run outside the list's lock; each registration counts the calls in flight through it,
// and taking a registration out waits until that count is 0, so that once a removal returns no
// call through that registration is running or will start.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cx/String.h"
#include "cx/UTF8Wildcard.h"
#include "platform/Synchronization.h"
#include "sdk/IObject.h"
#include "sdk/QueryInterface.h"

namespace Z::Callbacks {

class ObjectCallbacks {
 public:
  // One registration. Only the handler, the mask and the pattern may be read outside the lock,
  // and only by a call that counted itself in flight; they never change.
  struct Element {
    Element* previous = nullptr;
    Element* next = nullptr;
    uint8_t removed = 0;
    uint64_t inFlight = 0;
    Platform::CONDITION_VARIABLE idle;
    IObject* handler = nullptr;  // not counted: whoever registers keeps it alive
    uint32_t mask = 0;           // event lists only
    const char* pattern = "";    // pattern and event lists; a copy that lives with the element
    size_t patternLength = 0;
    uint32_t removers = 0;  // removals waiting for the calls in flight to end
    bool linked = false;
  };

  // The most elements one call picks; later matching elements get nothing from that call.
  static constexpr uint32_t kMaxNoted = 64;

  // An empty list; `log` turns on the registration lines.
  ObjectCallbacks(const char* name, bool log);
  // At process exit: frees what is left without waiting for anything.
  ~ObjectCallbacks();
  ObjectCallbacks(const ObjectCallbacks&) = delete;
  ObjectCallbacks& operator=(const ObjectCallbacks&) = delete;

  // Appends a registration: 0; 33 when an equal one exists (also one being removed); 22 when
  // there is no memory for it. Object lists take the handler alone, pattern lists a pattern as
  // well, event lists a mask and a pattern. Equality is byte for byte: the same handler, the
  // same mask, the same pattern bytes.
  uint32_t Register(IObject* handler) { return Add(handler, 0, nullptr); }
  uint32_t Register(IObject* handler, const char* pattern) { return Add(handler, 0, pattern); }
  uint32_t Register(IObject* handler, uint32_t mask, const char* pattern) {
    return Add(handler, mask, pattern);
  }

  // Takes the equal registration out once no call through it is in flight: 0, or 3 when there
  // is none. From inside a call that came through that registration on this thread it does not
  // wait: the registration is marked, no call picks it again, and it goes when that call ends.
  uint32_t Unregister(IObject* handler) { return Take(handler, 0, nullptr); }
  uint32_t Unregister(IObject* handler, const char* pattern) { return Take(handler, 0, pattern); }
  uint32_t Unregister(IObject* handler, uint32_t mask, const char* pattern) {
    return Take(handler, mask, pattern);
  }

  // Takes every registration out, as Unregister does, without a line; 0.
  uint32_t Clear();
  // Takes every registration of the handler out; with `report`, each one nobody was removing
  // yet is logged as a forced removal. 0.
  uint32_t Purge(IObject* handler, bool report);

  // Calls `call(handler, element)` with the interface Handler of every element that `match`
  // picks, in registration order, at most kMaxNoted of them, none under the lock. An element
  // whose object does not offer Handler is skipped.
  template <typename Handler, typename Match, typename Call>
  void Dispatch(Match&& match, Call&& call);

  const char* Name() const { return name_.c_str(); }
  // The number of registrations, those being removed included.
  uint64_t Count();
  // The removals now waiting for calls in flight to end.
  uint64_t Waiting();

 private:
  // The elements one dispatch holds in flight, known to the thread while it calls them, so
  // that a removal from inside one of those calls does not wait for itself.
  struct Frame {
    Element* const* noted;
    uint32_t count;
    uint64_t skipped;  // bit i: noted[i] was taken out on this thread; not called any more
    Frame* outer;
  };

  // Pushes the frame for the calls of one dispatch; at the end pops it and counts down.
  class FrameScope {
   public:
    FrameScope(ObjectCallbacks& list, Frame& frame);
    ~FrameScope();
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

   private:
    ObjectCallbacks& list_;
    Frame& frame_;
  };

  // What taking an element out came to.
  enum class Outcome {
    kDeferred,       // a call on this thread holds it; the last count-down takes it out
    kGone,           // out at once; the lock was held throughout
    kGoneAfterWait,  // out after waiting; the lock was given up meanwhile
  };

  uint32_t Add(IObject* handler, uint32_t mask, const char* pattern);
  uint32_t Take(IObject* handler, uint32_t mask, const char* pattern);
  uint32_t RemoveWhere(IObject* handler, bool report);
  Element* FindEqual(IObject* handler, uint32_t mask, const char* pattern, size_t length);
  Outcome TakeOut(Element* element);
  void Unlink(Element* element);
  void CountDown(Element* const* noted, uint32_t count);
  void Lock() { Platform::AcquireSRWLockExclusive(&lock_); }
  void Unlock() { Platform::ReleaseSRWLockExclusive(&lock_); }

  static Element* MakeElement(IObject* handler, uint32_t mask, const char* pattern, size_t length);
  static void FreeElement(Element* element);
  static bool DeferOnThisThread(const Element* element);

  static thread_local Frame* frames_;

  const bool log_;
  CX::String name_;
  Element* first_ = nullptr;
  Element* last_ = nullptr;
  uint64_t count_ = 0;
  Platform::SRWLOCK lock_;
};

// Picks every element: the interceptor lists.
struct EveryElement {
  bool operator()(const ObjectCallbacks::Element&) const { return true; }
};

// Picks the elements whose pattern matches the name, folding case: the global filter and
// notification lists.
struct PatternMatches {
  explicit PatternMatches(const char* name)
      : begin(name != nullptr ? name : ""), end(begin + std::strlen(begin)) {}
  bool operator()(const ObjectCallbacks::Element& element) const {
    return Str::UTF8WildcardMatch(begin, end, element.pattern,
                                  element.pattern + element.patternLength, true);
  }
  const char* begin;
  const char* end;
};

// Picks the elements whose object's class id is the name exactly: the lists of components.
struct ClassIdEquals {
  explicit ClassIdEquals(const char* name) : name(name != nullptr ? name : "") {}
  bool operator()(const ObjectCallbacks::Element& element) const {
    const char* classId = element.handler->GetClassId();
    return classId != nullptr && std::strcmp(classId, name) == 0;
  }
  const char* name;
};

// Picks the registrations whose mask shares a bit with the level and whose pattern matches
// the name, folding case: the event list.
struct EventMatches {
  EventMatches(uint32_t level, const char* name) : level(level), pattern(name) {}
  bool operator()(const ObjectCallbacks::Element& element) const {
    return (element.mask & level) != 0 && pattern(element);
  }
  uint32_t level;
  PatternMatches pattern;
};

template <typename Handler, typename Match, typename Call>
void ObjectCallbacks::Dispatch(Match&& match, Call&& call) {
  Element* noted[kMaxNoted];
  uint32_t count = 0;
  Lock();
  for (Element* element = first_; element != nullptr; element = element->next) {
    if (element->removed != 0 || !match(static_cast<const Element&>(*element))) continue;
    if (count == kMaxNoted) break;
    ++element->inFlight;
    noted[count++] = element;
  }
  Unlock();
  if (count == 0) return;

  Frame frame{noted, count, 0, nullptr};
  FrameScope scope(*this, frame);
  for (uint32_t i = 0; i < count; ++i) {
    if ((frame.skipped >> i) & 1) continue;
    Handler* handler = Z::QueryInterface<Handler>(noted[i]->handler);
    if (handler == nullptr) continue;
    call(handler, static_cast<const Element&>(*noted[i]));
    handler->Release();
  }
}

}  // namespace Z::Callbacks
