#include "sdk/FileInputStream.h"

#include "cx/Logger.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "sdk/StreamPath.h"

namespace Z::IO {
namespace {

constexpr const char* kTag = "IOFIS";
// One system call moves at most this many bytes; a longer read comes back short.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFF;

}  // namespace

// Closes the file.
FileInputStream::~FileInputStream() {
  if (handle_ != nullptr) Platform::CloseHandle(handle_);
}

// Opens the existing file for reading, sharing it with every other opener.
uint32_t FileInputStream::Open(const char16_t* path) {
  if (handle_ != nullptr) {
    Platform::CloseHandle(handle_);
    handle_ = nullptr;
  }
  Platform::HANDLE handle = Platform::CreateFileW(
      path, Platform::kGenericRead, Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete,
      nullptr, Platform::kOpenExisting, 0, nullptr);
  if (handle == Platform::kInvalidHandleValue) {
    CX_LOG(CX::Log::kError, kTag, "Failed to open file '{1}'", path != nullptr ? path : u"");
    return 13;
  }
  handle_ = handle;
  return 0;
}

// Opens a UTF-8 path under its long-path form.
uint32_t FileInputStream::OpenUTF8(const char* path) {
  Z::WString wide;
  ToStreamPath(path, wide);
  return Open(wide.c_str());
}

// One ReadFile of up to the length; nothing read is the end of the file.
uint32_t FileInputStream::Read(void* buffer, uint64_t length, uint64_t& read) {
  if (handle_ == nullptr) return 17;
  uint32_t count = 0;
  const uint32_t asked = static_cast<uint32_t>(length < kMaxTransfer ? length : kMaxTransfer);
  if (!Platform::ReadFile(handle_, buffer, asked, &count, nullptr)) return 13;
  read = count;
  return count == 0 ? 4 : 0;
}

// The position at or past the size; whatever cannot be had counts as the end.
bool FileInputStream::IsEOF() {
  if (handle_ == nullptr) return true;
  uint64_t position = 0, size = 0;
  if (GetPosition(position) != 0 || GetSize(size) != 0) return true;
  return position >= size;
}

// The file's size from the system.
uint32_t FileInputStream::GetSize(uint64_t& size) {
  if (handle_ == nullptr) return 17;
  int64_t value = 0;
  if (!Platform::GetFileSizeEx(handle_, &value)) {
    CX_LOG(CX::Log::kError, kTag, "GetFileSizeEx failed with error {1}", Platform::GetLastError());
    return 23;
  }
  size = static_cast<uint64_t>(value);
  return 0;
}

// The current offset from the start, by a move of nothing.
uint32_t FileInputStream::GetPosition(uint64_t& offset) {
  if (handle_ == nullptr) return 17;
  int64_t position = 0;
  if (!Platform::SetFilePointerEx(handle_, 0, &position, Platform::kFileCurrent)) {
    CX_LOG(CX::Log::kError, kTag, "SetFilePointerEx failed with error {1}", Platform::GetLastError());
    return 23;
  }
  offset = static_cast<uint64_t>(position);
  return 0;
}

// Moves to an offset from the start.
uint32_t FileInputStream::Seek(uint64_t offset) {
  if (handle_ == nullptr) return 17;
  if (!Platform::SetFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, Platform::kFileBegin)) {
    CX_LOG(CX::Log::kError, kTag, "SetFilePointerEx failed with error {1}", Platform::GetLastError());
    return 23;
  }
  return 0;
}

}  // namespace Z::IO
