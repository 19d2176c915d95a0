/*
 * Computes MD5 incrementally through three free functions over a context, and wraps them in a hash
 * object that owns one context on the process heap and adds argument checks and result codes.
 * MD5Init has to come first, since it sets the bit count and chaining words that the other two
 * rely on. MD5Update keeps only an unfinished block in the context, and MD5Final pads and finishes
 * on copies, so more data may follow it. Nothing here locks, so calls on one context must be
 * serialised by the caller.
 */
#include "cx/MD5Hash.h"

#include <cstring>
#include <new>

#include "cx/ProcessHeap.h"

namespace CX::Hash {
namespace {

// Little-endian word at p; the block need not be aligned.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  // Copying avoids an unaligned or wrongly typed read; the bytes 78 56 34 12 give 0x12345678 on
  // either byte order.
  std::memcpy(&v, p, 4);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
  return v;
}

// Stores a word least significant byte first.
inline void Store32(uint8_t* p, uint32_t v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Rotates left by n (1 to 31) bits.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four round functions, F and G in their select forms that need one operation less.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Each bit of z selects x where it is 1 and y where it is 0, because y ^ (x ^ y) is x.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + Fn(b, c, d) + x + t) <<< s).
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  // The sums wrap modulo 2^32, as MD5 requires; the shifts passed below run from 4 to 23, within
  // Rotl's range.
  a = b + Rotl(a + Fn(b, c, d) + x + t, s);
}

// Runs the 64 steps of RFC 1321 over `count` consecutive 64-byte blocks.
void Transform(uint32_t state[4], const uint8_t* data, uint64_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count != 0; --count, data += 64) {
    uint32_t x[16];
    // The words are decoded once per block, because each of the four rounds reads all sixteen in
    // its own order.
    for (int i = 0; i < 16; ++i) x[i] = Load32(data + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // The arguments change roles from step to step instead of the values being moved, so four
    // steps replace each of a, d, c and b once. This round takes the words in order.
    Step<F>(a, b, c, d, x[0], 0xd76aa478, 7);
    Step<F>(d, a, b, c, x[1], 0xe8c7b756, 12);
    Step<F>(c, d, a, b, x[2], 0x242070db, 17);
    Step<F>(b, c, d, a, x[3], 0xc1bdceee, 22);
    Step<F>(a, b, c, d, x[4], 0xf57c0faf, 7);
    Step<F>(d, a, b, c, x[5], 0x4787c62a, 12);
    Step<F>(c, d, a, b, x[6], 0xa8304613, 17);
    Step<F>(b, c, d, a, x[7], 0xfd469501, 22);
    Step<F>(a, b, c, d, x[8], 0x698098d8, 7);
    Step<F>(d, a, b, c, x[9], 0x8b44f7af, 12);
    Step<F>(c, d, a, b, x[10], 0xffff5bb1, 17);
    Step<F>(b, c, d, a, x[11], 0x895cd7be, 22);
    Step<F>(a, b, c, d, x[12], 0x6b901122, 7);
    Step<F>(d, a, b, c, x[13], 0xfd987193, 12);
    Step<F>(c, d, a, b, x[14], 0xa679438e, 17);
    Step<F>(b, c, d, a, x[15], 0x49b40821, 22);

    // The word index now advances by 5 modulo 16 from 1: 1, 6, 11, 0 and so on.
    Step<G>(a, b, c, d, x[1], 0xf61e2562, 5);
    Step<G>(d, a, b, c, x[6], 0xc040b340, 9);
    Step<G>(c, d, a, b, x[11], 0x265e5a51, 14);
    Step<G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    Step<G>(a, b, c, d, x[5], 0xd62f105d, 5);
    Step<G>(d, a, b, c, x[10], 0x02441453, 9);
    Step<G>(c, d, a, b, x[15], 0xd8a1e681, 14);
    Step<G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    Step<G>(a, b, c, d, x[9], 0x21e1cde6, 5);
    Step<G>(d, a, b, c, x[14], 0xc33707d6, 9);
    Step<G>(c, d, a, b, x[3], 0xf4d50d87, 14);
    Step<G>(b, c, d, a, x[8], 0x455a14ed, 20);
    Step<G>(a, b, c, d, x[13], 0xa9e3e905, 5);
    Step<G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
    Step<G>(c, d, a, b, x[7], 0x676f02d9, 14);
    Step<G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here the index advances by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
    Step<H>(a, b, c, d, x[5], 0xfffa3942, 4);
    Step<H>(d, a, b, c, x[8], 0x8771f681, 11);
    Step<H>(c, d, a, b, x[11], 0x6d9d6122, 16);
    Step<H>(b, c, d, a, x[14], 0xfde5380c, 23);
    Step<H>(a, b, c, d, x[1], 0xa4beea44, 4);
    Step<H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
    Step<H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
    Step<H>(b, c, d, a, x[10], 0xbebfbc70, 23);
    Step<H>(a, b, c, d, x[13], 0x289b7ec6, 4);
    Step<H>(d, a, b, c, x[0], 0xeaa127fa, 11);
    Step<H>(c, d, a, b, x[3], 0xd4ef3085, 16);
    Step<H>(b, c, d, a, x[6], 0x04881d05, 23);
    Step<H>(a, b, c, d, x[9], 0xd9d4d039, 4);
    Step<H>(d, a, b, c, x[12], 0xe6db99e5, 11);
    Step<H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
    Step<H>(b, c, d, a, x[2], 0xc4ac5665, 23);

    // In the last round it advances by 7 modulo 16 from 0: 0, 7, 14, 5.
    Step<I>(a, b, c, d, x[0], 0xf4292244, 6);
    Step<I>(d, a, b, c, x[7], 0x432aff97, 10);
    Step<I>(c, d, a, b, x[14], 0xab9423a7, 15);
    Step<I>(b, c, d, a, x[5], 0xfc93a039, 21);
    Step<I>(a, b, c, d, x[12], 0x655b59c3, 6);
    Step<I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
    Step<I>(c, d, a, b, x[10], 0xffeff47d, 15);
    Step<I>(b, c, d, a, x[1], 0x85845dd1, 21);
    Step<I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
    Step<I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    Step<I>(c, d, a, b, x[6], 0xa3014314, 15);
    Step<I>(b, c, d, a, x[13], 0x4e0811a1, 21);
    Step<I>(a, b, c, d, x[4], 0xf7537e82, 6);
    Step<I>(d, a, b, c, x[11], 0xbd3af235, 10);
    Step<I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    Step<I>(b, c, d, a, x[9], 0xeb86d391, 21);

    // The block's starting values are added back, and the sums are the input of the next block.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

// The message length in bits from its two halves.
uint64_t BitCount(const MD5Context& context) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(context.bitCount[1]) << 32) | context.bitCount[0];
}

// The answer of an object whose context could not be allocated.
const Result& NoContext() {
  static const Result r = Result::Text(18, "Context not initialized");
  return r;
}

}  // namespace

void MD5Init(MD5Context& context) {
  // A zero count also marks the block as empty, so its old bytes need no clearing.
  context.bitCount[0] = 0;
  context.bitCount[1] = 0;
  context.chaining[0] = 0x67452301;
  context.chaining[1] = 0xefcdab89;
  context.chaining[2] = 0x98badcfe;
  context.chaining[3] = 0x10325476;
}

void MD5Update(MD5Context& context, const uint8_t* data, uint64_t length) {
  if (length == 0) return;
  const uint64_t bits = BitCount(context);
  // Bytes already waiting in the block, 0 to 63. After 70 bytes the count is 560 bits, and 70 & 63
  // gives 6.
  uint64_t used = (bits >> 3) & 63;
  const uint64_t total = bits + (length << 3);  // the length is counted modulo 2^64 bits
  context.bitCount[0] = static_cast<uint32_t>(total);
  context.bitCount[1] = static_cast<uint32_t>(total >> 32);

  if (used != 0) {
    const uint64_t room = 64 - used;
    // An exact fit does not return here but is transformed at once, so a full block never stays
    // waiting. With 60 bytes waiting and 10 arriving, 4 complete the block and 6 remain.
    if (length < room) {
      std::memcpy(context.block + used, data, length);
      return;
    }
    std::memcpy(context.block + used, data, room);
    Transform(context.chaining, context.block, 1);
    data += room;
    length -= room;
  }
  // Whole blocks are read straight from the caller's memory; a count of 0 leaves the chaining
  // words unchanged.
  Transform(context.chaining, data, length / 64);
  // The rest starts after the last whole block: for 130 bytes, 2 are kept from offset 128.
  std::memcpy(context.block, data + (length & ~uint64_t{63}), length & 63);
}

void MD5Final(MD5Context& context) {
  const uint64_t bits = BitCount(context);
  const uint64_t used = (bits >> 3) & 63;
  // Room for two blocks; the zero fill supplies the padding between the marker byte and the
  // length.
  uint8_t tail[128] = {};
  std::memcpy(tail, context.block, used);
  tail[used] = 0x80;
  // The marker and the 8-byte length need 9 bytes, so 55 waiting bytes just fit one block and 56
  // need a second.
  const uint64_t blocks = used < 56 ? 1 : 2;
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  // Transforming a copy keeps the context's chaining words as they were, ready for further
  // updates.
  uint32_t state[4] = {context.chaining[0], context.chaining[1], context.chaining[2], context.chaining[3]};
  Transform(state, tail, blocks);
  for (int i = 0; i < 4; ++i) Store32(context.digest + 4 * i, state[i]);
}

// A failed allocation leaves the object without a context; every call then answers 18.
MD5Hash::MD5Hash() : context_(static_cast<MD5Context*>(ProcessHeap::Alloc(sizeof(MD5Context)))) {
  if (context_ != nullptr) MD5Init(*context_);
}

MD5Hash::~MD5Hash() { ProcessHeap::Free(context_); }

Result MD5Hash::Init(const void*) {
  if (context_ == nullptr) return NoContext();
  MD5Init(*context_);
  return Result::Ok();
}

Result MD5Hash::Update(const void* data, uint64_t length) {
  if (context_ == nullptr) return NoContext();
  // A null pointer is accepted only with length 0, which MD5Update ignores before touching the
  // data.
  if (data == nullptr && length != 0) return Result::Code(16);
  MD5Update(*context_, static_cast<const uint8_t*>(data), length);
  return Result::Ok();
}

Result MD5Hash::Final(uint8_t* digest) {
  if (context_ == nullptr) return NoContext();
  if (digest == nullptr) return Result::Code(16);
  MD5Final(*context_);
  std::memcpy(digest, context_->digest, kDigestSize);
  return Result::Ok();
}

}  // namespace CX::Hash
