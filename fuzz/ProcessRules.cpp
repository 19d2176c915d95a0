// Loads any text as a per-process rules document into a layer that already holds a rule. A
// load that fails must leave the layer exactly as it was; one that succeeds must write back a
// document that another store reads into the same rules.
#include <cstdint>
#include <cstdlib>

#include "process/AllRules.h"
#include "sdk/ObjectManager.h"
#include "tests/support/RecordingRuleProvider.h"
#include "values/Value.h"

namespace {

// Providers P and Q, and "Z.Test.Keep" for the rule the layer holds before each load; every
// provider refuses the data of a rule named "refused". Made for each input, so that nothing
// outlives it.
struct Providers {
  Providers() : manager(Z::ObjectManager::Make(nullptr)) {
    for (const char* name : {"Z.Test.P", "Z.Test.Q", "Z.Test.Keep"}) {
      auto* provider = TestSupport::RecordingRuleProvider::Make(nullptr, name, nullptr);
      provider->answer = [](const TestSupport::ProviderCall& call) {
        return call.call == "ParseRuleData" && call.rule == "refused" ? 7u : 0u;
      };
      manager->AddObject(provider);
      provider->Release();
    }
  }
  ~Providers() {
    manager->RemoveAll();
    manager->Release();
  }
  Z::ObjectManager* manager;
};

struct Store {
  explicit Store(Providers& providers)
      : object(Z::Process::AllRules::Create(nullptr)), rules(dynamic_cast<Z::Process::IAllRules*>(object)) {
    rules->Attach(providers.manager, nullptr);
  }
  ~Store() { object->Release(); }
  Z::IValue* Layer() {
    Z::IValue* out = nullptr;
    if (rules->GetRules(1, &out) != 0) std::abort();
    return out;
  }
  Z::IObject* object;
  Z::Process::IAllRules* rules;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Z::IValue* document = Z::Value::New();
  if (document->ReadJSON(data, size) != 0) {
    document->Release();
    return 0;
  }
  Providers providers;
  Store first(providers);
  Z::IValue* keep = Z::Value::New();
  keep->SetObject();
  if (first.rules->AddRule(1, "Z.Test.Keep", "k", "plug", "kept", 2, keep, nullptr, 0, false, false, 0) != 0) {
    std::abort();
  }
  keep->Release();
  Z::IValue* before = first.Layer();
  const uint32_t status = first.rules->SetRules(1, document);
  document->Release();
  Z::IValue* after = first.Layer();
  if (status != 0) {
    if (!Z::Value::Equal(before, after)) std::abort();
  } else {
    Store second(providers);
    if (second.rules->SetRules(1, after) != 0) std::abort();
    Z::IValue* again = second.Layer();
    if (!Z::Value::Equal(after, again)) std::abort();
    again->Release();
  }
  before->Release();
  after->Release();
  return 0;
}
