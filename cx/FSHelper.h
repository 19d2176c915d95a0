#pragma once
#include <cstdint>

#include "cx/ErrorResult.h"
#include "cx/WideString.h"
#include "platform/Handle.h"
#include "platform/ImageResources.h"
#include "platform/Modules.h"
#include "platform/Native.h"

// The kit's direct calls into the native and file-system layers, and the helpers that work on
// mapped images and path texts. The native procedures are resolved once into a process-wide
// table; every operation runs on the table it is called on and reports through an ErrorResult.
namespace Z::Util {

class FSHelper {
 public:
  // Drive-type bits of GetDriveType.
  enum : uint32_t {
    kDriveFixed = 1,
    kDriveCdrom = 2,
    kDriveRemovable = 4,
    kDriveRemote = 8,
    kDriveRamdisk = 16,
  };

  // Image kinds of GetPEImageKind.
  enum : uint32_t {
    kImageNone = 0,        // not an MZ image
    kImageExecutable = 1,
    kImageDll = 2,
    kImageSystem = 3,
    kImageOther = 4,       // MZ without a PE header, or none of the three bits
  };

  struct VolumeInformation {
    Z::WString label;
    Z::WString fileSystem;
    uint32_t maxComponentLength = 0;
    uint32_t serialNumber = 0;
    uint32_t fileSystemFlags = 0;
  };

  // Revision is the low and build the high half of a version's second double word.
  struct VersionRecord {
    uint16_t fileMajor = 0, fileMinor = 0, fileRevision = 0, fileBuild = 0;
    uint16_t productMajor = 0, productMinor = 0, productRevision = 0, productBuild = 0;
    Z::WString fileDescription;
    Z::WString productName;
    Z::WString companyName;
  };

  // The process's table, resolved on first use.
  static const FSHelper& Get();
  // A table resolved now from ntdll as it stands; a missing procedure is logged and left null.
  static FSHelper Resolve();

  // --- The file system ---

  // Opens an NT path for reading attributes and data; null on failure (logged).
  Platform::HANDLE NtOpenFile(const char16_t* path, uint32_t shareAccess, uint32_t openOptions) const;
  // The volume part of a path in NT form: "\Device\HarddiskVolume3" or "\??\C:".
  ErrorResult GetVolumeDevicePath(const char16_t* path, Z::WString& devicePath) const;
  // The path's volume opened for reading; null on failure. The caller closes it.
  Platform::HANDLE OpenVolume(const char16_t* path) const;
  ErrorResult GetDriveType(const char16_t* path, uint32_t& driveType) const;
  // The 64-bit file id.
  ErrorResult QueryFileInformation(Platform::HANDLE file, uint64_t& fileId) const;
  // The file's latest update sequence number; the path (or null) only sizes the reply.
  ErrorResult ReadFileUSNData(const char16_t* path, Platform::HANDLE file, uint64_t& usn) const;
  ErrorResult QueryUSNJournalId(Platform::HANDLE volume, uint64_t& journalId) const;
  ErrorResult GetVolumeJournalId(const char16_t* path, uint64_t& journalId) const;
  ErrorResult GetFileSize(Platform::HANDLE file, uint64_t& size) const;
  // "\\?\Volume{...}\" of the path's volume.
  ErrorResult GetVolumeName(const char16_t* path, Z::WString& volumeName) const;
  ErrorResult GetVolumeInformation(const char16_t* path, VolumeInformation& information) const;
  // The kernel's cached signing level (0 when it has none) and whether the file carries the
  // signing cache's extended attribute. Either output may be null.
  ErrorResult GetCachedSigningLevelEA(Platform::HANDLE file, bool* hasAttribute, uint32_t* level) const;
  // A read-only view of a section in this process; the view size comes back.
  ErrorResult MapSection(Platform::HANDLE section, void*& base, size_t& viewSize) const;
  ErrorResult UnmapSection(void* base) const;
  // Whether the file may have changed between two USNs of its volume's change journal: false
  // only when the journal reaches past `lastUsn` without a record of the file.
  ErrorResult EnumVolumeUSN(char16_t driveLetter, uint64_t fileReference, uint64_t startUsn, uint64_t lastUsn,
                            bool& changed) const;

  // --- Images, texts and the host executable ---

  // The kind of an image held in `size` bytes; nothing outside them is read.
  ErrorResult GetPEImageKind(const void* image, uint64_t size, uint32_t& kind) const;
  // Version numbers and the three strings of an image's version resource. The path names the
  // image in messages. The size bounds every read.
  ErrorResult GetVersionStrings(const char16_t* path, const void* image, uint64_t size,
                                VersionRecord& record) const;
  // The first "{...}" of 38 characters in a text.
  ErrorResult ParseGUID(const char16_t* text, Z::WString& guid) const;
  // "{00112233-4455-6677-8899-AABBCCDDEEFF}" to its bytes in the order of the text.
  ErrorResult ParseGUIDText(const char16_t* text, uint64_t length, uint8_t (&bytes)[16]) const;
  // Where the part of a device, volume or share path relative to its volume begins.
  ErrorResult ClassifyDevicePath(const char16_t* path, const char16_t*& relative) const;
  ErrorResult ClassifyDevicePathA(const char* path, const char*& relative) const;
  // The host executable's full path and its folder (without a trailing separator).
  ErrorResult GetModulePath(Z::WString& path) const;
  ErrorResult GetModulePathA(Z::String& path) const;
  ErrorResult GetModuleDirectory(Z::WString& directory) const;
  ErrorResult GetModuleDirectoryA(Z::String& directory) const;

  // --- The procedure table, in its fixed order; null where not resolved ---
  Platform::RtlInitUnicodeStringFn rtlInitUnicodeString = nullptr;
  Platform::NtOpenFileFn ntOpenFile = nullptr;
  Platform::NtQueryInformationFileFn ntQueryInformationFile = nullptr;
  Platform::NtQueryEaFileFn ntQueryEaFile = nullptr;
  Platform::NtGetCachedSigningLevelFn ntGetCachedSigningLevel = nullptr;
  Platform::NtMapViewOfSectionFn ntMapViewOfSection = nullptr;
  Platform::NtUnmapViewOfSectionFn ntUnmapViewOfSection = nullptr;
  // Kept for the table's layout; nothing here calls these three, so they are not resolved.
  Platform::FARPROC ntSetInformationThread = nullptr;
  Platform::FARPROC getFileVersionInfoByHandle = nullptr;
  Platform::LdrResSearchResourceFn ldrResSearchResource = nullptr;
  Platform::FARPROC rtlImageNtHeaderEx = nullptr;
};

namespace Detail {

// Reads a module path as GetModulePath does, from a reader shaped like GetModuleFileNameW of
// the host executable. Open for tests, which cannot choose the executable's path.
using ModuleFileNameReader = uint32_t (*)(char16_t* buffer, uint32_t size, void* context);
ErrorResult ReadModulePath(ModuleFileNameReader reader, void* context, Z::WString& path);

// What a change-journal reply says about one file.
enum class UsnScan {
  kContinue,  // no record decides; read on from the reply's next USN
  kChanged,   // a record of the file, or a record that cannot be walked
  kUnchanged, // the journal passed the last USN without a record of the file
};
// Walks the records after a reply's leading next-USN; open for tests, since the emulated
// journal only writes well-formed replies.
UsnScan ScanUsnRecords(const uint8_t* reply, uint32_t size, uint64_t fileReference, uint64_t lastUsn);

}  // namespace Detail

}  // namespace Z::Util
