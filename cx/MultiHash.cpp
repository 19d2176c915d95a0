/*
 * Runs several hashes over the same input, keyed by the name each one reports, and stores every
 * digest beside its hash. Hashes are inserted first, then fed by Update; Final fills the digests
 * that the lookups by name hand out. Update and Final stop at the first hash that fails, leaving
 * the entries after it untouched.
 */
#include "cx/MultiHash.h"

#include <string_view>

#include "cx/ProcessHeap.h"

namespace CX::Hash {

MultiHash::~MultiHash() {
  for (auto& [name, entry] : entries_) ProcessHeap::Free(entry.digest);
}

Result MultiHash::Insert(IHash* hash) {
  if (hash == nullptr) return Result::Code(22);
  // Ownership passes here, so a duplicate name or an exception also destroys the hash.
  std::unique_ptr<IHash> owned(hash);
  try {
    String name(owned->GetName());
    if (entries_.find(name) != entries_.end()) return Result::Code(33);
    Entry entry;
    entry.hash = std::move(owned);
    entries_.emplace(std::move(name), std::move(entry));
  } catch (...) {
    return Result::Code(22);
  }
  return Result::Ok();
}

Result MultiHash::Update(const void* data, uint64_t length) {
  if (entries_.empty()) return Result::Code(18);
  for (auto& [name, entry] : entries_) {
    Result r = entry.hash->Update(data, length);
    if (r.code != 0) return r;
  }
  return Result::Ok();
}

Result MultiHash::Final() {
  if (entries_.empty()) return Result::Code(18);
  for (auto& [name, entry] : entries_) {
    const uint64_t size = entry.hash->GetDigestSize();
    // A digest buffer is reused by later calls while the size stays the same.
    if (entry.digest != nullptr && entry.size != size) {
      ProcessHeap::Free(entry.digest);
      entry.digest = nullptr;
      entry.size = 0;
    }
    if (entry.digest == nullptr) {
      entry.digest = static_cast<uint8_t*>(ProcessHeap::Alloc(size));
      if (entry.digest == nullptr) return Result::Code(22);
      entry.size = size;
    }
    Result r = entry.hash->Final(entry.digest);
    if (r.code != 0) return r;
  }
  return Result::Ok();
}

const MultiHash::Entry* MultiHash::Find(const char* name) const {
  if (name == nullptr) return nullptr;
  const auto it = entries_.find(std::string_view(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// The pointer refers to the entry's own buffer, which the next Final overwrites or replaces; the
// caller must not free it.
const uint8_t* MultiHash::GetDigest(const char* name) const {
  const Entry* entry = Find(name);
  return entry == nullptr ? nullptr : entry->digest;
}

uint64_t MultiHash::GetDigestSize(const char* name) const {
  const Entry* entry = Find(name);
  return entry == nullptr ? 0 : entry->size;
}

}  // namespace CX::Hash
