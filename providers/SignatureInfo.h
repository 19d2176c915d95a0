#pragma once
#include <array>
#include <cstdint>
#include <set>

#include "cx/WideString.h"
#include "sdk/STLAlloc.h"

namespace Z::PropsProvider {

// What a signature check found out about a file; each set is ordered by bytes and holds no
// duplicates. The SDK reads the signers' thumbprints.
struct SignatureInfo {
  using Sha1 = std::array<uint8_t, 20>;
  using Sha256 = std::array<uint8_t, 32>;
  template <typename T>
  using Set = std::set<T, std::less<>, ZMem::STLAlloc<T, 1>>;

  Set<Sha1> sha1Thumbprints;         // each verified signer's signing certificate
  Set<Sha1> recursiveSha1;           // every certificate of every verified signer's chain
  Set<Sha256> sha256Thumbprints;
  Set<Sha256> recursiveSha256;
  Set<String> issuedTo;              // the signing certificates' simple display names, UTF-8
  Set<int32_t> results;              // every trust verification's result
};

}  // namespace Z::PropsProvider
