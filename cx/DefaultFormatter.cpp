#include "cx/DefaultFormatter.h"

#include <cstring>

#include "cx/Formatter.h"
#include "cx/String.h"
#include "cx/Time.h"
#include "platform/Threads.h"

namespace CX::Log {

namespace {

// The line under construction: short lines stay on the stack, longer ones move to the heap.
// A part that cannot be stored is dropped, as the line's appending steps ignore failures.
class LineTarget final : public Str::FormatTarget {
 public:
  uint32_t Deliver(const char* bytes, size_t length) override {
    if (!onHeap_ && length <= kInline - used_) {
      std::memcpy(inline_ + used_, bytes, length);
      used_ += length;
      return 0;
    }
    try {
      if (!onHeap_) {
        heap_.reserve(used_ + length + kInline);
        heap_.assign(inline_, used_);
        onHeap_ = true;
      }
      heap_.append(bytes, length);
    } catch (...) {
      return 22;
    }
    return 0;
  }
  void Append(const char* text) { Deliver(text, std::strlen(text)); }
  bool Empty() const { return Size() == 0; }
  uint64_t Size() const { return onHeap_ ? heap_.size() : used_; }
  // The line with a terminator after it.
  const char* Terminated() {
    if (onHeap_) return heap_.c_str();
    inline_[used_] = '\0';
    return inline_;
  }

 private:
  static constexpr size_t kInline = 1024;
  char inline_[kInline + 1];
  size_t used_ = 0;
  bool onHeap_ = false;
  CX::String heap_;
};

const char* LevelLabel(uint32_t level) {
  switch (level) {
    case 1: return "[ERR] ";
    case 2: return "[WRN] ";
    case 3: return "[INF] ";
    case 4: return "[VRB] ";
    case 5: return "[DBG] ";
    default: return nullptr;
  }
}

}  // namespace

Result DefaultFormatter::Format(IOutput* output, uint32_t level, const char* tag, const char* message,
                                uint64_t /*length*/) {
  LineTarget line;
  Util::Time now;
  if ((flags_ & (kDate | kTime)) != 0) now = Util::Time::Now();
  if ((flags_ & kDate) != 0) {
    Str::Detail::FormatTo(line, "[{1:'0'4}-{2:'0'2}-{3:'0'2}] ", now.year, now.month, now.day);
  }
  if ((flags_ & kTime) != 0) {
    Str::Detail::FormatTo(line, "[{1:'0'2}:{2:'0'2}:{3:'0'2}.{4:'0'3}] ", now.hour, now.minute, now.second,
                          now.millisecond);
  }
  // The process id comes first although its bit is the higher one.
  if ((flags_ & kProcessId) != 0) Str::Detail::FormatTo(line, "[{1:' '6}] ", Platform::GetCurrentProcessId());
  if ((flags_ & kThreadId) != 0) Str::Detail::FormatTo(line, "[{1:' '6}] ", Platform::GetCurrentThreadId());
  if ((flags_ & kLevel) != 0) {
    if (const char* label = LevelLabel(level)) {
      line.Append(label);
    } else {
      Str::Detail::FormatTo(line, "[{1:|3}] ", level);
    }
  }
  if ((flags_ & kTag) != 0) Str::Detail::FormatTo(line, "[{1:|' '12}] ", tag != nullptr ? tag : "");
  if (!line.Empty()) line.Append(": ");
  line.Append(message != nullptr ? message : "");
  if ((flags_ & kLineFeed) != 0) line.Append("\n");
  const char* text = line.Terminated();
  return output->Write(level, tag, text, line.Size());
}

}  // namespace CX::Log
