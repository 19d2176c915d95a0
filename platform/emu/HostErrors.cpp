/*
 * Translates errno values into Windows error numbers with a fixed switch; the file system is
 * consulted only for ENOENT with a path, where ParentFolder supplies the folder to test.
 */
#include "platform/emu/HostErrors.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/LastError.h"

namespace Platform::Emu {

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // A bare name is relative to the current directory.
  if (slash == std::string::npos) return ".";
  // Without this case "/x" would give an empty string instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint32_t WindowsErrorFromErrno(int error, const std::string& path) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    // For "/a/b/c" this tests "/a/b": if it is a directory only the last part is missing,
    // otherwise the path is. The test runs after the failed call, so it sees the folder as it is
    // now.
    case ENOENT: {
      if (path.empty()) return kErrorFileNotFound;
      struct stat st;
      const std::string parent = ParentFolder(path);
      return (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? kErrorFileNotFound
                                                                      : kErrorPathNotFound;
    }
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorFileExists;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EXDEV:
      return kErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace Platform::Emu
