/*
 * Answers volume queries and file-system controls from the emulated volumes, turning
 * Windows-shaped arguments into lookups and the results back into Windows-shaped buffers. Volume
 * queries resolve a path, letter or GUID to a shared Volume and copy out its configuration or
 * names. DeviceIoControl instead starts from a handle's file object, checks that it belongs to a
 * volume, and passes it to one helper per control code; the helpers rely on that check. No state
 * is kept here between calls: journals, mount points and the filter driver live in the emulation.
 */
#include "platform/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/emu/Bytes.h"
#include "platform/emu/FileFacts.h"
#include "platform/emu/FileObject.h"
#include "platform/emu/FilterDriver.h"
#include "platform/emu/HostErrors.h"
#include "platform/emu/Text.h"
#include "platform/emu/Volumes.h"

namespace Platform {
namespace {

using Emu::Volume;
using Emu::Volumes;

// Sets the error and answers false.
bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// Copies a text with its terminator; false when it does not fit in `size` characters.
bool CopyText(std::u16string_view text, char16_t* out, uint32_t size) {
  // The size counts characters with the NUL. A volume GUID name has 10 + 38 + 1 = 49 characters,
  // so it needs a size of 50.
  if (text.size() + 1 > size) return false;
  std::memcpy(out, text.data(), text.size() * 2);
  out[text.size()] = 0;
  return true;
}

// The volume whose root the path names; 0, or a Windows error.
uint32_t VolumeRoot(const char16_t* path, bool requireBackslash, std::shared_ptr<Volume>& out) {
  if (!path || !*path) return kErrorInvalidParameter;
  const std::u16string_view p(path);
  // Tested before the path is resolved, so "C:" is an invalid name here even though the volume may
  // exist. The test above guarantees that there is a last character.
  if (requireBackslash && p.back() != u'\\') return kErrorInvalidName;
  const Emu::ResolvedPath resolved = Volumes::Instance().Resolve(p);
  if (resolved.error != 0) return resolved.error;
  // A path below a root resolves without error but is still refused.
  // GetVolumeNameForVolumeMountPointW recognises this code and reports its own in its place.
  if (!resolved.root && !resolved.device) return kErrorDirNotRoot;
  out = resolved.volume;
  return kErrorSuccess;
}

// FSCTL_QUERY_USN_JOURNAL: the journal-data record.
bool QueryJournal(const Volume& volume, void* out, uint32_t outSize, uint32_t* returned) {
  // The seven 64-bit fields, 7 * 8 = 56 bytes, which end just before the two version numbers.
  constexpr uint32_t kFirstVersionSize = 56;
  if (!out || outSize < kFirstVersionSize) return Fail(kErrorInsufficientBuffer);
  const Volume::JournalState state = volume.Journal();
  if (!state.active) return Fail(kErrorJournalNotActive);
  USN_JOURNAL_DATA_V1 data{};
  data.UsnJournalID = state.journalId;
  data.FirstUsn = static_cast<int64_t>(state.firstUsn);
  data.NextUsn = static_cast<int64_t>(state.nextUsn);
  data.LowestValidUsn = static_cast<int64_t>(state.lowestValidUsn);
  data.MaxUsn = static_cast<int64_t>(state.maxUsn);
  data.MaximumSize = 32 * 1024 * 1024;
  data.AllocationDelta = 8 * 1024 * 1024;
  data.MinSupportedMajorVersion = 2;
  data.MaxSupportedMajorVersion = 2;
  // A buffer of 56 to 63 bytes gets the first seven fields alone; from 64 bytes on it gets the
  // whole record. The returned count tells the caller which form was written.
  const uint32_t size = outSize >= sizeof data ? sizeof data : kFirstVersionSize;
  std::memcpy(out, &data, size);
  if (returned) *returned = size;
  return true;
}

// FSCTL_READ_USN_JOURNAL: the next usn, then the records that fit.
bool ReadJournal(const Volume& volume, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned) {
  if (!in || inSize < sizeof(READ_USN_JOURNAL_DATA_V0)) return Fail(kErrorInvalidParameter);
  READ_USN_JOURNAL_DATA_V0 request;
  std::memcpy(&request, in, sizeof request);
  const Volume::JournalState state = volume.Journal();
  if (!state.active) return Fail(kErrorJournalNotActive);
  // A journal id kept from a different journal is refused, since its usns mean nothing in this
  // one. A negative start must be stopped here because it is cast to unsigned below, where it
  // would become a huge usn.
  if (request.UsnJournalID != state.journalId || request.StartUsn < 0) return Fail(kErrorInvalidParameter);
  // Room for the next usn is the minimum, and this test also keeps `outSize - 8` below from
  // wrapping round.
  if (!out || outSize < 8) return Fail(kErrorInsufficientBuffer);
  std::vector<Emu::JournalRecord> records;
  uint64_t next = 0;
  // The records may take what is left after the leading usn. The copy loop has no bounds test of
  // its own, so it depends on this limit being kept.
  const uint32_t error = volume.ReadRecords(static_cast<uint64_t>(request.StartUsn), request.ReasonMask,
                                            request.ReturnOnlyOnClose != 0, outSize - 8, records, next);
  if (error != 0) return Fail(error);
  auto* bytes = static_cast<uint8_t*>(out);
  std::memcpy(bytes, &next, 8);
  // Starts past the usn word, so a read that finds no records still succeeds and returns 8 bytes.
  uint32_t used = 8;
  for (const Emu::JournalRecord& r : records) {
    Emu::WriteJournalRecord(r, bytes + used);
    used += Emu::JournalRecordLength(r);
  }
  if (returned) *returned = used;
  return true;
}

// FSCTL_READ_FILE_USN_DATA: the file's own record with its latest usn.
bool ReadFileUsnData(const Emu::FileObject& file, void* out, uint32_t outSize, uint32_t* returned) {
  Emu::JournalRecord record;
  Emu::FileIdentity identity;
  // The host file is asked first, so that the record shows its present name and parent; the
  // identity held in the file object serves when that fails.
  if (!Emu::IdentityOf(file.host, identity)) identity = file.identity;
  record.fileId = file.inode;
  record.parentId = identity.parentId;
  record.attributes = identity.attributes;
  record.fileName = identity.name;
  record.usn = file.volume->LastUsnOf(file.inode);
  // The length depends on the file name, so the record has to be filled before the buffer can be
  // judged.
  const uint32_t length = Emu::JournalRecordLength(record);
  if (!out || outSize < length) return Fail(kErrorInsufficientBuffer);
  Emu::WriteJournalRecord(record, static_cast<uint8_t*>(out));
  if (returned) *returned = length;
  return true;
}

// The whole file through its descriptor; false with errno set.
bool ReadAll(int fd, std::vector<uint8_t>& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // The size is taken once: bytes appended to the file after this point are not read.
  out.resize(static_cast<size_t>(st.st_size));
  for (size_t done = 0; done < out.size();) {
    // Reads by explicit offset, which leaves the descriptor's own file position where the handle's
    // user had it.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // An end of file before the expected size means that the file shrank; the bytes read so far
    // are kept and count as success. A negative result fails with errno still telling why.
    if (n <= 0) {
      out.resize(done);
      return n == 0;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The emulated driver's file-information control: answered for a file of a volume it filters
// while it is loaded, from the file's bytes; elsewhere there is no one to answer it (1).
bool QueryFileInfo(const Emu::FileObject& file, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                   uint32_t* returned) {
  Emu::FilterDriver& driver = Emu::FilterDriver::Instance();
  // Comes before any look at the input, so a control that the driver does not answer is not
  // recorded as a violation.
  if (!driver.Loaded() || !file.volume->Config().filtered || file.volumeDevice || file.directory)
    return Fail(kErrorInvalidFunction);
  // An input that is missing or not four bytes long becomes 0, which selects no reply size and so
  // ends in the violation below.
  const uint32_t what = in != nullptr && inSize == 4 ? Emu::LoadAt<uint32_t>(static_cast<const uint8_t*>(in)) : 0;
  const uint32_t size = what == Emu::kFileInfoFingerprint ? Emu::kFingerprintReplySize
                        : what == Emu::kFileInfoVersion   ? Emu::kVersionReplySize
                                                          : 0;
  if (size == 0) {
    driver.Violation("control 0x93DFF input is not the u32 1 or 2");
    return Fail(kErrorInvalidParameter);
  }
  if (out == nullptr || outSize < size) {
    driver.Violation("control 0x93DFF input " + std::to_string(what) + " has a reply buffer of " +
                     std::to_string(outSize) + " bytes");
    return Fail(kErrorInsufficientBuffer);
  }
  std::vector<uint8_t> bytes;
  if (!ReadAll(file.fd, bytes)) return Fail(Emu::WindowsErrorFromErrno(errno));
  std::vector<uint8_t> reply;
  // The copy below takes `size` bytes, so the reply built here has to be as long as the constant
  // chosen for this kind of request.
  if (const uint32_t error = Emu::FileInfoReply(what, bytes.data(), bytes.size(), reply)) return Fail(error);
  std::memcpy(out, reply.data(), size);
  if (returned) *returned = size;
  return true;
}

}  // namespace

bool DeviceIoControl(HANDLE device, uint32_t controlCode, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned, void* overlapped) {
  // Cleared first, so that a failing control leaves a count of 0; the helpers set it only on
  // success.
  if (returned) *returned = 0;
  if (overlapped) return Fail(kErrorInvalidParameter);
  const auto file = Emu::LookupFile(device);
  if (!file) return false;
  // From here on the volume is known to exist, and the helpers use it without a test.
  if (!file->volume) return Fail(kErrorInvalidFunction);
  switch (controlCode) {
    case kFsctlQueryUsnJournal:
      return QueryJournal(*file->volume, out, outSize, returned);
    case kFsctlReadUsnJournal:
      return ReadJournal(*file->volume, in, inSize, out, outSize, returned);
    case kFsctlReadFileUsnData:
      return ReadFileUsnData(*file, out, outSize, returned);
    case Emu::kFsctlQueryFileInfo:
      return QueryFileInfo(*file, in, inSize, out, outSize, returned);
    default:
      return Fail(kErrorInvalidFunction);
  }
}

bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, char16_t* volumeName, uint32_t size) {
  std::shared_ptr<Volume> volume;
  if (const uint32_t error = VolumeRoot(mountPoint, true, volume))
    return Fail(error == kErrorDirNotRoot ? kErrorNotAReparsePoint : error);
  // A null buffer is answered like one that is too small.
  if (!volumeName || !CopyText(volume->GuidName(), volumeName, size)) return Fail(kErrorFilenameExcedRange);
  return true;
}

bool GetVolumeInformationW(const char16_t* rootPath, char16_t* label, uint32_t labelSize,
                           uint32_t* serialNumber, uint32_t* maxComponentLength,
                           uint32_t* fileSystemFlags, char16_t* fileSystemName,
                           uint32_t fileSystemNameSize) {
  std::shared_ptr<Volume> volume;
  if (const uint32_t error = VolumeRoot(rootPath, true, volume)) return Fail(error);
  const Emu::VolumeConfig& c = volume->Config();
  // The label is copied before the file-system name is tried, so it may already be written when
  // the call fails on the second buffer. The numbers are stored only once both texts have fitted.
  if (label && !CopyText(c.label, label, labelSize)) return Fail(kErrorInsufficientBuffer);
  if (fileSystemName && !CopyText(c.fileSystem, fileSystemName, fileSystemNameSize))
    return Fail(kErrorInsufficientBuffer);
  if (serialNumber) *serialNumber = c.serialNumber;
  if (maxComponentLength) *maxComponentLength = c.maxComponentLength;
  if (fileSystemFlags) *fileSystemFlags = c.fileSystemFlags;
  return true;
}

bool GetVolumePathNameW(const char16_t* fileName, char16_t* volumePathName, uint32_t bufferLength) {
  if (!fileName || !*fileName) return Fail(kErrorInvalidParameter);
  std::u16string mountPoint;
  if (const uint32_t error = Volumes::Instance().MountPointOf(fileName, mountPoint)) return Fail(error);
  if (!volumePathName || !CopyText(mountPoint, volumePathName, bufferLength)) return Fail(kErrorFilenameExcedRange);
  return true;
}

bool GetVolumePathNamesForVolumeNameW(const char16_t* volumeName, char16_t* volumePathNames,
                                      uint32_t bufferLength, uint32_t* returnLength) {
  if (!volumeName) return Fail(kErrorInvalidParameter);
  const std::u16string_view name(volumeName);
  constexpr std::u16string_view kPrefix = u"\\\\?\\Volume";
  // "\\?\Volume", the braced GUID, the backslash.
  if (name.size() != kPrefix.size() + 39 || !Emu::StartsWithNoCase(name, kPrefix) || name.back() != u'\\')
    return Fail(kErrorInvalidName);
  const auto volume = Volumes::Instance().ByGuid(name.substr(kPrefix.size(), 38));
  if (!volume) return Fail(kErrorFileNotFound);
  std::u16string list;
  for (const std::u16string& point : volume->MountPoints()) {
    list += point;
    list += u'\0';
  }
  // The empty text that ends the list. Mount points "C:\" and "C:\Mounts\Data\" take 4 + 16 + 1 =
  // 21 characters; a volume with no mount point still takes 1.
  list += u'\0';
  const auto needed = static_cast<uint32_t>(list.size());
  // Stored before the buffer is tested, so a caller can ask for the length with a null buffer and
  // then call again.
  if (returnLength) *returnLength = needed;
  if (!volumePathNames || bufferLength < needed) return Fail(kErrorMoreData);
  std::memcpy(volumePathNames, list.data(), list.size() * 2);
  return true;
}

bool GetVolumePathNamesForVolumeNameA(const char* volumeName, char* volumePathNames, uint32_t bufferLength,
                                      uint32_t* returnLength) {
  if (!volumeName) return Fail(kErrorInvalidParameter);
  std::u16string wide;
  if (!Emu::FromUtf8(volumeName, wide)) return Fail(kErrorInvalidName);
  uint32_t units = 0;
  // The call with no buffer is expected to fail for want of room and deliver the length. Any other
  // error is a real one and stays set for the caller.
  if (GetVolumePathNamesForVolumeNameW(wide.c_str(), nullptr, 0, &units) || GetLastError() != kErrorMoreData)
    return false;
  std::u16string list(units, u'\0');
  if (!GetVolumePathNamesForVolumeNameW(wide.c_str(), list.data(), units, &units)) return false;
  const std::string narrow = Emu::ToUtf8(list);
  // Measured anew because UTF-8 bytes and 16-bit units differ: a list holding only "C:\é\" is 7
  // units but 8 bytes, both NULs included.
  const auto needed = static_cast<uint32_t>(narrow.size());
  if (returnLength) *returnLength = needed;
  if (!volumePathNames || bufferLength < needed) return Fail(kErrorMoreData);
  std::memcpy(volumePathNames, narrow.data(), narrow.size());
  return true;
}

uint32_t GetDriveTypeW(const char16_t* rootPath) {
  if (!rootPath) {
    // The current folder's volume; the host's own disk is a fixed one.
    char cwd[PATH_MAX];
    // When the current folder cannot be read or lies on no emulated volume, the pointer is null
    // and the answer is a fixed drive.
    const auto volume = getcwd(cwd, sizeof cwd) ? Volumes::Instance().ByHostPath(cwd) : nullptr;
    return volume ? volume->Config().driveType : kDriveFixed;
  }
  std::shared_ptr<Volume> volume;
  // The trailing backslash is not demanded here. Whatever error comes back, the empty path's
  // included, turns into the same drive type and is not set as the last error.
  if (VolumeRoot(rootPath, false, volume) != 0) return kDriveNoRootDir;
  return volume->Config().driveType;
}

uint32_t QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, uint32_t size) {
  std::u16string list;
  if (!deviceName) {
    for (const auto& v : Volumes::Instance().All()) {
      // A volume without a letter is listed under its GUID name alone.
      if (v->Config().driveLetter) list += std::u16string{v->Config().driveLetter, u':', u'\0'};
      list += u"Volume" + v->Config().guid + u'\0';
    }
  } else {
    const std::u16string_view name(deviceName);
    std::shared_ptr<Volume> volume;
    if (name.size() == 2 && name[1] == u':') {
      volume = Volumes::Instance().ByLetter(name[0]);
    } else if (Emu::StartsWithNoCase(name, u"Volume{") && name.back() == u'}') {
      // Cuts off the six letters of "Volume" and keeps the braces, the form in which the GUID is
      // looked up.
      volume = Volumes::Instance().ByGuid(name.substr(6));
    }
    if (!volume) {
      SetLastError(kErrorFileNotFound);
      return 0;
    }
    list = volume->Config().deviceName + u'\0';
  }
  // Ends the list with a second NUL. For one device, "\Device\HarddiskVolume3" has 23 characters
  // and the call returns 25.
  list.push_back(u'\0');
  // The length needed is not reported, so a caller has to retry with a larger buffer.
  if (!targetPath || list.size() > size) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  std::memcpy(targetPath, list.data(), list.size() * 2);
  return static_cast<uint32_t>(list.size());
}

uint32_t GetLogicalDrives() {
  uint32_t mask = 0;
  for (const auto& v : Volumes::Instance().All()) {
    const char16_t letter = v->Config().driveLetter;
    // The range test leaves out volumes without a letter and keeps the shift between 0 and 25.
    // Letter C sets bit 2, the value 4.
    if (letter >= u'A' && letter <= u'Z') mask |= 1u << (letter - u'A');
  }
  return mask;
}

}  // namespace Platform
