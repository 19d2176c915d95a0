#pragma once
// An AES-128 key of an AesCbc algorithm object (NanoAesCbc.h) over the platform's CNG calls,
// living in a Nano environment with its key-object buffer. It can be carried out and back in
// as a CNG "OpaqueKeyBlob", which only the same system reads.
//
//   uint64_t size = 0;
//   key->Export(nullptr, &size);  // the size needed
//   ... allocate size bytes, Export into them; later other->Import(blob, size) ...
#include <cstdint>

#include "hub/NanoEnvironment.h"
#include "platform/Cryptography.h"

namespace Z::Nano::Crypt {

class AesCbc;

class AesKey final {
 public:
  inline static constexpr uint32_t kSecretSize = 16;

  // A key of the algorithm made from 16 bytes; without them the object holds no key until an
  // import gives it one. 0; 16 without `object` or `algorithm`, or the provider refused the
  // bytes; 22 no memory; 23 the provider would not tell its key-object length.
  static uint32_t Create(AesKey** object, AesCbc* algorithm, const uint8_t* secret, Environment* environment);

  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;

  // The operations keep their order.
  // Replaces the key by the one in an opaque blob, in a new key-object buffer; the old key and
  // buffer go only when it is taken. 0; 16 a null or 4 GiB blob; 22 no memory; 23 the provider
  // refused the blob (the old key stays).
  virtual uint32_t Import(const void* blob, uint64_t size);
  // The key as an opaque blob. `length` gives the capacity and receives the size written, or
  // without `output` the size needed. 0; 16 without `length`; 17 no key; 6 the capacity is short
  // (`length` then holds the size needed); 23 the provider failed.
  virtual uint32_t Export(void* output, uint64_t* length) const;
  // Null while the object holds no key.
  virtual Platform::BCRYPT_KEY_HANDLE KeyHandle() const;
  virtual uint32_t KeyObjectLength() const;
  virtual Environment* GetEnvironment() const;
  // Destroys the key and frees its buffer and the object in the environment.
  virtual void Destroy();

 private:
  AesKey(Environment* environment, AesCbc* algorithm) : environment_(environment), algorithm_(algorithm) {}
  ~AesKey();
  // A key from the 16 bytes in a new key-object buffer.
  uint32_t Generate(const uint8_t* secret);
  // Gives up the key and its buffer.
  void Drop();

  Environment* environment_;
  uint32_t keyObjectLength_ = 0;
  uint8_t* keyObject_ = nullptr;
  Platform::BCRYPT_KEY_HANDLE key_ = nullptr;
  AesCbc* algorithm_;
};

}  // namespace Z::Nano::Crypt
