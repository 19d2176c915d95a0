#pragma once
#include <cstdint>

#include "policy/IConfigUpdater.h"
#include "providers/IFileHashing.h"
#include "providers/IPropsProvider.h"
#include "providers/ProviderPlugin.h"
#include "providers/RouteSettings.h"
#include "sdk/Object.h"

namespace CX::Hash {
class MultiHash;
}  // namespace CX::Hash

namespace Z::PropsProvider {

// "fingerprint.md5" and "fingerprint.sha256" of a file: from the driver by the operation's scan
// id (or by a file-system control on the open file when there is none), else by hashing the
// mapped file once for both. Off until a configuration turns it on; files above 256 MiB and
// non-images are refused before any work. GetProps may run on many threads at once.
class Fingerprint final : public Object<Fingerprint, ProviderPlugin, Props::IPropsProvider, Policy::IConfigUpdater>,
                          public IFileHashing {
 public:
  static constexpr const char* kClassId = IFileHashing::kClassId;
  static constexpr uint64_t kMaxFileSize = 0x10000000;

  static Fingerprint* Create(IObject* outer = nullptr) { return Make(outer); }

  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PostStart() override;

  // 19 for a refused file; 0 when both are present, declined or found; 18 with no route;
  // else the last route's failure.
  uint32_t GetProps(IObject* owner, void* context) override;
  uint32_t UpdateConfig(const IValue* config) override;
  uint32_t HashFile(CX::Hash::MultiHash& hashes, const char* path) override;

  // The whole view into the set, finished: 16 for no data, 12 when the set fails.
  static uint32_t HashImage(CX::Hash::MultiHash& hashes, const uint8_t* data, uint64_t size);

 private:
  friend class Object<Fingerprint, ProviderPlugin, Props::IPropsProvider, Policy::IConfigUpdater>;
  Fingerprint();
  ~Fingerprint() override;

  RouteSettings settings_;
};

// 0, 33 when the set has the algorithm, 22 when memory runs out.
uint32_t AddSHA256Hash(CX::Hash::MultiHash& hashes);
uint32_t AddMD5Hash(CX::Hash::MultiHash& hashes);

}  // namespace Z::PropsProvider
