#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Handle.h"

// Native (ntdll-shaped) calls over the emulated kernel, and read-only section views. The kit
// reaches the ntdll ones through GetProcAddress on GetModuleHandleW(u"ntdll.dll")
// (platform/Modules.h), as it would on Windows; the ...Fn aliases are the types to cast to.
namespace Platform {

using NTSTATUS = int32_t;

constexpr NTSTATUS NtStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }
constexpr bool NtSuccess(NTSTATUS status) { return status >= 0; }

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusPending = 0x103;
constexpr NTSTATUS kStatusBufferOverflow = NtStatus(0x80000005);
constexpr NTSTATUS kStatusNoMoreFiles = NtStatus(0x80000006);
constexpr NTSTATUS kStatusNoSuchFile = NtStatus(0xC000000F);
constexpr NTSTATUS kStatusUnsuccessful = NtStatus(0xC0000001);
constexpr NTSTATUS kStatusInvalidInfoClass = NtStatus(0xC0000003);
constexpr NTSTATUS kStatusInfoLengthMismatch = NtStatus(0xC0000004);
constexpr NTSTATUS kStatusInvalidHandle = NtStatus(0xC0000008);
constexpr NTSTATUS kStatusInvalidParameter = NtStatus(0xC000000D);
constexpr NTSTATUS kStatusNoMemory = NtStatus(0xC0000017);
constexpr NTSTATUS kStatusConflictingAddresses = NtStatus(0xC0000018);
constexpr NTSTATUS kStatusNotMappedView = NtStatus(0xC0000019);
constexpr NTSTATUS kStatusInvalidViewSize = NtStatus(0xC000001F);
constexpr NTSTATUS kStatusAccessDenied = NtStatus(0xC0000022);
constexpr NTSTATUS kStatusBufferTooSmall = NtStatus(0xC0000023);
constexpr NTSTATUS kStatusObjectNameInvalid = NtStatus(0xC0000033);
constexpr NTSTATUS kStatusObjectNameNotFound = NtStatus(0xC0000034);
constexpr NTSTATUS kStatusObjectPathNotFound = NtStatus(0xC000003A);
constexpr NTSTATUS kStatusObjectPathSyntaxBad = NtStatus(0xC000003B);
constexpr NTSTATUS kStatusPortDisconnected = NtStatus(0xC0000037);
constexpr NTSTATUS kStatusSectionTooBig = NtStatus(0xC0000040);
constexpr NTSTATUS kStatusSharingViolation = NtStatus(0xC0000043);
constexpr NTSTATUS kStatusInvalidPageProtection = NtStatus(0xC0000045);
constexpr NTSTATUS kStatusNoEasOnFile = NtStatus(0xC0000052);
constexpr NTSTATUS kStatusFileIsADirectory = NtStatus(0xC00000BA);
constexpr NTSTATUS kStatusNotSupported = NtStatus(0xC00000BB);
constexpr NTSTATUS kStatusNotADirectory = NtStatus(0xC0000103);
constexpr NTSTATUS kStatusNameTooLong = NtStatus(0xC0000106);
constexpr NTSTATUS kStatusMappedFileSizeZero = NtStatus(0xC000011E);
constexpr NTSTATUS kStatusCancelled = NtStatus(0xC0000120);
constexpr NTSTATUS kStatusTooManyOpenedFiles = NtStatus(0xC000011F);
constexpr NTSTATUS kStatusMappedAlignment = NtStatus(0xC0000220);
constexpr NTSTATUS kStatusNotFound = NtStatus(0xC0000225);

enum : uint32_t {
  kObjCaseInsensitive = 0x40,
  // NtOpenFile options.
  kFileDirectoryFile = 0x00000001,
  kFileSynchronousIoNonalert = 0x00000020,
  kFileNonDirectoryFile = 0x00000040,
  // What an open did (IO_STATUS_BLOCK::Information).
  kFileOpened = 1,
  // Information classes.
  kFileBasicInformation = 4,
  kFileInternalInformation = 6,
  kFileIdFullDirectoryInformation = 38,
  // Page protections and section attributes.
  kPageReadonly = 0x02,
  kPageWritecopy = 0x08,
  kPageExecuteRead = 0x20,
  kSecImage = 0x01000000,
  kSectionMapRead = 0x0004,
  kFileMapRead = 0x0004,
  kViewShare = 1,
};

struct UNICODE_STRING {
  uint16_t Length;         // bytes, without a terminator
  uint16_t MaximumLength;  // bytes
  char16_t* Buffer;
};

struct OBJECT_ATTRIBUTES {
  uint32_t Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  uint32_t Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    void* Pointer;
  };
  uintptr_t Information;
};

struct FILE_INTERNAL_INFORMATION {
  int64_t IndexNumber;
};

struct FILE_BASIC_INFORMATION {
  int64_t CreationTime;  // 100 ns units since 1601
  int64_t LastAccessTime;
  int64_t LastWriteTime;
  int64_t ChangeTime;
  uint32_t FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

// One entry of a directory query; entries sit on 8-byte boundaries.
struct FILE_ID_FULL_DIR_INFORMATION {
  uint32_t NextEntryOffset;  // 0 for the last entry of a reply
  uint32_t FileIndex;
  int64_t CreationTime;
  int64_t LastAccessTime;
  int64_t LastWriteTime;
  int64_t ChangeTime;
  int64_t EndOfFile;
  int64_t AllocationSize;
  uint32_t FileAttributes;
  uint32_t FileNameLength;  // bytes
  uint32_t EaSize;
  int64_t FileId;
  char16_t FileName[1];
};
static_assert(offsetof(FILE_ID_FULL_DIR_INFORMATION, FileId) == 72 &&
              offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName) == 80);

struct FILE_GET_EA_INFORMATION {
  uint32_t NextEntryOffset;
  uint8_t EaNameLength;
  char EaName[1];
};

struct FILE_FULL_EA_INFORMATION {
  uint32_t NextEntryOffset;
  uint8_t Flags;
  uint8_t EaNameLength;
  uint16_t EaValueLength;
  char EaName[1];  // the name, its NUL, then the value
};

// The pseudo handle of the calling process.
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// A counted view of the terminated text, which is not copied.
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source);
// Opens an existing file or volume by NT path ("\??\C:\...", "\Device\HarddiskVolume3\...",
// "\??\Volume{...}\..."); "\??\C:" and "\Device\HarddiskVolume3" name the volume itself.
// Relative opens (a root directory) are not emulated.
NTSTATUS NtOpenFile(HANDLE* file, uint32_t desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, uint32_t shareAccess, uint32_t openOptions);
// FileInternalInformation (the file id, which is the host inode number) and
// FileBasicInformation (times from the host file; the last-write time moves when a folder's
// entries change).
NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* ioStatus, void* information,
                                uint32_t length, uint32_t informationClass);
// FileIdFullDirectoryInformation of a folder opened with kFileDirectoryFile, synchronously: as
// many entries as fit (or one with `returnSingleEntry`), names matched without case against the
// Windows wildcard `fileName` given with the first query or a restart. kStatusNoMoreFiles after
// the last entry; kStatusNoSuchFile when a first query matches nothing; kStatusBufferOverflow
// when the buffer holds not even one entry. `event`, `apcRoutine` and `apcContext` must be null.
NTSTATUS NtQueryDirectoryFile(HANDLE file, HANDLE event, void* apcRoutine, void* apcContext,
                              IO_STATUS_BLOCK* ioStatus, void* information, uint32_t length,
                              uint32_t informationClass, uint8_t returnSingleEntry,
                              UNICODE_STRING* fileName, uint8_t restartScan);
// Extended attributes are emulator data of the file (absent by default). Asked by name, a missing
// attribute comes back with an empty value, as on NTFS.
NTSTATUS NtQueryEaFile(HANDLE file, IO_STATUS_BLOCK* ioStatus, void* buffer, uint32_t length,
                       uint8_t returnSingleEntry, void* eaList, uint32_t eaListLength,
                       uint32_t* eaIndex, uint8_t restartScan);
// Emulator data of the file as well; without it the level is not available (kStatusNotFound).
NTSTATUS NtGetCachedSigningLevel(HANDLE file, uint32_t* flags, uint8_t* signingLevel,
                                 uint8_t* thumbprint, uint32_t* thumbprintSize,
                                 uint32_t* thumbprintAlgorithm);
// Sections over a file, viewed read-only (an image section is viewed as the file's bytes).
NTSTATUS NtCreateSection(HANDLE* section, uint32_t desiredAccess, OBJECT_ATTRIBUTES* attributes,
                         int64_t* maximumSize, uint32_t pageProtection, uint32_t allocationAttributes,
                         HANDLE file);
// The view size comes back rounded up to whole pages, as on Windows.
NTSTATUS NtMapViewOfSection(HANDLE section, HANDLE process, void** baseAddress, uintptr_t zeroBits,
                            size_t commitSize, int64_t* sectionOffset, size_t* viewSize,
                            uint32_t inheritDisposition, uint32_t allocationType, uint32_t pageProtection);
// Any address inside a view unmaps it; kStatusNotMappedView otherwise.
NTSTATUS NtUnmapViewOfSection(HANDLE process, void* baseAddress);
// Closes any handle of the emulated table.
NTSTATUS NtClose(HANDLE handle);
// The Windows error number that stands for a native status; 317 (no such message) for a status
// the table does not know, as on Windows.
uint32_t RtlNtStatusToDosError(NTSTATUS status);
// Case mappings as the kit's name comparisons use them.
char RtlUpperChar(char c);
char16_t RtlUpcaseUnicodeChar(char16_t c);
char16_t RtlDowncaseUnicodeChar(char16_t c);

using RtlInitUnicodeStringFn = decltype(&RtlInitUnicodeString);
using NtOpenFileFn = decltype(&NtOpenFile);
using NtQueryInformationFileFn = decltype(&NtQueryInformationFile);
using NtQueryEaFileFn = decltype(&NtQueryEaFile);
using NtQueryDirectoryFileFn = decltype(&NtQueryDirectoryFile);
using NtGetCachedSigningLevelFn = decltype(&NtGetCachedSigningLevel);
using NtCreateSectionFn = decltype(&NtCreateSection);
using NtMapViewOfSectionFn = decltype(&NtMapViewOfSection);
using NtUnmapViewOfSectionFn = decltype(&NtUnmapViewOfSection);
using NtCloseFn = decltype(&NtClose);
using RtlNtStatusToDosErrorFn = decltype(&RtlNtStatusToDosError);
using RtlUpperCharFn = decltype(&RtlUpperChar);
using RtlUpcaseUnicodeCharFn = decltype(&RtlUpcaseUnicodeChar);
using RtlDowncaseUnicodeCharFn = decltype(&RtlDowncaseUnicodeChar);

// The Windows-call forms of sections: null (not -1) on failure, with the Windows error (1006 for
// an empty file).
HANDLE CreateFileMappingW(HANDLE file, const void* security, uint32_t pageProtection,
                          uint32_t maximumSizeHigh, uint32_t maximumSizeLow, const char16_t* name);
void* MapViewOfFile(HANDLE mapping, uint32_t desiredAccess, uint32_t offsetHigh, uint32_t offsetLow,
                    size_t bytes);
bool UnmapViewOfFile(const void* baseAddress);

}  // namespace Platform
