/*
 * Computes two digests, each SHA-1 or SHA-256, over the same data in one pass with the Windows CNG
 * functions. Create opens a provider, a hash and the buffers for both entries, taking all memory
 * from the caller's pool. Data then goes through Update as often as needed, Finish closes the
 * hashes, and GetDigest lends out the results. The set also carries pointers to these functions,
 * so it can be used through them. Destroy gives everything back and serves as the cleanup for a
 * failed Create too.
 */
#include "providers/BCryptHashSet.h"

#include <cstring>

#include "hub/NanoEnvironment.h"

namespace Z::PropsProvider {
namespace {

// Must equal the length of the ids array that Create takes, since one loop index runs over both.
constexpr uint32_t kAlgorithms = 2;

// A u32 property of a provider; false when the call fails or answers another size.
bool ReadLength(Platform::BCRYPT_ALG_HANDLE provider, const char16_t* name, uint32_t& value) {
  uint32_t written = 0;
  return Platform::NtSuccess(Platform::BCryptGetProperty(provider, name, reinterpret_cast<uint8_t*>(&value),
                                                         sizeof value, &written, 0)) &&
         written == sizeof value;
}

// Opens the entry's provider and its hash; 0, 22 or 23. What was made stays for Destroy.
uint32_t OpenEntry(BCryptHashSet::Entry& entry, uint32_t algorithm, Nano::Environment* pool) {
  entry.algorithm = algorithm;
  const char16_t* name = algorithm == BCryptHashSet::kSha1 ? Platform::kBCryptSha1Algorithm
                                                            : Platform::kBCryptSha256Algorithm;
  if (!Platform::NtSuccess(Platform::BCryptOpenAlgorithmProvider(&entry.provider, name, nullptr, 0))) {
    // Null tells Destroy that there is no provider to close; the hash below is reset for the same
    // reason.
    entry.provider = nullptr;
    return 23;
  }
  uint32_t objectLength = 0;
  if (!ReadLength(entry.provider, Platform::kBCryptObjectLength, objectLength)) return 23;
  // A length of 0 is raised to 1, so a null result can be read as lack of memory. The hash works
  // inside this buffer, which therefore has to outlive it.
  entry.object = static_cast<uint8_t*>(Nano::Alloc(pool, objectLength == 0 ? 1 : objectLength));
  if (entry.object == nullptr) return 22;
  uint32_t digestLength = 0;
  if (!ReadLength(entry.provider, Platform::kBCryptHashLength, digestLength) || digestLength == 0) return 23;
  entry.digest = static_cast<uint8_t*>(Nano::Alloc(pool, digestLength));
  if (entry.digest == nullptr) return 22;
  entry.digestLength = digestLength;
  if (!Platform::NtSuccess(
          Platform::BCryptCreateHash(entry.provider, &entry.hash, entry.object, objectLength, nullptr, 0, 0))) {
    entry.hash = nullptr;
    return 23;
  }
  return 0;
}

}  // namespace

uint32_t BCryptHashSet::Create(BCryptHashSet** out, const uint32_t (&ids)[2], Nano::Environment* pool) {
  if (out == nullptr || pool == nullptr) return 16;
  *out = nullptr;
  auto* set = static_cast<BCryptHashSet*>(Nano::Alloc(pool, sizeof(BCryptHashSet)));
  if (set == nullptr) return 22;
  // Zeroing lets Destroy run on a half-built set, as it skips null handles. For the same reason
  // count stays 0 until the entries have been zeroed as well.
  std::memset(set, 0, sizeof *set);
  set->pool = pool;
  set->entries = static_cast<Entry*>(Nano::Alloc(pool, sizeof(Entry) * kAlgorithms));
  if (set->entries == nullptr) {
    Destroy(set);
    return 22;
  }
  std::memset(set->entries, 0, sizeof(Entry) * kAlgorithms);
  set->count = kAlgorithms;
  for (uint32_t i = 0; i < kAlgorithms; ++i) {
    // An id that is neither of the two algorithms gives 19. Entries opened before the failing one
    // are closed by Destroy.
    uint32_t status = ids[i] == kSha1 || ids[i] == kSha256 ? OpenEntry(set->entries[i], ids[i], pool) : 19;
    if (status != 0) {
      Destroy(set);
      return status;
    }
  }
  set->update = &Update;
  set->finish = &Finish;
  set->getDigest = &GetDigest;
  set->getPool = &GetPool;
  set->destroy = &Destroy;
  *out = set;
  return 0;
}

uint32_t BCryptHashSet::Update(BCryptHashSet* set, const uint8_t* data, uint32_t length) {
  if (set == nullptr || set->entries == nullptr) return 16;
  for (uint64_t i = 0; i < set->count; ++i) {
    const Entry& entry = set->entries[i];
    if (entry.hash == nullptr) continue;
    // Stops at the first failure. The first entry may then have taken data that the second has
    // not, so the set should be given up after 23.
    if (!Platform::NtSuccess(Platform::BCryptHashData(entry.hash, data, length, 0))) return 23;
  }
  return 0;
}

uint32_t BCryptHashSet::Finish(BCryptHashSet* set) {
  if (set == nullptr || set->entries == nullptr) return 16;
  for (uint64_t i = 0; i < set->count; ++i) {
    const Entry& entry = set->entries[i];
    // A finished hash takes no more data, so this is called once, after the last Update.
    if (!Platform::NtSuccess(Platform::BCryptFinishHash(entry.hash, entry.digest, entry.digestLength, 0))) return 23;
  }
  return 0;
}

uint32_t BCryptHashSet::GetDigest(const BCryptHashSet* set, uint64_t index, const uint8_t** digest, uint32_t* length) {
  if (set == nullptr || set->entries == nullptr || digest == nullptr || length == nullptr || index >= set->count) {
    return 16;
  }
  const Entry& entry = set->entries[index];
  // The order is that of the ids given to Create. The caller gets a pointer into the set, valid
  // until Destroy, and its bytes are the digest only after Finish has succeeded.
  if (entry.digest == nullptr) return 18;
  *digest = entry.digest;
  *length = entry.digestLength;
  return 0;
}

Nano::Environment* BCryptHashSet::GetPool(const BCryptHashSet* set) { return set != nullptr ? set->pool : nullptr; }

uint32_t BCryptHashSet::Destroy(BCryptHashSet* set) {
  if (set == nullptr) return 16;
  // Copied out first, because the set itself lies in this pool and is freed last.
  Nano::Environment* pool = set->pool;
  if (set->entries != nullptr) {
    for (uint64_t i = 0; i < set->count; ++i) {
      Entry& entry = set->entries[i];
      // The hash goes before its provider is closed and before its object buffer is freed, since
      // it depends on both.
      if (entry.hash != nullptr) (void)Platform::BCryptDestroyHash(entry.hash);
      if (entry.provider != nullptr) (void)Platform::BCryptCloseAlgorithmProvider(entry.provider, 0);
      Nano::Free(pool, entry.digest);
      Nano::Free(pool, entry.object);
    }
    Nano::Free(pool, set->entries);
  }
  Nano::Free(pool, set);
  return 0;
}

}  // namespace Z::PropsProvider
