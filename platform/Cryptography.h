#pragma once
#include <cstdint>

#include "platform/Native.h"

// Symmetric ciphers and hashes in the shape of the Windows CNG calls the kit makes: the AES,
// SHA-1 and SHA-256 algorithm providers, their properties, keys made from raw bytes, block
// encryption and decryption in ECB or CBC chaining with optional PKCS#7 block padding, and plain
// (not keyed) hashing. Every call answers an NTSTATUS.
namespace Platform {

using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

inline constexpr const char16_t* kBCryptAesAlgorithm = u"AES";
inline constexpr const char16_t* kBCryptSha1Algorithm = u"SHA1";
inline constexpr const char16_t* kBCryptSha256Algorithm = u"SHA256";
inline constexpr const char16_t* kBCryptObjectLength = u"ObjectLength";
inline constexpr const char16_t* kBCryptHashLength = u"HashDigestLength";
inline constexpr const char16_t* kBCryptBlockLength = u"BlockLength";
inline constexpr const char16_t* kBCryptChainingMode = u"ChainingMode";
inline constexpr const char16_t* kBCryptChainModeCbc = u"ChainingModeCBC";
inline constexpr const char16_t* kBCryptChainModeEcb = u"ChainingModeECB";
inline constexpr const char16_t* kBCryptOpaqueKeyBlob = u"OpaqueKeyBlob";
inline constexpr uint32_t kBCryptBlockPadding = 0x00000001;

constexpr NTSTATUS kStatusDataError = NtStatus(0xC000003E);
constexpr NTSTATUS kStatusInvalidBufferSize = NtStatus(0xC0000206);

// "AES", "SHA1" or "SHA256" without an implementation name; kStatusNotFound for another
// algorithm. CallFaults: "BCryptOpenAlgorithmProvider", the planned error being the NTSTATUS
// answered (as for every call here that names CallFaults).
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char16_t* algorithmId,
                                     const char16_t* implementation, uint32_t flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, uint32_t flags);
// On AES: "ObjectLength" and "BlockLength" (u32, 16) and "ChainingMode" (a NUL-terminated wide
// text); on a key: "BlockLength"; on SHA1 and SHA256: "ObjectLength" and "HashDigestLength"
// (u32, 20 or 32). `result` gets the size written, or the size needed without `output`;
// kStatusBufferTooSmall, kStatusNotSupported for other names. CallFaults: "BCryptGetProperty".
NTSTATUS BCryptGetProperty(void* object, const char16_t* property, uint8_t* output, uint32_t size,
                           uint32_t* result, uint32_t flags);
// "ChainingMode" of an algorithm: kBCryptChainModeCbc (the default) or kBCryptChainModeEcb,
// with its NUL counted in `size`.
NTSTATUS BCryptSetProperty(void* object, const char16_t* property, const uint8_t* input, uint32_t size,
                           uint32_t flags);
// A key of 16, 24 or 32 bytes, placed in the caller's key object of at least ObjectLength bytes
// (or in one of its own when none is given); it keeps the algorithm's chaining mode.
NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, uint8_t* keyObject,
                                    uint32_t keyObjectSize, const uint8_t* secret, uint32_t secretSize,
                                    uint32_t flags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key);
// A key from a blob that BCryptExportKey made, of the type "OpaqueKeyBlob" (the only one), in
// the caller's key object as for BCryptGenerateSymmetricKey; it takes the algorithm's chaining
// mode. `importKey` must be null. kStatusNotSupported for another blob type,
// kStatusInvalidParameter for bytes that are no such blob. CallFaults: "BCryptImportKey".
NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, const char16_t* blobType,
                         BCRYPT_KEY_HANDLE* key, uint8_t* keyObject, uint32_t keyObjectSize, const uint8_t* input,
                         uint32_t inputSize, uint32_t flags);
// The key as an "OpaqueKeyBlob", which only BCryptImportKey reads; without `output` only its size
// is answered in `result`. `exportKey` must be null. CallFaults: "BCryptExportKey".
NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE exportKey, const char16_t* blobType, uint8_t* output,
                         uint32_t outputSize, uint32_t* result, uint32_t flags);
// Without `iv`, CBC starts from a zero chaining value on every call; with one, the 16 bytes
// start it and receive the last cipher block. Without `output` only the size is answered in
// `result`. Without padding the input must be whole blocks (kStatusInvalidBufferSize);
// decryption that finds bad padding answers kStatusDataError. `paddingInfo` is unused.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, const uint8_t* input, uint32_t inputSize, void* paddingInfo,
                       uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize, uint32_t* result,
                       uint32_t flags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, const uint8_t* input, uint32_t inputSize, void* paddingInfo,
                       uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize, uint32_t* result,
                       uint32_t flags);

// A plain hash of a SHA1 or SHA256 provider in the caller's hash object of at least
// ObjectLength bytes (or in one of its own when none is given); a secret (HMAC) is
// kStatusNotSupported. CallFaults: "BCryptCreateHash".
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, uint8_t* hashObject,
                          uint32_t hashObjectSize, const uint8_t* secret, uint32_t secretSize, uint32_t flags);
// CallFaults: "BCryptHashData".
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const uint8_t* input, uint32_t inputSize, uint32_t flags);
// The digest into exactly HashDigestLength bytes (kStatusInvalidParameter for another size); the
// hash then takes no more data. CallFaults: "BCryptFinishHash".
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, uint8_t* output, uint32_t outputSize, uint32_t flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);

}  // namespace Platform
