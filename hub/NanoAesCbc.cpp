/*
 * Holds one CNG AES provider, opened, checked and switched to CBC before a caller gets the object,
 * and ciphers whole buffers with a key passed on each call. Encrypt and Decrypt both go through
 * Run, which asks the provider for the size needed and then does the work on the key's own handle.
 * Nothing is carried from one call to the next, so a message has to fit in a single call.
 */
#include "hub/NanoAesCbc.h"

#include <cstring>
#include <new>
#include <string>

#include "hub/NanoAesKey.h"

namespace Z::Nano::Crypt {

uint32_t AesCbc::Create(AesCbc** object, Environment* environment) {
  if (object == nullptr) return 16;
  *object = nullptr;
  void* memory = Alloc(environment, sizeof(AesCbc));
  if (memory == nullptr) return 22;
  auto* made = new (memory) AesCbc(environment);
  // Open runs on a finished object so that Destroy can undo any failure: the destructor skips a
  // provider that did not open, and the memory still goes back to the environment.
  if (const uint32_t status = made->Open(); status != 0) {
    made->Destroy();
    return status;
  }
  *object = made;
  return 0;
}

AesCbc::~AesCbc() {
  if (algorithm_ != nullptr) Platform::BCryptCloseAlgorithmProvider(algorithm_, 0);
}

uint32_t AesCbc::Open() {
  if (Platform::BCryptOpenAlgorithmProvider(&algorithm_, Platform::kBCryptAesAlgorithm, nullptr, 0) != 0) {
    algorithm_ = nullptr;
    return 23;
  }
  uint32_t block = 0;
  uint32_t got = 0;
  if (Platform::BCryptGetProperty(algorithm_, Platform::kBCryptBlockLength, reinterpret_cast<uint8_t*>(&block),
                                  sizeof block, &got, 0) != 0 ||
      block != blockLength_) {
    return 23;
  }
  const auto* mode = reinterpret_cast<const uint8_t*>(Platform::kBCryptChainModeCbc);
  // The property takes bytes with the terminating zero included: a name of 15 units gives (15 + 1)
  // * 2 = 32.
  const auto modeSize =
      static_cast<uint32_t>((std::char_traits<char16_t>::length(Platform::kBCryptChainModeCbc) + 1) * sizeof(char16_t));
  // This has to come before any key is made, because a CNG key takes its chaining mode from the
  // provider when it is generated.
  if (Platform::BCryptSetProperty(algorithm_, Platform::kBCryptChainingMode, mode, modeSize, 0) != 0) return 23;
  return 0;
}

uint32_t AesCbc::Encrypt(const AesKey* key, const uint8_t* iv, uint64_t ivLength, const void* input,
                         uint64_t inputLength, void* output, uint64_t* length) {
  return Run(true, key, iv, ivLength, input, inputLength, output, length);
}

uint32_t AesCbc::Decrypt(const AesKey* key, const uint8_t* iv, uint64_t ivLength, const void* input,
                         uint64_t inputLength, void* output, uint64_t* length) {
  return Run(false, key, iv, ivLength, input, inputLength, output, length);
}

Platform::BCRYPT_ALG_HANDLE AesCbc::AlgorithmHandle() const { return algorithm_; }
uint64_t AesCbc::BlockLength() const { return blockLength_; }
uint64_t AesCbc::KeyLength() const { return keyLength_; }
Environment* AesCbc::GetEnvironment() const { return environment_; }

void AesCbc::Destroy() {
  // Copied out first, since members must not be read once the destructor has run.
  Environment* environment = environment_;
  this->~AesCbc();
  Free(environment, this);
}

// Sizes the result first, so that a short output is told apart from a failing cipher.
uint32_t AesCbc::Run(bool encrypt, const AesKey* key, const uint8_t* iv, uint64_t ivLength, const void* input,
                     uint64_t inputLength, void* output, uint64_t* length) {
  // Staying 16 below UINT32_MAX leaves room for the padding in a 32-bit size, so the longest input
  // is 4294967279 bytes. A null input passes with length 0, which encrypts to one block of
  // padding.
  if (key == nullptr || length == nullptr || (input == nullptr && inputLength != 0) ||
      inputLength > UINT32_MAX - blockLength_ || (iv != nullptr && ivLength != blockLength_)) {
    return 16;
  }
  Platform::BCRYPT_KEY_HANDLE handle = key->KeyHandle();
  if (handle == nullptr) return 17;
  const auto call = encrypt ? &Platform::BCryptEncrypt : &Platform::BCryptDecrypt;
  const auto* in = static_cast<const uint8_t*>(input);
  const auto size = static_cast<uint32_t>(inputLength);
  uint32_t needed = 0;
  // Encrypting 20 bytes needs 32, and so does encrypting 16, because PKCS#7 adds at least one
  // byte.
  if (call(handle, in, size, nullptr, nullptr, 0, nullptr, 0, &needed, Platform::kBCryptBlockPadding) != 0) return 23;
  if (output == nullptr) {
    *length = needed;
    return 0;
  }
  if (*length < needed) {
    *length = needed;
    return 6;
  }
  // The provider advances the chain it is given; the caller's stays as it was.
  uint8_t chain[16];
  if (iv != nullptr) std::memcpy(chain, iv, sizeof chain);
  uint32_t written = 0;
  // The provider is offered `needed` bytes even when the caller has more. Decryption can write
  // fewer, as the padding is dropped, so the size reported comes from `written`.
  if (call(handle, in, size, nullptr, iv != nullptr ? chain : nullptr, iv != nullptr ? sizeof chain : 0,
           static_cast<uint8_t*>(output), needed, &written, Platform::kBCryptBlockPadding) != 0) {
    return 23;
  }
  *length = written;
  return 0;
}

}  // namespace Z::Nano::Crypt
