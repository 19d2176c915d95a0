/*
 * Makes one layer of the rule store reachable only between two chosen plug-in phases. Phase calls
 * funnel into In, which compares them with the template's attach and detach phases; operations
 * funnel into With, which forwards to the store or answers 18. Both sides meet in store_, one
 * atomic pointer that carries the facade's single reference. ClearLayer goes through With too, so
 * attaching must set the pointer before clearing, and detaching must clear before dropping it.
 */
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

#include "policy/AllRules.h"
#include "policy/ILayerRules.h"
#include "sdk/IObjectManager.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Policy {

// The plug-in phases, as a facade names the ones it attaches and detaches in.
enum class Phase : uint32_t { kStart, kStop, kPreStart, kPostStart, kPreStop, kPostStop };

namespace Detail {
// The position is the layer number, so index 2 must name the facade instantiated with Layer 2. A
// Layer of kLayerCount or more does not compile, since reading past a constexpr array is no
// constant expression.
inline constexpr const char* kLayerFacadeClassIds[IAllRules::kLayerCount] = {
    "Z.Policy.HighPriorityRules", "Z.Policy.PersistentRules", "Z.Policy.SDKRules", "Z.Policy.IntegratorRules",
    "Z.Policy.LowPriorityRules"};
}  // namespace Detail

// One layer of the policy store as a plug-in of its own: every operation goes to the store with
// the facade's layer number and, where rules are stored, the layer's default matcher. The
// facade takes the store from its object manager in its attach phase and lets it go in its
// detach phase, emptying the layer both times, so a layer is always empty when its facade takes
// it over. 18 while detached; the attach phase answers 23 when there is no store. Abort runs
// PreStop and then Stop, so only the facades that detach in one of those detach on an abort.
template <uint32_t Layer, typename Interface, Phase Attach, Phase Detach>
class LayerRules final : public Object<LayerRules<Layer, Interface, Attach, Detach>, IPlugin, Interface> {
 public:
  static constexpr const char* kClassId = Detail::kLayerFacadeClassIds[Layer];
  static constexpr uint32_t kLayer = Layer;
  static constexpr const char* kDefaultMatcher =
      Layer == 1 ? "Z.Policy.ExprStartRuleProcessMatcher" : "Z.Policy.ExprPropsRuleProcessMatcher";
  static constexpr uint32_t kDetached = 18;
  // Also answered when the facade has no owner, or when the object found under the store's class
  // id is not an AllRules.
  static constexpr uint32_t kNoStore = 23;

  // IPlugin
  uint32_t Start() override { return In(Phase::kStart); }
  uint32_t Stop() override { return In(Phase::kStop); }
  uint32_t PreStart() override { return In(Phase::kPreStart); }
  uint32_t PostStart() override { return In(Phase::kPostStart); }
  uint32_t PreStop() override { return In(Phase::kPreStop); }
  uint32_t PostStop() override { return In(Phase::kPostStop); }
  // Neither call reaches a facade whose detach phase is kPostStop: the persistent and low-priority
  // layers keep their store and rules until PostStop or destruction. The abort arguments are
  // ignored and the answer is 0 in every case.
  uint32_t Abort(uint32_t, const char*, uint32_t) override {
    PreStop();
    Stop();
    return 0;
  }

  // IRules
  uint32_t AddProvider(const char* provider) override {
    return With([&](AllRules* store) { return store->AddProvider(Layer, provider); });
  }
  uint32_t RemoveProvider(const char* provider) override {
    return With([&](AllRules* store) { return store->RemoveProvider(Layer, provider); });
  }
  uint32_t ClearLayer() override {
    return With([&](AllRules* store) { return store->ClearLayer(Layer); });
  }
  uint32_t AddCategory(const char* provider, const char* category, const char* plugin, int64_t priority) override {
    return With([&](AllRules* store) { return store->AddCategory(Layer, provider, category, plugin, priority); });
  }
  uint32_t RemoveCategory(const char* provider, const char* category) override {
    return With([&](AllRules* store) { return store->RemoveCategory(Layer, provider, category); });
  }
  uint32_t ClearProvider(const char* provider) override {
    return With([&](AllRules* store) { return store->ClearProvider(Layer, provider); });
  }
  uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule, uint32_t mode,
                   const char* expression, const IValue* data, int64_t priority, bool replace,
                   int64_t categoryPriority) override {
    return With([&](AllRules* store) {
      return store->AddRule(Layer, provider, kDefaultMatcher, category, plugin, rule, mode, expression, data, priority,
                            replace, categoryPriority);
    });
  }
  // Differs from the form above only in taking a value where that one takes an expression, so a
  // bare nullptr in that place is ambiguous and needs a cast. The same holds for the two
  // ReplaceRule forms.
  uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule, uint32_t mode,
                   const IValue* processMatch, const IValue* data, int64_t priority, bool replace,
                   int64_t categoryPriority) override {
    return With([&](AllRules* store) {
      return store->AddRule(Layer, provider, kDefaultMatcher, category, plugin, rule, mode, processMatch, data,
                            priority, replace, categoryPriority);
    });
  }
  uint32_t ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule, uint32_t mode,
                       const IValue* processMatch, const IValue* data, int64_t priority, bool addIfMissing) override {
    return With([&](AllRules* store) {
      return store->ReplaceRule(Layer, provider, kDefaultMatcher, category, plugin, rule, mode, processMatch, data,
                                priority, addIfMissing);
    });
  }
  uint32_t ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule, uint32_t mode,
                       const char* expression, const IValue* data, int64_t priority, bool addIfMissing) override {
    return With([&](AllRules* store) {
      return store->ReplaceRule(Layer, provider, kDefaultMatcher, category, plugin, rule, mode, expression, data,
                                priority, addIfMissing);
    });
  }
  uint32_t RemoveRule(const char* provider, const char* category, const char* rule) override {
    return With([&](AllRules* store) { return store->RemoveRule(Layer, provider, category, rule); });
  }
  uint32_t ClearCategory(const char* provider, const char* category) override {
    return With([&](AllRules* store) { return store->ClearCategory(Layer, provider, category); });
  }
  uint32_t LoadFromFile(const WChar* path) override {
    return With([&](AllRules* store) { return store->LoadFromFile(Layer, path, kDefaultMatcher); });
  }
  uint32_t LoadFromFile(const char* path) override {
    return With([&](AllRules* store) { return store->LoadFromFile(Layer, path, kDefaultMatcher); });
  }
  uint32_t SetRules(const IValue* document) override {
    return With([&](AllRules* store) { return store->SetRules(Layer, document, kDefaultMatcher); });
  }
  uint32_t SaveToFile(const WChar* path) override {
    return With([&](AllRules* store) { return store->SaveToFile(Layer, path); });
  }
  uint32_t SaveToFile(const char* path) override {
    return With([&](AllRules* store) { return store->SaveToFile(Layer, path); });
  }
  uint32_t GetRules(IValue** out) override {
    return With([&](AllRules* store) { return store->GetRules(Layer, out); });
  }
  uint32_t ApplyRules(bool apply, bool passOn) override {
    return With([&](AllRules* store) { return store->ApplyRules(apply, passOn); });
  }
  uint32_t Dump(const char* provider, const char* plugin) override {
    return With([&](AllRules* store) { return store->Dump(Layer, provider, plugin); });
  }

  bool Attached() const { return store_.load(std::memory_order_acquire) != nullptr; }

 private:
  friend class Object<LayerRules, IPlugin, Interface>;
  LayerRules() = default;
  // Covers a facade destroyed without its detach phase. The exchange has already emptied store_,
  // so the layer is cleared on the store directly; With would answer 18 here. Clearing comes
  // before Release, which may give up the last reference.
  ~LayerRules() override {
    if (AllRules* store = store_.exchange(nullptr)) {
      (void)store->ClearLayer(Layer);
      store->Release();
    }
  }

  template <typename Call>
  uint32_t With(Call&& call) {
    // Loaded once, so that the null test and the call use the same pointer. The callable runs
    // before With returns, which lets the callers capture their arguments by reference.
    AllRules* store = store_.load(std::memory_order_acquire);
    return store != nullptr ? call(store) : kDetached;
  }

  // Only the attach phase can fail. For SDKRules, PreStart returns the status of AttachStore, 0 or
  // 23, Stop detaches and returns 0, and the other four phases do nothing and return 0.
  uint32_t In(Phase phase) {
    if (phase == Attach) return AttachStore();
    if (phase == Detach) DetachStore();
    return 0;
  }

  // Rules that others put into the layer before this moment are dropped.
  uint32_t AttachStore() {
    // Lets go of a store from an earlier attach; otherwise a repeated attach would overwrite the
    // pointer and leak its reference.
    DetachStore();
    IObjectManager* owner = this->GetOwner();
    // GetObject hands over a reference. On success it passes to store_ without another being
    // taken, because the cast yields the same object; on a type mismatch it is given back below.
    IObject* object = owner != nullptr ? owner->GetObject(AllRules::kClassId) : nullptr;
    AllRules* store = dynamic_cast<AllRules*>(object);
    if (store == nullptr) {
      if (object != nullptr) object->Release();
      return kNoStore;
    }
    // Must come before ClearLayer, which finds the store through store_. The other way round it
    // would answer 18, its status would be ignored, and rules already in the layer would stay.
    store_.store(store, std::memory_order_release);
    (void)ClearLayer();
    return 0;
  }

  void DetachStore() {
    // A repeated detach ends here, for example a PreStop that follows an Abort.
    if (!Attached()) return;
    (void)ClearLayer();
    // The exchange hands the pointer to one taker only, so the reference is released once even if
    // two detaches overlap.
    if (AllRules* store = store_.exchange(nullptr)) store->Release();
  }

  std::atomic<AllRules*> store_{nullptr};
};

using HighPriorityRules = LayerRules<0, IHighPriorityRules, Phase::kPostStart, Phase::kPreStop>;
using PersistentRules = LayerRules<1, IPersistentRules, Phase::kPostStart, Phase::kPostStop>;
using SDKRules = LayerRules<2, ISDKRules, Phase::kPreStart, Phase::kStop>;
using IntegratorRules = LayerRules<3, IIntegratorRules, Phase::kPostStart, Phase::kPreStop>;
using LowPriorityRules = LayerRules<4, ILowPriorityRules, Phase::kPostStart, Phase::kPostStop>;

}  // namespace Z::Policy
