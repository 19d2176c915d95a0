#include "sdk/FileOutputStream.h"

#include "cx/Logger.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace Z::IO {
namespace {

constexpr const char* kTag = "IOFOS";

}  // namespace

FileOutputStream::FileOutputStream() : file_(kTag) {}

// Creates the file anew for writing.
uint32_t FileOutputStream::Open(const char16_t* path) {
  return file_.Open(path, Platform::kGenericWrite, Platform::kCreateAlways, "Failed to create file '{1}'");
}

uint32_t FileOutputStream::OpenUTF8(const char* path) {
  return file_.OpenUTF8(path, Platform::kGenericWrite, Platform::kCreateAlways, "Failed to create file '{1}'");
}

// One WriteFile; a short count is success, none at all is 4.
uint32_t FileOutputStream::Write(const void* bytes, uint64_t length, uint64_t& written) {
  if (!file_.IsOpen()) return 17;
  uint32_t count = 0;
  if (!Platform::WriteFile(file_.Handle(), bytes, StreamFile::OneCall(length), &count, nullptr)) return 13;
  written = count;
  return count == 0 ? 4 : 0;
}

uint32_t FileOutputStream::GetSize(uint64_t& size) { return file_.GetSize(size); }

// Asks the system to write its buffers out. A failure means the bytes may never reach the disk,
// which a caller about to rely on them must hear of.
uint32_t FileOutputStream::Flush() {
  if (!file_.IsOpen()) return 17;
  if (!Platform::FlushFileBuffers(file_.Handle())) {
    CX_LOG(CX::Log::kError, kTag, "FlushFileBuffers failed with error {1}", Platform::GetLastError());
    return 23;
  }
  return 0;
}

}  // namespace Z::IO
