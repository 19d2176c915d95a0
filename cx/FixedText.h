#pragma once
#include <cstdint>

namespace CX::Str {

// A caller's character field as a format target: `capacity` characters plus one for the
// terminator. A text that does not fit is not stored at all.
struct FixedText {
  char* text;
  uint64_t capacity;
};

}  // namespace CX::Str
