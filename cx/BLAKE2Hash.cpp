#include "cx/BLAKE2Hash.h"

namespace CX::Hash {
namespace {

constexpr uint64_t kIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// A little-endian message word; p need not be aligned.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
  return v;
}

// Rotates right by n (1 to 63) bits.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The mixing function G of RFC 7693 on four words of the working vector.
inline void Mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 63);
}

// The compression function F of RFC 7693 over one 128-byte block.
void Compress(BLAKE2bState& s, const uint8_t* block) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = s.h[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= s.t[0];
  v[13] ^= s.t[1];
  v[14] ^= s.f[0];
  v[15] ^= s.f[1];
  for (int r = 0; r < 12; ++r) {
    const uint8_t* z = kSigma[r];
    Mix(v, 0, 4, 8, 12, m[z[0]], m[z[1]]);
    Mix(v, 1, 5, 9, 13, m[z[2]], m[z[3]]);
    Mix(v, 2, 6, 10, 14, m[z[4]], m[z[5]]);
    Mix(v, 3, 7, 11, 15, m[z[6]], m[z[7]]);
    Mix(v, 0, 5, 10, 15, m[z[8]], m[z[9]]);
    Mix(v, 1, 6, 11, 12, m[z[10]], m[z[11]]);
    Mix(v, 2, 7, 8, 13, m[z[12]], m[z[13]]);
    Mix(v, 3, 4, 9, 14, m[z[14]], m[z[15]]);
  }
  for (int i = 0; i < 8; ++i) s.h[i] ^= v[i] ^ v[i + 8];
}

// The byte counter is 128 bits wide.
inline void AddToCounter(BLAKE2bState& s, uint64_t bytes) {
  s.t[0] += bytes;
  if (s.t[0] < bytes) ++s.t[1];
}

// Clears key material in a way the compiler may not drop.
void Wipe(void* p, size_t n) {
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
  while (n-- != 0) *bytes++ = 0;
}

}  // namespace

int BLAKE2bInit(BLAKE2bState& state, size_t outlen, const void* key, size_t keylen) {
  if (outlen == 0 || outlen > 64 || keylen > 64 || (key == nullptr && keylen != 0)) return -1;
  std::memset(&state, 0, sizeof(state));
  // Parameter block word 0: digest length, key length, fanout 1, depth 1; the rest is zero.
  const uint64_t parameter0 = 0x01010000ULL | (static_cast<uint64_t>(keylen) << 8) | outlen;
  for (int i = 0; i < 8; ++i) state.h[i] = kIV[i];
  state.h[0] ^= parameter0;
  state.outlen = outlen;
  if (keylen != 0) {
    uint8_t block[128] = {};
    std::memcpy(block, key, keylen);
    BLAKE2bUpdate(state, block, sizeof(block));
    Wipe(block, sizeof(block));
  }
  return 0;
}

int BLAKE2bUpdate(BLAKE2bState& state, const void* data, uint64_t length) {
  if (length == 0) return 0;
  if (data == nullptr) return -1;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  const uint64_t fill = 128 - state.buflen;
  if (length > fill) {
    // The block in the buffer is not the last one: compress it, then every full block of the
    // input that more input follows.
    std::memcpy(state.buf + state.buflen, in, fill);
    state.buflen = 0;
    AddToCounter(state, 128);
    Compress(state, state.buf);
    in += fill;
    length -= fill;
    while (length > 128) {
      AddToCounter(state, 128);
      Compress(state, in);
      in += 128;
      length -= 128;
    }
  }
  std::memcpy(state.buf + state.buflen, in, length);
  state.buflen += length;
  return 0;
}

int BLAKE2bFinal(BLAKE2bState& state, uint8_t* out, size_t outlen) {
  if (out == nullptr || outlen < state.outlen || state.f[0] != 0) return -1;
  AddToCounter(state, state.buflen);
  state.f[0] = ~uint64_t{0};
  if (state.lastNode) state.f[1] = ~uint64_t{0};
  std::memset(state.buf + state.buflen, 0, sizeof(state.buf) - state.buflen);
  Compress(state, state.buf);
  for (uint64_t i = 0; i < state.outlen; ++i) out[i] = static_cast<uint8_t>(state.h[i / 8] >> (8 * (i % 8)));
  return 0;
}

}  // namespace CX::Hash
