// What a host offers the kit in place of a component it cannot start yet: the SDK layer of the
// policy store, to which the environment helper adds its internal rule. The kit's own layer
// stores that rule only under its provider, the operation hub, which is not built yet. It goes
// into the start list like any plug-in; drop it once the hub is there.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "policy/ILayerRules.h"
#include "sdk/HostObject.h"

namespace DemoHost {

// Keeps the names of the rules added to it; every other operation is not offered (20).
class SDKRulesStandIn final : public Z::HostObject<SDKRulesStandIn, Z::Policy::ISDKRules> {
 public:
  static constexpr const char* kClassId = "Demo.SDKRules";
  static constexpr uint32_t kNotOffered = 20;

  std::vector<std::string> Added() {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
  }

  uint32_t AddRule(const char*, const char*, const char*, const char* rule, uint32_t, const char*,
                   const Z::IValue*, int64_t, bool, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.emplace_back(rule != nullptr ? rule : "");
    return 0;
  }
  uint32_t AddRule(const char*, const char*, const char*, const char* rule, uint32_t, const Z::IValue*,
                   const Z::IValue*, int64_t, bool, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.emplace_back(rule != nullptr ? rule : "");
    return 0;
  }

  uint32_t AddProvider(const char*) override { return kNotOffered; }
  uint32_t RemoveProvider(const char*) override { return kNotOffered; }
  uint32_t ClearLayer() override { return kNotOffered; }
  uint32_t AddCategory(const char*, const char*, const char*, int64_t) override { return kNotOffered; }
  uint32_t RemoveCategory(const char*, const char*) override { return kNotOffered; }
  uint32_t ClearProvider(const char*) override { return kNotOffered; }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*,
                       const Z::IValue*, int64_t, bool) override {
    return kNotOffered;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const char*,
                       const Z::IValue*, int64_t, bool) override {
    return kNotOffered;
  }
  uint32_t RemoveRule(const char*, const char*, const char*) override { return kNotOffered; }
  uint32_t ClearCategory(const char*, const char*) override { return kNotOffered; }
  uint32_t LoadFromFile(const Z::WChar*) override { return kNotOffered; }
  uint32_t LoadFromFile(const char*) override { return kNotOffered; }
  uint32_t SetRules(const Z::IValue*) override { return kNotOffered; }
  uint32_t SaveToFile(const Z::WChar*) override { return kNotOffered; }
  uint32_t SaveToFile(const char*) override { return kNotOffered; }
  uint32_t GetRules(Z::IValue**) override { return kNotOffered; }
  uint32_t ApplyRules(bool, bool) override { return kNotOffered; }
  uint32_t Dump(const char*, const char*) override { return kNotOffered; }

 private:
  std::mutex mutex_;
  std::vector<std::string> added_;
};

}  // namespace DemoHost
