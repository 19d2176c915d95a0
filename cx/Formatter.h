#pragma once
// The foundation's positional formatter: "Failed to load DLL '{1}'", "{2:X}", "{1:|'*'6}",
// "{3:.5}". Placeholders are {[n][:[x|X][:]][<|>|'|'][fill][width][.precision]}; "{{" is a
// literal brace; a missing argument prints as {?n?}. Output goes through a 4096-character
// chunk on the stack into a growable string, a fixed text field or an output stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "cx/FixedText.h"
#include "cx/IOutputStream.h"

namespace CX::Str {

// The layout of one placeholder: hex mode, fill, alignment, width and precision.
struct FormatSpec {
  enum : uint32_t { kLeft = 0, kRight = 1, kCentre = 2 };
  enum : uint32_t { kNoHex = 0, kLowerHex = 1, kUpperHex = 2 };

  char fill = ' ';
  uint32_t width = 0;
  uint32_t precision = 6;
  uint32_t alignment = kRight;
  uint32_t hexMode = kNoHex;
};

// Where the formatted text goes. Deliver receives each full chunk and the last partial one;
// Finish runs once after a successful expansion.
class FormatTarget {
 public:
  virtual uint32_t Deliver(const char* bytes, size_t length) = 0;
  virtual uint32_t Finish() { return 0; }

 protected:
  ~FormatTarget() = default;
};

// The chunk through which all output passes.
class FormatBuffer {
 public:
  static constexpr size_t kChunk = 4096;

  explicit FormatBuffer(FormatTarget& target) : target_(target) {}

  // Appends bytes, delivering the chunk each time it reaches 4096 characters.
  uint32_t Append(const char* bytes, size_t length) {
    if (length < kChunk - count_) {
      __builtin_memcpy(data_ + count_, bytes, length);
      count_ += length;
      return 0;
    }
    return AppendSlow(bytes, length);
  }
  // Appends `count` copies of one character.
  uint32_t AppendFill(char fill, uint64_t count);
  // Delivers what is left in the chunk.
  uint32_t Flush();

 private:
  uint32_t AppendSlow(const char* bytes, size_t length);
  uint32_t DeliverChunk();

  FormatTarget& target_;
  size_t count_ = 0;
  char data_[kChunk + 1];
};

// One argument, its kind fixed where the formatter is called.
struct FormatArg {
  enum class Kind : uint8_t { Text, Wide, WChar, Bool, U8, U16, U32, I32, U64, I64, Pointer, Double };
  static constexpr size_t kMeasure = static_cast<size_t>(-1);

  Kind kind;
  union {
    const char* text;
    const char16_t* wide;
    char16_t wchar;
    bool boolean;
    uint64_t u;
    int64_t i;
    const void* pointer;
    double d;
  };
  size_t length = kMeasure;  // narrow text only
};

// Scratch space for one rendered argument.
constexpr uint64_t kFormatScratch = 8192;

// The value writers: render one value into a scratch buffer. 0, or 6 when the digits and a
// terminator do not fit. Hexadecimal renderings have the type's full width.
uint32_t FormatValue(bool value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);
uint32_t FormatValue(uint8_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);
uint32_t FormatValue(uint16_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);
uint32_t FormatValue(uint32_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);
uint32_t FormatValue(int32_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);
uint32_t FormatValue(uint64_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);
uint32_t FormatValue(int64_t value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);
// Pointers are always hexadecimal, their bytes in memory order; upper case unless "x".
uint32_t FormatValue(const void* value, uint32_t hexMode, char* scratch, uint64_t size, uint64_t& length);

// The number of decimal digits of a value.
uint32_t DecimalDigits(uint64_t value);
// Writes the decimal digits of a value (no terminator); `digits` 0 means count them first.
// Returns the number of digits written.
uint32_t WriteDecimal(uint64_t value, char* buffer, uint32_t digits);

// Renders a double: "*" for NaN, "#" and "-#" for the infinities, fixed notation with
// `precision` digits when the precision is at most 60 and |value| < 1e60, else exponential
// notation ("1.000000E60"). False when the precision is above 120 outside the fixed range.
bool DoubleToFixed(double value, char* scratch, uint64_t size, uint32_t precision, uint64_t& length);

// The formatter over an argument array; the variadic forms below build the array.
uint32_t FormatArgs(FormatTarget& target, const char* format, const FormatArg* args, size_t count);

namespace Detail {

template <typename T>
struct IsNarrowString : std::false_type {};
template <typename Traits, typename Alloc>
struct IsNarrowString<std::basic_string<char, Traits, Alloc>> : std::true_type {};
template <typename T>
struct IsWideString : std::false_type {};
template <typename Traits, typename Alloc>
struct IsWideString<std::basic_string<char16_t, Traits, Alloc>> : std::true_type {};

// Maps a C++ argument type to its kind.
template <typename T>
FormatArg MakeArg(const T& value) {
  using D = std::remove_cv_t<std::decay_t<T>>;
  FormatArg a;
  if constexpr (std::is_same_v<D, wchar_t> || std::is_same_v<D, char32_t> ||
                std::is_same_v<D, wchar_t*> || std::is_same_v<D, const wchar_t*>) {
    static_assert(sizeof(D) == 0, "wide text is char16_t");
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::Kind::Bool;
    a.boolean = value;
  } else if constexpr (std::is_same_v<D, char16_t>) {
    a.kind = FormatArg::Kind::WChar;
    a.wchar = value;
  } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    a.kind = FormatArg::Kind::Text;
    a.text = value;
  } else if constexpr (std::is_same_v<D, std::string_view> || IsNarrowString<D>::value) {
    a.kind = FormatArg::Kind::Text;
    a.text = value.data();
    a.length = value.size();
  } else if constexpr (std::is_same_v<D, char16_t*> || std::is_same_v<D, const char16_t*>) {
    a.kind = FormatArg::Kind::Wide;
    a.wide = value;
  } else if constexpr (IsWideString<D>::value) {
    a.kind = FormatArg::Kind::Wide;
    a.wide = value.c_str();
  } else if constexpr (std::is_pointer_v<D> || std::is_same_v<D, std::nullptr_t>) {
    a.kind = FormatArg::Kind::Pointer;
    a.pointer = value;
  } else if constexpr (std::is_same_v<D, double> || std::is_same_v<D, float>) {
    a.kind = FormatArg::Kind::Double;
    a.d = value;
  } else if constexpr (std::is_same_v<D, unsigned char>) {
    a.kind = FormatArg::Kind::U8;
    a.u = value;
  } else if constexpr (std::is_same_v<D, unsigned short>) {
    a.kind = FormatArg::Kind::U16;
    a.u = value;
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D> && sizeof(D) == 4) {
    a.kind = FormatArg::Kind::U32;
    a.u = value;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D> && sizeof(D) == 4) {
    a.kind = FormatArg::Kind::I32;
    a.i = value;
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D> && sizeof(D) == 8) {
    a.kind = FormatArg::Kind::U64;
    a.u = value;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D> && sizeof(D) == 8 &&
                       !std::is_same_v<D, char>) {
    a.kind = FormatArg::Kind::I64;
    a.i = value;
  } else {
    static_assert(sizeof(D) == 0, "the formatter has no kind for this argument type");
  }
  return a;
}

// Appends each chunk to a growable narrow string.
template <typename S>
class StringTarget final : public FormatTarget {
 public:
  explicit StringTarget(S& out) : out_(out) {}
  uint32_t Deliver(const char* bytes, size_t length) override {
    try {
      out_.append(bytes, length);
    } catch (...) {
      return 22;
    }
    return 0;
  }

 private:
  S& out_;
};

// Stores the whole expansion at the start of a fixed field, or fails with 10.
class FixedTextTarget final : public FormatTarget {
 public:
  explicit FixedTextTarget(FixedText out) : out_(out) {}
  uint32_t Deliver(const char* bytes, size_t length) override;
  uint32_t Finish() override;

 private:
  FixedText out_;
  uint64_t used_ = 0;
};

// Writes each chunk through an output stream; a short write counts as failed (11).
class StreamTarget final : public FormatTarget {
 public:
  explicit StreamTarget(IO::IOutputStream& out) : out_(out) {}
  uint32_t Deliver(const char* bytes, size_t length) override;

 private:
  IO::IOutputStream& out_;
};

template <typename... Args>
uint32_t FormatTo(FormatTarget& target, const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(target, format, nullptr, 0);
  } else {
    const FormatArg array[] = {MakeArg(args)...};
    return FormatArgs(target, format, array, sizeof...(Args));
  }
}

}  // namespace Detail

// Appends the expansion to a narrow string (text already in it stays in front).
// 0, 16 for a malformed placeholder or an argument that cannot be rendered, 22 when the
// string cannot grow.
template <typename Traits, typename Alloc, typename... Args>
uint32_t Format(std::basic_string<char, Traits, Alloc>& out, const char* format, const Args&... args) {
  Detail::StringTarget<std::basic_string<char, Traits, Alloc>> target(out);
  return Detail::FormatTo(target, format, args...);
}

// Stores the terminated expansion in a fixed field; 10 when it is longer than the capacity.
template <typename... Args>
uint32_t Format(FixedText out, const char* format, const Args&... args) {
  Detail::FixedTextTarget target(out);
  return Detail::FormatTo(target, format, args...);
}

// Writes the expansion to a stream in chunks; a failed write ends with its code.
template <typename... Args>
uint32_t Format(IO::IOutputStream& out, const char* format, const Args&... args) {
  Detail::StreamTarget target(out);
  return Detail::FormatTo(target, format, args...);
}

}  // namespace CX::Str
