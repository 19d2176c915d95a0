#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::SDK {

// The host's control over the kit's text log. Setters store what they are given and answer 0;
// while the diagnostic registry override is in force they change nothing.
class ILogConfig : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.SDK.ILogConfig";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Levels 0, 1, 2, 4 and 5 reach the logger as they are; any other value writes at level 3.
  virtual uint32_t SetLevel(uint32_t level) = 0;
  // The value last stored, whatever reached the logger.
  virtual uint32_t GetLevel() = 0;
  // Bit 0: the debugger output; bit 1: the log file; other bits have no effect.
  virtual uint32_t SetOutput(uint32_t outputMask) = 0;
  virtual uint32_t GetOutput() = 0;
  // A name relative to the kit library's folder, or a path used as it is when `fullPath`.
  virtual uint32_t SetFile(const char16_t* fileName, bool fullPath) = 0;
  // Always "<not_supported>".
  virtual const char16_t* GetFile() = 0;
  virtual bool IsFullPath() = 0;
  // The log file's size limit in bytes; the file is rotated past half of it (0: never).
  virtual uint32_t SetMaxFileSize(uint64_t bytes) = 0;
  virtual uint64_t GetMaxFileSize() = 0;
};

}  // namespace Z::SDK
