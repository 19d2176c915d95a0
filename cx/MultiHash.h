#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <new>

#include "cx/IHash.h"
#include "cx/Result.h"
#include "cx/String.h"

namespace CX::Hash {

// Several digests over the same bytes in one pass: one hash object per algorithm name, run in
// name order (unsigned byte order). Each digest is read by name after Final.
class MultiHash {
 public:
  MultiHash() = default;
  ~MultiHash();
  MultiHash(const MultiHash&) = delete;
  MultiHash& operator=(const MultiHash&) = delete;

  // Adds a new object of class T under its own name: 0, 22 when it cannot be made, 33 when
  // the set has that algorithm already (the new object is dropped).
  template <typename T>
  Result Add() {
    return Insert(new (std::nothrow) T());
  }

  bool Empty() const { return entries_.empty(); }

  // Feeds the same bytes to every object in name order; the first failure ends the walk and
  // is returned as it came. 18 for an empty set.
  Result Update(const void* data, uint64_t length);
  // Finishes every object in name order into its digest buffer; 18 for an empty set, 22 when
  // a buffer cannot be allocated, else the first failing Final as it came.
  Result Final();

  // The digest of the entry named exactly `name`, or null when there is none or it has not
  // been finished.
  const uint8_t* GetDigest(const char* name) const;
  // That digest's size, or 0 in the same cases.
  uint64_t GetDigestSize(const char* name) const;

 private:
  struct Entry {
    std::unique_ptr<IHash> hash;
    uint8_t* digest = nullptr;  // on the process heap
    uint64_t size = 0;
  };
  using Map = std::map<String, Entry, std::less<>, ProcessHeapAlloc<std::pair<const String, Entry>>>;

  Result Insert(IHash* hash);
  const Entry* Find(const char* name) const;

  Map entries_;
};

}  // namespace CX::Hash
