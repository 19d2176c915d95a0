/*
 * Carries out the Windows file calls with POSIX calls. Path calls first go through Resolve for a
 * host path, handle calls look up the open file object, and a failing host call has its errno
 * translated into the Windows error number left behind. Writes, deletions, renames and new folders
 * on an emulated volume are also noted in that volume's journal, so identities are read while the
 * name still leads to the file. Share modes are checked here before a file is deleted or moved,
 * because the host does not enforce them.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/FileFaults.h"
#include "platform/LastError.h"
#include "platform/emu/FileObject.h"
#include "platform/emu/HostErrors.h"

namespace Platform {
namespace {

using Emu::FileObject;
using Emu::ResolvedPath;

// Sets the error and answers false, the failure of every call here.
bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// Resolves a path for the calls below; false with the error set when it cannot be used.
bool Resolve(const char16_t* path, ResolvedPath& out) {
  out = Emu::ResolveFilePath(path);
  if (out.error != 0) return Fail(out.error);
  // Told apart here because the host's ENOENT is the same for a missing folder and a missing file.
  if (out.parentMissing) return Fail(kErrorPathNotFound);
  return true;
}

// The volume that a change to the host file belongs to, if any.
std::shared_ptr<Emu::Volume> VolumeOf(const ResolvedPath& path) {
  // A path without a volume of its own is matched by its host path; null means that no journal
  // hears of the change.
  return path.volume ? path.volume : Emu::Volumes::Instance().ByHostPath(path.host);
}

// Flushes a file or folder to the disk; false with errno set.
bool SyncPath(const std::string& host, bool directory) {
  // fsync accepts a read-only descriptor, so a file needs no write permission to be flushed.
  const int fd = ::open(host.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

HANDLE CreateFileW(const char16_t* path, uint32_t desiredAccess, uint32_t shareMode,
                   const void* /*security*/, uint32_t disposition, uint32_t flagsAndAttributes,
                   HANDLE /*templateFile*/) {
  ResolvedPath resolved;
  if (!Resolve(path, resolved)) return kInvalidHandleValue;
  Emu::OpenRequest request;
  request.host = resolved.host;
  request.volume = resolved.volume;
  request.volumeDevice = resolved.device;
  request.desiredAccess = desiredAccess;
  request.share = shareMode;
  request.disposition = disposition;
  request.allowDirectory = (flagsAndAttributes & kFileFlagBackupSemantics) != 0;
  HANDLE handle = kInvalidHandleValue;
  bool existed = false;
  const uint32_t error = Emu::OpenFile(request, &handle, &existed);
  if (error != kErrorSuccess) {
    SetLastError(error);
    return kInvalidHandleValue;
  }
  if (!existed && !resolved.device) Emu::Volumes::Instance().NoteCreated(resolved.host);
  // Success can leave 183 behind: kOpenAlways on an existing file returns a valid handle with 183,
  // while kOpenExisting on the same file leaves 0.
  const bool reopened = existed && (disposition == kCreateAlways || disposition == kOpenAlways);
  SetLastError(reopened ? kErrorAlreadyExists : kErrorSuccess);
  return handle;
}

bool ReadFile(HANDLE handle, void* buffer, uint32_t toRead, uint32_t* read, void* overlapped) {
  // Cleared before any check, so a failed call never leaves an old count with the caller.
  if (read) *read = 0;
  if (overlapped || (!buffer && toRead > 0)) return Fail(kErrorInvalidParameter);
  const auto file = Emu::LookupFile(handle);
  if (!file) return false;
  if (!file->canRead || file->volumeDevice) return Fail(kErrorAccessDenied);
  ssize_t n;
  do {
    // EINTR means a signal came before any byte was read, so repeating the call loses nothing.
    n = ::read(file->fd, buffer, toRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Emu::WindowsErrorFromErrno(errno));
  // With 10 bytes left, a request for 64 gives 10 and the next gives 0, both as successes.
  if (read) *read = static_cast<uint32_t>(n);
  return true;
}

bool WriteFile(HANDLE handle, const void* buffer, uint32_t toWrite, uint32_t* written,
               void* overlapped) {
  if (written) *written = 0;
  if (overlapped || (!buffer && toWrite > 0)) return Fail(kErrorInvalidParameter);
  const auto file = Emu::LookupFile(handle);
  if (!file) return false;
  if (!file->canWrite) return Fail(kErrorAccessDenied);
  // An injected failure comes after the handle and access checks but before the first byte, so the
  // file stays unchanged.
  if (const uint32_t injected = FileFaults::Fails(FileFaults::kWriteFile)) return Fail(injected);

  // The journal tells overwriting from extending, so a file on a volume notes where it wrote.
  int64_t before = 0, offset = 0;
  // Size and position must be taken before the loop, which moves both. In append mode the kernel
  // writes at the end whatever the position is, so the size serves as the offset.
  if (file->volume) {
    struct stat st;
    if (::fstat(file->fd, &st) == 0) before = st.st_size;
    offset = (::fcntl(file->fd, F_GETFL) & O_APPEND) ? before : ::lseek(file->fd, 0, SEEK_CUR);
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  int error = 0;
  while (done < toWrite) {
    const ssize_t n = ::write(file->fd, bytes + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it counts as a full disk; leaving the loop also keeps
      // it from spinning.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  // Bytes already written make the call a success with a short count.
  if (done == 0 && error != 0) return Fail(Emu::WindowsErrorFromErrno(error));
  if (file->volume && done > 0) {
    uint32_t reason = 0;
    // One write can be both: with before 100, offset 90 and done 20, 90 < 100 marks an overwrite
    // and 110 > 100 an extension.
    if (offset < before) reason |= Emu::kUsnReasonDataOverwrite;
    if (offset + static_cast<int64_t>(done) > before) reason |= Emu::kUsnReasonDataExtend;
    file->volume->NoteChange(file->identity, reason);
  }
  if (written) *written = done;
  return true;
}

bool GetFileSizeEx(HANDLE handle, int64_t* size) {
  if (!size) return Fail(kErrorInvalidParameter);
  const auto file = Emu::LookupFile(handle);
  if (!file) return false;
  struct stat st;
  // Asking the descriptor keeps the answer right after a rename or deletion. Folders and volume
  // devices report 0 whatever st_size holds.
  if (::fstat(file->fd, &st) != 0) return Fail(Emu::WindowsErrorFromErrno(errno));
  *size = file->directory || file->volumeDevice ? 0 : st.st_size;
  return true;
}

// Works out the absolute target itself and seeks with SEEK_SET, so a negative target gets its own
// error instead of the host's EINVAL.
bool SetFilePointerEx(HANDLE handle, int64_t distance, int64_t* newPosition, uint32_t moveMethod) {
  const auto file = Emu::LookupFile(handle);
  if (!file) return false;
  int64_t base = 0;
  if (moveMethod == kFileCurrent) {
    base = ::lseek(file->fd, 0, SEEK_CUR);
  } else if (moveMethod == kFileEnd) {
    struct stat st;
    base = ::fstat(file->fd, &st) == 0 ? st.st_size : -1;
  } else if (moveMethod != kFileBegin) {
    return Fail(kErrorInvalidParameter);
  }
  // Only a failed lseek or fstat gives -1, and its errno is still intact here.
  if (base < 0) return Fail(Emu::WindowsErrorFromErrno(errno));
  // Tested before adding, since signed overflow is undefined. A negative distance cannot overflow
  // because base is at least 0.
  if ((distance > 0 && base > INT64_MAX - distance)) return Fail(kErrorInvalidParameter);
  const int64_t target = base + distance;
  // Base 10 and distance -11 give -1, refused before the position has moved.
  if (target < 0) return Fail(kErrorNegativeSeek);
  if (::lseek(file->fd, target, SEEK_SET) < 0) return Fail(Emu::WindowsErrorFromErrno(errno));
  if (newPosition) *newPosition = target;
  return true;
}

bool FlushFileBuffers(HANDLE handle) {
  const auto file = Emu::LookupFile(handle);
  if (!file) return false;
  // fsync would accept a read-only descriptor, so the rule about write access has to be kept here.
  if (!file->canWrite) return Fail(kErrorAccessDenied);
  if (const uint32_t injected = FileFaults::Fails(FileFaults::kFlushFileBuffers)) return Fail(injected);
  if (::fsync(file->fd) != 0) return Fail(Emu::WindowsErrorFromErrno(errno));
  return true;
}

bool DeleteFileW(const char16_t* path) {
  ResolvedPath resolved;
  if (!Resolve(path, resolved)) return false;
  if (resolved.device || resolved.root) return Fail(kErrorAccessDenied);
  struct stat st;
  // lstat describes a symbolic link itself, which is also what unlink removes.
  if (::lstat(resolved.host.c_str(), &st) != 0)
    return Fail(Emu::WindowsErrorFromErrno(errno, resolved.host));
  if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
  // The host would unlink an open file. Openers are found by device and inode, so the path they
  // used does not matter.
  if (!Emu::OpenersShare(st.st_dev, st.st_ino, kFileShareDelete)) return Fail(kErrorSharingViolation);
  Emu::FileIdentity identity;
  // Read before unlink, after which the path no longer leads to the file.
  Emu::IdentityOf(resolved.host, identity);
  if (::unlink(resolved.host.c_str()) != 0)
    return Fail(Emu::WindowsErrorFromErrno(errno, resolved.host));
  if (const auto volume = VolumeOf(resolved)) volume->NoteChange(identity, Emu::kUsnReasonFileDelete);
  return true;
}

bool MoveFileExW(const char16_t* existingPath, const char16_t* newPath, uint32_t flags) {
  ResolvedPath from, to;
  if (!Resolve(existingPath, from) || !Resolve(newPath, to)) return false;
  if (from.device || from.root || to.device || to.root) return Fail(kErrorAccessDenied);
  struct stat source;
  if (::lstat(from.host.c_str(), &source) != 0)
    return Fail(Emu::WindowsErrorFromErrno(errno, from.host));
  const auto fromVolume = VolumeOf(from);
  const auto toVolume = VolumeOf(to);
  // Volumes are compared by pointer; two host paths on no volume both give null and count as the
  // same place.
  if (fromVolume != toVolume && !(flags & kMoveFileCopyAllowed)) return Fail(kErrorNotSameDevice);
  if (!Emu::OpenersShare(source.st_dev, source.st_ino, kFileShareDelete))
    return Fail(kErrorSharingViolation);

  struct stat target;
  const bool replacing = ::lstat(to.host.c_str(), &target) == 0;
  Emu::FileIdentity replaced;
  // When both names lead to one inode, no other file is lost, so replaced stays unfilled and no
  // deletion is noted below.
  if (replacing && !(target.st_dev == source.st_dev && target.st_ino == source.st_ino)) {
    if (!(flags & kMoveFileReplaceExisting)) return Fail(kErrorAlreadyExists);
    if (S_ISDIR(target.st_mode)) return Fail(kErrorAccessDenied);
    if (!Emu::OpenersShare(target.st_dev, target.st_ino, kFileShareDelete))
      return Fail(kErrorSharingViolation);
    Emu::IdentityOf(to.host, replaced);
  }
  Emu::FileIdentity oldName;
  Emu::IdentityOf(from.host, oldName);

  int rc;
  if (flags & kMoveFileReplaceExisting) {
    rc = ::rename(from.host.c_str(), to.host.c_str());
  } else {
    // The flag makes the kernel refuse a target that appeared after the lstat above, with EEXIST.
    rc = ::renameat2(AT_FDCWD, from.host.c_str(), AT_FDCWD, to.host.c_str(), RENAME_NOREPLACE);
    // EINVAL or ENOSYS can mean that the file system or kernel lacks the flag. EINVAL also answers
    // a folder moved into itself, which the plain rename refuses again.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(from.host.c_str(), to.host.c_str());
  }
  if (rc != 0) {
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    // The source was found above, so ENOENT is put down to the target path.
    return Fail(Emu::WindowsErrorFromErrno(errno, errno == ENOENT ? to.host : from.host));
  }

  // The journal order is old name, deletion of the replaced file, new name, close.
  if (fromVolume) fromVolume->NoteChange(oldName, Emu::kUsnReasonRenameOldName);
  if (toVolume) {
    if (replaced.fileId != 0) toVolume->NoteChange(replaced, Emu::kUsnReasonFileDelete);
    Emu::FileIdentity newName;
    if (Emu::IdentityOf(to.host, newName)) {
      toVolume->NoteChange(newName, Emu::kUsnReasonRenameNewName);
      toVolume->NoteClose(newName.fileId);
    }
  }

  if (flags & kMoveFileWriteThrough) {
    const bool directory = S_ISDIR(source.st_mode);
    const std::string toFolder = Emu::ParentFolder(to.host);
    const std::string fromFolder = Emu::ParentFolder(from.host);
    // The moved item is flushed first, then the folders whose entries changed. Moving /a/x to /a/y
    // flushes /a once.
    bool synced = SyncPath(to.host, directory) && SyncPath(toFolder, true);
    if (synced && fromFolder != toFolder) synced = SyncPath(fromFolder, true);
    // The rename is already done and noted, so a failure here leaves the file under its new name.
    if (!synced) return Fail(Emu::WindowsErrorFromErrno(errno, to.host));
  }
  return true;
}

uint32_t GetFileAttributesW(const char16_t* path) {
  ResolvedPath resolved;
  if (!Resolve(path, resolved)) return kInvalidFileAttributes;
  struct stat st;
  // stat follows links, so the attributes are those of the link's target.
  if (::stat(resolved.host.c_str(), &st) != 0) {
    SetLastError(Emu::WindowsErrorFromErrno(errno, resolved.host));
    return kInvalidFileAttributes;
  }
  uint32_t attributes = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
  // Only the owner's write bit counts: a file of mode 0644 gives 0x20, one of 0444 gives 0x21.
  if (!(st.st_mode & S_IWUSR)) attributes |= kFileAttributeReadonly;
  return attributes;
}

bool CreateDirectoryW(const char16_t* path, const void* /*security*/) {
  ResolvedPath resolved;
  if (!Resolve(path, resolved)) return false;
  if (resolved.device || resolved.root) return Fail(kErrorAlreadyExists);
  if (::mkdir(resolved.host.c_str(), 0755) != 0) {
    // mkdir answers EEXIST for a plain file of that name too.
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    return Fail(Emu::WindowsErrorFromErrno(errno, resolved.host));
  }
  if (const auto volume = VolumeOf(resolved)) {
    Emu::FileIdentity identity;
    // A new folder has an identity only after mkdir, so here it is read last.
    if (Emu::IdentityOf(resolved.host, identity)) {
      volume->NoteChange(identity, Emu::kUsnReasonFileCreate);
      volume->NoteClose(identity.fileId);
    }
  }
  Emu::Volumes::Instance().NoteCreated(resolved.host);
  return true;
}

bool RemoveDirectoryW(const char16_t* path) {
  ResolvedPath resolved;
  if (!Resolve(path, resolved)) return false;
  if (resolved.device || resolved.root) return Fail(kErrorAccessDenied);
  Emu::FileIdentity identity;
  // Read before rmdir takes the name away; without an identity the removal goes unnoted.
  const bool known = Emu::IdentityOf(resolved.host, identity);
  if (::rmdir(resolved.host.c_str()) != 0) {
    if (errno == ENOTDIR) return Fail(kErrorDirectory);
    return Fail(Emu::WindowsErrorFromErrno(errno, resolved.host));
  }
  if (const auto volume = VolumeOf(resolved); volume && known)
    volume->NoteChange(identity, Emu::kUsnReasonFileDelete);
  return true;
}

}  // namespace Platform
