#pragma once
#include <cstdint>

#include "platform/Native.h"

// Resources of an executable image held in memory, shaped like the ntdll and version.dll calls
// the kit makes. Images here are the file's bytes (as the emulated sections map them), so
// resource addresses are translated through the section table. Nothing reads outside what it
// was given: where Windows would take a fault, these calls report one.
namespace Platform {

constexpr NTSTATUS kStatusAccessViolation = NtStatus(0xC0000005);
constexpr NTSTATUS kStatusInvalidImageFormat = NtStatus(0xC000007B);
constexpr NTSTATUS kStatusResourceDataNotFound = NtStatus(0xC0000089);
constexpr NTSTATUS kStatusResourceTypeNotFound = NtStatus(0xC000008A);
constexpr NTSTATUS kStatusResourceNameNotFound = NtStatus(0xC000008B);
constexpr NTSTATUS kStatusInvalidImageNotMz = NtStatus(0xC000012F);
constexpr NTSTATUS kStatusResourceLangNotFound = NtStatus(0xC0000204);

enum : uint32_t {
  kResourceTypeVersion = 16,
  // The Windows error of a read that would have faulted.
  kErrorNoAccess = 998,
  kErrorResourceTypeNotFound = 1813,
};

// Finds the resource at the path of ids {type, name, language} (three entries; language 0 takes
// the language-neutral entry, else the first one). The image's extent is the one argument
// Windows does not take: every read is checked against it, and a read past it gives
// kStatusAccessViolation, the code of the fault Windows would have raised. `flags` is accepted
// and ignored. On success `resource` and `size` describe bytes inside the image.
NTSTATUS LdrResSearchResource(const void* image, uint64_t imageSize, const uintptr_t* idPath,
                              uint32_t idPathLength, uint32_t flags, const void** resource,
                              uintptr_t* size);

// Looks up "\", "\VarFileInfo\Translation" or "\StringFileInfo\<table>\<name>" (names without
// case) in a version resource. The block's first u16 is its length and bounds every read; a
// structure that would lead a read past it fails with kErrorNoAccess, a missing name with
// kErrorResourceTypeNotFound. Text values come back with their length in characters, others in
// bytes.
bool VerQueryValueW(const void* block, const char16_t* subBlock, void** buffer, uint32_t* length);

using LdrResSearchResourceFn = decltype(&LdrResSearchResource);

}  // namespace Platform
