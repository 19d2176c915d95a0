/*
 * Encrypts and decrypts whole buffers with AES in CBC mode. Both entry points go through
 * Transform, which makes an algorithm and a key for that call, asks for the output size, and then
 * fills a block from the environment's allocator. On success the block belongs to the caller; on
 * failure the outputs stay null and 0. AesKey takes the key from the registry when a fitting value
 * is there, and otherwise composes the default.
 */
#include "hub/NanoAes.h"

#include <cstring>
#include <memory>

#include "hub/NanoAesCbc.h"
#include "hub/NanoAesKey.h"
#include "platform/Registry.h"

namespace Z::Nano {
namespace {

// The default key is composed here rather than stored as one constant.
constexpr uint32_t kKeyWords[4] = {0x4B44535A, 0x6E737873, 0x31796B65, 0x312E302E};

// Crypt objects end with the helper that made them, the key before its algorithm.
struct Destroyer {
  template <typename T>
  void operator()(T* object) const {
    object->Destroy();
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Destroyer>;

// Either helper: a fresh algorithm and key for each call, so nothing is kept between calls.
uint32_t Transform(bool encrypt, Environment* environment, const void* input, uint64_t size, void** output,
                   uint64_t* outputSize) {
  if (output != nullptr) *output = nullptr;
  if (outputSize != nullptr) *outputSize = 0;
  // The limit leaves room for one more 16-byte block before the size passes 32 bits.
  if (output == nullptr || outputSize == nullptr || (input == nullptr && size != 0) || size > UINT32_MAX - 16) {
    return 16;
  }
  Crypt::AesCbc* made = nullptr;
  if (const uint32_t status = Crypt::AesCbc::Create(&made, environment); status != 0) return status;
  const Owned<Crypt::AesCbc> aes(made);
  uint8_t secret[kAesKeySize];
  AesKey(secret);
  Crypt::AesKey* madeKey = nullptr;
  const uint32_t keyed = Crypt::AesKey::Create(&madeKey, aes.get(), secret, environment);
  std::memset(secret, 0, sizeof secret);
  if (keyed != 0) return keyed;
  const Owned<Crypt::AesKey> key(madeKey);

  const auto run = encrypt ? &Crypt::AesCbc::Encrypt : &Crypt::AesCbc::Decrypt;
  uint64_t needed = 0;
  // With a null output this call only reports the size needed.
  if (const uint32_t status = (aes.get()->*run)(key.get(), nullptr, 0, input, size, nullptr, &needed); status != 0) {
    return status;
  }
  // At least one byte is asked for, so an empty result still gives the caller a block to free.
  auto* out = static_cast<uint8_t*>(Alloc(environment, needed == 0 ? 1 : needed));
  if (out == nullptr) return 22;
  // Goes in as the room available and comes back as the bytes written, which is the size reported.
  uint64_t written = needed;
  if (const uint32_t status = (aes.get()->*run)(key.get(), nullptr, 0, input, size, out, &written); status != 0) {
    Free(environment, out);
    return status;
  }
  *output = out;
  *outputSize = written;
  return 0;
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
    // Low byte first: i = 1 and b = 2 put bits 16 to 23 of the second word into key[6].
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
