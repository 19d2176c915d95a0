#pragma once
#include <cstdint>

namespace CX::Hash {
class MultiHash;
}  // namespace CX::Hash

namespace Z::PropsProvider {

// The fingerprint provider's whole-file hashing, which the SDK calls directly on the object
// named "Z.PropsProvider.Fingerprint"; the provider class derives from it.
class IFileHashing {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Fingerprint";

  // Hashes the file's whole content into the set, whose digests are then final: 0; 16 for an
  // empty set; 22 or 23 when the file's image object cannot be made or lacks its interfaces;
  // else the status of opening or reading the file.
  virtual uint32_t HashFile(CX::Hash::MultiHash& hashes, const char* path) = 0;

 protected:
  virtual ~IFileHashing() = default;
};

}  // namespace Z::PropsProvider
