#pragma once
// The unified SHA context and its input and result routines, with the result codes of the
// unified SHA interface: 0 success, 1 null pointer (also: bit count overflow), 3 input after
// the result was computed, 4 unknown algorithm number.
#include <cstdint>

#include "cx/Result.h"

namespace CX::Hash {

enum : uint32_t { kSHA1 = 0, kSHA224 = 1, kSHA256 = 2, kSHA384 = 3, kSHA512 = 4 };
enum : int { kShaSuccess = 0, kShaNull = 1, kShaStateError = 3, kShaBadParam = 4 };

// State of one 64-byte-block SHA: the intermediate hash, the message length in bits, the fill
// of the message block, and the computed and corruption flags.
template <int Words>
struct SHABlockState {
  uint32_t intermediateHash[Words];
  uint32_t lengthLow;
  uint32_t lengthHigh;
  int16_t blockIndex;
  uint8_t messageBlock[64];
  int32_t computed;
  int32_t corrupted;
};
using SHA1State = SHABlockState<5>;
using SHA256State = SHABlockState<8>;

struct UnifiedSHAContext {
  uint32_t algorithm;
  union {
    SHA1State sha1;
    SHA256State sha256;
  } state;
};

// Starts a digest of the given algorithm (0 or 2); 1 for a null context, 4 for another number.
int UnifiedSHAReset(UnifiedSHAContext* context, uint32_t algorithm);
// Adds `length` bytes. A length of 0 succeeds whatever the state.
int UnifiedSHAInput(UnifiedSHAContext* context, const uint8_t* data, uint32_t length);
// Finishes the digest (once) and writes it; later calls write the same digest.
int UnifiedSHAResult(UnifiedSHAContext* context, uint8_t* digest);

// The object-level steps shared by SHA1Hash and SHA256Hash: no context gives 18, a refusing
// routine 23 with its code. Lengths of 2^32 bytes or more go to the routine in pieces.
Result UnifiedSHAUpdate(UnifiedSHAContext* context, const void* data, uint64_t length);
Result UnifiedSHAFinal(UnifiedSHAContext* context, uint8_t* digest);
Result UnifiedSHAStart(UnifiedSHAContext* context, uint32_t algorithm);

namespace Detail {

// Block compression functions over `count` consecutive 64-byte blocks, exposed so that tests
// can check each variant against the others.
void SHA1BlocksPortable(uint32_t state[5], const uint8_t* data, uint64_t count);
void SHA256BlocksPortable(uint32_t state[8], const uint8_t* data, uint64_t count);
// The processor's SHA extensions; call only when HasSHAExtensions() is true.
void SHA1BlocksExtensions(uint32_t state[5], const uint8_t* data, uint64_t count);
void SHA256BlocksExtensions(uint32_t state[8], const uint8_t* data, uint64_t count);
bool HasSHAExtensions();

}  // namespace Detail
}  // namespace CX::Hash
