/*
 * Fills a result's code and message in place, by a bounded copy or through the formatter.
 */
#include "cx/Result.h"

#include "cx/Formatter.h"

namespace CX {

void Result::SetText(uint32_t newCode, const char* text) {
  code = newCode;
  uint32_t i = 0;
  if (text != nullptr) {
    for (; i < kMessageCapacity && text[i] != '\0'; ++i) message[i] = text[i];
  }
  // Here i is at most 1023, the array's last index, so the terminator fits; null text leaves i at
  // 0.
  message[i] = '\0';
}

template <typename T>
void Result::SetFormatted(uint32_t newCode, const char* format, T argument) {
  code = newCode;
  // The formatter's own failure only empties the message; the caller's code stands.
  if (Str::Format(Str::FixedText{message, kMessageCapacity}, format, argument) != 0) message[0] = '\0';
}

// The template's body is visible only in this unit, so an argument type without an instantiation
// here fails at link time.
template void Result::SetFormatted<uint32_t>(uint32_t, const char*, uint32_t);
template void Result::SetFormatted<int32_t>(uint32_t, const char*, int32_t);
template void Result::SetFormatted<uint64_t>(uint32_t, const char*, uint64_t);
template void Result::SetFormatted<int64_t>(uint32_t, const char*, int64_t);
template void Result::SetFormatted<const char*>(uint32_t, const char*, const char*);

void Result::SetAllocFailed(uint64_t bytes) { SetFormatted<uint64_t>(22, "Failed to allocate {1} bytes", bytes); }

}  // namespace CX
