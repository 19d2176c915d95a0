/*
 * Checks the five rule facades, each of which passes operations on to a shared rule store with its
 * own layer number, 0 to 4. The first group links each facade to RecordingStore, runs Exercise
 * over it and compares the noted calls with ExpectedCalls and the answers with the store's own; it
 * also runs facades that have no store. The second group works on a process's own store from the
 * fixture and looks at the rules that remain or get applied. A linked facade clears its layer in
 * the store when it ends, so the store has to outlive it.
 */
#include "process/LayerRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/IAllRules.h"
#include "process/ILayerRules.h"
#include "sdk/QueryInterface.h"
#include "tests/process/RulesStoreFixture.h"

namespace {

using Z::IObject;
using Z::IObjectManager;
using Z::IValue;
using Z::Process::IRules;

// A rule store that notes each call as "Operation layer keep" and answers 100 + the call's
// number, so a test sees what reached it and that the answer came back unchanged.
class RecordingStore final : public Z::Process::IAllRules {
 public:
  std::vector<std::string> calls;

  uint32_t Attach(IObjectManager*, IObject*) override { return Note("Attach", 0, false); }
  IObjectManager* GetObjectManager() override { return nullptr; }
  IObject* GetOwnerObject() override { return nullptr; }
  uint32_t SetRulesDumpMode(uint32_t) override { return Note("SetRulesDumpMode", 0, false); }
  uint32_t GetRulesDumpMode() override { return 0; }
  uint32_t AddProvider(uint32_t l, const char*) override { return Note("AddProvider", l, false); }
  uint32_t RemoveProvider(uint32_t l, const char*, bool k) override { return Note("RemoveProvider", l, k); }
  uint32_t ClearLayer(uint32_t l, bool k) override { return Note("ClearLayer", l, k); }
  uint32_t AddCategory(uint32_t l, const char*, const char*, const char*, int64_t) override {
    return Note("AddCategory", l, false);
  }
  uint32_t RemoveCategory(uint32_t l, const char*, const char*, bool k) override {
    return Note("RemoveCategory", l, k);
  }
  uint32_t ClearProvider(uint32_t l, const char*, bool k) override { return Note("ClearProvider", l, k); }
  uint32_t AddRule(uint32_t l, const char*, const char*, const char*, const char*, uint32_t, IValue*, IObject*,
                   int64_t, bool, bool, int64_t) override {
    return Note("AddRule(data)", l, false);
  }
  uint32_t AddRule(uint32_t l, const char*, const char*, const char*, const char*, uint32_t, IValue*, int64_t,
                   bool, bool, int64_t) override {
    return Note("AddRule(parse)", l, false);
  }
  uint32_t AddOrReplaceRule(uint32_t l, const char*, const char*, const char*, const char*, uint32_t, IValue*,
                            IObject*, int64_t, bool, bool) override {
    return Note("AddOrReplaceRule(data)", l, false);
  }
  uint32_t AddOrReplaceRule(uint32_t l, const char*, const char*, const char*, const char*, uint32_t, IValue*,
                            int64_t, bool, bool) override {
    return Note("AddOrReplaceRule(parse)", l, false);
  }
  uint32_t RemoveRule(uint32_t l, const char*, const char*, const char*, bool k) override {
    return Note("RemoveRule", l, k);
  }
  uint32_t ClearCategory(uint32_t l, const char*, const char*, bool k) override { return Note("ClearCategory", l, k); }
  uint32_t Apply(const char*, void*, bool) override { return Note("Apply", 0, false); }
  uint32_t ApplyAll(bool) override { return Note("ApplyAll", 0, false); }
  uint32_t ApplyAllAndWriteShortNames(uint32_t l, bool) override { return Note("ApplyAllAndWriteShortNames", l, false); }
  uint64_t CountRules() override { return 0; }
  uint32_t LoadFromFile(uint32_t l, const Z::WChar*) override { return Note("LoadFromFile(wide)", l, false); }
  uint32_t LoadFromFile(uint32_t l, const char*) override { return Note("LoadFromFile", l, false); }
  uint32_t SetRules(uint32_t l, const IValue*) override { return Note("SetRules", l, false); }
  uint32_t SaveToFile(uint32_t l, const Z::WChar*) override { return Note("SaveToFile(wide)", l, false); }
  uint32_t SaveToFile(uint32_t l, const char*) override { return Note("SaveToFile", l, false); }
  uint32_t ToValue(uint32_t l, IValue*) override { return Note("ToValue", l, false); }
  uint32_t GetRules(uint32_t l, IValue**) override { return Note("GetRules", l, false); }

 private:
  // Only the operation, the layer and the keep flag are noted, with layer 0 for operations that
  // take none; names, data and the other flags are dropped. Overloads are told apart by a suffix,
  // such as "AddRule(data)" for the one with an object and "AddRule(parse)" for the one without.
  uint32_t Note(const char* what, uint32_t layer, bool keep) {
    calls.push_back(std::string(what) + " " + std::to_string(layer) + (keep ? " keep" : ""));
    // The call is already in the list here, hence the minus one: the first call answers 100, the
    // nineteenth 118.
    return 100 + static_cast<uint32_t>(calls.size()) - 1;
  }
};

// Every operation of a facade once, in slot order, with what each answered.
std::vector<uint32_t> Exercise(IRules& rules) {
  IValue* data = nullptr;
  // A braced list is evaluated from left to right, so the calls reach the store in the order
  // written here, and ExpectedCalls depends on that. The seventh argument, a typed null or
  // int64_t{1}, picks between the two overloads of AddRule and of AddOrReplaceRule.
  return {rules.AddProvider("P"),
          rules.RemoveProvider("P"),
          rules.ClearLayer(),
          rules.AddCategory("P", "c", "plugin", 1),
          rules.RemoveCategory("P", "c"),
          rules.ClearProvider("P"),
          rules.AddRule("P", "c", "plugin", "r", 2, data, static_cast<IObject*>(nullptr), 1, false, false, 1),
          rules.AddRule("P", "c", "plugin", "r", 2, data, int64_t{1}, false, false, 1),
          rules.AddOrReplaceRule("P", "c", "plugin", "r", 2, data, static_cast<IObject*>(nullptr), 1, true, false),
          rules.AddOrReplaceRule("P", "c", "plugin", "r", 2, data, int64_t{1}, true, false),
          rules.RemoveRule("P", "c", "r"),
          rules.ClearCategory("P", "c"),
          rules.LoadFromFile(u"C:\\rules.json"),
          rules.LoadFromFile("/tmp/rules.json"),
          rules.SetRules(nullptr),
          rules.SaveToFile(u"C:\\rules.json"),
          rules.SaveToFile("/tmp/rules.json"),
          rules.GetRules(nullptr),
          rules.Apply(true)};
}

// The names must stay in step with Exercise, one for one. None carries " keep", so a facade that
// asked the store to keep rules would fail the comparison. Apply is expected to arrive as
// ApplyAllAndWriteShortNames with the facade's layer.
std::vector<std::string> ExpectedCalls(uint32_t layer) {
  const char* names[] = {"AddProvider",      "RemoveProvider",     "ClearLayer",
                         "AddCategory",      "RemoveCategory",     "ClearProvider",
                         "AddRule(data)",    "AddRule(parse)",     "AddOrReplaceRule(data)",
                         "AddOrReplaceRule(parse)", "RemoveRule",  "ClearCategory",
                         "LoadFromFile(wide)", "LoadFromFile",     "SetRules",
                         "SaveToFile(wide)", "SaveToFile",         "GetRules",
                         "ApplyAllAndWriteShortNames"};
  std::vector<std::string> calls;
  for (const char* name : names) calls.push_back(std::string(name) + " " + std::to_string(layer));
  return calls;
}

struct Facade {
  const char* classId;
  const char* interfaceId;
  uint32_t layer;
  Z::ObjectFactoryFn create;
  void (*link)(IObject*, Z::Process::IAllRules*);
};

// Turns the Link of a concrete class into a plain function, so that the table can hold all five
// under one pointer type. The cast is unchecked: the object must have come from T's own Create,
// which is why each row of kFacades names the same class for both.
template <typename T>
void Link(IObject* object, Z::Process::IAllRules* store) {
  static_cast<T*>(object)->Link(store);
}

// The layer in a row is the one the facade is expected to pass on, from 0 for HighPriorityRules to
// 4 for LowPriorityRules.
const Facade kFacades[] = {
    {"Z.Process.HighPriorityRules", "Z.Process.IHighPriorityRules", 0, &Z::Process::HighPriorityRules::Create,
     &Link<Z::Process::HighPriorityRules>},
    {"Z.Process.PersistentRules", "Z.Process.IPersistentRules", 1, &Z::Process::PersistentRules::Create,
     &Link<Z::Process::PersistentRules>},
    {"Z.Process.SDKRules", "Z.Process.ISDKRules", 2, &Z::Process::SDKRules::Create, &Link<Z::Process::SDKRules>},
    {"Z.Process.IntegratorRules", "Z.Process.IIntegratorRules", 3, &Z::Process::IntegratorRules::Create,
     &Link<Z::Process::IntegratorRules>},
    {"Z.Process.LowPriorityRules", "Z.Process.ILowPriorityRules", 4, &Z::Process::LowPriorityRules::Create,
     &Link<Z::Process::LowPriorityRules>},
};

// The reference from QueryInterface ends up in part, and the caller must release it. The returned
// IRules is another view of the same object without a reference of its own, so it must not be used
// once part and object are released. If the interface is missing, both are null.
IRules* RulesOf(IObject* object, const char* interfaceId, Z::IInterface** part) {
  *part = object->QueryInterface(interfaceId);
  return *part != nullptr ? dynamic_cast<IRules*>(*part) : nullptr;
}

TEST(LayerRules, EachFacadeForwardsWithItsLayerAndNeverKeeps) {
  for (const Facade& f : kFacades) {
    // Declared before the facade and still alive when the facade is released below, because the
    // end of the facade calls into the store.
    RecordingStore store;
    IObject* object = f.create(nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetClassId(), f.classId);
    Z::IInterface* part = nullptr;
    IRules* rules = RulesOf(object, f.interfaceId, &part);
    ASSERT_NE(rules, nullptr) << f.interfaceId;
    f.link(object, &store);

    const std::vector<uint32_t> answers = Exercise(*rules);
    EXPECT_EQ(store.calls, ExpectedCalls(f.layer)) << f.classId;
    // The nineteen answers run from 100 to 118, so one that was replaced or swapped on its way
    // back shows up.
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], 100 + i) << f.classId << " call " << i;

    // Drops the nineteen notes, so that the list then shows only what the facade does as it ends.
    // The interface reference goes back before the object's, which makes the second Release the
    // one that ends it.
    store.calls.clear();
    part->Release();
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(store.calls, std::vector<std::string>{"ClearLayer " + std::to_string(f.layer)})
        << f.classId << ": the facade clears its layer as it ends";
  }
}

TEST(LayerRules, AnUnlinkedFacadeAnswers18AndReachesNothing) {
  for (const Facade& f : kFacades) {
    IObject* object = f.create(nullptr);
    ASSERT_NE(object, nullptr);
    Z::IInterface* part = nullptr;
    IRules* rules = RulesOf(object, f.interfaceId, &part);
    ASSERT_NE(rules, nullptr);
    // Link is not called in this test, so each of the nineteen operations has to give the answer
    // without a store behind it.
    for (uint32_t answer : Exercise(*rules)) EXPECT_EQ(answer, 18u) << f.classId;
    part->Release();
    EXPECT_EQ(object->Release(), 0u);
  }
}

// ---- On a process's own store ------------------------------------------------------------------

using TestSupport::Lines;
using TestSupport::RulesStore;

// The facade of that interface on the fixture's image, with the reference it came with.
template <typename Interface>
struct FacadeOf {
  // The image hands out its facade with a reference, which the destructor returns. Declare this
  // after the RulesStore, as the tests do, so that it is destroyed before the fixture.
  explicit FacadeOf(const RulesStore& rules) : facade(Z::QueryInterface<Interface>(rules.image)) {}
  ~FacadeOf() { facade->Release(); }
  Interface* operator->() const { return facade; }
  Interface* facade;
};

// Three rules in layer 1 go in three steps: RemoveRule takes the shared one, then the own one, and
// ClearProvider takes the last, in category d. Since facades do not ask to keep anything, the
// count ends at 0.
TEST(LayerRulesOnAStore, RemovalsThroughAFacadeSpareNoRule) {
  RulesStore rules;
  ASSERT_EQ(rules.Shared(1, "Z.Test.P", "c", "shared"), 0u);
  ASSERT_EQ(rules.Own(1, "Z.Test.P", "c", "own"), 0u);
  ASSERT_EQ(rules.Own(1, "Z.Test.P", "d", "other"), 0u);
  FacadeOf<Z::Process::IPersistentRules> persistent(rules);
  EXPECT_EQ(persistent->RemoveRule("Z.Test.P", "c", "shared"), 0u);
  EXPECT_EQ(persistent->RemoveRule("Z.Test.P", "c", "own"), 0u);
  // The same removal again finds no such rule and answers 3.
  EXPECT_EQ(persistent->RemoveRule("Z.Test.P", "c", "own"), 3u);
  EXPECT_EQ(persistent->ClearProvider("Z.Test.P"), 0u);
  EXPECT_EQ(rules.store->CountRules(), 0u) << "an own rule goes through a facade too";
}

TEST(LayerRulesOnAStore, AFacadeAddsToItsOwnLayer) {
  RulesStore rules;
  FacadeOf<Z::Process::IIntegratorRules> integrator(rules);
  EXPECT_EQ(integrator->AddCategory("Z.Test.P", "c", "plug", 4), 0u);
  EXPECT_EQ(integrator->AddRule("Z.Test.P", "c", "plug", "r", 2, rules.Data("{}"), static_cast<Z::IObject*>(nullptr),
                                1, false, false, 0),
            0u);
  // The 4 and the 1 after the at signs are the numbers passed to AddCategory and AddRule. The
  // caller named no layer; the 3 comes from the facade.
  EXPECT_EQ(rules.Outline(3), (Lines{"plug Z.Test.P c@4 r@1:production"}));
  for (uint32_t layer : {0u, 1u, 2u, 4u}) EXPECT_EQ(rules.Outline(layer), Lines{}) << layer;
}

TEST(LayerRulesOnAStore, ApplyThroughAnyFacadeAppliesEveryLayerAndWritesTheShortNames) {
  RulesStore rules;
  rules.Provider("Z.Test.P");
  FacadeOf<Z::Process::ISDKRules> sdk(rules);
  // Puts one rule into layer 2 as a document instead of through AddRule. With the two added below,
  // layers 0, 2 and 4 hold a rule of the same name, while 1 and 3 stay empty.
  ASSERT_EQ(sdk->SetRules(rules.Data(R"({"plugins": [{"name": "level", "rules": {"providers": [{"name": "Z.Test.P",
      "categories": [{"name": "c", "rules": [{"name": "r", "data": {}}]}]}]}}]})")),
            0u);
  Z::IValue* document = nullptr;
  // GetRules passes the document out with a reference for the caller, hence the Release after the
  // check.
  ASSERT_EQ(sdk->GetRules(&document), 0u);
  EXPECT_EQ(static_cast<const Z::IValue*>(document)->Member("plugins")->ArrayCount(), 1);
  document->Release();
  for (uint32_t layer : {0u, 4u}) ASSERT_EQ(rules.Own(layer, "Z.Test.P", "c", "r"), 0u);

  // Forgets the provider calls made so far, so that the layers collected below come from Apply
  // alone.
  rules.log.Clear();
  FacadeOf<Z::Process::IHighPriorityRules> high(rules);
  EXPECT_EQ(high->Apply(false), 0u);
  std::vector<uint32_t> layers;
  for (const TestSupport::ProviderCall& call : rules.log.Calls()) {
    if (call.call == "Rule") layers.push_back(call.layer);
  }
  // Called through the facade of layer 0, Apply still reaches all three filled layers, in
  // ascending order.
  EXPECT_EQ(layers, (std::vector<uint32_t>{0, 2, 4}));
  // Exactly one write of the short names, recorded as true even though Apply was passed false.
  EXPECT_EQ(rules.shortNames->Writes(), (std::vector<bool>{true}));
}

TEST(LayerRulesOnAStore, AFacadeThatEndsClearsItsLayerOfTheStore) {
  RulesStore rules;
  for (uint32_t layer = 0; layer < 5; ++layer) ASSERT_EQ(rules.Own(layer, "Z.Test.P", "c", "r"), 0u);
  // This facade is created apart from the image, so it can end while the store stays in use.
  IObject* facade = Z::Process::LowPriorityRules::Create(nullptr);
  static_cast<Z::Process::LowPriorityRules*>(facade)->Link(rules.store);
  EXPECT_EQ(facade->Release(), 0u);
  EXPECT_EQ(rules.Outline(4), Lines{});
  // Five rules, one in each layer, less the one in layer 4.
  EXPECT_EQ(rules.store->CountRules(), 4u) << "the other layers stay";
}

}  // namespace
