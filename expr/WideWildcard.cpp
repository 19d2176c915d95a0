/*
 * Matches by a loop over two indexes, one in the text and one in the pattern, without recursion or
 * allocation. Stars first take nothing; on a mismatch the loop goes back to a remembered star and
 * lets it take one more unit. Two such stars are kept, the latest single one and the latest double
 * one, because only the double one may pass a backslash. The entry function rejects null bounds
 * and empty texts first, and the matching loop relies on that.
 */
#include "expr/WideWildcard.h"

#include <cstddef>
#include <cstring>

#include "expr/CompareNoCase.h"

namespace Z::Str {
namespace {

class WideMatcher {
 public:
  WideMatcher(const char16_t* text, size_t textLength, const char16_t* pattern, size_t patternLength,
              bool ignoreCase, const Nano::Environment* environment)
      : text_(text),
        textLength_(textLength),
        pattern_(pattern),
        patternLength_(patternLength),
        ignoreCase_(ignoreCase),
        environment_(environment) {}

  bool Run() {
    size_t t = 0;
    size_t p = 0;
    for (;;) {
      // Ending here is final: giving a star more units would leave even less text for the elements
      // still unmatched.
      if (t == textLength_) return OnlyStarsFrom(p);
      if (p < patternLength_ && PatternAt(p) == u'*') {
        const size_t run = p;
        while (p < patternLength_ && PatternAt(p) == u'*') ++p;
        const bool single = p - run == 1;
        if (single) {
          single_ = Star{p, t, true};
        } else {
          // A double star can take whatever an earlier single star could have, so that one is
          // forgotten. A new single star leaves the double one in place as a fallback.
          double_ = Star{p, t, true};
          single_.set = false;
        }
        if (p < patternLength_) continue;
        // A star that ends the pattern takes the rest of the text.
        if (!single || !HoldsBackslash(t, textLength_ - 1)) return true;
        // Here the rest holds a backslash before its last unit, which a single star can't cross,
        // so only the double star can help.
        if (!RestartDouble(&t, &p)) return false;
        continue;
      }
      if (p < patternLength_) {
        size_t width = 1;
        if (ElementMatches(p, t, &width)) {
          ++t;
          p += width;
          continue;
        }
      }
      if (!Backtrack(&t, &p)) return false;
    }
  }

 private:
  // Where a star run ended in the pattern and how far into the text its star has reached.
  struct Star {
    size_t pattern = 0;
    size_t text = 0;
    bool set = false;
  };

  // Copies bytes because the texts may be unaligned, where a plain char16_t read would be
  // undefined.
  static char16_t Load(const char16_t* base, size_t index) {
    char16_t unit;
    std::memcpy(&unit, reinterpret_cast<const uint8_t*>(base) + 2 * index, sizeof unit);
    return unit;
  }
  char16_t TextAt(size_t i) const { return Load(text_, i); }
  char16_t PatternAt(size_t i) const { return Load(pattern_, i); }
  char16_t Fold(char16_t c) const { return ignoreCase_ ? UpperCharW(environment_, c) : c; }

  // Whether the pattern element at p matches the text unit at t; width is the element's units.
  bool ElementMatches(size_t p, size_t t, size_t* width) const {
    char16_t literal = PatternAt(p);
    if (literal == u'?') return true;
    // "&*" takes one text unit but two pattern units, hence the width. Before other units, or at
    // the pattern's end, "&" stands for itself.
    if (literal == u'&' && p + 1 < patternLength_) {
      const char16_t next = PatternAt(p + 1);
      if (next == u'*' || next == u'?') {
        literal = next;
        *width = 2;
      }
    }
    const char16_t unit = TextAt(t);
    return unit == literal || Fold(unit) == Fold(literal);
  }

  bool OnlyStarsFrom(size_t p) const {
    for (; p < patternLength_; ++p) {
      if (PatternAt(p) != u'*') return false;
    }
    return true;
  }

  bool HoldsBackslash(size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i) {
      if (TextAt(i) == u'\\') return true;
    }
    return false;
  }

  // The latest star takes one more unit; a single star that meets a backslash gives up to the
  // double star. False when no star can.
  bool Backtrack(size_t* t, size_t* p) {
    if (single_.set) {
      // The index stays inside the text, since a star's reach never exceeds t and Run stops once t
      // is at the end. With "*b" on "a\b" the star takes "a", meets the backslash and fails; "**b"
      // goes on and matches.
      if (TextAt(single_.text) != u'\\') {
        *t = ++single_.text;
        *p = single_.pattern;
        return true;
      }
      single_.set = false;
    }
    return RestartDouble(t, p);
  }

  bool RestartDouble(size_t* t, size_t* p) {
    if (!double_.set || double_.text >= textLength_) return false;
    *t = ++double_.text;
    *p = double_.pattern;
    single_.set = false;
    return true;
  }

  const char16_t* text_;
  size_t textLength_;
  const char16_t* pattern_;
  size_t patternLength_;
  bool ignoreCase_;
  const Nano::Environment* environment_;
  Star single_;
  Star double_;
};

}  // namespace

bool WideWildcardMatch(const char16_t* textBegin, const char16_t* textEnd, const char16_t* patternBegin,
                       const char16_t* patternEnd, bool ignoreCase, const Nano::Environment* environment) {
  if (textBegin == nullptr || textEnd == nullptr || patternBegin == nullptr || patternEnd == nullptr) return false;
  if (textEnd <= textBegin || patternEnd < patternBegin) return false;
  const auto textLength = static_cast<size_t>(textEnd - textBegin);
  const auto patternLength = static_cast<size_t>(patternEnd - patternBegin);
  WideMatcher matcher(textBegin, textLength, patternBegin, patternLength, ignoreCase, environment);
  if (patternLength == 2) {
    const char16_t stars[2] = {u'*', u'*'};
    if (std::memcmp(patternBegin, stars, sizeof stars) == 0) return true;
  }
  return matcher.Run();
}

}  // namespace Z::Str
