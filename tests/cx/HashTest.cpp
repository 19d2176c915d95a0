/*
 * Checks the hash classes against fixed digests, OpenSSL and the xxHash library, then the codes
 * they return when misused, and finally the BLAKE2b, SHA and MD5 routines beneath them. Tests that
 * cover several algorithms loop over one table whose factories build a fresh object for each use.
 * The usual path is Init, one or more Update calls, then Finish, which yields the digest as hex
 * text. BLAKE2 needs Init first, whereas the other classes can take data right after construction.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <xxhash.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cx/BLAKE2Hash.h"
#include "cx/MD5Hash.h"
#include "cx/SHA1Hash.h"
#include "cx/SHA256Hash.h"
#include "cx/UnifiedSHA.h"
#include "cx/xxHash64.h"
#include "platform/Heap.h"
#include "platform/HeapFaults.h"
#include "tests/cx/HashTestSupport.h"

namespace CX::Hash {
namespace {

using Testing::Finish;
using Testing::Hex;
using Testing::OpenSSLDigest;
using Testing::Pattern;

using Factory = std::function<std::unique_ptr<IHash>()>;

// Returns a factory and not an object, because a hash keeps its state between calls and the tests
// need an unused one for each message.
template <typename T>
Factory Make() {
  return [] { return std::make_unique<T>(); };
}

// BLAKE2 starts nothing on its own; the others begin a digest when constructed.
std::unique_ptr<IHash> Started(const Factory& make) {
  auto hash = make();
  // EXPECT and not ASSERT, since GoogleTest allows ASSERT only in functions that return void.
  EXPECT_EQ(hash->Init(nullptr).code, 0u);
  return hash;
}

// Hashes the data with a single Update on a new object, which gives the reference that split and
// repeated runs are compared with.
std::string DigestOf(const Factory& make, const void* data, uint64_t size) {
  auto hash = Started(make);
  EXPECT_EQ(hash->Update(data, size).code, 0u);
  return Finish(*hash);
}

// One row of the shared table. size is in bytes, so a digest in vectors has twice as many hex
// characters. A null entry in vectors means that the expected value is computed with XXH64 at run
// time.
struct Algorithm {
  const char* label;
  Factory make;
  const char* name;
  uint64_t size;
  // Digests of "", "abc", the 448-bit message and one million 'a'.
  const char* vectors[4];
};

const std::vector<Algorithm>& Algorithms() {
  // Built on the first call and then shared by reference, so a test must not rely on changing it.
  static const std::vector<Algorithm> all = {
      {"MD5",
       Make<MD5Hash>(),
       "MD5",
       16,
       {"d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72", "8215ef0796a20bcaaae116d3876c664a",
        "7707d6ae4e027c70eea2a935c2296f21"}},
      {"SHA1",
       Make<SHA1Hash>(),
       "SHA1",
       20,
       {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}},
      {"SHA256",
       Make<SHA256Hash>(),
       "SHA256",
       32,
       {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}},
      {"BLAKE2",
       Make<BLAKE2Hash<16>>(),
       "BLAKE2",
       16,
       {"cae66941d9efbd404e4d88758ea67670", "cf4ab791c62b8d2b2109c90275287816", "fd23462cf03d975682fd36c5393a49a0",
        "7b704218d19f31b3a0fb7e4336822ae1"}},
      // XXH64 with seed 0, least significant byte first.
      {"xxHash64", Make<xxHash64>(), "xxHash64", 8, {"99e9d85137db46ef", "990977adf52cbc44", nullptr, nullptr}},
  };
  return all;
}

// 56 bytes. In MD5, SHA-1 and SHA-256 the padding byte and the 8-byte length no longer fit in the
// same 64-byte block, so this message forces a second one.
const std::string kNist448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Hash, NamesAndSizes) {
  for (const Algorithm& a : Algorithms()) {
    auto hash = a.make();
    EXPECT_STREQ(hash->GetName(), a.name);
    EXPECT_EQ(hash->GetDigestSize(), a.size) << a.label;
  }
}

TEST(Hash, PublishedVectors) {
  const std::string million(1000000, 'a');
  const std::string messages[4] = {"", "abc", kNist448, million};
  for (const Algorithm& a : Algorithms()) {
    for (int i = 0; i < 4; ++i) {
      const char* expected = a.vectors[i];
      if (expected == nullptr) {
        const uint64_t value = XXH64(messages[i].data(), messages[i].size(), 0);
        uint8_t bytes[8];
        // Writes the lowest byte first, the order in which xxHash64 gives its digest. For the
        // empty message XXH64 returns 0xEF46DB3751D8E999, so the text starts with 99 e9 d8.
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(value >> (8 * b));
        EXPECT_EQ(DigestOf(a.make, messages[i].data(), messages[i].size()), Hex(bytes, 8)) << a.label << " " << i;
        continue;
      }
      EXPECT_EQ(DigestOf(a.make, messages[i].data(), messages[i].size()), expected) << a.label << " " << i;
    }
  }
}

// Lengths from 0 to 600 pass through each fill level of a 64-byte and of a 128-byte block several
// times, including the lengths where padding spills into another block. BLAKE2 runs with 64 bytes
// here to match EVP_blake2b512: the digest length enters the BLAKE2b parameters, so a shorter
// digest is not a prefix of the longer one.
TEST(Hash, AgreesWithOpenSSLOnEveryLengthAroundTheBlocks) {
  const std::vector<uint8_t> data = Pattern(600, 7);
  for (size_t length = 0; length <= data.size(); ++length) {
    EXPECT_EQ(DigestOf(Make<MD5Hash>(), data.data(), length), OpenSSLDigest(EVP_md5(), data.data(), length));
    EXPECT_EQ(DigestOf(Make<SHA1Hash>(), data.data(), length), OpenSSLDigest(EVP_sha1(), data.data(), length));
    EXPECT_EQ(DigestOf(Make<SHA256Hash>(), data.data(), length), OpenSSLDigest(EVP_sha256(), data.data(), length));
    EXPECT_EQ(DigestOf(Make<BLAKE2Hash<64>>(), data.data(), length),
              OpenSSLDigest(EVP_blake2b512(), data.data(), length));
  }
}

// Splits of the same bytes at odd places, inside blocks and exactly at block ends, with
// empty updates between, give the one-pass digest.
TEST(Hash, AnySplitGivesTheOnePassDigest) {
  const std::vector<uint8_t> data = Pattern(3000, 3);
  // Each list may add up to at most 3000, the size of the data; what a list leaves over is sent in
  // one last update. The third list starts with 63 and 1, which completes a 64-byte block with a
  // single byte.
  const std::vector<std::vector<size_t>> splits = {
      {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 63, 64, 65, 127, 128, 129},
      {64, 64, 128, 256, 0, 1},
      {63, 1, 127, 1, 128, 0, 129},
      {2999, 1},
      {0, 0, 3000}};
  for (const Algorithm& a : Algorithms()) {
    const std::string onePass = DigestOf(a.make, data.data(), data.size());
    for (const auto& split : splits) {
      auto hash = Started(a.make);
      size_t at = 0;
      for (size_t piece : split) {
        ASSERT_EQ(hash->Update(data.data() + at, piece).code, 0u);
        // The empty update passes a real pointer, because xxHash64 refuses null even when the
        // length is 0.
        ASSERT_EQ(hash->Update(data.data() + at, 0).code, 0u);
        at += piece;
      }
      // Sends the rest, 1922 bytes after the first list, whose pieces add up to 1078. After {2999,
      // 1} and {0, 0, 3000} this is one more empty update.
      ASSERT_EQ(hash->Update(data.data() + at, data.size() - at).code, 0u);
      EXPECT_EQ(Finish(*hash), onePass) << a.label;
    }
  }
}

TEST(Hash, ConstructionStartsADigestAndInitDiscardsOne) {
  for (const Algorithm& a : Algorithms()) {
    // BLAKE2 answers 18 to an Update before Init, so it cannot take part in the check of a freshly
    // constructed object.
    if (std::strcmp(a.name, "BLAKE2") == 0) continue;
    auto fresh = a.make();
    ASSERT_EQ(fresh->Update("abc", 3).code, 0u);
    EXPECT_EQ(Finish(*fresh), a.vectors[1]) << a.label;
  }
  for (const Algorithm& a : Algorithms()) {
    auto hash = Started(a.make);
    ASSERT_EQ(hash->Update("discarded", 9).code, 0u);
    // Init in the middle of a message must drop the nine bytes already added, or the digest of
    // "abc" below would differ.
    ASSERT_EQ(hash->Init(nullptr).code, 0u);
    ASSERT_EQ(hash->Update("abc", 3).code, 0u);
    EXPECT_EQ(Finish(*hash), a.vectors[1]) << a.label;
    // Init after Final starts the next message.
    ASSERT_EQ(hash->Init(nullptr).code, 0u);
    // No Update after Init, so the digest expected is that of the empty message.
    EXPECT_EQ(Finish(*hash), a.vectors[0]) << a.label;
  }
}

// Every process-heap allocation fails while one of these lives.
struct ProcessHeapRefused {
  ProcessHeapRefused() {
    // The condition compares the heap handle, so allocations from other heaps still succeed.
    Platform::HeapFaults::FailAllocationsWhen(
        [](Platform::HANDLE heap, size_t) { return heap == Platform::GetProcessHeap(); });
  }
  // Lifts the refusal at the end of the scope, which lets a test build an object under it and then
  // use that object with a working heap.
  ~ProcessHeapRefused() { Platform::HeapFaults::Reset(); }
};

TEST(Hash, WithoutAContextEveryCallAnswers18) {
  for (const Algorithm& a : Algorithms()) {
    std::unique_ptr<IHash> hash;
    {
      // Only construction runs without memory. The calls below have a working heap again and still
      // answer 18, so the context is obtained once, in the constructor, and Init does not try
      // again.
      ProcessHeapRefused refused;
      hash = a.make();
    }
    EXPECT_STREQ(hash->GetName(), a.name);
    EXPECT_EQ(hash->GetDigestSize(), a.size);
    uint8_t digest[32];
    // A braced list is evaluated from left to right, so Init, Update and Final run in this order,
    // and Init does not repair the object for the two calls after it.
    for (const Result& r : {hash->Init(nullptr), hash->Update("abc", 3), hash->Final(digest)}) {
      EXPECT_EQ(r.code, 18u) << a.label;
      EXPECT_STREQ(r.message, "Context not initialized") << a.label;
    }
  }
}

// For MD5, SHA and xxHash64 a finished object still gives the same digest when asked again. BLAKE2
// refuses the second Final with code 16 and an empty message.
TEST(Hash, SecondFinalRepeatsTheDigestExceptForBLAKE2) {
  for (const char* name : {"MD5", "SHA1", "SHA256", "xxHash64"}) {
    for (const Algorithm& a : Algorithms()) {
      if (std::strcmp(a.name, name) != 0) continue;
      auto hash = a.make();
      ASSERT_EQ(hash->Update("abc", 3).code, 0u);
      EXPECT_EQ(Finish(*hash), a.vectors[1]) << name;
      EXPECT_EQ(Finish(*hash), a.vectors[1]) << name;
    }
  }
  BLAKE2Hash<16> blake;
  ASSERT_EQ(blake.Init(nullptr).code, 0u);
  ASSERT_EQ(blake.Update("abc", 3).code, 0u);
  uint8_t digest[16];
  ASSERT_EQ(blake.Final(digest).code, 0u);
  uint8_t again[16];
  // A known fill, so that the loop below can show that the refused call wrote nothing to the
  // buffer.
  std::memset(again, 0x5A, sizeof(again));
  const Result r = blake.Final(again);
  EXPECT_EQ(r.code, 16u);
  EXPECT_STREQ(r.message, "");
  for (uint8_t b : again) EXPECT_EQ(b, 0x5A);
}

// Two refusals are told apart: 18 with a message before Init, and 16 after Init when a buffer is
// null.
TEST(Hash, BLAKE2NeedsInitAndRefusesANullBuffer) {
  BLAKE2Hash<16> blake;
  const Result update = blake.Update("abc", 3);
  EXPECT_EQ(update.code, 18u);
  EXPECT_STREQ(update.message, "Context not initialized");
  uint8_t digest[16];
  EXPECT_EQ(blake.Final(digest).code, 18u);
  ASSERT_EQ(blake.Init(nullptr).code, 0u);
  EXPECT_EQ(blake.Update(nullptr, 1).code, 16u);
  const Result r = blake.Final(nullptr);
  EXPECT_EQ(r.code, 16u);
  EXPECT_STREQ(r.message, "");
  EXPECT_EQ(blake.Final(digest).code, 0u);  // the refused call finished nothing
  // The digest of the empty message, so the refused Update with a null pointer added nothing
  // either.
  EXPECT_EQ(Hex(digest, 16), "cae66941d9efbd404e4d88758ea67670");
}

// Keyed BLAKE2b-128 as OpenSSL's BLAKE2b MAC computes it with a 16-byte output.
std::string OpenSSLKeyedBLAKE2b128(const uint8_t key[16], const uint8_t* data, size_t size) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  // The failure texts are returned in place of a digest, so a missing or failing MAC shows up in
  // the comparison and does not pass unnoticed.
  if (mac == nullptr) return "no BLAKE2BMAC";
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t outSize = 16;
  // The parameter stores the address of outSize, not its value, so that variable must live until
  // EVP_MAC_init has read it. Without the parameter OpenSSL would produce its default 64 bytes.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outSize), OSSL_PARAM_construct_end()};
  uint8_t out[64];
  size_t written = 0;
  std::string result = "openssl failed";
  if (EVP_MAC_init(ctx, key, 16, params) == 1 && EVP_MAC_update(ctx, data, size) == 1 &&
      EVP_MAC_final(ctx, out, &written, sizeof(out)) == 1) {
    result = Hex(out, written);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return result;
}

// A non-null argument to Init is the key, read as 16 bytes for this digest size, and null starts
// an unkeyed digest. One object goes through both, which shows that Init(nullptr) leaves nothing
// of the earlier key behind.
TEST(Hash, KeyedBLAKE2) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  BLAKE2Hash<16> keyed;
  ASSERT_EQ(keyed.Init(key).code, 0u);
  ASSERT_EQ(keyed.Update("abc", 3).code, 0u);
  EXPECT_EQ(Finish(keyed), "cc611a2673ca66e9f7fc64b995c5467c");
  ASSERT_EQ(keyed.Init(key).code, 0u);
  EXPECT_EQ(Finish(keyed), "083aac7ba77bc664005d821eb8bfa4d9");  // the key block alone
  ASSERT_EQ(keyed.Init(nullptr).code, 0u);
  ASSERT_EQ(keyed.Update("abc", 3).code, 0u);
  EXPECT_EQ(Finish(keyed), "cf4ab791c62b8d2b2109c90275287816");  // unkeyed differs

  const std::vector<uint8_t> data = Pattern(700, 11);
  // BLAKE2b puts the key in a 128-byte block of its own ahead of the data, so the lengths lie
  // around multiples of 128, where the last block is either exactly full or just begun.
  for (size_t length : {0, 1, 127, 128, 129, 255, 256, 257, 700}) {
    ASSERT_EQ(keyed.Init(key).code, 0u);
    ASSERT_EQ(keyed.Update(data.data(), length).code, 0u);
    EXPECT_EQ(Finish(keyed), OpenSSLKeyedBLAKE2b128(key, data.data(), length)) << length;
  }
}

// The self-test of RFC 7693 (appendix E): digests of 20, 32, 48 and 64 bytes, keyed and
// unkeyed, over inputs of 0 to 1024 bytes, hashed together into one 32-byte digest.
void SelfTestSequence(uint8_t* out, size_t length, uint32_t seed) {
  // A Fibonacci-like sequence modulo 2^32 that gives the top byte of each sum. With seed 3, a
  // starts as 0x9C07E307, the sums are 0x9C07E308, 0x9C07E309 and 0x380FC611, and the bytes are 9C
  // 9C 38.
  uint32_t a = 0xDEAD4BAD * seed, b = 1;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = static_cast<uint8_t>(t >> 24);
  }
}

TEST(Hash, BLAKE2bCoreSelfTestOfItsRFC) {
  const size_t digestLengths[4] = {20, 32, 48, 64};
  const size_t inputLengths[6] = {0, 3, 128, 129, 255, 1024};
  // Collects 48 digests, one unkeyed and one keyed for each of the 24 length pairs, 1968 bytes in
  // total. One comparison at the end covers them, so a mismatch does not tell which pair caused
  // it.
  BLAKE2bState all;
  ASSERT_EQ(BLAKE2bInit(all, 32, nullptr, 0), 0);
  for (size_t outlen : digestLengths) {
    for (size_t inlen : inputLengths) {
      uint8_t in[1024], md[64], key[64];
      // The length is also the seed. Length 0 makes the seed 0, which does no harm because no byte
      // is produced.
      SelfTestSequence(in, inlen, static_cast<uint32_t>(inlen));
      BLAKE2bState one;
      ASSERT_EQ(BLAKE2bInit(one, outlen, nullptr, 0), 0);
      BLAKE2bUpdate(one, in, inlen);
      ASSERT_EQ(BLAKE2bFinal(one, md, outlen), 0);
      // The order in which digests enter the collecting state is part of the expected result:
      // unkeyed before keyed, with input lengths inside digest lengths.
      BLAKE2bUpdate(all, md, outlen);
      SelfTestSequence(key, outlen, static_cast<uint32_t>(outlen));
      // The key is as long as the digest, so 64 bytes is the largest key used, and it must fit the
      // key buffer.
      ASSERT_EQ(BLAKE2bInit(one, outlen, key, outlen), 0);
      BLAKE2bUpdate(one, in, inlen);
      ASSERT_EQ(BLAKE2bFinal(one, md, outlen), 0);
      BLAKE2bUpdate(all, md, outlen);
    }
  }
  uint8_t result[32];
  ASSERT_EQ(BLAKE2bFinal(all, result, 32), 0);
  EXPECT_EQ(Hex(result, 32), "c23a7800d98123bd10f506c61e29da5603d763b8bbad2e737f5e765a7bccd475");
}

// Init takes a pointer to a 64-bit seed, and null means seed 0. The first two digests must
// therefore agree, and the one for seed 7 must differ and match XXH64 with its lowest byte first.
TEST(Hash, xxHash64SeedsAndByteOrder) {
  const std::vector<uint8_t> data = Pattern(100, 5);
  xxHash64 hash;
  const uint64_t zero = 0, seven = 7;
  std::string bySeed[3];
  const uint64_t* seeds[3] = {nullptr, &zero, &seven};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(hash.Init(seeds[i]).code, 0u);
    ASSERT_EQ(hash.Update(data.data(), data.size()).code, 0u);
    bySeed[i] = Finish(hash);
  }
  EXPECT_EQ(bySeed[0], bySeed[1]);
  EXPECT_NE(bySeed[0], bySeed[2]);
  uint8_t expected[8];
  const uint64_t value = XXH64(data.data(), data.size(), 7);
  for (int b = 0; b < 8; ++b) expected[b] = static_cast<uint8_t>(value >> (8 * b));
  EXPECT_EQ(bySeed[2], Hex(expected, 8));
}

// Unlike MD5 and SHA, which accept a null pointer with length 0, xxHash64 reports it as an error
// for both lengths. The message carries the code of the underlying update routine, while the class
// itself returns 23.
TEST(Hash, xxHash64RefusesANullPointerWhateverTheLength) {
  xxHash64 hash;
  ASSERT_EQ(hash.Update("abc", 3).code, 0u);
  for (uint64_t length : {uint64_t{0}, uint64_t{5}}) {
    const Result r = hash.Update(nullptr, length);
    EXPECT_EQ(r.code, 23u);
    EXPECT_STREQ(r.message, "XXH64_update failed with code 1");
  }
  EXPECT_EQ(Finish(hash), "990977adf52cbc44");  // the refused calls added nothing
}

// MD5 answers a null buffer with 16. The SHA class answers with 23 and puts the code of the
// underlying routine in the message. After the refusals both objects still finish with the digest
// of the empty message, so their state was not touched.
TEST(Hash, MD5AndSHARefuseNullPointers) {
  MD5Hash md5;
  EXPECT_EQ(md5.Update(nullptr, 0).code, 0u);
  EXPECT_EQ(md5.Update(nullptr, 4).code, 16u);
  EXPECT_EQ(md5.Final(nullptr).code, 16u);
  EXPECT_EQ(Finish(md5), "d41d8cd98f00b204e9800998ecf8427e");

  SHA256Hash sha;
  EXPECT_EQ(sha.Update(nullptr, 0).code, 0u);
  Result r = sha.Update(nullptr, 4);
  EXPECT_EQ(r.code, 23u);
  EXPECT_STREQ(r.message, "UnifiedSHAInput failed with code 1");
  r = sha.Final(nullptr);
  EXPECT_EQ(r.code, 23u);
  EXPECT_STREQ(r.message, "UnifiedSHAResult failed with code 1");
  EXPECT_EQ(Finish(sha), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Asking for the digest twice is allowed, but adding data after Final spoils the context: the
// Final that follows fails too, and Init is needed before the object can be used again.
TEST(Hash, SHAInputAfterFinalIsReportedUntilInit) {
  SHA1Hash sha;
  ASSERT_EQ(sha.Update("abc", 3).code, 0u);
  ASSERT_EQ(Finish(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Result r = sha.Update("x", 1);
  EXPECT_EQ(r.code, 23u);
  EXPECT_STREQ(r.message, "UnifiedSHAInput failed with code 3");
  uint8_t digest[20];
  EXPECT_EQ(sha.Final(digest).code, 23u);
  ASSERT_EQ(sha.Init(nullptr).code, 0u);
  ASSERT_EQ(sha.Update("abc", 3).code, 0u);
  EXPECT_EQ(Finish(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, UnifiedSHARoutineCodes) {
  UnifiedSHAContext context;
  uint8_t digest[32];
  const uint8_t byte = 0x61;
  EXPECT_EQ(UnifiedSHAReset(nullptr, kSHA256), kShaNull);
  EXPECT_EQ(UnifiedSHAInput(nullptr, &byte, 1), kShaNull);
  EXPECT_EQ(UnifiedSHAResult(nullptr, digest), kShaNull);
  // These numbers are refused at reset: three named algorithms that the routines do not run, and
  // 9, which also counts as a bad parameter.
  for (uint32_t unsupported : {uint32_t{kSHA224}, uint32_t{kSHA384}, uint32_t{kSHA512}, 9u}) {
    EXPECT_EQ(UnifiedSHAReset(&context, unsupported), kShaBadParam);
  }
  ASSERT_EQ(UnifiedSHAReset(&context, kSHA256), kShaSuccess);
  // Changed behind the back of the reset routine, so that Input and Result meet a bad algorithm
  // themselves and must check for it.
  context.algorithm = kSHA384;  // a number the kit does not select
  EXPECT_EQ(UnifiedSHAInput(&context, &byte, 1), kShaBadParam);
  EXPECT_EQ(UnifiedSHAResult(&context, digest), kShaBadParam);

  ASSERT_EQ(UnifiedSHAReset(&context, kSHA256), kShaSuccess);
  EXPECT_EQ(UnifiedSHAInput(&context, nullptr, 0), kShaSuccess);
  EXPECT_EQ(UnifiedSHAInput(&context, nullptr, 1), kShaNull);
  // Refused without finishing the message; the next call still gives the digest of the empty
  // input.
  EXPECT_EQ(UnifiedSHAResult(&context, nullptr), kShaNull);
  ASSERT_EQ(UnifiedSHAResult(&context, digest), kShaSuccess);
  EXPECT_EQ(Hex(digest, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(UnifiedSHAInput(&context, &byte, 0), kShaSuccess);  // nothing added, nothing refused
  // Data after the result is a state error, and it is stored in the context. Result then returns
  // that stored code, although it could have repeated the digest before this call.
  EXPECT_EQ(UnifiedSHAInput(&context, &byte, 1), kShaStateError);
  EXPECT_EQ(context.state.sha256.corrupted, kShaStateError);
  EXPECT_EQ(UnifiedSHAResult(&context, digest), kShaStateError);
}

TEST(Hash, SHABitCountOverflowCorruptsTheContext) {
  UnifiedSHAContext context;
  ASSERT_EQ(UnifiedSHAReset(&context, kSHA1), kShaSuccess);
  context.state.sha1.lengthLow = 0xFFFFFFF8u;  // 8 bits below 2^64
  context.state.sha1.lengthHigh = 0xFFFFFFFFu;
  const uint8_t bytes[2] = {1, 2};
  // Two bytes add 16 bits to a count that has 8 left below 2^64, so it would wrap. The code
  // returned equals the one for a null pointer, though both pointers are valid here.
  EXPECT_EQ(UnifiedSHAInput(&context, bytes, 2), kShaNull);
  EXPECT_EQ(context.state.sha1.corrupted, kShaNull);
  uint8_t digest[20];
  // The stored code stops the digest, so no result is given for a message whose length was lost.
  EXPECT_EQ(UnifiedSHAResult(&context, digest), kShaNull);
}

// Counts kept as two 32-bit halves carry into the high half.
TEST(Hash, BitCountsCarryIntoTheirHighHalves) {
  const std::vector<uint8_t> data = Pattern(100, 2);
  MD5Context md5;
  MD5Init(md5);
  // The low half starts at 2^32 - 8. Adding 100 bytes, 800 bits, gives 2^32 + 792, so the low half
  // must read 792 and the high half 1.
  md5.bitCount[0] = 0xFFFFFFF8u;
  MD5Update(md5, data.data(), 100);
  EXPECT_EQ(md5.bitCount[0], 100u * 8 - 8);
  EXPECT_EQ(md5.bitCount[1], 1u);

  UnifiedSHAContext sha;
  ASSERT_EQ(UnifiedSHAReset(&sha, kSHA256), kShaSuccess);
  // The same start value for SHA-256, whose count lives in two named fields instead of an array.
  // No digest is taken, since the count no longer matches the bytes hashed.
  sha.state.sha256.lengthLow = 0xFFFFFFF8u;
  ASSERT_EQ(UnifiedSHAInput(&sha, data.data(), 100), kShaSuccess);
  EXPECT_EQ(sha.state.sha256.lengthLow, 100u * 8 - 8);
  EXPECT_EQ(sha.state.sha256.lengthHigh, 1u);
}

// The processor's SHA instructions and the portable code compress alike.
TEST(Hash, SHABlockVariantsAgree) {
  // Executing the SHA instructions on a processor without them would crash the test program, so
  // the comparison is skipped there.
  if (!Detail::HasSHAExtensions()) GTEST_SKIP() << "no SHA extensions on this processor";
  const std::vector<uint8_t> data = Pattern(64 * 37, 9);
  for (uint64_t blocks : {uint64_t{1}, uint64_t{2}, uint64_t{37}}) {
    // The starting states are arbitrary and not the standard ones. What matters is that both
    // variants begin with equal values, because each updates its state in place.
    uint32_t portable1[5] = {1, 2, 3, 4, 5}, fast1[5] = {1, 2, 3, 4, 5};
    Detail::SHA1BlocksPortable(portable1, data.data(), blocks);
    Detail::SHA1BlocksExtensions(fast1, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(portable1, fast1, sizeof(fast1))) << blocks;
    uint32_t portable256[8] = {8, 7, 6, 5, 4, 3, 2, 1}, fast256[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    Detail::SHA256BlocksPortable(portable256, data.data(), blocks);
    Detail::SHA256BlocksExtensions(fast256, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(portable256, fast256, sizeof(fast256))) << blocks;
  }
}

}  // namespace
}  // namespace CX::Hash
