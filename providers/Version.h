#pragma once
#include <cstddef>
#include <cstdint>

#include "cx/FSHelper.h"
#include "policy/IConfigUpdater.h"
#include "providers/IPropsProvider.h"
#include "providers/ProviderPlugin.h"
#include "providers/RouteSettings.h"
#include "sdk/Object.h"

namespace Z::PropsProvider {

// The facts of an image's version resource under "version.*": the file and product version
// numbers and their texts, the description, the product name and the publisher. From the
// driver by the operation's scan id (or by a file-system control on the open file), else by
// reading the resource of the mapped file. All thirteen are stored together or not at all.
// Off until a configuration turns it on; GetProps may run on many threads at once.
class Version final : public Object<Version, ProviderPlugin, Props::IPropsProvider, Policy::IConfigUpdater> {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Version";
  // Both routes fill the resource reader's record.
  using VersionInfo = Util::FSHelper::VersionRecord;

  static Version* Create(IObject* outer = nullptr) { return Make(outer); }

  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PostStart() override;

  // 0 when the collection has them all, is declined or is completed; 18 with no route; else
  // the last route's failure.
  uint32_t GetProps(IObject* owner, void* context) override;
  uint32_t UpdateConfig(const IValue* config) override;

  // The driver routes alone: 0 with the record filled; 16 (no collection, a reply of another
  // version), 18 (no driver link), 19 (not an image), 22 (no buffer), 23 (no image, the
  // control failed), or the command's or the opening's status.
  uint32_t GetPEFileInfoFromDriver(IObject* owner, VersionInfo& info);

 private:
  friend class Object<Version, ProviderPlugin, Props::IPropsProvider, Policy::IConfigUpdater>;
  Version();
  ~Version() override;

  RouteSettings settings_;
};

namespace Detail {

// The driver's version reply, which is outside input: every length and string is kept within
// `size` bytes. False for a version other than 1 (`version` tells which).
bool ParseVersionReply(const uint8_t* reply, size_t size, Version::VersionInfo& info, uint8_t& version);

}  // namespace Detail

}  // namespace Z::PropsProvider
