#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IEvent.h"
#include "sdk/Object.h"

namespace Z::Events {

// The plain event. Its creator sets it before raising it; afterwards it is only read, so it
// takes no lock. Not in the class registry: raisers make it directly.
class EventCommon final : public Object<EventCommon, IEvent> {
 public:
  static constexpr const char* kClassId = "Z.Events.Event";

  // A new event with one reference, time stamp 0, empty texts and level 0, aggregated into
  // `outer` when it is given; null when there is no memory.
  static IObject* Create(IObject* outer);

  // Stores all four, copying the texts (null is empty). 0, or 22 when a text cannot be copied;
  // the event is then left as it was.
  uint32_t Set(uint64_t timestamp, const char* sessionId, const char* name, uint32_t level);

  uint64_t GetTimestamp() override { return timestamp_; }
  const char* GetSessionId() override { return sessionId_.c_str(); }
  const char* GetName() override { return name_.c_str(); }
  uint32_t GetLevel() override { return level_; }

 private:
  uint64_t timestamp_ = 0;
  String sessionId_;
  String name_;
  uint32_t level_ = 0;
};

}  // namespace Z::Events
