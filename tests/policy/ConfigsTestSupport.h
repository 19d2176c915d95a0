#pragma once
// Stand-ins for the configuration store's tests: plug-ins of any name that take (or do not
// take) configurations, an object manager holding a store and such plug-ins, and documents
// written from compact JSON.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "policy/Configs.h"
#include "policy/IConfigUpdater.h"
#include "sdk/ObjectManager.h"
#include "tests/support/QuietPlugin.h"
#include "tests/values/ValueTestSupport.h"

namespace ZTest {

// A value's JSON text without the writer's layout (the tests' texts hold no blanks).
inline std::string Compact(const Z::IValue* value) {
  std::string out;
  const std::string text = WriteText(value);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\t') continue;
    if (text[i] == ' ' && i > 0 && text[i - 1] == ':') continue;
    out += text[i];
  }
  return out;
}

inline Z::IValue* Json(const std::string& text) {
  Z::IValue* value = Z::Value::New();
  if (value->ReadJSON(text.c_str()) != 0) value->SetNull();
  return value;
}

// Applies a document given as JSON text.
inline uint32_t Apply(Z::Policy::IConfigs* store, const std::string& json) {
  Held document(Json(json));
  return store->SetConfigs(document.get());
}

// The class id of a stand-in is chosen when it is made.
template <typename Self, typename... More>
class NamedPlugin : public TestSupport::QuietPlugin<Self, More...> {
 public:
  static constexpr const char* kClassId = "Z.Test.Named";
  static Self* Named(const char* name) {
    Self* made = Self::Make(nullptr);
    made->name_ = name;
    return made;
  }
  const char* GetClassId() const override { return name_.c_str(); }

 private:
  std::string name_;
};

// Takes configurations: keeps the text of each and answers `answer`; `hook`, when set before
// use, runs inside each call.
class FakeUpdater final : public NamedPlugin<FakeUpdater, Z::Policy::IConfigUpdater> {
 public:
  uint32_t UpdateConfig(const Z::IValue* config) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.push_back(Compact(config));
    }
    if (hook) hook();
    return answer.load();
  }
  std::vector<std::string> Heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

  std::atomic<uint32_t> answer{0};
  std::function<void()> hook;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
};

// A plug-in that takes no configuration.
class NoUpdater final : public NamedPlugin<NoUpdater> {};

// An object manager holding a store and the plug-ins a test adds, as an SDK would.
class StoreInManager {
 public:
  StoreInManager() : manager_(Z::ObjectManager::Make(nullptr)), store_(Z::Policy::Configs::Create()) {
    manager_->AddObject(static_cast<Z::IObject*>(store_));
  }
  ~StoreInManager() {
    store_->Release();
    manager_->RemoveAll();
    manager_->Release();
  }
  StoreInManager(const StoreInManager&) = delete;
  StoreInManager& operator=(const StoreInManager&) = delete;

  // Adds the plug-in (the manager takes its own reference) and hands it back.
  template <typename T>
  T* Add(T* plugin) {
    manager_->AddObject(static_cast<Z::IObject*>(plugin));
    plugin->Release();
    return plugin;
  }

  Z::Policy::Configs* operator->() const { return store_; }
  Z::Policy::Configs* Store() const { return store_; }
  Z::ObjectManager* Manager() const { return manager_; }

 private:
  Z::ObjectManager* manager_;
  Z::Policy::Configs* store_;
};

}  // namespace ZTest
