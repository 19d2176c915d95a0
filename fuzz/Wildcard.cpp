// Arbitrary texts and patterns through the wildcard matcher in both case modes, and through
// the case-blind comparison. Text and pattern each get a heap block of exactly their size, so
// that any read past either end is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cx/UTF8CaseFold.h"
#include "cx/UTF8Wildcard.h"

namespace {

std::unique_ptr<char[]> Exact(const uint8_t* data, size_t size) {
  auto block = std::unique_ptr<char[]>(new char[size]);
  if (size > 0) {
    std::memcpy(block.get(), data, size);
  }
  return block;
}

}  // namespace

// Input: one byte that says where the text ends, then text and pattern.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t rest = size - 1;
  const size_t textSize = rest == 0 ? 0 : data[0] % (rest + 1);
  const size_t patternSize = rest - textSize;
  const auto text = Exact(data + 1, textSize);
  const auto pattern = Exact(data + 1 + textSize, patternSize);
  const char* t = text.get();
  const char* p = pattern.get();

  const bool exact = Z::Str::UTF8WildcardMatch(t, t + textSize, p, p + patternSize, false);
  const bool folded = Z::Str::UTF8WildcardMatch(t, t + textSize, p, p + patternSize, true);
  (void)exact;
  (void)folded;

  // "**" takes every text that is not empty and does not end inside a sequence, so it must
  // agree with the pattern "***", which goes the general way.
  static const char kTwo[] = {'*', '*'};
  static const char kThree[] = {'*', '*', '*'};
  if (Z::Str::UTF8WildcardMatch(t, t + textSize, kTwo, kTwo + 2, false) !=
      Z::Str::UTF8WildcardMatch(t, t + textSize, kThree, kThree + 3, false)) {
    std::abort();
  }

  const auto* a = reinterpret_cast<const uint8_t*>(t);
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  const int32_t order = Z::Str::UTF8CompareNoCase(a, textSize, b, patternSize);
  if (order < -1 || order > 1) {
    std::abort();
  }
  for (size_t at = 0; at < textSize;) {
    uint64_t in = textSize - at;
    uint8_t out[4];
    uint64_t outLength = sizeof out;
    if (!Z::Str::UTF8LowerCodePoint(a + at, in, out, outLength)) {
      break;
    }
    at += in;
  }
  return 0;
}
