// Inputs past the 32-bit marks: a single update of more than 4 GiB (the unified SHA routines
// take 32-bit lengths) and a stream past 2^32 bits (where the bit counts carry into their
// high halves), checked against the same bytes through OpenSSL and the xxHash library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cx/MD5Hash.h"
#include "cx/MultiHash.h"
#include "cx/SHA256Hash.h"
#include "cx/xxHash64.h"
#include "tests/cx/HashTestSupport.h"

namespace CX::Hash {
namespace {

using Testing::Finish;
using Testing::Hex;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Stamps a 1 MiB piece with its index so that no two pieces of a stream are alike.
void Stamp(uint8_t* piece, uint64_t index) {
  for (int i = 0; i < 8; ++i) piece[i] = static_cast<uint8_t>(index >> (8 * i)) ^ 0xA5;
}

// 4 GiB and 3 bytes, zero but for a stamp at the start of every MiB and a few bytes around
// the 2^32 mark. The untouched pages are never backed by memory.
struct HugeBuffer {
  static constexpr uint64_t kSize = (uint64_t{1} << 32) + 3;

  HugeBuffer() : bytes(static_cast<uint8_t*>(std::calloc(kSize, 1))) {
    if (bytes == nullptr) return;
    for (uint64_t at = 0; at + 8 <= kSize; at += kMiB) Stamp(bytes + at, at / kMiB);
    for (uint64_t at = (uint64_t{1} << 32) - 70; at < kSize; ++at) bytes[at] = static_cast<uint8_t>(at * 31);
  }
  ~HugeBuffer() { std::free(bytes); }

  uint8_t* bytes;
};

TEST(HashLargeInput, OneUpdateOfMoreThanFourGiB) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer spends minutes mapping its shadow for a 4 GiB block.
  GTEST_SKIP() << "runs outside the thread-sanitizer build";
#endif
  HugeBuffer buffer;
  if (buffer.bytes == nullptr) GTEST_SKIP() << "4 GiB of address space not available";

  SHA256Hash sha;
  ASSERT_EQ(sha.Update(buffer.bytes, HugeBuffer::kSize).code, 0u);
  EXPECT_EQ(Finish(sha), Testing::OpenSSLDigest(EVP_sha256(), buffer.bytes, HugeBuffer::kSize));

  xxHash64 xx;
  ASSERT_EQ(xx.Update(buffer.bytes, HugeBuffer::kSize).code, 0u);
  const uint64_t value = XXH64(buffer.bytes, HugeBuffer::kSize, 0);
  uint8_t expected[8];
  for (int b = 0; b < 8; ++b) expected[b] = static_cast<uint8_t>(value >> (8 * b));
  EXPECT_EQ(Finish(xx), Hex(expected, 8));
}

// MD5 and SHA-256 in one multi-hash pass over 512 MiB and 3 bytes in 1 MiB pieces, the
// stream OpenSSL digests beside them.
TEST(HashLargeInput, StreamPastTwoToTheThirtyTwoBits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Instrumented, this pass alone takes longer than the rest of the suite; the carries it
  // crosses are also checked directly by the hash tests.
  GTEST_SKIP() << "runs in uninstrumented builds";
#endif
  std::vector<uint8_t> piece = Testing::Pattern(kMiB, 21);
  MultiHash set;
  ASSERT_EQ(set.Add<MD5Hash>().code, 0u);
  ASSERT_EQ(set.Add<SHA256Hash>().code, 0u);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr), 1);
  ASSERT_EQ(EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr), 1);

  constexpr uint64_t kPieces = 512;
  for (uint64_t i = 0; i <= kPieces; ++i) {
    const uint64_t size = i < kPieces ? kMiB : 3;
    Stamp(piece.data(), i);
    ASSERT_EQ(set.Update(piece.data(), size).code, 0u);
    EVP_DigestUpdate(md5.get(), piece.data(), size);
    EVP_DigestUpdate(sha.get(), piece.data(), size);
  }
  ASSERT_EQ(set.Final().code, 0u);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_DigestFinal_ex(md5.get(), out, &length), 1);
  EXPECT_EQ(Hex(set.GetDigest("MD5"), set.GetDigestSize("MD5")), Hex(out, length));
  ASSERT_EQ(EVP_DigestFinal_ex(sha.get(), out, &length), 1);
  EXPECT_EQ(Hex(set.GetDigest("SHA256"), set.GetDigestSize("SHA256")), Hex(out, length));
}

}  // namespace
}  // namespace CX::Hash
