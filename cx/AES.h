#pragma once
#include <cstdint>

// The AES block cipher of FIPS-197 for keys of 128, 192 and 256 bits. The state is filled
// column by column from the 16 input bytes, and round-key words apply most significant byte
// first, as the standard has it.
namespace CX::Crypt::AES {

inline constexpr uint32_t kBlockSize = 16;
inline constexpr uint32_t kMaxWords = 60;  // the expansion of a 256-bit key

// Expands a key of `keyBits` bits into round-key words: 44, 52 or 60 words, the count being
// returned. Any other size expands nothing and returns 0.
uint32_t KeyExpansion(const uint8_t* key, uint32_t keyBits, uint32_t* words);

// One block with the expansion of a key of `keyBits` bits (10, 12 or 14 rounds); `in` and
// `out` may be the same block. Any other key size leaves `out` alone.
void EncryptBlock(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out);
void DecryptBlock(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out);

// Independent blocks one after another, as EncryptBlock and DecryptBlock would give them; with
// the processor's AES instructions when it has them. `in` and `out` may be the same bytes.
void EncryptBlocks(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out, uint64_t blocks);
void DecryptBlocks(const uint32_t* words, uint32_t keyBits, const uint8_t* in, uint8_t* out, uint64_t blocks);
bool HasProcessorSupport();

// The round steps on a 16-byte state.
void SubBytes(uint8_t* state);
void InvSubBytes(uint8_t* state);
void MixColumns(uint8_t* state);
void InvMixColumns(uint8_t* state);

}  // namespace CX::Crypt::AES
