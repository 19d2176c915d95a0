#pragma once
#include <cstdint>

// Version information of a file, shaped like the version.dll calls the kit makes. On Linux the
// kit's own library is an ELF file without a PE resource: the build embeds a version record in
// it (the project's version), and these calls answer that record as a version block whose root
// value ("\" through VerQueryValueW) is the fixed file information; a file without the record
// has no version information (error 1813). On Windows zsdk.dll carries a real version resource
// of the same numbers, which version.dll reads.
namespace Platform {

// The fixed part of a version resource, as VerQueryValueW answers for "\".
struct VS_FIXEDFILEINFO {
  uint32_t dwSignature;  // 0xFEEF04BD
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};

// The size of the file's version block, or 0 (with the error) when it has none. `handle` is
// set to 0 when given.
uint32_t GetFileVersionInfoSizeW(const char16_t* path, uint32_t* handle);
// Fills `data` with the version block; false with 122 when `size` is too small.
bool GetFileVersionInfoW(const char16_t* path, uint32_t handle, uint32_t size, void* data);

}  // namespace Platform
