/*
 * Offers the CNG calls for AES in CBC or ECB mode and for SHA-1 and SHA-256, with OpenSSL doing
 * the arithmetic. A provider is opened first; keys and hashes are then made from it and copy what
 * they need, so they do not refer to it afterwards. Handles are plain object pointers, told apart
 * by the magic number each object starts with. Keys and hashes live in the caller's buffer when
 * one is given and on the heap otherwise. Encryption and decryption share Crypt, which checks
 * sizes and carries the IV forward, and Run, which drives the cipher.
 */
#include "platform/Cryptography.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/CallFaults.h"

namespace Platform {
namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kAlgorithmMagic = 0x41455341;  // "AESA"
constexpr uint32_t kKeyMagic = 0x4145534B;        // "AESK"
constexpr uint32_t kHashMagic = 0x48415348;       // "HASH"
constexpr uint32_t kOpaqueBlobMagic = 0x4F534541;  // "AESO": then the u32 key size and the key
constexpr uint32_t kOpaqueBlobHeader = 8;

enum class Algorithm { kAes, kSha1, kSha256 };

// What a provider handle points at.
struct AlgorithmObject {
  uint32_t magic = kAlgorithmMagic;
  Algorithm algorithm = Algorithm::kAes;
  // The chaining mode for keys made later: each key takes its own copy, so changing it leaves
  // existing keys alone. False means CBC.
  bool ecb = false;
};

// Lives in the caller's hash-object buffer, as a CNG hash does; the digest state itself is
// OpenSSL's.
struct HashObject {
  uint32_t magic = kHashMagic;
  // True when the object came from the heap and must be deleted on destroy; false when it lies in
  // the caller's buffer.
  bool owned = false;
  // Once set, both more data and a second finish are refused.
  bool finished = false;
  uint32_t digestLength = 0;
  // Allocated by OpenSSL even when this object is in the caller's buffer, so BCryptDestroyHash
  // must be called in either case.
  EVP_MD_CTX* context = nullptr;
};

// Lives in the caller's key-object buffer, as a CNG key does.
struct KeyObject {
  uint32_t magic = kKeyMagic;
  bool ecb = false;
  bool owned = false;
  // Bytes of `secret` in use: 16, 24 or 32, as checked by BCryptGenerateSymmetricKey.
  uint32_t size = 0;
  uint8_t secret[32] = {};
};

// Works for a handle of another kind too, because magic is the first field of all three objects;
// it must stay first in each. A mismatch gives null, which callers turn into an invalid handle
// status.
AlgorithmObject* AsAlgorithm(void* object) {
  auto* algorithm = static_cast<AlgorithmObject*>(object);
  return algorithm != nullptr && algorithm->magic == kAlgorithmMagic ? algorithm : nullptr;
}

// Lets through AES providers only, so a key cannot be made from a hash provider.
AlgorithmObject* AsCipher(void* object) {
  AlgorithmObject* algorithm = AsAlgorithm(object);
  return algorithm != nullptr && algorithm->algorithm == Algorithm::kAes ? algorithm : nullptr;
}

KeyObject* AsKey(void* object) {
  auto* key = static_cast<KeyObject*>(object);
  return key != nullptr && key->magic == kKeyMagic ? key : nullptr;
}

HashObject* AsHash(void* object) {
  auto* hash = static_cast<HashObject*>(object);
  return hash != nullptr && hash->magic == kHashMagic ? hash : nullptr;
}

// Anything but SHA-1 counts as SHA-256, here and in DigestLengthOf, so callers must rule out kAes
// first.
const EVP_MD* DigestOf(Algorithm algorithm) { return algorithm == Algorithm::kSha1 ? EVP_sha1() : EVP_sha256(); }
uint32_t DigestLengthOf(Algorithm algorithm) { return algorithm == Algorithm::kSha1 ? 20 : 32; }

const EVP_CIPHER* CipherOf(const KeyObject& key) {
  switch (key.size) {
    case 16: return key.ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
    case 24: return key.ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
    // Stands for 32 bytes, the one other size a key can have.
    default: return key.ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
  }
}

// Answers in the CNG manner: the size is reported first, so a caller learns it from a null output
// (success) as well as from a buffer that is too small.
NTSTATUS PutU32(uint32_t value, uint8_t* output, uint32_t size, uint32_t* result) {
  if (result == nullptr) return kStatusInvalidParameter;
  *result = sizeof value;
  if (output == nullptr) return kStatusSuccess;
  if (size < sizeof value) return kStatusBufferTooSmall;
  std::memcpy(output, &value, sizeof value);
  return kStatusSuccess;
}

// Compares whole names with case significant; a null property matches nothing.
bool Named(const char16_t* property, const char16_t* name) {
  return property != nullptr && std::u16string_view(property) == std::u16string_view(name);
}

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One run of the cipher over the whole input; false when OpenSSL refuses (bad padding).
bool Run(const KeyObject& key, bool encrypt, bool padding, const uint8_t* input, uint32_t inputSize,
         const uint8_t* iv, std::vector<uint8_t>& out) {
  Context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return false;
  const uint8_t zero[kBlock] = {};
  // CBC without an IV from the caller starts from a block of zeros; ECB has no use for one.
  if (EVP_CipherInit_ex(context.get(), CipherOf(key), nullptr, key.secret, key.ecb ? nullptr : (iv ? iv : zero),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0) != 1) {
    return false;
  }
  // OpenSSL may write up to one block more than it was given, as when padding is added. The
  // surplus is cut off below once the true length is known.
  out.resize(inputSize + kBlock);
  int written = 0;
  int last = 0;
  // The final step writes after what the update produced: it emits the padded block when
  // encrypting, and checks and strips the padding when decrypting.
  if (EVP_CipherUpdate(context.get(), out.data(), &written, input, static_cast<int>(inputSize)) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1) {
    return false;
  }
  out.resize(static_cast<size_t>(written + last));
  return true;
}

// Checks the request, answers a size query, then runs the cipher into a buffer of its own, so
// input and output may be the same memory. `iv` and `output` change only after the run has
// succeeded and the result is known to fit.
NTSTATUS Crypt(bool encrypt, BCRYPT_KEY_HANDLE handle, const uint8_t* input, uint32_t inputSize, uint8_t* iv,
               uint32_t ivSize, uint8_t* output, uint32_t outputSize, uint32_t* result, uint32_t flags) {
  KeyObject* key = AsKey(handle);
  if (key == nullptr) return kStatusInvalidHandle;
  if (result == nullptr || (input == nullptr && inputSize != 0)) return kStatusInvalidParameter;
  // An IV must be exactly one block, and an ECB key refuses any.
  if (iv != nullptr && (key->ecb || ivSize != kBlock)) return kStatusInvalidParameter;
  const bool padding = (flags & kBCryptBlockPadding) != 0;
  // Only padded encryption can take a partial block.
  if ((!encrypt || !padding) && inputSize % kBlock != 0) return kStatusInvalidBufferSize;
  // Padding always adds at least one byte, so 20 bytes need 32 and a full 16 also need 32. For
  // decryption this is an upper bound: the plaintext length is unknown until the padding is
  // removed.
  const uint32_t needed = encrypt && padding ? (inputSize / kBlock + 1) * kBlock : inputSize;
  if (output == nullptr) {
    *result = needed;
    return kStatusSuccess;
  }
  if (encrypt && outputSize < needed) return kStatusBufferTooSmall;
  std::vector<uint8_t> out;
  if (!Run(*key, encrypt, padding, input, inputSize, iv, out)) return encrypt ? kStatusUnsuccessful : kStatusDataError;
  // Decryption is judged by its real length: 32 bytes of ciphertext holding 20 of plaintext fit a
  // 20-byte output.
  if (out.size() > outputSize) return kStatusBufferTooSmall;
  // Stores the last ciphertext block as the next IV, so a following call continues the CBC chain:
  // the end of the output when encrypting, the end of the input when decrypting. It must come
  // before the copy to `output`, which may overwrite that input. The size test also keeps an empty
  // input from being read.
  if (iv != nullptr && inputSize >= kBlock) {
    std::memcpy(iv, (encrypt ? out.data() + out.size() : input + inputSize) - kBlock, kBlock);
  }
  if (!out.empty()) std::memcpy(output, out.data(), out.size());
  *result = static_cast<uint32_t>(out.size());
  return kStatusSuccess;
}

}  // namespace

// Picks the algorithm by its exact name and clears the handle before anything that can still fail,
// so a later failure leaves null there. Naming a specific implementation gives the not found
// status.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char16_t* algorithmId,
                                     const char16_t* implementation, uint32_t flags) {
  if (algorithm == nullptr || algorithmId == nullptr || flags != 0) return kStatusInvalidParameter;
  *algorithm = nullptr;
  // The planned error is returned unchanged as the NTSTATUS, here and in the other calls, so a
  // plan must carry a status value.
  if (const uint32_t error = CallFaults::Check("BCryptOpenAlgorithmProvider")) return static_cast<NTSTATUS>(error);
  if (implementation != nullptr) return kStatusNotFound;
  const std::u16string_view name(algorithmId);
  Algorithm kind = Algorithm::kAes;
  if (name == kBCryptSha1Algorithm) {
    kind = Algorithm::kSha1;
  } else if (name == kBCryptSha256Algorithm) {
    kind = Algorithm::kSha256;
  } else if (name != kBCryptAesAlgorithm) {
    return kStatusNotFound;
  }
  auto* object = new (std::nothrow) AlgorithmObject();
  if (object == nullptr) return kStatusNoMemory;
  object->algorithm = kind;
  *algorithm = object;
  return kStatusSuccess;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, uint32_t) {
  AlgorithmObject* object = AsAlgorithm(algorithm);
  if (object == nullptr) return kStatusInvalidHandle;
  // Cleared before the delete, so the object no longer carries a valid provider mark when its
  // memory is given back.
  object->magic = 0;
  delete object;
  return kStatusSuccess;
}

// Tries the handle as a provider, then as a key; a hash handle is refused as invalid. What a
// provider answers depends on its kind: object and digest length for a hash, object length, block
// length and chaining mode for AES.
NTSTATUS BCryptGetProperty(void* object, const char16_t* property, uint8_t* output, uint32_t size,
                           uint32_t* result, uint32_t) {
  if (const uint32_t error = CallFaults::Check("BCryptGetProperty")) return static_cast<NTSTATUS>(error);
  if (AlgorithmObject* algorithm = AsAlgorithm(object)) {
    if (algorithm->algorithm != Algorithm::kAes) {
      // The size BCryptCreateHash demands of a caller's buffer; the key's object length below does
      // the same for BCryptGenerateSymmetricKey.
      if (Named(property, kBCryptObjectLength)) return PutU32(sizeof(HashObject), output, size, result);
      if (Named(property, kBCryptHashLength)) return PutU32(DigestLengthOf(algorithm->algorithm), output, size, result);
      return kStatusNotSupported;
    }
    if (Named(property, kBCryptObjectLength)) return PutU32(sizeof(KeyObject), output, size, result);
    if (Named(property, kBCryptBlockLength)) return PutU32(kBlock, output, size, result);
    if (Named(property, kBCryptChainingMode)) {
      if (result == nullptr) return kStatusInvalidParameter;
      // The size is in bytes and counts the terminator: a name of 15 units reports 32.
      const std::u16string_view mode = algorithm->ecb ? kBCryptChainModeEcb : kBCryptChainModeCbc;
      *result = static_cast<uint32_t>((mode.size() + 1) * sizeof(char16_t));
      if (output == nullptr) return kStatusSuccess;
      if (size < *result) return kStatusBufferTooSmall;
      std::memcpy(output, mode.data(), mode.size() * sizeof(char16_t));
      // Written separately, because the view's length leaves the terminator out.
      std::memset(output + mode.size() * sizeof(char16_t), 0, sizeof(char16_t));
      return kStatusSuccess;
    }
    return kStatusNotSupported;
  }
  if (AsKey(object) != nullptr) {
    if (Named(property, kBCryptBlockLength)) return PutU32(kBlock, output, size, result);
    return kStatusNotSupported;
  }
  return kStatusInvalidHandle;
}

// Changes just the chaining mode of an AES provider. Key handles are refused, as a key's mode is
// fixed when it is made.
NTSTATUS BCryptSetProperty(void* object, const char16_t* property, const uint8_t* input, uint32_t size, uint32_t) {
  AlgorithmObject* algorithm = AsAlgorithm(object);
  if (algorithm == nullptr) return kStatusInvalidHandle;
  if (algorithm->algorithm != Algorithm::kAes || !Named(property, kBCryptChainingMode)) return kStatusNotSupported;
  if (input == nullptr || size < sizeof(char16_t) || size % sizeof(char16_t) != 0) return kStatusInvalidParameter;
  std::u16string mode(size / sizeof(char16_t), u'\0');
  // Copied as bytes, since the caller's buffer need not be aligned for UTF-16 units.
  std::memcpy(mode.data(), input, size);
  // Cuts at the first terminator, so the name matches whether or not `size` counted it.
  if (const size_t nul = mode.find(u'\0'); nul != std::u16string::npos) mode.resize(nul);
  if (mode == kBCryptChainModeCbc) {
    algorithm->ecb = false;
  } else if (mode == kBCryptChainModeEcb) {
    algorithm->ecb = true;
  } else {
    return kStatusNotSupported;
  }
  return kStatusSuccess;
}

// Copies the secret and the provider's current mode into a new key, so the caller may drop the
// secret and close the provider afterwards.
NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, uint8_t* keyObject,
                                    uint32_t keyObjectSize, const uint8_t* secret, uint32_t secretSize, uint32_t) {
  AlgorithmObject* provider = AsCipher(algorithm);
  if (provider == nullptr) return kStatusInvalidHandle;
  if (key == nullptr || secret == nullptr) return kStatusInvalidParameter;
  *key = nullptr;
  if (secretSize != 16 && secretSize != 24 && secretSize != 32) return kStatusInvalidParameter;
  if (keyObject != nullptr && keyObjectSize < sizeof(KeyObject)) return kStatusBufferTooSmall;
  // Built in place in the caller's buffer, which must then stay where it is until
  // BCryptDestroyKey.
  KeyObject* made = keyObject != nullptr ? new (keyObject) KeyObject() : new (std::nothrow) KeyObject();
  if (made == nullptr) return kStatusNoMemory;
  made->owned = keyObject == nullptr;
  made->ecb = provider->ecb;
  made->size = secretSize;
  std::memcpy(made->secret, secret, secretSize);
  *key = made;
  return kStatusSuccess;
}

// Unpacks the blob that BCryptExportKey writes and hands the secret to BCryptGenerateSymmetricKey,
// which checks the key size and buffer. The blob records no chaining mode, so the key takes the
// mode of the provider it is imported with.
NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, const char16_t* blobType,
                         BCRYPT_KEY_HANDLE* key, uint8_t* keyObject, uint32_t keyObjectSize, const uint8_t* input,
                         uint32_t inputSize, uint32_t flags) {
  if (AsCipher(algorithm) == nullptr) return kStatusInvalidHandle;
  if (key == nullptr || importKey != nullptr || flags != 0 || (input == nullptr && inputSize != 0)) {
    return kStatusInvalidParameter;
  }
  *key = nullptr;
  if (!Named(blobType, kBCryptOpaqueKeyBlob)) return kStatusNotSupported;
  if (const uint32_t error = CallFaults::Check("BCryptImportKey")) return static_cast<NTSTATUS>(error);
  uint32_t magic = 0, size = 0;
  // A blob too short for its header leaves magic at 0 and fails the test below.
  if (inputSize >= kOpaqueBlobHeader) {
    std::memcpy(&magic, input, sizeof magic);
    std::memcpy(&size, input + sizeof magic, sizeof size);
  }
  // The length must match exactly: a 16-byte key makes a blob of 24 bytes.
  if (magic != kOpaqueBlobMagic || inputSize != kOpaqueBlobHeader + size) return kStatusInvalidParameter;
  return BCryptGenerateSymmetricKey(algorithm, key, keyObject, keyObjectSize, input + kOpaqueBlobHeader, size, 0);
}

NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE exportKey, const char16_t* blobType, uint8_t* output,
                         uint32_t outputSize, uint32_t* result, uint32_t flags) {
  KeyObject* object = AsKey(key);
  if (object == nullptr) return kStatusInvalidHandle;
  if (result == nullptr || exportKey != nullptr || flags != 0) return kStatusInvalidParameter;
  if (!Named(blobType, kBCryptOpaqueKeyBlob)) return kStatusNotSupported;
  if (const uint32_t error = CallFaults::Check("BCryptExportKey")) return static_cast<NTSTATUS>(error);
  *result = kOpaqueBlobHeader + object->size;
  if (output == nullptr) return kStatusSuccess;
  // The needed size is already in *result, so the caller can retry with a larger buffer.
  if (outputSize < *result) return kStatusBufferTooSmall;
  // Magic and size go out in the machine's byte order, as BCryptImportKey reads them back.
  std::memcpy(output, &kOpaqueBlobMagic, sizeof kOpaqueBlobMagic);
  std::memcpy(output + sizeof kOpaqueBlobMagic, &object->size, sizeof object->size);
  std::memcpy(output + kOpaqueBlobHeader, object->secret, object->size);
  return kStatusSuccess;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
  KeyObject* object = AsKey(key);
  if (object == nullptr) return kStatusInvalidHandle;
  const bool owned = object->owned;
  // The key's bytes do not outlive it in the caller's buffer.
  std::memset(object->secret, 0, sizeof object->secret);
  // In a caller's buffer the bytes remain after this call, and the cleared magic makes a second
  // use of the handle fail.
  object->magic = 0;
  if (owned) delete object;
  return kStatusSuccess;
}

// Updates `iv` in place, so a long input can be encrypted in several calls that pass the same IV
// buffer; padding belongs to the last of them.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, const uint8_t* input, uint32_t inputSize, void*, uint8_t* iv,
                       uint32_t ivSize, uint8_t* output, uint32_t outputSize, uint32_t* result, uint32_t flags) {
  return Crypt(true, key, input, inputSize, iv, ivSize, output, outputSize, result, flags);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, const uint8_t* input, uint32_t inputSize, void*, uint8_t* iv,
                       uint32_t ivSize, uint8_t* output, uint32_t outputSize, uint32_t* result, uint32_t flags) {
  return Crypt(false, key, input, inputSize, iv, ivSize, output, outputSize, result, flags);
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, uint8_t* hashObject,
                          uint32_t hashObjectSize, const uint8_t* secret, uint32_t secretSize, uint32_t flags) {
  AlgorithmObject* provider = AsAlgorithm(algorithm);
  if (provider == nullptr) return kStatusInvalidHandle;
  if (hash == nullptr || flags != 0) return kStatusInvalidParameter;
  *hash = nullptr;
  // A secret would ask for a keyed hash, which is not offered; AES providers are refused here as
  // well.
  if (provider->algorithm == Algorithm::kAes || secret != nullptr || secretSize != 0) return kStatusNotSupported;
  if (hashObject != nullptr && hashObjectSize < sizeof(HashObject)) return kStatusBufferTooSmall;
  if (const uint32_t error = CallFaults::Check("BCryptCreateHash")) return static_cast<NTSTATUS>(error);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return kStatusNoMemory;
  if (EVP_DigestInit_ex(context, DigestOf(provider->algorithm), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return kStatusUnsuccessful;
  }
  // From here the digest context needs an owner: a failed allocation must free it by hand, while
  // success passes it to the object.
  HashObject* made = hashObject != nullptr ? new (hashObject) HashObject() : new (std::nothrow) HashObject();
  if (made == nullptr) {
    EVP_MD_CTX_free(context);
    return kStatusNoMemory;
  }
  made->owned = hashObject == nullptr;
  made->digestLength = DigestLengthOf(provider->algorithm);
  made->context = context;
  *hash = made;
  return kStatusSuccess;
}

// May be called repeatedly; the digest covers the pieces in call order. An empty piece is accepted
// and skips OpenSSL.
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const uint8_t* input, uint32_t inputSize, uint32_t) {
  HashObject* object = AsHash(hash);
  if (object == nullptr) return kStatusInvalidHandle;
  if ((input == nullptr && inputSize != 0) || object->finished) return kStatusInvalidParameter;
  if (const uint32_t error = CallFaults::Check("BCryptHashData")) return static_cast<NTSTATUS>(error);
  if (inputSize != 0 && EVP_DigestUpdate(object->context, input, inputSize) != 1) return kStatusUnsuccessful;
  return kStatusSuccess;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, uint8_t* output, uint32_t outputSize, uint32_t) {
  HashObject* object = AsHash(hash);
  if (object == nullptr) return kStatusInvalidHandle;
  // The size must equal the digest length, 20 for SHA-1 or 32 for SHA-256; a larger buffer is
  // refused too.
  if (output == nullptr || outputSize != object->digestLength || object->finished) return kStatusInvalidParameter;
  if (const uint32_t error = CallFaults::Check("BCryptFinishHash")) return static_cast<NTSTATUS>(error);
  // Set after the planned failure, which leaves the hash usable, but before the digest is
  // finished, so a failure inside OpenSSL still closes the object.
  object->finished = true;
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(object->context, output, &written) != 1) return kStatusUnsuccessful;
  return kStatusSuccess;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  HashObject* object = AsHash(hash);
  if (object == nullptr) return kStatusInvalidHandle;
  // Freed whoever owns the object's memory; `owned` decides only about the object itself.
  EVP_MD_CTX_free(object->context);
  object->context = nullptr;
  object->magic = 0;
  if (object->owned) delete object;
  return kStatusSuccess;
}

}  // namespace Platform
