#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cx/WideString.h"

namespace Z::Util {

// Times the block it lives in and, when the logger runs at debug level, logs
// "<name> : <seconds> seconds" under the tag "TIMINGS" as the block is left, whichever way.
// Below debug level it costs two clock reads and a copy of the name at the start (into the
// timer itself unless the name is long) and one level test at the end.
class ScopeTimer {
 public:
  static constexpr const char* kTag = "TIMINGS";

  explicit ScopeTimer(std::string_view name) : ScopeTimer(name, {}) {}
  // The name is `subject` followed by `label` (a file path and " : BASIC PROPS", say).
  ScopeTimer(std::string_view subject, std::string_view label);
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

  std::string_view Name() const;
  // Seconds between two counter readings; 0 when the frequency is not positive.
  static double Seconds(int64_t start, int64_t now, int64_t frequency);

 private:
  // Paths and labels mostly fit here; a longer name goes to `longName_`.
  static constexpr size_t kInlineName = 200;

  char inlineName_[kInlineName];
  size_t inlineLength_ = 0;
  Z::String longName_;
  int64_t frequency_ = 0;
  int64_t start_ = 0;
};

}  // namespace Z::Util
