#pragma once
#include <cstdint>

#include "sdk/EventCommon.h"
#include "sdk/IEventOperationVerdicts.h"
#include "sdk/Object.h"

namespace Z::Events {

// The event the operation hub raises for an operation and its verdicts. Its event part is an
// aggregated EventCommon, so the bus and the handlers reach both interfaces from one object.
// It only points at the operation and the two lists; they stay the raiser's.
class EventOperationVerdicts final : public Object<EventOperationVerdicts, IEventOperationVerdicts> {
 public:
  static constexpr const char* kClassId = "Z.Events.EventOperationVerdicts";

  // A new object with one reference, no operation, both lists empty, and its event part; null
  // when there is no memory. When the event part cannot be made the object comes without it,
  // and the bus refuses it.
  static EventOperationVerdicts* Create();
  // Made only through Create.
  EventOperationVerdicts();

  // Sets the event part: 0; 18 when the object has none; 22 when a text cannot be copied.
  uint32_t SetEvent(uint64_t timestamp, const char* sessionId, const char* name, uint32_t level);
  void SetOperation(QB::IOperation* operation) { operation_ = operation; }
  void SetVerdicts(const VerdictRecord* records, uint64_t count) {
    verdicts_ = records;
    verdictCount_ = count;
  }
  void SetSecondVerdicts(const VerdictRecord* records, uint64_t count) {
    secondVerdicts_ = records;
    secondCount_ = count;
  }

  QB::IOperation* GetOperation() override { return operation_; }
  uint64_t GetVerdictCount() override { return verdictCount_; }
  uint32_t GetVerdict(uint64_t index, VerdictView* out) override;
  uint64_t GetSecondVerdictCount() override { return secondCount_; }
  uint32_t GetSecondVerdict(uint64_t index, VerdictView* out) override;

 private:
  QB::IOperation* operation_ = nullptr;
  uint64_t verdictCount_ = 0;
  const VerdictRecord* verdicts_ = nullptr;
  uint64_t secondCount_ = 0;
  const VerdictRecord* secondVerdicts_ = nullptr;
  EventCommon* event_ = nullptr;  // the inner event part, or null
};

}  // namespace Z::Events
