#pragma once
// A process's rule store as the kit holds it: inside an image object, attached to an object
// manager that holds recording rule providers, a fake short-name service and a process-manager
// stand-in, for the tests of the store, its document and its facades.
//
//   RulesStore rules;                                   // pid 1234, "C:\\app.exe"
//   rules.Provider("Z.Test.P");                         // found by that name
//   rules.store->AddRule(3, "Z.Test.P", "c", "plug", "r", 2, rules.Data("{}"), ...);
//   EXPECT_EQ(rules.Outline(3), (Lines{"plug Z.Test.P c@5 r@1:production"}));
#include <cstdint>
#include <string>
#include <vector>

#include "process/IAllRules.h"
#include "process/Image.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "tests/support/FakeShortNames.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "tests/support/RecordingRuleProvider.h"
#include "values/IProps.h"
#include "values/Value.h"

namespace TestSupport {

using Lines = std::vector<std::string>;

struct RulesStoreOptions {
  bool shortNames = true;
  bool processManager = true;
  uint32_t pid = 1234;
  const char* path = "C:\\app.exe";
};

class RulesStore {
 public:
  explicit RulesStore(const RulesStoreOptions& options = {})
      : manager(Z::ObjectManager::Make(nullptr)), image(Z::Image::Image::Create(nullptr)) {
    if (options.shortNames) {
      shortNames = FakeShortNames::Make(nullptr);
      manager->AddObject(shortNames);
    }
    if (options.processManager) {
      processManager = ProcessManagerStandIn::Make(nullptr);
      manager->AddObject(processManager);
    }
    if (options.pid != 0 || options.path != nullptr) {
      auto* props = Z::QueryInterface<Z::Props::IProps>(image);
      if (options.pid != 0) props->SetUInt32("pid", options.pid);
      if (options.path != nullptr) props->SetString("file.path", options.path);
      props->Release();
    }
    store = Z::QueryInterface<Z::Process::IAllRules>(image);
    store->Attach(manager, image);
  }
  ~RulesStore() {
    for (Z::IValue* value : values_) value->Release();
    store->Release();
    image->Release();
    manager->RemoveAll();
    for (RecordingRuleProvider* provider : providers_) provider->Release();
    if (shortNames != nullptr) shortNames->Release();
    if (processManager != nullptr) processManager->Release();
    manager->Release();
  }
  RulesStore(const RulesStore&) = delete;
  RulesStore& operator=(const RulesStore&) = delete;

  // A provider in the manager, writing into `log` unless told not to.
  RecordingRuleProvider* Provider(const char* name, bool recorded = true) {
    RecordingRuleProvider* provider = RecordingRuleProvider::Make(nullptr, name, recorded ? &log : nullptr);
    manager->AddObject(provider);
    providers_.push_back(provider);
    return provider;
  }
  // A value read from JSON that lives as long as the fixture.
  Z::IValue* Data(const char* json) {
    Z::IValue* value = Z::Value::New();
    value->ReadJSON(json);
    values_.push_back(value);
    return value;
  }

  // A shared rule (as the policy store copies them) and an own rule (the process's alone), both
  // in production mode with no rule data; the store's status.
  uint32_t Shared(uint32_t layer, const char* provider, const char* category, const char* rule, int64_t priority = 0,
                  Z::IValue* data = nullptr) {
    return store->AddRule(layer, provider, category, "plug", rule, 2, data != nullptr ? data : Data("{\"x\": 1}"),
                          static_cast<Z::IObject*>(nullptr), priority, false, true, INT64_MAX);
  }
  uint32_t Own(uint32_t layer, const char* provider, const char* category, const char* rule, int64_t priority = 0) {
    return store->AddRule(layer, provider, category, "plug", rule, 2, Data("{\"x\": 1}"),
                          static_cast<Z::IObject*>(nullptr), priority, false, false, INT64_MAX);
  }

  // The layer as its document gives it, one line per rule: "plug-in provider category@priority
  // rule@priority:mode", and "plug-in provider category@priority" for a category without rules.
  Lines Outline(uint32_t layer) const {
    Lines lines;
    Z::IValue* document = nullptr;
    if (store->GetRules(layer, &document) != 0) return {"<no layer>"};
    const Z::IValue* plugins = static_cast<const Z::IValue*>(document)->Member("plugins");
    for (int32_t i = 0; i < plugins->ArrayCount(); ++i) {
      const Z::IValue* plugin = plugins->Element(i);
      const Z::IValue* providers = plugin->Member("rules")->Member("providers");
      for (int32_t j = 0; j < providers->ArrayCount(); ++j) {
        const Z::IValue* provider = providers->Element(j);
        const Z::IValue* categories = provider->Member("categories");
        for (int32_t k = 0; k < categories->ArrayCount(); ++k) {
          const Z::IValue* category = categories->Element(k);
          const std::string head = std::string(plugin->Member("name")->GetString("?")) + " " +
                                   provider->Member("name")->GetString("?") + " " +
                                   category->Member("name")->GetString("?") + "@" +
                                   std::to_string(category->Member("priority")->GetInt(-1));
          const Z::IValue* rules = category->Member("rules");
          if (rules->ArrayCount() == 0) lines.push_back(head);
          for (int32_t l = 0; l < rules->ArrayCount(); ++l) {
            const Z::IValue* rule = rules->Element(l);
            lines.push_back(head + " " + rule->Member("name")->GetString("?") + "@" +
                            std::to_string(rule->Member("priority")->GetInt(-1)) + ":" +
                            rule->Member("mode")->GetString("?"));
          }
        }
      }
    }
    document->Release();
    return lines;
  }

  Z::ObjectManager* manager;
  Z::IObject* image;
  Z::Process::IAllRules* store = nullptr;
  FakeShortNames* shortNames = nullptr;
  ProcessManagerStandIn* processManager = nullptr;
  ProviderCallLog log;

 private:
  std::vector<RecordingRuleProvider*> providers_;
  std::vector<Z::IValue*> values_;
};

}  // namespace TestSupport
