#pragma once
#include <cstdint>

// The calling thread's last Windows error number, as GetLastError and SetLastError keep it.
namespace Platform {

uint32_t GetLastError();
void SetLastError(uint32_t error);

// Windows error numbers that the platform layer reports.
enum : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidAccess = 12,
  kErrorInvalidData = 13,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorNotReady = 21,
  kErrorBadLength = 24,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorBadNetpath = 53,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorCallNotImplemented = 120,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorNegativeSeek = 131,
  kErrorDirNotRoot = 144,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorBadExeFormat = 193,
  kErrorFilenameExcedRange = 206,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorNotOwner = 288,
  kErrorMrMidNotFound = 317,
  kErrorThreadModeAlreadyBackground = 400,
  kErrorInvalidAddress = 487,
  kErrorAbandonedWait0 = 735,
  kErrorOperationAborted = 995,
  kErrorIoIncomplete = 996,
  kErrorIoPending = 997,
  kErrorThreadModeNotBackground = 401,
  kErrorFileInvalid = 1006,
  kErrorRegistryCorrupt = 1015,
  kErrorKeyDeleted = 1018,
  kErrorServiceAlreadyRunning = 1056,
  kErrorNoUnicodeTranslation = 1113,
  kErrorNotFound = 1168,
  kErrorJournalNotActive = 1179,
  kErrorJournalEntryDeleted = 1181,
  kErrorNotAllAssigned = 1300,
  kErrorNoSuchPrivilege = 1313,
  kErrorTimeout = 1460,
  kErrorDatatypeMismatch = 1629,
  kErrorUnsupportedType = 1630,
  kErrorNotAReparsePoint = 4390,
};

}  // namespace Platform
