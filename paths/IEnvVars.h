#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"

namespace Z::Paths {

// Expansion of %NAME% references against the system environment, and a generation counter that
// moves on each time the cached environment is rebuilt, so that callers who keep an expansion
// know when to make it again. Every buffer handed out is NUL-terminated, lives on the kit's heap
// and goes back through FreeBuffer; a failed operation hands out none.
class IEnvVars : public IInterface {
 public:
  // The id says Path where the class path says Paths.
  static constexpr const char* kInterfaceId = "Z.Path.IEnvVars";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The generation counter, read under the service's shared lock.
  virtual uint32_t GetVersion() = 0;
  // Rebuilds the cached environment; the counter moves on whether or not it succeeds. 0 or 23.
  virtual uint32_t Refresh() = 0;
  // The text with its references replaced, a second pass running when the first result still
  // holds a percent sign. 0, or 23.
  virtual uint32_t ExpandA(const char* text, char** out) = 0;
  virtual uint32_t Expand(const WChar* text, WChar** out) = 0;
  // The same across the two encodings; 22 when the output buffer cannot be had.
  virtual uint32_t ExpandAToW(const char* text, WChar** out) = 0;
  virtual uint32_t ExpandWToA(const WChar* text, char** out) = 0;
  // Gives back a buffer of any operation here or of Z::Paths::IPaths; 0.
  virtual uint32_t FreeBuffer(void* buffer) const = 0;
  virtual uint32_t FreeBuffer(void* buffer) = 0;
};

}  // namespace Z::Paths
