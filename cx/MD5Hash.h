#pragma once
#include <cstdint>

#include "cx/IHash.h"

namespace CX::Hash {

// The MD5 working state: message length in bits (low half first), chaining words A to D,
// the partial input block and the last digest written.
struct MD5Context {
  uint32_t bitCount[2];
  uint32_t chaining[4];
  uint8_t block[64];
  uint8_t digest[16];
};

// MD5 of RFC 1321, 16 bytes. Starts a digest when constructed; Init ignores its parameter.
class MD5Hash final : public IHash {
 public:
  static constexpr uint64_t kDigestSize = 16;

  MD5Hash();
  ~MD5Hash() override;
  MD5Hash(const MD5Hash&) = delete;
  MD5Hash& operator=(const MD5Hash&) = delete;

  const char* GetName() const override { return "MD5"; }
  uint64_t GetDigestSize() const override { return kDigestSize; }
  Result Init(const void* parameter) override;
  Result Update(const void* data, uint64_t length) override;
  // Leaves the digest in progress as it was, so a second Final writes the same bytes.
  Result Final(uint8_t* digest) override;

 private:
  MD5Context* context_;
};

// The MD5 core beneath the object, usable on any context.
void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, const uint8_t* data, uint64_t length);
void MD5Final(MD5Context& context);

}  // namespace CX::Hash
