#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"

namespace Z::Paths {

// The volume designators' four table conversions for callers that work with plain buffers:
// DOS to NT device form, NT to DOS, DOS to volume-GUID form and back. Each comes in four
// encodings, in this order: UTF-8 in and out (A), UTF-16 in and out (W), UTF-8 in and UTF-16
// out (AW), UTF-16 in and UTF-8 out (WA). The answer is a new NUL-terminated buffer on the kit's
// heap that FreeBuffer takes back (the same operation as Z::Paths::IEnvVars::FreeBuffer).
// Statuses: 17 when no volume-designators service is attached, 23 when a text does not convert,
// 22 when the buffer cannot be had, else the conversion's own (16 malformed, 3 unknown volume,
// ...); a failure hands out no buffer.
class IPaths : public IInterface {
 public:
  // The id says Path where the class path says Paths.
  static constexpr const char* kInterfaceId = "Z.Path.IPaths";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t DosToNtA(const char* path, char** out) = 0;
  virtual uint32_t DosToNtW(const WChar* path, WChar** out) = 0;
  virtual uint32_t DosToNtAW(const char* path, WChar** out) = 0;
  virtual uint32_t DosToNtWA(const WChar* path, char** out) = 0;
  virtual uint32_t NtToDosA(const char* path, char** out) = 0;
  virtual uint32_t NtToDosW(const WChar* path, WChar** out) = 0;
  virtual uint32_t NtToDosAW(const char* path, WChar** out) = 0;
  virtual uint32_t NtToDosWA(const WChar* path, char** out) = 0;
  virtual uint32_t FreeBuffer(void* buffer) const = 0;
  virtual uint32_t FreeBuffer(void* buffer) = 0;
  virtual uint32_t DosToVgA(const char* path, char** out) = 0;
  virtual uint32_t DosToVgW(const WChar* path, WChar** out) = 0;
  virtual uint32_t DosToVgAW(const char* path, WChar** out) = 0;
  virtual uint32_t DosToVgWA(const WChar* path, char** out) = 0;
  virtual uint32_t VgToDosA(const char* path, char** out) = 0;
  virtual uint32_t VgToDosW(const WChar* path, WChar** out) = 0;
  virtual uint32_t VgToDosAW(const char* path, WChar** out) = 0;
  virtual uint32_t VgToDosWA(const WChar* path, char** out) = 0;
};

}  // namespace Z::Paths
