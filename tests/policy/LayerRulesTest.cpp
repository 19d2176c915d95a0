/*
 * Runs one set of tests over five plug-ins, each of which gives access to one layer (0 to 4) of
 * the shared policy store through IRules. The kFacades table holds what differs between them; the
 * LayerFacades fixture builds the facade of its row, and the tests drive it through the SDK phases
 * and compare its answers with what the store itself holds. A facade works only between its attach
 * and detach phases, so a test runs the start phases before it expects rules_ to do anything. The
 * last test stands outside the fixture and builds its own manager, to attach to a store that is
 * not started.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "policy/LayerRules.h"
#include "sdk/QueryInterface.h"
#include "tests/policy/PolicyStoreFixture.h"
#include "tests/support/TempFolder.h"

namespace PolicyTests {
namespace {

using Z::Policy::IRules;
using Z::Policy::Phase;

// The fixture registers a fake matcher under each of these two ids, so the compile counts tell
// which default a facade passed on.
constexpr const char* kProps = "Z.Policy.ExprPropsRuleProcessMatcher";
constexpr const char* kStart = "Z.Policy.ExprStartRuleProcessMatcher";

// One row of the table. The attach and detach phases are those in which calls begin and cease to
// reach the store; make and rules are plain function pointers, so one test body serves facades of
// different classes and interfaces.
struct Facade {
  const char* classId;
  const char* interfaceId;
  uint32_t layer;
  const char* matcher;
  Phase attach;
  Phase detach;
  Z::IObject* (*make)(Z::IObject*);
  IRules* (*rules)(Z::IObject*);
};

// GoogleTest finds this overload through the argument's namespace and prints the class id in
// failures instead of the struct's raw bytes.
void PrintTo(const Facade& facade, std::ostream* out) { *out << facade.classId; }

// Queries for the layer's own interface and hands it back as IRules, or null when the object does
// not support it. The query's reference is released at once, so the result is valid only as long
// as the object is held elsewhere.
template <typename I>
IRules* RulesOf(Z::IObject* object) {
  I* layer = Z::QueryInterface<I>(object);
  if (layer == nullptr) return nullptr;
  layer->Release();  // the test holds the object
  return layer;
}

// Rows follow the layer order. Only PersistentRules defaults to the start matcher and only
// SDKRules attaches in PreStart; two facades detach in PreStop, SDKRules in Stop and two in
// PostStop.
const Facade kFacades[] = {
    {"Z.Policy.HighPriorityRules", "Z.Policy.IHighPriorityRules", 0, kProps, Phase::kPostStart, Phase::kPreStop,
     &Z::Policy::HighPriorityRules::Factory, &RulesOf<Z::Policy::IHighPriorityRules>},
    {"Z.Policy.PersistentRules", "Z.Policy.IPersistentRules", 1, kStart, Phase::kPostStart, Phase::kPostStop,
     &Z::Policy::PersistentRules::Factory, &RulesOf<Z::Policy::IPersistentRules>},
    {"Z.Policy.SDKRules", "Z.Policy.ISDKRules", 2, kProps, Phase::kPreStart, Phase::kStop,
     &Z::Policy::SDKRules::Factory, &RulesOf<Z::Policy::ISDKRules>},
    {"Z.Policy.IntegratorRules", "Z.Policy.IIntegratorRules", 3, kProps, Phase::kPostStart, Phase::kPreStop,
     &Z::Policy::IntegratorRules::Factory, &RulesOf<Z::Policy::IIntegratorRules>},
    {"Z.Policy.LowPriorityRules", "Z.Policy.ILowPriorityRules", 4, kProps, Phase::kPostStart, Phase::kPostStop,
     &Z::Policy::LowPriorityRules::Factory, &RulesOf<Z::Policy::ILowPriorityRules>},
};

// The enumerator's value is the index, so the names must stand in the order of Phase's values, and
// a new phase needs a name here or the index runs past the array.
const char* PhaseName(Phase phase) {
  static const char* const names[] = {"Start", "Stop", "PreStart", "PostStart", "PreStop", "PostStop"};
  return names[static_cast<uint32_t>(phase)];
}

// Turns a phase value into the plug-in call, which lets tests loop over phases and take them from
// the table. The switch has no default, so a compiler can warn when a phase is not handled.
uint32_t RunPhase(Z::IPlugin* plugin, Phase phase) {
  switch (phase) {
    case Phase::kStart:
      return plugin->Start();
    case Phase::kStop:
      return plugin->Stop();
    case Phase::kPreStart:
      return plugin->PreStart();
    case Phase::kPostStart:
      return plugin->PostStart();
    case Phase::kPreStop:
      return plugin->PreStop();
    case Phase::kPostStop:
      return plugin->PostStop();
  }
  return 0;
}

// Registers both default matchers and the provider Z.A, then makes the facade of the current row.
// The facade is left detached, so each test decides which phases run.
class LayerFacades : public PolicyStore, public ::testing::WithParamInterface<Facade> {
 protected:
  LayerFacades() {
    props_ = Matcher(kProps);
    start_ = Matcher(kStart);
    Provider("Z.A");
    const Facade& facade = GetParam();
    object_ = Keep(facade.make(nullptr));
    // The query's reference is given back straight away; plugin_ and rules_ only borrow from
    // object_, which Keep holds for the test.
    plugin_ = Z::QueryInterface<Z::IPlugin>(object_);
    plugin_->Release();
    rules_ = facade.rules(object_);
  }
  // Runs the phases of a start or of a stop in the SDK's order; the answer of the facade's
  // attach phase, or 0.
  uint32_t Phases(std::initializer_list<Phase> phases) {
    // All phases run even after one fails, and a later failure replaces an earlier one. With a
    // single failing phase the result is that phase's status, such as the 23 of a missing store.
    uint32_t status = 0;
    for (Phase phase : phases) {
      const uint32_t answer = RunPhase(plugin_, phase);
      if (answer != 0) status = answer;
    }
    return status;
  }
  uint32_t StartPhases() { return Phases({Phase::kPreStart, Phase::kStart, Phase::kPostStart}); }
  uint32_t StopPhases() { return Phases({Phase::kPreStop, Phase::kStop, Phase::kPostStop}); }
  // Probes with a provider name that no test here adds: a detached facade answers 18, an attached
  // one passes the call on and gets some other status, and there is nothing to clear.
  bool Attached() { return rules_->ClearProvider("Z.Nothing") != 18; }

  FakeMatcher* props_;
  FakeMatcher* start_;
  Z::IObject* object_;
  Z::IPlugin* plugin_;
  IRules* rules_;
};

// Parameter names may hold only letters, digits and underscores, so the nine characters of
// "Z.Policy." are cut off with their dots: "Z.Policy.SDKRules" gives "SDKRules".
INSTANTIATE_TEST_SUITE_P(Layers, LayerFacades, ::testing::ValuesIn(kFacades),
                         [](const auto& info) { return std::string(info.param.classId).substr(9); });

// A facade must offer its own interface but not the store's IAllRules, or a query for the store
// could be answered by a facade.
TEST_P(LayerFacades, IsAPlugInOfItsLayerAndClassId) {
  const Facade& facade = GetParam();
  EXPECT_STREQ(object_->GetClassId(), facade.classId);
  EXPECT_TRUE(object_->Supports("Z.IPlugin"));
  EXPECT_TRUE(object_->Supports(facade.interfaceId));
  EXPECT_FALSE(object_->Supports("Z.Policy.IAllRules"));
  EXPECT_NE(rules_, nullptr);
}

// Detached, every operation answers 18 and the layer stays as it is.
TEST_P(LayerFacades, ADetachedFacadeAnswers18ToEverything) {
  const uint32_t layer = GetParam().layer;
  // Goes straight into the store, so the layer holds something that a call slipping through would
  // visibly change.
  ASSERT_EQ(Add(layer, "Z.A", "c", "r"), 0u);
  const std::string before = Document(layer);
  TestSupport::TempFolder folder;
  const std::string path = folder / "f.json";
  const std::u16string wide = TestSupport::Wide(path);
  JsonValue value(Expr("true"));
  JsonValue document(R"({"plugins": []})");
  Z::IValue* out = nullptr;
  // Overloads are listed in both forms, with text and value process matches and with wide and
  // narrow paths, because each overload has to make the attach check itself or reach it.
  const std::vector<std::function<uint32_t()>> operations = {
      [&] { return rules_->AddProvider("Z.A"); },
      [&] { return rules_->RemoveProvider("Z.A"); },
      [&] { return rules_->ClearLayer(); },
      [&] { return rules_->AddCategory("Z.A", "d", "p", 0); },
      [&] { return rules_->RemoveCategory("Z.A", "c"); },
      [&] { return rules_->ClearProvider("Z.A"); },
      [&] { return rules_->AddRule("Z.A", "c", "p", "s", 2, "true", value.get(), 0, false, 0); },
      [&] { return rules_->AddRule("Z.A", "c", "p", "s", 2, value.get(), value.get(), 0, false, 0); },
      [&] { return rules_->ReplaceRule("Z.A", "c", "p", "r", 2, value.get(), value.get(), 0, true); },
      [&] { return rules_->ReplaceRule("Z.A", "c", "p", "r", 2, "true", value.get(), 0, true); },
      [&] { return rules_->RemoveRule("Z.A", "c", "r"); },
      [&] { return rules_->ClearCategory("Z.A", "c"); },
      [&] { return rules_->LoadFromFile(wide.c_str()); },
      [&] { return rules_->LoadFromFile(path.c_str()); },
      [&] { return rules_->SetRules(document.get()); },
      [&] { return rules_->SaveToFile(wide.c_str()); },
      [&] { return rules_->SaveToFile(path.c_str()); },
      [&] { return rules_->GetRules(&out); },
      [&] { return rules_->ApplyRules(true, false); },
      [&] { return rules_->Dump(nullptr, nullptr); },
  };
  // The number in a failure is the one-based place in the list: operation 13 is the wide
  // LoadFromFile.
  for (size_t i = 0; i < operations.size(); ++i) EXPECT_EQ(operations[i](), 18u) << "operation " << i + 1;
  EXPECT_EQ(out, nullptr);
  // The file never existed, so the 18 from both loads also shows that the attach check comes
  // before the file is looked for.
  EXPECT_FALSE(folder.Exists("f.json"));
  EXPECT_EQ(Document(layer), before);
}

// A facade attaches in its phase, emptying its layer, stores rules in its layer with its
// default matcher, and empties the layer again when it detaches in its phase.
TEST_P(LayerFacades, AttachesAndDetachesInItsPhasesEmptyingItsLayer) {
  const Facade& facade = GetParam();
  // Added while the facade is detached; only the emptying done by the attach can remove it.
  ASSERT_EQ(Add(facade.layer, "Z.A", "before", "r"), 0u);
  bool attached = false;
  // `attached` is the expected state. It turns true at the facade's own phase and stays so: after
  // PreStart for SDKRules, after PostStart for the others.
  for (Phase phase : {Phase::kPreStart, Phase::kStart, Phase::kPostStart}) {
    ASSERT_EQ(RunPhase(plugin_, phase), 0u) << PhaseName(phase);
    attached = attached || phase == facade.attach;
    EXPECT_EQ(Attached(), attached) << PhaseName(phase);
  }
  EXPECT_TRUE(Outline(facade.layer).empty()) << "rules added before the attach are gone";

  JsonValue data(R"({"type": "rule"})");
  JsonValue plain(R"({"expr": "true"})");
  JsonValue named(R"({"expr": "true", "matcher": "Z.Test.Matcher"})");
  // Without a name, Matcher() registers the one that `named` asks for.
  FakeMatcher* other = Matcher();
  // The comparison with a std::string compares text, not pointers.
  FakeMatcher* fallback = facade.matcher == std::string(kStart) ? start_ : props_;
  ASSERT_EQ(rules_->AddRule("Z.A", "c", "plug", "plain", kProduction, plain.get(), data.get(), 1, false, 4), 0u);
  ASSERT_EQ(rules_->AddRule("Z.A", "c", "plug", "text", kProduction, "true", data.get(), 2, false, 4), 0u);
  ASSERT_EQ(rules_->ReplaceRule("Z.A", "c", "plug", "text", kTest, plain.get(), data.get(), 2, false), 0u);
  ASSERT_EQ(rules_->ReplaceRule("Z.A", "c", "plug", "plain", kTest, "true", data.get(), 0, false), 0u);
  ASSERT_EQ(rules_->AddRule("Z.A", "c", "plug", "named", kProduction, named.get(), data.get(), 3, false, 4), 0u);
  // "plain" and "text" are each added once and replaced once, the replacement swapping the value
  // and text forms: 2 + 2 = 4 compiles without a matcher of their own.
  EXPECT_EQ(fallback->compiles, 4);
  EXPECT_EQ(other->compiles, 1) << "a process match's matcher overrides the facade's";
  EXPECT_EQ((fallback == start_ ? props_ : start_)->compiles, 0);

  ASSERT_EQ(rules_->AddCategory("Z.A", "empty", "plug", 9), 0u);
  // Rules stand by ascending priority: "plain" was replaced with 0, "text" with 2, and "named" was
  // added with 3.
  EXPECT_EQ(Outline(facade.layer), (Lines{"Z.A", "Z.A/c", "Z.A/c/plain", "Z.A/c/text", "Z.A/c/named", "Z.A/empty"}));
  ASSERT_EQ(rules_->RemoveRule("Z.A", "c", "named"), 0u);
  ASSERT_EQ(rules_->RemoveCategory("Z.A", "empty"), 0u);
  // Taken after "named" and "empty" are gone, so the document holds just two rules. The layer is
  // then emptied step by step, so whatever SetRules brings back comes from the document.
  Z::IValue* document = nullptr;
  ASSERT_EQ(rules_->GetRules(&document), 0u);
  ASSERT_EQ(rules_->ClearCategory("Z.A", "c"), 0u);
  ASSERT_EQ(rules_->ClearProvider("Z.A"), 0u);
  ASSERT_EQ(rules_->RemoveProvider("Z.A"), 0u);
  EXPECT_TRUE(Outline(facade.layer).empty());
  ASSERT_EQ(rules_->SetRules(document), 0u);
  document->Release();
  EXPECT_EQ(Outline(facade.layer), (Lines{"Z.A", "Z.A/c", "Z.A/c/plain", "Z.A/c/text"}));
  // Two rules are read back, so the count goes from 4 to 6.
  EXPECT_EQ(fallback->compiles, 6) << "the document's rules get the facade's matcher too";

  TestSupport::TempFolder folder;
  const std::u16string wide = TestSupport::Wide(folder / "wide.json");
  // Saved through a wide path, cleared, loaded and saved again through a narrow one: equal bytes
  // show that the round trip loses nothing that a save writes.
  ASSERT_EQ(rules_->SaveToFile(wide.c_str()), 0u);
  ASSERT_EQ(rules_->ClearLayer(), 0u);
  ASSERT_EQ(rules_->LoadFromFile(wide.c_str()), 0u);
  ASSERT_EQ(rules_->SaveToFile((folder / "narrow.json").c_str()), 0u);
  EXPECT_EQ(folder.Read("narrow.json"), folder.Read("wide.json"));
  // 33 is the answer for a name already present, so the load has brought the provider back.
  ASSERT_EQ(rules_->AddProvider("Z.A"), 33u);
  {
    // With null arguments the dump goes to the log, as a single message.
    ZTest::LogCapture capture;
    ASSERT_EQ(rules_->Dump(nullptr, nullptr), 0u);
    ASSERT_EQ(capture.Messages().size(), 1u);
  }

  // The mirror of the start loop: the facade keeps working up to its detach phase and answers 18
  // from then on.
  for (Phase phase : {Phase::kPreStop, Phase::kStop, Phase::kPostStop}) {
    ASSERT_EQ(RunPhase(plugin_, phase), 0u) << PhaseName(phase);
    attached = attached && phase != facade.detach;
    EXPECT_EQ(Attached(), attached) << PhaseName(phase);
  }
  EXPECT_TRUE(Outline(facade.layer).empty());

  // And again on the next start.
  EXPECT_EQ(StartPhases(), 0u);
  EXPECT_TRUE(Attached());
}

TEST_P(LayerFacades, ApplyingThroughAFacadeAppliesAllFiveLayers) {
  ASSERT_EQ(StartPhases(), 0u);
  for (uint32_t layer = 0; layer < 5; ++layer) {
    ASSERT_EQ(Add(layer, "Z.A", ("c" + std::to_string(layer)).c_str(), "r"), 0u);
  }
  // Forgets the provider calls made while the rules were added, so only those of the apply are
  // counted. Category c0 lies in layer 0, c1 in layer 1 and so on, which makes the expected list
  // the layer order.
  log_.Clear();
  ASSERT_EQ(rules_->ApplyRules(false, false), 0u);
  Lines categories;
  for (const TestSupport::ProviderCall& call : log_.Calls()) {
    if (call.call == "BeginCategory") categories.push_back(call.category);
  }
  EXPECT_EQ(categories, (Lines{"c0", "c1", "c2", "c3", "c4"}));
}

// Abort runs PreStop and then Stop: the facades that detach later stay attached.
TEST_P(LayerFacades, AnAbortDetachesOnlyTheFacadesThatDetachInPreStopOrStop) {
  const Facade& facade = GetParam();
  ASSERT_EQ(StartPhases(), 0u);
  ASSERT_EQ(Add(facade.layer, "Z.A", "c", "r"), 0u);
  ASSERT_EQ(plugin_->Abort(16, "Z.Other", 2), 0u);
  // True for PersistentRules and LowPriorityRules. A facade that stays attached keeps its layer's
  // rules, while one that detached has emptied it.
  const bool stays = facade.detach == Phase::kPostStop;
  EXPECT_EQ(Attached(), stays);
  EXPECT_EQ(Outline(facade.layer).empty(), !stays);
}

TEST_P(LayerFacades, WithoutAStoreTheAttachPhaseFails) {
  const Facade& facade = GetParam();
  // Only the manager loses the store here. The phases other than the attach phase still answer 0,
  // so StartPhases returns the attach's 23.
  manager_->RemoveObject(Z::Policy::AllRules::kClassId);
  EXPECT_EQ(StartPhases(), 23u);
  EXPECT_FALSE(Attached());
  // An object of the store's name that is not the store is not taken either.
  manager_->AddObject(Keep(FakeMatcher::Make(Z::Policy::AllRules::kClassId), false));
  // The lookup now finds a matcher under the store's id, which must fail just as an empty manager
  // does.
  EXPECT_EQ(RunPhase(plugin_, facade.attach), 23u);
  EXPECT_FALSE(Attached());
}

TEST_P(LayerFacades, AFacadeDestroyedWhileAttachedEmptiesItsLayer) {
  const Facade& facade = GetParam();
  // The fixture holds its own facade until the test ends, so a second one is made whose references
  // this test controls to the last.
  manager_->RemoveObject(facade.classId);
  Z::IObject* other = facade.make(nullptr);
  manager_->AddObject(other);
  auto* plugin = Z::QueryInterface<Z::IPlugin>(other);
  ASSERT_EQ(RunPhase(plugin, facade.attach), 0u);
  plugin->Release();
  ASSERT_EQ(Add(facade.layer, "Z.A", "c", "r"), 0u);
  // No stop phase has run. The manager's reference goes first and the factory's last, so the
  // facade dies in the Release below, still attached, and the emptying has to come from its
  // destruction.
  manager_->RemoveObject(facade.classId);
  other->Release();
  EXPECT_TRUE(Outline(facade.layer).empty());
}

// The SDK facade attaches before the store starts: its emptying then answers 17, the attach 0.
TEST(SDKLayerFacade, AttachesBeforeTheStoreStarts) {
  // The fixture's store is already running when a test begins, hence a manager and a store built
  // here.
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  Z::Policy::AllRules* store = Z::Policy::AllRules::Create();
  Z::IObject* facade = Z::Policy::SDKRules::Factory(nullptr);
  manager->AddObject(store);
  manager->AddObject(facade);
  auto* sdk = Z::QueryInterface<Z::Policy::ISDKRules>(facade);
  auto* plugin = Z::QueryInterface<Z::IPlugin>(facade);
  EXPECT_EQ(plugin->PreStart(), 0u);
  // 17 is the store's answer while it is not started; a detached facade would say 18, so this
  // shows that the call got through.
  EXPECT_EQ(sdk->ClearLayer(), 17u);
  ASSERT_EQ(store->Start(), 0u);
  EXPECT_EQ(sdk->ClearLayer(), 0u);
  store->Stop();
  // Queried interfaces are given back first, then the manager's references, then those from the
  // factories, and the manager goes last.
  plugin->Release();
  sdk->Release();
  manager->RemoveAll();
  facade->Release();
  store->Release();
  manager->Release();
}

}  // namespace
}  // namespace PolicyTests
