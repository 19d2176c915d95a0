#pragma once
#include <cstddef>
#include <cstdint>

namespace CX::Crypt {

// The stream filters' key: the 16-byte unkeyed BLAKE2b digest of the caller's 4 bytes of key
// material, expanded into the 44 round-key words of AES-128 (`words` has room for 60). Nothing
// of the material or the digest stays behind.
void DeriveAES128Key(const uint8_t* keyMaterial, uint32_t* words);

// Clears memory that held key or plain bytes, in a way the compiler cannot drop.
void Wipe(void* bytes, size_t length);

}  // namespace CX::Crypt
