#include "sdk/FileInputStream.h"

#include "cx/Logger.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace Z::IO {
namespace {

constexpr const char* kTag = "IOFIS";

}  // namespace

FileInputStream::FileInputStream() : file_(kTag) {}

// Opens the existing file for reading.
uint32_t FileInputStream::Open(const char16_t* path) {
  return file_.Open(path, Platform::kGenericRead, Platform::kOpenExisting, "Failed to open file '{1}'");
}

uint32_t FileInputStream::OpenUTF8(const char* path) {
  return file_.OpenUTF8(path, Platform::kGenericRead, Platform::kOpenExisting, "Failed to open file '{1}'");
}

// One ReadFile of up to the length; nothing read is the end of the file.
uint32_t FileInputStream::Read(void* buffer, uint64_t length, uint64_t& read) {
  if (!file_.IsOpen()) return 17;
  uint32_t count = 0;
  if (!Platform::ReadFile(file_.Handle(), buffer, StreamFile::OneCall(length), &count, nullptr)) return 13;
  read = count;
  return count == 0 ? 4 : 0;
}

// The position at or past the size; whatever cannot be had counts as the end.
bool FileInputStream::IsEOF() {
  if (!file_.IsOpen()) return true;
  uint64_t position = 0, size = 0;
  if (GetPosition(position) != 0 || GetSize(size) != 0) return true;
  return position >= size;
}

uint32_t FileInputStream::GetSize(uint64_t& size) { return file_.GetSize(size); }

// The current offset from the start, by a move of nothing.
uint32_t FileInputStream::GetPosition(uint64_t& offset) {
  if (!file_.IsOpen()) return 17;
  int64_t position = 0;
  if (!Platform::SetFilePointerEx(file_.Handle(), 0, &position, Platform::kFileCurrent)) {
    CX_LOG(CX::Log::kError, kTag, "SetFilePointerEx failed with error {1}", Platform::GetLastError());
    return 23;
  }
  offset = static_cast<uint64_t>(position);
  return 0;
}

// Moves to an offset from the start.
uint32_t FileInputStream::Seek(uint64_t offset) {
  if (!file_.IsOpen()) return 17;
  if (!Platform::SetFilePointerEx(file_.Handle(), static_cast<int64_t>(offset), nullptr, Platform::kFileBegin)) {
    CX_LOG(CX::Log::kError, kTag, "SetFilePointerEx failed with error {1}", Platform::GetLastError());
    return 23;
  }
  return 0;
}

}  // namespace Z::IO
