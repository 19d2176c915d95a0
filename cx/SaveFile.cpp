#include "cx/SaveFile.h"

#include <functional>
#include <new>
#include <string_view>

#include "cx/Lock.h"
#include "cx/Logger.h"
#include "cx/ScopedHandle.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace CX::IO {
namespace {

constexpr const char* kTag = "IOFOS";
// The most one WriteFile moves.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFF;
constexpr size_t kLockCount = 16;

// The lock that saves of one path take turns on. Paths share a lock when they hash alike, which
// costs only waiting: no code but this file's runs while one is held.
Sys::Lock& LockOf(std::u16string_view temporary) {
  // Never destroyed, since saves may run at exit; kept in the module's own storage, not on a
  // heap, so that a host that unloads the kit leaves nothing behind.
  alignas(Sys::Lock) static unsigned char storage[kLockCount * sizeof(Sys::Lock)];
  static Sys::Lock* const locks = [] {
    Sys::Lock* first = reinterpret_cast<Sys::Lock*>(storage);
    for (size_t i = 0; i < kLockCount; ++i) new (first + i) Sys::Lock;
    return first;
  }();
  return locks[std::hash<std::u16string_view>{}(temporary) % kLockCount];
}

Result WriteAll(Platform::HANDLE file, const uint8_t* bytes, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    const uint64_t left = size - done;
    uint32_t written = 0;
    if (!Platform::WriteFile(file, bytes + done, static_cast<uint32_t>(left < kMaxTransfer ? left : kMaxTransfer),
                             &written, nullptr)) {
      return Result::Formatted(13, "WriteFile failed with error {1}", Platform::GetLastError());
    }
    if (written == 0) return Result::Text(11, "Failed to write all bytes");
    done += written;
  }
  return Result::Ok();
}

// The four steps, under the path's lock. The temporary file stays open until the rename: it
// shares reading and deletion but not writing, so no other saver can empty or rewrite it
// between the flush and the rename.
Result Replace(const char16_t* path, const CX::WString& temporary, const void* data, uint64_t size) {
  Sys::LockScope turn(&LockOf(temporary));
  const Sys::ScopedHandle file(Platform::CreateFileW(temporary.c_str(), Platform::kGenericWrite,
                                                     Platform::kFileShareRead | Platform::kFileShareDelete, nullptr,
                                                     Platform::kCreateAlways, Platform::kFileAttributeNormal, nullptr));
  if (!file) return Result::Formatted(13, "CreateFileW failed with error {1}", Platform::GetLastError());
  Result result = WriteAll(file.get(), static_cast<const uint8_t*>(data), size);
  if (result.IsOk() && !Platform::FlushFileBuffers(file.get())) {
    result = Result::Formatted(23, "FlushFileBuffers failed with error {1}", Platform::GetLastError());
  }
  if (result.IsOk() && !Platform::MoveFileExW(temporary.c_str(), path,
                                              Platform::kMoveFileReplaceExisting | Platform::kMoveFileWriteThrough)) {
    result = Result::Formatted(13, "MoveFileExW failed with error {1}", Platform::GetLastError());
  }
  // Fails harmlessly when the rename already took the name away.
  if (!result.IsOk()) (void)Platform::DeleteFileW(temporary.c_str());
  return result;
}

}  // namespace

CX::WString SaveTemporaryPath(const char16_t* path) {
  CX::WString temporary(path != nullptr ? path : u"");
  temporary += kSaveSuffix;
  return temporary;
}

Result SaveFile(const char16_t* path, const void* data, uint64_t size) {
  if (path == nullptr) path = u"";
  Result result;
  try {
    result = Replace(path, SaveTemporaryPath(path), data, size);
  } catch (const std::bad_alloc&) {
    result = Result::AllocFailed((std::char_traits<char16_t>::length(path) + std::size(kSaveSuffix)) *
                                 sizeof(char16_t));
  }
  if (!result.IsOk()) CX_LOG(Log::kError, kTag, "Failed to save file '{1}': {2}", path, result.message);
  return result;
}

}  // namespace CX::IO
