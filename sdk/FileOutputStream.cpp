#include "sdk/FileOutputStream.h"

#include "cx/Logger.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "sdk/StreamPath.h"

namespace Z::IO {
namespace {

constexpr const char* kTag = "IOFOS";
// One system call moves at most this many bytes; a longer write comes back short.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFF;

}  // namespace

// Closes the file.
FileOutputStream::~FileOutputStream() {
  if (handle_ != nullptr) Platform::CloseHandle(handle_);
}

// Creates the file for writing, sharing it with every other opener.
uint32_t FileOutputStream::Open(const char16_t* path) {
  if (handle_ != nullptr) {
    Platform::CloseHandle(handle_);
    handle_ = nullptr;
  }
  Platform::HANDLE handle = Platform::CreateFileW(
      path, Platform::kGenericWrite, Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete,
      nullptr, Platform::kCreateAlways, 0, nullptr);
  if (handle == Platform::kInvalidHandleValue) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create file '{1}'", path != nullptr ? path : u"");
    return 13;
  }
  handle_ = handle;
  return 0;
}

// Opens a UTF-8 path under its long-path form.
uint32_t FileOutputStream::OpenUTF8(const char* path) {
  Z::WString wide;
  ToStreamPath(path, wide);
  return Open(wide.c_str());
}

// One WriteFile; a short count is success, none at all is 4.
uint32_t FileOutputStream::Write(const void* bytes, uint64_t length, uint64_t& written) {
  if (handle_ == nullptr) return 17;
  uint32_t count = 0;
  const uint32_t asked = static_cast<uint32_t>(length < kMaxTransfer ? length : kMaxTransfer);
  if (!Platform::WriteFile(handle_, bytes, asked, &count, nullptr)) return 13;
  written = count;
  return count == 0 ? 4 : 0;
}

// The file's size from the system.
uint32_t FileOutputStream::GetSize(uint64_t& size) {
  if (handle_ == nullptr) return 17;
  int64_t value = 0;
  if (!Platform::GetFileSizeEx(handle_, &value)) {
    CX_LOG(CX::Log::kError, kTag, "GetFileSizeEx failed with error {1}", Platform::GetLastError());
    return 23;
  }
  size = static_cast<uint64_t>(value);
  return 0;
}

// Asks the system to write its buffers out. A failure means the bytes may never reach the disk,
// which a caller about to rely on them must hear of.
uint32_t FileOutputStream::Flush() {
  if (handle_ == nullptr) return 17;
  if (!Platform::FlushFileBuffers(handle_)) {
    CX_LOG(CX::Log::kError, kTag, "FlushFileBuffers failed with error {1}", Platform::GetLastError());
    return 23;
  }
  return 0;
}

}  // namespace Z::IO
