// SHA-1 and SHA-256 through the CNG-shaped calls: the standard's answers over data fed in
// chunks, the sizes the providers report, and the rules for handles, sizes and keyed hashes.
#include "platform/Cryptography.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the high four bits first, so 0xa9 becomes "a9", the order in which published digests are
// printed.
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 15]};
  return text;
}

// Reads a property that is a four-byte number and works on any object handle. A failure is
// recorded but does not stop the caller, which then gets zero.
uint32_t Property(void* object, const char16_t* name) {
  uint32_t value = 0, got = 0;
  EXPECT_EQ(BCryptGetProperty(object, name, reinterpret_cast<uint8_t*>(&value), 4, &got, 0), kStatusSuccess);
  EXPECT_EQ(got, 4u);
  return value;
}

// The digest of the chunks, hashed in the caller's hash object.
std::string Digest(const char16_t* algorithmId, const std::vector<std::string>& chunks) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, algorithmId, nullptr, 0), kStatusSuccess);
  // The provider says how much working memory a hash needs. The hash lives in this buffer, so the
  // buffer must stay in place and unresized until BCryptDestroyHash.
  Bytes object(Property(algorithm, kBCryptObjectLength));
  Bytes digest(Property(algorithm, kBCryptHashLength));
  BCRYPT_HASH_HANDLE hash = nullptr;
  EXPECT_EQ(BCryptCreateHash(algorithm, &hash, object.data(), static_cast<uint32_t>(object.size()), nullptr, 0, 0),
            kStatusSuccess);
  for (const std::string& chunk : chunks) {
    EXPECT_EQ(BCryptHashData(hash, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()), 0),
              kStatusSuccess);
  }
  EXPECT_EQ(BCryptFinishHash(hash, digest.data(), static_cast<uint32_t>(digest.size()), 0), kStatusSuccess);
  // The hash goes before the provider it was created from, and before the buffers leave scope.
  EXPECT_EQ(BCryptDestroyHash(hash), kStatusSuccess);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), kStatusSuccess);
  return Hex(digest);
}

// Chunk borders must not change the digest, so "abc" is also fed as "a", an empty chunk and "bc".
// The 56-byte message is cut after 13 bytes; with one padding byte and the eight-byte length it
// needs 65 bytes, which forces a second 64-byte block. The last case makes no BCryptHashData call
// at all and gives the digest of empty input.
TEST(BCryptHash, GivesTheStandardsAnswersWhateverTheChunks) {
  // FIPS 180-2, appendix A and B: "abc" and the 448-bit message.
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Digest(kBCryptSha1Algorithm, {"abc"}), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Digest(kBCryptSha1Algorithm, {"a", "", "bc"}), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Digest(kBCryptSha256Algorithm, {"abc"}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest(kBCryptSha256Algorithm, {message.substr(0, 13), message.substr(13)}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Digest(kBCryptSha256Algorithm, {}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BCryptHash, ReportsItsDigestLengths) {
  for (const auto& [id, length] : {std::pair{kBCryptSha1Algorithm, 20u}, std::pair{kBCryptSha256Algorithm, 32u}}) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, id, nullptr, 0), kStatusSuccess);
    EXPECT_EQ(Property(algorithm, kBCryptHashLength), length);
    // The object length depends on the implementation, so only its being nonzero is checked, while
    // the digest lengths are fixed by the algorithms.
    EXPECT_GT(Property(algorithm, kBCryptObjectLength), 0u);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), kStatusSuccess);
  }
}

TEST(BCryptHash, RefusesWhatTheKitNeverAsks) {
  ZSDK_SKIP_ON_WINDOWS("the system takes more than the kit offers and answers its own statuses");
  BCRYPT_ALG_HANDLE sha = nullptr, aes = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&sha, kBCryptSha256Algorithm, nullptr, 0), kStatusSuccess);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&aes, kBCryptAesAlgorithm, nullptr, 0), kStatusSuccess);
  BCRYPT_ALG_HANDLE other = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&other, u"MD5", nullptr, 0), kStatusNotFound);

  BCRYPT_HASH_HANDLE hash = nullptr;
  const uint8_t secret[4] = {1, 2, 3, 4};
  // A secret asks for a keyed hash, which is refused even though the provider and the other
  // arguments are valid.
  EXPECT_EQ(BCryptCreateHash(sha, &hash, nullptr, 0, secret, 4, 0), kStatusNotSupported) << "no HMAC";
  EXPECT_EQ(BCryptCreateHash(aes, &hash, nullptr, 0, nullptr, 0, 0), kStatusNotSupported) << "a cipher is no hash";
  // A caller's object that is given must be large enough, whereas passing null with size zero is
  // accepted further down and leaves the storage to the hash.
  uint8_t small[4];
  EXPECT_EQ(BCryptCreateHash(sha, &hash, small, sizeof small, nullptr, 0, 0), kStatusBufferTooSmall);
  EXPECT_EQ(BCryptCreateHash(nullptr, &hash, nullptr, 0, nullptr, 0, 0), kStatusInvalidHandle);
  BCRYPT_KEY_HANDLE key = nullptr;
  const uint8_t keyBytes[16] = {};
  // The handle is a live one but of the wrong kind for this call, which counts as an invalid
  // handle.
  EXPECT_EQ(BCryptGenerateSymmetricKey(sha, &key, nullptr, 0, keyBytes, 16, 0), kStatusInvalidHandle)
      << "a hash provider makes no keys";

  // A hash of its own (no object given), finished once into exactly its digest length.
  ASSERT_EQ(BCryptCreateHash(sha, &hash, nullptr, 0, nullptr, 0, 0), kStatusSuccess);
  uint8_t digest[32];
  // A wrong output size is refused before the hash is finished, so the same handle still succeeds
  // with 32 on the next line. After that success the hash takes neither more data nor a second
  // finish, and can only be destroyed.
  EXPECT_EQ(BCryptFinishHash(hash, digest, 31, 0), kStatusInvalidParameter);
  EXPECT_EQ(BCryptFinishHash(hash, digest, 32, 0), kStatusSuccess);
  EXPECT_EQ(BCryptFinishHash(hash, digest, 32, 0), kStatusInvalidParameter) << "finished";
  EXPECT_EQ(BCryptHashData(hash, digest, 1, 0), kStatusInvalidParameter) << "finished";
  EXPECT_EQ(BCryptDestroyHash(hash), kStatusSuccess);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(sha, 0), kStatusSuccess);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(aes, 0), kStatusSuccess);
}

TEST(BCryptHash, PlannedFailuresComeBackAsTheirStatus) {
  BCRYPT_ALG_HANDLE sha = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&sha, kBCryptSha1Algorithm, nullptr, 0), kStatusSuccess);
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A planned failure is used up by the call it hits: the same creation succeeds right after
  // without a reset. The failed call leaves the handle null, so there is nothing to destroy.
  CallFaults::Fail("BCryptCreateHash", static_cast<uint32_t>(kStatusNoMemory));
  EXPECT_EQ(BCryptCreateHash(sha, &hash, nullptr, 0, nullptr, 0, 0), kStatusNoMemory);
  EXPECT_EQ(hash, nullptr);
  ASSERT_EQ(BCryptCreateHash(sha, &hash, nullptr, 0, nullptr, 0, 0), kStatusSuccess);
  // The cast is there because the plan takes an unsigned value while the status codes are compared
  // as NTSTATUS; the same bits come back.
  CallFaults::Fail("BCryptHashData", static_cast<uint32_t>(kStatusUnsuccessful));
  const uint8_t byte = 1;
  EXPECT_EQ(BCryptHashData(hash, &byte, 1, 0), kStatusUnsuccessful);
  CallFaults::Fail("BCryptFinishHash", static_cast<uint32_t>(kStatusUnsuccessful));
  uint8_t digest[20];
  EXPECT_EQ(BCryptFinishHash(hash, digest, 20, 0), kStatusUnsuccessful);
  // Drops any plan still pending so that it cannot reach the cleanup or a later test. The hash is
  // destroyed normally although feeding and finishing it both failed.
  CallFaults::Reset();
  EXPECT_EQ(BCryptDestroyHash(hash), kStatusSuccess);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(sha, 0), kStatusSuccess);
}

}  // namespace
}  // namespace Platform
