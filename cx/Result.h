#pragma once
#include <cstdint>

namespace CX {

// The outcome of every foundation operation: a code (0 for success) and a short diagnostic
// message. The message field is never cleared as a whole; read it only as a terminated text.
struct Result {
  static constexpr uint32_t kMessageCapacity = 1023;

  uint32_t code;
  char message[kMessageCapacity + 1];

  bool IsOk() const { return code == 0; }

  // Code 0 and an empty message; writes nothing else.
  void SetOk() {
    code = 0;
    message[0] = '\0';
  }
  // A code whose meaning needs no text.
  void SetCode(uint32_t newCode) {
    code = newCode;
    message[0] = '\0';
  }
  // A constant message, cut after its 1023rd character.
  void SetText(uint32_t newCode, const char* text);
  // A message formatted from one argument; a text that cannot be formatted leaves it empty
  // while the code stays. Defined for u32, i32, u64, i64 and narrow text arguments.
  template <typename T>
  void SetFormatted(uint32_t newCode, const char* format, T argument);
  // Code 22 with "Failed to allocate {1} bytes".
  void SetAllocFailed(uint64_t bytes);

  // The same builders as values, for `return CX::Result::Text(18, "File not opened");`.
  static Result Ok() {
    Result r;
    r.SetOk();
    return r;
  }
  static Result Code(uint32_t newCode) {
    Result r;
    r.SetCode(newCode);
    return r;
  }
  static Result Text(uint32_t newCode, const char* text) {
    Result r;
    r.SetText(newCode, text);
    return r;
  }
  template <typename T>
  static Result Formatted(uint32_t newCode, const char* format, T argument) {
    Result r;
    r.SetFormatted(newCode, format, argument);
    return r;
  }
  static Result AllocFailed(uint64_t bytes) {
    Result r;
    r.SetAllocFailed(bytes);
    return r;
  }
};

}  // namespace CX
