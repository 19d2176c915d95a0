#include "cx/UTF8Wildcard.h"

#include <cstddef>

#include "cx/UTF8CaseFold.h"

namespace Z::Str {
namespace {

// Lower-cases a one-byte code point, as the lower-case table does.
inline uint8_t FoldByte(uint8_t b) {
  return static_cast<uint8_t>(static_cast<unsigned>(b - 'A') < 26u ? b + 0x20 : b);
}

// Whether the code point that starts at i has all its bytes before end.
inline bool Fits(const uint8_t* i, const uint8_t* end) {
  return UTF8CodePointLength(*i) <= static_cast<size_t>(end - i);
}

// Whether the walk by lead-byte lengths from begin overruns end. A code point can only overrun
// from one of the last three bytes, so the walk starts at the nearest position it surely
// passes: one that none of the three bytes before it can reach over.
bool EndsInsideCodePoint(const uint8_t* begin, const uint8_t* end) {
  const size_t n = static_cast<size_t>(end - begin);
  size_t i = n;
  for (; i > 0; --i) {
    bool sure = true;
    for (size_t k = 1; k <= 3 && k <= i && sure; ++k) {
      sure = UTF8CodePointLength(begin[i - k]) <= k;
    }
    if (sure) {
      break;
    }
  }
  while (i < n) {
    i += UTF8CodePointLength(begin[i]);
  }
  return i != n;
}

// A pattern element that is not a star run: "?" or one literal code point.
struct Element {
  const uint8_t* literal;  // null for "?"
  size_t literalLength;    // 0 when the pattern ends inside the literal's sequence
  size_t length;           // pattern bytes the element takes ("&*" and "&?" take two)
};

enum class Mode { None, Single, Double };
enum class Outcome { GoOn, Match, NoMatch };

// A remembered star: the pattern element after its run and the text position it matched at.
struct Point {
  const uint8_t* pattern = nullptr;
  const uint8_t* text = nullptr;
  bool IsSet() const { return pattern != nullptr; }
};

class Matcher {
 public:
  Matcher(const uint8_t* text, const uint8_t* textEnd, const uint8_t* pattern,
          const uint8_t* patternEnd, bool ignoreCase)
      : t_(text), te_(textEnd), p_(pattern), pe_(patternEnd), ignoreCase_(ignoreCase) {}

  // Runs the pass to its verdict.
  bool Run() {
    for (;;) {
      const Outcome outcome = (p_ < pe_ && *p_ == '*') ? StarRun() : Step();
      if (outcome != Outcome::GoOn) {
        return outcome == Outcome::Match;
      }
    }
  }

 private:
  // Reads the element at p (not a star).
  Element ElementAt(const uint8_t* p) const {
    if (*p == '?') {
      return {nullptr, 1, 1};
    }
    if (*p == '&' && pe_ - p >= 2 && (p[1] == '*' || p[1] == '?')) {
      return {p + 1, 1, 2};
    }
    const size_t n = UTF8CodePointLength(*p);
    return {p, n <= static_cast<size_t>(pe_ - p) ? n : 0, n};
  }

  // Whether the code point at t (before the end) matches the element.
  bool Matches(const uint8_t* t, const Element& e) const {
    const size_t n = UTF8CodePointLength(*t);
    if (n > static_cast<size_t>(te_ - t)) {
      return false;
    }
    if (e.literal == nullptr) {
      return true;
    }
    if (n != e.literalLength) {
      return false;
    }
    if (n == 1) {
      return ignoreCase_ ? FoldByte(*t) == FoldByte(*e.literal) : *t == *e.literal;
    }
    if (ignoreCase_) {
      return UTF8CompareNoCase(t, n, e.literal, n) == 0;
    }
    for (size_t i = 0; i < n; ++i) {
      if (t[i] != e.literal[i]) {
        return false;
      }
    }
    return true;
  }

  // Remembers the star run just read as the point of its kind.
  void Remember(const uint8_t* p, const uint8_t* t) {
    (mode_ == Mode::Single ? single_ : double_) = Point{p, t};
  }

  // A star run and the element after it.
  Outcome StarRun() {
    const uint8_t* run = p_;
    while (p_ < pe_ && *p_ == '*') {
      ++p_;
    }
    mode_ = p_ - run == 1 ? Mode::Single : Mode::Double;
    if (p_ == pe_) {
      return mode_ == Mode::Double ? Outcome::Match : FinalSingleStar();
    }
    const Element e = ElementAt(p_);
    if (t_ == te_ || (e.literal == nullptr && !Fits(t_, te_))) {
      return Mismatch();
    }
    if (e.literal != nullptr) {
      const uint8_t* u = Search(e);
      if (u == nullptr) {
        return failedSearch_;
      }
      t_ = u;
    }
    Remember(p_, t_);
    return StepOver(e);
  }

  // A single star that ends the pattern takes the rest of the text, which may hold a backslash
  // only as its very last byte.
  Outcome FinalSingleStar() {
    const size_t rest = static_cast<size_t>(te_ - t_);
    for (size_t i = 0; i + 1 < rest; ++i) {
      if (t_[i] == '\\') {
        return RestartDouble();
      }
    }
    return Outcome::Match;
  }

  // Finds the first text position from t that matches the literal; null with failedSearch_ set
  // when a single star meets a backslash first or the text ends.
  const uint8_t* Search(const Element& e) {
    const bool single = mode_ == Mode::Single;
    if (e.literalLength == 1) {
      // One-byte literals: no byte of a longer sequence can equal one, so compare bytes.
      const uint8_t want = ignoreCase_ ? FoldByte(*e.literal) : *e.literal;
      for (const uint8_t* u = t_; u < te_; ++u) {
        const uint8_t b = ignoreCase_ ? FoldByte(*u) : *u;
        if (b == want) {
          return u;
        }
        if (single && *u == '\\') {
          failedSearch_ = RestartDouble();
          return nullptr;
        }
      }
      failedSearch_ = Outcome::NoMatch;
      return nullptr;
    }
    for (const uint8_t* u = t_; u < te_; ++u) {
      if (Matches(u, e)) {
        return u;
      }
      if (single && *u == '\\') {
        failedSearch_ = RestartDouble();
        return nullptr;
      }
    }
    failedSearch_ = Outcome::NoMatch;
    return nullptr;
  }

  // Anything but a star run: the element must match the code point at t.
  Outcome Step() {
    if (t_ < te_ && p_ < pe_) {
      const Element e = ElementAt(p_);
      if (Matches(t_, e)) {
        return StepOver(e);
      }
    }
    return Mismatch();
  }

  // Both positions move past what just matched; a text used up matches when only stars remain.
  Outcome StepOver(const Element& e) {
    t_ += UTF8CodePointLength(*t_);
    p_ += e.length;
    if (t_ != te_) {
      return Outcome::GoOn;
    }
    for (const uint8_t* p = p_; p < pe_; ++p) {
      if (*p != '*') {
        return Outcome::NoMatch;
      }
    }
    return Outcome::Match;
  }

  // Moves t past one code point for a star that takes it.
  Outcome Take() {
    if (t_ == te_ || !Fits(t_, te_)) {
      return Outcome::NoMatch;
    }
    t_ += UTF8CodePointLength(*t_);
    return Outcome::GoOn;
  }

  // What the latest star does when the element at p does not match.
  Outcome Mismatch() {
    switch (mode_) {
      case Mode::None:
        return Outcome::NoMatch;
      case Mode::Double:
        if (double_.IsSet() && p_ != double_.pattern) {
          return RestartDouble();
        }
        return Take();
      case Mode::Single:
        if (single_.IsSet() && p_ != single_.pattern) {
          // The single star takes one more code point, never a backslash.
          const uint8_t* s = single_.text;
          if (s == te_ || *s == '\\' || !Fits(s, te_)) {
            return Outcome::NoMatch;
          }
          single_.text = s + UTF8CodePointLength(*s);
          t_ = single_.text;
          p_ = single_.pattern;
          return Outcome::GoOn;
        }
        if (t_ != te_ && *t_ == '\\') {
          return RestartDouble();
        }
        return Take();
    }
    return Outcome::NoMatch;
  }

  // The latest double star takes one more code point than it did and matching resumes there.
  Outcome RestartDouble() {
    const uint8_t* d = double_.text;
    if (!double_.IsSet() || d == te_ || !Fits(d, te_)) {
      return Outcome::NoMatch;
    }
    double_.text = d + UTF8CodePointLength(*d);
    t_ = double_.text;
    p_ = double_.pattern;
    mode_ = Mode::Double;
    single_ = Point{};
    return Outcome::GoOn;
  }

  const uint8_t* t_;
  const uint8_t* const te_;
  const uint8_t* p_;
  const uint8_t* const pe_;
  const bool ignoreCase_;
  Mode mode_ = Mode::None;
  Point single_;
  Point double_;
  Outcome failedSearch_ = Outcome::NoMatch;
};

}  // namespace

// Checks the bounds, then runs the single pass.
bool UTF8WildcardMatch(const char* textBegin, const char* textEnd, const char* patternBegin,
                       const char* patternEnd, bool ignoreCase) {
  if (textBegin == nullptr || textEnd == nullptr || patternBegin == nullptr ||
      patternEnd == nullptr || textEnd <= textBegin || patternEnd < patternBegin) {
    return false;
  }
  const auto* text = reinterpret_cast<const uint8_t*>(textBegin);
  const auto* textStop = reinterpret_cast<const uint8_t*>(textEnd);
  const auto* pattern = reinterpret_cast<const uint8_t*>(patternBegin);
  const auto* patternStop = reinterpret_cast<const uint8_t*>(patternEnd);
  if (EndsInsideCodePoint(text, textStop)) {
    return false;
  }
  if (patternStop - pattern == 2 && pattern[0] == '*' && pattern[1] == '*') {
    return true;
  }
  return Matcher(text, textStop, pattern, patternStop, ignoreCase).Run();
}

}  // namespace Z::Str
