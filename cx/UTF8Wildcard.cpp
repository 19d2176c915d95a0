#include "cx/UTF8Wildcard.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "cx/UTF8CaseFold.h"

namespace Z::Str {
namespace {

// Lower-cases a one-byte code point, as the lower-case table does.
inline uint8_t FoldByte(uint8_t b) {
  return static_cast<uint8_t>(static_cast<unsigned>(b - 'A') < 26u ? b + 0x20 : b);
}

// Word-at-a-time helpers: eight bytes in one register, the first byte lowest.
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// Reads eight bytes at any alignment.
inline uint64_t Load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
  }
  return w;
}

// Marks the zero bytes of v with their high bit. Bytes above the first zero byte may be marked
// wrongly, so only the lowest mark may be relied on.
inline uint64_t ZeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Marks the bytes of w equal to b, with the same caveat.
inline uint64_t BytesEqual(uint64_t w, uint8_t b) { return ZeroBytes(w ^ (kOnes * b)); }

// Marks the bytes of v that are not zero, exactly.
inline uint64_t NonZeroBytes(uint64_t v) {
  return (((v & ~kHighs) + ~kHighs) | v) & kHighs;
}

// The index of the byte that holds the lowest mark, 8 when none is marked.
inline size_t FirstMarked(uint64_t marks) {
  return static_cast<size_t>(std::countr_zero(marks)) >> 3;
}

// Lower-cases the ASCII letters of w; exact for every byte below the first one of 0x80 or more.
inline uint64_t FoldWord(uint64_t w) {
  const uint64_t atLeastA = w + kOnes * (0x80 - 'A');
  const uint64_t aboveZ = w + kOnes * (0x80 - 'Z' - 1);
  return w | ((atLeastA & ~aboveZ & kHighs) >> 2);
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
      Outcome outcome;
      if (p_ < pe_ && IsPlainAscii(*p_)) {
        // Plain ASCII literals take most of the time: compare them eight bytes at a time where
        // both sides have them, and go straight to the mismatch when they differ.
        const size_t equal = t_ < te_ ? EqualPlainBytes() : 0;
        if (equal > 0) {
          p_ += equal;
          t_ += equal;
          if (t_ == te_) {
            return OnlyStarsLeft();
          }
          continue;
        }
        outcome = Mismatch();
      } else if (p_ < pe_ && *p_ == '*') {
        outcome = StarRun();
      } else {
        outcome = Step();
      }
      if (outcome != Outcome::GoOn) {
        return outcome == Outcome::Match;
      }
    }
  }

 private:
  // A pattern byte that is a literal code point of its own.
  static bool IsPlainAscii(uint8_t b) { return b < 0x80 && b != '*' && b != '?' && b != '&'; }

  // How many pattern bytes from p, all plain ASCII (as p's own is), the text from t repeats;
  // each is a whole code point on both sides, so equal bytes are matched elements.
  size_t EqualPlainBytes() const {
    // Most runs differ within a few bytes: compare those one by one, longer ones by words.
    constexpr size_t kBytewise = 4;
    size_t n = 0;
    for (; n < kBytewise; ++n) {
      if (p_ + n == pe_ || t_ + n == te_ || !IsPlainAscii(p_[n]) || !SameByte(t_[n], p_[n])) {
        return n;
      }
    }
    const uint8_t* p = p_ + n;
    const uint8_t* t = t_ + n;
    if (pe_ - p < 8 || te_ - t < 8) {
      return n;
    }
    uint64_t pw = Load8(p);
    uint64_t tw = Load8(t);
    uint64_t stops =
        (pw & kHighs) | BytesEqual(pw, '*') | BytesEqual(pw, '?') | BytesEqual(pw, '&');
    if (ignoreCase_) {
      stops |= tw & kHighs;
      pw = FoldWord(pw);
      tw = FoldWord(tw);
    }
    return n + FirstMarked(stops | NonZeroBytes(pw ^ tw));
  }

  // Whether a text byte matches a plain ASCII pattern byte.
  bool SameByte(uint8_t tc, uint8_t pc) const {
    return tc == pc || (ignoreCase_ && FoldByte(tc) == FoldByte(pc));
  }

  // The capital of a folded ASCII letter when case is ignored, else the byte itself.
  uint8_t OtherCase(uint8_t folded) const {
    return ignoreCase_ && folded >= 'a' && folded <= 'z' ? static_cast<uint8_t>(folded - 0x20)
                                                         : folded;
  }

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
      if (mode_ == Mode::Double && e.literalLength == 1 && FailsNext(u, e)) {
        Remember(p_, t_);
        return RestartDouble();
      }
    }
    Remember(p_, t_);
    return StepOver(e);
  }

  // A single star that ends the pattern takes the rest of the text, which may hold a backslash
  // only as its very last byte.
  Outcome FinalSingleStar() {
    const size_t rest = static_cast<size_t>(te_ - t_);
    if (rest > 1 && std::memchr(t_, '\\', rest - 1) != nullptr) {
      return RestartDouble();
    }
    return Outcome::Match;
  }

  // Finds the first text position from t that matches the literal; null with failedSearch_ set
  // when a single star meets a backslash first or the text ends.
  const uint8_t* Search(const Element& e) {
    const bool single = mode_ == Mode::Single;
    if (e.literalLength == 1) {
      // A one-byte literal equals only bytes that are one-byte code points themselves, so bytes
      // are compared, and the first candidate (either case of the literal, or a backslash that
      // stops a single star) is found eight bytes at a time.
      const uint8_t want = ignoreCase_ ? FoldByte(*e.literal) : *e.literal;
      const uint8_t other = OtherCase(want);
      const uint8_t stop = single ? '\\' : want;
      const uint8_t* u = t_;
      for (; te_ - u >= 8; u += 8) {
        const uint64_t w = Load8(u);
        const uint64_t marks = BytesEqual(w, want) | BytesEqual(w, other) | BytesEqual(w, stop);
        if (marks != 0) {
          u += FirstMarked(marks);
          break;
        }
      }
      for (; u < te_; ++u) {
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
    return OnlyStarsLeft() ? Outcome::Match : Outcome::NoMatch;
  }

  // Whether the rest of the pattern is stars only.
  bool OnlyStarsLeft() const {
    for (const uint8_t* p = p_; p < pe_; ++p) {
      if (*p != '*') {
        return false;
      }
    }
    return true;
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
          return Resume(single_);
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
    return Resume(double_);
  }

  // After a restart the star takes code points one by one, a single star never a backslash,
  // until the element after it matches. Every later restart of this point would take the star
  // only as far before meeting the same match and would then fail the same way, so the point
  // moves to the match at once: the verdict is unchanged, and the work of a restarted star no
  // longer grows with the square of the text.
  Outcome Resume(Point& point) {
    const Element e = ElementAt(p_);
    const bool single = mode_ == Mode::Single;
    const bool oneByte = e.literal != nullptr && e.literalLength == 1;
    const uint8_t want = oneByte ? (ignoreCase_ ? FoldByte(*e.literal) : *e.literal) : 0;
    const uint8_t other = OtherCase(want);
    const uint8_t stop = single ? '\\' : want;
    const uint8_t* u = t_;
    while (u != te_) {
      if (oneByte) {
        u = SkipToCandidate(u, want, other, stop);
        if (u == te_) {
          break;
        }
      }
      const bool match = oneByte ? (ignoreCase_ ? FoldByte(*u) : *u) == want : Matches(u, e);
      if (match && !(oneByte && !single && FailsNext(u, e))) {
        point.text = u;
        t_ = u;
        return StepOver(e);
      }
      if (!match && single && *u == '\\') {
        return RestartDouble();
      }
      if (!Fits(u, te_)) {
        return Outcome::NoMatch;
      }
      u += UTF8CodePointLength(*u);
    }
    return Outcome::NoMatch;
  }

  // Skips, eight bytes at a time, text that holds no candidate byte and no lead byte (so its
  // code points are its bytes); returns the first position that needs a closer look.
  const uint8_t* SkipToCandidate(const uint8_t* u, uint8_t want, uint8_t other,
                                 uint8_t stop) const {
    for (; te_ - u >= 8; u += 8) {
      const uint64_t w = Load8(u);
      const uint64_t marks = BytesEqual(w, want) | BytesEqual(w, other) | BytesEqual(w, stop) |
                             (w & (w << 1) & kHighs);
      if (marks != 0) {
        return u + FirstMarked(marks);
      }
    }
    return u;
  }

  // Whether a double star's one-byte literal, just found at u, is sure to be given up at once:
  // the plain byte after it in the pattern differs from the byte after u in the text. The pass
  // would step over both, fail and restart from the double star one byte on; the callers do
  // that restart in place.
  bool FailsNext(const uint8_t* u, const Element& e) const {
    const uint8_t* next = p_ + e.length;
    if (te_ - u < 2 || next >= pe_ || !IsPlainAscii(*next)) {
      return false;
    }
    const uint8_t tc = u[1];
    return tc != *next && !(ignoreCase_ && FoldByte(tc) == FoldByte(*next));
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
