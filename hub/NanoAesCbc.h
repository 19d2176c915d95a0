#pragma once
// AES-128 in CBC mode with PKCS#7 padding over the platform's CNG calls: the algorithm object
// beneath the AES buffer helpers, living in a Nano environment. Keys (NanoAesKey.h) are made
// for it and must be destroyed before it.
//
//   Crypt::AesCbc* aes = nullptr;
//   Crypt::AesKey* key = nullptr;
//   if (Crypt::AesCbc::Create(&aes, env) == 0 && Crypt::AesKey::Create(&key, aes, secret, env) == 0) {
//     uint64_t size = 0;
//     aes->Encrypt(key, nullptr, 0, plain, plainSize, nullptr, &size);  // the size needed
//     ... allocate size bytes, then Encrypt again into them ...
//   }
//   if (key != nullptr) key->Destroy();
//   if (aes != nullptr) aes->Destroy();
#include <cstdint>

#include "hub/NanoEnvironment.h"
#include "platform/Cryptography.h"

namespace Z::Nano::Crypt {

class AesKey;

class AesCbc final {
 public:
  // A new object in the environment, its provider open, a block length of 16 checked and CBC
  // chaining set. 0; 16 without `object`; 22 no memory; 23 the provider refused.
  static uint32_t Create(AesCbc** object, Environment* environment);

  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;

  // The operations keep their order. Without `iv` the chain starts from a zero value; an iv of
  // BlockLength bytes is read, never changed. `length` gives the output's capacity and
  // receives the size produced, or without `output` the size needed. 0; 16 a null argument, an
  // iv of another length or an input of 4 GiB or more; 17 a key without a key; 6 the capacity
  // is short (`length` then holds the size needed); 23 the cipher failed (decryption: not whole
  // blocks, or bad padding).
  virtual uint32_t Encrypt(const AesKey* key, const uint8_t* iv, uint64_t ivLength, const void* input,
                           uint64_t inputLength, void* output, uint64_t* length);
  virtual uint32_t Decrypt(const AesKey* key, const uint8_t* iv, uint64_t ivLength, const void* input,
                           uint64_t inputLength, void* output, uint64_t* length);
  virtual Platform::BCRYPT_ALG_HANDLE AlgorithmHandle() const;
  virtual uint64_t BlockLength() const;
  virtual uint64_t KeyLength() const;
  virtual Environment* GetEnvironment() const;
  // Closes the provider and frees the object in its environment.
  virtual void Destroy();

 private:
  explicit AesCbc(Environment* environment) : environment_(environment) {}
  ~AesCbc();
  // The provider, its block length checked and CBC chaining set.
  uint32_t Open();
  // Encrypt or Decrypt.
  uint32_t Run(bool encrypt, const AesKey* key, const uint8_t* iv, uint64_t ivLength, const void* input,
               uint64_t inputLength, void* output, uint64_t* length);

  Environment* environment_;
  uint64_t blockLength_ = 16;
  uint64_t keyLength_ = 16;
  Platform::BCRYPT_ALG_HANDLE algorithm_ = nullptr;
};

}  // namespace Z::Nano::Crypt
