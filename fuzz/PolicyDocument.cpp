// Loads any JSON text as a policy document into a layer that holds a known policy: the load
// ends in a status, never a crash, and the layer afterwards is either the old one, untouched,
// or the new one: every category the document names under a provider of the store holds the
// document's stored rules, and every other category of the old layer is still there, whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "policy/AllRules.h"
#include "sdk/ObjectManager.h"
#include "tests/support/RecordingRuleProvider.h"
#include "values/Value.h"

namespace {

constexpr uint32_t kLayer = 3;
constexpr const char* kProviders[] = {"Z.Fuzz.Provider", "Z.Fuzz.Other"};

constexpr const char* kBaseline = R"({"plugins": [
  {"name": "base", "rules": {"providers": [
    {"name": "Z.Fuzz.Provider", "categories": [
      {"name": "base1", "rules": [{"name": "r", "process_match": {"expr": "true"}, "data": {}}]},
      {"name": "base2", "priority": 3, "rules": [
        {"name": "r", "process_match": {"expr": "true"}, "data": {}},
        {"name": "s", "mode": "test", "process_match": {"expr": "true"}, "data": {"type": "rule"}}]}]},
    {"name": "Z.Fuzz.Other", "categories": [
      {"name": "base3", "rules": [{"name": "r", "process_match": {"expr": "true"}, "data": {}}]}]}]}}]})";

struct Held {
  Z::IValue* value = Z::Value::New();
  ~Held() { value->Release(); }
};

// A store with two providers; the first refuses the data of rules named "refused".
struct Fixture {
  Fixture() {
    for (const char* name : kProviders) {
      auto* provider = TestSupport::RecordingRuleProvider::Make(nullptr, name, nullptr);
      provider->answer = [](const TestSupport::ProviderCall& call) {
        return call.call == "ParseRuleData" && call.rule == "refused" ? 16u : 0u;
      };
      manager->AddObject(provider);
      provider->Release();
    }
    manager->AddObject(store);
    store->Start();
  }
  ~Fixture() {
    store->Stop();
    manager->RemoveAll();
    store->Release();
    manager->Release();
  }
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  Z::Policy::AllRules* store = Z::Policy::AllRules::Create();
};

Fixture& Store() {
  static Fixture fixture;
  return fixture;
}

bool IsProvider(const char* name) {
  for (const char* provider : kProviders) {
    if (std::strcmp(provider, name) == 0) return true;
  }
  return false;
}

// "provider/category" -> the number of rules written for it.
using Counts = std::map<std::string, int32_t>;

Counts Written(const Z::IValue* document) {
  Counts counts;
  const Z::IValue* plugins = document->Member("plugins");
  for (int32_t i = 0; i < plugins->ArrayCount(); ++i) {
    const Z::IValue* providers = plugins->Element(i)->Member("rules")->Member("providers");
    for (int32_t j = 0; j < providers->ArrayCount(); ++j) {
      const Z::IValue* provider = providers->Element(j);
      const Z::IValue* categories = provider->Member("categories");
      for (int32_t k = 0; k < categories->ArrayCount(); ++k) {
        const Z::IValue* category = categories->Element(k);
        counts[std::string(provider->Member("name")->GetString("")) + "/" + category->Member("name")->GetString("")] =
            category->Member("rules")->ArrayCount();
      }
    }
  }
  return counts;
}

// What a document that loaded says it stores: its categories under providers of the store, with
// their rules that are not disabled.
Counts Named(const Z::IValue* document) {
  Counts counts;
  const Z::IValue* plugins = document->Member("plugins");
  for (int32_t i = 0; i < plugins->ArrayCount(); ++i) {
    const Z::IValue* providers = plugins->Element(i)->Member("rules")->Member("providers");
    for (int32_t j = 0; j < providers->ArrayCount(); ++j) {
      const Z::IValue* provider = providers->Element(j);
      const char* name = provider->Member("name")->GetString("");
      if (!IsProvider(name)) continue;
      const Z::IValue* categories = provider->Member("categories");
      for (int32_t k = 0; k < categories->ArrayCount(); ++k) {
        const Z::IValue* category = categories->Element(k);
        const Z::IValue* rules = category->Member("rules");
        int32_t stored = 0;
        for (int32_t l = 0; l < rules->ArrayCount(); ++l) {
          const Z::IValue* mode = rules->Element(l)->Member("mode");
          if (!mode->IsString() || std::strcmp(mode->GetString(""), "disabled") != 0) ++stored;
        }
        counts[std::string(name) + "/" + category->Member("name")->GetString("")] = stored;
      }
    }
  }
  return counts;
}

void Reset(Z::Policy::AllRules* store) {
  Held baseline;
  if (baseline.value->ReadJSON(kBaseline) != 0 || store->ClearLayer(kLayer) != 0 ||
      store->SetRules(kLayer, baseline.value, "Z.Fuzz.NoMatcher") != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Held document;
  if (document.value->ReadJSON(data, size) != 0) return 0;
  Z::Policy::AllRules* store = Store().store;
  Reset(store);
  Held before;
  if (store->ToValue(kLayer, before.value) != 0) std::abort();

  const uint32_t status = store->SetRules(kLayer, document.value, "Z.Fuzz.NoMatcher");
  Held after;
  if (store->ToValue(kLayer, after.value) != 0) std::abort();
  if (status != 0) {
    if (!Z::Value::Equal(before.value, after.value)) std::abort();
    return 0;
  }
  // The new layer: the document's categories, and the old ones it does not name.
  Counts expected = Named(document.value);
  for (const auto& entry : Written(before.value)) expected.insert(entry);
  if (Written(after.value) != expected) std::abort();
  return 0;
}
