#pragma once
#include <cstdint>

#include "platform/Cryptography.h"

namespace Z::Nano {
class Environment;
}  // namespace Z::Nano

namespace Z::PropsProvider {

// Several digests of one stream of bytes, each through its own system hash. A plain record with
// a table of functions, made from and freed to a pool the caller owns; one caller at a time.
//
//   BCryptHashSet* set = nullptr;
//   const uint32_t ids[2] = {BCryptHashSet::kSha1, BCryptHashSet::kSha256};
//   if (BCryptHashSet::Create(&set, ids, pool) == 0) {
//     set->update(set, data, size);
//     set->finish(set);
//     set->getDigest(set, 1, &digest, &length);
//     set->destroy(set);
//   }
struct BCryptHashSet {
  enum : uint32_t { kSha1 = 0, kSha256 = 1 };

  struct Entry {
    uint32_t algorithm;
    uint32_t digestLength;
    Platform::BCRYPT_ALG_HANDLE provider;
    Platform::BCRYPT_HASH_HANDLE hash;
    uint8_t* object;  // the provider's "ObjectLength" bytes
    uint8_t* digest;  // its "HashDigestLength" bytes
  };

  uint32_t (*update)(BCryptHashSet* set, const uint8_t* data, uint32_t length);
  uint32_t (*finish)(BCryptHashSet* set);
  uint32_t (*getDigest)(const BCryptHashSet* set, uint64_t index, const uint8_t** digest, uint32_t* length);
  Nano::Environment* (*getPool)(const BCryptHashSet* set);
  uint32_t (*destroy)(BCryptHashSet* set);
  Nano::Environment* pool;
  uint64_t count;
  Entry* entries;

  // A set of the two algorithms, in that order: 0; 16 without an out pointer or a pool, 19 for an
  // id other than kSha1 or kSha256, 22 when the pool refuses, 23 when a system call fails. On
  // failure nothing is left behind.
  static uint32_t Create(BCryptHashSet** out, const uint32_t (&ids)[2], Nano::Environment* pool);
  // Feeds every digest: 0; 16 for a null set or entries, 23 at the first call that fails.
  static uint32_t Update(BCryptHashSet* set, const uint8_t* data, uint32_t length);
  // Ends every digest into its buffer: as Update.
  static uint32_t Finish(BCryptHashSet* set);
  // The digest at that index, owned by the set: 0; 16 for a null set, out pointer or an index at
  // or past the count, 18 when the entry has no digest buffer.
  static uint32_t GetDigest(const BCryptHashSet* set, uint64_t index, const uint8_t** digest, uint32_t* length);
  static Nano::Environment* GetPool(const BCryptHashSet* set);
  // Ends the system hashes and gives every block back: 0, or 16 for a null set.
  static uint32_t Destroy(BCryptHashSet* set);
};

}  // namespace Z::PropsProvider
