/*
 * Converts text between UTF-8 and UTF-16 through the platform's two conversion calls, asking for
 * the size first and converting second. The CX::Str functions that replace a string go through the
 * buffer forms, work in a stack array or, for larger results, a heap block, drop one closing NUL
 * and then assign. WideToUTF8 and the kit's UTF8ToWString call the platform themselves, and the
 * latter fills its output string in place. Nothing is kept between calls, but the text must stay
 * unchanged from sizing to filling.
 */
#include "cx/Utf8Conversion.h"

#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"
#include "platform/TextConversion.h"

namespace CX::Str {
namespace {

constexpr uint64_t kMaxPlatformLength = 0x7FFFFFFF;
// Units of 2 bytes, so this and kStackBytes both put 8000 bytes on the stack.
constexpr uint64_t kStackUnits = 4000;
constexpr uint64_t kStackBytes = 8000;

// A working buffer on the process heap, freed on every path.
template <typename T>
class HeapBuffer {
 public:
  // Nothing is taken for a count of 0, which is what the stack-sized texts pass.
  explicit HeapBuffer(uint64_t count)
      : data_(count > 0 ? static_cast<T*>(std::malloc(count * sizeof(T))) : nullptr) {}
  ~HeapBuffer() { std::free(data_); }
  // A copy would free the same block a second time.
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
  T* get() const { return data_; }

 private:
  T* data_;
};

// Assigns units or bytes to a string, turning a failure to grow into 22.
template <typename S, typename C>
Result Assign(S& out, const C* data, uint64_t count) {
  try {
    out.assign(data, static_cast<size_t>(count));
  } catch (...) {
    // Reports bytes, not elements: 5 units of char16_t give 10.
    return Result::AllocFailed(count * sizeof(C));
  }
  return Result::Ok();
}

// The UTF-8 length to hand to the platform, -1 meaning measured with the terminator.
Result CheckedLength(const char* text, int64_t length, int32_t& platformLength) {
  if (length == -1) {
    // The NUL counts towards the limit, so the longest measured text has 2^31 - 2 bytes before it.
    const uint64_t measured = std::strlen(text) + 1;
    if (measured > kMaxPlatformLength) return Result::Code(7);
    platformLength = static_cast<int32_t>(measured);
    return Result::Ok();
  }
  // The platform counts in 32 bits; a longer text must not be cut silently.
  if (length < 0 || static_cast<uint64_t>(length) > kMaxPlatformLength) return Result::Code(7);
  platformLength = static_cast<int32_t>(length);
  return Result::Ok();
}

}  // namespace

Result UTF8ToWideBuffer(const char* text, int64_t length, char16_t* buffer, uint64_t& count) {
  if (text == nullptr) return Result::Code(16);
  // Answered here because MultiByteToWideChar fails on a length of 0. The result is a lone NUL,
  // hence a count of 1.
  if (length == 0) {
    const uint64_t capacity = count;
    count = 1;
    if (buffer == nullptr) return Result::Ok();
    if (capacity < 1) return Result::Text(6, "Output buffer too small");
    buffer[0] = u'\0';
    return Result::Ok();
  }
  int32_t platformLength = 0;
  Result checked = CheckedLength(text, length, platformLength);
  if (!checked.IsOk()) return checked;
  const int32_t needed = Platform::MultiByteToWideChar(Platform::kCodePageUtf8, 0, text, platformLength, nullptr, 0);
  if (needed < 1) return Result::Formatted(21, "MultiByteToWideChar failed with code {1}", Platform::GetLastError());
  // Read before the next line overwrites it, since `count` carries the capacity in and the size
  // out. A caller refused with 6 thus learns the size it needs.
  const uint64_t capacity = count;
  count = static_cast<uint64_t>(needed);
  if (buffer == nullptr) return Result::Ok();
  if (capacity < count) return Result::Text(6, "Output buffer too small");
  if (Platform::MultiByteToWideChar(Platform::kCodePageUtf8, 0, text, platformLength, buffer, needed) < 1) {
    return Result::Formatted(21, "MultiByteToWideChar failed with code {1}", Platform::GetLastError());
  }
  return Result::Ok();
}

Result WideToUTF8Buffer(const char16_t* text, char* buffer, uint64_t& count) {
  if (text == nullptr) return Result::Code(16);
  // With -1 the terminator is converted too, so even an empty text needs 1 byte and anything below
  // 1 is a failure.
  const int32_t needed =
      Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed < 1) return Result::Formatted(21, "WideCharToMultiByte failed with code {1}", Platform::GetLastError());
  const uint64_t capacity = count;
  count = static_cast<uint64_t>(needed);
  if (buffer == nullptr) return Result::Ok();
  if (capacity < count) return Result::Text(6, "Output buffer too small");
  if (Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, -1, buffer, needed, nullptr, nullptr) < 1) {
    return Result::Formatted(21, "WideCharToMultiByte failed with code {1}", Platform::GetLastError());
  }
  return Result::Ok();
}

Result UTF8ToWide(const char* text, CX::WString& out, uint64_t length) {
  if (text == nullptr) return Result::Code(16);
  if (length == kMeasure) length = std::strlen(text) + 1;  // convert the terminator too
  // Only an explicit 0 gets here. An empty measured text has length 1, converts to a lone NUL and
  // ends up empty further down.
  if (length == 0) {
    out.clear();
    return Result::Ok();
  }
  // Tested before the cast, so `byteLength` is never negative and UTF8ToWideBuffer cannot take it
  // for -1.
  if (length > kMaxPlatformLength) return Result::Code(7);
  const int64_t byteLength = static_cast<int64_t>(length);
  uint64_t count = 0;
  Result sized = UTF8ToWideBuffer(text, byteLength, nullptr, count);
  if (!sized.IsOk()) return sized;
  char16_t stack[kStackUnits];
  char16_t* work = stack;
  // A count of exactly 4000 stays on the stack; 4001 takes 8002 bytes from the heap. The block
  // lives until the function returns, after Assign has copied from it.
  HeapBuffer<char16_t> heap(count > kStackUnits ? count : 0);
  if (count > kStackUnits) {
    if (heap.get() == nullptr) return Result::AllocFailed(count * 2);
    work = heap.get();
  }
  // `count` still holds the size found above and now serves as the capacity.
  Result converted = UTF8ToWideBuffer(text, byteLength, work, count);
  if (!converted.IsOk()) return converted;
  // At most one NUL goes: three bytes "ab" and NUL give 2 units, while a second NUL after them
  // would leave 3.
  if (count > 0 && work[count - 1] == u'\0') --count;
  return Assign(out, work, count);
}

Result WideToUTF8String(const char16_t* text, CX::String& out) {
  uint64_t count = 0;
  Result sized = WideToUTF8Buffer(text, nullptr, count);
  if (!sized.IsOk()) return sized;
  char stack[kStackBytes];
  char* work = stack;
  HeapBuffer<char> heap(count > kStackBytes ? count : 0);
  if (count > kStackBytes) {
    if (heap.get() == nullptr) return Result::AllocFailed(count);
    work = heap.get();
  }
  Result converted = WideToUTF8Buffer(text, work, count);
  if (!converted.IsOk()) return converted;
  // The text was measured with its terminator, which the string must not hold as content.
  if (count > 0 && work[count - 1] == '\0') --count;
  return Assign(out, work, count);
}

bool WideToUTF8(const char16_t* text, CX::String& out) {
  const int32_t needed =
      Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed < 1) return false;
  const uint64_t count = static_cast<uint64_t>(needed);
  char stack[kStackBytes];
  char* work = stack;
  HeapBuffer<char> heap(count > kStackBytes ? count : 0);
  if (count > kStackBytes) {
    if (heap.get() == nullptr) return false;
    work = heap.get();
  }
  const int32_t written =
      Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, -1, work, needed, nullptr, nullptr);
  if (written < 1) return false;
  try {
    // `written` counts the NUL: "abc" gives 4 and 3 bytes are appended. An append that throws
    // leaves the string as it was.
    out.append(work, static_cast<size_t>(written) - 1);  // without the terminator
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace CX::Str

namespace Z::Str {

uint32_t UTF8ToWString(const char* text, Z::WString& out, uint64_t length) {
  if (text == nullptr) return 16;
  // Measured without the terminator, so `needed` is exactly the length of the finished string.
  if (length == CX::Str::kMeasure) length = std::strlen(text);
  if (length == 0) {
    out.clear();
    return 0;
  }
  if (length > 0x7FFFFFFF) return 7;
  const int32_t byteLength = static_cast<int32_t>(length);
  const int32_t needed = Platform::MultiByteToWideChar(Platform::kCodePageUtf8, 0, text, byteLength, nullptr, 0);
  if (needed == 0) return 21;
  try {
    // From here the old content is not restored: if the fill below fails, 21 comes back with `out`
    // already resized.
    out.resize(static_cast<size_t>(needed));
  } catch (...) {
    return 22;
  }
  if (Platform::MultiByteToWideChar(Platform::kCodePageUtf8, 0, text, byteLength, out.data(), needed) == 0) return 21;
  return 0;
}

}  // namespace Z::Str
