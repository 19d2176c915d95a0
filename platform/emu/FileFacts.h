#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the emulated driver tells the kit about a file from the file's own bytes: its
// fingerprints and its version facts, the replies of commands 159 and 161 and of the
// file-information control (0x93DFF, input 1 or 2).
namespace Platform::Emu {

inline constexpr uint32_t kFsctlQueryFileInfo = 0x93DFF;
enum : uint32_t { kFileInfoFingerprint = 1, kFileInfoVersion = 2 };
inline constexpr uint32_t kFingerprintReplySize = 76;
inline constexpr uint32_t kVersionReplySize = 8192;

// {u8 1, SHA-256 at 8, MD5 at 60}.
std::vector<uint8_t> FingerprintReply(const uint8_t* data, size_t size);

// {u8 1, the file and product version double words at 8-23, the byte lengths of the product
// and company names at 24 and 26, from 32 the product name, company name and description, each
// with its NUL}. False when the bytes hold no version resource the driver can read.
bool VersionReply(const uint8_t* data, size_t size, std::vector<uint8_t>& reply);

// The reply for the input (kFileInfoFingerprint or kFileInfoVersion): 0, or the Windows error
// the driver fails the request with (1813 for a file without a version resource).
uint32_t FileInfoReply(uint32_t what, const uint8_t* data, size_t size, std::vector<uint8_t>& reply);

// The file's bytes, read through the platform's file calls; false when it does not open.
bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>& out);

}  // namespace Platform::Emu
