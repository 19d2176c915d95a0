#include "cx/AES.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZSDK_AES_INSTRUCTIONS 1
#endif

namespace CX::Crypt::AES {
namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t XTime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) != 0 ? 0x1B : 0)); }

constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if ((b & 1) != 0) product ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return product;
}

// An 8-bit rotation, for the S-box's affine transformation.
constexpr uint8_t RotateLeft(uint8_t b, int n) { return static_cast<uint8_t>((b << n) | (b >> (8 - n))); }

// The standard's S-box: the multiplicative inverse followed by the affine transformation.
constexpr std::array<uint8_t, 256> MakeSBox() {
  std::array<uint8_t, 256> box{};
  for (int a = 0; a < 256; ++a) {
    uint8_t inverse = 0;
    for (int b = 1; a != 0 && b < 256; ++b) {
      if (Multiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b)) == 1) {
        inverse = static_cast<uint8_t>(b);
        break;
      }
    }
    box[a] = static_cast<uint8_t>(inverse ^ RotateLeft(inverse, 1) ^ RotateLeft(inverse, 2) ^
                                  RotateLeft(inverse, 3) ^ RotateLeft(inverse, 4) ^ 0x63);
  }
  return box;
}

// The S-box read backwards.
constexpr std::array<uint8_t, 256> MakeInverse(const std::array<uint8_t, 256>& box) {
  std::array<uint8_t, 256> inverse{};
  for (int a = 0; a < 256; ++a) inverse[box[a]] = static_cast<uint8_t>(a);
  return inverse;
}

// Products of every byte with the MixColumns and InvMixColumns coefficients.
enum Coefficient { k2, k3, k9, k11, k13, k14 };

constexpr std::array<std::array<uint8_t, 6>, 256> MakeProducts() {
  std::array<std::array<uint8_t, 6>, 256> table{};
  for (int a = 0; a < 256; ++a) {
    const auto b = static_cast<uint8_t>(a);
    table[a] = {Multiply(b, 2), Multiply(b, 3), Multiply(b, 9), Multiply(b, 11), Multiply(b, 13), Multiply(b, 14)};
  }
  return table;
}

constexpr std::array<uint8_t, 256> kSBox = MakeSBox();
constexpr std::array<uint8_t, 256> kInvSBox = MakeInverse(kSBox);
constexpr std::array<std::array<uint8_t, 6>, 256> kProducts = MakeProducts();
constexpr uint8_t kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

static_assert(kSBox[0x00] == 0x63 && kSBox[0x53] == 0xED && kSBox[0xFF] == 0x16);
static_assert(kInvSBox[0x63] == 0x00 && kInvSBox[0x00] == 0x52);

// 10, 12 or 14 rounds; 0 for a key size the standard does not have.
constexpr int Rounds(uint32_t keyBits) {
  return keyBits == 128 ? 10 : keyBits == 192 ? 12 : keyBits == 256 ? 14 : 0;
}

// The S-box on each byte of a key-schedule word.
uint32_t SubWord(uint32_t w) {
  return uint32_t{kSBox[w >> 24]} << 24 | uint32_t{kSBox[(w >> 16) & 0xFF]} << 16 |
         uint32_t{kSBox[(w >> 8) & 0xFF]} << 8 | kSBox[w & 0xFF];
}

// [a0,a1,a2,a3] -> [a1,a2,a3,a0].
uint32_t RotWord(uint32_t w) { return w << 8 | w >> 24; }

// Column c of the state takes the round key's word c, its most significant byte into row 0.
void AddRoundKey(uint8_t* state, const uint32_t* roundKey) {
  for (int c = 0; c < 4; ++c) {
    const uint32_t w = roundKey[c];
    state[4 * c] ^= static_cast<uint8_t>(w >> 24);
    state[4 * c + 1] ^= static_cast<uint8_t>(w >> 16);
    state[4 * c + 2] ^= static_cast<uint8_t>(w >> 8);
    state[4 * c + 3] ^= static_cast<uint8_t>(w);
  }
}

// Row r moves r columns to the left; the state holds column c's row r at 4c + r.
void ShiftRows(uint8_t* state) {
  uint8_t old[16];
  std::memcpy(old, state, 16);
  for (int c = 0; c < 4; ++c) {
    for (int r = 1; r < 4; ++r) state[4 * c + r] = old[4 * ((c + r) % 4) + r];
  }
}

// Row r moves r columns back to the right.
void InvShiftRows(uint8_t* state) {
  uint8_t old[16];
  std::memcpy(old, state, 16);
  for (int c = 0; c < 4; ++c) {
    for (int r = 1; r < 4; ++r) state[4 * ((c + r) % 4) + r] = old[4 * c + r];
  }
}

#ifdef ZSDK_AES_INSTRUCTIONS

// The round keys as the instructions take them: the bytes of each word, most significant first.
void RoundKeyBytes(const uint32_t* words, int rounds, uint8_t (*keys)[16]) {
  for (int i = 0; i <= rounds; ++i) {
    uint8_t block[16] = {};
    AddRoundKey(block, words + 4 * i);
    std::memcpy(keys[i], block, 16);
  }
}

// Eight blocks at a time keep the instruction pipeline full; the rest go singly.
__attribute__((target("aes,sse2"))) void EncryptWithInstructions(const uint32_t* words, int rounds,
                                                                const uint8_t* in, uint8_t* out, uint64_t blocks) {
  uint8_t bytes[15][16];
  RoundKeyBytes(words, rounds, bytes);
  __m128i keys[15];
  for (int i = 0; i <= rounds; ++i) keys[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[i]));
  uint64_t b = 0;
  for (; b + 8 <= blocks; b += 8) {
    __m128i x[8];
    for (int j = 0; j < 8; ++j) {
      x[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (b + j))), keys[0]);
    }
    for (int r = 1; r < rounds; ++r) {
      for (int j = 0; j < 8; ++j) x[j] = _mm_aesenc_si128(x[j], keys[r]);
    }
    for (int j = 0; j < 8; ++j) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (b + j)), _mm_aesenclast_si128(x[j], keys[rounds]));
    }
  }
  for (; b < blocks; ++b) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), keys[0]);
    for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, keys[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_aesenclast_si128(x, keys[rounds]));
  }
}

// The equivalent inverse cipher: round keys in reverse, the inner ones through InvMixColumns.
__attribute__((target("aes,sse2"))) void DecryptWithInstructions(const uint32_t* words, int rounds,
                                                                const uint8_t* in, uint8_t* out, uint64_t blocks) {
  uint8_t bytes[15][16];
  RoundKeyBytes(words, rounds, bytes);
  __m128i keys[15];
  keys[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[rounds]));
  for (int i = 1; i < rounds; ++i) {
    keys[i] = _mm_aesimc_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[rounds - i])));
  }
  keys[rounds] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[0]));
  uint64_t b = 0;
  for (; b + 8 <= blocks; b += 8) {
    __m128i x[8];
    for (int j = 0; j < 8; ++j) {
      x[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (b + j))), keys[0]);
    }
    for (int r = 1; r < rounds; ++r) {
      for (int j = 0; j < 8; ++j) x[j] = _mm_aesdec_si128(x[j], keys[r]);
    }
    for (int j = 0; j < 8; ++j) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (b + j)), _mm_aesdeclast_si128(x[j], keys[rounds]));
    }
  }
  for (; b < blocks; ++b) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), keys[0]);
    for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, keys[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_aesdeclast_si128(x, keys[rounds]));
  }
}

#endif

}  // namespace

// FIPS-197 section 5.2: words from the key, then each from the one Nk before and the last.
uint32_t KeyExpansion(const uint8_t* key, uint32_t keyBits, uint32_t* words) {
  const int rounds = Rounds(keyBits);
  if (rounds == 0) return 0;
  const uint32_t nk = keyBits / 32;
  const uint32_t total = 4 * (static_cast<uint32_t>(rounds) + 1);
  for (uint32_t i = 0; i < nk; ++i) {
    words[i] = uint32_t{key[4 * i]} << 24 | uint32_t{key[4 * i + 1]} << 16 | uint32_t{key[4 * i + 2]} << 8 |
               key[4 * i + 3];
  }
  for (uint32_t i = nk; i < total; ++i) {
    uint32_t temp = words[i - 1];
    if (i % nk == 0) {
      temp = SubWord(RotWord(temp)) ^ uint32_t{kRcon[i / nk]} << 24;
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    words[i] = words[i - nk] ^ temp;
  }
  return total;
}

// Every byte through the S-box.
void SubBytes(uint8_t* state) {
  for (int i = 0; i < 16; ++i) state[i] = kSBox[state[i]];
}

// Every byte through the inverse S-box.
void InvSubBytes(uint8_t* state) {
  for (int i = 0; i < 16; ++i) state[i] = kInvSBox[state[i]];
}

// Each column times the fixed polynomial {03}x^3 + {01}x^2 + {01}x + {02}.
void MixColumns(uint8_t* state) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* s = state + 4 * c;
    const uint8_t a = s[0], b = s[1], d = s[2], e = s[3];
    s[0] = static_cast<uint8_t>(kProducts[a][k2] ^ kProducts[b][k3] ^ d ^ e);
    s[1] = static_cast<uint8_t>(a ^ kProducts[b][k2] ^ kProducts[d][k3] ^ e);
    s[2] = static_cast<uint8_t>(a ^ b ^ kProducts[d][k2] ^ kProducts[e][k3]);
    s[3] = static_cast<uint8_t>(kProducts[a][k3] ^ b ^ d ^ kProducts[e][k2]);
  }
}

// Each column times the inverse polynomial {0b}x^3 + {0d}x^2 + {09}x + {0e}.
void InvMixColumns(uint8_t* state) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* s = state + 4 * c;
    const uint8_t a = s[0], b = s[1], d = s[2], e = s[3];
    s[0] = static_cast<uint8_t>(kProducts[a][k14] ^ kProducts[b][k11] ^ kProducts[d][k13] ^ kProducts[e][k9]);
    s[1] = static_cast<uint8_t>(kProducts[a][k9] ^ kProducts[b][k14] ^ kProducts[d][k11] ^ kProducts[e][k13]);
    s[2] = static_cast<uint8_t>(kProducts[a][k13] ^ kProducts[b][k9] ^ kProducts[d][k14] ^ kProducts[e][k11]);
    s[3] = static_cast<uint8_t>(kProducts[a][k11] ^ kProducts[b][k13] ^ kProducts[d][k9] ^ kProducts[e][k14]);
  }
}

// FIPS-197 section 5.1.
void EncryptBlock(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out) {
  const int rounds = Rounds(keyBits);
  if (rounds == 0) return;
  uint8_t state[16];
  std::memcpy(state, in, 16);
  AddRoundKey(state, words);
  for (int round = 1; round < rounds; ++round) {
    SubBytes(state);
    ShiftRows(state);
    MixColumns(state);
    AddRoundKey(state, words + 4 * round);
  }
  SubBytes(state);
  ShiftRows(state);
  AddRoundKey(state, words + 4 * rounds);
  std::memcpy(out, state, 16);
}

// FIPS-197 section 5.3, the inverse cipher.
void DecryptBlock(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out) {
  const int rounds = Rounds(keyBits);
  if (rounds == 0) return;
  uint8_t state[16];
  std::memcpy(state, in, 16);
  AddRoundKey(state, words + 4 * rounds);
  for (int round = rounds - 1; round > 0; --round) {
    InvShiftRows(state);
    InvSubBytes(state);
    AddRoundKey(state, words + 4 * round);
    InvMixColumns(state);
  }
  InvShiftRows(state);
  InvSubBytes(state);
  AddRoundKey(state, words);
  std::memcpy(out, state, 16);
}

// Asked once; the answer cannot change while the process runs.
bool HasProcessorSupport() {
#ifdef ZSDK_AES_INSTRUCTIONS
  static const bool supported = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return supported;
#else
  return false;
#endif
}

// The instructions give the same bytes as the table-driven rounds, only faster.
void EncryptBlocks(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out, uint64_t blocks) {
  const int rounds = Rounds(keyBits);
  if (rounds == 0) return;
#ifdef ZSDK_AES_INSTRUCTIONS
  if (HasProcessorSupport()) {
    EncryptWithInstructions(words, rounds, in, out, blocks);
    return;
  }
#endif
  for (uint64_t b = 0; b < blocks; ++b) EncryptBlock(words, keyBits, in + 16 * b, out + 16 * b);
}

// As EncryptBlocks, for the inverse cipher.
void DecryptBlocks(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out, uint64_t blocks) {
  const int rounds = Rounds(keyBits);
  if (rounds == 0) return;
#ifdef ZSDK_AES_INSTRUCTIONS
  if (HasProcessorSupport()) {
    DecryptWithInstructions(words, rounds, in, out, blocks);
    return;
  }
#endif
  for (uint64_t b = 0; b < blocks; ++b) DecryptBlock(words, keyBits, in + 16 * b, out + 16 * b);
}

}  // namespace CX::Crypt::AES
