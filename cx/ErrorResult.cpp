/*
 * Packs a status and an optional message into one word and takes them apart again, with the lowest
 * bit telling a plain status from a heap block. The builders format their text into a fresh block,
 * turning wide arguments into UTF-8 first, and fall back to the bare status when a step fails. A
 * word has one owner at a time: moving or releasing leaves 0 behind, and the destructor frees
 * whatever is still held.
 */
#include "cx/ErrorResult.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "cx/String.h"
#include "cx/Utf8Conversion.h"
#include "platform/Heap.h"

namespace Z {
namespace {

constexpr uint32_t kFailed = 23;

// A block for the status and a message of `length` bytes; the process heap is the C runtime's,
// so the receiver's free() takes it back.
char* AllocateBlock(size_t length) {
  // The status takes four bytes and the terminator one, so length + 8 is enough; without this test
  // the sum could wrap round to a tiny block.
  if (length > SIZE_MAX - 8) return nullptr;
  return static_cast<char*>(Platform::HeapAlloc(Platform::GetProcessHeap(), 0, length + 8));
}

// Needs a non-null block. Heap blocks are aligned, so their lowest bit is clear and adding 1 sets
// it as the mark of a message.
ErrorResult Adopt(uint32_t status, char* block) {
  std::memcpy(block, &status, sizeof status);
  return ErrorResult::FromWord(reinterpret_cast<uintptr_t>(block) + 1);
}

// Formats into a block sized by a counting pass; the status alone when anything fails.
template <typename... Args>
ErrorResult Build(uint32_t status, const char* format, const Args&... args) noexcept {
  // {fmt} throws when the format string does not suit its arguments; since the function is
  // noexcept, an exception leaving it would end the program.
  try {
    const size_t length = fmt::formatted_size(fmt::runtime(format), args...);
    char* block = AllocateBlock(length);
    if (block == nullptr) return ErrorResult(status);
    char* text = block + sizeof(uint32_t);
    // Bounded by the counted length, this cannot write past text[length], which is kept for the
    // terminator.
    fmt::format_to_n(text, length, fmt::runtime(format), args...);
    text[length] = '\0';
    return Adopt(status, block);
  } catch (...) {
    return ErrorResult(status);
  }
}

// The UTF-8 form of a wide argument; false when it cannot be had.
bool Narrow(const char16_t* text, CX::String& out) {
  // Null counts as success with out left as it was, so BuildWide prints an empty text and keeps
  // the rest of the message.
  if (text == nullptr) return true;
  return CX::Str::WideToUTF8(text, out);
}

bool Narrow(char16_t character, CX::String& out) {
  const char16_t text[2] = {character, 0};
  return CX::Str::WideToUTF8(text, out);
}

// The type of wide selects the Narrow overload. Its UTF-8 form fills the first placeholder and
// args the following ones; narrow must live until Build returns, as the view only points into it.
template <typename Wide, typename... Args>
ErrorResult BuildWide(uint32_t status, const char* format, Wide wide, const Args&... args) noexcept {
  try {
    CX::String narrow;
    if (!Narrow(wide, narrow)) return ErrorResult(status);
    return Build(status, format, fmt::string_view(narrow.data(), narrow.size()), args...);
  } catch (...) {
    return ErrorResult(status);
  }
}

}  // namespace

ErrorResult& ErrorResult::operator=(ErrorResult&& other) noexcept {
  // Moving an object onto itself would otherwise free its own block and leave success behind.
  if (this != &other) {
    Reset();
    word_ = other.Release();
  }
  return *this;
}

ErrorResult ErrorResult::FromWord(uint64_t word) noexcept {
  ErrorResult result;
  result.word_ = word;
  return result;
}

uint64_t ErrorResult::Release() noexcept {
  const uint64_t word = word_;
  // Clearing the word stops the destructor from freeing a block that now belongs to the receiver.
  word_ = 0;
  return word;
}

void ErrorResult::Reset() noexcept {
  // The block starts one below the odd word. HasMessage keeps out even words, which are no
  // addresses, and the word 1.
  if (HasMessage()) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(word_ - 1)));
  word_ = 0;
}

uint32_t ErrorResult::Status() const noexcept {
  if ((word_ & 1) == 0) return static_cast<uint32_t>(word_ >> 1);
  if (word_ == 1) return 0;
  uint32_t status;
  std::memcpy(&status, reinterpret_cast<const void*>(static_cast<uintptr_t>(word_ - 1)), sizeof status);
  return status;
}

const char* ErrorResult::Message() const noexcept {
  if (!HasMessage()) return "";
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(word_ - 1)) + sizeof(uint32_t);
}

// The text is never parsed as a format, so braces in it are harmless. Null becomes an empty
// message, which still takes a block and makes HasMessage true.
ErrorResult ErrorResult::FromText(uint32_t status, const char* text) noexcept {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  char* block = AllocateBlock(length);
  if (block == nullptr) return ErrorResult(status);
  std::memcpy(block + sizeof(uint32_t), text, length + 1);
  return Adopt(status, block);
}

ErrorResult ErrorResult::Format(uint32_t status, const char* format, uint64_t value) noexcept {
  return Build(status, format, value);
}

// The error number appears only in the text; Status gives 23.
ErrorResult ErrorResult::FormatSystemError(const char* format, uint32_t error) noexcept {
  return Build(kFailed, format, error);
}

ErrorResult ErrorResult::FormatWide(const char* format, const char16_t* text) noexcept {
  return BuildWide(kFailed, format, text);
}

ErrorResult ErrorResult::FormatNtStatus(const char* format, int32_t status) noexcept {
  return Build(kFailed, format, status);
}

ErrorResult ErrorResult::FormatWideError(const char* format, const char16_t* text, uint32_t error) noexcept {
  return BuildWide(kFailed, format, text, error);
}

ErrorResult ErrorResult::FormatWideError(const char* format, char16_t character, uint32_t error) noexcept {
  return BuildWide(kFailed, format, character, error);
}

// Only status can be read back through Status; ntStatus survives just as the number printed after
// the wide text.
ErrorResult ErrorResult::FormatWideNtStatus(uint32_t status, const char* format, const char16_t* text,
                                            int32_t ntStatus) noexcept {
  return BuildWide(status, format, text, ntStatus);
}

ErrorResult ErrorResult::FormatCharSigned(const char* format, char16_t character, int32_t value) noexcept {
  return BuildWide(kFailed, format, character, value);
}

}  // namespace Z
