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
#include "tests/support/Hex.h"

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

// Values the driver and earlier runs stored under the default key: a persistent rule image
// of one rule (root, rules array, rule record), a short-name list, and nothing at all. These
// bytes must keep reading back, whatever the cipher is built on.
TEST_F(NanoAesTest, StoredValuesKeepTheirBytes) {
  const std::string header = "5A 4E 50 FF 02 00 00 FF 02 00 00 FF 00 00 00 FF ";
  const struct {
    const char* what;
    std::string plain;
    const char* sealed;
  } kStored[] = {
      {"sxpr", header + "18 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 " + header + "00 00 00 00 00 00 00 00",
       "E1 32 38 7A 19 73 8B 49 AD 56 04 82 39 5A 4B FA 15 96 1D FE 82 D3 0C 27 42 67 E2 EA 54 41 C6 D4 "
       "F6 F0 94 08 B5 F7 CB 9C 26 D6 00 E7 13 96 F7 D9 53 A7 EE D5 70 F2 73 42 A2 4A 3F 3A 9E AC 52 AB"},
      {"sxsn",
       "50 00 52 00 4F 00 47 00 52 00 41 00 7E 00 31 00 00 00 44 00 4F 00 43 00 55 00 4D 00 45 00 7E 00 31 00 00 00 "
       "00 00",
       "1A 95 8C 62 2B 58 C3 5C 46 14 CA 35 66 DD 9E 93 89 F0 25 A6 BD B0 FA AC 8E AC 18 07 80 AE 79 04 "
       "9B 2F E6 2C B7 0B DE 76 FA AA 17 CC 46 01 02 B1"},
      {"empty", "", "D6 44 CD C8 4A 22 F2 66 90 A0 D0 6A 7A 5F F9 5A"},
  };
  for (const auto& value : kStored) {
    const Bytes plain = ZTest::Hex(value.plain);
    EXPECT_EQ(ZTest::HexText(Crypt(true, plain)), value.sealed) << value.what;
    EXPECT_EQ(Crypt(false, ZTest::Hex(value.sealed)), plain) << value.what;
  }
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
