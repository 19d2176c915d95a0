#pragma once
#include <cstdint>

#include "platform/Handle.h"

namespace Z::IO {

// The file behind one of the kit's file streams: opened shared with every other opener (read,
// write and delete), closed when it is replaced or at the end. `tag` names the stream in its
// log lines.
class StreamFile {
 public:
  explicit StreamFile(const char* tag) : tag_(tag) {}
  ~StreamFile() { Close(); }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  // Closes what was open, then opens the path with the access and disposition of CreateFileW.
  // 0, or 13 with `failure` logged, the path as its "{1}".
  uint32_t Open(const char16_t* path, uint32_t access, uint32_t disposition, const char* failure);
  // The same for a UTF-8 path, which gets the "\\?\" prefix unless it starts with a backslash.
  uint32_t OpenUTF8(const char* path, uint32_t access, uint32_t disposition, const char* failure);
  void Close();

  bool IsOpen() const { return handle_ != nullptr; }
  Platform::HANDLE Handle() const { return handle_; }
  // 17 when not open; 23 (logged) when the size cannot be had.
  uint32_t GetSize(uint64_t& size);

  // The bytes one system call moves of a longer read or write, which then comes back short.
  static uint32_t OneCall(uint64_t length) {
    return length < 0xFFFFFFFFu ? static_cast<uint32_t>(length) : 0xFFFFFFFFu;
  }

 private:
  const char* const tag_;
  Platform::HANDLE handle_ = nullptr;
};

}  // namespace Z::IO
