/*
 * Builds the name and then reads the performance counter at construction; destruction turns the
 * counter's advance into seconds and logs it.
 */
#include "cx/ScopeTimer.h"

#include "cx/Logger.h"
#include "platform/Time.h"

namespace Z::Util {

ScopeTimer::ScopeTimer(std::string_view subject, std::string_view label) {
  // No terminator is stored, so 150 + 50 characters still fit exactly, while 201 go to longName_.
  if (subject.size() + label.size() <= kInlineName) {
    subject.copy(inlineName_, subject.size());
    label.copy(inlineName_ + subject.size(), label.size());
    inlineLength_ = subject.size() + label.size();
  } else {
    // A name that cannot be made leaves the line without it rather than fail the timed work.
    try {
      longName_.reserve(subject.size() + label.size());
      longName_.append(subject).append(label);
    } catch (...) {
      // inlineLength_ is still 0 here, so Name() answers an empty view.
      longName_.clear();
    }
  }
  if (!Platform::QueryPerformanceFrequency(&frequency_)) frequency_ = 0;
  // Read last, so that copying the name is not timed.
  if (!Platform::QueryPerformanceCounter(&start_)) start_ = 0;
}

ScopeTimer::~ScopeTimer() {
  if (!CX::Log::Logger::IsWritten(CX::Log::kDebug)) return;
  int64_t now = 0;
  const double seconds = Platform::QueryPerformanceCounter(&now) ? Seconds(start_, now, frequency_) : 0.0;
  CX_LOG(CX::Log::kDebug, kTag, "{1} : {2} seconds", Name(), seconds);
}

std::string_view ScopeTimer::Name() const {
  return longName_.empty() ? std::string_view(inlineName_, inlineLength_) : std::string_view(longName_);
}

double ScopeTimer::Seconds(int64_t start, int64_t now, int64_t frequency) {
  if (frequency <= 0) return 0.0;
  // Dividing as doubles keeps the fraction: 25 ticks at 10 per second give 2.5.
  return static_cast<double>(now - start) / static_cast<double>(frequency);
}

}  // namespace Z::Util
