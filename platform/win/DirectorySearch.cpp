// FindFirstFileW, FindNextFileW and FindClose (platform/Files.h) over the system's searches.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/Files.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

static_assert(sizeof(::WIN32_FIND_DATAW) == sizeof(WIN32_FIND_DATAW));

// The entries of one search, read when it began. The handle the kit holds is its address.
struct Search {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 1;  // the first went out with FindFirstFileW
};

// The searches handed out, so that a handle that is none (closed already, say) is refused
// rather than given to the system.
struct OpenSearches {
  std::mutex mutex;
  std::set<Search*> searches;
};

// Never destroyed: a search may be closed while the process ends.
OpenSearches& Open() {
  static OpenSearches* open = new OpenSearches;
  return *open;
}

HANDLE Fail(uint32_t error) {
  ::SetLastError(error);
  return kInvalidHandleValue;
}

bool Refuse(uint32_t error) {
  ::SetLastError(error);
  return false;
}

bool IsBareDrive(std::u16string_view text) {
  return text.size() == 2 && text[1] == u':' && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

// Case-insensitive name order, as NTFS keeps it; other file systems (Wine's host folders) list
// in their own order.
bool Before(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
  return ::CompareStringOrdinal(Win::W(a.cFileName), -1, Win::W(b.cFileName), -1, TRUE) == CSTR_LESS_THAN;
}

// Reads the whole search; the system's error when it finds nothing or fails on the way.
uint32_t ReadAll(const char16_t* fileName, std::vector<WIN32_FIND_DATAW>& entries) {
  WIN32_FIND_DATAW entry{};
  const ::HANDLE found = ::FindFirstFileW(Win::W(fileName), reinterpret_cast<::WIN32_FIND_DATAW*>(&entry));
  if (found == INVALID_HANDLE_VALUE) return ::GetLastError();
  uint32_t error = ERROR_SUCCESS;
  try {
    do {
      entries.push_back(entry);
    } while (::FindNextFileW(found, reinterpret_cast<::WIN32_FIND_DATAW*>(&entry)));
    if (::GetLastError() != ERROR_NO_MORE_FILES) error = ::GetLastError();
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  ::FindClose(found);
  return error;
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
  auto search = std::unique_ptr<Search>(new (std::nothrow) Search);
  if (search == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (const uint32_t error = ReadAll(fileName, search->entries)) return Fail(error);
  std::sort(search->entries.begin(), search->entries.end(), Before);
  *findData = search->entries.front();
  OpenSearches& open = Open();
  std::lock_guard<std::mutex> lock(open.mutex);
  try {
    open.searches.insert(search.get());
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return search.release();
}

bool FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
  OpenSearches& open = Open();
  std::lock_guard<std::mutex> lock(open.mutex);
  const auto found = open.searches.find(static_cast<Search*>(findFile));
  if (found == open.searches.end()) return Refuse(ERROR_INVALID_HANDLE);
  if (findData == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  Search& search = **found;
  if (search.next == search.entries.size()) return Refuse(ERROR_NO_MORE_FILES);
  *findData = search.entries[search.next++];
  return true;
}

bool FindClose(HANDLE findFile) {
  OpenSearches& open = Open();
  std::unique_ptr<Search> search;
  {
    std::lock_guard<std::mutex> lock(open.mutex);
    const auto found = open.searches.find(static_cast<Search*>(findFile));
    if (found == open.searches.end()) return Refuse(ERROR_INVALID_HANDLE);
    search.reset(*found);
    open.searches.erase(found);
  }
  return true;
}

}  // namespace Platform
