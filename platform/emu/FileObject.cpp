/*
 * Opens host files for Windows-style handles and applies the Windows sharing rules among the
 * handles of this process. OpenFile translates access and disposition into open(2) flags, then
 * checks the file against a shared table keyed by device and inode, and only after that truncates
 * it and reports to the volume's journal. The table entry lives as long as the FileObject, whose
 * destructor removes it, and OpenersShare consults the same table. ResolveFilePath decides
 * beforehand whether a path is a host path or goes through the volume namespace.
 */
#include "platform/emu/FileObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/LastError.h"
#include "platform/emu/HostErrors.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/Processes.h"
#include "platform/emu/Text.h"

namespace Platform::Emu {
namespace {

// Windows access bits that the sharing rules look at.
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kFileAppendData = 0x0004;
constexpr uint32_t kFileExecute = 0x0020;
constexpr uint32_t kDeleteAccess = 0x00010000;
constexpr uint32_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                   kTruncateExisting = 5;

// Holds the reduced kAccess and kShare masks, not the raw Windows bits. The owner pointer is not
// owning: the destructor of FileObject removes the entry, so it never outlasts its object.
struct ShareEntry {
  const FileObject* owner;
  uint32_t access;
  uint32_t share;
};

// The process's open files by host identity. One lock: opens and closes are rare next to reads
// and writes, which never touch it.
struct ShareTable {
  std::mutex mutex;
  // Keyed by device and inode, so handles opened through different paths or hard links to one file
  // still meet. A multimap, because each handle adds its own entry.
  std::multimap<std::pair<uint64_t, uint64_t>, ShareEntry> entries;
};

// The one share table.
ShareTable& Shares() {
  static ShareTable* table = Immortal(new ShareTable());  // outlives every handle
  return *table;
}

// Opens without data access (attributes only) neither constrain nor are constrained.
bool Conflicts(const ShareEntry& open, uint32_t access, uint32_t share) {
  if (open.access == 0 || access == 0) return false;
  // The rule runs both ways: the new access must be shared by the open handle, and the open
  // handle's access by the newcomer. With an open handle of access 1 and share 1, a request for
  // access 2 fails on the next test, whatever it shares itself.
  if ((access & kAccessRead) && !(open.share & kShareRead)) return true;
  if ((access & kAccessWrite) && !(open.share & kShareWrite)) return true;
  if ((access & kAccessDelete) && !(open.share & kShareDelete)) return true;
  if ((open.access & kAccessRead) && !(share & kShareRead)) return true;
  if ((open.access & kAccessWrite) && !(share & kShareWrite)) return true;
  if ((open.access & kAccessDelete) && !(share & kShareDelete)) return true;
  return false;
}

// The last component of a host path in UTF-16.
std::u16string BaseName(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  std::u16string wide;
  FromUtf8(slash == std::string::npos ? host : host.substr(slash + 1), wide);
  return wide;
}

// One open(2), retried on interruption.
int OpenOnce(const std::string& host, int flags, bool create, bool exclusive) {
  int f = flags;
  if (create) f |= O_CREAT;
  if (exclusive) f |= O_EXCL;
  int fd;
  do {
    fd = ::open(host.c_str(), f, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Leaves the share table; the last handle on a changed file closes its journal reasons.
FileObject::~FileObject() {
  // An open that failed before the sharing check has no entry, so only its descriptor is closed.
  if (registered) {
    bool last = true;
    {
      ShareTable& table = Shares();
      std::lock_guard<std::mutex> lock(table.mutex);
      const auto range = table.entries.equal_range({device, inode});
      for (auto it = range.first; it != range.second;) {
        it = it->second.owner == this ? table.entries.erase(it) : std::next(it);
      }
      last = table.entries.count({device, inode}) == 0;
    }
    // Called after the table lock is released, so the volume's work never runs under it.
    if (last && volume) volume->NoteClose(inode);
  }
  // Closed after the entry is gone: the open descriptor keeps the inode number from being reused
  // while the table still lists it.
  if (fd >= 0) ::close(fd);
}

bool OpenersShare(uint64_t device, uint64_t inode, uint32_t shareBit) {
  ShareTable& table = Shares();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto range = table.entries.equal_range({device, inode});
  for (auto it = range.first; it != range.second; ++it) {
    // Handles without data access are skipped, as in Conflicts. A file with no entries counts as
    // shared.
    if (it->second.access != 0 && !(it->second.share & shareBit)) return false;
  }
  return true;
}

bool IdentityOf(const std::string& host, FileIdentity& identity, uint64_t* device) {
  struct stat st, parent;
  // lstat describes a symbolic link itself, not its target. An unreadable parent folder is no
  // failure; it leaves parentId at 0.
  if (::lstat(host.c_str(), &st) != 0) return false;
  identity.fileId = st.st_ino;
  identity.parentId = ::stat(ParentFolder(host).c_str(), &parent) == 0 ? parent.st_ino : 0;
  identity.attributes = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
  identity.name = BaseName(host);
  if (device) *device = st.st_dev;
  return true;
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
  auto file = HandleTable::Instance().LookupAs<FileObject>(handle, ObjectKind::File);
  if (!file) SetLastError(kErrorInvalidHandle);
  return file;
}

uint32_t OpenFile(const OpenRequest& request, HANDLE* handle, bool* existed) {
  *handle = kInvalidHandleValue;
  if (existed) *existed = false;
  const uint32_t a = request.desiredAccess;
  // Execute access needs the file's bytes, so it counts as reading.
  const bool wantRead = a & (kGenericRead | kGenericAll | kGenericExecute | kFileReadData | kFileExecute);
  const bool wantWrite = a & (kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData);
  // Append access without any wider write bit: 0x0004 alone gives O_APPEND, while 0x0006 is an
  // ordinary write open.
  const bool appendOnly = (a & kFileAppendData) && !(a & (kGenericWrite | kGenericAll | kFileWriteData));
  const uint32_t d = request.disposition;
  if (d < kCreateNew || d > kTruncateExisting) return kErrorInvalidParameter;
  if (d == kTruncateExisting && !wantWrite) return kErrorInvalidParameter;
  if (request.volume && !request.volume->Config().allowedUser.empty() &&
      EffectiveUser() != request.volume->Config().allowedUser)
    return kErrorAccessDenied;

  // From here on an early return drops the only reference, and the destructor closes the
  // descriptor and removes the share entry if there is one.
  auto file = std::make_shared<FileObject>();
  file->host = request.host;
  file->volume = request.volume;
  file->share = request.share & 7;
  file->access = (wantRead ? kAccessRead : 0) | (wantWrite ? kAccessWrite : 0) |
                 ((a & (kDeleteAccess | kGenericAll)) ? kAccessDelete : 0);

  if (request.volumeDevice) {
    // A volume opened as a device returns before the sharing check, so it is never registered and
    // `existed` stays false.
    file->fd = OpenOnce(request.host, O_RDONLY | O_DIRECTORY | O_CLOEXEC, false, false);
    if (file->fd < 0) return WindowsErrorFromErrno(errno, request.host);
    file->volumeDevice = true;
    file->canRead = wantRead;
    *handle = HandleTable::Instance().Insert(std::move(file));
    return kErrorSuccess;
  }

  int flags = (wantRead && wantWrite) ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
  if (appendOnly) flags |= O_APPEND;
  flags |= O_CLOEXEC;
  bool created = false, wasThere = false;
  int fd = -1;
  // The bound ends cases that never settle, such as a dangling link, which exists for O_EXCL but
  // not for the plain open.
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    if (d == kCreateNew) {
      fd = OpenOnce(request.host, flags, true, true);
      created = fd >= 0;
      break;
    }
    if (d == kCreateAlways || d == kOpenAlways) {
      // The exclusive create comes first because its result tells for certain whether this call
      // made the file. EEXIST leads to the plain open below; another error is final.
      fd = OpenOnce(request.host, flags, true, true);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
    }
    fd = OpenOnce(request.host, flags, false, false);
    wasThere = fd >= 0;
    // A file removed between the two opens is created on the next round.
    if (fd < 0 && !(errno == ENOENT && (d == kCreateAlways || d == kOpenAlways))) break;
  }
  if (fd < 0 && errno == EACCES && !wantRead && !wantWrite) {
    // O_PATH needs no permission on the file itself, and the fstat below works on such a
    // descriptor.
    fd = OpenOnce(request.host, O_PATH | O_CLOEXEC, false, false);  // attributes only
    wasThere = fd >= 0;
  }
  if (fd < 0) return WindowsErrorFromErrno(errno, request.host);
  file->fd = fd;
  file->canRead = wantRead;
  file->canWrite = wantWrite;

  struct stat st;
  if (::fstat(fd, &st) != 0) return WindowsErrorFromErrno(errno, request.host);
  // The identity comes from the descriptor, not the path, so a rename in between cannot register
  // the wrong file.
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->directory = S_ISDIR(st.st_mode);
  if (file->directory) {
    if (!request.allowDirectory || request.requireNonDirectory) return kErrorAccessDenied;
    if (d == kCreateAlways || d == kTruncateExisting) return kErrorAccessDenied;
  } else if (request.requireDirectory) {
    return kErrorDirectory;
  }

  {
    ShareTable& table = Shares();
    // Check and insert happen under one lock; otherwise two conflicting opens could both pass the
    // check.
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto range = table.entries.equal_range({file->device, file->inode});
    for (auto it = range.first; it != range.second; ++it) {
      if (Conflicts(it->second, file->access, file->share)) return kErrorSharingViolation;
    }
    table.entries.emplace(std::make_pair(file->device, file->inode),
                          ShareEntry{file.get(), file->access, file->share});
    file->registered = true;
  }

  // Truncation waits until the sharing check has passed, so a refused open leaves the contents
  // alone. That is why O_TRUNC is not among the open flags.
  const bool truncate = wasThere && !file->directory && (d == kCreateAlways || d == kTruncateExisting);
  if (truncate && st.st_size > 0) {
    // CREATE_ALWAYS is allowed without write access, and ftruncate needs a writable descriptor, so
    // that case truncates by path.
    const int rc = file->canWrite ? ::ftruncate(fd, 0) : ::truncate(request.host.c_str(), 0);
    if (rc != 0) return WindowsErrorFromErrno(errno, request.host);
  }

  if (!file->volume) file->volume = Volumes::Instance().ByHostPath(request.host);
  if (file->volume) {
    IdentityOf(request.host, file->identity);
    // IdentityOf does not follow a link, so its file id is replaced by that of the file really
    // opened.
    file->identity.fileId = file->inode;
    if (created) file->volume->NoteChange(file->identity, kUsnReasonFileCreate);
    if (truncate && st.st_size > 0) file->volume->NoteChange(file->identity, kUsnReasonDataTruncation);
  }
  if (existed) *existed = wasThere;
  *handle = HandleTable::Instance().Insert(std::move(file));
  return kErrorSuccess;
}

}  // namespace Platform::Emu

namespace Platform::Emu {

ResolvedPath ResolveFilePath(const char16_t* path) {
  ResolvedPath out;
  if (!path) {
    out.error = kErrorInvalidParameter;
    return out;
  }
  const std::u16string_view p(path);
  if (p.empty()) {
    out.error = kErrorPathNotFound;
    return out;
  }
  // "C:\x" and "c:x" count as drive paths, as does a host name such as "a:b"; "/tmp/a" and "a/b"
  // do not and are only converted to UTF-8.
  const bool drive = p.size() >= 2 && p[1] == u':' &&
                     ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
  if (p[0] == u'\\' || drive) return Volumes::Instance().Resolve(p);
  out.host = ToUtf8(p);
  return out;
}

}  // namespace Platform::Emu
