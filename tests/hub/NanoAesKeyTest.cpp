// AES keys of the algorithm object: made from 16 bytes or empty, carried out and back in as an
// opaque key blob, a refused import that keeps the old key, and failures that leave no block
// behind in the environment.
#include "hub/NanoAesKey.h"

#include <gtest/gtest.h>

#include <vector>

#include "hub/NanoAesCbc.h"
#include "platform/CallFaults.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Z::Nano::Crypt::AesCbc;
using Z::Nano::Crypt::AesKey;

const Bytes kSecretA(16, 0xA5);
const Bytes kSecretB = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Four bytes pad to a single block, which is all Seal needs to tell keys apart.
const Bytes kPlain = {'s', 'x', 'p', 'r'};

// Keeps every key made through Key() in a list, so that tests can make several and leave the
// clean-up to the destructor.
class NanoAesKeyTest : public ::testing::Test {
 protected:
  NanoAesKeyTest() : env_(Z::Nano::Environment::Create()) { EXPECT_EQ(AesCbc::Create(&aes_, env_), 0u); }
  ~NanoAesKeyTest() override {
    Platform::CallFaults::Reset();
    // Keys go before the algorithm object they were made from.
    for (AesKey* key : keys_) key->Destroy();
    aes_->Destroy();
    EXPECT_EQ(env_->Snapshot().liveBlocks, 0u) << "every block went back";
    Z::Nano::Environment::Destroy(env_);
  }

  // A key the fixture destroys; null bytes make one without a key.
  AesKey* Key(const Bytes* secret) {
    AesKey* key = nullptr;
    EXPECT_EQ(AesKey::Create(&key, aes_, secret != nullptr ? secret->data() : nullptr, env_), 0u);
    if (key != nullptr) keys_.push_back(key);
    return key;
  }
  // Without an iv the output depends on the key and kPlain alone, so equal results stand for equal
  // keys. The tests compare keys this way as they never see the key bytes inside an object.
  Bytes Seal(const AesKey* key) {
    uint8_t out[32] = {};
    uint64_t length = sizeof out;
    EXPECT_EQ(aes_->Encrypt(key, nullptr, 0, kPlain.data(), kPlain.size(), out, &length), 0u);
    return Bytes(out, out + length);
  }
  Bytes Export(const AesKey* key) {
    uint64_t length = 0;
    EXPECT_EQ(key->Export(nullptr, &length), 0u);
    Bytes blob(length);
    // The size from the query is passed on as the capacity, so the blob is written into exactly
    // the room asked for.
    EXPECT_EQ(key->Export(blob.data(), &length), 0u);
    EXPECT_EQ(length, blob.size());
    return blob;
  }

  Z::Nano::Environment* env_;
  AesCbc* aes_ = nullptr;
  std::vector<AesKey*> keys_;
};

TEST_F(NanoAesKeyTest, AnExportedKeyImportsAsTheSameKey) {
  AesKey* a = Key(&kSecretA);
  EXPECT_EQ(a->GetEnvironment(), env_);
  EXPECT_NE(a->KeyHandle(), nullptr);
  EXPECT_GT(a->KeyObjectLength(), 0u);
  const Bytes blob = Export(a);
  ASSERT_FALSE(blob.empty());

  AesKey* empty = Key(nullptr);
  // A null handle marks an object without a key; Import is what fills it.
  EXPECT_EQ(empty->KeyHandle(), nullptr);
  ASSERT_EQ(empty->Import(blob.data(), blob.size()), 0u);
  EXPECT_EQ(Seal(empty), Seal(a));

  // An import replaces the key a object already holds.
  AesKey* b = Key(&kSecretB);
  // Shows first that the two keys differ, or the equality after the import would prove nothing.
  EXPECT_NE(Seal(b), Seal(a));
  ASSERT_EQ(b->Import(blob.data(), blob.size()), 0u);
  EXPECT_EQ(Seal(b), Seal(a));
}

TEST_F(NanoAesKeyTest, AnExportTellsTheSizeItNeeds) {
  AesKey* key = Key(&kSecretA);
  uint64_t needed = 0;
  ASSERT_EQ(key->Export(nullptr, &needed), 0u);
  ASSERT_GT(needed, 0u);
  Bytes blob(needed + 8);
  // One byte short is the closest capacity that must be refused with status 6.
  uint64_t length = needed - 1;
  EXPECT_EQ(key->Export(blob.data(), &length), 6u);
  EXPECT_EQ(length, needed) << "a short capacity learns the size needed";
  length = blob.size();
  EXPECT_EQ(key->Export(blob.data(), &length), 0u);
  EXPECT_EQ(length, needed) << "a larger capacity receives the size written";

  EXPECT_EQ(key->Export(blob.data(), nullptr), 16u);
  length = blob.size();
  EXPECT_EQ(Key(nullptr)->Export(blob.data(), &length), 17u) << "no key to export";
}

TEST_F(NanoAesKeyTest, ARefusedImportKeepsTheOldKey) {
  AesKey* key = Key(&kSecretB);
  // Taken before any import is tried, as the measure for the key still being in use afterwards.
  const Bytes sealed = Seal(key);
  Bytes blob = Export(Key(&kSecretA));
  const void* handle = key->KeyHandle();

  // The garbage has the size of a real blob, so it is refused for its content and not for its
  // length.
  const Bytes garbage(blob.size(), 0x33);
  EXPECT_EQ(key->Import(garbage.data(), garbage.size()), 23u);
  // An empty blob fails as an import with 23, while a null pointer, on the next line, is an
  // argument error with 16.
  EXPECT_EQ(key->Import(blob.data(), 0), 23u);
  EXPECT_EQ(key->Import(nullptr, blob.size()), 16u);
  // The blob is valid here, so the refusal comes from the system call alone. The old key may be
  // let go only once the new one has been imported.
  Platform::CallFaults::Fail("BCryptImportKey", static_cast<uint32_t>(Platform::kStatusNoMemory));
  EXPECT_EQ(key->Import(blob.data(), blob.size()), 23u);
  // Holds after all four refusals: the same handle, not an equal key made again.
  EXPECT_EQ(key->KeyHandle(), handle);
  EXPECT_EQ(Seal(key), sealed);

  Platform::CallFaults::Fail("BCryptExportKey", static_cast<uint32_t>(Platform::kStatusNoMemory));
  uint64_t length = 0;
  // Even the size query fails, because Export gets the size from BCryptExportKey.
  EXPECT_EQ(key->Export(nullptr, &length), 23u);
}

TEST_F(NanoAesKeyTest, ACreationThatFailsHandsNothingOut) {
  AesKey* made = reinterpret_cast<AesKey*>(1);
  EXPECT_EQ(AesKey::Create(&made, nullptr, kSecretA.data(), env_), 16u);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(AesKey::Create(nullptr, aes_, kSecretA.data(), env_), 16u);
  // The fixture has already made aes_, so this fault can hit only the creation of the key.
  Platform::CallFaults::Fail("BCryptGetProperty", static_cast<uint32_t>(Platform::kStatusNoMemory));
  made = reinterpret_cast<AesKey*>(1);
  EXPECT_EQ(AesKey::Create(&made, aes_, kSecretA.data(), env_), 23u);
  EXPECT_EQ(made, nullptr);
}

}  // namespace
