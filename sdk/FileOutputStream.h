#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "sdk/IOutputStream.h"
#include "sdk/Object.h"
#include "sdk/StreamFile.h"

namespace Z::IO {

// The kit's unbuffered file output stream: each Write is one system call. Made by its factory,
// or in place by value and never released. It keeps no path; there is no close but the end.
class FileOutputStream final : public Object<FileOutputStream, IOutputStream> {
 public:
  static constexpr const char* kClassId = "Z.IO.FileOutputStream";

  FileOutputStream();

  // Creates the file anew (emptied when it exists), letting others read, write and delete it.
  // 0, or 13 (logged) when it cannot be created. A stream that was open closes its file first.
  uint32_t Open(const char16_t* path);
  // The same for a UTF-8 path, which gets the "\\?\" prefix unless it starts with a backslash.
  uint32_t OpenUTF8(const char* path);

  bool IsOpen() override { return file_.IsOpen(); }
  // 17 when not open; 13 when the call fails; 4 when nothing was written.
  uint32_t Write(const void* bytes, uint64_t length, uint64_t& written) override;
  // 17 when not open; 23 (logged) when the size cannot be had.
  uint32_t GetSize(uint64_t& size) override;
  // 17 when not open; 23 (logged) when the system cannot flush the file.
  uint32_t Flush() override;
  Platform::HANDLE GetHandle() override { return file_.Handle(); }

 private:
  StreamFile file_;
};

}  // namespace Z::IO
