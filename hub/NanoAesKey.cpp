/*
 * Ties a CNG key handle to the buffer the provider keeps that key's state in, and replaces or
 * releases the two together. Create learns the buffer length from the algorithm object, and both
 * ways of getting a key, from raw bytes or from an opaque blob, allocate that much. The algorithm
 * object is borrowed and used again by each import, so it must outlive this one.
 */
#include "hub/NanoAesKey.h"

#include <new>

#include "hub/NanoAesCbc.h"

namespace Z::Nano::Crypt {

uint32_t AesKey::Create(AesKey** object, AesCbc* algorithm, const uint8_t* secret, Environment* environment) {
  if (object == nullptr) return 16;
  *object = nullptr;
  if (algorithm == nullptr) return 16;
  void* memory = Alloc(environment, sizeof(AesKey));
  if (memory == nullptr) return 22;
  auto* made = new (memory) AesKey(environment, algorithm);
  uint32_t got = 0;
  // Asked before any key is made, since Generate and Import size their buffers by it.
  if (Platform::BCryptGetProperty(algorithm->AlgorithmHandle(), Platform::kBCryptObjectLength,
                                  reinterpret_cast<uint8_t*>(&made->keyObjectLength_), sizeof made->keyObjectLength_,
                                  &got, 0) != 0) {
    made->Destroy();
    return 23;
  }
  if (secret != nullptr) {
    if (const uint32_t status = made->Generate(secret); status != 0) {
      // Destroy copes with a half-made object: Drop skips a null key, and Free ignores a null
      // buffer.
      made->Destroy();
      return status;
    }
  }
  *object = made;
  return 0;
}

AesKey::~AesKey() { Drop(); }

uint32_t AesKey::Generate(const uint8_t* secret) {
  // Expects an object without a key, as the old buffer pointer is overwritten unfreed. A reported
  // length of 0 still allocates one byte, so a zero size is not passed to Alloc.
  keyObject_ = static_cast<uint8_t*>(Alloc(environment_, keyObjectLength_ == 0 ? 1 : keyObjectLength_));
  if (keyObject_ == nullptr) return 22;
  if (Platform::BCryptGenerateSymmetricKey(algorithm_->AlgorithmHandle(), &key_, keyObject_, keyObjectLength_, secret,
                                           kSecretSize, 0) != 0) {
    Drop();
    return 16;
  }
  return 0;
}

void AesKey::Drop() {
  // The key goes before its buffer because the provider still uses that memory until the handle is
  // destroyed. Both members end up null, so a second Drop does nothing.
  if (key_ != nullptr) Platform::BCryptDestroyKey(key_);
  key_ = nullptr;
  Free(environment_, keyObject_);
  keyObject_ = nullptr;
}

uint32_t AesKey::Import(const void* blob, uint64_t size) {
  if (blob == nullptr || size > UINT32_MAX) return 16;
  auto* buffer = static_cast<uint8_t*>(Alloc(environment_, keyObjectLength_ == 0 ? 1 : keyObjectLength_));
  if (buffer == nullptr) return 22;
  // The new key is built in locals, so each failure return leaves key_ and keyObject_ as they
  // were.
  Platform::BCRYPT_KEY_HANDLE made = nullptr;
  if (Platform::BCryptImportKey(algorithm_->AlgorithmHandle(), nullptr, Platform::kBCryptOpaqueKeyBlob, &made, buffer,
                                keyObjectLength_, static_cast<const uint8_t*>(blob), static_cast<uint32_t>(size),
                                0) != 0) {
    Free(environment_, buffer);
    return 23;
  }
  // From here nothing can fail. Handles fetched earlier through KeyHandle become invalid.
  Drop();
  key_ = made;
  keyObject_ = buffer;
  return 0;
}

// Sizes the blob first, so that a short output is told apart from a failing provider.
uint32_t AesKey::Export(void* output, uint64_t* length) const {
  if (length == nullptr) return 16;
  if (key_ == nullptr) return 17;
  uint32_t needed = 0;
  if (Platform::BCryptExportKey(key_, nullptr, Platform::kBCryptOpaqueKeyBlob, nullptr, 0, &needed, 0) != 0) return 23;
  if (output == nullptr) {
    *length = needed;
    return 0;
  }
  // With a capacity of 10 and a larger blob, nothing is written and the caller can retry with the
  // size now in `length`.
  if (*length < needed) {
    *length = needed;
    return 6;
  }
  uint32_t written = 0;
  if (Platform::BCryptExportKey(key_, nullptr, Platform::kBCryptOpaqueKeyBlob, static_cast<uint8_t*>(output), needed,
                                &written, 0) != 0) {
    return 23;
  }
  *length = written;
  return 0;
}

Platform::BCRYPT_KEY_HANDLE AesKey::KeyHandle() const { return key_; }
uint32_t AesKey::KeyObjectLength() const { return keyObjectLength_; }
Environment* AesKey::GetEnvironment() const { return environment_; }

void AesKey::Destroy() {
  // Read before the destructor ends the object's lifetime; the free below still needs it.
  Environment* environment = environment_;
  this->~AesKey();
  Free(environment, this);
}

}  // namespace Z::Nano::Crypt
