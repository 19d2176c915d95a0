// The AES-128-CBC algorithm object: the standard's answer with and without an initialisation
// vector, the length contract (size query, short capacity), the argument checks, and failures
// that leave no block behind in the environment.
#include "hub/NanoAesCbc.h"

#include <gtest/gtest.h>

#include <vector>

#include "hub/NanoAesKey.h"
#include "platform/CallFaults.h"
#include "tests/support/Hex.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Z::Nano::Crypt::AesCbc;
using Z::Nano::Crypt::AesKey;

// NIST SP 800-38A, F.2.1 (CBC-AES128): two blocks under this key and initialisation vector.
const Bytes kKey = ZTest::Hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = ZTest::Hex("000102030405060708090a0b0c0d0e0f");
// The space splits the two blocks for the reader only. The sizes checked below count 32 bytes, so
// Hex has to skip it.
const Bytes kPlain = ZTest::Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51");
const Bytes kCipher = ZTest::Hex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2");

// Holds one environment, one algorithm object and one key made from kKey for each test. The checks
// in the constructor are EXPECT because ASSERT returns from its function, which a constructor does
// not allow.
class NanoAesCbcTest : public ::testing::Test {
 protected:
  NanoAesCbcTest() : env_(Z::Nano::Environment::Create()) {
    EXPECT_EQ(AesCbc::Create(&aes_, env_), 0u);
    // The key is made from the algorithm object, so aes_ has to exist first.
    EXPECT_EQ(AesKey::Create(&key_, aes_, kKey.data(), env_), 0u);
  }
  ~NanoAesCbcTest() override {
    // A fault still armed by a test must not reach the clean-up calls.
    Platform::CallFaults::Reset();
    // The key goes before the algorithm it was made from, and both before the count, which has to
    // be read while the environment still exists.
    if (key_ != nullptr) key_->Destroy();
    if (aes_ != nullptr) aes_->Destroy();
    EXPECT_EQ(env_->Snapshot().liveBlocks, 0u) << "every block went back";
    Z::Nano::Environment::Destroy(env_);
  }

  // The size query, then the run into exactly that much; empty with the status on failure.
  Bytes Crypt(bool encrypt, const Bytes& in, const uint8_t* iv = nullptr, uint32_t* status = nullptr) {
    const auto run = encrypt ? &AesCbc::Encrypt : &AesCbc::Decrypt;
    // A null iv goes with length 0 and means none; any other pointer must have 16 readable bytes
    // behind it.
    const uint64_t ivLength = iv != nullptr ? 16 : 0;
    uint64_t length = 0;
    uint32_t result = (aes_->*run)(key_, iv, ivLength, in.data(), in.size(), nullptr, &length);
    Bytes out(length);
    if (result == 0) result = (aes_->*run)(key_, iv, ivLength, in.data(), in.size(), out.data(), &length);
    if (status != nullptr) *status = result;
    if (result != 0) return {};
    // The run overwrites length with the size produced, so a buffer sized by the query is cut to
    // the real result.
    out.resize(length);
    return out;
  }

  Z::Nano::Environment* env_;
  AesCbc* aes_ = nullptr;
  AesKey* key_ = nullptr;
};

TEST_F(NanoAesCbcTest, GivesTheStandardsAnswerAndLeavesTheIvAsItWas) {
  EXPECT_EQ(aes_->BlockLength(), 16u);
  EXPECT_EQ(aes_->KeyLength(), 16u);
  EXPECT_EQ(aes_->GetEnvironment(), env_);
  EXPECT_NE(aes_->AlgorithmHandle(), nullptr);

  const Bytes iv = kIv;
  const Bytes sealed = Crypt(true, kPlain, iv.data());
  ASSERT_EQ(sealed.size(), 48u) << "whole blocks still get a block of padding";
  // The published answer covers only the two data blocks, so the third block, which is padding, is
  // left out of the comparison.
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 32), kCipher);
  // CBC chaining in BCrypt writes to the iv buffer it is given. The caller's bytes must come
  // through unchanged, or the next call with them would start from another chain value.
  EXPECT_EQ(iv, kIv);
  EXPECT_EQ(Crypt(true, kPlain, iv.data()), sealed) << "the same iv, the same bytes";
  EXPECT_EQ(Crypt(false, sealed, iv.data()), kPlain);

  // Without an iv the chain starts from zero: the first block is the plain block enciphered.
  const Bytes zeroIv(16, 0);
  EXPECT_EQ(Crypt(true, kPlain), Crypt(true, kPlain, zeroIv.data()));
  EXPECT_NE(Crypt(true, kPlain), sealed);
}

TEST_F(NanoAesCbcTest, TheLengthGivesTheCapacityAndReceivesTheSize) {
  uint8_t out[48] = {};
  uint64_t length = 0;
  // 17 bytes fill one block and one byte of a second, and 15 bytes of padding bring it to 32.
  EXPECT_EQ(aes_->Encrypt(key_, nullptr, 0, kPlain.data(), 17, nullptr, &length), 0u);
  EXPECT_EQ(length, 32u) << "the size needed";
  length = 31;
  EXPECT_EQ(aes_->Encrypt(key_, nullptr, 0, kPlain.data(), 17, out, &length), 6u);
  EXPECT_EQ(length, 32u) << "a short capacity learns the size needed";
  // The length is both input and output, so each call needs the capacity set again.
  length = sizeof out;
  EXPECT_EQ(aes_->Encrypt(key_, nullptr, 0, kPlain.data(), 17, out, &length), 0u);
  EXPECT_EQ(length, 32u) << "a larger capacity receives the size produced";

  uint8_t plain[32] = {};
  uint64_t plainLength = sizeof plain;
  EXPECT_EQ(aes_->Decrypt(key_, nullptr, 0, out, 32, plain, &plainLength), 0u);
  EXPECT_EQ(Bytes(plain, plain + plainLength), Bytes(kPlain.begin(), kPlain.begin() + 17));

  // Nothing encrypts to one block of padding and decrypts back to nothing. An empty vector may
  // give a null data pointer, which has to be accepted when the length is 0.
  Bytes empty;
  EXPECT_EQ(Crypt(false, Crypt(true, empty)), empty);
}

TEST_F(NanoAesCbcTest, RefusesBadArgumentsAndBadCiphertext) {
  uint8_t out[64] = {};
  uint64_t length = sizeof out;
  const uint8_t shortIv[8] = {};
  EXPECT_EQ(aes_->Encrypt(nullptr, nullptr, 0, kPlain.data(), 16, out, &length), 16u);
  EXPECT_EQ(aes_->Encrypt(key_, nullptr, 0, kPlain.data(), 16, out, nullptr), 16u);
  EXPECT_EQ(aes_->Encrypt(key_, nullptr, 0, nullptr, 16, out, &length), 16u);
  EXPECT_EQ(aes_->Encrypt(key_, shortIv, sizeof shortIv, kPlain.data(), 16, out, &length), 16u);
  // BCrypt takes 32-bit lengths, and 1 << 32 would be cut to 0. The refusal must also come before
  // any read, since kPlain holds just 32 bytes.
  EXPECT_EQ(aes_->Encrypt(key_, nullptr, 0, kPlain.data(), uint64_t{1} << 32, out, &length), 16u);

  AesKey* empty = nullptr;
  ASSERT_EQ(AesKey::Create(&empty, aes_, nullptr, env_), 0u);
  EXPECT_EQ(aes_->Encrypt(empty, nullptr, 0, kPlain.data(), 16, out, &length), 17u) << "no key yet";
  // The fixture does not know this key, so the test returns it before the block count is checked.
  empty->Destroy();

  uint32_t status = 0;
  Crypt(false, Bytes(17, 0), nullptr, &status);
  EXPECT_EQ(status, 23u) << "not whole blocks";
  Bytes sealed = Crypt(true, Bytes(5, 9));
  // Five bytes give a single block, and a change to its last byte scrambles the whole block when
  // deciphered, padding included. Key and input are fixed, so the outcome is the same on every
  // run.
  sealed.back() ^= 0xFF;
  Crypt(false, sealed, nullptr, &status);
  EXPECT_EQ(status, 23u) << "bad padding";
}

TEST_F(NanoAesCbcTest, ACreationThatFailsHandsNothingOut) {
  EXPECT_EQ(AesCbc::Create(nullptr, env_), 16u);
  const struct {
    const char* call;
    uint32_t status;
  } kFaults[] = {{"BCryptOpenAlgorithmProvider", 23}, {"BCryptGetProperty", 23}};
  for (const auto& fault : kFaults) {
    Platform::CallFaults::Fail(fault.call, static_cast<uint32_t>(Platform::kStatusNoMemory));
    // A non-null start value shows that Create itself writes null on failure and does not just
    // leave the pointer alone.
    AesCbc* made = reinterpret_cast<AesCbc*>(1);
    EXPECT_EQ(AesCbc::Create(&made, env_), fault.status) << fault.call;
    EXPECT_EQ(made, nullptr) << fault.call;
  }
}

}  // namespace
