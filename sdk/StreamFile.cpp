#include "sdk/StreamFile.h"

#include "cx/Logger.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "sdk/StreamPath.h"

namespace Z::IO {

// A failed open leaves the stream without a file, whatever it had before.
uint32_t StreamFile::Open(const char16_t* path, uint32_t access, uint32_t disposition, const char* failure) {
  Close();
  Platform::HANDLE handle = Platform::CreateFileW(
      path, access, Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete, nullptr,
      disposition, 0, nullptr);
  if (handle == Platform::kInvalidHandleValue) {
    CX_LOG(CX::Log::kError, tag_, failure, path != nullptr ? path : u"");
    return 13;
  }
  handle_ = handle;
  return 0;
}

// Opens a UTF-8 path under its long-path form.
uint32_t StreamFile::OpenUTF8(const char* path, uint32_t access, uint32_t disposition, const char* failure) {
  Z::WString wide;
  ToStreamPath(path, wide);
  return Open(wide.c_str(), access, disposition, failure);
}

void StreamFile::Close() {
  if (handle_ == nullptr) return;
  Platform::CloseHandle(handle_);
  handle_ = nullptr;
}

// The file's size from the system.
uint32_t StreamFile::GetSize(uint64_t& size) {
  if (handle_ == nullptr) return 17;
  int64_t value = 0;
  if (!Platform::GetFileSizeEx(handle_, &value)) {
    CX_LOG(CX::Log::kError, tag_, "GetFileSizeEx failed with error {1}", Platform::GetLastError());
    return 23;
  }
  size = static_cast<uint64_t>(value);
  return 0;
}

}  // namespace Z::IO
