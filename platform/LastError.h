#pragma once
#include <cstdint>

// The calling thread's last Windows error number, as GetLastError and SetLastError keep it.
namespace Platform {

uint32_t GetLastError();
void SetLastError(uint32_t error);

// Windows error numbers that the platform layer reports.
enum : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotReady = 21,
  kErrorSharingViolation = 32,
  kErrorHandleEof = 38,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorMoreData = 234,
  kErrorThreadModeAlreadyBackground = 400,
  kErrorThreadModeNotBackground = 401,
  kErrorNoUnicodeTranslation = 1113,
  kErrorTimeout = 1460,
  kErrorUnsupportedType = 1630,
};

}  // namespace Platform
