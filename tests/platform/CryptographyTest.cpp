// AES through the CNG-shaped calls: the FIPS-197 answer in both chaining modes, PKCS#7 padding,
// chaining across calls through the IV, bad padding, keys carried out and in as opaque blobs,
// and the size and handle rules.
#include "platform/Cryptography.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/CallFaults.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

using Bytes = std::vector<uint8_t>;

// FIPS-197, appendix C.1.
const Bytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const Bytes kPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The expected encryption of kPlain under kKey, one block without padding.
const Bytes kCipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// A provider and a key, ended with the fixture.
class Aes {
 public:
  // The order matters: the chaining mode is set on the provider before the key is made from it,
  // since no later call names a mode for the key.
  explicit Aes(const char16_t* mode = kBCryptChainModeCbc) {
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm_, kBCryptAesAlgorithm, nullptr, 0), kStatusSuccess);
    // The property is passed as bytes and includes the terminating zero, hence one more unit and
    // two bytes for each.
    const uint32_t size = static_cast<uint32_t>((std::char_traits<char16_t>::length(mode) + 1) * 2);
    EXPECT_EQ(BCryptSetProperty(algorithm_, kBCryptChainingMode, reinterpret_cast<const uint8_t*>(mode), size, 0),
              kStatusSuccess);
    uint32_t length = 0, got = 0;
    EXPECT_EQ(BCryptGetProperty(algorithm_, kBCryptObjectLength, reinterpret_cast<uint8_t*>(&length), 4, &got, 0),
              kStatusSuccess);
    // Sized once before the key is made. The key lives in this memory, so object_ must not be
    // resized or moved while key_ exists.
    object_.resize(length);
    EXPECT_EQ(BCryptGenerateSymmetricKey(algorithm_, &key_, object_.data(), length, kKey.data(), 16, 0),
              kStatusSuccess);
  }
  // The key ends before its provider. object_ is released only after this body has run, so the
  // key's memory is still there when it is destroyed.
  ~Aes() {
    EXPECT_EQ(BCryptDestroyKey(key_), kStatusSuccess);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm_, 0), kStatusSuccess);
  }
  BCRYPT_KEY_HANDLE Key() const { return key_; }
  BCRYPT_ALG_HANDLE Algorithm() const { return algorithm_; }
  uint32_t ObjectLength() const { return static_cast<uint32_t>(object_.size()); }

  // The whole call: size query, then the run; the status of the first that fails.
  NTSTATUS Crypt(bool encrypt, const Bytes& in, Bytes& out, uint32_t flags, uint8_t* iv = nullptr) {
    // Both functions share one signature, so a single pointer serves either direction.
    const auto call = encrypt ? &BCryptEncrypt : &BCryptDecrypt;
    uint32_t needed = 0;
    const uint32_t ivSize = iv != nullptr ? 16 : 0;
    // The size query passes no output buffer and no IV, so the caller's chaining value is not
    // involved until the real run.
    if (NTSTATUS s = call(key_, in.data(), static_cast<uint32_t>(in.size()), nullptr, nullptr, 0, nullptr, 0, &needed,
                          flags)) {
      return s;
    }
    out.assign(needed, 0);
    uint32_t written = 0;
    const NTSTATUS s = call(key_, in.data(), static_cast<uint32_t>(in.size()), nullptr, iv, ivSize, out.data(),
                            needed, &written, flags);
    // Removing padding writes fewer bytes than the buffer may hold, so the result is cut to what
    // was written. After a failure it is emptied, and no partial output reaches the caller.
    out.resize(s == kStatusSuccess ? written : 0);
    return s;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  Bytes object_;
};

// Crypt passes no IV here, so CBC combines the first block with zeros, which changes nothing. One
// block therefore encrypts alike in both modes.
TEST(BCryptAes, GivesTheStandardsAnswerInBothChainingModes) {
  for (const char16_t* mode : {kBCryptChainModeEcb, kBCryptChainModeCbc}) {
    Aes aes(mode);
    Bytes out;
    ASSERT_EQ(aes.Crypt(true, kPlain, out, 0), kStatusSuccess);
    EXPECT_EQ(out, kCipher) << "CBC from a zero chaining value starts as ECB does";
    Bytes back;
    ASSERT_EQ(aes.Crypt(false, out, back, 0), kStatusSuccess);
    EXPECT_EQ(back, kPlain);
  }
}

TEST(BCryptAes, PaddingAlwaysAddsOneToSixteenBytesAndComesOffAgain) {
  Aes aes;
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{20}, size_t{32}}) {
    Bytes plain(size, 0x5A);
    Bytes sealed;
    ASSERT_EQ(aes.Crypt(true, plain, sealed, kBCryptBlockPadding), kStatusSuccess) << size;
    // Padding always adds something, so whole blocks grow by one: 0 bytes become 16, 15 become 16,
    // 16 become 32 and 20 become 32.
    EXPECT_EQ(sealed.size(), (size / 16 + 1) * 16) << size;
    Bytes back;
    ASSERT_EQ(aes.Crypt(false, sealed, back, kBCryptBlockPadding), kStatusSuccess) << size;
    EXPECT_EQ(back, plain) << size;
  }
  Bytes sealed;
  ASSERT_EQ(aes.Crypt(true, kPlain, sealed, kBCryptBlockPadding), kStatusSuccess);
  // kPlain fills the first block exactly, so the padding sits in a block of its own and the first
  // block matches the unpadded answer.
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 16), kCipher);
  // Changing one ciphertext bit scrambles the whole last block on decryption, and with it the
  // padding bytes. Key and text are fixed, so the outcome is the same on each run.
  sealed.back() ^= 0x01;
  Bytes back;
  // Placed this late so that the round trips above still run on Windows.
  ZSDK_SKIP_ON_WINDOWS("Wine answers bad padding with STATUS_UNSUCCESSFUL");
  EXPECT_EQ(aes.Crypt(false, sealed, back, kBCryptBlockPadding), kStatusDataError);
}

TEST(BCryptAes, AnIvCarriesTheChainFromOneCallToTheNext) {
  Aes aes;
  Bytes plain(48);
  // The values differ from block to block and wrap at 256, so the last is 47 * 7 = 329, stored as
  // 73. Blocks put in the wrong order would show.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  Bytes whole;
  ASSERT_EQ(aes.Crypt(true, plain, whole, 0), kStatusSuccess);
  // Starts at zero like the single call above, which passes no IV. The first call leaves its last
  // ciphertext block here, and the second goes on from it, so 16 and 32 bytes encrypted apart
  // equal 48 encrypted together.
  uint8_t iv[16] = {};
  Bytes first, second;
  ASSERT_EQ(aes.Crypt(true, Bytes(plain.begin(), plain.begin() + 16), first, 0, iv), kStatusSuccess);
  ASSERT_EQ(aes.Crypt(true, Bytes(plain.begin() + 16, plain.end()), second, 0, iv), kStatusSuccess);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, whole);
}

TEST(BCryptAes, AKeyGoesOutAndBackInAsAnOpaqueBlob) {
  Aes aes;
  uint32_t needed = 0;
  // With no output buffer the export only reports the blob's size, which the calls below rely on.
  ASSERT_EQ(BCryptExportKey(aes.Key(), nullptr, kBCryptOpaqueKeyBlob, nullptr, 0, &needed, 0), kStatusSuccess);
  ASSERT_GT(needed, 0u);
  Bytes blob(needed);
  uint32_t written = 0;
  // One byte too few is refused outright, and the key can still be exported afterwards.
  EXPECT_EQ(BCryptExportKey(aes.Key(), nullptr, kBCryptOpaqueKeyBlob, blob.data(), needed - 1, &written, 0),
            kStatusBufferTooSmall);
  ASSERT_EQ(BCryptExportKey(aes.Key(), nullptr, kBCryptOpaqueKeyBlob, blob.data(), needed, &written, 0),
            kStatusSuccess);
  EXPECT_EQ(written, needed);

  // The imported key needs an object buffer of its own, because the fixture's key is still living
  // in the other one.
  Bytes object(aes.ObjectLength());
  BCRYPT_KEY_HANDLE key = nullptr;
  ASSERT_EQ(BCryptImportKey(aes.Algorithm(), nullptr, kBCryptOpaqueKeyBlob, &key, object.data(),
                            static_cast<uint32_t>(object.size()), blob.data(), needed, 0),
            kStatusSuccess);
  uint8_t out[16];
  EXPECT_EQ(BCryptEncrypt(key, kPlain.data(), 16, nullptr, nullptr, 0, out, 16, &written, 0), kStatusSuccess);
  EXPECT_EQ(Bytes(out, out + 16), kCipher) << "the imported key is the exported one";
  EXPECT_EQ(BCryptDestroyKey(key), kStatusSuccess);

  // Opaque blobs are all the kit exchanges; bytes that are none are refused.
  EXPECT_EQ(BCryptExportKey(aes.Key(), nullptr, u"KeyDataBlob", nullptr, 0, &needed, 0), kStatusNotSupported);
  EXPECT_EQ(BCryptImportKey(aes.Algorithm(), nullptr, u"KeyDataBlob", &key, object.data(),
                            static_cast<uint32_t>(object.size()), blob.data(), static_cast<uint32_t>(blob.size()), 0),
            kStatusNotSupported);
  // As long as a real blob, so the refusal has to come from the contents and not from the size.
  const Bytes garbage(blob.size(), 0x33);
  EXPECT_NE(BCryptImportKey(aes.Algorithm(), nullptr, kBCryptOpaqueKeyBlob, &key, object.data(),
                            static_cast<uint32_t>(object.size()), garbage.data(), static_cast<uint32_t>(garbage.size()),
                            0),
            kStatusSuccess);
  // The variable is not reset after the imported key was destroyed, so a null here shows that a
  // refused import clears the handle.
  EXPECT_EQ(key, nullptr);
  uint8_t tiny[4];
  EXPECT_EQ(BCryptImportKey(aes.Algorithm(), nullptr, kBCryptOpaqueKeyBlob, &key, tiny, sizeof tiny, blob.data(),
                            static_cast<uint32_t>(blob.size()), 0),
            kStatusBufferTooSmall);
}

TEST(BCryptAes, SizesHandlesAndNamesAreChecked) {
  Aes aes;
  Bytes out;
  // Without padding the input must be whole blocks, so 15 bytes fail. Ciphertext must be whole
  // blocks even with padding, so 17 fail as well.
  EXPECT_EQ(aes.Crypt(true, Bytes(15), out, 0), kStatusInvalidBufferSize);
  EXPECT_EQ(aes.Crypt(false, Bytes(17), out, kBCryptBlockPadding), kStatusInvalidBufferSize);
  uint8_t small[16];
  uint32_t written = 0;
  // Sixteen bytes with padding need 32 bytes of output, and only 16 are offered.
  EXPECT_EQ(BCryptEncrypt(aes.Key(), kPlain.data(), 16, nullptr, nullptr, 0, small, 16, &written, kBCryptBlockPadding),
            kStatusBufferTooSmall);
  // The address of a plain int stands for a pointer that no provider ever handed out; it must be
  // recognised as no key.
  int notAnObject = 0;
  EXPECT_EQ(BCryptEncrypt(&notAnObject, kPlain.data(), 16, nullptr, nullptr, 0, small, 16, &written, 0),
            kStatusInvalidHandle);

  BCRYPT_ALG_HANDLE algorithm = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, u"RSA", nullptr, 0), kStatusNotFound);
  EXPECT_EQ(algorithm, nullptr);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, kBCryptAesAlgorithm, nullptr, 0), kStatusSuccess);
  uint32_t value = 0, got = 0;
  EXPECT_EQ(BCryptGetProperty(algorithm, kBCryptBlockLength, reinterpret_cast<uint8_t*>(&value), 4, &got, 0),
            kStatusSuccess);
  EXPECT_EQ(value, 16u);
  EXPECT_EQ(BCryptGetProperty(algorithm, u"KeyLengths", reinterpret_cast<uint8_t*>(&value), 4, &got, 0),
            kStatusNotSupported);
  // The size of 32 is the 15 characters of the name and its terminating zero, two bytes each, so
  // the refusal concerns the mode and not the length.
  EXPECT_EQ(BCryptSetProperty(algorithm, kBCryptChainingMode, reinterpret_cast<const uint8_t*>(u"ChainingModeGCM"),
                              32, 0),
            kStatusNotSupported);
  BCRYPT_KEY_HANDLE key = nullptr;
  // An AES-128 key takes 16 bytes; 15 are refused as a parameter, while a key object that is too
  // small gets the buffer status below.
  EXPECT_EQ(BCryptGenerateSymmetricKey(algorithm, &key, nullptr, 0, kKey.data(), 15, 0), kStatusInvalidParameter);
  uint8_t tiny[4];
  EXPECT_EQ(BCryptGenerateSymmetricKey(algorithm, &key, tiny, sizeof tiny, kKey.data(), 16, 0), kStatusBufferTooSmall);
  // Without a key object of the caller's the key keeps one of its own.
  ASSERT_EQ(BCryptGenerateSymmetricKey(algorithm, &key, nullptr, 0, kKey.data(), 16, 0), kStatusSuccess);
  EXPECT_EQ(BCryptDestroyKey(key), kStatusSuccess);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), kStatusSuccess);

  // The planned failure hits an open that would otherwise succeed. It hands out no provider, so
  // nothing is closed after it, and the reset keeps the plan from other tests.
  CallFaults::Fail("BCryptOpenAlgorithmProvider", static_cast<uint32_t>(kStatusNoMemory));
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, kBCryptAesAlgorithm, nullptr, 0), kStatusNoMemory);
  CallFaults::Reset();
}

}  // namespace
}  // namespace Platform
