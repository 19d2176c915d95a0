#include "hub/NanoAes.h"

#include <cstring>
#include <string>

#include "platform/Cryptography.h"
#include "platform/Registry.h"

namespace Z::Nano {
namespace {

// The default key is composed here rather than stored as one constant.
constexpr uint32_t kKeyWords[4] = {0x4B44535A, 0x6E737873, 0x31796B65, 0x312E302E};

// The provider, its key object and key, released in reverse on every way out.
class Cipher {
 public:
  explicit Cipher(Environment* environment) : environment_(environment) {}
  ~Cipher() {
    if (key_ != nullptr) Platform::BCryptDestroyKey(key_);
    Free(environment_, keyObject_);
    if (algorithm_ != nullptr) Platform::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  uint32_t Open() {
    if (Platform::BCryptOpenAlgorithmProvider(&algorithm_, Platform::kBCryptAesAlgorithm, nullptr, 0) != 0) {
      algorithm_ = nullptr;
      return 23;
    }
    uint32_t block = 0;
    uint32_t got = 0;
    if (Platform::BCryptGetProperty(algorithm_, Platform::kBCryptBlockLength, reinterpret_cast<uint8_t*>(&block),
                                    sizeof block, &got, 0) != 0 ||
        block != 16) {
      return 23;
    }
    const auto* mode = reinterpret_cast<const uint8_t*>(Platform::kBCryptChainModeCbc);
    const uint32_t modeSize = static_cast<uint32_t>((std::char_traits<char16_t>::length(Platform::kBCryptChainModeCbc) + 1) *
                                                    sizeof(char16_t));
    if (Platform::BCryptSetProperty(algorithm_, Platform::kBCryptChainingMode, mode, modeSize, 0) != 0) return 23;
    uint32_t objectLength = 0;
    if (Platform::BCryptGetProperty(algorithm_, Platform::kBCryptObjectLength,
                                    reinterpret_cast<uint8_t*>(&objectLength), sizeof objectLength, &got, 0) != 0) {
      return 23;
    }
    keyObject_ = static_cast<uint8_t*>(Alloc(environment_, objectLength));
    if (keyObject_ == nullptr) return 22;
    uint8_t secret[kAesKeySize];
    AesKey(secret);
    const Platform::NTSTATUS made = Platform::BCryptGenerateSymmetricKey(algorithm_, &key_, keyObject_, objectLength, secret,
                                                               sizeof secret, 0);
    std::memset(secret, 0, sizeof secret);
    if (made != 0) {
      key_ = nullptr;
      return 16;
    }
    return 0;
  }

  // Sizes the result, then fills a block of that size.
  uint32_t Run(bool encrypt, const void* input, uint32_t size, void** output, uint64_t* outputSize) {
    auto* in = static_cast<const uint8_t*>(input);
    const auto call = encrypt ? &Platform::BCryptEncrypt : &Platform::BCryptDecrypt;
    uint32_t needed = 0;
    if (call(key_, in, size, nullptr, nullptr, 0, nullptr, 0, &needed, Platform::kBCryptBlockPadding) != 0) return 23;
    auto* out = static_cast<uint8_t*>(Alloc(environment_, needed == 0 ? 1 : needed));
    if (out == nullptr) return 22;
    uint32_t written = 0;
    if (call(key_, in, size, nullptr, nullptr, 0, out, needed, &written, Platform::kBCryptBlockPadding) != 0) {
      Free(environment_, out);
      return 23;
    }
    *output = out;
    *outputSize = written;
    return 0;
  }

 private:
  Environment* environment_;
  Platform::BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  Platform::BCRYPT_KEY_HANDLE key_ = nullptr;
  uint8_t* keyObject_ = nullptr;
};

uint32_t Transform(bool encrypt, Environment* environment, const void* input, uint64_t size, void** output,
                   uint64_t* outputSize) {
  if (output != nullptr) *output = nullptr;
  if (outputSize != nullptr) *outputSize = 0;
  if (output == nullptr || outputSize == nullptr || (input == nullptr && size != 0) || size > UINT32_MAX - 16) {
    return 16;
  }
  Cipher cipher(environment);
  if (const uint32_t status = cipher.Open(); status != 0) return status;
  return cipher.Run(encrypt, input, static_cast<uint32_t>(size), output, outputSize);
}

}  // namespace

void AesKey(uint8_t (&key)[kAesKeySize]) {
  uint32_t type = 0;
  uint32_t size = kAesKeySize;
  if (Platform::RegGetValueW(Platform::kHKeyLocalMachine, kAesKeyKey, kAesKeyValue, Platform::kRrfRtRegBinary, &type,
                             key, &size) == 0 &&
      size == kAesKeySize) {
    return;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t b = 0; b < 4; ++b) key[i * 4 + b] = static_cast<uint8_t>(kKeyWords[i] >> (8 * b));
  }
}

uint32_t AesEncryptBuffer(Environment* environment, const void* input, uint64_t size, void** output,
                          uint64_t* outputSize) {
  return Transform(true, environment, input, size, output, outputSize);
}

uint32_t AesDecryptBuffer(Environment* environment, const void* input, uint64_t size, void** output,
                          uint64_t* outputSize) {
  return Transform(false, environment, input, size, output, outputSize);
}

}  // namespace Z::Nano
