// The AES buffer helpers: sizes, determinism, the round trip, the key setting and its default,
// the environment's blocks, and failures that hand nothing out.
#include "hub/NanoAes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/Cryptography.h"
#include "platform/Registry.h"
#include "tests/storage/StoreFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

class NanoAesTest : public ::testing::Test {
 protected:
  NanoAesTest() : env_(Z::Nano::Environment::Create()) {}
  ~NanoAesTest() override {
    Platform::CallFaults::Reset();
    EXPECT_EQ(env_->Snapshot().liveBlocks, 0u) << "every block went back";
    Z::Nano::Environment::Destroy(env_);
  }

  // The result as bytes, the block given back; empty with the status in `status` on failure.
  Bytes Crypt(bool encrypt, const Bytes& in, uint32_t* status = nullptr) {
    void* out = reinterpret_cast<void*>(1);
    uint64_t size = 1;
    const auto call = encrypt ? &Z::Nano::AesEncryptBuffer : &Z::Nano::AesDecryptBuffer;
    const uint32_t result = call(env_, in.data(), in.size(), &out, &size);
    if (status != nullptr) *status = result;
    if (result != 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(size, 0u);
      return {};
    }
    Bytes bytes(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
    Z::Nano::Free(env_, out);
    return bytes;
  }
  static void SetKey(const Bytes& key, uint32_t type = Platform::kRegBinary) {
    ASSERT_EQ(Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, Z::Nano::kAesKeyKey, Z::Nano::kAesKeyValue, type,
                                        key.data(), static_cast<uint32_t>(key.size())),
              0u);
  }

  ZTest::TempRegistry registry_;
  Z::Nano::Environment* env_;
};

TEST_F(NanoAesTest, RoundTripsThroughWholeBlocksTheSameWayEveryTime) {
  for (size_t size : {size_t{0}, size_t{2}, size_t{20}, size_t{32}, size_t{1000}}) {
    Bytes plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    const Bytes sealed = Crypt(true, plain);
    EXPECT_EQ(sealed.size(), (size / 16 + 1) * 16) << size;  // 20 -> 32, 32 -> 48
    EXPECT_EQ(Crypt(true, plain), sealed) << "fixed key, no initialisation vector";
    EXPECT_EQ(Crypt(false, sealed), plain) << size;
  }
}

// The default key is what a driver without the setting reads with; the setting replaces it
// for both directions, and a value of another type or size is not taken.
TEST_F(NanoAesTest, TheKeySettingReplacesTheDefaultWhenItIsSixteenBytes) {
  const Bytes plain = {'s', 'x', 's', 'n', 0, 0};
  const Bytes byDefault = Crypt(true, plain);
  uint8_t key[16];
  Z::Nano::AesKey(key);
  const Bytes defaultKey(key, key + 16);

  SetKey(Bytes(16, 0x42));
  Z::Nano::AesKey(key);
  EXPECT_EQ(Bytes(key, key + 16), Bytes(16, 0x42));
  const Bytes byOwnKey = Crypt(true, plain);
  EXPECT_NE(byOwnKey, byDefault);
  EXPECT_EQ(Crypt(false, byOwnKey), plain);
  uint32_t status = 0;
  const Bytes wrong = Crypt(false, byDefault, &status);
  EXPECT_TRUE(status == 23 || wrong != plain) << "another key does not give the text back";

  for (const Bytes& odd : {Bytes(15, 1), Bytes(17, 1)}) {
    SetKey(odd);
    Z::Nano::AesKey(key);
    EXPECT_EQ(Bytes(key, key + 16), defaultKey) << odd.size();
  }
  SetKey(Bytes(16, 0x42), Platform::kRegSz);
  EXPECT_EQ(Crypt(true, plain), byDefault);
}

TEST_F(NanoAesTest, FailuresHandNothingOut) {
  uint32_t status = 0;
  Crypt(false, Bytes(17, 0), &status);
  EXPECT_EQ(status, 23u) << "not whole blocks";
  Bytes sealed = Crypt(true, Bytes(5, 9));
  sealed.back() ^= 0xFF;
  Crypt(false, sealed, &status);
  EXPECT_EQ(status, 23u) << "bad padding";

  void* out = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(Z::Nano::AesEncryptBuffer(env_, nullptr, 4, &out, &size), 16u);
  EXPECT_EQ(Z::Nano::AesEncryptBuffer(env_, "abc", 3, nullptr, &size), 16u);
  EXPECT_EQ(Z::Nano::AesEncryptBuffer(env_, "abc", 3, &out, nullptr), 16u);

  Platform::CallFaults::Fail("BCryptOpenAlgorithmProvider", static_cast<uint32_t>(Platform::kStatusNoMemory));
  Crypt(true, Bytes(4, 1), &status);
  EXPECT_EQ(status, 23u);
}

}  // namespace
