#pragma once
#include <cstdint>
#include <string_view>

#include "cx/WideString.h"

namespace Z::Util {

// Times the block it lives in and, when the logger runs at debug level, logs
// "<name> : <seconds> seconds" under the tag "TIMINGS" as the block is left, whichever way.
// Below debug level it costs two clock reads at the start and one level test at the end.
class ScopeTimer {
 public:
  static constexpr const char* kTag = "TIMINGS";

  explicit ScopeTimer(std::string_view name) : ScopeTimer(name, {}) {}
  // The name is `subject` followed by `label` (a file path and " : BASIC PROPS", say).
  ScopeTimer(std::string_view subject, std::string_view label);
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

  const Z::String& Name() const { return name_; }
  // Seconds between two counter readings; 0 when the frequency is not positive.
  static double Seconds(int64_t start, int64_t now, int64_t frequency);

 private:
  Z::String name_;
  int64_t frequency_ = 0;
  int64_t start_ = 0;
};

}  // namespace Z::Util
