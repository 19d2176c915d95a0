#include "cx/TinyMT64.h"

namespace CX::Crypt {
namespace {

constexpr uint64_t kMask = 0x7FFFFFFFFFFFFFFFull;
constexpr int kShift0 = 12;
constexpr int kShift1 = 11;
constexpr int kShift8 = 8;
constexpr unsigned kMinLoop = 8;

}  // namespace

// Mixes the seed through the state with the published multiplier; an all-zero state (the one
// the recurrence never leaves) is replaced.
void TinyMT64::Init(uint64_t seed) {
  status_[0] = seed ^ (uint64_t{mat1_} << 32);
  status_[1] = mat2_ ^ tmat_;
  for (unsigned i = 1; i < kMinLoop; ++i) {
    const uint64_t previous = status_[(i - 1) & 1];
    status_[i & 1] ^= i + 6364136223846793005ull * (previous ^ (previous >> 62));
  }
  if ((status_[0] & kMask) == 0 && status_[1] == 0) {
    status_[0] = 'T';
    status_[1] = 'M';
  }
}

// One step of the recurrence, then the tempering of the new state.
uint64_t TinyMT64::Next() {
  status_[0] &= kMask;
  uint64_t x = status_[0] ^ status_[1];
  x ^= x << kShift0;
  x ^= x >> 32;
  x ^= x << 32;
  x ^= x << kShift1;
  status_[0] = status_[1];
  status_[1] = x;
  if ((x & 1) != 0) {
    status_[0] ^= mat1_;
    status_[1] ^= uint64_t{mat2_} << 32;
  }
  uint64_t out = status_[0] + status_[1];
  out ^= status_[0] >> kShift8;
  if ((out & 1) != 0) out ^= tmat_;
  return out;
}

}  // namespace CX::Crypt
