#pragma once
#include <cstdint>

#include "cx/IOutputStream.h"
#include "cx/String.h"
#include "platform/Handle.h"

namespace CX::IO {

// A synchronous, unbuffered stream over one file handle, opened by the constructor. A file that
// cannot be opened leaves the stream not open (IsOpen false); the caller reports that in its
// own words. Others may read the file while it is open, never write it.
class FileOutputStream final : public IOutputStream {
 public:
  // Creates or empties the file, or with `append` opens or creates it to write at its end.
  FileOutputStream(const char16_t* path, bool append);
  // Creates or empties the file; not opened when the path is not convertible.
  explicit FileOutputStream(const char* path);
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  // One system write; a short count is still success.
  Result Write(const void* bytes, uint64_t length, uint64_t& written) override;
  // The file's current size.
  Result GetSize(uint64_t& size) override;
  bool IsOpen() override { return handle_ != nullptr; }
  // The path in UTF-8, "" when not open.
  const char* GetName() override { return IsOpen() ? name_.c_str() : ""; }
  // Asks the system to write its buffers; the outcome is not reported.
  Result Flush() override;

 private:
  void Open(const char16_t* path, uint32_t access, uint32_t disposition);

  Platform::HANDLE handle_ = nullptr;
  CX::String name_;
};

}  // namespace CX::IO
