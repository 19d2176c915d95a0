#pragma once
#include <cstdint>

namespace CX::Crypt {

// The 64-bit Tiny Mersenne Twister: 127 bits of state, period 2^127 - 1, with the published
// state update, tempering and initialisation. Not for secrets; the kit draws stream IVs from it.
class TinyMT64 {
 public:
  // A parameter set: two matrix words and the tempering word.
  TinyMT64(uint32_t mat1, uint32_t mat2, uint64_t tmat) : mat1_(mat1), mat2_(mat2), tmat_(tmat) {}

  // Seeds the state, period certification included.
  void Init(uint64_t seed);
  uint64_t Next();

 private:
  uint64_t status_[2] = {0, 0};
  uint32_t mat1_;
  uint32_t mat2_;
  uint64_t tmat_;
};

}  // namespace CX::Crypt
