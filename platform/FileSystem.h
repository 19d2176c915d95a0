#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Handle.h"

// Volume queries and file-system controls shaped like the Windows calls the kit makes, over the
// emulated volume namespace (platform/emu/Volumes.h). Records keep the byte layout of Windows,
// since the kit reads them field by field.
namespace Platform {

// CTL_CODE(device, function, method, access) of the Windows headers' arithmetic.
constexpr uint32_t CtlCode(uint32_t device, uint32_t function, uint32_t method, uint32_t access) {
  return (device << 16) | (access << 14) | (function << 2) | method;
}

enum : uint32_t {
  kFileDeviceFileSystem = 9,
  kMethodBuffered = 0,
  kMethodNeither = 3,
  kFsctlReadUsnJournal = CtlCode(kFileDeviceFileSystem, 46, kMethodNeither, 0),
  kFsctlReadFileUsnData = CtlCode(kFileDeviceFileSystem, 58, kMethodNeither, 0),
  kFsctlQueryUsnJournal = CtlCode(kFileDeviceFileSystem, 61, kMethodBuffered, 0),
  // Drive types.
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
  kDriveRamdisk = 6,
};

struct USN_JOURNAL_DATA_V1 {
  uint64_t UsnJournalID;
  int64_t FirstUsn;
  int64_t NextUsn;
  int64_t LowestValidUsn;
  int64_t MaxUsn;
  uint64_t MaximumSize;
  uint64_t AllocationDelta;
  uint16_t MinSupportedMajorVersion;
  uint16_t MaxSupportedMajorVersion;
};
static_assert(sizeof(USN_JOURNAL_DATA_V1) == 64);

struct READ_USN_JOURNAL_DATA_V0 {
  int64_t StartUsn;
  uint32_t ReasonMask;
  uint32_t ReturnOnlyOnClose;
  uint64_t Timeout;
  uint64_t BytesToWaitFor;
  uint64_t UsnJournalID;
};
static_assert(sizeof(READ_USN_JOURNAL_DATA_V0) == 40);

struct USN_RECORD_V2 {
  uint32_t RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint64_t FileReferenceNumber;
  uint64_t ParentFileReferenceNumber;
  int64_t Usn;
  int64_t TimeStamp;
  uint32_t Reason;
  uint32_t SourceInfo;
  uint32_t SecurityId;
  uint32_t FileAttributes;
  uint16_t FileNameLength;  // bytes
  uint16_t FileNameOffset;
  char16_t FileName[1];
};
static_assert(offsetof(USN_RECORD_V2, Usn) == 24 && offsetof(USN_RECORD_V2, FileName) == 60);

// FSCTL_QUERY_USN_JOURNAL (the journal-data record; 56 bytes suffice for its first version),
// FSCTL_READ_USN_JOURNAL (a next-usn word, then records) and FSCTL_READ_FILE_USN_DATA (the
// file's record with its latest usn). On a handle outside every volume: error 1; a volume without
// a journal: 1179; records purged before the start usn: 1181; a reply buffer too small: 122.
// The filter driver's file-information control (0x93DFF) is answered by the driver when it
// filters the file's volume, and fails with 1 otherwise. Synchronous only (`overlapped` null).
bool DeviceIoControl(HANDLE device, uint32_t controlCode, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned, void* overlapped);

// A volume root ("C:\", "\\?\Volume{...}\", "\??\C:\", "\Device\HarddiskVolume3\", or a folder a
// volume is mounted in, "C:\Mounts\Data\") to its "\\?\Volume{...}\" name; 4390 for a folder
// that is no mount point, 206 for a buffer under 50.
bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, char16_t* volumeName, uint32_t size);
// A volume root with its trailing backslash; 144 for a folder below a root.
bool GetVolumeInformationW(const char16_t* rootPath, char16_t* label, uint32_t labelSize,
                           uint32_t* serialNumber, uint32_t* maxComponentLength,
                           uint32_t* fileSystemFlags, char16_t* fileSystemName,
                           uint32_t fileSystemNameSize);
// The mount point that holds a path, with its trailing backslash: "C:\Mounts\Data\" for
// "C:\Mounts\Data\f.txt" when a volume is mounted there, else "C:\"; "\\?\" and "\\.\" stay in
// front. Spelled as the path spells it; the path need not exist. 206 for a buffer too small,
// 123 for a path that is not a DOS, volume-GUID or UNC path.
bool GetVolumePathNameW(const char16_t* fileName, char16_t* volumePathName, uint32_t bufferLength);
// Every mount point of a volume named "\\?\Volume{...}\" (its letter's root, then its mount
// folders, each with a trailing backslash) as a multi-string; `returnLength`, when given, gets
// the characters it takes. 234 with that length when the buffer is too small, 123 for a name of
// another form, 2 for an unknown volume.
bool GetVolumePathNamesForVolumeNameW(const char16_t* volumeName, char16_t* volumePathNames,
                                      uint32_t bufferLength, uint32_t* returnLength);
// The narrow form: names and mount points in the narrow text of the system (UTF-8 here, the
// ANSI code page on Windows); lengths in bytes.
bool GetVolumePathNamesForVolumeNameA(const char* volumeName, char* volumePathNames, uint32_t bufferLength,
                                      uint32_t* returnLength);
// The configured type of a volume root, kDriveNoRootDir for anything else.
uint32_t GetDriveTypeW(const char16_t* rootPath);
// "C:" or "Volume{...}" to the NT device name (doubly terminated); without a name, every name.
// The characters stored, or 0 (2 for an unknown name, 122 for a buffer too small).
uint32_t QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, uint32_t size);
// Bit n for drive letter 'A' + n.
uint32_t GetLogicalDrives();

}  // namespace Platform
