/*
 * Builds the driver's fixed-layout replies about a file from its bytes in memory. ReadWholeFile
 * can supply those bytes, and FileInfoReply picks the fingerprint or the version reply and turns a
 * failure into a Windows error. Nothing is kept between calls. Both layouts start with a byte that
 * is 1 on success, and unused bytes stay zero.
 */
#include "platform/emu/FileFacts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "platform/Files.h"
#include "platform/FileVersion.h"
#include "platform/ImageResources.h"
#include "platform/LastError.h"
#include "platform/emu/Bytes.h"

namespace Platform::Emu {
namespace {

constexpr size_t kNamesAt = 32;

// The digest of the bytes; false when the library fails.
bool Digest(const EVP_MD* kind, const uint8_t* data, size_t size, uint8_t* out) {
  unsigned int length = 0;
  // An empty file may come with a null pointer, so a valid one stands in; the digest of zero bytes
  // is still computed. The caller provides room for the whole digest: 32 bytes for SHA-256, 16 for
  // MD5.
  return EVP_Digest(size != 0 ? data : reinterpret_cast<const uint8_t*>(""), size, out, &length, kind, nullptr) == 1;
}

// "\StringFileInfo\LLLLCCCC\<name>" in upper-case hexadecimal.
std::u16string StringPath(uint16_t language, uint16_t codePage, std::u16string_view name) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string path = u"\\StringFileInfo\\";
  for (const uint16_t value : {language, codePage}) {
    // Takes four bits at a time from the top, keeping leading zeros: 0x0409 with 1200 (0x04B0)
    // gives "040904B0".
    for (int shift = 12; shift >= 0; shift -= 4) path += kHex[(value >> shift) & 15];
  }
  path += u'\\';
  path += name;
  return path;
}

// The string under the file's first translation, else under US English in Unicode or in the
// Windows code page; empty when it is under none.
std::u16string VersionString(const void* resource, uint16_t language, uint16_t codePage, std::u16string_view name) {
  // The order matters, as the first block that has the name wins, even when its text is empty.
  const uint16_t tries[3][2] = {{language, codePage}, {0x0409, 1200}, {0x0409, 1252}};
  for (const auto& [tryLanguage, tryCodePage] : tries) {
    void* value = nullptr;
    uint32_t length = 0;
    if (!VerQueryValueW(resource, StringPath(tryLanguage, tryCodePage, name).c_str(), &value, &length)) continue;
    std::u16string text(length, u'\0');
    if (length != 0) std::memcpy(text.data(), value, length * 2);
    // The reported length counts characters and may include the NUL: "Tool" with length 5 is cut
    // to 4. Without a NUL, find returns the largest size and the text stays whole.
    text.resize(std::min(text.size(), text.find(u'\0')));
    return text;
  }
  return {};
}

}  // namespace

std::vector<uint8_t> FingerprintReply(const uint8_t* data, size_t size) {
  std::vector<uint8_t> reply(kFingerprintReplySize, 0);
  reply[0] = 1;
  // The MD5 ends exactly at the reply's end, 60 + 16 = 76. If either digest fails, the reply keeps
  // its size but its first byte is cleared, which FileInfoReply checks.
  if (!Digest(EVP_sha256(), data, size, reply.data() + 8) || !Digest(EVP_md5(), data, size, reply.data() + 60)) {
    reply[0] = 0;
  }
  return reply;
}

bool VersionReply(const uint8_t* data, size_t size, std::vector<uint8_t>& reply) {
  // Resource type, name and language, in the order the search descends; a version resource is
  // stored under the name 1.
  const uintptr_t idPath[3] = {kResourceTypeVersion, 1, 0};
  const void* resource = nullptr;
  uintptr_t resourceSize = 0;
  if (!NtSuccess(LdrResSearchResource(data, size, idPath, 3, 0, &resource, &resourceSize))) return false;
  void* fixed = nullptr;
  uint32_t fixedLength = 0;
  if (!VerQueryValueW(resource, u"\\", &fixed, &fixedLength) || fixedLength < sizeof(VS_FIXEDFILEINFO)) return false;
  VS_FIXEDFILEINFO info;
  // Copied out rather than read in place, so the resource's alignment does not matter.
  std::memcpy(&info, fixed, sizeof info);
  if (info.dwSignature != 0xFEEF04BD) return false;

  // Used when the file lists no translation. Otherwise the first pair replaces both: two bytes of
  // language, then two of code page.
  uint16_t language = 0x0409, codePage = 1200;
  void* translation = nullptr;
  uint32_t translationLength = 0;
  if (VerQueryValueW(resource, u"\\VarFileInfo\\Translation", &translation, &translationLength) &&
      translationLength >= 4) {
    language = LoadAt<uint16_t>(static_cast<const uint8_t*>(translation));
    codePage = LoadAt<uint16_t>(static_cast<const uint8_t*>(translation) + 2);
  }

  // Every failing return lies above, so a false result leaves the caller's buffer untouched.
  reply.assign(kVersionReplySize, 0);
  reply[0] = 1;
  StoreAt<uint32_t>(reply.data() + 8, info.dwFileVersionMS);
  StoreAt<uint32_t>(reply.data() + 12, info.dwFileVersionLS);
  StoreAt<uint32_t>(reply.data() + 16, info.dwProductVersionMS);
  StoreAt<uint32_t>(reply.data() + 20, info.dwProductVersionLS);
  // Each name with its NUL, cut short where the reply ends.
  size_t at = kNamesAt;
  const std::u16string_view names[3] = {u"ProductName", u"CompanyName", u"FileDescription"};
  for (size_t i = 0; i < 3; ++i) {
    std::u16string text = VersionString(resource, language, codePage, names[i]);
    text.resize(std::min(text.size(), (kVersionReplySize - at) / 2 - 1));
    if (!text.empty()) std::memcpy(reply.data() + at, text.data(), text.size() * 2);
    // Lengths are in bytes without the NUL, at 24 for the product and 26 for the company; the
    // description's is not stored.
    if (i < 2) StoreAt<uint16_t>(reply.data() + 24 + 2 * i, static_cast<uint16_t>(text.size() * 2));
    // The extra two bytes skip the NUL, already there from the zero fill. A four-letter product
    // name stores length 8 and puts the company name at 32 + 8 + 2 = 42.
    at += text.size() * 2 + 2;
  }
  return true;
}

uint32_t FileInfoReply(uint32_t what, const uint8_t* data, size_t size, std::vector<uint8_t>& reply) {
  if (what == kFileInfoFingerprint) {
    reply = FingerprintReply(data, size);
    // The reply is filled in even when this reports an error, unlike the version branch.
    return reply[0] == 1 ? uint32_t{kErrorSuccess} : uint32_t{kErrorGenFailure};
  }
  if (what != kFileInfoVersion) return kErrorInvalidParameter;
  return VersionReply(data, size, reply) ? uint32_t{kErrorSuccess} : uint32_t{kErrorResourceTypeNotFound};
}

bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>& out) {
  out.clear();
  // Sharing read, write and delete lets the open succeed beside programs that hold the file for
  // writing or deletion.
  const HANDLE file = CreateFileW(path.c_str(), kGenericRead, kFileShareRead | kFileShareWrite | kFileShareDelete,
                                  nullptr, kOpenExisting, kFileAttributeNormal, nullptr);
  if (file == kInvalidHandleValue) return false;
  int64_t size = 0;
  bool read = GetFileSizeEx(file, &size) && size >= 0;
  if (read) out.resize(static_cast<size_t>(size));
  // Reads at most 1 MiB a call: a file of 2.5 MiB takes at least three. An empty file skips the
  // loop and succeeds.
  for (size_t done = 0; read && done < out.size();) {
    uint32_t got = 0;
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(out.size() - done, 1u << 20));
    // A read of zero bytes before the expected size means the file shrank, and counts as failure.
    // The buffer then keeps its full size, so callers must check the result before using it.
    read = ReadFile(file, out.data() + done, want, &got, nullptr) && got != 0;
    done += got;
  }
  CloseHandle(file);
  return read;
}

}  // namespace Platform::Emu
