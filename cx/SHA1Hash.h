#pragma once
#include <cstdint>

#include "cx/IHash.h"
#include "cx/UnifiedSHA.h"

namespace CX::Hash {

// SHA-1 of FIPS 180-4, 20 bytes, over the unified SHA context. Starts a digest when
// constructed; Init ignores its parameter; a second Final writes the same digest again.
class SHA1Hash final : public IHash {
 public:
  static constexpr uint64_t kDigestSize = 20;

  SHA1Hash();
  ~SHA1Hash() override;
  SHA1Hash(const SHA1Hash&) = delete;
  SHA1Hash& operator=(const SHA1Hash&) = delete;

  const char* GetName() const override { return "SHA1"; }
  uint64_t GetDigestSize() const override { return kDigestSize; }
  Result Init(const void* parameter) override;
  Result Update(const void* data, uint64_t length) override;
  Result Final(uint8_t* digest) override;

 private:
  UnifiedSHAContext* context_;
};

}  // namespace CX::Hash
