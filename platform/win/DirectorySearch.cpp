// FindFirstFileW, FindNextFileW and FindClose (platform/Files.h) over the system's searches.
#include <string_view>

#include "platform/CallFaults.h"
#include "platform/Files.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

static_assert(sizeof(::WIN32_FIND_DATAW) == sizeof(WIN32_FIND_DATAW));

HANDLE Fail(uint32_t error) {
  ::SetLastError(error);
  return kInvalidHandleValue;
}

bool IsBareDrive(std::u16string_view text) {
  return text.size() == 2 && text[1] == u':' && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

}  // namespace

// The kit's rules come first: a path whose last component is empty, or a bare "X:" (to the
// system the drive's current folder), names no entry.
HANDLE FindFirstFileW(const char16_t* fileName, WIN32_FIND_DATAW* findData) {
  if (fileName == nullptr || findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (const uint32_t error = CallFaults::Check("FindFirstFileW")) return Fail(error);
  const std::u16string_view path(fileName);
  if (path.empty() || path.back() == u'\\' || path.back() == u'/' || IsBareDrive(path)) {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  return ::FindFirstFileW(Win::W(fileName), reinterpret_cast<::WIN32_FIND_DATAW*>(findData));
}

bool FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
  if (findData == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return Win::Ok(::FindNextFileW(findFile, reinterpret_cast<::WIN32_FIND_DATAW*>(findData)));
}

bool FindClose(HANDLE findFile) { return Win::Ok(::FindClose(findFile)); }

}  // namespace Platform
