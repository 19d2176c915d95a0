#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cx/IHash.h"
#include "cx/ProcessHeap.h"

namespace CX::Hash {

// The BLAKE2b state: chaining words, byte counter, finalisation flags, the block buffer (the
// last block waits there until Final, which must mark it), its fill, the output length and
// the last-node flag. An output length of 0 means no digest has been started.
struct BLAKE2bState {
  uint64_t h[8];
  uint64_t t[2];
  uint64_t f[2];
  uint8_t buf[128];
  uint64_t buflen;
  uint64_t outlen;
  uint8_t lastNode;
};

// The BLAKE2b core; each returns 0 or -1 when it refuses. Init takes an output length of 1 to
// 64 bytes and a key of 0 to 64 bytes (null for none). Final refuses a null buffer, a buffer
// shorter than the output length and a digest already finished.
int BLAKE2bInit(BLAKE2bState& state, size_t outlen, const void* key, size_t keylen);
int BLAKE2bUpdate(BLAKE2bState& state, const void* data, uint64_t length);
int BLAKE2bFinal(BLAKE2bState& state, uint8_t* out, size_t outlen);

// BLAKE2b with an N-byte digest (the length enters the parameter block). Nothing is started
// when constructed: Init comes first, with null for an unkeyed digest or an N-byte key.
template <size_t N>
class BLAKE2Hash final : public IHash {
  static_assert(N >= 1 && N <= 64, "BLAKE2b digests are 1 to 64 bytes");

 public:
  static constexpr uint64_t kDigestSize = N;

  BLAKE2Hash() : state_(static_cast<BLAKE2bState*>(ProcessHeap::Alloc(sizeof(BLAKE2bState)))) {
    if (state_ != nullptr) std::memset(state_, 0, sizeof(BLAKE2bState));
  }
  ~BLAKE2Hash() override {
    if (state_ != nullptr) std::memset(state_, 0, sizeof(BLAKE2bState));  // keyed states hold the key
    ProcessHeap::Free(state_);
  }
  BLAKE2Hash(const BLAKE2Hash&) = delete;
  BLAKE2Hash& operator=(const BLAKE2Hash&) = delete;

  const char* GetName() const override { return "BLAKE2"; }
  uint64_t GetDigestSize() const override { return kDigestSize; }

  // Starts an unkeyed digest for null, a keyed one with the N bytes given otherwise.
  Result Init(const void* key) override {
    if (state_ == nullptr) return NotStarted();
    if (BLAKE2bInit(*state_, N, key, key == nullptr ? 0 : N) != 0) return Result::Code(16);
    return Result::Ok();
  }
  Result Update(const void* data, uint64_t length) override {
    if (state_ == nullptr || state_->outlen == 0) return NotStarted();
    if (BLAKE2bUpdate(*state_, data, length) != 0) return Result::Code(16);
    return Result::Ok();
  }
  // A second Final is refused with 16 and leaves the buffer untouched.
  Result Final(uint8_t* digest) override {
    if (state_ == nullptr || state_->outlen == 0) return NotStarted();
    if (BLAKE2bFinal(*state_, digest, N) != 0) return Result::Code(16);
    return Result::Ok();
  }

 private:
  // Without a state, or before the first Init.
  static Result NotStarted() { return Result::Text(18, "Context not initialized"); }

  BLAKE2bState* state_;
};

}  // namespace CX::Hash
