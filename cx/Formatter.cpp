/*
 * Turns a format string and an array of typed arguments into text and hands that text to a target
 * in chunks. FormatArgs drives the work: literal runs go straight into a FormatBuffer, while each
 * placeholder passes through ParseSpec for its layout, Render for its characters and AppendPadded
 * for its width. The buffer calls Deliver on the target whenever a chunk fills, so part of the
 * text may have been delivered before a later placeholder fails. Flush must come before Finish,
 * since the last partial chunk is still in the buffer until then. Functions returning uint32_t use
 * 0 for success, except the digit helpers, which return a count.
 */
#include "cx/Formatter.h"

#include <double-conversion/double-to-string.h>

#include <cmath>
#include <cstring>

#include "platform/TextConversion.h"

namespace CX::Str {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The two digits of n stand at 2 * n, so 42 is read from offsets 84 and 85. WriteDecimal depends
// on every entry being exactly two characters wide.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `digits` hexadecimal digits of a value, most significant first, and a terminator.
uint32_t WriteHex(uint64_t value, uint32_t digits, bool upper, char* scratch, uint64_t size, uint64_t& length) {
  if (size < digits + 1u) return 6;
  const char* table = upper ? kUpperDigits : kLowerDigits;
  // Filling from the right keeps leading zeros: 0x1F with 4 digits gives "001f". Bits above the
  // requested digits are dropped.
  for (uint32_t i = digits; i > 0; --i) {
    scratch[i - 1] = table[value & 0xF];
    value >>= 4;
  }
  scratch[digits] = '\0';
  length = digits;
  return 0;
}

// Writes an unsigned value in decimal, with a sign in front when asked, and a terminator.
uint32_t WriteSignedDecimal(uint64_t magnitude, bool negative, char* scratch, uint64_t size, uint64_t& length) {
  // The digit count is needed before writing, both for the size check and because WriteDecimal
  // fills backwards. For -42 it is 2, total is 3, and the scratch area must hold 4 characters.
  const uint32_t digits = DecimalDigits(magnitude);
  const uint64_t total = digits + (negative ? 1u : 0u);
  if (size < total + 1) return 6;
  char* p = scratch;
  if (negative) *p++ = '-';
  WriteDecimal(magnitude, p, digits);
  scratch[total] = '\0';
  length = total;
  return 0;
}

// Renders an integer kind: decimal, or the full width of its type in hexadecimal.
uint32_t WriteInteger(uint64_t bits, bool negative, uint32_t hexDigits, uint32_t hexMode, char* scratch,
                      uint64_t size, uint64_t& length) {
  if (hexMode != FormatSpec::kNoHex) {
    return WriteHex(bits, hexDigits, hexMode == FormatSpec::kUpperHex, scratch, size, length);
  }
  // Unsigned negation wraps modulo 2^64, so it also works for the lowest int64_t: its bits are
  // 2^63 and 0 - 2^63 is again 2^63. Negating the signed value there would overflow.
  const uint64_t magnitude = negative ? 0 - bits : bits;
  return WriteSignedDecimal(magnitude, negative, scratch, size, length);
}

const double_conversion::DoubleToStringConverter& DoubleConverter() {
  // Without flags a precision of 0 leaves no trailing point and a positive exponent gets no "+".
  // The numbers after 'E' affect only the shortest and precision modes, not the ToFixed and
  // ToExponential calls used here.
  static const double_conversion::DoubleToStringConverter converter(
      double_conversion::DoubleToStringConverter::NO_FLAGS, "#", "*", 'E', -6, 21, 0, 0);
  return converter;
}

// Converts a wide text to UTF-8 straight into the scratch area: no allocation, and a form of
// more than size - 1 bytes fails.
uint32_t WideToScratch(const char16_t* text, char* scratch, uint64_t size, uint64_t& length) {
  // The length of -1 makes the call convert up to and including the terminator, so the returned
  // count contains it. An empty text therefore returns 1, and anything below 1 is a failure.
  const int32_t written = Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, -1, scratch,
                                                        static_cast<int32_t>(size), nullptr, nullptr);
  if (written < 1) return 16;
  length = static_cast<uint64_t>(written) - 1;  // without the terminator
  return 0;
}

// Renders one argument into the scratch area, or points at a narrow text in place.
uint32_t Render(const FormatArg& arg, const FormatSpec& layout, char* scratch, const char*& text, uint64_t& length) {
  text = scratch;
  switch (arg.kind) {
    case FormatArg::Kind::Text:
      // The text is used where it lies, so its length is not bound by the scratch size. A length
      // other than kMeasure is taken as given and needs no terminator.
      text = arg.text != nullptr ? arg.text : "";
      length = arg.length == FormatArg::kMeasure ? std::strlen(text) : arg.length;
      return 0;
    case FormatArg::Kind::Wide:
      return WideToScratch(arg.wide, scratch, kFormatScratch, length);
    case FormatArg::Kind::WChar: {
      // The terminator makes the single unit a text for WideToScratch; a unit of 0 renders as an
      // empty text.
      const char16_t unit[2] = {arg.wchar, 0};
      return WideToScratch(unit, scratch, kFormatScratch, length);
    }
    case FormatArg::Kind::Bool:
      return FormatValue(arg.boolean, layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::U8:
      // The cast picks the FormatValue overload, and with it the hexadecimal width: 10 shows as
      // "0a" for U8 but as "0000000a" for U32.
      return FormatValue(static_cast<uint8_t>(arg.u), layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::U16:
      return FormatValue(static_cast<uint16_t>(arg.u), layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::U32:
      return FormatValue(static_cast<uint32_t>(arg.u), layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::I32:
      return FormatValue(static_cast<int32_t>(arg.i), layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::U64:
      return FormatValue(arg.u, layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::I64:
      return FormatValue(arg.i, layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::Pointer:
      return FormatValue(arg.pointer, layout.hexMode, scratch, kFormatScratch, length);
    case FormatArg::Kind::Double:
      // Precision is used only for this kind, and the hexadecimal mode is ignored here.
      return DoubleToFixed(arg.d, scratch, kFormatScratch, layout.precision, length) ? 0 : 16;
  }
  return 16;
}

// Appends a rendered text with its padding.
uint32_t AppendPadded(FormatBuffer& buffer, const FormatSpec& layout, const char* text, uint64_t length) {
  // Width is a minimum, so longer text is never cut. Returning here also keeps the subtraction
  // below from wrapping. Lengths count bytes, so a two-byte UTF-8 character takes up two columns
  // of the width.
  if (length >= layout.width) return buffer.Append(text, length);
  const uint64_t pad = layout.width - length;
  uint64_t before = pad;
  uint64_t after = 0;
  if (layout.alignment == FormatSpec::kLeft) {
    before = 0;
    after = pad;
  } else if (layout.alignment == FormatSpec::kCentre) {
    // An odd remainder goes in front: a pad of 5 becomes 3 before and 2 after.
    after = pad / 2;
    before = pad - after;
  }
  if (uint32_t rc = buffer.AppendFill(layout.fill, before)) return rc;
  if (uint32_t rc = buffer.Append(text, length)) return rc;
  return buffer.AppendFill(layout.fill, after);
}

// Appends the text that stands for a missing argument.
uint32_t AppendMissing(FormatBuffer& buffer, uint64_t number, char* scratch) {
  // The number is written after "{?" and its terminator is then overwritten by the closing "?".
  // For number 7 the length is 1, and the 5 characters "{?7?}" are appended.
  uint64_t length = 0;
  scratch[0] = '{';
  scratch[1] = '?';
  FormatValue(number, FormatSpec::kNoHex, scratch + 2, kFormatScratch - 2, length);
  scratch[2 + length] = '?';
  scratch[3 + length] = '}';
  return buffer.Append(scratch, length + 4);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the layout after the argument number, up to and including the closing "}".
// Returns false for a malformed placeholder.
bool ParseSpec(const char*& p, FormatSpec& layout) {
  // The parts are optional but their order is fixed: hexadecimal letter, alignment, quoted fill,
  // width, precision. "{1:x:>'0'8}" shows a uint8_t of 0xAB as "000000ab". On failure p stays
  // where parsing stopped.
  if (*p == ':') {
    ++p;
    if (*p == 'x' || *p == 'X') {
      layout.hexMode = *p == 'x' ? FormatSpec::kLowerHex : FormatSpec::kUpperHex;
      ++p;
      // More layout after the letter needs a second colon: "{:x:8}" is accepted, "{:x8}" is
      // malformed.
      if (*p == ':') {
        ++p;
      } else if (*p != '}') {
        return false;
      }
    }
    if (*p == '<' || *p == '>' || *p == '|') {
      layout.alignment = *p == '<' ? FormatSpec::kLeft : *p == '>' ? FormatSpec::kRight : FormatSpec::kCentre;
      ++p;
    }
    if (*p == '\'') {
      // Testing p[1] first keeps p[2] from being read past the terminator. The fill is a single
      // byte, so a multi-byte UTF-8 character fails here, while '}' is a valid fill.
      if (p[1] == '\0' || p[2] != '\'') return false;
      layout.fill = p[1];
      p += 3;
    }
    // Width and precision wrap modulo 2^32, as 32-bit fields do.
    while (IsDigit(*p)) layout.width = layout.width * 10 + static_cast<uint32_t>(*p++ - '0');
    if (*p == '.') {
      ++p;
      // A point without digits after it means precision 0.
      layout.precision = 0;
      while (IsDigit(*p)) layout.precision = layout.precision * 10 + static_cast<uint32_t>(*p++ - '0');
    }
  }
  if (*p != '}') return false;
  ++p;
  return true;
}

}  // namespace

// A full chunk is delivered at once, so count_ is below kChunk whenever the loop starts a round
// and each round moves at least one byte.
uint32_t FormatBuffer::AppendSlow(const char* bytes, size_t length) {
  while (length > 0) {
    const size_t take = length < kChunk - count_ ? length : kChunk - count_;
    std::memcpy(data_ + count_, bytes, take);
    count_ += take;
    bytes += take;
    length -= take;
    if (count_ == kChunk) {
      if (uint32_t rc = DeliverChunk()) return rc;
    }
  }
  return 0;
}

// A count of 0 appends nothing, which AppendPadded relies on for the side without padding.
uint32_t FormatBuffer::AppendFill(char fill, uint64_t count) {
  while (count > 0) {
    const uint64_t room = kChunk - count_;
    const size_t take = static_cast<size_t>(count < room ? count : room);
    std::memset(data_ + count_, fill, take);
    count_ += take;
    count -= take;
    if (count_ == kChunk) {
      if (uint32_t rc = DeliverChunk()) return rc;
    }
  }
  return 0;
}

uint32_t FormatBuffer::Flush() {
  if (count_ == 0) return 0;
  return DeliverChunk();
}

uint32_t FormatBuffer::DeliverChunk() {
  // For a full chunk this writes data_[kChunk], so the array needs one character beyond kChunk.
  data_[count_] = '\0';
  const size_t length = count_;
  // The count is reset before delivery, so a chunk the target refuses is dropped and not sent
  // again.
  count_ = 0;
  return target_.Deliver(data_, length);
}

uint32_t FormatValue(bool value, uint32_t, char* scratch, uint64_t size, uint64_t& length) {
  const char* text = value ? "true" : "false";
  const uint64_t n = value ? 4 : 5;
  if (size < n + 1) return 6;
  std::memcpy(scratch, text, n + 1);
  length = n;
  return 0;
}

uint32_t FormatValue(uint8_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length) {
  return WriteInteger(value, false, 2, hexMode, scratch, size, length);
}

uint32_t FormatValue(uint16_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length) {
  return WriteInteger(value, false, 4, hexMode, scratch, size, length);
}

uint32_t FormatValue(uint32_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length) {
  return WriteInteger(value, false, 8, hexMode, scratch, size, length);
}

uint32_t FormatValue(int32_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length) {
  // Hexadecimal shows the 32-bit two's-complement pattern.
  const uint64_t bits = hexMode != FormatSpec::kNoHex ? static_cast<uint32_t>(value)
                                                      : static_cast<uint64_t>(static_cast<int64_t>(value));
  // In decimal the value was sign-extended to 64 bits, which WriteInteger's 64-bit negation needs:
  // -1 becomes 2^64 - 1 and negates to 1.
  return WriteInteger(bits, value < 0, 8, hexMode, scratch, size, length);
}

uint32_t FormatValue(uint64_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length) {
  return WriteInteger(value, false, 16, hexMode, scratch, size, length);
}

uint32_t FormatValue(int64_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length) {
  return WriteInteger(static_cast<uint64_t>(value), value < 0, 16, hexMode, scratch, size, length);
}

// Pointers are hexadecimal in every mode, with capitals unless lower case is asked for. The bytes
// are taken in memory order, so on a little-endian machine the lowest byte comes first.
uint32_t FormatValue(const void* value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length) {
  unsigned char bytes[sizeof(value)];
  std::memcpy(bytes, &value, sizeof(value));
  const uint64_t digits = 2 * sizeof(value);
  if (size < digits + 1) return 6;
  const char* table = hexMode == FormatSpec::kLowerHex ? kLowerDigits : kUpperDigits;
  for (size_t i = 0; i < sizeof(value); ++i) {
    scratch[2 * i] = table[bytes[i] >> 4];
    scratch[2 * i + 1] = table[bytes[i] & 0xF];
  }
  scratch[digits] = '\0';
  length = digits;
  return 0;
}

// Each round settles up to four digits with one division. For 123456 the first round leaves 12 and
// a count of 5, and the second returns 6; 0 counts as one digit.
uint32_t DecimalDigits(uint64_t value) {
  uint32_t digits = 1;
  for (;;) {
    if (value < 10) return digits;
    if (value < 100) return digits + 1;
    if (value < 1000) return digits + 2;
    if (value < 10000) return digits + 3;
    value /= 10000;
    digits += 4;
  }
}

// Fills the buffer from its end, two digits per division, and adds no terminator. A nonzero
// `digits` must be the exact count, because it fixes where the last digit goes. 12345 writes "45",
// then "23", then "1".
uint32_t WriteDecimal(uint64_t value, char* buffer, uint32_t digits) {
  if (digits == 0) digits = DecimalDigits(value);
  char* p = buffer + digits;
  while (value >= 100) {
    const size_t pair = static_cast<size_t>(value % 100) * 2;
    value /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  if (value >= 10) {
    const size_t pair = static_cast<size_t>(value) * 2;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return digits;
}

bool DoubleToFixed(double value, char* scratch, uint64_t size, uint32_t precision, uint64_t& length) {
  // The longest rendering is an exponential one: sign, 121 digits, point, "E", sign, 3 digits.
  char local[160];
  double_conversion::StringBuilder builder(local, sizeof(local));
  bool done;
  if (std::isnan(value)) {
    builder.AddCharacter('*');
    done = true;
  } else if (std::isinf(value)) {
    builder.AddString(value < 0 ? "-#" : "#");
    // ToFixed accepts at most 60 digits before the point, so larger values, and precisions from 61
    // to 120, take the exponential form: 1e60 with precision 2 gives "1.00E60". A precision above
    // 120 fails.
    done = true;
  } else if (precision <= 60 && value > -1e60 && value < 1e60) {
    done = DoubleConverter().ToFixed(value, static_cast<int>(precision), &builder);
  } else if (precision <= 120) {
    done = DoubleConverter().ToExponential(value, static_cast<int>(precision), &builder);
  } else {
    done = false;
  }
  // The position must be read before Finalize, after which the builder can no longer be asked for
  // it.
  const int n = builder.position();
  builder.Finalize();
  if (!done || static_cast<uint64_t>(n) + 1 > size) return false;
  std::memcpy(scratch, local, static_cast<size_t>(n) + 1);
  length = static_cast<uint64_t>(n);
  return true;
}

uint32_t FormatArgs(FormatTarget& target, const char* format, const FormatArg* args, size_t count) {
  if (format == nullptr) return 16;
  FormatBuffer buffer(target);
  char scratch[kFormatScratch];
  uint64_t counter = 0;
  const char* p = format;
  for (;;) {
    const char* run = p;
    while (*p != '\0' && *p != '{') ++p;
    if (p != run) {
      if (uint32_t rc = buffer.Append(run, static_cast<size_t>(p - run))) return rc;
    }
    if (*p == '\0') break;
    ++p;
    // "{{" stands for one literal brace. A "}" outside a placeholder is ordinary text and needs no
    // doubling.
    if (*p == '{') {
      if (uint32_t rc = buffer.Append("{", 1)) return rc;
      ++p;
      continue;
    }
    uint64_t number = 0;
    if (IsDigit(*p)) {
      while (IsDigit(*p)) number = number * 10 + static_cast<uint64_t>(*p++ - '0');
    } else {
      // Only placeholders without a number advance the counter, so "{} {2} {}" uses arguments 1, 2
      // and 2.
      number = ++counter;
    }
    FormatSpec layout;
    if (!ParseSpec(p, layout)) return 16;
    // Numbers start at 1. A number with no argument is shown in the text and is not an error; its
    // layout must still parse but is not applied.
    if (number == 0 || number > count) {
      if (uint32_t rc = AppendMissing(buffer, number, scratch)) return rc;
      continue;
    }
    const char* text = nullptr;
    uint64_t length = 0;
    // The scratch area is reused by every placeholder, so the rendered text has to be appended
    // before the next one is rendered. Any rendering failure is returned as 16.
    if (Render(args[number - 1], layout, scratch, text, length) != 0) return 16;
    if (uint32_t rc = AppendPadded(buffer, layout, text, length)) return rc;
  }
  if (uint32_t rc = buffer.Flush()) return rc;
  return target.Finish();
}

namespace Detail {

uint32_t FixedTextTarget::Deliver(const char* bytes, size_t length) {
  // used_ never passes the capacity, so the subtraction cannot wrap. A chunk is copied whole or
  // refused with 10.
  if (length > out_.capacity - used_) return 10;
  std::memcpy(out_.text + used_, bytes, length);
  used_ += length;
  return 0;
}

uint32_t FixedTextTarget::Finish() {
  // With used_ at most equal to the capacity, this lands at the latest in the extra character kept
  // for the terminator. It also runs when nothing was delivered, leaving an empty text.
  out_.text[used_] = '\0';
  return 0;
}

uint32_t StreamTarget::Deliver(const char* bytes, size_t length) {
  uint64_t written = 0;
  const Result result = out_.Write(bytes, length, written);
  if (result.code != 0) return result.code;
  // A stream may report success for a short write, as FileOutputStream does, so the count is
  // compared as well.
  return written == length ? 0 : 11;
}

}  // namespace Detail

}  // namespace CX::Str
