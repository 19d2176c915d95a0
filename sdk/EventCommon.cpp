#include "sdk/EventCommon.h"

#include <utility>

namespace Z::Events {

// Made on the object heap like every component object.
IObject* EventCommon::Create(IObject* outer) { return Make(outer); }

// The copies are made before anything is stored, so a failed copy changes nothing.
uint32_t EventCommon::Set(uint64_t timestamp, const char* sessionId, const char* name, uint32_t level) {
  try {
    String sessionCopy(sessionId != nullptr ? sessionId : "");
    String nameCopy(name != nullptr ? name : "");
    sessionId_ = std::move(sessionCopy);
    name_ = std::move(nameCopy);
  } catch (...) {
    return 22;
  }
  timestamp_ = timestamp;
  level_ = level;
  return 0;
}

}  // namespace Z::Events
