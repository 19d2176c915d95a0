#include "cx/AES128Key.h"

#include "cx/AES.h"
#include "cx/BLAKE2Hash.h"

namespace CX::Crypt {

// A state on the stack: the derivation cannot fail for want of memory.
void DeriveAES128Key(const uint8_t* keyMaterial, uint32_t* words) {
  Hash::BLAKE2bState state;
  uint8_t key[16];
  Hash::BLAKE2bInit(state, sizeof(key), nullptr, 0);
  Hash::BLAKE2bUpdate(state, keyMaterial, 4);
  Hash::BLAKE2bFinal(state, key, sizeof(key));
  AES::KeyExpansion(key, 128, words);
  Wipe(key, sizeof(key));
  Wipe(&state, sizeof(state));
}

// Stores through a volatile pointer are never optimised away.
void Wipe(void* bytes, size_t length) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}

}  // namespace CX::Crypt
