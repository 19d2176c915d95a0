#pragma once
#include <cstdint>

#include "providers/IPropsProvider.h"
#include "providers/ProviderPlugin.h"
#include "sdk/Object.h"

namespace Z::PropsProvider {

// A provider that adds nothing: a host names it in its own plug-in list where it wants a
// provider in the chain that only answers the contract.
class Flag final : public Object<Flag, ProviderPlugin, Props::IPropsProvider> {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Flag";

  static Flag* Create(IObject* outer = nullptr) { return Make(outer); }

  // 16 when the owner has no property collection, else 0; the collection is left as it is.
  uint32_t GetProps(IObject* owner, void* context) override;

 private:
  friend class Object<Flag, ProviderPlugin, Props::IPropsProvider>;
  Flag() = default;
  ~Flag() override = default;
};

}  // namespace Z::PropsProvider
