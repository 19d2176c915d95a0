#include "sdk/EventOperationVerdicts.h"

namespace Z::Events {
namespace {

// Fills a view of one record; the second list passes no fifth text.
void Show(const VerdictRecord& record, bool withText, VerdictView* out) {
  out->record = &record;
  out->source = record.source.c_str();
  out->category = record.category.c_str();
  out->rule = record.rule.c_str();
  out->condition = record.condition.c_str();
  out->text = withText ? record.text.c_str() : nullptr;
}

}  // namespace

// The event part is the first (and only) inner object.
EventOperationVerdicts::EventOperationVerdicts() {
  event_ = static_cast<EventCommon*>(Aggregate(&EventCommon::Factory));
}

// Made on the object heap like every component object.
EventOperationVerdicts* EventOperationVerdicts::Create() { return Make(nullptr); }

// Without its event part the object cannot carry a name or a level.
uint32_t EventOperationVerdicts::SetEvent(uint64_t timestamp, const char* sessionId, const char* name,
                                          uint32_t level) {
  if (event_ == nullptr) return 18;
  return event_->Set(timestamp, sessionId, name, level);
}

// A verdict with all five texts.
uint32_t EventOperationVerdicts::GetVerdict(uint64_t index, VerdictView* out) {
  if (index >= verdictCount_ || out == nullptr) return 16;
  Show(verdicts_[index], true, out);
  return 0;
}

// A verdict of the second list, which shows four texts.
uint32_t EventOperationVerdicts::GetSecondVerdict(uint64_t index, VerdictView* out) {
  if (index >= secondCount_ || out == nullptr) return 16;
  Show(secondVerdicts_[index], false, out);
  return 0;
}

}  // namespace Z::Events
