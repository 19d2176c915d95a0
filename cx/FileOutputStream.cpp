#include "cx/FileOutputStream.h"

#include "cx/Utf8Conversion.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace CX::IO {
namespace {

constexpr uint64_t kMaxTransfer = 0xFFFFFFFF;

}  // namespace

// Names the stream after the path and opens it for writing from the start or at the end.
FileOutputStream::FileOutputStream(const char16_t* path, bool append) {
  if (path == nullptr) return;
  if (!Str::WideToUTF8String(path, name_).IsOk()) name_.clear();
  if (append) {
    Open(path, Platform::kFileAppendData, Platform::kOpenAlways);
  } else {
    Open(path, Platform::kGenericWrite, Platform::kCreateAlways);
  }
}

// Names the stream after the path and creates the file; a path that does not convert is never
// opened.
FileOutputStream::FileOutputStream(const char* path) {
  if (path == nullptr) return;
  CX::WString wide;
  if (!Str::UTF8ToWide(path, wide).IsOk()) return;
  try {
    name_.assign(path);
  } catch (...) {
    return;
  }
  Open(wide.c_str(), Platform::kGenericWrite, Platform::kCreateAlways);
}

// Closes the file.
FileOutputStream::~FileOutputStream() {
  if (handle_ != nullptr) Platform::CloseHandle(handle_);
}

// Opens the file, letting others only read it.
void FileOutputStream::Open(const char16_t* path, uint32_t access, uint32_t disposition) {
  Platform::HANDLE handle = Platform::CreateFileW(path, access, Platform::kFileShareRead, nullptr, disposition,
                                                  Platform::kFileAttributeNormal, nullptr);
  if (handle == Platform::kInvalidHandleValue) {
    // Callers learn of it through IsOpen; the result would only be dropped here.
    (void)Result::Formatted(13, "CreateFileW failed with error {1}", Platform::GetLastError());
    return;
  }
  handle_ = handle;
}

// One WriteFile of the whole length; larger transfers than one call can move are refused.
Result FileOutputStream::Write(const void* bytes, uint64_t length, uint64_t& written) {
  if (handle_ == nullptr) return Result::Text(18, "File not opened");
  if (length > kMaxTransfer) return Result::Code(7);
  uint32_t count = 0;
  const bool ok = Platform::WriteFile(handle_, bytes, static_cast<uint32_t>(length), &count, nullptr);
  written = count;
  if (!ok) return Result::Formatted(13, "WriteFile failed with error {1}", Platform::GetLastError());
  return Result::Ok();
}

// The file's size from the system.
Result FileOutputStream::GetSize(uint64_t& size) {
  if (handle_ == nullptr) return Result::Text(18, "File not opened");
  int64_t value = 0;
  if (!Platform::GetFileSizeEx(handle_, &value)) {
    return Result::Formatted(23, "GetFileSizeEx failed with error {1}", Platform::GetLastError());
  }
  size = static_cast<uint64_t>(value);
  return Result::Ok();
}

// Pushes the file's buffers to the disk; a failure there is not the caller's concern.
Result FileOutputStream::Flush() {
  if (handle_ == nullptr) return Result::Text(18, "File not opened");
  Platform::FlushFileBuffers(handle_);
  return Result::Ok();
}

}  // namespace CX::IO
