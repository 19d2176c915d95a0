#pragma once
// Shared by the hash tests: hex rendering of digests, a deterministic byte pattern and
// OpenSSL's digests as the oracle.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cx/IHash.h"

namespace CX::Hash::Testing {

inline std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

// Bytes that repeat only after 2^32 draws of the generator.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The digest of a hash object after the given pieces, or the failing code as text.
inline std::string Finish(IHash& hash) {
  std::vector<uint8_t> digest(hash.GetDigestSize());
  const Result r = hash.Final(digest.data());
  if (r.code != 0) return "code " + std::to_string(r.code);
  return Hex(digest);
}

// OpenSSL's digest of `size` bytes.
inline std::string OpenSSLDigest(const EVP_MD* md, const void* data, size_t size) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, out, &length, md, nullptr) != 1) return "openssl failed";
  return Hex(out, length);
}

}  // namespace CX::Hash::Testing
