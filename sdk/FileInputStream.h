#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "sdk/IInputStream.h"
#include "sdk/Object.h"
#include "sdk/StreamFile.h"

namespace Z::IO {

// The kit's unbuffered file input stream: each Read is one system call. Made by its factory, or
// in place by value and never released. It keeps no path; there is no close but the end.
class FileInputStream final : public Object<FileInputStream, IInputStream> {
 public:
  static constexpr const char* kClassId = "Z.IO.FileInputStream";

  FileInputStream();

  // Opens an existing file, letting others read, write and delete it. 0, or 13 (logged) when
  // it cannot be opened. A stream that was open closes its file first.
  uint32_t Open(const char16_t* path);
  // The same for a UTF-8 path, which gets the "\\?\" prefix unless it starts with a backslash.
  uint32_t OpenUTF8(const char* path);

  bool IsOpen() override { return file_.IsOpen(); }
  // 17 when not open; 13 when the call fails; 4 at the end of the file.
  uint32_t Read(void* buffer, uint64_t length, uint64_t& read) override;
  // True when not open or when the position or size cannot be had (logged).
  bool IsEOF() override;
  // 17 when not open; 23 (logged) when the call fails.
  uint32_t GetSize(uint64_t& size) override;
  uint32_t GetPosition(uint64_t& offset) override;
  uint32_t Seek(uint64_t offset) override;
  Platform::HANDLE GetHandle() override { return file_.Handle(); }

 private:
  StreamFile file_;
};

}  // namespace Z::IO
