#include "sdk/FileOutputStream.h"

#include "platform/Files.h"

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

// Asks the system to write its buffers out; its answer changes nothing here.
uint32_t FileOutputStream::Flush() {
  if (!file_.IsOpen()) return 17;
  (void)Platform::FlushFileBuffers(file_.Handle());
  return 0;
}

}  // namespace Z::IO
