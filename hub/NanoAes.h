#pragma once
// Buffer-to-buffer AES-128 in CBC mode with PKCS#7 padding and no initialisation vector (CBC
// from a zero chaining value), under the kit's one fixed key: what the driver reads back from
// the registry values the kit writes for it (the persistent rule image, the short-name list).
// The same bytes always encipher to the same bytes. Built on the algorithm and key objects of
// NanoAesCbc.h and NanoAesKey.h, made afresh for every call.
//
//   void* sealed = nullptr;
//   uint64_t sealedSize = 0;
//   if (Nano::AesEncryptBuffer(env, list, listSize, &sealed, &sealedSize) == 0) {
//     ... write sealed ...
//     Nano::Free(env, sealed);
//   }
//
// The key is a setting: the REG_BINARY value kAesKeyValue of 16 bytes under
// HKEY_LOCAL_MACHINE\kAesKeyKey, read at every call; without it (or with a value of another
// type or size) the built-in default. It is never logged.
#include <cstdint>

#include "hub/NanoEnvironment.h"

namespace Z::Nano {

inline constexpr const char16_t* kAesKeyKey = u"SOFTWARE\\Quorvant\\ZSDK";
inline constexpr const char16_t* kAesKeyValue = u"aes_key";
inline constexpr uint32_t kAesKeySize = 16;

// The key in force.
void AesKey(uint8_t (&key)[kAesKeySize]);

// The result goes to a new block of the environment that the caller frees with Nano::Free;
// the outputs are cleared first and stay clear on failure. 0; 16 a null argument or an input
// of 4 GiB or more; 22 no memory; 23 the cipher failed (for decryption also bad padding).
uint32_t AesEncryptBuffer(Environment* environment, const void* input, uint64_t size, void** output,
                          uint64_t* outputSize);
uint32_t AesDecryptBuffer(Environment* environment, const void* input, uint64_t size, void** output,
                          uint64_t* outputSize);

}  // namespace Z::Nano
