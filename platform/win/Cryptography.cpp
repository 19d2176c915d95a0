/*
 * Checks calls against the narrower set the kit supports, then passes them to the system's CNG
 * functions, so the handles are the system's own and no state is kept here. An algorithm is opened
 * first, keys and hashes are made from it, and the caller destroys those before closing it.
 * Refusals are NTSTATUS values, zero being success. Several calls also ask CallFaults for an error
 * to inject before the system is reached.
 */
#include "platform/Cryptography.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/CallFaults.h"
#include "platform/win/Win32.h"

#include <bcrypt.h>

namespace Platform {
namespace {

// ULONG and uint32_t are both 32 bits wide on Windows but distinct types, so the pointer needs a
// cast.
ULONG* Ulong(uint32_t* value) { return reinterpret_cast<ULONG*>(value); }

// Compares the text, not the address, and minds case. A null property matches no name, so callers
// fall into their "not supported" answer without a null test of their own.
bool Named(const char16_t* property, const char16_t* name) {
  return property != nullptr && std::u16string_view(property) == std::u16string_view(name);
}

// The chaining modes the kit offers, whatever else the system has.
bool KnownMode(const uint8_t* input, uint32_t size) {
  if (size < sizeof(char16_t) || size % sizeof(char16_t) != 0) return false;
  // Copied out because the bytes need not be aligned for char16_t.
  std::u16string mode(size / sizeof(char16_t), u'\0');
  std::memcpy(mode.data(), input, size);
  // The size may or may not count the terminator: a 15-character name arrives as 30 bytes or as
  // 32, and cutting at the first NUL makes both compare equal.
  if (const size_t nul = mode.find(u'\0'); nul != std::u16string::npos) mode.resize(nul);
  return mode == kBCryptChainModeCbc || mode == kBCryptChainModeEcb;
}

// Some systems (Wine) keep the key elsewhere and take any buffer; the kit's callers size it.
NTSTATUS CheckKeyObjectSize(BCRYPT_ALG_HANDLE algorithm, uint32_t keyObjectSize) {
  // The needed size is asked of the algorithm handle, since no key exists yet. A failed query is
  // returned as it is.
  uint32_t needed = 0, got = 0;
  if (const NTSTATUS status = ::BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&needed),
                                                  sizeof needed, Ulong(&got), 0)) {
    return status;
  }
  // An exact fit passes: if 600 bytes are needed, 599 is too small and 600 succeeds.
  return keyObjectSize < needed ? kStatusBufferTooSmall : kStatusSuccess;
}

}  // namespace

// The kit offers AES, SHA-1 and SHA-256 from the default implementation only, as the emulated
// system does.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char16_t* algorithmId,
                                     const char16_t* implementation, uint32_t flags) {
  // Nonzero flags are refused, which also rules out opening a provider for HMAC. Once past this
  // test the handle is cleared, so a later refusal leaves the caller with null.
  if (algorithm == nullptr || algorithmId == nullptr || flags != 0) return kStatusInvalidParameter;
  *algorithm = nullptr;
  // The injected error is an NTSTATUS carried as unsigned; the cast keeps its bits, so 0xC0000001
  // comes out negative, as failures do.
  if (const uint32_t error = CallFaults::Check("BCryptOpenAlgorithmProvider")) return static_cast<NTSTATUS>(error);
  const std::u16string_view name(algorithmId);
  // Naming an implementation is refused even for a supported algorithm, and the algorithm names
  // must match exactly, case included.
  if (implementation != nullptr ||
      (name != kBCryptAesAlgorithm && name != kBCryptSha1Algorithm && name != kBCryptSha256Algorithm)) {
    return kStatusNotFound;
  }
  return ::BCryptOpenAlgorithmProvider(algorithm, Win::W(algorithmId), nullptr, 0);
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, uint32_t flags) {
  if (algorithm == nullptr) return kStatusInvalidHandle;
  return ::BCryptCloseAlgorithmProvider(algorithm, flags);
}

// Only the properties the kit offers; the system has more.
NTSTATUS BCryptGetProperty(void* object, const char16_t* property, uint8_t* output, uint32_t size,
                           uint32_t* result, uint32_t flags) {
  if (object == nullptr) return kStatusInvalidHandle;
  // Required even when output is null, because a size query has nowhere else to put its answer.
  if (result == nullptr) return kStatusInvalidParameter;
  if (const uint32_t error = CallFaults::Check("BCryptGetProperty")) return static_cast<NTSTATUS>(error);
  // One list serves every kind of object; whether this particular handle has the property is left
  // to the system.
  if (!Named(property, kBCryptObjectLength) && !Named(property, kBCryptBlockLength) &&
      !Named(property, kBCryptChainingMode) && !Named(property, kBCryptHashLength)) {
    return kStatusNotSupported;
  }
  return ::BCryptGetProperty(object, Win::W(property), output, size, Ulong(result), flags);
}

NTSTATUS BCryptSetProperty(void* object, const char16_t* property, const uint8_t* input, uint32_t size,
                           uint32_t flags) {
  if (object == nullptr) return kStatusInvalidHandle;
  if (!Named(property, kBCryptChainingMode)) return kStatusNotSupported;
  // A malformed value is an invalid parameter, while a well-formed mode the kit lacks is not
  // supported. KnownMode repeats the size rule but cannot tell the two apart, so this test has to
  // come first.
  if (input == nullptr || size < sizeof(char16_t) || size % sizeof(char16_t) != 0) return kStatusInvalidParameter;
  if (!KnownMode(input, size)) return kStatusNotSupported;
  // The system's prototype takes a non-const pointer although the value is only input.
  return ::BCryptSetProperty(object, Win::W(property), const_cast<uint8_t*>(input), size, flags);
}

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, uint8_t* keyObject,
                                    uint32_t keyObjectSize, const uint8_t* secret, uint32_t secretSize,
                                    uint32_t flags) {
  if (algorithm == nullptr) return kStatusInvalidHandle;
  if (key == nullptr || secret == nullptr) return kStatusInvalidParameter;
  *key = nullptr;
  // AES keys of 128, 192 and 256 bits, counted in bytes.
  if (secretSize != 16 && secretSize != 24 && secretSize != 32) return kStatusInvalidParameter;
  // With a null key object the system allocates the memory itself and there is no size to check. A
  // buffer given here must stay alive until BCryptDestroyKey.
  if (keyObject != nullptr) {
    if (const NTSTATUS status = CheckKeyObjectSize(algorithm, keyObjectSize)) return status;
  }
  return ::BCryptGenerateSymmetricKey(algorithm, key, keyObject, keyObjectSize, const_cast<uint8_t*>(secret),
                                      secretSize, flags);
}

// Opaque blobs only: they are all the kit exchanges, and the system reads them back alone.
NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, const char16_t* blobType,
                         BCRYPT_KEY_HANDLE* key, uint8_t* keyObject, uint32_t keyObjectSize, const uint8_t* input,
                         uint32_t inputSize, uint32_t flags) {
  if (algorithm == nullptr) return kStatusInvalidHandle;
  // A wrapping key is refused, so the blob is always read as it stands.
  if (key == nullptr || importKey != nullptr || flags != 0 || (input == nullptr && inputSize != 0)) {
    return kStatusInvalidParameter;
  }
  *key = nullptr;
  if (!Named(blobType, kBCryptOpaqueKeyBlob)) return kStatusNotSupported;
  if (const uint32_t error = CallFaults::Check("BCryptImportKey")) return static_cast<NTSTATUS>(error);
  // The same rule for the buffer as in BCryptGenerateSymmetricKey.
  if (keyObject != nullptr) {
    if (const NTSTATUS status = CheckKeyObjectSize(algorithm, keyObjectSize)) return status;
  }
  return ::BCryptImportKey(algorithm, nullptr, Win::W(blobType), key, keyObject, keyObjectSize,
                           const_cast<uint8_t*>(input), inputSize, 0);
}

NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE exportKey, const char16_t* blobType, uint8_t* output,
                         uint32_t outputSize, uint32_t* result, uint32_t flags) {
  if (key == nullptr) return kStatusInvalidHandle;
  if (result == nullptr || exportKey != nullptr || flags != 0) return kStatusInvalidParameter;
  if (!Named(blobType, kBCryptOpaqueKeyBlob)) return kStatusNotSupported;
  if (const uint32_t error = CallFaults::Check("BCryptExportKey")) return static_cast<NTSTATUS>(error);
  // A null output asks for the size alone, so outputSize is ignored. Clearing the result first
  // lets the test below tell a size the system wrote from the caller's old value: "too small" with
  // 600 becomes success, with 0 it stays a failure.
  if (output == nullptr) {
    *result = 0;
    const NTSTATUS status = ::BCryptExportKey(key, nullptr, Win::W(blobType), nullptr, 0, Ulong(result), 0);
    // Some systems (Wine) answer the size query as a short buffer, with the size.
    return status == kStatusBufferTooSmall && *result != 0 ? kStatusSuccess : status;
  }
  // With a real buffer, "too small" is passed on as the failure it is.
  return ::BCryptExportKey(key, nullptr, Win::W(blobType), output, outputSize, Ulong(result), 0);
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
  if (key == nullptr) return kStatusInvalidHandle;
  return ::BCryptDestroyKey(key);
}

// In CBC mode the system updates iv in place, so a caller who needs the starting vector again must
// keep a copy.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, const uint8_t* input, uint32_t inputSize, void* paddingInfo,
                       uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize, uint32_t* result,
                       uint32_t flags) {
  if (key == nullptr) return kStatusInvalidHandle;
  if (result == nullptr || (input == nullptr && inputSize != 0)) return kStatusInvalidParameter;
  return ::BCryptEncrypt(key, const_cast<uint8_t*>(input), inputSize, paddingInfo, iv, ivSize, output, outputSize,
                         Ulong(result), flags);
}

// Needs the vector that encryption started with, not the one it left behind. With block padding
// the result can be smaller than the input: 16 bytes holding a 5-byte text give 5.
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, const uint8_t* input, uint32_t inputSize, void* paddingInfo,
                       uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize, uint32_t* result,
                       uint32_t flags) {
  if (key == nullptr) return kStatusInvalidHandle;
  if (result == nullptr || (input == nullptr && inputSize != 0)) return kStatusInvalidParameter;
  return ::BCryptDecrypt(key, const_cast<uint8_t*>(input), inputSize, paddingInfo, iv, ivSize, output, outputSize,
                         Ulong(result), flags);
}

// Plain hashes only: the kit never asks for an HMAC.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, uint8_t* hashObject,
                          uint32_t hashObjectSize, const uint8_t* secret, uint32_t secretSize, uint32_t flags) {
  if (algorithm == nullptr) return kStatusInvalidHandle;
  if (hash == nullptr || flags != 0) return kStatusInvalidParameter;
  *hash = nullptr;
  // Either a secret or a nonzero size counts as asking for a keyed hash; the handle is already
  // null by then.
  if (secret != nullptr || secretSize != 0) return kStatusNotSupported;
  if (const uint32_t error = CallFaults::Check("BCryptCreateHash")) return static_cast<NTSTATUS>(error);
  return ::BCryptCreateHash(algorithm, hash, hashObject, hashObjectSize, nullptr, 0, 0);
}

// May be called repeatedly; the digest depends on the bytes in order, not on how they were split.
// Null input is accepted when its size is zero.
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const uint8_t* input, uint32_t inputSize, uint32_t flags) {
  if (hash == nullptr) return kStatusInvalidHandle;
  if (input == nullptr && inputSize != 0) return kStatusInvalidParameter;
  if (const uint32_t error = CallFaults::Check("BCryptHashData")) return static_cast<NTSTATUS>(error);
  return ::BCryptHashData(hash, const_cast<uint8_t*>(input), inputSize, flags);
}

// The system expects outputSize to be the exact digest length, 32 for SHA-256, which
// BCryptGetProperty reports under kBCryptHashLength. Since creation refuses flags, no hash is
// reusable: after this it can only be destroyed.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, uint8_t* output, uint32_t outputSize, uint32_t flags) {
  if (hash == nullptr) return kStatusInvalidHandle;
  if (output == nullptr) return kStatusInvalidParameter;
  if (const uint32_t error = CallFaults::Check("BCryptFinishHash")) return static_cast<NTSTATUS>(error);
  return ::BCryptFinishHash(hash, output, outputSize, flags);
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  if (hash == nullptr) return kStatusInvalidHandle;
  return ::BCryptDestroyHash(hash);
}

}  // namespace Platform
