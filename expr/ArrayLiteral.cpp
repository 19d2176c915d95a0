/*
 * Parses a literal such as "[3,1,3]" into an op node holding sorted, distinct elements of one
 * kind. Parse walks the text and lets a Read method scan each element and pass it to Admit, which
 * takes the array's kind from the first element and turns down others. Text and blob bytes gather
 * in one pool that elements refer to by offset. At the closing bracket Finish applies signs,
 * sorts, drops duplicates, checks the size and builds the node, in that order.
 */
#include "expr/ArrayLiteral.h"

#include <algorithm>
#include <cstring>

#include "expr/Bytecode.h"
#include "expr/ScratchArray.h"
#include "expr/SyntaxError.h"

namespace Z::Expr {
namespace {

// Also the largest count that BuildNode's uint16_t count and loop index can hold.
constexpr uint64_t kMaxElements = 65535;
constexpr uint64_t kLargestInt64Literal = 0x7FFFFFFF;
constexpr const char* kNoMemory = "Failed to allocate memory";

enum class Kind : uint8_t { kNone, kNumbers, kChars, kWChars, kStrings, kWStrings, kBlobs };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNumbers: return "numbers";
    case Kind::kChars: return "chars";
    case Kind::kWChars: return "wchars";
    case Kind::kStrings: return "strings";
    case Kind::kWStrings: return "wstrings";
    case Kind::kBlobs: return "blobs";
    default: return "";
  }
}

struct Element {
  // An offset rather than a pointer, because the pool's bytes may move when it grows. A negative
  // number stays a magnitude until Finish.
  uint64_t value;   // a number's magnitude, a char's byte, a wchar's unit, or a text's pool offset
  uint64_t order;   // place in the text: of equal elements the first is kept
  uint32_t length;  // texts and blobs: bytes, or units for wstrings
  bool negative;
};

// Three-way comparisons in each array's order.
int Compare(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int CompareSigned(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareNarrowTexts(const char* a, const char* b) {
  const int order = std::strcmp(a, b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Orders by unit value, not by code point: a surrogate pair, starting at 0xD800 or above, sorts
// before U+FF41. Both texts must end in a zero unit, which ReadText appends.
int CompareWideTexts(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

class ArrayParser {
 public:
  ArrayParser(Scanner& scanner, Nano::Environment* environment)
      : scanner_(scanner), environment_(environment), elements_(environment), pool_(environment) {}

  ErrorResult Parse(OpNode** node);

 private:
  ErrorResult ReadNumber();
  ErrorResult ReadChar(bool wide);
  ErrorResult ReadText(bool wide);
  ErrorResult ReadBlob();
  // Keeps one element after checking that it is of the array's kind.
  ErrorResult Admit(Kind kind, Element element);
  ErrorResult Finish(OpNode** node);
  // Sorts by the array's order, then by place, and keeps the first of every run of equals.
  void SortUnique();
  int CompareElements(const Element& a, const Element& b) const;
  OpNode* BuildNode();

  Scanner& scanner_;
  Nano::Environment* environment_;
  Kind kind_ = Kind::kNone;
  // Set by any number with a fraction but reported only by Finish, so in "[1.5,'a']" the mixing
  // error comes first.
  bool fraction_ = false;
  bool unsigned_ = false;  // numbers: every element so far is a uint64
  ScratchArray<Element, 16> elements_;
  ScratchArray<uint8_t, 256> pool_;  // texts and blobs, strings with NUL, wstrings aligned with 2-byte NUL
};

// Expects the scanner on the opening bracket and leaves it behind the closing one on success. A
// trailing comma is accepted, so "[1,]" is "[1]", while "[,]" keeps no element and fails in
// Finish.
ErrorResult ArrayParser::Parse(OpNode** node) {
  scanner_.Advance();  // the "["
  for (;;) {
    scanner_.SkipWhiteSpace();
    const char c = scanner_.Peek();
    ErrorResult read;
    if (c == '\0') return scanner_.Error("Unexpected end at line {}, column {}");
    if (c == ']') {
      scanner_.Advance();
      return Finish(node);
    }
    if (c == '+' || c == '-' || IsDigit(c)) {
      read = ReadNumber();
    } else if (c == '\'') {
      read = ReadChar(false);
    } else if (c == '"') {
      read = ReadText(false);
    } else if (c == '`') {
      read = ReadBlob();
    } else if (c == 'L') {
      char quote = 0;
      read = scanner_.ScanWidePrefix(&quote);
      if (read.IsOk()) read = quote == '"' ? ReadText(true) : ReadChar(true);
    }
    // Any other character makes an empty place: "[1,,2]" is "[1,2]".
    if (!read.IsOk()) return read;
    scanner_.SkipWhiteSpace();
    // A character no branch took is still unread and is met again here: a comma passes as an empty
    // place, but the x of "[x]" ends in "Unexpected char".
    const char next = scanner_.Peek();
    if (next == '\0') return scanner_.Error("Unexpected end at line {}, column {}");
    if (next == ']') {
      scanner_.Advance();
      return Finish(node);
    }
    if (next != ',') return scanner_.Error("Unexpected char at line {}, column {}");
    scanner_.Advance();
  }
}

ErrorResult ArrayParser::ReadNumber() {
  NumberLiteral number{};
  ErrorResult scanned = scanner_.ScanSignedNumber(&number);
  if (!scanned.IsOk()) return scanned;
  fraction_ = fraction_ || number.fraction;
  return Admit(Kind::kNumbers, Element{number.value, 0, 0, number.negative});
}

ErrorResult ArrayParser::ReadChar(bool wide) {
  uint8_t byte = 0;
  ErrorResult scanned = scanner_.ScanChar(&byte);
  if (!scanned.IsOk()) return scanned;
  if (!wide) return Admit(Kind::kChars, Element{byte, 0, 0, false});
  char16_t units[2] = {0, 0};
  uint64_t count = 2;
  const uint32_t status = WidenUtf8(&byte, 1, units, &count);
  if (status != 0) return ErrorResult(status);
  if (count == 0) return ErrorResult(19);
  return Admit(Kind::kWChars, Element{units[0], 0, 0, false});
}

ErrorResult ArrayParser::ReadText(bool wide) {
  RawLiteral raw{};
  ErrorResult scanned = scanner_.ScanString(&raw);
  if (!scanned.IsOk()) return scanned;
  uint64_t start = pool_.Size();
  // Units need even offsets. The pool's end can be odd here, since a wide text after narrow ones
  // is decoded before Admit refuses the mix: an end of 3 becomes a start of 4.
  if (wide) start += start % 2;
  // The decoded bytes go in first; a wide text is converted behind them and moved down.
  if (!pool_.Reserve(start + raw.length + 1)) return ErrorResult::FromText(22, kNoMemory);
  DecodeText(raw, pool_.Data() + start);
  if (!wide) {
    pool_[start + raw.length] = 0;
    pool_.Resize(start + raw.length + 1);
    return Admit(Kind::kStrings, Element{start, 0, static_cast<uint32_t>(raw.length), false});
  }
  uint64_t units = 0;
  // The pass without a buffer only measures the units, so that the pool can be grown before the
  // real conversion.
  uint32_t status = WidenUtf8(pool_.Data() + start, raw.length, nullptr, &units);
  if (status != 0) return ErrorResult(status);
  // Rounded up to an even offset as well. With start 4 and three ASCII bytes this is 8: the units
  // fill bytes 8 to 13, move down to 4 to 9, get their zeros at 10 and 11, and the pool ends at
  // 12. Source and target overlap, hence memmove.
  const uint64_t converted = start + raw.length + (raw.length % 2);
  if (!pool_.Reserve(converted + 2 * units + 2)) return ErrorResult::FromText(22, kNoMemory);
  status = WidenUtf8(pool_.Data() + start, raw.length, reinterpret_cast<char16_t*>(pool_.Data() + converted), &units);
  if (status != 0) return ErrorResult(status);
  std::memmove(pool_.Data() + start, pool_.Data() + converted, 2 * units);
  pool_[start + 2 * units] = 0;
  pool_[start + 2 * units + 1] = 0;
  pool_.Resize(start + 2 * units + 2);
  return Admit(Kind::kWStrings, Element{start, 0, static_cast<uint32_t>(units), false});
}

ErrorResult ArrayParser::ReadBlob() {
  RawLiteral raw{};
  ErrorResult scanned = scanner_.ScanBlob(&raw);
  if (!scanned.IsOk()) return scanned;
  const uint64_t start = pool_.Size();
  if (!pool_.Reserve(start + raw.length)) return ErrorResult::FromText(22, kNoMemory);
  DecodeBlob(raw, pool_.Data() + start);
  pool_.Resize(start + raw.length);
  return Admit(Kind::kBlobs, Element{start, 0, static_cast<uint32_t>(raw.length), false});
}

ErrorResult ArrayParser::Admit(Kind kind, Element element) {
  if (kind_ != Kind::kNone && kind_ != kind) {
    // A new wide string names no position, all the same.
    if (kind == Kind::kWStrings) return FormatError(5, "Can't mix wstrings with {}", KindName(kind_));
    return FormatError(5, "Can't mix {} with {} at line {}, column {}", KindName(kind), KindName(kind_),
                       scanner_.Line(), scanner_.Column());
  }
  if (kind == Kind::kNumbers) {
    const bool isUnsigned = !element.negative && element.value > kLargestInt64Literal;
    // The first number seeds the flag and a single one that does not qualify clears it for good:
    // "[3000000000,4000000000]" becomes a uint64 array, "[3000000000,1]" an int64 one.
    unsigned_ = (kind_ == Kind::kNone || unsigned_) && isUnsigned;
  }
  kind_ = kind;
  element.order = elements_.Size();
  if (!elements_.Push(element)) return ErrorResult::FromText(22, kNoMemory);
  return ErrorResult();
}

// Relies on Admit having kept a single kind, and for numbers on Finish having applied the signs
// already.
int ArrayParser::CompareElements(const Element& a, const Element& b) const {
  const uint8_t* pool = pool_.Data();
  switch (kind_) {
    case Kind::kNumbers:
      return unsigned_ ? Compare(a.value, b.value)
                       : CompareSigned(static_cast<int64_t>(a.value), static_cast<int64_t>(b.value));
    case Kind::kChars:
      // Chars order as signed bytes, so 0xE9, read as -23, comes before 'a', which is 97.
      return CompareSigned(static_cast<int8_t>(a.value), static_cast<int8_t>(b.value));
    case Kind::kWChars:
      return Compare(a.value, b.value);
    default:
      break;
  }
  // Length decides before content, so "b" sorts ahead of "aa". The comparisons below therefore see
  // only texts or blobs of equal length.
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  if (kind_ == Kind::kStrings) {
    return CompareNarrowTexts(reinterpret_cast<const char*>(pool + a.value), reinterpret_cast<const char*>(pool + b.value));
  }
  if (kind_ == Kind::kWStrings) {
    return CompareWideTexts(reinterpret_cast<const char16_t*>(pool + a.value),
                            reinterpret_cast<const char16_t*>(pool + b.value));
  }
  // Empty blobs are equal without a look at the pool, which may hold no bytes at all; memcmp
  // requires valid pointers even for a length of zero.
  if (a.length == 0) return 0;
  const int order = std::memcmp(pool + a.value, pool + b.value, a.length);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void ArrayParser::SortUnique() {
  Element* first = elements_.Data();
  Element* last = first + elements_.Size();
  std::sort(first, last, [this](const Element& a, const Element& b) {
    const int order = CompareElements(a, b);
    // std::sort is not stable, so the tie on place puts the earliest of equal elements at the head
    // of its run, the one std::unique keeps.
    return order != 0 ? order < 0 : a.order < b.order;
  });
  Element* end = std::unique(first, last, [this](const Element& a, const Element& b) {
    return CompareElements(a, b) == 0;
  });
  elements_.Resize(static_cast<uint64_t>(end - first));
}

// Returns null when scratch memory runs out, which Finish reports as a failed allocation. The
// element count must have passed Finish's limit, or the cast would cut it.
OpNode* ArrayParser::BuildNode() {
  const auto count = static_cast<uint16_t>(elements_.Size());
  if (kind_ == Kind::kStrings || kind_ == Kind::kWStrings || kind_ == Kind::kBlobs) {
    ScratchArray<const void*, 16> texts(environment_);
    ScratchArray<uint16_t, 16> lengths(environment_);
    if (!texts.Reserve(count) || !lengths.Reserve(count)) return nullptr;
    for (uint16_t i = 0; i < count; ++i) {
      // Pointers can be taken now because all elements are read and the pool grows no more.
      texts[i] = pool_.Data() + elements_[i].value;
      lengths[i] = static_cast<uint16_t>(elements_[i].length);
    }
    const uint32_t op = kind_ == Kind::kStrings ? kOpStringArray : kind_ == Kind::kWStrings ? kOpWStringArray : kOpBlobArray;
    return MakeTextArrayNode(environment_, op, texts.Data(), lengths.Data(), count);
  }
  const uint32_t op = kind_ == Kind::kChars ? kOpCharArray
                      : kind_ == Kind::kWChars ? kOpWCharArray
                      : unsigned_ ? kOpUInt64Array : kOpInt64Array;
  const uint32_t width = ArrayElementWidth(op);
  ScratchArray<uint8_t, 128> data(environment_);
  if (!data.Reserve(uint64_t{width} * count)) return nullptr;
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t value = elements_[i].value;
    // Writes the low byte first whatever the host's byte order: 0x20AC in two bytes becomes AC 20.
    for (uint32_t b = 0; b < width; ++b) data[uint64_t{width} * i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return MakeArrayNode(environment_, op, data.Data(), count);
}

ErrorResult ArrayParser::Finish(OpNode** node) {
  // The closing bracket is already consumed, so the errors here carry the position behind it, not
  // that of an element.
  if (elements_.Empty()) return scanner_.Error("Empty arrays are not supported at line {}, column {}");
  if (fraction_) return scanner_.Error("Float not supported at line {}, column {}");
  if (kind_ == Kind::kNumbers) {
    // Negative numbers are stored as the two's complement of their magnitude.
    for (uint64_t i = 0; i < elements_.Size(); ++i) {
      // Has to precede sorting, which compares the stored values as signed: -5 becomes
      // 0xFFFFFFFFFFFFFFFB and so lands below 1. One negative element has already made the array
      // int64.
      if (elements_[i].negative) elements_[i].value = 0 - elements_[i].value;
    }
  }
  SortUnique();
  // Duplicates no longer count at this point: 70000 copies of one number pass as a single element.
  if (elements_.Size() > kMaxElements) return scanner_.Error("Array size too big at line {}, column {}");
  *node = BuildNode();
  if (*node == nullptr) return ErrorResult::FromText(22, kNoMemory);
  return ErrorResult();
}

}  // namespace

// The node is cleared first, so it stays null on every failure and is set only when the whole
// literal was accepted.
ErrorResult ParseArrayLiteral(Scanner& scanner, Nano::Environment* environment, OpNode** node) {
  *node = nullptr;
  ArrayParser parser(scanner, environment);
  return parser.Parse(node);
}

}  // namespace Z::Expr
