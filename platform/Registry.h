#pragma once
#include <cstdint>
#include <string>

#include "platform/Handle.h"

// Registry calls shaped like the Windows ones the kit makes, over the one emulated store
// (platform/emu/Registry.h). As on Windows they return the error number itself (0 on success)
// and leave GetLastError alone.
namespace Platform {

struct HKEY__;
using HKEY = HKEY__*;

inline const HKEY kHKeyCurrentUser = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001));
inline const HKEY kHKeyLocalMachine = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));

enum : uint32_t {
  // Value types.
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
  // Key access rights.
  kKeyQueryValue = 0x0001,
  kKeySetValue = 0x0002,
  kKeyCreateSubKey = 0x0004,
  kKeyEnumerateSubKeys = 0x0008,
  kKeyNotify = 0x0010,
  kKeyWow6464Key = 0x0100,
  kKeyWow6432Key = 0x0200,
  kKeyRead = 0x20019,
  kKeyWrite = 0x20006,
  kKeyAllAccess = 0xF003F,
  // RegCreateKeyExW options and dispositions.
  kRegOptionNonVolatile = 0,
  kRegCreatedNewKey = 1,
  kRegOpenedExistingKey = 2,
  // RegGetValueW type restrictions and flags.
  kRrfRtRegNone = 0x0001,
  kRrfRtRegSz = 0x0002,
  kRrfRtRegExpandSz = 0x0004,
  kRrfRtRegBinary = 0x0008,
  kRrfRtRegDword = 0x0010,
  kRrfRtRegMultiSz = 0x0020,
  kRrfRtRegQword = 0x0040,
  kRrfRtDword = 0x0018,
  kRrfRtQword = 0x0048,
  kRrfRtAny = 0xFFFF,
  kRrfNoExpand = 0x10000000,
  kRrfZeroOnFailure = 0x20000000,
};

// Opens the key, creating it and the keys above it when missing (the parent then needs kKeyCreateSubKey).
// CallFaults: "RegCreateKeyExW".
uint32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, char16_t* keyClass,
                         uint32_t options, uint32_t desiredAccess, const void* security,
                         HKEY* result, uint32_t* disposition);
// 2 when the key does not exist. The handle allows what `desiredAccess` asks; other uses give 5.
uint32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t options, uint32_t desiredAccess,
                       HKEY* result);
// The predefined roots close without effect.
uint32_t RegCloseKey(HKEY key);
// Stores the bytes under the type given; a null name is the default value.
uint32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                        const uint8_t* data, uint32_t size);
// Creates the subkey when it is missing. CallFaults: "RegSetKeyValueW".
uint32_t RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t type,
                         const void* data, uint32_t size);
// The stored bytes as they are. Without `data` only the type and size are answered; a buffer
// that is too small gives 234 with the size needed.
uint32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                          uint8_t* data, uint32_t* size);
// With a type restriction: 1630 for a value of another type, 1629 for a number of the wrong
// size; strings come back terminated (multi-strings doubly); REG_EXPAND_SZ is expanded unless
// kRrfNoExpand, and then counts as REG_SZ.
uint32_t RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* size);
// 2 when there is no such value.
uint32_t RegDeleteValueW(HKEY key, const char16_t* valueName);
// The value of a subkey; 2 when either is missing.
uint32_t RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName);
// 5 while the key has subkeys.
uint32_t RegDeleteKeyW(HKEY key, const char16_t* subKey);
// `nameLength`: in, the buffer's characters; out, those written without the terminator.
uint32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, char16_t* keyClass, uint32_t* classLength,
                       void* lastWriteTime);
// Values in the order they were first set; 259 past the last, 234 for a name or data buffer too small.
uint32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* size);

namespace TestHooks {
// Gives the registry calls a private store, so that a test neither sees nor leaves values of
// others: `store` names it, a folder for the emulated store's files on Linux, and on Windows a
// key that is made afresh below HKEY_CURRENT_USER\Software\ZSDK-Tests (the two root keys stand
// for keys under it). An empty name gives the usual registry back (on Linux the one
// ZSDK_REGISTRY_ROOT names, or memory). Returns the store that was in use.
std::string UseRegistryStore(const std::string& store);
}  // namespace TestHooks

}  // namespace Platform
