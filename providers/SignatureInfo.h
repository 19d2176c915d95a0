#pragma once
#include <array>
#include <cstdint>
#include <set>

#include "sdk/STLAlloc.h"

namespace Z::PropsProvider {

// What a signature check found out about a file; each set is ordered by bytes and holds no
// duplicates. The SDK reads the signers' thumbprints.
struct SignatureInfo {
  using Sha1 = std::array<uint8_t, 20>;
  using Sha256 = std::array<uint8_t, 32>;
  std::set<Sha1, std::less<>, ZMem::STLAlloc<Sha1, 1>> sha1Thumbprints;
  std::set<Sha256, std::less<>, ZMem::STLAlloc<Sha256, 1>> sha256Thumbprints;
};

}  // namespace Z::PropsProvider
