#include "platform/Runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/Files.h"
#include "platform/emu/FileObject.h"

namespace Platform {

// Windows refuses what Linux allows: deleting a file that is open without delete sharing, and
// unlinking a folder; both answer EACCES there.
int _unlink(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode) || !Emu::OpenersShare(st.st_dev, st.st_ino, kFileShareDelete)) {
    errno = EACCES;
    return -1;
  }
  return ::unlink(path);
}

int GetErrno() { return errno; }

void SetErrno(int value) { errno = value; }

int64_t _time64(int64_t* destination) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  if (destination != nullptr) *destination = now;
  return now;
}

}  // namespace Platform
