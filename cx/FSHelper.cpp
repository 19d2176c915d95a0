/*
 * Answers questions about files, volumes, change journals, image resources and the host
 * executable's path, giving a status back and results through the caller's references. Native
 * procedures come from a table of pointers filled from ntdll; methods that use one test it for
 * null before the call. Work that grows strings mostly runs inside Guarded, which turns an
 * exception into a status. The path helpers build on each other: the volume's device path feeds
 * opening the volume and finding its name and details, and the opened volume feeds the journal
 * query. Raw bytes of images and journal replies are copied out field by field after their bounds
 * are checked.
 */
#include "cx/FSHelper.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "cx/Logger.h"
#include "cx/ScopedHandle.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Locale.h"
#include "platform/TextConversion.h"
#include "sdk/ZMem.h"

namespace Z::Util {
namespace {

using Platform::HANDLE;
using Platform::NTSTATUS;
using CX::Sys::ScopedHandle;
using WView = std::u16string_view;

// Result codes used below: 12 stands for an image that ends too early or faults while being read,
// 18 for a native procedure absent from the table, and 2 for the absent resource search alone.
constexpr uint32_t kNotMine = 2;
constexpr uint32_t kShortRead = 12;
constexpr uint32_t kInvalid = 16;
constexpr uint32_t kNotSetUp = 18;
constexpr uint32_t kUnsupported = 19;
constexpr uint32_t kNoMemory = 22;
constexpr uint32_t kFailed = 23;

constexpr const char* kTableTag = "FSHELPER";
constexpr const char* kTag = "Z.Util.FSHelper";

// A zeroed block of the kit's general heap, returned when it goes.
class HeapBlock {
 public:
  // A failed allocation leaves a null block and skips the clearing; users test the block before
  // taking a pointer from it.
  explicit HeapBlock(uint64_t bytes) : data_(ZMem::Allocate(ZMem::kGenHeap, bytes)) {
    if (data_) std::memset(data_, 0, bytes);
  }
  ~HeapBlock() {
    if (data_) ZMem::Free(ZMem::kGenHeap, data_);
  }
  // A copy would free the same block twice.
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  template <typename T>
  T* as() const { return static_cast<T*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* data_;
};

// Runs an operation that fills kit strings; a string that cannot grow gives 22.
template <typename F>
ErrorResult Guarded(F&& operation) noexcept {
  // The function is noexcept, so an exception that got past this point would end the process.
  // Outputs that the operation had already written stay as they are.
  try {
    return operation();
  } catch (...) {
    return ErrorResult(kNoMemory);
  }
}

// A null text becomes an empty view, so prefix and drive tests fail on it instead of reading
// through null.
WView View(const char16_t* text) { return text ? WView(text) : WView(); }

template <typename C>
bool IsLetter(C c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Changes ASCII a to z and nothing else, whatever the locale: 'c' becomes 'C', while digits,
// backslashes and accented letters must match exactly.
template <typename C>
C Fold(C c) { return c >= 'a' && c <= 'z' ? static_cast<C>(c - ('a' - 'A')) : c; }

// Whether a text begins with an ASCII prefix, compared without case.
template <typename C>
bool StartsWith(std::basic_string_view<C> text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Fold(text[i]) != static_cast<C>(Fold(prefix[i]))) return false;
  }
  return true;
}

// Tests for a letter and a colon at an index, as at 4 in "\\?\C:\x". The length is compared first,
// so neither character is read past the end.
template <typename C>
bool DriveAt(std::basic_string_view<C> text, size_t at) {
  return text.size() >= at + 2 && IsLetter(text[at]) && text[at + 1] == ':';
}

// Copying bytes works at any alignment, which a cast pointer into a mapped image would not
// guarantee.
uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// --- The procedure table ---

template <typename Fn>
void Lookup(Platform::HMODULE module, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(Platform::GetProcAddress(module, name));
  // A missing export does not stop the setup, so it disables just the methods that depend on it.
  if (!slot) {
    CX_LOG(CX::Log::kError, kTableTag, "Error GetProcAddress {1}", name);
  }
}

// --- Versions ---

constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
// The fixed version information starts at offset 40 and takes 52 bytes, and 40 + 52 = 92. A
// resource of this size therefore covers the reads up to offset 63 made below.
constexpr uint64_t kMinimumVersionResource = 92;

// The result code and the NT status in the message are passed separately. A malformed resource,
// for example, is reported as 23 with an invalid-parameter status that no system call returned.
ErrorResult ResourceError(uint32_t status, const char16_t* path, NTSTATUS ntStatus) {
  return ErrorResult::FormatWideNtStatus(status, "LdrResSearchResource failed on {} (\\) with error {}", path,
                                         ntStatus);
}

// "\StringFileInfo\LLLLCCCC\<name>" with the language and code page in upper-case hexadecimal.
Z::WString StringPath(uint32_t language, uint32_t codePage, const char16_t* name) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  Z::WString path = u"\\StringFileInfo\\";
  for (uint32_t value : {language, codePage}) {
    // Four digits are the minimum and more are used when the value needs them: 0x0409 gives 0409
    // and 1200 gives 04B0, so that pair reads 040904B0. Stopping at eight also keeps the shift
    // below 32 bits.
    int digits = 4;
    while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
    for (int d = digits - 1; d >= 0; --d) path += kHex[(value >> (4 * d)) & 15];
  }
  path += u'\\';
  path += name;
  return path;
}

// One string of the version resource under the first language and code page that has it.
// False when the resource could not be read without a fault.
bool FindVersionString(const void* resource, const uint32_t (&pairs)[6][2], const char16_t* name,
                       Z::WString& out) {
  // The first pair that has the string wins, even if the string is empty. When none has it, the
  // result is still true and the output keeps the empty text that VersionStrings put there
  // beforehand.
  for (const auto& pair : pairs) {
    void* value = nullptr;
    uint32_t length = 0;
    if (!Platform::VerQueryValueW(resource, StringPath(pair[0], pair[1], name).c_str(), &value, &length)) {
      // No-access means that reading the resource itself faulted, so further pairs would not help.
      // Any other error counts as this pair lacking the string, and the search moves on.
      if (Platform::GetLastError() == Platform::kErrorNoAccess) return false;
      continue;
    }
    const auto* units = static_cast<const uint8_t*>(value);
    out.clear();
    // For string values the length counts UTF-16 units, hence the factor of two. It may include
    // the terminator, so copying ends at the first zero.
    for (uint32_t i = 0; i < length; ++i) {
      const char16_t c = static_cast<char16_t>(Read16(units + 2 * i));
      if (c == 0) break;
      out.push_back(c);
    }
    return true;
  }
  return true;
}

ErrorResult VersionStrings(const FSHelper& table, const char16_t* path, const void* image, uint64_t size,
                           FSHelper::VersionRecord& record) {
  // Everything is emptied before the first check, so a failure cannot leave the numbers or strings
  // of a previous image in a reused record.
  record.fileMajor = record.fileMinor = record.fileRevision = record.fileBuild = 0;
  record.productMajor = record.productMinor = record.productRevision = record.productBuild = 0;
  record.fileDescription.clear();
  record.productName.clear();
  record.companyName.clear();
  if (!table.ldrResSearchResource) return ErrorResult::FromText(kNotMine, "LdrResSearchResource function not found ");

  // The three levels of the resource tree to descend: the version type, resource id 1 and language
  // 0.
  const uintptr_t idPath[3] = {Platform::kResourceTypeVersion, 1, 0};
  const void* resource = nullptr;
  uintptr_t resourceSize = 0;
  const NTSTATUS status = table.ldrResSearchResource(image, size, idPath, 3, 0x1210, &resource, &resourceSize);
  if (status == Platform::kStatusAccessViolation) return ResourceError(kShortRead, path, status);
  if (!Platform::NtSuccess(status)) return ResourceError(kFailed, path, status);
  const auto* block = static_cast<const uint8_t*>(resource);
  // The size test comes first because the other two read at offsets 0 and 40. The resource's first
  // word is its own length, which may not exceed the size the search reported.
  if (resourceSize < kMinimumVersionResource || Read16(block) > resourceSize ||
      Read32(block + 40) != kFixedInfoSignature)
    return ResourceError(kFailed, path, Platform::kStatusInvalidParameter);

  // Each double word packs two 16-bit parts. A high word of 0x00020005 with a low word of
  // 0x00070009 gives major 2, minor 5, build 7 and revision 9.
  const uint32_t fileHigh = Read32(block + 48), fileLow = Read32(block + 52);
  const uint32_t productHigh = Read32(block + 56), productLow = Read32(block + 60);
  record.fileMajor = static_cast<uint16_t>(fileHigh >> 16);
  record.fileMinor = static_cast<uint16_t>(fileHigh);
  record.fileRevision = static_cast<uint16_t>(fileLow);
  record.fileBuild = static_cast<uint16_t>(fileLow >> 16);
  record.productMajor = static_cast<uint16_t>(productHigh >> 16);
  record.productMinor = static_cast<uint16_t>(productHigh);
  record.productRevision = static_cast<uint16_t>(productLow);
  record.productBuild = static_cast<uint16_t>(productLow >> 16);

  void* translation = nullptr;
  uint32_t translationLength = 0;
  // The version numbers are already stored here, so a resource without a translation table returns
  // an error but still leaves them in the record.
  if (!Platform::VerQueryValueW(resource, u"\\VarFileInfo\\Translation", &translation, &translationLength)) {
    const uint32_t error = Platform::GetLastError();
    if (error == Platform::kErrorNoAccess) return ResourceError(kShortRead, path, Platform::kStatusAccessViolation);
    return ErrorResult::FormatWideError("VerQueryValueW failed on {} (\\VarFileInfo\\Translation) with error {}",
                                        path, error);
  }
  // Without one complete language and code page entry no string is looked up, not even under the
  // fallback pairs; the call succeeds with numbers and empty strings.
  if (translationLength < 4) return {};
  const auto* first = static_cast<const uint8_t*>(translation);
  // Of a longer translation table just the first entry is used: two bytes of language, then two of
  // code page.
  const uint32_t language = Read16(first), codePage = Read16(first + 2);
  const uint32_t uiLanguage = Platform::GetSystemDefaultUILanguage();
  // Order of preference: the resource's own pair, then the system's interface language with the
  // system code page and with the resource's, and last three fixed pairs. The order decides which
  // text is returned when a resource carries several.
  const uint32_t pairs[6][2] = {{language, codePage}, {uiLanguage, Platform::GetACP()}, {uiLanguage, codePage},
                                {0x0409, 1200},       {0x0409, 1252},                    {0x0409, 437}};
  const std::pair<const char16_t*, Z::WString*> strings[] = {
      {u"ProductName", &record.productName},
      {u"CompanyName", &record.companyName},
      {u"FileDescription", &record.fileDescription},
  };
  for (const auto& [name, out] : strings) {
    if (!FindVersionString(resource, pairs, name, *out))
      return ResourceError(kShortRead, path, Platform::kStatusAccessViolation);
  }
  return {};
}

// --- Path texts ---

// The volume-relative part after the character at `at` and the backslash that may follow it.
template <typename C>
ErrorResult After(const C* path, std::basic_string_view<C> p, size_t at, const C*& relative) {
  // The view starts at `path`, so an index in one is an offset in the other. With `at` on the
  // colon, "C:\dir" and "C:dir" both give "dir", and "C:" gives the empty text at its terminator.
  size_t next = at + 1;
  if (next < p.size() && p[next] == '\\') ++next;
  relative = path + next;
  return {};
}

template <typename C>
ErrorResult Classify(const C* path, const C*& relative) {
  // This must precede the view, since building one from a null pointer is undefined. On this and
  // the other failures `relative` is left untouched.
  if (path == nullptr || *path == 0) return ErrorResult(kInvalid);
  const std::basic_string_view<C> p(path);
  if (DriveAt(p, 0)) return After(path, p, 1, relative);
  // In "\\.\C:\x" the prefix is 4 long, so the colon is at 5, the backslash at 6 and the relative
  // part starts at 7.
  for (std::string_view prefix : {"\\\\.\\", "\\\\?\\", "\\??\\"}) {
    if (StartsWith(p, prefix) && DriveAt(p, prefix.size())) return After(path, p, prefix.size() + 1, relative);
  }
  // The device name after these prefixes varies in length, so the next backslash ends it:
  // "\Device\HarddiskVolume3\a\b" gives "a\b". Without such a backslash there is no relative part
  // to point at, and the answer is 19.
  for (std::string_view prefix :
       {"\\\\?\\Harddisk", "\\Device\\Harddisk", "\\\\?\\GLOBALROOT\\Harddisk", "\\\\.\\GLOBALROOT\\Harddisk"}) {
    if (!StartsWith(p, prefix)) continue;
    const size_t slash = p.find('\\', prefix.size());
    if (slash == p.npos) return ErrorResult(kUnsupported);
    relative = path + slash + 1;
    return {};
  }
  // The closing brace ends the volume name, and a backslash after it is skipped as for a drive. A
  // name without the brace is refused with 19.
  if (StartsWith(p, "\\\\?\\Volume{")) {
    const size_t close = p.find('}');
    if (close == p.npos) return ErrorResult(kUnsupported);
    return After(path, p, close, relative);
  }
  // Of the shares, just those named by one letter and '$' are taken as volumes: "\\LOCALHOST\C$\a"
  // gives "a". A longer share name falls through to 19, because its place on a volume cannot be
  // told from the text.
  for (std::string_view prefix : {"\\\\?\\GLOBALROOT\\Device\\Mup\\", "\\\\LOCALHOST\\", "\\\\?\\UNC\\"}) {
    const size_t n = prefix.size();
    if (StartsWith(p, prefix) && p.size() >= n + 2 && IsLetter(p[n]) && p[n + 1] == '$')
      return After(path, p, n + 1, relative);
  }
  return ErrorResult(kUnsupported);
}

// Minus one marks a character that is no digit, so a caller can test it by sign before combining
// two digits.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The UTF-8 form of a wide text of `length` units (the kit's wide-to-UTF-8 service): 0, or 7
// for a length past the platform's, 21 when the platform refuses, 22 when the string cannot
// grow.
uint32_t WideToUtf8(const char16_t* text, Z::String& out, uint64_t length) {
  if (text == nullptr) return kInvalid;
  // The platform call treats a length of zero as an error, so an empty text is answered without
  // it.
  if (length == 0) {
    out.clear();
    return 0;
  }
  if (length > 0x7FFFFFFF) return 7;
  const int32_t units = static_cast<int32_t>(length);
  // The first call has no buffer and measures; the second writes. With an explicit length the
  // terminator is not counted, so the string ends up exactly as long as the converted text.
  const int32_t bytes =
      Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes == 0) return 21;
  try {
    out.resize(static_cast<size_t>(bytes));
  } catch (...) {
    return kNoMemory;
  }
  if (Platform::WideCharToMultiByte(Platform::kCodePageUtf8, 0, text, units, out.data(), bytes, nullptr, nullptr) == 0)
    return 21;
  return 0;
}

// Gives the system call the shape that ReadModulePath expects. A null module means the executable
// of the process, and the context is not needed.
uint32_t HostModuleFileName(char16_t* buffer, uint32_t size, void*) {
  return Platform::GetModuleFileNameW(nullptr, buffer, size);
}

}  // namespace

// --- The table ---

const FSHelper& FSHelper::Get() {
  // The language initialises a local static once, and threads arriving meanwhile wait for it. The
  // table is constant afterwards, so reading it needs no lock.
  static const FSHelper table = Resolve();
  return table;
}

FSHelper FSHelper::Resolve() {
  FSHelper table;
  // This call takes no reference on the module, so there is nothing to release. ntdll stays loaded
  // as long as the process runs, which keeps the stored pointers valid.
  const Platform::HMODULE ntdll = Platform::GetModuleHandleW(u"ntdll.dll");
  if (!ntdll) {
    CX_LOG(CX::Log::kError, kTableTag, "Error GetModuleHandleW ntdll.dll");
    // A table of nulls is still usable: methods that need a native procedure report that, and
    // those built on ordinary platform calls work as before.
    return table;
  }
  Lookup(ntdll, "RtlInitUnicodeString", table.rtlInitUnicodeString);
  Lookup(ntdll, "NtOpenFile", table.ntOpenFile);
  Lookup(ntdll, "NtQueryInformationFile", table.ntQueryInformationFile);
  Lookup(ntdll, "NtQueryEaFile", table.ntQueryEaFile);
  Lookup(ntdll, "NtGetCachedSigningLevel", table.ntGetCachedSigningLevel);
  Lookup(ntdll, "NtMapViewOfSection", table.ntMapViewOfSection);
  Lookup(ntdll, "NtUnmapViewOfSection", table.ntUnmapViewOfSection);
  Lookup(ntdll, "LdrResSearchResource", table.ldrResSearchResource);
  return table;
}

// --- The file system ---

HANDLE FSHelper::NtOpenFile(const char16_t* path, uint32_t shareAccess, uint32_t openOptions) const {
  // Absent procedures and a refused open both come back as null; the log line below is written for
  // the refusal alone.
  if (!rtlInitUnicodeString || !ntOpenFile) return nullptr;
  Platform::UNICODE_STRING name;
  rtlInitUnicodeString(&name, path);
  Platform::OBJECT_ATTRIBUTES attributes{sizeof(Platform::OBJECT_ATTRIBUTES), nullptr, &name,
                                         Platform::kObjCaseInsensitive, nullptr, nullptr};
  Platform::IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  // Synchronize access is required by the synchronous option that OpenVolume passes; without it
  // the system rejects the open.
  const uint32_t access = Platform::kSynchronize | Platform::kFileReadAttributes | Platform::kFileReadData;
  const NTSTATUS status = ntOpenFile(&file, access, &attributes, &io, shareAccess, openOptions);
  if (!Platform::NtSuccess(status)) {
    CX_LOG(CX::Log::kError, kTag, "NtOpenFile path({1}) status({2:X})", path, static_cast<uint32_t>(status));
    return nullptr;
  }
  return file;
}

ErrorResult FSHelper::GetVolumeDevicePath(const char16_t* path, Z::WString& devicePath) const {
  return Guarded([&]() -> ErrorResult {
    const WView p = View(path);
    if (StartsWith(p, "\\Device\\")) {
      // Eight is the length of "\Device\", so the search finds the backslash after the device
      // name: "\Device\HarddiskVolume3\a" is cut to "\Device\HarddiskVolume3". With no further
      // backslash the whole text is taken.
      const size_t end = p.find(u'\\', 8);
      devicePath.assign(p.data(), end == WView::npos ? p.size() : end);
      return {};
    }
    size_t letter = WView::npos;
    if ((StartsWith(p, "\\\\?\\") || StartsWith(p, "\\\\.\\") || StartsWith(p, "\\??\\")) && DriveAt(p, 4)) {
      letter = 4;
    } else if (DriveAt(p, 0)) {
      letter = 0;
    }
    // Shares, relative paths and volumes named by GUID have no drive letter and end here.
    // OpenVolume handles the GUID names itself before it calls this method.
    if (letter == WView::npos) return ErrorResult::FormatWide("Failed to get drive from '{}'", path);
    devicePath.assign(u"\\??\\");
    devicePath += p[letter];
    devicePath += u':';
    return {};
  });
}

HANDLE FSHelper::OpenVolume(const char16_t* path) const {
  try {
    const WView p = View(path);
    if (StartsWith(p, "\\\\?\\Volume{") || StartsWith(p, "\\??\\Volume{")) {
      // The name is cut right after the brace because a trailing backslash would name the volume's
      // root directory instead of the volume.
      const size_t close = p.find(u'}');
      const Z::WString volume(p.data(), close == WView::npos ? p.size() : close + 1);
      const HANDLE handle = Platform::CreateFileW(volume.c_str(), Platform::kGenericRead, 7, nullptr,
                                                  Platform::kOpenExisting, Platform::kFileFlagSequentialScan, nullptr);
      // CreateFileW reports failure with its invalid-handle value and NtOpenFile with null;
      // turning the first into the second leaves callers a single test.
      return handle == Platform::kInvalidHandleValue ? nullptr : handle;
    }
    Z::WString device;
    if (!GetVolumeDevicePath(path, device).IsOk()) return nullptr;
    // For a drive the device text ends at the colon, without a backslash, so this opens the volume
    // itself and not its root directory.
    return NtOpenFile(device.c_str(), 7, Platform::kFileSynchronousIoNonalert);
  } catch (...) {
    return nullptr;
  }
}

ErrorResult FSHelper::GetDriveType(const char16_t* path, uint32_t& driveType) const {
  return Guarded([&]() -> ErrorResult {
    const WView p = View(path);
    // "\\.\" stays part of the root.
    const size_t start = StartsWith(p, "\\\\.\\") ? 4 : 0;
    // Starting after the prefix skips the prefix's own backslashes: "C:\a" gives the root "C:\"
    // and "\\.\C:\a" gives "\\.\C:\".
    const size_t slash = p.find(u'\\', start);
    const size_t rootLength = slash == WView::npos ? p.size() : slash;
    // The root is empty for an empty path, and also for shares and "\\?\" paths, whose first
    // character is already a backslash. These return 23 without asking the system.
    if (rootLength == start) return ErrorResult(kFailed);
    Z::WString root(p.data(), rootLength);
    root += u'\\';
    // The platform's numbering is translated into this class's own bits. An unknown type or a root
    // that does not exist is a failure, and `driveType` keeps its old value.
    switch (Platform::GetDriveTypeW(root.c_str())) {
      case Platform::kDriveRemovable: driveType = kDriveRemovable; return {};
      case Platform::kDriveFixed: driveType = kDriveFixed; return {};
      case Platform::kDriveRemote: driveType = kDriveRemote; return {};
      case Platform::kDriveCdrom: driveType = kDriveCdrom; return {};
      case Platform::kDriveRamdisk: driveType = kDriveRamdisk; return {};
      default: return ErrorResult(kFailed);
    }
  });
}

ErrorResult FSHelper::QueryFileInformation(HANDLE file, uint64_t& fileId) const {
  if (!ntQueryInformationFile) return ErrorResult(kNotSetUp);
  Platform::IO_STATUS_BLOCK io{};
  Platform::FILE_INTERNAL_INFORMATION information{};
  const NTSTATUS status = ntQueryInformationFile(file, &io, &information, sizeof information,
                                                 Platform::kFileInternalInformation);
  if (!Platform::NtSuccess(status))
    return ErrorResult::FormatNtStatus("NtQueryInformationFile failed with error code {}", status);
  // The platform's field is signed; the cast keeps its bits, so the id can be compared with the
  // unsigned file references of journal records.
  fileId = static_cast<uint64_t>(information.IndexNumber);
  return {};
}

ErrorResult FSHelper::ReadFileUSNData(const char16_t* path, HANDLE file, uint64_t& usn) const {
  // Room for the record and the file's name, which is at most the path.
  const uint64_t bytes = path ? 2 * View(path).size() + 192 : 4288;
  // The size follows the path's length: 100 characters give 2 * 100 + 192 = 392 bytes, and a null
  // path gives 4288.
  const HeapBlock buffer(bytes);
  if (!buffer) return ErrorResult::FromText(kNoMemory, "malloc failed");
  uint32_t returned = 0;
  // The control call takes a 32-bit size, so a larger buffer is announced as the greatest value
  // that fits.
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
  if (!Platform::DeviceIoControl(file, Platform::kFsctlReadFileUsnData, nullptr, 0, buffer.as<void>(), size, &returned,
                                 nullptr))
    return ErrorResult::FormatSystemError("FSCTL_READ_FILE_USN_DATA failed with error code {}",
                                          Platform::GetLastError());
  std::memcpy(&usn, buffer.as<uint8_t>() + offsetof(Platform::USN_RECORD_V2, Usn), sizeof usn);
  return {};
}

ErrorResult FSHelper::QueryUSNJournalId(HANDLE volume, uint64_t& journalId) const {
  Platform::USN_JOURNAL_DATA_V1 data{};
  uint32_t returned = 0;
  // The handle must be of a volume, as OpenVolume returns, not of a file on it. A volume whose
  // journal is not active fails here, so an error is an ordinary outcome.
  if (!Platform::DeviceIoControl(volume, Platform::kFsctlQueryUsnJournal, nullptr, 0, &data, sizeof data, &returned,
                                 nullptr))
    return ErrorResult::FormatSystemError("FSCTL_QUERY_USN_JOURNAL failed with error code {}",
                                          Platform::GetLastError());
  journalId = data.UsnJournalID;
  return {};
}

ErrorResult FSHelper::GetVolumeJournalId(const char16_t* path, uint64_t& journalId) const {
  // The handle is closed on both ways out. Why the open failed is not passed on; the caller gets
  // just the message with the path.
  const ScopedHandle volume(OpenVolume(path));
  if (!volume) return ErrorResult::FormatWide("Failed to open drive for '{}'", path);
  return QueryUSNJournalId(volume.get(), journalId);
}

ErrorResult FSHelper::GetFileSize(HANDLE file, uint64_t& size) const {
  int64_t bytes = 0;
  if (!Platform::GetFileSizeEx(file, &bytes))
    return ErrorResult::FormatSystemError("GetFileSizeEx failed with error {}", Platform::GetLastError());
  size = static_cast<uint64_t>(bytes);
  return {};
}

ErrorResult FSHelper::GetVolumeName(const char16_t* path, Z::WString& volumeName) const {
  return Guarded([&]() -> ErrorResult {
    Z::WString root;
    ErrorResult result = GetVolumeDevicePath(path, root);
    if (!result.IsOk()) return result;
    if (root.empty()) return ErrorResult::FormatWide("Failed to get drive from '{}'", path);
    if (root.back() != u'\\') root += u'\\';
    // A volume name takes 4 characters for "\\?\", 6 for "Volume", 38 for the braced GUID and 1
    // for the backslash, 49 in all, so it fits with its terminator.
    char16_t name[64];
    if (!Platform::GetVolumeNameForVolumeMountPointW(root.c_str(), name, 64))
      return ErrorResult::FormatSystemError("GetVolumeNameForVolumeMountPoint failed with error code {}",
                                            Platform::GetLastError());
    volumeName.assign(name);
    return {};
  });
}

ErrorResult FSHelper::GetVolumeInformation(const char16_t* path, VolumeInformation& information) const {
  return Guarded([&]() -> ErrorResult {
    Z::WString root;
    ErrorResult result = GetVolumeDevicePath(path, root);
    if (!result.IsOk()) return result;
    if (root.empty()) return ErrorResult::FormatWide("Failed to get drive from '{}'", path);
    if (root.back() != u'\\') root += u'\\';
    if (root.compare(0, 4, u"\\??\\") == 0) root.erase(0, 4);
    char16_t label[261], fileSystem[261];
    uint32_t serial = 0, maxComponent = 0, flags = 0;
    if (!Platform::GetVolumeInformationW(root.c_str(), label, 261, &serial, &maxComponent, &flags, fileSystem, 261))
      return ErrorResult::FormatSystemError("GetVolumeInformation failed with error code {}", Platform::GetLastError());
    // The record is touched after the system call has succeeded, so a refused query leaves the
    // caller's earlier values in place.
    information.label.assign(label);
    information.fileSystem.assign(fileSystem);
    information.maxComponentLength = maxComponent;
    information.serialNumber = serial;
    information.fileSystemFlags = flags;
    return {};
  });
}

ErrorResult FSHelper::GetCachedSigningLevelEA(HANDLE file, bool* hasAttribute, uint32_t* level) const {
  // Both procedures are required before either output is written, so 18 leaves the caller's
  // variables unchanged.
  if (!ntQueryEaFile || !ntGetCachedSigningLevel) return ErrorResult(kNotSetUp);
  uint32_t flags = 0;
  uint8_t signingLevel = 0;
  uint8_t thumbprint[64];
  uint32_t thumbprintSize = sizeof thumbprint, algorithm = 0;
  // Having no cached level is a normal state of a file, not a failure, so the method continues
  // with the attribute query.
  if (!Platform::NtSuccess(ntGetCachedSigningLevel(file, &flags, &signingLevel, thumbprint, &thumbprintSize, &algorithm)))
    signingLevel = 0;

  // A get-list of the one attribute that the kernel's signing cache leaves on a file.
  static constexpr char kName[] = "$Kernel.Purge.ESBCache";
  static_assert(sizeof kName - 1 == 22);
  alignas(4) uint8_t list[32] = {};
  // Bytes 0 to 3 stay zero because no second entry follows. Byte 4 is the name's length without
  // its terminator, and the name with the terminator fills bytes 5 to 27.
  list[4] = 22;
  std::memcpy(list + 5, kName, sizeof kName);
  alignas(8) uint8_t reply[256] = {};
  Platform::IO_STATUS_BLOCK io{};
  const NTSTATUS status = ntQueryEaFile(file, &io, reply, sizeof reply, 0, list, 30, nullptr, 1);
  // Success alone does not prove that the attribute exists: when asked for by name, a missing one
  // comes back with a value length of zero.
  const bool found = Platform::NtSuccess(status) &&
                     Read16(reply + offsetof(Platform::FILE_FULL_EA_INFORMATION, EaValueLength)) > 0;
  // Both outputs are set before the status is judged, so a failed attribute query still delivers
  // the signing level, with the attribute reported as absent.
  if (hasAttribute) *hasAttribute = found;
  if (level) *level = signingLevel;
  return Platform::NtSuccess(status) ? ErrorResult() : ErrorResult(kFailed);
}

ErrorResult FSHelper::MapSection(HANDLE section, void*& base, size_t& viewSize) const {
  if (!ntMapViewOfSection) return ErrorResult(kNotSetUp);
  // The procedure reads `base` and `viewSize` as well as writing them, so callers must set them
  // first: a null base lets the system choose the address, and a size of zero maps the section to
  // its end.
  const NTSTATUS status = ntMapViewOfSection(section, Platform::NtCurrentProcess(), &base, 0, 0, nullptr, &viewSize,
                                             Platform::kViewShare, 0, Platform::kPageReadonly);
  if (!Platform::NtSuccess(status)) return ErrorResult::FormatNtStatus("Failed to map section : {}", status);
  return {};
}

ErrorResult FSHelper::UnmapSection(void* base) const {
  if (!ntUnmapViewOfSection) return ErrorResult(kNotSetUp);
  if (!base) return ErrorResult(kInvalid);
  ntUnmapViewOfSection(Platform::NtCurrentProcess(), base);
  return {};
}

ErrorResult FSHelper::EnumVolumeUSN(char16_t driveLetter, uint64_t fileReference, uint64_t startUsn,
                                    uint64_t lastUsn, bool& changed) const {
  // A change is assumed until the journal disproves it. The error returns below leave this value
  // in place, so a caller that looks at nothing else treats the file as changed.
  changed = true;
  // Builds "\\.\C:" for the letter C. Without a trailing backslash this names the volume, which
  // the journal controls require.
  const char16_t name[] = {u'\\', u'\\', u'.', u'\\', driveLetter, u':', 0};
  const ScopedHandle volume(Platform::CreateFileW(name, Platform::kGenericRead,
                                                  Platform::kFileShareRead | Platform::kFileShareWrite, nullptr,
                                                  Platform::kOpenAlways, Platform::kFileFlagNoBuffering, nullptr));
  if (!volume) return ErrorResult::FormatWideError("Failed to open drive {} : {}", driveLetter, Platform::GetLastError());

  constexpr uint32_t kReplySize = 16384;
  // One buffer serves the query and the reads after it, which is why the journal id is copied out
  // before the first read overwrites it.
  alignas(8) uint8_t reply[kReplySize];
  uint32_t returned = 0;
  if (!Platform::DeviceIoControl(volume.get(), Platform::kFsctlQueryUsnJournal, nullptr, 0, reply, kReplySize,
                                 &returned, nullptr))
    return ErrorResult::FormatWideError("Failed to query USN journal {} : {}", driveLetter, Platform::GetLastError());
  uint64_t journalId;
  // The id is the first field of the reply. It goes along with the reads, so a journal that was
  // deleted and created again is refused instead of having its unrelated sequence numbers
  // compared.
  std::memcpy(&journalId, reply, sizeof journalId);

  // Data overwrite, extend and truncation, file create and delete, object id change.
  Platform::READ_USN_JOURNAL_DATA_V0 request{static_cast<int64_t>(startUsn), 0x80307, 0, 0, 0, journalId};
  // Reads the journal in replies of up to 16384 bytes until a record decides or the journal ends.
  // The request's waiting fields are zero, so a read at the end returns at once instead of
  // blocking for new records.
  while (true) {
    if (!Platform::DeviceIoControl(volume.get(), Platform::kFsctlReadUsnJournal, &request, sizeof request, reply,
                                   kReplySize, &returned, nullptr))
      return ErrorResult::FormatWideError("Failed to enum USN data {} : {}", driveLetter, Platform::GetLastError());
    // A reply of just the 8-byte next USN means the journal ended before passing `lastUsn`. That
    // is no proof, so the call succeeds with `changed` still true.
    if (returned <= 8) return {};
    switch (Detail::ScanUsnRecords(reply, std::min(returned, kReplySize), fileReference, lastUsn)) {
      case Detail::UsnScan::kChanged: return {};
      case Detail::UsnScan::kUnchanged: changed = false; return {};
      case Detail::UsnScan::kContinue: break;
    }
    // The reply's leading USN becomes the next start; without this step the loop would read the
    // same records again.
    std::memcpy(&request.StartUsn, reply, sizeof request.StartUsn);
  }
}

// --- Images, texts and the host executable ---

ErrorResult FSHelper::GetPEImageKind(const void* image, uint64_t size, uint32_t& kind) const {
  kind = kImageNone;
  const auto* bytes = static_cast<const uint8_t*>(image);
  // A null pointer, fewer than 64 bytes or a missing MZ mark is an answer, not an error. The size
  // test comes first, so the reads at 0 and 60 stay inside the image.
  if (bytes == nullptr || size < 64 || Read16(bytes) != 0x5A4D) return {};
  // The offset is a u32, so these sums cannot wrap in 64 bits.
  const uint64_t header = Read32(bytes + 60);
  // The four signature bytes must fit: with the header at 128 the image needs 132 bytes here, and
  // 152 for the characteristics read further down. Failing at this point leaves the kind at none,
  // failing at the later check leaves it at other.
  if (header + 4 > size) return ErrorResult::FromText(kShortRead, "Failed to read");
  kind = kImageOther;
  if (Read32(bytes + header) != 0x00004550) return {};
  if (header + 24 > size) return ErrorResult::FromText(kShortRead, "Failed to read");
  const uint16_t characteristics = Read16(bytes + header + 22);
  // The order decides, since an image can carry several of these bits. A value of 0x2102 has both
  // the DLL and the executable bit and is reported as a DLL.
  if (characteristics & 0x2000) {
    kind = kImageDll;
  } else if (characteristics & 0x1000) {
    kind = kImageSystem;
  } else if (characteristics & 0x0002) {
    kind = kImageExecutable;
  }
  return {};
}

ErrorResult FSHelper::GetVersionStrings(const char16_t* path, const void* image, uint64_t size,
                                        VersionRecord& record) const {
  // If a string cannot grow midway, the caller gets 22 and a record holding whatever was read
  // until then.
  return Guarded([&] { return VersionStrings(*this, path, image, size, record); });
}

ErrorResult FSHelper::ParseGUID(const char16_t* text, Z::WString& guid) const {
  return Guarded([&]() -> ErrorResult {
    const WView t = View(text);
    const size_t open = t.find(u'{');
    if (open == WView::npos) return ErrorResult::FromText(kInvalid, "'{' not found");
    // Just the first opening brace and the first closing brace after it are considered; if they
    // enclose something else, a well-formed GUID later in the text is not tried.
    const size_t close = t.find(u'}', open + 1);
    if (close == WView::npos) return ErrorResult::FromText(kInvalid, "'}' not found");
    // A GUID has 32 digits and 4 hyphens, which makes 36. The length is all that is checked here,
    // so the characters between the braces may be anything; ParseGUIDText is the method that
    // examines them.
    if (close - open - 1 != 36) return ErrorResult::FromText(kInvalid, "Invalid size");
    guid.assign(t.data() + open, 38);
    return {};
  });
}

ErrorResult FSHelper::ParseGUIDText(const char16_t* text, uint64_t length, uint8_t (&bytes)[16]) const {
  // Null and the length are tested before the braces, so index 37 is not read in a shorter text.
  if (text == nullptr || length != 38 || text[0] != u'{' || text[37] != u'}') return ErrorResult(kFailed);
  // Bytes are gathered locally and copied at the end, so a bad digit halfway leaves the caller's
  // array unchanged.
  uint8_t parsed[16];
  size_t count = 0;
  for (size_t i = 1; i < 37;) {
    // Positions count the opening brace: eight digits fill 1 to 8, so the hyphens sit at 9, 14, 19
    // and 24.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != u'-') return ErrorResult(kFailed);
      ++i;
      continue;
    }
    // Every group between hyphens has an even number of digits, so a pair does not straddle a
    // hyphen and the last one ends at 36. "A7" gives 10 * 16 + 7 = 167, and the 32 digits fill
    // exactly 16 bytes.
    const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return ErrorResult(kFailed);
    parsed[count++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  // The first three groups are not byte-swapped, so this is not the layout of the platform's GUID
  // structure in memory.
  std::memcpy(bytes, parsed, sizeof parsed);
  return {};
}

ErrorResult FSHelper::ClassifyDevicePath(const char16_t* path, const char16_t*& relative) const {
  // The result points into the caller's text and is valid no longer than that text is.
  return Classify(path, relative);
}

ErrorResult FSHelper::ClassifyDevicePathA(const char* path, const char*& relative) const {
  return Classify(path, relative);
}

ErrorResult FSHelper::GetModulePath(Z::WString& path) const {
  return Detail::ReadModulePath(&HostModuleFileName, nullptr, path);
}

ErrorResult FSHelper::GetModulePathA(Z::String& path) const {
  return Guarded([&]() -> ErrorResult {
    Z::WString wide;
    ErrorResult result = GetModulePath(wide);
    if (!result.IsOk()) return result;
    // The conversion reports by number, including its own failure to grow the string; Guarded
    // covers the wide copy.
    const uint32_t status = WideToUtf8(wide.c_str(), path, wide.size());
    return status == 0 ? ErrorResult() : ErrorResult(status);
  });
}

ErrorResult FSHelper::GetModuleDirectory(Z::WString& directory) const {
  return Guarded([&]() -> ErrorResult {
    // Cleared first, so a failure to get the path leaves an empty folder and not an old one.
    directory.clear();
    Z::WString path;
    ErrorResult result = GetModulePath(path);
    if (!result.IsOk()) return result;
    // Either kind of slash ends the folder: "C:\app\host.exe" gives "C:\app". A path without a
    // slash succeeds with an empty folder.
    const size_t cut = path.find_last_of(u"\\/");
    if (cut != Z::WString::npos) directory.assign(path, 0, cut);
    return {};
  });
}

ErrorResult FSHelper::GetModuleDirectoryA(Z::String& directory) const {
  return Guarded([&]() -> ErrorResult {
    directory.clear();
    Z::String path;
    ErrorResult result = GetModulePathA(path);
    if (!result.IsOk()) return result;
    // Searching single bytes is correct in UTF-8, because the bytes of a multi-byte character are
    // never equal to an ASCII slash.
    const size_t cut = path.find_last_of("\\/");
    if (cut != Z::String::npos) directory.assign(path, 0, cut);
    return {};
  });
}

namespace Detail {

ErrorResult ReadModulePath(ModuleFileNameReader reader, void* context, Z::WString& path) {
  return Guarded([&]() -> ErrorResult {
    // A full buffer may hold a cut path, so it grows until the path fits with room to spare.
    for (uint32_t capacity = 256; capacity <= 32768; capacity *= 2) {
      // The capacity counts UTF-16 units and the heap counts bytes: the first try takes 512 bytes
      // and the eighth and last 65536. Each buffer is freed before the next is allocated.
      const uint64_t bytes = uint64_t{capacity} * sizeof(char16_t);
      const HeapBlock buffer(bytes);
      if (!buffer) return ErrorResult::Format(kNoMemory, "Failed to allocate {} bytes", bytes);
      const uint32_t written = reader(buffer.as<char16_t>(), capacity, context);
      if (written == 0)
        return ErrorResult::FormatSystemError("GetModuleFileNameW failed with error code {}", Platform::GetLastError());
      // A cut path is reported with a length equal to the capacity. So 255 units are accepted from
      // a buffer of 256, while a report of 256 leads to another try with 512.
      if (written < capacity) {
        path.assign(buffer.as<char16_t>(), written);
        return {};
      }
    }
    return ErrorResult::FromText(kFailed, "Path too big");
  });
}

UsnScan ScanUsnRecords(const uint8_t* reply, uint32_t size, uint64_t fileReference, uint64_t lastUsn) {
  // The fixed part of a record, up to where its file name starts; the fields read below lie inside
  // it.
  constexpr uint32_t kHeader = offsetof(Platform::USN_RECORD_V2, FileName);
  // Records begin after the 8-byte next USN. The offset stays below the size inside the loop, so
  // the subtractions there cannot wrap.
  for (uint32_t at = 8; at < size;) {
    // A record too short for its own header, or running past the reply, cannot be walked:
    // the file may have changed.
    if (size - at < kHeader) return UsnScan::kChanged;
    const uint32_t length = Read32(reply + at);
    // The lower bound also guarantees progress: a length of zero would keep the walk on the same
    // record forever.
    if (length < kHeader || length > size - at) return UsnScan::kChanged;
    uint64_t reference;
    int64_t usn;
    std::memcpy(&reference, reply + at + offsetof(Platform::USN_RECORD_V2, FileReferenceNumber), sizeof reference);
    std::memcpy(&usn, reply + at + offsetof(Platform::USN_RECORD_V2, Usn), sizeof usn);
    // This test comes before the file comparison, so a record past the range does not count even
    // if it is the file's own. With `lastUsn` 500, the file's record at 500 means changed, but one
    // at 520 means unchanged.
    if (usn > static_cast<int64_t>(lastUsn)) return UsnScan::kUnchanged;
    if (reference == fileReference) return UsnScan::kChanged;
    at += length;
  }
  // The records seen were all within the range and belonged to other files, so the next reply has
  // to decide.
  return UsnScan::kContinue;
}

}  // namespace Detail

}  // namespace Z::Util
