#pragma once
#include <cstdint>

#include "cx/IInputStream.h"
#include "cx/String.h"
#include "platform/Handle.h"

namespace CX::IO {

// A synchronous, unbuffered stream over an existing file, opened by the constructor; not open
// when the file cannot be opened. Others may read and write the file while it is open.
class FileInputStream final : public IInputStream {
 public:
  explicit FileInputStream(const char* path);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  // One system read; 4 when it gives nothing (the end, or a read of 0 bytes).
  Result Read(void* buffer, uint64_t length, uint64_t& read) override;
  // An offset from the file's start; past the end is allowed.
  Result Seek(uint64_t offset) override;
  Result GetPosition(uint64_t& offset) override;
  Result GetSize(uint64_t& size) override;
  // Also true when not open, or when the position or size cannot be had.
  bool IsEOF() override;
  bool IsOpen() override { return handle_ != nullptr; }
  // The path as given, "" when not open.
  const char* GetName() override { return IsOpen() ? name_.c_str() : ""; }

 private:
  Platform::HANDLE handle_ = nullptr;
  CX::String name_;
};

}  // namespace CX::IO
