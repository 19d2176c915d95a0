/*
 * Raise reads an event through its interfaces into plain structs that own their strings, then
 * appends the result to one list under a mutex. Events hands a test a copy of that list.
 * Registrations are accepted but not stored, so raising an event calls no handler.
 */
#pragma once
// An event bus for tests that keeps a copy of every event raised on it, taken during Raise
// while the raiser's borrowed lists are still valid. Any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/IEvent.h"
#include "sdk/IEventManager.h"
#include "sdk/IEventOperationVerdicts.h"
#include "sdk/QueryInterface.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

struct RaisedVerdict {
  uint64_t action = 0;
  uint32_t result = 0, resultType = 0, mode = 0;
  uint64_t condition = 0;
  std::string source, category, rule, conditionName, filter;
};

struct RaisedEvent {
  uint64_t timestamp = 0;
  std::string session, name;
  uint32_t level = 0;
  // Stays false both for an event without the verdict interface and for one whose GetOperation
  // gives null.
  bool hasOperation = false;
  std::vector<RaisedVerdict> verdicts, testVerdicts;
};

class RecordingEventBus final : public QuietPlugin<RecordingEventBus, Z::Events::IManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.RecordingEventBus";

  uint32_t Register(const char*, uint32_t, const char*) override { return 0; }
  uint32_t Unregister(const char*, uint32_t, const char*) override { return 0; }
  // An object that does not offer IEvent is answered with 16 and leaves no entry; one without
  // verdicts is still recorded, with both lists empty.
  uint32_t Raise(Z::IObject* object) override {
    auto* event = Z::QueryInterface<Z::Events::IEvent>(object);
    if (event == nullptr) return 16;
    RaisedEvent raised;
    raised.timestamp = event->GetTimestamp();
    raised.session = event->GetSessionId();
    raised.name = event->GetName();
    raised.level = event->GetLevel();
    event->Release();
    if (auto* verdicts = Z::QueryInterface<Z::Events::IEventOperationVerdicts>(object)) {
      raised.hasOperation = verdicts->GetOperation() != nullptr;
      for (uint64_t i = 0; i < verdicts->GetVerdictCount(); ++i) raised.verdicts.push_back(Read(verdicts, i, false));
      for (uint64_t i = 0; i < verdicts->GetSecondVerdictCount(); ++i) {
        raised.testVerdicts.push_back(Read(verdicts, i, true));
      }
      verdicts->Release();
    }
    // Taken only once the copy is complete, so no call into the event runs under the lock. With
    // concurrent raisers, the list order is the order in which they get here.
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(raised));
    return 0;
  }

  std::vector<RaisedEvent> Events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  static RaisedVerdict Read(Z::Events::IEventOperationVerdicts* event, uint64_t index, bool second) {
    Z::Events::VerdictView view;
    // A failed read yields a default entry instead of being skipped, so positions still match the
    // event's indexes: if index 1 of 3 fails, the list has three entries and the middle one has
    // action 0.
    if ((second ? event->GetSecondVerdict(index, &view) : event->GetVerdict(index, &view)) != 0) return {};
    RaisedVerdict v;
    v.action = view.record->actionId;
    v.result = view.record->verdictResult;
    v.resultType = view.record->verdictResultType;
    v.mode = view.record->mode;
    v.condition = view.record->conditionId;
    v.source = view.source != nullptr ? view.source : "";
    v.category = view.category != nullptr ? view.category : "";
    v.rule = view.rule != nullptr ? view.rule : "";
    v.conditionName = view.condition != nullptr ? view.condition : "";
    // The second list shows no fifth text; the record still holds it.
    v.filter = view.record->text.c_str();
    return v;
  }

  mutable std::mutex lock_;
  std::vector<RaisedEvent> events_;
};

}  // namespace TestSupport
