#include "platform/Native.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/emu/FileObject.h"
#include "platform/emu/HostErrors.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/Text.h"
#include "platform/emu/Volumes.h"

namespace Platform {
namespace {

constexpr uint64_t kAllocationGranularity = 65536;

// A section: its own descriptor of the file, so that closing the file leaves it usable.
class SectionObject : public Emu::KernelObject {
 public:
  SectionObject(int fd, uint64_t size) : KernelObject(Emu::ObjectKind::Section), fd(fd), size(size) {}
  ~SectionObject() override { ::close(fd); }
  const int fd;
  const uint64_t size;
};

// Views by base address, so that an unmap knows the length.
struct Views {
  std::mutex mutex;
  std::map<uintptr_t, size_t> lengths;
};

// The process's mapped views.
Views& MappedViews() {
  static Views* views = Emu::Immortal(new Views());  // views may outlive statics
  return *views;
}

// The host page size, which view sizes are rounded to.
size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The native status that stands for a Windows error of the file layer.
NTSTATUS StatusFromError(uint32_t error) {
  switch (error) {
    case kErrorSuccess: return kStatusSuccess;
    case kErrorFileNotFound: return kStatusObjectNameNotFound;
    case kErrorPathNotFound:
    case kErrorBadNetpath: return kStatusObjectPathNotFound;
    case kErrorAccessDenied: return kStatusAccessDenied;
    case kErrorInvalidHandle: return kStatusInvalidHandle;
    case kErrorSharingViolation: return kStatusSharingViolation;
    case kErrorInvalidParameter: return kStatusInvalidParameter;
    case kErrorInvalidName: return kStatusObjectNameInvalid;
    case kErrorFilenameExcedRange: return kStatusNameTooLong;
    case kErrorTooManyOpenFiles: return kStatusTooManyOpenedFiles;
    case kErrorDirectory: return kStatusNotADirectory;
    case kErrorNotEnoughMemory: return kStatusNoMemory;
    default: return kStatusUnsuccessful;
  }
}

// Protections a read-only view can honour.
bool IsReadOnlyProtection(uint32_t protection) {
  return protection == kPageReadonly || protection == kPageExecuteRead || protection == kPageWritecopy;
}

// Fills the I/O status block and answers its status.
NTSTATUS Finish(IO_STATUS_BLOCK* ioStatus, NTSTATUS status, uintptr_t information) {
  if (ioStatus) {
    ioStatus->Status = status;
    ioStatus->Information = information;
  }
  return status;
}

// Maps a view; the status and, on success, base and rounded length.
NTSTATUS MapView(const SectionObject& section, uint64_t offset, size_t requested, void* wanted,
                 void** base, size_t* length) {
  if (offset % kAllocationGranularity != 0) return kStatusMappedAlignment;
  if (offset >= section.size) return kStatusInvalidViewSize;
  const uint64_t available = section.size - offset;
  const uint64_t size = requested == 0 ? available : requested;
  if (size > available) return kStatusInvalidViewSize;
  const int fixed = wanted ? MAP_FIXED_NOREPLACE : 0;
  void* address = ::mmap(wanted, size, PROT_READ, MAP_PRIVATE | fixed, section.fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) return wanted ? kStatusConflictingAddresses : kStatusNoMemory;
  const size_t rounded = (size + PageSize() - 1) / PageSize() * PageSize();
  {
    Views& views = MappedViews();
    std::lock_guard<std::mutex> lock(views.mutex);
    views.lengths[reinterpret_cast<uintptr_t>(address)] = rounded;
  }
  *base = address;
  *length = rounded;
  return kStatusSuccess;
}

// Unmaps the view holding the address; false when there is none.
bool UnmapView(const void* address) {
  Views& views = MappedViews();
  std::lock_guard<std::mutex> lock(views.mutex);
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  auto it = views.lengths.upper_bound(a);
  if (it == views.lengths.begin()) return false;
  --it;
  if (a >= it->first + it->second) return false;
  ::munmap(reinterpret_cast<void*>(it->first), it->second);
  views.lengths.erase(it);
  return true;
}

// A section over an open file; 0 with the handle, or a Windows error (1006 for an empty file).
uint32_t CreateSection(HANDLE fileHandle, uint32_t protection, uint64_t maximumSize, HANDLE* section) {
  const auto file = Emu::HandleTable::Instance().LookupAs<Emu::FileObject>(fileHandle, Emu::ObjectKind::File);
  if (!file) return kErrorInvalidHandle;
  if (!IsReadOnlyProtection(protection)) return kErrorInvalidParameter;
  if (!file->canRead || file->directory || file->volumeDevice) return kErrorAccessDenied;
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return Emu::WindowsErrorFromErrno(errno);
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  if (fileSize == 0 && maximumSize == 0) return kErrorFileInvalid;
  if (maximumSize > fileSize) return kErrorInvalidParameter;
  const int fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Emu::WindowsErrorFromErrno(errno);
  *section = Emu::HandleTable::Instance().Insert(
      std::make_shared<SectionObject>(fd, maximumSize ? maximumSize : fileSize));
  return kErrorSuccess;
}

}  // namespace

// A counted view of a terminated text (no copy).
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source) {
  if (!destination) return;
  const size_t units = source ? Emu::Length(source) : 0;
  const size_t bytes = units * 2 > 0xFFFC ? 0xFFFC : units * 2;
  destination->Length = static_cast<uint16_t>(bytes);
  destination->MaximumLength = static_cast<uint16_t>(source ? bytes + 2 : 0);
  destination->Buffer = const_cast<char16_t*>(source);
}

NTSTATUS NtOpenFile(HANDLE* file, uint32_t desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, uint32_t shareAccess, uint32_t openOptions) {
  if (!file || !attributes || !attributes->ObjectName || !ioStatus) return kStatusInvalidParameter;
  *file = nullptr;
  if (attributes->RootDirectory) return Finish(ioStatus, kStatusInvalidParameter, 0);
  const bool wantDirectory = openOptions & kFileDirectoryFile;
  const bool wantFile = openOptions & kFileNonDirectoryFile;
  if (wantDirectory && wantFile) return Finish(ioStatus, kStatusInvalidParameter, 0);
  const UNICODE_STRING& name = *attributes->ObjectName;
  if (!name.Buffer && name.Length > 0) return Finish(ioStatus, kStatusInvalidParameter, 0);
  const std::u16string_view path(name.Buffer ? name.Buffer : u"", name.Length / 2);
  if (path.empty() || path[0] != u'\\') return Finish(ioStatus, kStatusObjectPathSyntaxBad, 0);
  if (!(path.substr(0, 4) == u"\\??\\" || Emu::StartsWithNoCase(path, u"\\Device\\") ||
        Emu::StartsWithNoCase(path, u"\\GLOBAL??\\")))
    return Finish(ioStatus, kStatusObjectPathNotFound, 0);

  const Emu::ResolvedPath resolved = Emu::Volumes::Instance().Resolve(path);
  if (resolved.error != 0) return Finish(ioStatus, StatusFromError(resolved.error), 0);
  if (resolved.parentMissing) return Finish(ioStatus, kStatusObjectPathNotFound, 0);
  Emu::OpenRequest request;
  request.host = resolved.host;
  request.volume = resolved.volume;
  request.volumeDevice = resolved.device;
  // Only data access counts for the sharing rules; attributes and waiting come with every open.
  request.desiredAccess = desiredAccess & (0x0001 | 0x0002 | 0x0004 | 0x00010000 | 0x80000000 | 0x40000000);
  request.share = shareAccess;
  request.disposition = 3;  // open an existing file
  request.allowDirectory = true;
  request.requireDirectory = wantDirectory;
  request.requireNonDirectory = wantFile;
  const uint32_t error = Emu::OpenFile(request, file, nullptr);
  if (error != kErrorSuccess) {
    *file = nullptr;
    struct stat st;
    const bool isDirectory = ::stat(resolved.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (error == kErrorAccessDenied && wantFile && isDirectory)
      return Finish(ioStatus, kStatusFileIsADirectory, 0);
    return Finish(ioStatus, StatusFromError(error), 0);
  }
  return Finish(ioStatus, kStatusSuccess, kFileOpened);
}

namespace {

// Host times as Windows file times.
int64_t FileTimeOf(const timespec& time) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  const int64_t units = (static_cast<int64_t>(time.tv_sec) + kSecondsFrom1601To1970) * 10000000 + time.tv_nsec / 100;
  return units < 0 ? 0 : units;
}

NTSTATUS QueryBasicInformation(const Emu::FileObject& file, IO_STATUS_BLOCK* ioStatus, void* information,
                               uint32_t length) {
  if (length < sizeof(FILE_BASIC_INFORMATION)) return Finish(ioStatus, kStatusInfoLengthMismatch, 0);
  struct stat st;
  const int result = file.fd >= 0 ? ::fstat(file.fd, &st) : ::stat(file.host.c_str(), &st);
  if (result != 0) return Finish(ioStatus, kStatusUnsuccessful, 0);
  FILE_BASIC_INFORMATION info{};
  info.CreationTime = FileTimeOf(st.st_ctim);
  info.LastAccessTime = FileTimeOf(st.st_atim);
  info.LastWriteTime = FileTimeOf(st.st_mtim);
  info.ChangeTime = FileTimeOf(st.st_ctim);
  info.FileAttributes = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
  std::memcpy(information, &info, sizeof info);
  return Finish(ioStatus, kStatusSuccess, sizeof info);
}

}  // namespace

NTSTATUS NtQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus, void* information,
                                uint32_t length, uint32_t informationClass) {
  if (!ioStatus || !information) return kStatusInvalidParameter;
  const auto file = Emu::HandleTable::Instance().LookupAs<Emu::FileObject>(handle, Emu::ObjectKind::File);
  if (!file) return kStatusInvalidHandle;
  if (informationClass == kFileBasicInformation) return QueryBasicInformation(*file, ioStatus, information, length);
  if (informationClass != kFileInternalInformation) return Finish(ioStatus, kStatusInvalidInfoClass, 0);
  if (length < sizeof(FILE_INTERNAL_INFORMATION)) return Finish(ioStatus, kStatusInfoLengthMismatch, 0);
  const FILE_INTERNAL_INFORMATION info{static_cast<int64_t>(file->inode)};
  std::memcpy(information, &info, sizeof info);
  return Finish(ioStatus, kStatusSuccess, sizeof info);
}

NTSTATUS NtQueryEaFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus, void* buffer, uint32_t length,
                       uint8_t returnSingleEntry, void* eaList, uint32_t eaListLength,
                       uint32_t* /*eaIndex*/, uint8_t /*restartScan*/) {
  if (!ioStatus || (!buffer && length > 0)) return kStatusInvalidParameter;
  const auto file = Emu::HandleTable::Instance().LookupAs<Emu::FileObject>(handle, Emu::ObjectKind::File);
  if (!file) return kStatusInvalidHandle;
  const Emu::Volumes& volumes = Emu::Volumes::Instance();

  // The names asked for, read within the list's bounds.
  std::vector<std::string> names;
  if (eaList) {
    const auto* list = static_cast<const uint8_t*>(eaList);
    uint32_t offset = 0;
    while (true) {
      if (eaListLength < 5 || offset > eaListLength - 5) return Finish(ioStatus, kStatusInvalidParameter, 0);
      uint32_t next;
      std::memcpy(&next, list + offset, 4);
      const uint8_t nameLength = list[offset + 4];
      if (nameLength == 0 || offset + 5 + nameLength > eaListLength)
        return Finish(ioStatus, kStatusInvalidParameter, 0);
      std::string asked(reinterpret_cast<const char*>(list + offset + 5), nameLength);
      for (char& ch : asked) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      names.push_back(std::move(asked));  // NTFS keeps and answers names in upper case
      if (next == 0 || returnSingleEntry) break;
      if (next > eaListLength - offset) return Finish(ioStatus, kStatusInvalidParameter, 0);
      offset += next;
    }
  } else {
    names = volumes.ExtendedAttributeNames(file->device, file->inode);
    if (names.empty()) return Finish(ioStatus, kStatusNoEasOnFile, 0);
    if (returnSingleEntry) names.resize(1);
  }

  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t used = 0, previous = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<uint8_t> value;
    volumes.ExtendedAttribute(file->device, file->inode, names[i], value);
    const uint32_t entry = static_cast<uint32_t>(8 + names[i].size() + 1 + value.size());
    const uint32_t aligned = (entry + 3) & ~3u;
    if (used + entry > length) return Finish(ioStatus, kStatusBufferTooSmall, 0);
    if (i > 0) {
      const uint32_t next = used - previous;
      std::memcpy(out + previous, &next, 4);
    }
    std::memset(out + used, 0, std::min<uint32_t>(aligned, length - used));
    out[used + 5] = static_cast<uint8_t>(names[i].size());
    const uint16_t valueLength = static_cast<uint16_t>(value.size());
    std::memcpy(out + used + 6, &valueLength, 2);
    std::memcpy(out + used + 8, names[i].data(), names[i].size());
    if (!value.empty()) std::memcpy(out + used + 8 + names[i].size() + 1, value.data(), value.size());
    previous = used;
    used += aligned;
  }
  return Finish(ioStatus, kStatusSuccess, std::min(used, length));
}

NTSTATUS NtGetCachedSigningLevel(HANDLE handle, uint32_t* flags, uint8_t* signingLevel,
                                 uint8_t* /*thumbprint*/, uint32_t* thumbprintSize,
                                 uint32_t* thumbprintAlgorithm) {
  const auto file = Emu::HandleTable::Instance().LookupAs<Emu::FileObject>(handle, Emu::ObjectKind::File);
  if (!file) return kStatusInvalidHandle;
  uint32_t f = 0;
  uint8_t level = 0;
  if (!Emu::Volumes::Instance().CachedSigningLevel(file->device, file->inode, f, level)) return kStatusNotFound;
  if (flags) *flags = f;
  if (signingLevel) *signingLevel = level;
  if (thumbprintSize) *thumbprintSize = 0;
  if (thumbprintAlgorithm) *thumbprintAlgorithm = 0;
  return kStatusSuccess;
}

NTSTATUS NtCreateSection(HANDLE* section, uint32_t /*desiredAccess*/, OBJECT_ATTRIBUTES* /*attributes*/,
                         int64_t* maximumSize, uint32_t pageProtection, uint32_t /*allocationAttributes*/,
                         HANDLE file) {
  if (!section || !file) return kStatusInvalidParameter;
  *section = nullptr;
  if (maximumSize && *maximumSize < 0) return kStatusInvalidParameter;
  const uint64_t maximum = maximumSize ? static_cast<uint64_t>(*maximumSize) : 0;
  switch (CreateSection(file, pageProtection, maximum, section)) {
    case kErrorSuccess: return kStatusSuccess;
    case kErrorFileInvalid: return kStatusMappedFileSizeZero;
    case kErrorInvalidHandle: return kStatusInvalidHandle;
    case kErrorAccessDenied: return kStatusAccessDenied;
    case kErrorInvalidParameter:
      return IsReadOnlyProtection(pageProtection) ? kStatusSectionTooBig : kStatusInvalidPageProtection;
    default: return kStatusUnsuccessful;
  }
}

NTSTATUS NtMapViewOfSection(HANDLE section, HANDLE process, void** baseAddress, uintptr_t /*zeroBits*/,
                            size_t /*commitSize*/, int64_t* sectionOffset, size_t* viewSize,
                            uint32_t /*inheritDisposition*/, uint32_t /*allocationType*/,
                            uint32_t pageProtection) {
  if (process != NtCurrentProcess()) return kStatusInvalidHandle;
  if (!baseAddress || !viewSize) return kStatusInvalidParameter;
  const auto object = Emu::HandleTable::Instance().LookupAs<SectionObject>(section, Emu::ObjectKind::Section);
  if (!object) return kStatusInvalidHandle;
  if (!IsReadOnlyProtection(pageProtection)) return kStatusInvalidPageProtection;
  const int64_t offset = sectionOffset ? *sectionOffset : 0;
  if (offset < 0) return kStatusInvalidParameter;
  void* base = nullptr;
  size_t length = 0;
  const NTSTATUS status = MapView(*object, static_cast<uint64_t>(offset), *viewSize, *baseAddress, &base, &length);
  if (!NtSuccess(status)) return status;
  *baseAddress = base;
  *viewSize = length;
  return kStatusSuccess;
}

NTSTATUS NtUnmapViewOfSection(HANDLE process, void* baseAddress) {
  if (process != NtCurrentProcess()) return kStatusInvalidHandle;
  return UnmapView(baseAddress) ? kStatusSuccess : kStatusNotMappedView;
}

uint32_t RtlNtStatusToDosError(NTSTATUS status) {
  switch (status) {
    case kStatusSuccess: return kErrorSuccess;
    case kStatusPending: return kErrorIoPending;
    case kStatusBufferOverflow: return kErrorMoreData;
    case kStatusUnsuccessful: return kErrorGenFailure;
    case kStatusInvalidHandle:
    case kStatusPortDisconnected: return kErrorInvalidHandle;
    case kStatusInvalidParameter:
    case kStatusInvalidInfoClass: return kErrorInvalidParameter;
    case kStatusInfoLengthMismatch: return kErrorBadLength;
    case kStatusNoMemory: return kErrorNotEnoughMemory;
    case kStatusAccessDenied: return kErrorAccessDenied;
    case kStatusBufferTooSmall: return kErrorInsufficientBuffer;
    case kStatusObjectNameInvalid:
    case kStatusObjectPathSyntaxBad: return kErrorInvalidName;
    case kStatusObjectNameNotFound: return kErrorFileNotFound;
    case kStatusObjectPathNotFound: return kErrorPathNotFound;
    case kStatusSharingViolation: return kErrorSharingViolation;
    case kStatusFileIsADirectory: return kErrorAccessDenied;
    case kStatusNotSupported: return kErrorNotSupported;
    case kStatusNotADirectory: return kErrorDirectory;
    case kStatusNameTooLong: return kErrorFilenameExcedRange;
    case kStatusMappedFileSizeZero: return kErrorFileInvalid;
    case kStatusTooManyOpenedFiles: return kErrorTooManyOpenFiles;
    case kStatusCancelled: return kErrorOperationAborted;
    case kStatusNotFound: return kErrorNotFound;
    default: return kErrorMrMidNotFound;
  }
}

// Closes any handle of the table.
NTSTATUS NtClose(HANDLE handle) {
  return Emu::HandleTable::Instance().Remove(handle) ? kStatusSuccess : kStatusInvalidHandle;
}

// Upper case of one character of the ANSI code page.
char RtlUpperChar(char c) { return static_cast<char>(Emu::UpCaseAnsi(static_cast<uint8_t>(c))); }

// Upper case of one UTF-16 unit.
char16_t RtlUpcaseUnicodeChar(char16_t c) { return Emu::UpCase(c); }

// Lower case of one UTF-16 unit.
char16_t RtlDowncaseUnicodeChar(char16_t c) { return Emu::DownCase(c); }

// A read-only section over the file.
HANDLE CreateFileMappingW(HANDLE file, const void* /*security*/, uint32_t pageProtection,
                          uint32_t maximumSizeHigh, uint32_t maximumSizeLow, const char16_t* name) {
  if (name) {  // named mappings are not emulated
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  const uint64_t maximum = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  HANDLE section = nullptr;
  const uint32_t error = CreateSection(file, pageProtection & 0xFF, maximum, &section);
  if (error != kErrorSuccess) {
    SetLastError(error);
    return nullptr;
  }
  return section;
}

// A read-only view of the section.
void* MapViewOfFile(HANDLE mapping, uint32_t desiredAccess, uint32_t offsetHigh, uint32_t offsetLow,
                    size_t bytes) {
  const auto object = Emu::HandleTable::Instance().LookupAs<SectionObject>(mapping, Emu::ObjectKind::Section);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (desiredAccess & ~(kFileMapRead | 0x0001 | 0x0020)) {  // read, copy and execute only
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  void* base = nullptr;
  size_t length = 0;
  const NTSTATUS status = MapView(*object, offset, bytes, nullptr, &base, &length);
  if (!NtSuccess(status)) {
    SetLastError(status == kStatusNoMemory ? kErrorNotEnoughMemory
                 : status == kStatusMappedAlignment ? kErrorInvalidAddress
                                                    : kErrorAccessDenied);
    return nullptr;
  }
  return base;
}

// Unmaps the view that holds the address.
bool UnmapViewOfFile(const void* baseAddress) {
  if (UnmapView(baseAddress)) return true;
  SetLastError(kErrorInvalidAddress);
  return false;
}

}  // namespace Platform
