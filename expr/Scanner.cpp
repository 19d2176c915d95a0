/*
 * Reads the literals of an expression text and keeps the line and column for error messages. Texts
 * and blobs take two passes: a Scan method checks the raw characters and counts the bytes they
 * stand for, then DecodeText or DecodeBlob fills a buffer of that length without checking again.
 * Scanning runs ahead on a local pointer, and the scanner's own position is moved before an error
 * is made, because Error reports wherever the scanner stands.
 */
#include "expr/Scanner.h"

#include "cx/Utf8Conversion.h"
#include "expr/SyntaxError.h"

namespace Z::Expr {
namespace {

constexpr const char* kUnexpectedEnd = "Unexpected end at line {}, column {}";
constexpr const char* kNumberTooBig = "Number too big at line {}, column {}";
constexpr uint64_t kLargestNegativeMagnitude = uint64_t{1} << 63;

// The byte one simple escape stands for, or -1 when the character starts none.
int SimpleEscape(char c) {
  switch (c) {
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

}  // namespace

void Scanner::SkipWhiteSpace() {
  while (IsWhiteSpace(*at_)) {
    if (*at_ == '\n') {
      ++line_;
      column_ = 1;
      // The line and column are already set for the next line, so only the pointer moves.
      ++at_;
    } else {
      Advance();
    }
  }
}

ErrorResult Scanner::Error(const char* format) const { return MakeSyntaxError(format, line_, column_); }

ErrorResult Scanner::ScanNumber(NumberLiteral* number) { return ScanDigits(Save(), number); }

ErrorResult Scanner::ScanSignedNumber(NumberLiteral* number) {
  const Mark start = Save();
  const bool negative = Peek() == '-';
  if (negative || Peek() == '+') Advance();
  ErrorResult scanned = ScanDigits(start, number);
  if (!scanned.IsOk()) return scanned;
  // ScanDigits clears this flag, so the sign can be stored only after it.
  number->negative = negative;
  // With a minus, 9223372036854775808 still fits a signed 64-bit number and 9223372036854775809
  // does not. The error points at the sign, where the literal starts.
  if (negative && number->value > kLargestNegativeMagnitude) {
    Restore(start);
    return Error(kNumberTooBig);
  }
  return ErrorResult();
}

ErrorResult Scanner::ScanDigits(const Mark& literal, NumberLiteral* number) {
  uint64_t value = 0;
  while (IsDigit(Peek())) {
    const auto digit = static_cast<uint64_t>(Peek() - '0');
    // A wrapped value would silently be another number in the rule.
    if (value > (UINT64_MAX - digit) / 10) {
      Restore(literal);
      return Error(kNumberTooBig);
    }
    value = value * 10 + digit;
    Advance();
  }
  number->value = value;
  number->fraction = false;
  number->negative = false;
  if (Peek() != '.') return ErrorResult();
  // The digits after the point are passed over and not stored: 3.75 leaves value 3 with fraction
  // set.
  number->fraction = true;
  Advance();
  while (IsDigit(Peek())) Advance();
  if (Peek() == '.') return Error("Unexpected '.' at line {}, column {}");
  return ErrorResult();
}

// On success p moves behind the escape and the scanner stays put; on failure p stays and the
// scanner moves to the offending character.
ErrorResult Scanner::CheckEscape(const char*& p) {
  const char* at = p + 1;
  if (*at == '\0') {
    MoveTo(at);
    return Error(kUnexpectedEnd);
  }
  if (SimpleEscape(*at) >= 0) {
    p = at + 1;
    return ErrorResult();
  }
  if (*at != 'X') {
    MoveTo(at);
    return Error("Invalid escape sequence at line {}, column {}");
  }
  // The digits are tested in order, so the second is not read when the text ends at the first.
  for (int digit = 1; digit <= 2; ++digit) {
    if (at[digit] == '\0') {
      MoveTo(at + digit);
      return Error(kUnexpectedEnd);
    }
    if (HexValue(at[digit]) < 0) {
      MoveTo(at + digit);
      return Error("Expected hexadecimal digit at line {}, column {}");
    }
  }
  // The X and its two digits are skipped, so \X41 takes four characters and stands for one byte.
  p = at + 3;
  return ErrorResult();
}

ErrorResult Scanner::ScanString(RawLiteral* text) {
  Advance();  // the opening quote
  const char* p = at_;
  uint64_t length = 0;
  while (*p != '"') {
    if (*p == '\0') {
      MoveTo(p);
      return Error(kUnexpectedEnd);
    }
    if (*p == '\\') {
      // Taking the whole escape at once keeps \" from ending the string, and it counts as one
      // byte: ab\n has length 3.
      ErrorResult escape = CheckEscape(p);
      if (!escape.IsOk()) return escape;
    } else {
      ++p;
    }
    ++length;
  }
  // The scanner still stands behind the opening quote here; after MoveTo the start of the body
  // would be lost.
  text->body = at_;
  text->end = p;
  text->length = length;
  MoveTo(p);
  if (length > kMaxLiteralLength) return Error("String length too big at line {}, column {}");
  Advance();  // the closing quote
  return ErrorResult();
}

ErrorResult Scanner::ScanChar(uint8_t* byte) {
  Advance();  // the opening quote
  const char* p = at_;
  if (*p == '\0') return Error(kUnexpectedEnd);
  if (*p == '\\') {
    const char* escape = p;
    ErrorResult checked = CheckEscape(p);
    if (!checked.IsOk()) return checked;
    const RawLiteral raw{escape, p, 1};
    DecodeText(raw, byte);
  } else {
    *byte = static_cast<uint8_t>(*p++);
  }
  MoveTo(p);
  // Exactly one byte is taken, so a character of several UTF-8 bytes fails here at its second
  // byte.
  if (Peek() != '\'') return Error("Expected ''' at line {}, column {}");
  Advance();
  return ErrorResult();
}

ErrorResult Scanner::ScanBlob(RawLiteral* blob) {
  Advance();  // the opening backquote
  const char* p = at_;
  while (*p != '`') {
    if (*p == '\0') {
      MoveTo(p);
      return Error(kUnexpectedEnd);
    }
    if (HexValue(*p) < 0) {
      MoveTo(p);
      return Error("Unexpected character (non hex digit) at line {}, column {}");
    }
    ++p;
  }
  const uint64_t digits = static_cast<uint64_t>(p - at_);
  blob->body = at_;
  blob->end = p;
  blob->length = digits / 2;
  MoveTo(p);
  // An odd digit count leaves half a byte; the error points at the closing backquote, where a
  // digit is missing.
  if (digits % 2 != 0) return Error("Expected '`' at line {}, column {}");
  if (blob->length > kMaxLiteralLength) return Error("BLOB size too big at line {}, column {}");
  Advance();  // the closing backquote
  return ErrorResult();
}

ErrorResult Scanner::ScanWidePrefix(char* quote) {
  const Mark mark = Save();
  Advance();  // the L
  SkipWhiteSpace();
  if (Peek() == '"' || Peek() == '\'') {
    *quote = Peek();
    // The scanner is left on the quote, which ScanString and ScanChar step over themselves.
    return ErrorResult();
  }
  Restore(mark);
  return Error("Unexpected 'L' at line {}, column {}");
}

// Needs a body that passed CheckEscape: an escape that is not simple is taken as X with two
// digits. It writes text.length bytes and no terminator.
void DecodeText(const RawLiteral& text, uint8_t* out) {
  for (const char* p = text.body; p < text.end;) {
    if (*p != '\\') {
      *out++ = static_cast<uint8_t>(*p++);
      continue;
    }
    const int simple = SimpleEscape(p[1]);
    if (simple >= 0) {
      *out++ = static_cast<uint8_t>(simple);
      p += 2;
    } else {
      *out++ = static_cast<uint8_t>(16 * HexValue(p[2]) + HexValue(p[3]));
      p += 4;
    }
  }
}

void DecodeBlob(const RawLiteral& blob, uint8_t* out) {
  for (uint64_t i = 0; i < blob.length; ++i) {
    out[i] = static_cast<uint8_t>(16 * HexValue(blob.body[2 * i]) + HexValue(blob.body[2 * i + 1]));
  }
}

// With out null the room passed on is 0 and units receives the count the conversion reports;
// otherwise units must hold the room in out beforehand. On failure units keeps its old value, as
// the conversion works on a copy.
uint32_t WidenUtf8(const uint8_t* bytes, uint64_t length, char16_t* out, uint64_t* units) {
  if (length == 0) {
    *units = 0;
    return 0;
  }
  uint64_t count = out != nullptr ? *units : 0;
  const CX::Result converted =
      CX::Str::UTF8ToWideBuffer(reinterpret_cast<const char*>(bytes), static_cast<int64_t>(length), out, count);
  if (!converted.IsOk()) return converted.code;
  *units = count;
  return 0;
}

}  // namespace Z::Expr
