#pragma once
#include <cstdint>

#include "cx/IHash.h"
#include "cx/UnifiedSHA.h"

namespace CX::Hash {

// SHA-256 of FIPS 180-4, 32 bytes, over the unified SHA context. Starts a digest when
// constructed; Init ignores its parameter; a second Final writes the same digest again.
class SHA256Hash final : public IHash {
 public:
  static constexpr uint64_t kDigestSize = 32;

  SHA256Hash();
  ~SHA256Hash() override;
  SHA256Hash(const SHA256Hash&) = delete;
  SHA256Hash& operator=(const SHA256Hash&) = delete;

  const char* GetName() const override { return "SHA256"; }
  uint64_t GetDigestSize() const override { return kDigestSize; }
  Result Init(const void* parameter) override;
  Result Update(const void* data, uint64_t length) override;
  Result Final(uint8_t* digest) override;

 private:
  UnifiedSHAContext* context_;
};

}  // namespace CX::Hash
