#include "platform/Registry.h"

#include "platform/win/Win32.h"

namespace Platform {
namespace {

// The kit's root keys carry the system's numbers, so a key converts by value.
::HKEY Native(HKEY key) { return reinterpret_cast<::HKEY>(key); }
DWORD* Dword(uint32_t* value) { return reinterpret_cast<DWORD*>(value); }

}  // namespace

uint32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, char16_t* keyClass,
                         uint32_t options, uint32_t desiredAccess, const void* security,
                         HKEY* result, uint32_t* disposition) {
  return ::RegCreateKeyExW(Native(key), Win::W(subKey), reserved, Win::W(keyClass), options, desiredAccess,
                           static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(security)),
                           reinterpret_cast<::HKEY*>(result), Dword(disposition));
}

uint32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t options, uint32_t desiredAccess,
                       HKEY* result) {
  return ::RegOpenKeyExW(Native(key), Win::W(subKey), options, desiredAccess, reinterpret_cast<::HKEY*>(result));
}

uint32_t RegCloseKey(HKEY key) { return ::RegCloseKey(Native(key)); }

uint32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                        const uint8_t* data, uint32_t size) {
  return ::RegSetValueExW(Native(key), Win::W(valueName), reserved, type, data, size);
}

uint32_t RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t type,
                         const void* data, uint32_t size) {
  return ::RegSetKeyValueW(Native(key), Win::W(subKey), Win::W(valueName), type, data, size);
}

uint32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                          uint8_t* data, uint32_t* size) {
  return ::RegQueryValueExW(Native(key), Win::W(valueName), Dword(reserved), Dword(type), data, Dword(size));
}

uint32_t RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* size) {
  return ::RegGetValueW(Native(key), Win::W(subKey), Win::W(valueName), flags, Dword(type), data, Dword(size));
}

uint32_t RegDeleteValueW(HKEY key, const char16_t* valueName) {
  return ::RegDeleteValueW(Native(key), Win::W(valueName));
}

uint32_t RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName) {
  return ::RegDeleteKeyValueW(Native(key), Win::W(subKey), Win::W(valueName));
}

uint32_t RegDeleteKeyW(HKEY key, const char16_t* subKey) { return ::RegDeleteKeyW(Native(key), Win::W(subKey)); }

uint32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, char16_t* keyClass, uint32_t* classLength,
                       void* lastWriteTime) {
  return ::RegEnumKeyExW(Native(key), index, Win::W(name), Dword(nameLength), Dword(reserved), Win::W(keyClass),
                         Dword(classLength), static_cast<::FILETIME*>(lastWriteTime));
}

uint32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength,
                       uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* size) {
  return ::RegEnumValueW(Native(key), index, Win::W(name), Dword(nameLength), Dword(reserved), Dword(type), data,
                         Dword(size));
}

}  // namespace Platform
