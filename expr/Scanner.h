#pragma once
// The expression scanner: a position in the text with its line and byte column, and the
// scanners of the literals that the compiler and the array literals share. Every error is
// reported at the next byte the scanner would read; the byte that is wrong is not consumed.
#include <cstdint>

#include "cx/ErrorResult.h"

namespace Z::Expr {

inline constexpr uint64_t kMaxLiteralLength = 65535;

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number literal: the value of the digits before any ".", whether a "." followed, and
// whether a sign made it negative (value is then the magnitude).
struct NumberLiteral {
  uint64_t value;
  bool fraction;
  bool negative;
};

// A quoted text or blob as it stands in the source, already checked: decode it with DecodeText
// or DecodeBlob.
struct RawLiteral {
  const char* body;  // first byte after the opening quote
  const char* end;   // the closing quote
  uint64_t length;   // decoded bytes
};

class Scanner {
 public:
  struct Mark {
    const char* at;
    uint64_t line;
    uint64_t column;
  };

  explicit Scanner(const char* text) : at_(text) {}

  // The byte at the position, or ahead of it; callers never look past the terminating NUL.
  char Peek(uint64_t ahead = 0) const { return at_[ahead]; }
  const char* At() const { return at_; }
  uint64_t Line() const { return line_; }
  uint64_t Column() const { return column_; }
  // Consumes bytes that hold no line feed outside a literal.
  void Advance(uint64_t count = 1) {
    at_ += count;
    column_ += count;
  }
  void SkipWhiteSpace();
  Mark Save() const { return {at_, line_, column_}; }
  void Restore(const Mark& mark) {
    at_ = mark.at;
    line_ = mark.line;
    column_ = mark.column;
  }

  // A syntax error (status 5) at the position.
  ErrorResult Error(const char* format) const;

  // Each scanner starts on the literal's first character and, on success, leaves the position
  // behind the literal.
  // Digits whose value passes 2^64 - 1 fail at the first digit, the literal's position.
  ErrorResult ScanNumber(NumberLiteral* number);
  // An optional "+" or "-", then a number; a negative magnitude above 2^63 fails at the sign.
  ErrorResult ScanSignedNumber(NumberLiteral* number);
  // A double-quoted text with escapes, at most 65535 decoded bytes.
  ErrorResult ScanString(RawLiteral* text);
  // A single-quoted byte or escape.
  ErrorResult ScanChar(uint8_t* byte);
  // Backquoted pairs of hexadecimal digits, at most 65535 bytes.
  ErrorResult ScanBlob(RawLiteral* blob);
  // On an "L": consumes it and any white space and answers the quote that follows; anything
  // else puts the position back on the "L" and fails.
  ErrorResult ScanWidePrefix(char* quote);

 private:
  // The digits and any fraction of a number that began at `literal`, where a value beyond
  // 2^64 - 1 is reported.
  ErrorResult ScanDigits(const Mark& literal, NumberLiteral* number);
  // Checks the escape whose backslash is at p; its bytes are consumed into p. Fails at the
  // byte that is wrong.
  ErrorResult CheckEscape(const char*& p);
  // Moves the position to p, a point on the same line.
  void MoveTo(const char* p) { Advance(static_cast<uint64_t>(p - at_)); }

  const char* at_;
  uint64_t line_ = 1;
  uint64_t column_ = 1;
};

// The bytes of a checked text literal, escapes resolved; writes text.length bytes.
void DecodeText(const RawLiteral& text, uint8_t* out);
// The bytes of a checked blob literal; writes blob.length bytes.
void DecodeBlob(const RawLiteral& blob, uint8_t* out);

// UTF-8 bytes to UTF-16 units: with out null only counts. Ill-formed input becomes U+FFFD.
// 0, or the conversion's status (7, 21).
uint32_t WidenUtf8(const uint8_t* bytes, uint64_t length, char16_t* out, uint64_t* units);

}  // namespace Z::Expr
