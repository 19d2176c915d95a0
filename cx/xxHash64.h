#pragma once
#include <cstdint>

#include "cx/IHash.h"

struct XXH64_state_s;

namespace CX::Hash {

// XXH64 of the xxHash library, 8 bytes written least significant first (the value as the
// machine holds it, not the library's canonical big-endian form). Starts with seed 0 when
// constructed; Final reads the state without changing it.
class xxHash64 final : public IHash {
 public:
  static constexpr uint64_t kDigestSize = 8;

  xxHash64();
  ~xxHash64() override;
  xxHash64(const xxHash64&) = delete;
  xxHash64& operator=(const xxHash64&) = delete;

  const char* GetName() const override { return "xxHash64"; }
  uint64_t GetDigestSize() const override { return kDigestSize; }
  // Null for seed 0, otherwise a pointer to the u64 seed.
  Result Init(const void* seed) override;
  // A null data pointer is refused whatever the length, as the library's contract has it.
  Result Update(const void* data, uint64_t length) override;
  Result Final(uint8_t* digest) override;

 private:
  XXH64_state_s* state_;
};

}  // namespace CX::Hash
