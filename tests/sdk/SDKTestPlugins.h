#pragma once
// Plug-ins for the SDK tests. Each records the calls it receives in one journal ("Z.Test.A
// PreStart", "Z.Test.B Abort 7 Z.Test.B 2"), and fails the phase a test scripts for it.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/Exports.h"
#include "sdk/IEventHandler.h"
#include "sdk/IEventManager.h"
#include "sdk/IEvent.h"
#include "sdk/IExternalPlugin.h"
#include "sdk/IObjectManager.h"
#include "sdk/IPlugin.h"
#include "sdk/IPluginStartWithConfig.h"
#include "sdk/ISDK.h"
#include "sdk/ISDKInternal.h"
#include "sdk/ISDKStartWithConfigs.h"
#include "sdk/Object.h"
#include "sdk/QueryInterface.h"
#include "values/IValue.h"

namespace ZTest {

class Journal {
 public:
  static Journal& Get() {
    static Journal journal;
    return journal;
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // The phase a plug-in fails and the status it fails with.
  void FailAt(const std::string& classId, const std::string& phase, uint32_t status) {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_[classId + " " + phase] = status;
  }
  uint32_t StatusFor(const std::string& classId, const std::string& phase) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = failures_.find(classId + " " + phase);
    return found == failures_.end() ? 0 : found->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    failures_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::map<std::string, uint32_t> failures_;
};

// The lines of the journal that begin with `prefix`.
inline std::vector<std::string> JournalLines(const std::string& prefix = "") {
  std::vector<std::string> picked;
  for (const std::string& line : Journal::Get().Lines()) {
    if (line.compare(0, prefix.size(), prefix) == 0) picked.push_back(line);
  }
  return picked;
}

// The recording base of every test plug-in: IPlugin, then the further interfaces.
template <typename Self, typename... More>
class Recording : public Z::Object<Self, Z::IPlugin, More...> {
 public:
  uint32_t Start() override { return Note("Start"); }
  uint32_t Stop() override { return Note("Stop"); }
  uint32_t PreStart() override { return Note("PreStart"); }
  uint32_t PostStart() override { return Note("PostStart"); }
  uint32_t PreStop() override { return Note("PreStop"); }
  uint32_t PostStop() override { return Note("PostStop"); }
  uint32_t Abort(uint32_t status, const char* name, uint32_t phase) override {
    Journal::Get().Add(std::string(Id()) + " Abort " + std::to_string(status) + " " + (name ? name : "(null)") +
                       " " + std::to_string(phase));
    return 0;
  }

 protected:
  const char* Id() { return this->GetClassId(); }
  uint32_t Note(const std::string& what) {
    Journal::Get().Add(std::string(Id()) + " " + what);
    return Journal::Get().StatusFor(Id(), what);
  }
};

// A plug-in with IPlugin alone.
template <const char* const& Name>
class PlainPlugin final : public Recording<PlainPlugin<Name>> {
 public:
  static constexpr const char* kClassId = Name;
};

// A plug-in that takes its configuration: notes "config <v>" with the member "v" of its
// "config", or "config null".
template <const char* const& Name>
class ConfigPlugin final : public Recording<ConfigPlugin<Name>, Z::IPluginStartWithConfig> {
 public:
  static constexpr const char* kClassId = Name;
  using Recording<ConfigPlugin<Name>, Z::IPluginStartWithConfig>::Start;
  uint32_t Start(Z::IValue* config) override {
    if (config == nullptr) return this->Note("Start config null");
    return this->Note("Start config " + std::to_string(config->Member("v")->GetInt(-1)));
  }
};

inline constexpr const char* kA = "Z.Test.A";
inline constexpr const char* kB = "Z.Test.B";
inline constexpr const char* kC = "Z.Test.C";
inline constexpr const char* kConfigured = "Z.Test.Configured";
inline constexpr const char* kOther = "Z.Test.Other";

using PluginA = PlainPlugin<kA>;
using PluginB = PlainPlugin<kB>;
using PluginC = PlainPlugin<kC>;
using Configured = ConfigPlugin<kConfigured>;
using OtherConfigured = ConfigPlugin<kOther>;

// Only IPluginStartWithConfig, which phase 2 refuses.
class ConfigOnly final : public Z::Object<ConfigOnly, Z::IPluginStartWithConfig> {
 public:
  static constexpr const char* kClassId = "Z.Test.ConfigOnly";
  uint32_t Start(Z::IValue*) override {
    Journal::Get().Add("Z.Test.ConfigOnly Start");
    return 0;
  }
};

// An external plug-in that the host adds while the SDK runs.
template <const char* const& Name>
class External final : public Z::Object<External<Name>, Z::IExternalPlugin> {
 public:
  static constexpr const char* kClassId = Name;
  // Registers for events on the bus, when there is one, as a host's plug-in would.
  uint32_t Start() override {
    Journal::Get().Add(std::string(Name) + " ext Start");
    if (auto* bus = Z::GetInterface<Z::Events::IManager>(this->GetOwner())) {
      (void)bus->Register(Name, 8, "*");
      bus->Release();
    }
    return Journal::Get().StatusFor(Name, "ext Start");
  }
  uint32_t Stop() override {
    Journal::Get().Add(std::string(Name) + " ext Stop owner " + (this->GetOwner() != nullptr ? "set" : "none"));
    return 0;
  }
  uint32_t OnExternalPluginAdded(Z::IObject* other) override {
    Journal::Get().Add(std::string(Name) + " added " + other->GetClassId());
    return 0;
  }
  uint32_t OnExternalPluginRemoved(Z::IObject* other) override {
    Journal::Get().Add(std::string(Name) + " removed " + other->GetClassId());
    return 0;
  }
};

inline constexpr const char* kExt1 = "Z.Test.Ext1";
inline constexpr const char* kExt2 = "Z.Test.Ext2";
using External1 = External<kExt1>;
using External2 = External<kExt2>;

// The SDK singleton as the host reaches it.
inline Z::SDK::ISDK* GetSDK() {
  Z::IObject* object = Z_GetObject("Z.SDK.SDK");
  if (object == nullptr) return nullptr;
  Z::SDK::ISDK* sdk = Z::QueryInterface<Z::SDK::ISDK>(object);
  object->Release();
  return sdk;
}

template <typename I>
I* As(Z::SDK::ISDK* sdk) {
  Z::IObject* object = Z_GetObject("Z.SDK.SDK");
  I* part = Z::QueryInterface<I>(object);
  object->Release();
  (void)sdk;
  return part;
}

// Entries by class id.
inline std::vector<Z::SDK::PluginEntry> Named(std::initializer_list<const char*> names) {
  std::vector<Z::SDK::PluginEntry> entries;
  for (const char* name : names) entries.push_back({nullptr, name, nullptr});
  return entries;
}

}  // namespace ZTest
