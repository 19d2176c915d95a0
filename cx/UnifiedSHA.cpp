/*
 * Computes SHA-1 and SHA-256 digests piece by piece in one context, whose algorithm number picks
 * both the union member and the block function. The expected order is reset, then inputs, then
 * result; the reset must come first because it sets the algorithm number the other calls switch
 * on. Input compresses full 64-byte blocks at once and keeps the remainder in the context; the
 * result step pads that remainder, compresses it and writes the hash words big-endian. The
 * compression runs either in portable code or on the processor's SHA instructions, chosen once per
 * process. The Start, Update and Final functions wrap the int-code routines and turn their codes
 * into Result values.
 */
#include "cx/UnifiedSHA.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define CX_SHA_X86 1
#define CX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#endif

namespace CX::Hash {
namespace {

// Big-endian words, as SHA reads and writes them; p need not be aligned.
inline uint32_t LoadBE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap32(v);
  return v;
}

inline void StoreBE(uint8_t* p, uint32_t v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Rotations by n (1 to 31) bits.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr uint32_t kSHA1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr uint32_t kSHA256Initial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The 16-byte alignment is required: the SHA-256 group code loads four constants at a time with an
// aligned load, which faults on a misaligned address.
alignas(16) constexpr uint32_t kSHA256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

using BlockFunction = void (*)(uint32_t*, const uint8_t*, uint64_t);

// The SHA-1 and SHA-256 block functions in use.
struct SelectedBlocks {
  BlockFunction sha1;
  BlockFunction sha256;
};

// The block functions, chosen at the first call.
const SelectedBlocks& Blocks() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // processor query is not repeated for later calls.
  static const SelectedBlocks selected =
      Detail::HasSHAExtensions() ? SelectedBlocks{Detail::SHA1BlocksExtensions, Detail::SHA256BlocksExtensions}
                                 : SelectedBlocks{Detail::SHA1BlocksPortable, Detail::SHA256BlocksPortable};
  return selected;
}

// Starts a message from the algorithm's initial hash.
template <int Words>
void Reset(SHABlockState<Words>& s, const uint32_t (&initial)[Words]) {
  // The array is passed by reference, so sizeof covers all its words, and the template ties its
  // length to that of the state: 20 bytes for SHA-1, 32 for SHA-256.
  std::memcpy(s.intermediateHash, initial, sizeof(initial));
  s.lengthLow = 0;
  s.lengthHigh = 0;
  s.blockIndex = 0;
  std::memset(s.messageBlock, 0, sizeof(s.messageBlock));
  s.computed = 0;
  s.corrupted = 0;
}

// Appends bytes to the message: partial block first, whole blocks straight from the input.
template <int Words>
int Input(SHABlockState<Words>& s, const uint8_t* data, uint32_t length, BlockFunction blocks) {
  // This test comes before the others, so an empty input succeeds even with a null pointer, after
  // the result or on a corrupted state.
  if (length == 0) return kShaSuccess;
  if (data == nullptr) return kShaNull;
  if (s.computed) {
    // The flag stays set until the next reset, so a late input also makes later result calls
    // return 3 instead of the digest.
    s.corrupted = kShaStateError;
    return kShaStateError;
  }
  if (s.corrupted) return s.corrupted;

  const uint64_t bits = (static_cast<uint64_t>(s.lengthHigh) << 32) | s.lengthLow;
  const uint64_t total = bits + static_cast<uint64_t>(length) * 8;
  // The length is kept in bits in 64 bits, and unsigned addition wraps, so a sum below the old
  // count means overflow. The state is then marked corrupted before the stored length or the
  // buffer changes.
  if (total < bits) {
    s.corrupted = kShaNull;
    return s.corrupted;
  }
  s.lengthLow = static_cast<uint32_t>(total);
  s.lengthHigh = static_cast<uint32_t>(total >> 32);

  uint64_t remaining = length;
  uint32_t index = static_cast<uint32_t>(s.blockIndex);
  // Between calls blockIndex stays in 0 to 63, since a filled block is compressed right away. With
  // 60 bytes buffered and 10 arriving, room is 4: four bytes complete the block, and the other six
  // become the new tail.
  if (index != 0) {
    const uint32_t room = 64 - index;
    if (remaining < room) {
      std::memcpy(s.messageBlock + index, data, remaining);
      s.blockIndex = static_cast<int16_t>(index + remaining);
      return kShaSuccess;
    }
    std::memcpy(s.messageBlock + index, data, room);
    blocks(s.intermediateHash, s.messageBlock, 1);
    data += room;
    remaining -= room;
  }
  // The count may be 0 when fewer than 64 bytes remain; the block loops then leave the hash as it
  // is.
  blocks(s.intermediateHash, data, remaining / 64);
  const uint64_t tail = remaining & 63;
  std::memcpy(s.messageBlock, data + (remaining - tail), tail);
  s.blockIndex = static_cast<int16_t>(tail);
  return kShaSuccess;
}

// Pads the message, runs the last blocks and wipes the message state.
template <int Words>
void Finalize(SHABlockState<Words>& s, BlockFunction blocks) {
  // Relies on blockIndex being at most 63, so the 0x80 marker always has a place in the buffer.
  uint32_t index = static_cast<uint32_t>(s.blockIndex);
  s.messageBlock[index++] = 0x80;
  // The last eight bytes of the final block hold the bit length, so marker and data must end by
  // byte 56. With 55 bytes buffered the index becomes 56 and one block is enough; with 56 it
  // becomes 57, so this block is zero-filled and compressed, and the length goes into a second
  // one.
  if (index > 56) {
    std::memset(s.messageBlock + index, 0, 64 - index);
    blocks(s.intermediateHash, s.messageBlock, 1);
    index = 0;
  }
  std::memset(s.messageBlock + index, 0, 56 - index);
  StoreBE(s.messageBlock + 56, s.lengthHigh);
  StoreBE(s.messageBlock + 60, s.lengthLow);
  blocks(s.intermediateHash, s.messageBlock, 1);
  // The buffered message bytes and the length are cleared, but intermediateHash stays, because
  // repeated result calls read the digest from it.
  std::memset(s.messageBlock, 0, sizeof(s.messageBlock));
  s.lengthLow = 0;
  s.lengthHigh = 0;
  s.blockIndex = 0;
  s.computed = 1;
}

// Finishes the message once and writes the digest, most significant byte of each word first.
template <int Words>
int ResultOf(SHABlockState<Words>& s, uint8_t* digest, BlockFunction blocks) {
  if (digest == nullptr) return kShaNull;
  if (s.corrupted) return s.corrupted;
  // Padding must run once only: a second pass would compress another block and change the hash.
  // The computed flag set by Finalize guards this. The loop below writes 4 * Words bytes, 20 for
  // SHA-1 and 32 for SHA-256, so digest needs that much room.
  if (!s.computed) Finalize(s, blocks);
  for (int i = 0; i < Words; ++i) StoreBE(digest + 4 * i, s.intermediateHash[i]);
  return kShaSuccess;
}

// The answer of an object whose context could not be allocated.
const Result& NoContext() {
  static const Result r = Result::Text(18, "Context not initialized");
  return r;
}

}  // namespace

// An algorithm number other than kSHA1 or kSHA256 leaves the context untouched, so a digest
// already in progress there is kept.
int UnifiedSHAReset(UnifiedSHAContext* context, uint32_t algorithm) {
  if (context == nullptr) return kShaNull;
  switch (algorithm) {
    case kSHA1:
      context->algorithm = algorithm;
      Reset(context->state.sha1, kSHA1Initial);
      return kShaSuccess;
    case kSHA256:
      context->algorithm = algorithm;
      Reset(context->state.sha256, kSHA256Initial);
      return kShaSuccess;
    default:
      return kShaBadParam;
  }
}

int UnifiedSHAInput(UnifiedSHAContext* context, const uint8_t* data, uint32_t length) {
  if (context == nullptr) return kShaNull;
  switch (context->algorithm) {
    case kSHA1:
      return Input(context->state.sha1, data, length, Blocks().sha1);
    case kSHA256:
      return Input(context->state.sha256, data, length, Blocks().sha256);
    default:
      return kShaBadParam;
  }
}

int UnifiedSHAResult(UnifiedSHAContext* context, uint8_t* digest) {
  if (context == nullptr) return kShaNull;
  switch (context->algorithm) {
    case kSHA1:
      return ResultOf(context->state.sha1, digest, Blocks().sha1);
    case kSHA256:
      return ResultOf(context->state.sha256, digest, Blocks().sha256);
    default:
      return kShaBadParam;
  }
}

Result UnifiedSHAStart(UnifiedSHAContext* context, uint32_t algorithm) {
  if (context == nullptr) return NoContext();
  const int code = UnifiedSHAReset(context, algorithm);
  if (code != kShaSuccess) return Result::Formatted(23, "UnifiedSHAReset failed with code {1}", code);
  return Result::Ok();
}

// Splits a 64-bit length into pieces the 32-bit routine accepts. For 2^32 bytes the first piece is
// 0xFFFFFFC0 and the second 64. An error ends the loop at once, with the earlier pieces already
// hashed.
Result UnifiedSHAUpdate(UnifiedSHAContext* context, const void* data, uint64_t length) {
  if (context == nullptr) return NoContext();
  // The routine counts in 32 bits; pieces stay whole blocks so that no byte is buffered twice.
  constexpr uint64_t kPiece = 0xFFFFFFC0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The body runs at least once, so an empty update still reaches the routine and reports an
  // unknown algorithm number.
  do {
    const uint64_t piece = length < kPiece ? length : kPiece;
    const int code = UnifiedSHAInput(context, bytes, static_cast<uint32_t>(piece));
    if (code != kShaSuccess) return Result::Formatted(23, "UnifiedSHAInput failed with code {1}", code);
    // A null pointer gets here only with length 0, since the routine refuses it otherwise; the
    // test avoids arithmetic on null.
    if (bytes != nullptr) bytes += piece;
    length -= piece;
  } while (length != 0);
  return Result::Ok();
}

Result UnifiedSHAFinal(UnifiedSHAContext* context, uint8_t* digest) {
  if (context == nullptr) return NoContext();
  const int code = UnifiedSHAResult(context, digest);
  if (code != kShaSuccess) return Result::Formatted(23, "UnifiedSHAResult failed with code {1}", code);
  return Result::Ok();
}

namespace Detail {

// The schedule lives in a ring of 16 words instead of 80, each new word overwriting the one 16
// rounds older.
void SHA1BlocksPortable(uint32_t state[5], const uint8_t* data, uint64_t count) {
  for (; count != 0; --count, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
      // The offsets are t-3, t-8, t-14 and t-16 modulo 16, written as additions. At t = 16 they
      // pick words 13, 8, 2 and 0, and word 0 is replaced.
      if (t >= 16) w[t & 15] = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      uint32_t f, k;
      if (t < 20) {
        // Takes the bit of c where b is 1 and the bit of d where b is 0, without needing a
        // complement.
        f = d ^ (b & (c ^ d));
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        // Majority: a result bit is 1 when at least two of b, c and d have it set.
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const uint32_t temp = Rotl(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// Uses the same 16-word ring as the SHA-1 loop, with 64 rounds and one constant from kSHA256K per
// round.
void SHA256BlocksPortable(uint32_t state[8], const uint8_t* data, uint64_t count) {
  for (; count != 0; --count, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        const uint32_t w15 = w[(t + 1) & 15], w2 = w[(t + 14) & 15];
        const uint32_t s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
        const uint32_t s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
        // The slot still holds the word from 16 rounds earlier, so += supplies that term. At t =
        // 16, w15 is word 1, w2 is word 14 and the third term is word 9.
        w[t & 15] += s0 + w[(t + 9) & 15] + s1;
      }
      const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + (g ^ (e & (f ^ g))) + kSHA256K[t] + w[t & 15];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b)));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if CX_SHA_X86

// Tests SSSE3 and SSE4.1 as well as SHA, because the block functions also use byte shuffles,
// blends and lane extraction. A processor that lacks either CPUID leaf counts as having no
// support.
bool HasSHAExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

namespace {

// Four SHA-1 rounds of group G (0 to 19); `prev` holds the working state of the group before.
// From group 4 on, the group's four message words are derived from the last sixteen in place.
template <int G>
CX_SHA_TARGET inline void SHA1Group(__m128i& abcd, __m128i& prev, __m128i (&m)[4]) {
  // The ring holds four vectors of four words, so m[G % 4] is the oldest and is overwritten by its
  // successor. For G = 4, m[0] with words 0 to 3 becomes words 16 to 19.
  if constexpr (G >= 4) {
    m[G % 4] =
        _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[G % 4], m[(G + 1) % 4]), m[(G + 2) % 4]), m[(G + 3) % 4]);
  }
  // E is not carried separately: the instruction rotates the A lane of the state four rounds back
  // by 30 bits, which is the current E, and adds it to the top message word.
  const __m128i e = _mm_sha1nexte_epu32(prev, m[G % 4]);
  prev = abcd;
  // The last argument must be a compile-time constant, hence the template recursion. G / 5 changes
  // the round function and constant every 20 rounds: groups 0 to 4 give 0, group 5 gives 1.
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
  if constexpr (G + 1 < 20) SHA1Group<G + 1>(abcd, prev, m);
}

// Four SHA-256 rounds of group G (0 to 15) on the ABEF and CDGH halves of the state.
template <int G>
CX_SHA_TARGET inline void SHA256Group(__m128i& abef, __m128i& cdgh, __m128i (&m)[4]) {
  if constexpr (G >= 4) {
    const __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(m[G % 4], m[(G + 1) % 4]),
                                      _mm_alignr_epi8(m[(G + 3) % 4], m[(G + 2) % 4], 4));
    m[G % 4] = _mm_sha256msg2_epu32(sum, m[(G + 3) % 4]);
  }
  __m128i wk = _mm_add_epi32(m[G % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kSHA256K + 4 * G)));
  // Two rounds turn the old ABEF into the new CDGH, so only the new ABEF is computed, and it lands
  // in the cdgh variable. The second call does the same with the roles swapped, so after four
  // rounds both names are right again.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  // The round instruction reads the two low lanes, so the upper two sums are moved down for the
  // second pair of rounds.
  wk = _mm_shuffle_epi32(wk, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
  if constexpr (G + 1 < 16) SHA256Group<G + 1>(abef, cdgh, m);
}

}  // namespace

CX_SHA_TARGET void SHA1BlocksExtensions(uint32_t state[5], const uint8_t* data, uint64_t count) {
  // Reverses all 16 bytes, which makes the words big-endian and also puts the first word in the
  // top lane, where the SHA-1 instructions expect it.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count != 0; --count, data += 64) {
    const __m128i savedAbcd = abcd, savedE = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), reverse);
    }
    __m128i prev = abcd;
    // Group 0 is written out because E is still a plain value here and is simply added; the later
    // groups derive it from prev.
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, m[0]), 0);
    SHA1Group<1>(abcd, prev, m);
    // After the last group prev holds the state before it, so this one instruction yields the
    // final E and adds the E saved at the start of the block.
    e0 = _mm_sha1nexte_epu32(prev, savedE);
    abcd = _mm_add_epi32(abcd, savedAbcd);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

CX_SHA_TARGET void SHA256BlocksExtensions(uint32_t state[8], const uint8_t* data, uint64_t count) {
  // Swaps bytes within each 32-bit word but keeps the word order, unlike the full reversal used
  // for SHA-1.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as the halves ABEF and CDGH.
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  // The upper half comes from A and B, the lower from E and F. This must run before cdgh is
  // overwritten on the next line, since it still needs E and F from there.
  __m128i abef = _mm_alignr_epi8(dcba, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, dcba, 0xF0);
  for (; count != 0; --count, data += 64) {
    const __m128i savedAbef = abef, savedCdgh = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
    }
    SHA256Group<0>(abef, cdgh, m);
    abef = _mm_add_epi32(abef, savedAbef);
    cdgh = _mm_add_epi32(cdgh, savedCdgh);
  }
  // Undoes the load-time arrangement, so that the state array is again a to h in order, as the
  // portable function keeps it.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#else

// On other processors this makes Blocks() choose the portable functions; the two extension
// functions below forward to them, so both names still exist and give the same hash.
bool HasSHAExtensions() { return false; }

void SHA1BlocksExtensions(uint32_t state[5], const uint8_t* data, uint64_t count) {
  SHA1BlocksPortable(state, data, count);
}

void SHA256BlocksExtensions(uint32_t state[8], const uint8_t* data, uint64_t count) {
  SHA256BlocksPortable(state, data, count);
}

#endif

}  // namespace Detail
}  // namespace CX::Hash
