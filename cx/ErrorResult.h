#pragma once
#include <cstdint>

// A status and an optional message in one 64-bit word, as the kit's path and file-system helpers
// and its expression compiler hand them back:
//   even word: no message, the status is word >> 1 (0 is success; 46 is 23, 36 is 18, 32 is 16);
//   odd word:  word - 1 is a block from the C runtime's heap holding a u32 status followed by
//              the NUL-terminated UTF-8 message; whoever holds the word frees the block with
//              free(). The word 1 carries no block.
// The class owns the word: it frees the block when it goes, and hands the raw word over with
// Release for receivers that keep words.
namespace Z {

class ErrorResult {
 public:
  // Success.
  ErrorResult() noexcept = default;
  // A status without text.
  explicit ErrorResult(uint32_t status) noexcept : word_(uint64_t{status} << 1) {}
  ErrorResult(ErrorResult&& other) noexcept : word_(other.Release()) {}
  ErrorResult& operator=(ErrorResult&& other) noexcept;
  ErrorResult(const ErrorResult&) = delete;
  ErrorResult& operator=(const ErrorResult&) = delete;
  ~ErrorResult() { Reset(); }

  // Takes ownership of a word.
  static ErrorResult FromWord(uint64_t word) noexcept;
  uint64_t Word() const noexcept { return word_; }
  // Gives the word up; this becomes success.
  uint64_t Release() noexcept;
  // Frees the block, if any; this becomes success.
  void Reset() noexcept;

  uint32_t Status() const noexcept;
  bool IsOk() const noexcept { return Status() == 0; }
  bool HasMessage() const noexcept { return (word_ & 1) != 0 && word_ != 1; }
  // The message, "" when the word has none.
  const char* Message() const noexcept;

  // The builders. Each formats with {fmt} ("{}" placeholders), sizes the message first, then
  // takes its length + 8 bytes; when that fails the status comes back without text. Wide
  // arguments are written as UTF-8.

  // The text copied as it is, placeholders included.
  static ErrorResult FromText(uint32_t status, const char* text) noexcept;
  static ErrorResult Format(uint32_t status, const char* format, uint64_t value) noexcept;
  // 23 with a Windows error number (unsigned decimal).
  static ErrorResult FormatSystemError(const char* format, uint32_t error) noexcept;
  // 23 with a wide text.
  static ErrorResult FormatWide(const char* format, const char16_t* text) noexcept;
  // 23 with an NTSTATUS (signed decimal: -1073741811).
  static ErrorResult FormatNtStatus(const char* format, int32_t status) noexcept;
  // 23 with a wide text or character and a Windows error number.
  static ErrorResult FormatWideError(const char* format, const char16_t* text, uint32_t error) noexcept;
  static ErrorResult FormatWideError(const char* format, char16_t character, uint32_t error) noexcept;
  // The caller's status with a wide text and an NTSTATUS.
  static ErrorResult FormatWideNtStatus(uint32_t status, const char* format, const char16_t* text,
                                        int32_t ntStatus) noexcept;
  // 23 with a wide character and a signed number.
  static ErrorResult FormatCharSigned(const char* format, char16_t character, int32_t value) noexcept;

 private:
  uint64_t word_ = 0;
};
static_assert(sizeof(ErrorResult) == sizeof(uint64_t), "an error result is one word");

}  // namespace Z
