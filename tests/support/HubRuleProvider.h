#pragma once
// The operation hub's rule provider as the operation manager holds it: an inner object of an
// object named "Z.QB.OperationManager", so that rule stores find it by that name. The stand-in
// sits in an object manager with the services the provider takes at Init: path and environment
// services that convert and expand nothing (conditions here read the operation alone), short
// names, and an in-memory identifier service. Nothing in it reaches the emulated kernel, so the
// tests built on it run on both builds.
//
//   TestSupport::HubRuleProvider hub;              // Init has run
//   Z::QB::RuleProvider* provider = hub.Provider();
//   hub.Manager();                                  // for image objects and rule stores
#include <gtest/gtest.h>

#include "hub/RuleProvider.h"
#include "sdk/ObjectManager.h"
#include "paths/IEnvVars.h"
#include "paths/IPaths.h"
#include "tests/support/FakeShortNames.h"
#include "tests/support/MemoryIDGen.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

// Every expansion and conversion fails with 3: a condition that asks for one does not compile.
class NoEnvVars final : public QuietPlugin<NoEnvVars, Z::Paths::IEnvVars> {
 public:
  static constexpr const char* kClassId = "Z.Test.NoEnvVars";
  uint32_t GetVersion() override { return 1; }
  uint32_t Refresh() override { return 0; }
  uint32_t ExpandA(const char*, char**) override { return 3; }
  uint32_t Expand(const Z::WChar*, Z::WChar**) override { return 3; }
  uint32_t ExpandAToW(const char*, Z::WChar**) override { return 3; }
  uint32_t ExpandWToA(const Z::WChar*, char**) override { return 3; }
  uint32_t FreeBuffer(void*) const override { return 0; }
  uint32_t FreeBuffer(void*) override { return 0; }
};

class NoPaths final : public QuietPlugin<NoPaths, Z::Paths::IPaths> {
 public:
  static constexpr const char* kClassId = "Z.Test.NoPaths";
  uint32_t DosToNtA(const char*, char**) override { return 3; }
  uint32_t DosToNtW(const Z::WChar*, Z::WChar**) override { return 3; }
  uint32_t DosToNtAW(const char*, Z::WChar**) override { return 3; }
  uint32_t DosToNtWA(const Z::WChar*, char**) override { return 3; }
  uint32_t NtToDosA(const char*, char**) override { return 3; }
  uint32_t NtToDosW(const Z::WChar*, Z::WChar**) override { return 3; }
  uint32_t NtToDosAW(const char*, Z::WChar**) override { return 3; }
  uint32_t NtToDosWA(const Z::WChar*, char**) override { return 3; }
  uint32_t FreeBuffer(void*) const override { return 0; }
  uint32_t FreeBuffer(void*) override { return 0; }
  uint32_t DosToVgA(const char*, char**) override { return 3; }
  uint32_t DosToVgW(const Z::WChar*, Z::WChar**) override { return 3; }
  uint32_t DosToVgAW(const char*, Z::WChar**) override { return 3; }
  uint32_t DosToVgWA(const Z::WChar*, char**) override { return 3; }
  uint32_t VgToDosA(const char*, char**) override { return 3; }
  uint32_t VgToDosW(const Z::WChar*, Z::WChar**) override { return 3; }
  uint32_t VgToDosAW(const char*, Z::WChar**) override { return 3; }
  uint32_t VgToDosWA(const Z::WChar*, char**) override { return 3; }
};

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
        envVars_(NoEnvVars::Make(nullptr)),
        paths_(NoPaths::Make(nullptr)),
        shortNames_(FakeShortNames::Make(nullptr)),
        ids_(MemoryIDGen::Make(nullptr)),
        hub_(HubStandIn::Make(nullptr)) {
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
  NoEnvVars* envVars_;
  NoPaths* paths_;
  FakeShortNames* shortNames_;
  MemoryIDGen* ids_;
  HubStandIn* hub_;
};

}  // namespace TestSupport
