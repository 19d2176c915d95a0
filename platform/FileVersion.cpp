/*
 * Finds a version record in a named section of an ELF file and presents it as a Windows version
 * block. Both public calls open the file, walk its section headers and check the record's magic;
 * one then answers the constant block size, the other builds the block in the caller's buffer.
 * Nothing is cached between them, so each call reads the file again. The record compiled in here
 * is what they find when given the library's own file.
 */
#include "platform/FileVersion.h"

#include <cstring>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "zsdk/Version.h"

namespace Platform {
namespace {

constexpr uint32_t kErrorResourceTypeNotFound = 1813;
constexpr char kSectionName[] = ".zsdk_version";
constexpr char kMagic[8] = {'Z', 'S', 'D', 'K', 'V', 'E', 'R', '1'};

// The record the build leaves in the library's own section, found again by its name.
struct EmbeddedVersion {
  char magic[8];
  uint16_t major, minor, patch, tweak;
};

// No code refers to this object, so the attribute is needed to keep it. Its section name and magic
// must stay equal to kSectionName and kMagic, or the search will miss it. Adding 0 lets a version
// macro that is defined but empty count as 0.
[[gnu::used, gnu::section(".zsdk_version")]] const EmbeddedVersion kEmbedded{
    {'Z', 'S', 'D', 'K', 'V', 'E', 'R', '1'},
    ZSDK_VERSION_MAJOR + 0, ZSDK_VERSION_MINOR + 0, ZSDK_VERSION_PATCH + 0, ZSDK_VERSION_TWEAK + 0};

// Closes the file when the read ends.
struct FileCloser {
  HANDLE file;
  ~FileCloser() {
    if (file != kInvalidHandleValue) CloseHandle(file);
  }
};

// Reads exactly `size` bytes at `offset`.
bool ReadAt(HANDLE file, uint64_t offset, void* buffer, uint32_t size) {
  // The seek takes a signed offset, so a larger value from a damaged header would turn negative.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (!SetFilePointerEx(file, static_cast<int64_t>(offset), nullptr, kFileBegin)) return false;
  uint32_t read = 0;
  return ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

template <typename T>
T Field(const uint8_t* bytes, uint32_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

// Walks a little-endian 64-bit ELF file's section headers for the version section.
bool FindRecord(HANDLE file, EmbeddedVersion& record) {
  uint8_t header[64];
  if (!ReadAt(file, 0, header, sizeof header)) return false;
  // Byte 4 is 2 for 64-bit files and byte 5 is 1 for little-endian ones; the offsets below hold
  // for that layout only.
  if (std::memcmp(header, "\x7F" "ELF", 4) != 0 || header[4] != 2 || header[5] != 1) return false;
  const auto sectionsAt = Field<uint64_t>(header, 0x28);
  const auto entrySize = Field<uint16_t>(header, 0x3A);
  const auto count = Field<uint16_t>(header, 0x3C);
  const auto namesIndex = Field<uint16_t>(header, 0x3E);
  // Each header is read as 64 bytes, so shorter entries are refused, while longer ones are stepped
  // over by their own size. The index test also refuses a file with no sections.
  if (entrySize < 64 || namesIndex >= count) return false;

  uint8_t section[64];
  if (!ReadAt(file, sectionsAt + uint64_t{namesIndex} * entrySize, section, sizeof section)) return false;
  const auto namesAt = Field<uint64_t>(section, 0x18);
  const auto namesSize = Field<uint64_t>(section, 0x20);

  for (uint16_t i = 0; i < count; ++i) {
    if (!ReadAt(file, sectionsAt + uint64_t{i} * entrySize, section, sizeof section)) return false;
    const auto nameAt = Field<uint32_t>(section, 0x00);
    // The comparison takes 14 bytes, the NUL included, so a longer name with the same beginning
    // does not match. A name too near the table's end to hold them cannot be the one sought and is
    // skipped.
    if (nameAt + sizeof kSectionName > namesSize) continue;
    char name[sizeof kSectionName];
    if (!ReadAt(file, namesAt + nameAt, name, sizeof name)) return false;
    if (std::memcmp(name, kSectionName, sizeof name) != 0) continue;
    if (Field<uint64_t>(section, 0x20) < sizeof record) return false;
    if (!ReadAt(file, Field<uint64_t>(section, 0x18), &record, sizeof record)) return false;
    return std::memcmp(record.magic, kMagic, sizeof kMagic) == 0;
  }
  return false;
}

// The root node of a version block: length, value length, type, "VS_VERSION_INFO", padding to
// four bytes, then the fixed information.
constexpr char16_t kRootKey[] = u"VS_VERSION_INFO";
// The root key takes 32 bytes with its NUL, so 6 + 32 = 38 is rounded up to 40. With 52 bytes of
// fixed information the block is 92 bytes long.
constexpr uint32_t kValueAt = (6 + sizeof kRootKey + 3) & ~3u;
constexpr uint32_t kBlockSize = kValueAt + sizeof(VS_FIXEDFILEINFO);

bool ReadVersion(const char16_t* path, EmbeddedVersion& record) {
  if (path == nullptr) {
    SetLastError(87);
    return false;
  }
  FileCloser closer{CreateFileW(path, kGenericRead, kFileShareRead | kFileShareWrite, nullptr, kOpenExisting,
                                kFileAttributeNormal, nullptr)};
  if (closer.file == kInvalidHandleValue) return false;
  if (!FindRecord(closer.file, record)) {
    // Replaces whatever error the search left: an unreadable header, another file format and a
    // missing record all look alike to the caller.
    SetLastError(kErrorResourceTypeNotFound);
    return false;
  }
  return true;
}

}  // namespace

uint32_t GetFileVersionInfoSizeW(const char16_t* path, uint32_t* handle) {
  if (handle != nullptr) *handle = 0;
  EmbeddedVersion record{};
  return ReadVersion(path, record) ? kBlockSize : 0;
}

bool GetFileVersionInfoW(const char16_t* path, uint32_t, uint32_t size, void* data) {
  EmbeddedVersion record{};
  if (!ReadVersion(path, record)) return false;
  if (data == nullptr || size < kBlockSize) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(data);
  // Also clears the two padding bytes between the key and the value.
  std::memset(bytes, 0, kBlockSize);
  const uint16_t head[3] = {kBlockSize, sizeof(VS_FIXEDFILEINFO), 0};
  std::memcpy(bytes, head, sizeof head);
  std::memcpy(bytes + 6, kRootKey, sizeof kRootKey);
  VS_FIXEDFILEINFO info{};
  info.dwSignature = 0xFEEF04BD;
  info.dwStrucVersion = 0x00010000;
  info.dwFileVersionMS = uint32_t{record.major} << 16 | record.minor;
  info.dwFileVersionLS = uint32_t{record.patch} << 16 | record.tweak;
  info.dwProductVersionMS = info.dwFileVersionMS;
  info.dwProductVersionLS = info.dwFileVersionLS;
  info.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  info.dwFileType = 2;         // VFT_DLL
  std::memcpy(bytes + kValueAt, &info, sizeof info);
  return true;
}

}  // namespace Platform
