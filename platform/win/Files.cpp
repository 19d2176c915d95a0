/*
 * Forwards file calls to Windows with the system's own handles and last error. WriteFile and
 * FlushFileBuffers first ask FileFaults whether to fail, so tests can provoke errors without
 * touching the file. Most calls report failure as false, but CreateFileW returns the invalid
 * handle value, not null.
 */
#include "platform/Files.h"

#include "platform/FileFaults.h"
#include "platform/win/Win32.h"

namespace Platform {

HANDLE CreateFileW(const char16_t* path, uint32_t desiredAccess, uint32_t shareMode,
                   const void* security, uint32_t disposition, uint32_t flagsAndAttributes,
                   HANDLE templateFile) {
  return ::CreateFileW(Win::W(path), desiredAccess, shareMode,
                       static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(security)), disposition,
                       flagsAndAttributes, templateFile);
}

bool ReadFile(HANDLE file, void* buffer, uint32_t toRead, uint32_t* read, void* overlapped) {
  // A local takes the count so that the caller may pass null. At the end of a file the read
  // succeeds with a count of 0, so success alone does not mean data arrived.
  DWORD done = 0;
  const bool ok = ::ReadFile(file, buffer, toRead, &done, static_cast<::OVERLAPPED*>(overlapped));
  if (read != nullptr) *read = done;
  return ok;
}

// The tests' fault hooks come first, so that a failed write moves nothing.
bool WriteFile(HANDLE file, const void* buffer, uint32_t toWrite, uint32_t* written, void* overlapped) {
  if (const uint32_t injected = FileFaults::Fails(FileFaults::kWriteFile)) {
    // Cleared so that the caller does not take an old count for bytes written.
    if (written != nullptr) *written = 0;
    ::SetLastError(injected);
    return false;
  }
  DWORD done = 0;
  const bool ok = ::WriteFile(file, buffer, toWrite, &done, static_cast<::OVERLAPPED*>(overlapped));
  if (written != nullptr) *written = done;
  return ok;
}

bool GetFileSizeEx(HANDLE file, int64_t* size) {
  LARGE_INTEGER value{};
  // The caller's size is written only on success and otherwise keeps its old value.
  if (!::GetFileSizeEx(file, &value)) return false;
  *size = value.QuadPart;
  return true;
}

bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, uint32_t moveMethod) {
  LARGE_INTEGER move{};
  // The distance is signed: -10 from the end of a 100-byte file lands at 90, and 0 from the
  // current position just reads it.
  move.QuadPart = distance;
  LARGE_INTEGER at{};
  if (!::SetFilePointerEx(file, move, &at, moveMethod)) return false;
  if (newPosition != nullptr) *newPosition = at.QuadPart;
  return true;
}

bool FlushFileBuffers(HANDLE file) {
  // An injected failure returns before the real flush, so nothing is forced to disk.
  if (const uint32_t injected = FileFaults::Fails(FileFaults::kFlushFileBuffers)) {
    ::SetLastError(injected);
    return false;
  }
  return Win::Ok(::FlushFileBuffers(file));
}

bool DeleteFileW(const char16_t* path) { return Win::Ok(::DeleteFileW(Win::W(path))); }

bool MoveFileExW(const char16_t* existingPath, const char16_t* newPath, uint32_t flags) {
  return Win::Ok(::MoveFileExW(Win::W(existingPath), Win::W(newPath), flags));
}

// Failure is 0xFFFFFFFF, not 0. It has all bits set, so compare with it before testing a single
// attribute.
uint32_t GetFileAttributesW(const char16_t* path) { return ::GetFileAttributesW(Win::W(path)); }

bool CreateDirectoryW(const char16_t* path, const void* security) {
  return Win::Ok(::CreateDirectoryW(Win::W(path), static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(security))));
}

bool RemoveDirectoryW(const char16_t* path) { return Win::Ok(::RemoveDirectoryW(Win::W(path))); }

}  // namespace Platform
