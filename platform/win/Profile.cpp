#include "platform/Profile.h"

#include "platform/win/Win32.h"

namespace Platform {

uint32_t GetPrivateProfileIntW(const char16_t* appName, const char16_t* keyName, int32_t defaultValue,
                               const char16_t* fileName) {
  // The system reads win.ini for a missing file name; the kit always names its file.
  if (appName == nullptr || keyName == nullptr || fileName == nullptr) return static_cast<uint32_t>(defaultValue);
  return ::GetPrivateProfileIntW(Win::W(appName), Win::W(keyName), defaultValue, Win::W(fileName));
}

}  // namespace Platform
