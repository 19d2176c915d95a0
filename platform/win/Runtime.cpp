#include "platform/Runtime.h"

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/win/Win32.h"

namespace Platform {

// The runtime's narrow calls take the ANSI code page; the kit's paths are UTF-8, so the wide
// call takes them after a conversion.
int _unlink(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
  if (units <= 0) {
    errno = ENOENT;
    return -1;
  }
  std::wstring wide(static_cast<size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), units);
  return ::_wunlink(wide.c_str());
}

int GetErrno() { return errno; }

void SetErrno(int value) { errno = value; }

int64_t _time64(int64_t* destination) {
  const int64_t now = static_cast<int64_t>(::_time64(nullptr));
  if (destination != nullptr) *destination = now;
  return now;
}

}  // namespace Platform
