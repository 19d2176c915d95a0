#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "platform/Time.h"

// File calls shaped like the Windows ones the kit makes. A path that starts with '/', or has no
// Windows form at all, is a host path; a Windows form ("C:\...", "\\?\C:\...", "\??\C:\...",
// "\Device\HarddiskVolume3\...", "\\?\Volume{...}\...") is resolved through the emulated volume
// namespace (platform/emu/Volumes.h). Failures set the Windows error number (platform/LastError.h).
namespace Platform {

enum : uint32_t {
  // Access.
  kGenericRead = 0x80000000,
  kGenericWrite = 0x40000000,
  kGenericExecute = 0x20000000,
  kGenericAll = 0x10000000,
  kFileReadData = 0x0001,
  kFileWriteData = 0x0002,
  kFileAppendData = 0x0004,
  kFileReadAttributes = 0x0080,
  kDeleteAccess = 0x00010000,
  kSynchronize = 0x00100000,
  // Share modes.
  kFileShareRead = 1,
  kFileShareWrite = 2,
  kFileShareDelete = 4,
  // Dispositions.
  kCreateNew = 1,
  kCreateAlways = 2,
  kOpenExisting = 3,
  kOpenAlways = 4,
  kTruncateExisting = 5,
  // Attributes and flags.
  kFileAttributeReadonly = 0x01,
  kFileAttributeDirectory = 0x10,
  kFileAttributeArchive = 0x20,
  kFileAttributeNormal = 0x80,
  kFileAttributeReparsePoint = 0x400,
  kInvalidFileAttributes = 0xFFFFFFFF,
  kFileFlagBackupSemantics = 0x02000000,
  kFileFlagRandomAccess = 0x10000000,
  kFileFlagSequentialScan = 0x08000000,
  kFileFlagNoBuffering = 0x20000000,
  kFileFlagWriteThrough = 0x80000000,
  // Seek origins.
  kFileBegin = 0,
  kFileCurrent = 1,
  kFileEnd = 2,
  // MoveFileExW flags.
  kMoveFileReplaceExisting = 1,
  kMoveFileCopyAllowed = 2,
  kMoveFileWriteThrough = 8,
};

// kInvalidHandleValue on failure. An existing file opened with kCreateAlways or kOpenAlways
// leaves error 183 behind, as on Windows. Directories open only with kFileFlagBackupSemantics.
// Share modes hold among this process's handles (32 on a conflict). `security`, `templateFile`:
// unused, pass null.
HANDLE CreateFileW(const char16_t* path, uint32_t desiredAccess, uint32_t shareMode,
                   const void* security, uint32_t disposition, uint32_t flagsAndAttributes,
                   HANDLE templateFile);
// Synchronous only (`overlapped` null). A read at the end succeeds with 0 bytes; counts may be
// short.
bool ReadFile(HANDLE file, void* buffer, uint32_t toRead, uint32_t* read, void* overlapped);
bool WriteFile(HANDLE file, const void* buffer, uint32_t toWrite, uint32_t* written, void* overlapped);
// The size of the open file.
bool GetFileSizeEx(HANDLE file, int64_t* size);
// 131 when the position would become negative; positions past the end are allowed.
bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, uint32_t moveMethod);
// Flushes the file to the disk; 5 without write access.
bool FlushFileBuffers(HANDLE file);
// 32 while a handle of this process does not share deletion; 5 for a folder.
bool DeleteFileW(const char16_t* path);
// kMoveFileReplaceExisting replaces an existing file (else 183); kMoveFileWriteThrough returns
// only after the file and its folders have reached the disk.
bool MoveFileExW(const char16_t* existingPath, const char16_t* newPath, uint32_t flags);
// kFileAttributeDirectory or kFileAttributeArchive, plus read-only; kInvalidFileAttributes on failure.
uint32_t GetFileAttributesW(const char16_t* path);
// 183 when it exists, 3 when its parent does not.
bool CreateDirectoryW(const char16_t* path, const void* security);
// 145 while it holds anything.
bool RemoveDirectoryW(const char16_t* path);

// One entry of a directory search, in the Windows record's layout.
struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char16_t cFileName[260];
  char16_t cAlternateFileName[14];  // the 8.3 name, empty when the file has none
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);

// Searches a folder for the names its last component matches: "*" and "?" as Windows reads
// them ("*.*" matches every name), without case; a last component without wildcards names one
// file or folder. Folders other than a volume's root list "." and ".." as well. The entries are
// read at once, in case-insensitive name order. kInvalidHandleValue with 2 when nothing matches
// (also for a path ending in a separator, a volume root and a bare "X:", which the emulation
// does not read as a drive's current folder), 3 when the folder does not exist.
// CallFaults: "FindFirstFileW".
HANDLE FindFirstFileW(const char16_t* fileName, WIN32_FIND_DATAW* findData);
// The next entry; false with 18 after the last.
bool FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData);
// False with 6 for a handle that is no open search.
bool FindClose(HANDLE findFile);

}  // namespace Platform
