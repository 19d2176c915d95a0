#pragma once
#include <cstdint>
#include <string_view>

#include "providers/IPropsProvider.h"
#include "providers/ProviderPlugin.h"
#include "sdk/Object.h"

namespace Z::PropsProvider {

// The first of the file property providers: the volume's type, file system, GUID and change
// journal, the file's origin (its zone stream or its volume), image type, cached signing level,
// NTFS id and update sequence number, and size. It computes only what the collection lacks and
// leaves after the image type for a file that is not an image of type 1-3, so plain files cost
// no volume query. The identity facts go unflagged: the property cache keeps them in columns.
//
// No configuration and no state between calls: GetProps may run on many threads at once, each
// with its own owner.
class Basic final : public Object<Basic, ProviderPlugin, Props::IPropsProvider> {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Basic";

  static Basic* Create(IObject* outer = nullptr) { return Make(outer); }

  // 16 when the owner has no property collection or no image; otherwise 0, whatever could not
  // be found out (such properties stay unset).
  uint32_t GetProps(IObject* owner, void* context) override;

 private:
  friend class Object<Basic, ProviderPlugin, Props::IPropsProvider>;
  Basic();
  ~Basic() override;
};

namespace Detail {

// The 16 bytes of a volume GUID name, "\\?\Volume{00112233-4455-6677-8899-AABBCCDDEEFF}\", in the
// order of its digits (not the in-memory GUID layout); false for any other form, a
// non-hexadecimal digit included.
bool ParseVolumeGuidName(std::u16string_view name, uint8_t (&bytes)[16]);

}  // namespace Detail

}  // namespace Z::PropsProvider
