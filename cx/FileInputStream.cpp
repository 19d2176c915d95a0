#include "cx/FileInputStream.h"

#include "cx/Utf8Conversion.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace CX::IO {
namespace {

constexpr uint64_t kMaxTransfer = 0xFFFFFFFF;

}  // namespace

// Names the stream after the path and opens the existing file; a path that does not convert
// is never opened.
FileInputStream::FileInputStream(const char* path) {
  if (path == nullptr) return;
  CX::WString wide;
  if (!Str::UTF8ToWide(path, wide).IsOk()) return;
  try {
    name_.assign(path);
  } catch (...) {
    return;
  }
  Platform::HANDLE handle =
      Platform::CreateFileW(wide.c_str(), Platform::kGenericRead, Platform::kFileShareRead | Platform::kFileShareWrite,
                            nullptr, Platform::kOpenExisting, Platform::kFileAttributeNormal, nullptr);
  if (handle == Platform::kInvalidHandleValue) {
    // Callers learn of it through IsOpen; the result would only be dropped here.
    (void)Result::Formatted(13, "CreateFileW failed with error {1}", Platform::GetLastError());
    return;
  }
  handle_ = handle;
}

// Closes the file.
FileInputStream::~FileInputStream() {
  if (handle_ != nullptr) Platform::CloseHandle(handle_);
}

// One ReadFile of up to the length; larger transfers than one call can move are refused.
Result FileInputStream::Read(void* buffer, uint64_t length, uint64_t& read) {
  if (handle_ == nullptr) return Result::Text(18, "File not opened");
  if (length > kMaxTransfer) return Result::Code(7);
  uint32_t count = 0;
  const bool ok = Platform::ReadFile(handle_, buffer, static_cast<uint32_t>(length), &count, nullptr);
  read = count;
  if (!ok) return Result::Formatted(13, "ReadFile failed with error {1}", Platform::GetLastError());
  if (count == 0) return Result::Code(4);
  return Result::Ok();
}

// Moves to an offset from the start.
Result FileInputStream::Seek(uint64_t offset) {
  if (handle_ == nullptr) return Result::Text(18, "File not opened");
  if (!Platform::SetFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, Platform::kFileBegin)) {
    return Result::Formatted(23, "SetFilePointerEx failed with error {1}", Platform::GetLastError());
  }
  return Result::Ok();
}

// The current offset from the start, by a move of nothing.
Result FileInputStream::GetPosition(uint64_t& offset) {
  if (handle_ == nullptr) return Result::Text(18, "File not opened");
  int64_t position = 0;
  if (!Platform::SetFilePointerEx(handle_, 0, &position, Platform::kFileCurrent)) {
    return Result::Formatted(23, "SetFilePointerEx failed with error {1}", Platform::GetLastError());
  }
  offset = static_cast<uint64_t>(position);
  return Result::Ok();
}

// The file's size from the system.
Result FileInputStream::GetSize(uint64_t& size) {
  if (handle_ == nullptr) return Result::Text(18, "File not opened");
  int64_t value = 0;
  if (!Platform::GetFileSizeEx(handle_, &value)) {
    return Result::Formatted(23, "GetFileSizeEx failed with error {1}", Platform::GetLastError());
  }
  size = static_cast<uint64_t>(value);
  return Result::Ok();
}

// The position at or past the size; whatever cannot be had counts as the end.
bool FileInputStream::IsEOF() {
  uint64_t position = 0, size = 0;
  if (!GetPosition(position).IsOk() || !GetSize(size).IsOk()) return true;
  return position >= size;
}

}  // namespace CX::IO
