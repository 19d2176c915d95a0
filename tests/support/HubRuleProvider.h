#pragma once
// The operation hub's rule provider as the operation manager holds it: an inner object of an
// object named "Z.QB.OperationManager", so that rule stores find it by that name. The stand-in
// sits in an object manager with the services the provider takes at Init (fake path services
// and an in-memory identifier service).
//
//   TestSupport::HubRuleProvider hub;              // Init has run
//   Z::QB::RuleProvider* provider = hub.Provider();
//   hub.Manager();                                  // for image objects and rule stores
#include <gtest/gtest.h>

#include "hub/RuleProvider.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/MemoryIDGen.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class HubStandIn final : public QuietPlugin<HubStandIn> {
 public:
  static constexpr const char* kClassId = "Z.QB.OperationManager";
  HubStandIn() { provider_ = static_cast<Z::QB::RuleProvider*>(Aggregate(&Z::QB::RuleProvider::Factory)); }
  Z::QB::RuleProvider* Provider() const { return provider_; }

 private:
  Z::QB::RuleProvider* provider_ = nullptr;
};

class HubRuleProvider {
 public:
  // `withIds` false leaves the identifier service out of the manager.
  explicit HubRuleProvider(bool init = true, bool withIds = true)
      : manager_(Z::ObjectManager::Make(nullptr)),
        envVars_(FakeEnvVars::Make(nullptr)),
        paths_(FakePaths::Make(nullptr)),
        shortNames_(FakeShortNames::Make(nullptr)),
        ids_(MemoryIDGen::Make(nullptr)),
        hub_(HubStandIn::Make(nullptr)) {
    envVars_->Set("SystemRoot", "C:\\Windows");
    manager_->AddObject(envVars_);
    manager_->AddObject(paths_);
    manager_->AddObject(shortNames_);
    if (withIds) manager_->AddObject(ids_);
    manager_->AddObject(hub_);
    if (init) {
      EXPECT_EQ(Provider()->Init(manager_), 0u);
    }
  }
  ~HubRuleProvider() {
    Provider()->Uninit();
    manager_->RemoveAll();
    manager_->Release();
    hub_->Release();
    ids_->Release();
    envVars_->Release();
    paths_->Release();
    shortNames_->Release();
  }
  HubRuleProvider(const HubRuleProvider&) = delete;
  HubRuleProvider& operator=(const HubRuleProvider&) = delete;

  Z::QB::RuleProvider* Provider() const { return hub_->Provider(); }
  Z::ObjectManager* Manager() const { return manager_; }
  MemoryIDGen* Ids() const { return ids_; }
  HubStandIn* Hub() const { return hub_; }

 private:
  Z::ObjectManager* manager_;
  FakeEnvVars* envVars_;
  FakePaths* paths_;
  FakeShortNames* shortNames_;
  MemoryIDGen* ids_;
  HubStandIn* hub_;
};

}  // namespace TestSupport
