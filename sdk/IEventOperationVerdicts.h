#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IInterface.h"

namespace Z::QB {
class IOperation;
}

namespace Z::Events {

// One verdict that the operation hub reached on an operation, with the names it holds for the
// deciding condition ("<no source>" and the like when it holds none).
struct VerdictRecord {
  uint64_t actionId = 0;
  uint32_t verdictResult = 0;  // 0 not set, 1 allow, 2 deny
  uint32_t verdictResultType = 0;
  uint32_t mode = 0;
  uint64_t conditionId = 0;
  String source;
  String category;
  String rule;
  String condition;
  String text;  // what the hub attached to this action; may be empty
};

// A verdict as the getters show it: the record for its numbers, then its texts. The second
// list shows no fifth text.
struct VerdictView {
  const VerdictRecord* record = nullptr;
  const char* source = nullptr;
  const char* category = nullptr;
  const char* rule = nullptr;
  const char* condition = nullptr;
  const char* text = nullptr;
};

// An operation and the verdicts reached on it. Everything it points at belongs to the raiser
// and is valid only while the event is being delivered.
class IEventOperationVerdicts : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Events.IEventOperationVerdicts";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual QB::IOperation* GetOperation() = 0;
  virtual uint64_t GetVerdictCount() = 0;
  // 0, or 16 when the index is not below the count (out untouched).
  virtual uint32_t GetVerdict(uint64_t index, VerdictView* out) = 0;
  virtual uint64_t GetSecondVerdictCount() = 0;
  // As GetVerdict over the second list, with a null fifth text.
  virtual uint32_t GetSecondVerdict(uint64_t index, VerdictView* out) = 0;
};

}  // namespace Z::Events
