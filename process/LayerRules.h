/*
 * Gives each rule layer its own interface without a layer parameter, using one template body for
 * five interfaces. A call tests the link to the store, puts the compile-time layer number in front
 * of the caller's arguments and hands back the store's status unchanged. The facade keeps no rules
 * of its own, only that link, so Create must be followed by Link before any operation can take
 * effect.
 */
#pragma once
#include <cstdint>

#include "process/IAllRules.h"
#include "process/ILayerRules.h"
#include "sdk/Object.h"

namespace Z::Process {

namespace Detail {
// Indexed by layer number, so the order must match the aliases at the end of the file: entry 3 is
// the integrator's id because IntegratorRules is LayerRules<3, ...>. A swapped pair would still
// compile and give two classes each other's id.
inline constexpr const char* kLayerFacadeClassIds[IAllRules::kLayerCount] = {
    "Z.Process.HighPriorityRules", "Z.Process.PersistentRules", "Z.Process.SDKRules",
    "Z.Process.IntegratorRules", "Z.Process.LowPriorityRules"};
}  // namespace Detail

// One layer facade of a process's image object: every operation goes to the image's rule store
// with the facade's layer number, and removals never spare shared rules. 18 while the image
// has not linked it to a store. The link is not counted: facade and store live and end inside
// the same image, the facades first, each clearing its layer as it goes.
template <uint32_t Layer, typename Interface>
class LayerRules final : public Object<LayerRules<Layer, Interface>, Interface> {
 public:
  static constexpr const char* kClassId = Detail::kLayerFacadeClassIds[Layer];
  static constexpr uint32_t kLayer = Layer;
  static constexpr uint32_t kNotLinked = 18;

  // The class name in front of Make is needed: the base depends on the template parameters, so an
  // unqualified call would not be looked up there.
  static IObject* Create(IObject* outer) { return LayerRules::Make(outer); }

  // Set once by the image after it has made all its inner objects.
  void Link(IAllRules* store) { store_ = store; }
  // The pointer is lent without a reference, so the caller must not release it; it is null before
  // Link.
  IAllRules* Store() const { return store_; }

  uint32_t AddProvider(const char* provider) override {
    return store_ ? store_->AddProvider(Layer, provider) : kNotLinked;
  }
  uint32_t RemoveProvider(const char* provider) override {
    return store_ ? store_->RemoveProvider(Layer, provider, false) : kNotLinked;
  }
  // On IntegratorRules, for example, this becomes ClearLayer(3, false) on the store.
  uint32_t ClearLayer() override { return store_ ? store_->ClearLayer(Layer, false) : kNotLinked; }
  uint32_t AddCategory(const char* provider, const char* category, const char* plugin,
                       int64_t priority) override {
    return store_ ? store_->AddCategory(Layer, provider, category, plugin, priority) : kNotLinked;
  }
  uint32_t RemoveCategory(const char* provider, const char* category) override {
    return store_ ? store_->RemoveCategory(Layer, provider, category, false) : kNotLinked;
  }
  uint32_t ClearProvider(const char* provider) override {
    return store_ ? store_->ClearProvider(Layer, provider, false) : kNotLinked;
  }
  // Differs from the next overload only by ruleData; the store's overload is picked by the
  // argument list. Integers convert to bool silently, so a misplaced priority or flag may still
  // compile: keep the order exact.
  uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                   uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool replace, bool shared,
                   int64_t categoryPriority) override {
    return store_ ? store_->AddRule(Layer, provider, category, plugin, rule, mode, data, ruleData, priority,
                                    replace, shared, categoryPriority)
                  : kNotLinked;
  }
  uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                   uint32_t mode, IValue* data, int64_t priority, bool replace, bool shared,
                   int64_t categoryPriority) override {
    return store_ ? store_->AddRule(Layer, provider, category, plugin, rule, mode, data, priority, replace,
                                    shared, categoryPriority)
                  : kNotLinked;
  }
  // Unlike AddRule, this takes no category priority, and addIfMissing stands where AddRule has
  // replace.
  uint32_t AddOrReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                            uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool addIfMissing,
                            bool shared) override {
    return store_ ? store_->AddOrReplaceRule(Layer, provider, category, plugin, rule, mode, data, ruleData,
                                             priority, addIfMissing, shared)
                  : kNotLinked;
  }
  uint32_t AddOrReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                            uint32_t mode, IValue* data, int64_t priority, bool addIfMissing,
                            bool shared) override {
    return store_ ? store_->AddOrReplaceRule(Layer, provider, category, plugin, rule, mode, data, priority,
                                             addIfMissing, shared)
                  : kNotLinked;
  }
  uint32_t RemoveRule(const char* provider, const char* category, const char* rule) override {
    return store_ ? store_->RemoveRule(Layer, provider, category, rule, false) : kNotLinked;
  }
  uint32_t ClearCategory(const char* provider, const char* category) override {
    return store_ ? store_->ClearCategory(Layer, provider, category, false) : kNotLinked;
  }
  // With wide and narrow overloads side by side, a bare nullptr argument is ambiguous and does not
  // compile.
  uint32_t LoadFromFile(const WChar* path) override {
    return store_ ? store_->LoadFromFile(Layer, path) : kNotLinked;
  }
  uint32_t LoadFromFile(const char* path) override {
    return store_ ? store_->LoadFromFile(Layer, path) : kNotLinked;
  }
  uint32_t SetRules(const IValue* document) override {
    return store_ ? store_->SetRules(Layer, document) : kNotLinked;
  }
  uint32_t SaveToFile(const WChar* path) override {
    return store_ ? store_->SaveToFile(Layer, path) : kNotLinked;
  }
  uint32_t SaveToFile(const char* path) override {
    return store_ ? store_->SaveToFile(Layer, path) : kNotLinked;
  }
  // Without a store, `out` is left untouched, so a caller must check the status before using the
  // result.
  uint32_t GetRules(IValue** out) override { return store_ ? store_->GetRules(Layer, out) : kNotLinked; }
  // The only operation whose store method has another name; the flag goes through as given.
  uint32_t Apply(bool flag) override {
    return store_ ? store_->ApplyAllAndWriteShortNames(Layer, flag) : kNotLinked;
  }

 private:
  // The constructor and destructor are private, so the base needs this friendship to reach them.
  friend class Object<LayerRules<Layer, Interface>, Interface>;

  LayerRules() = default;
  // A facade that was never linked has no layer to clear. The status is dropped because a
  // destructor cannot return it.
  ~LayerRules() override {
    if (store_ != nullptr) (void)store_->ClearLayer(Layer, false);
  }

  // Read without a lock by every operation, so linking must be finished before other threads use
  // the facade.
  IAllRules* store_ = nullptr;
};

using HighPriorityRules = LayerRules<0, IHighPriorityRules>;
using PersistentRules = LayerRules<1, IPersistentRules>;
using SDKRules = LayerRules<2, ISDKRules>;
using IntegratorRules = LayerRules<3, IIntegratorRules>;
using LowPriorityRules = LayerRules<4, ILowPriorityRules>;

}  // namespace Z::Process
