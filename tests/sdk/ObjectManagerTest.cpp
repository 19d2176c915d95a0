#include "sdk/ObjectManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/Heap.h"
#include "platform/HeapFaults.h"
#include "sdk/ClassRegistry.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/HandlerLists.h"
#include "sdk/InterfaceList.h"
#include "sdk/QueryInterface.h"
#include "sdk/ZMem.h"
#include "tests/modules/IGreeter.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/ObjectManagerTestObjects.h"
#include "tests/support/OutputModules.h"
#include "tests/support/TempFolder.h"

namespace {

using TestSupport::IsLoaded;
using ZTest::EndJournal;
using ZTest::HandlerProbe;
using ZTest::IAlpha;
using ZTest::IBeta;
using ZTest::IGamma;
using ZTest::Probe;
using ZTest::ProbeFactory;
using Strings = std::vector<std::string>;

constexpr const char* kFactoryPlugin = "Z.TestFactoryPlugin.Factory";
constexpr const char* kWidget = "Z.TestFactoryPlugin.Widget";

// Notes the name of every object visited and answers the status chosen for one of them.
struct Visits {
  Strings names;
  std::string failOn;
  uint32_t status = 0;

  static uint32_t Note(void* context, Z::IObject* object) {
    auto* visits = static_cast<Visits*>(context);
    visits->names.emplace_back(object->GetClassId());
    return visits->names.back() == visits->failOn ? visits->status : 0;
  }
};

// Looks up IAlpha in its manager when it ends.
class Watcher final : public Z::Object<Watcher, IBeta> {
 public:
  static constexpr const char* kClassId = "Z.Test.Watcher";
  explicit Watcher(bool& sawAlpha) : sawAlpha_(sawAlpha) {}
  ~Watcher() override {
    IAlpha* alpha = Z::GetInterface<IAlpha>(manager);
    sawAlpha_ = alpha != nullptr;
    if (alpha != nullptr) alpha->Release();
  }
  int32_t Beta() override { return 0; }

  Z::IObjectManager* manager = nullptr;

 private:
  bool& sawAlpha_;
};

class ObjectManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = Z::ObjectManager::Make(nullptr);
    ASSERT_NE(manager_, nullptr);
    EndJournal::Instance().Take();
  }
  void TearDown() override {
    Platform::HeapFaults::Reset();
    if (manager_ != nullptr) manager_->Release();
    EndJournal::Instance().Take();
  }

  // Adds probes under the names given, each offering the same interfaces; the manager holds
  // the only references.
  void AddProbes(const Strings& names, uint32_t offers = ZTest::kAlpha) {
    for (const std::string& name : names) {
      Probe* probe = Probe::New(name, offers);
      ASSERT_EQ(manager_->AddObject(probe), 0u);
      probe->Release();
    }
  }

  Strings Walk(bool reverse, const char* const* classIds = nullptr, const char* const* interfaceIds = nullptr) {
    Visits visits;
    EXPECT_EQ(manager_->ForEach(&Visits::Note, &visits, true, reverse, classIds, interfaceIds), 0u);
    return visits.names;
  }

  // The tag of the object that answers a lookup of IAlpha, or -1 when none does.
  int32_t AlphaAnswer() {
    IAlpha* alpha = Z::GetInterface<IAlpha>(manager_);
    if (alpha == nullptr) return -1;
    const int32_t tag = alpha->Alpha();
    alpha->Release();
    return tag;
  }

  Z::ObjectManager* manager_ = nullptr;
  ZTest::LogCapture log_;
};

TEST_F(ObjectManagerTest, OffersItsOneInterfaceUnderItsClassId) {
  EXPECT_STREQ(manager_->GetClassId(), "Z.ObjectManager");
  auto* self = Z::QueryInterface<Z::IObjectManager>(manager_);
  ASSERT_NE(self, nullptr);
  self->Release();
  Z::InterfaceList ids;
  manager_->EnumInterfaces(&ids);
  ASSERT_EQ(ids.Count(), 1u);
  EXPECT_TRUE(ids.Contains("Z.IObjectManager"));
}

// The manager holds one reference and is the owner while the object is in; both go with it.
TEST_F(ObjectManagerTest, AddTakesAReferenceAndSetsTheOwnerUntilRemoved) {
  Probe* probe = Probe::New("Z.Test.A");
  ASSERT_EQ(manager_->AddObject(probe), 0u);
  EXPECT_EQ(ZTest::References(probe), 2u);
  EXPECT_EQ(probe->GetOwner(), static_cast<Z::IObjectManager*>(manager_));

  Z::IObject* found = manager_->GetObject("Z.Test.A");
  EXPECT_EQ(found, probe);
  EXPECT_EQ(ZTest::References(probe), 3u);
  found->Release();

  EXPECT_EQ(manager_->RemoveObject("Z.Test.A"), 0u);
  EXPECT_EQ(ZTest::References(probe), 1u);
  EXPECT_EQ(probe->GetOwner(), nullptr);
  EXPECT_EQ(manager_->GetObject("Z.Test.A"), nullptr);
  EXPECT_EQ(manager_->GetInterface(IAlpha::kInterfaceId), nullptr);
  probe->Release();
}

TEST_F(ObjectManagerTest, MissingNamesAndIdsAreLoggedAtDebugLevel) {
  EXPECT_EQ(manager_->GetObject("Z.Test.Gone"), nullptr);
  EXPECT_EQ(manager_->RemoveObject("Z.Test.Gone"), 3u);
  EXPECT_EQ(manager_->GetInterface("Z.Test.INone"), nullptr);
  EXPECT_EQ(manager_->GetObject(nullptr), nullptr);
  EXPECT_EQ(log_.Messages(), (Strings{"No such object : 'Z.Test.Gone'", "No such object : 'Z.Test.Gone'",
                                      "No such interface : 'Z.Test.INone'", "No such object : ''"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{5, 5, 5, 5}));
  EXPECT_EQ(log_.Tags(), Strings(4, "Z.ObjectManager"));
}

// Insertion order, not name order, whichever way the walk goes.
TEST_F(ObjectManagerTest, ForEachFollowsInsertionOrder) {
  AddProbes({"Z.Test.C", "Z.Test.A", "Z.Test.B"});
  EXPECT_EQ(Walk(false), (Strings{"Z.Test.C", "Z.Test.A", "Z.Test.B"}));
  EXPECT_EQ(Walk(true), (Strings{"Z.Test.B", "Z.Test.A", "Z.Test.C"}));
  // Removing one from the middle keeps the order of the rest; a later add goes last.
  ASSERT_EQ(manager_->RemoveObject("Z.Test.A"), 0u);
  AddProbes({"Z.Test.A"});
  EXPECT_EQ(Walk(false), (Strings{"Z.Test.C", "Z.Test.B", "Z.Test.A"}));
}

TEST_F(ObjectManagerTest, ForEachFilters) {
  AddProbes({"Z.Test.A"}, ZTest::kAlpha);
  AddProbes({"Z.Test.B"}, ZTest::kBeta);
  AddProbes({"Z.Test.C"}, ZTest::kAlpha | ZTest::kGamma);
  const char* const onlyTerminator[] = {nullptr};
  const char* const classes[] = {"Z.Test.C", "Z.Test.B", "Z.Test.Missing", nullptr};
  const char* const gammaOrBeta[] = {IGamma::kInterfaceId, IBeta::kInterfaceId, nullptr};
  const char* const alpha[] = {IAlpha::kInterfaceId, nullptr};
  const char* const lowerCase[] = {"z.test.a", nullptr};

  struct Case {
    const char* name;
    const char* const* classIds;
    const char* const* interfaceIds;
    bool reverse;
    Strings visited;
  };
  const Case cases[] = {
      {"class ids only", classes, nullptr, false, {"Z.Test.B", "Z.Test.C"}},
      {"interface ids only", nullptr, gammaOrBeta, false, {"Z.Test.B", "Z.Test.C"}},
      {"both, reversed", classes, alpha, true, {"Z.Test.C"}},
      {"class ids: terminator only", onlyTerminator, nullptr, false, {}},
      {"interface ids: terminator only", nullptr, onlyTerminator, false, {}},
      {"class ids match exactly", lowerCase, nullptr, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(c.reverse, c.classIds, c.interfaceIds), c.visited) << c.name;
  }
}

// A walk for one interface id goes by the interface table; it must visit what the walk that
// asks every object visits (the id given twice), in the same order, after removals and re-adds.
TEST_F(ObjectManagerTest, ForEachForOneInterfaceVisitsWhatAskingEveryObjectWould) {
  AddProbes({"Z.Test.C"}, ZTest::kAlpha);
  AddProbes({"Z.Test.A"}, ZTest::kBeta);
  AddProbes({"Z.Test.B", "Z.Test.E"}, ZTest::kAlpha | ZTest::kGamma);
  AddProbes({"Z.Test.D"}, ZTest::kAlpha);
  ASSERT_EQ(manager_->RemoveObject("Z.Test.C"), 0u);
  AddProbes({"Z.Test.C"}, ZTest::kAlpha | ZTest::kBeta);

  const char* const alpha[] = {IAlpha::kInterfaceId, nullptr};
  const char* const alphaTwice[] = {IAlpha::kInterfaceId, IAlpha::kInterfaceId, nullptr};
  const char* const gamma[] = {IGamma::kInterfaceId, nullptr};
  const char* const gammaTwice[] = {IGamma::kInterfaceId, IGamma::kInterfaceId, nullptr};
  const char* const none[] = {"Z.Test.INone", nullptr};
  for (const bool reverse : {false, true}) {
    EXPECT_EQ(Walk(reverse, nullptr, alpha), Walk(reverse, nullptr, alphaTwice)) << reverse;
    EXPECT_EQ(Walk(reverse, nullptr, gamma), Walk(reverse, nullptr, gammaTwice)) << reverse;
    EXPECT_EQ(Walk(reverse, nullptr, none), Strings{}) << reverse;
  }
  EXPECT_EQ(Walk(false, nullptr, alpha), (Strings{"Z.Test.B", "Z.Test.E", "Z.Test.D", "Z.Test.C"}));

  Visits stopped{{}, "Z.Test.E", 16};
  EXPECT_EQ(manager_->ForEach(&Visits::Note, &stopped, true, false, nullptr, alpha), 16u);
  EXPECT_EQ(stopped.names, (Strings{"Z.Test.B", "Z.Test.E"}));

  // An object that a callback adds and that offers the id is visited later in the same walk.
  struct Context {
    Z::ObjectManager* manager;
    Strings names;
  } context{manager_, {}};
  auto addOnce = [](void* raw, Z::IObject* object) -> uint32_t {
    auto* c = static_cast<Context*>(raw);
    c->names.emplace_back(object->GetClassId());
    if (c->names.size() != 1) return 0;
    Probe* added = Probe::New("Z.Test.Added", ZTest::kGamma);
    const uint32_t status = c->manager->AddObject(added);
    added->Release();
    return status;
  };
  EXPECT_EQ(manager_->ForEach(addOnce, &context, true, false, nullptr, gamma), 0u);
  EXPECT_EQ(context.names, (Strings{"Z.Test.B", "Z.Test.E", "Z.Test.Added"}));
}

TEST_F(ObjectManagerTest, ForEachStopsOnErrorOnlyWhenAsked) {
  AddProbes({"Z.Test.A", "Z.Test.B", "Z.Test.C"});
  Visits stopped{{}, "Z.Test.B", 16};
  EXPECT_EQ(manager_->ForEach(&Visits::Note, &stopped, true, false, nullptr, nullptr), 16u);
  EXPECT_EQ(stopped.names, (Strings{"Z.Test.A", "Z.Test.B"}));

  Visits goesOn{{}, "Z.Test.B", 16};
  EXPECT_EQ(manager_->ForEach(&Visits::Note, &goesOn, false, false, nullptr, nullptr), 0u);
  EXPECT_EQ(goesOn.names, (Strings{"Z.Test.A", "Z.Test.B", "Z.Test.C"}));

  // The constant form walks the same way.
  const Z::IObjectManager* constant = manager_;
  Visits reversed{{}, "Z.Test.B", 7};
  EXPECT_EQ(constant->ForEach(&Visits::Note, &reversed, true, true, nullptr, nullptr), 7u);
  EXPECT_EQ(reversed.names, (Strings{"Z.Test.C", "Z.Test.B"}));
}

// A callback may look up and add objects: the walk's read lock is taken again or turned into
// the write lock on the same thread.
TEST_F(ObjectManagerTest, ForEachCallbackMayLookUpAndAdd) {
  AddProbes({"Z.Test.A"});
  struct Context {
    Z::ObjectManager* manager;
    bool found = false;
  } context{manager_};
  auto callback = [](void* raw, Z::IObject* object) -> uint32_t {
    auto* c = static_cast<Context*>(raw);
    if (std::string(object->GetClassId()) != "Z.Test.A") return 0;
    Z::IInterface* alpha = c->manager->GetInterface(IAlpha::kInterfaceId);
    c->found = alpha != nullptr;
    if (alpha != nullptr) alpha->Release();
    Probe* added = Probe::New("Z.Test.Added");
    const uint32_t status = c->manager->AddObject(added);
    added->Release();
    return status;
  };
  EXPECT_EQ(manager_->ForEach(callback, &context, true, false, nullptr, nullptr), 0u);
  EXPECT_TRUE(context.found);
  EXPECT_EQ(Walk(false), (Strings{"Z.Test.A", "Z.Test.Added"}));
}

// GetInterface answers the earliest added object that offers the id, whatever the objects'
// addresses: the probes are made in one order and added in every other.
TEST_F(ObjectManagerTest, GetInterfaceAnswersTheEarliestAdded) {
  std::array<int, 3> order{0, 1, 2};
  do {
    Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
    std::array<Probe*, 3> probes{};
    for (int i = 0; i < 3; ++i) probes[i] = Probe::New("Z.Test.P" + std::to_string(i), ZTest::kAlpha, i);
    for (int i : order) ASSERT_EQ(manager->AddObject(probes[i]), 0u);
    for (Probe* probe : probes) probe->Release();

    std::swap(manager, manager_);
    const std::string label = std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]);
    EXPECT_EQ(AlphaAnswer(), order[0]) << label;
    // With the earliest gone, the next one in insertion order answers.
    ASSERT_EQ(manager_->RemoveObject(("Z.Test.P" + std::to_string(order[0])).c_str()), 0u);
    EXPECT_EQ(AlphaAnswer(), order[1]) << label;
    ASSERT_EQ(manager_->RemoveObject(("Z.Test.P" + std::to_string(order[1])).c_str()), 0u);
    EXPECT_EQ(AlphaAnswer(), order[2]) << label;
    std::swap(manager, manager_);
    manager->Release();
  } while (std::next_permutation(order.begin(), order.end()));
}

// Ids are read when the object is added; the one asked for is the interface answered.
TEST_F(ObjectManagerTest, GetInterfaceAnswersTheInterfaceAsked) {
  Probe* probe = Probe::New("Z.Test.A", ZTest::kBeta | ZTest::kGamma, 9);
  ASSERT_EQ(manager_->AddObject(probe), 0u);
  probe->Release();
  IGamma* gamma = Z::GetInterface<IGamma>(manager_);
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(gamma->Gamma(), 9);
  EXPECT_STREQ(gamma->GetInterfaceId(), IGamma::kInterfaceId);
  gamma->Release();
  EXPECT_EQ(Z::GetInterface<IAlpha>(manager_), nullptr);
}

// A taken name leaves the earlier object in place; the refused one is neither held nor owned,
// and its number is used up.
TEST_F(ObjectManagerTest, DuplicateNameIsRefusedWithZeroAndALogLine) {
  Probe* first = Probe::New("Z.Test.A", ZTest::kAlpha, 1);
  Probe* second = Probe::New("Z.Test.A", ZTest::kAlpha | ZTest::kBeta, 2);
  ASSERT_EQ(manager_->AddObject(first), 0u);
  EXPECT_EQ(manager_->SequenceNumber("Z.Test.A"), 1u);
  EXPECT_EQ(manager_->AddObject(second), 0u);
  EXPECT_EQ(log_.Messages(), (Strings{"Duplicate object name : 'Z.Test.A'"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(log_.Tags(), (Strings{"Z.ObjectManager"}));

  EXPECT_EQ(ZTest::References(second), 1u);
  EXPECT_EQ(second->GetOwner(), nullptr);
  EXPECT_EQ(AlphaAnswer(), 1);
  EXPECT_EQ(manager_->GetInterface(IBeta::kInterfaceId), nullptr);
  EXPECT_EQ(Walk(false), (Strings{"Z.Test.A"}));

  AddProbes({"Z.Test.B"});
  EXPECT_EQ(manager_->SequenceNumber("Z.Test.A"), 1u);
  EXPECT_EQ(manager_->SequenceNumber("Z.Test.B"), 3u);
  EXPECT_EQ(manager_->SequenceNumber("Z.Test.Gone"), 0u);
  first->Release();
  second->Release();
}

TEST_F(ObjectManagerTest, RemoveAllReleasesTheLastAddedFirstAndReportsLeakedReferences) {
  AddProbes({"Z.Test.A", "Z.Test.B", "Z.Test.C"});
  Z::IObject* kept = manager_->GetObject("Z.Test.B");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(manager_->RemoveAll(), 0u);
  EXPECT_EQ(EndJournal::Instance().Take(), (Strings{"Z.Test.C", "Z.Test.A"}));
  EXPECT_EQ(log_.Messages(), (Strings{"Reference count not 0 for 'Z.Test.B' (1)"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(kept->GetOwner(), nullptr);
  EXPECT_EQ(Walk(false), Strings{});
  EXPECT_EQ(manager_->GetInterface(IAlpha::kInterfaceId), nullptr);
  kept->Release();
  EXPECT_EQ(EndJournal::Instance().Take(), (Strings{"Z.Test.B"}));

  // The manager is usable again, and its last release empties it the same way.
  AddProbes({"Z.Test.D", "Z.Test.E"});
  manager_->Release();
  manager_ = nullptr;
  EXPECT_EQ(EndJournal::Instance().Take(), (Strings{"Z.Test.E", "Z.Test.D"}));
}

// Objects released by RemoveAll can still reach the ones added before them.
TEST_F(ObjectManagerTest, RemoveAllKeepsEarlierObjectsReachableWhileALaterOneEnds) {
  bool sawAlpha = false;
  AddProbes({"Z.Test.A"});
  Watcher* watcher = Watcher::Make(nullptr, sawAlpha);
  watcher->manager = manager_;
  ASSERT_EQ(manager_->AddObject(watcher), 0u);
  watcher->Release();
  manager_->RemoveAll();
  EXPECT_TRUE(sawAlpha);
}

TEST_F(ObjectManagerTest, CreateObjectGoesThroughTheAddedFactory) {
  ProbeFactory* factory = ProbeFactory::New("Z.Test.Factory", {"Z.Test.Made", "Z.Test.Other"}, 5);
  ASSERT_EQ(manager_->AddObject(factory), 0u);
  factory->Release();

  Z::IObject* made = manager_->CreateObject("Z.Test.Made");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetClassId(), "Z.Test.Made");
  EXPECT_EQ(made->Release(), 0u);
  EXPECT_EQ(manager_->GetObject("Z.Test.Made"), nullptr);

  // Through the class id form the made object is added and held by the manager alone.
  EXPECT_EQ(manager_->AddObject("Z.Test.Other"), 0u);
  Z::IObject* added = manager_->GetObject("Z.Test.Other");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Release(), 1u);
  EXPECT_EQ(AlphaAnswer(), 5);
}

TEST_F(ObjectManagerTest, CreateObjectThroughTheGlobalObjectFactory) {
  Z::SDK::ClassRegistry registry;
  ASSERT_EQ(registry.Register(ZTest::Plain::kClassId, &ZTest::Plain::Factory), 0u);
  auto* global = Z::SDK::GlobalObjectFactory::Make(nullptr, registry);
  ASSERT_EQ(manager_->AddObject(global), 0u);
  global->Release();

  EXPECT_EQ(manager_->AddObject(ZTest::Plain::kClassId), 0u);
  IBeta* beta = Z::GetInterface<IBeta>(manager_);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->Beta(), 2);
  beta->Release();
  EXPECT_EQ(Walk(false), (Strings{"Z.SDK.GlobalObjectFactory", "Z.Test.Plain"}));
}

TEST_F(ObjectManagerTest, CreateObjectWithoutAWorkingFactoryLogsAnError) {
  EXPECT_EQ(manager_->AddObject("Z.Test.Nobody"), 3u);
  ProbeFactory* factory = ProbeFactory::New("Z.Test.Factory", {"Z.Test.Made"});
  ASSERT_EQ(manager_->AddObject(factory), 0u);
  factory->broken = true;
  EXPECT_EQ(manager_->CreateObject("Z.Test.Made"), nullptr);
  EXPECT_EQ(manager_->AddObject("Z.Test.Made"), 3u);
  EXPECT_EQ(log_.Messages(), (Strings{"No factory for object : 'Z.Test.Nobody'", "Invalid factory for object : 'Z.Test.Made'",
                                      "Invalid factory for object : 'Z.Test.Made'"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{1, 1, 1}));
  factory->broken = false;
  factory->Release();
}

// The factory listed later makes the class; removing either factory takes the entry away.
TEST_F(ObjectManagerTest, TwoFactoriesOfOneClassId) {
  for (const char* removed : {"Z.Test.Early", "Z.Test.Late"}) {
    ProbeFactory* early = ProbeFactory::New("Z.Test.Early", {"Z.Test.Made"}, 1);
    ProbeFactory* late = ProbeFactory::New("Z.Test.Late", {"Z.Test.Made"}, 2);
    ASSERT_EQ(manager_->AddObject(early), 0u);
    ASSERT_EQ(manager_->AddObject(late), 0u);
    early->Release();
    late->Release();

    Z::IObject* made = manager_->CreateObject("Z.Test.Made");
    ASSERT_NE(made, nullptr);
    auto* alpha = Z::QueryInterface<IAlpha>(made);
    EXPECT_EQ(alpha->Alpha(), 2) << removed;
    alpha->Release();
    made->Release();

    ASSERT_EQ(manager_->RemoveObject(removed), 0u);
    EXPECT_EQ(manager_->CreateObject("Z.Test.Made"), nullptr) << removed;
    manager_->RemoveAll();
  }
}

class ObjectManagerLibraryTest : public ObjectManagerTest {
 protected:
  const std::string plugin_ = TestSupport::PluginPath("zsdk_factoryplugin");
};

TEST_F(ObjectManagerLibraryTest, PluginObjectIsAddedWithItsLibraryAndUnloadedOnRemoval) {
  ASSERT_EQ(manager_->AddObject(TestSupport::Wide(plugin_).c_str(), kFactoryPlugin), 0u);
  EXPECT_TRUE(IsLoaded(plugin_));
  Z::IObject* factory = manager_->GetObject(kFactoryPlugin);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->Release(), 1u);

  // The plug-in's factory makes its other class.
  Z::IObject* widget = manager_->CreateObject(kWidget);
  ASSERT_NE(widget, nullptr);
  auto* greeter = Z::QueryInterface<ZTest::IGreeter>(widget);
  ASSERT_NE(greeter, nullptr);
  EXPECT_STREQ(greeter->Greet(), "hello from a widget");
  greeter->Release();
  widget->Release();

  EXPECT_EQ(manager_->RemoveObject(kFactoryPlugin), 0u);
  EXPECT_FALSE(IsLoaded(plugin_));
}

TEST_F(ObjectManagerLibraryTest, LibraryFailuresAnswerTheirStatuses) {
  EXPECT_EQ(manager_->AddObject(TestSupport::Wide(TestSupport::PluginPath("zsdk_nosuch")).c_str(), kFactoryPlugin), 13u);
  EXPECT_EQ(manager_->AddObject(TestSupport::Wide(TestSupport::PluginPath("zsdk_noentry")).c_str(), kFactoryPlugin), 34u);
  EXPECT_FALSE(IsLoaded(TestSupport::PluginPath("zsdk_noentry")));
  // A class the library does not serve: 22, and the library is let go.
  EXPECT_EQ(manager_->AddObject(TestSupport::Wide(plugin_).c_str(), kWidget), 22u);
  EXPECT_FALSE(IsLoaded(plugin_));
  EXPECT_EQ(Walk(false), Strings{});
}

// A refused plug-in object ends before its library goes: with a factory part held by the add,
// that part must be released first, or its last release would run in unloaded code.
TEST_F(ObjectManagerLibraryTest, RefusedPluginObjectEndsBeforeItsLibraryIsUnloaded) {
  AddProbes({kFactoryPlugin});
  ASSERT_FALSE(IsLoaded(plugin_));
  EXPECT_EQ(manager_->AddObject(TestSupport::Wide(plugin_).c_str(), kFactoryPlugin), 0u);
  EXPECT_EQ(log_.Messages(), (Strings{std::string("Duplicate object name : '") + kFactoryPlugin + "'"}));
  EXPECT_FALSE(IsLoaded(plugin_));
  // The earlier object keeps the name, and no factory entry came from the refused one.
  EXPECT_EQ(manager_->CreateObject(kWidget), nullptr);
  EXPECT_EQ(Walk(false), (Strings{kFactoryPlugin}));
}

// No memory for the record: 22, the line as the kit writes it, and nothing of the object kept.
TEST_F(ObjectManagerTest, RecordThatCannotBeAllocatedGives22) {
  AddProbes({"Z.Test.A"});
  ProbeFactory* factory = ProbeFactory::New("Z.Test.Factory", {"Z.Test.Made"});
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Platform::GetProcessHeap(); });
  EXPECT_EQ(manager_->AddObject(factory), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(log_.Messages(), (Strings{"Failed to allocated ObjectData"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(ZTest::References(factory), 1u);
  EXPECT_EQ(factory->GetOwner(), nullptr);
  EXPECT_EQ(manager_->CreateObject("Z.Test.Made"), nullptr);
  EXPECT_EQ(Walk(false), (Strings{"Z.Test.A"}));
  // The refusal used no number.
  EXPECT_EQ(manager_->AddObject(factory), 0u);
  EXPECT_EQ(manager_->SequenceNumber("Z.Test.Factory"), 2u);
  factory->Release();
}

// Each allocation an add makes on the runtime's heap (the record, handler-list elements) and
// on "API" (the table nodes) fails in turn: every such add answers 22 and leaves the tables and
// the lists as they were. Then the add goes through. The number of failures seen.
template <typename Unchanged>
uint64_t FailEachAllocation(Z::ObjectManager* manager, Z::IObject* object, Unchanged unchanged) {
  const Platform::HANDLE api = Z::ZMem::Heap(Z::ZMem::kApi).heap;
  EXPECT_NE(api, nullptr);
  uint64_t failures = 0;
  for (uint64_t failing = 0;; ++failing) {
    auto seen = std::make_shared<uint64_t>(0);
    Platform::HeapFaults::FailAllocationsWhen([=](Platform::HANDLE heap, size_t) {
      if (heap != api && heap != Platform::GetProcessHeap()) return false;
      return (*seen)++ == failing;
    });
    const uint32_t status = manager->AddObject(object);
    const bool injected = Platform::HeapFaults::Injected() != 0;
    Platform::HeapFaults::Reset();
    if (!injected) {
      EXPECT_EQ(status, 0u);
      return failures;
    }
    ++failures;
    EXPECT_EQ(status, 22u) << "allocation " << failing;
    EXPECT_EQ(ZTest::References(object), 1u) << "allocation " << failing;
    if (!unchanged()) {
      ADD_FAILURE() << "allocation " << failing << " left something behind";
      return failures;
    }
  }
}

TEST_F(ObjectManagerTest, EveryAllocationOfAnAddCanFail) {
  AddProbes({"Z.Test.A"}, ZTest::kAlpha);
  ProbeFactory* factory = ProbeFactory::New("Z.Test.Factory", {"Z.Test.Made", "Z.Test.Other"}, 3);
  const uint64_t failures = FailEachAllocation(manager_, factory, [&] {
    return Walk(false) == Strings{"Z.Test.A"} && manager_->CreateObject("Z.Test.Made") == nullptr &&
           manager_->GetInterface(Z::IObjectFactory::kInterfaceId) == nullptr;
  });
  // The record, its two id sets and the nodes of the four tables at the least.
  EXPECT_GE(failures, 8u);
  EXPECT_EQ(manager_->SequenceNumber("Z.Test.Factory"), 2u);
  Z::IObject* made = manager_->CreateObject("Z.Test.Made");
  ASSERT_NE(made, nullptr);
  made->Release();
  factory->Release();
}

// A handler-list element that cannot be had refuses the add with 22 like the record does, and
// a list entered before it is left again.
TEST_F(ObjectManagerTest, EveryAllocationOfAHandlerAddCanFail) {
  Z::Callbacks::ObjectCallbacks& filters = Z::Callbacks::FilterCallbacks();
  Z::Callbacks::ObjectCallbacks& notifications = Z::Callbacks::NotificationCallbacks();
  const uint64_t filtersBefore = filters.Count();
  const uint64_t notificationsBefore = notifications.Count();
  HandlerProbe* handler = HandlerProbe::New("Z.Test.Handler");
  const uint64_t failures = FailEachAllocation(manager_, handler, [&] {
    return filters.Count() == filtersBefore && notifications.Count() == notificationsBefore &&
           Walk(false).empty();
  });
  EXPECT_GE(failures, 3u);
  EXPECT_EQ(filters.Count(), filtersBefore + 1);
  EXPECT_EQ(notifications.Count(), notificationsBefore + 1);
  ASSERT_EQ(manager_->RemoveObject("Z.Test.Handler"), 0u);
  EXPECT_EQ(filters.Count(), filtersBefore);
  EXPECT_EQ(notifications.Count(), notificationsBefore);
  handler->Release();
}

// Objects that offer the hub's handler interfaces are in the matching lists exactly while they
// are in the manager.
TEST_F(ObjectManagerTest, HandlersAreListedWhileTheyAreIn) {
  Z::Callbacks::ObjectCallbacks& filters = Z::Callbacks::FilterCallbacks();
  Z::Callbacks::ObjectCallbacks& notifications = Z::Callbacks::NotificationCallbacks();
  struct Case {
    uint32_t offers;
    uint64_t inFilters;
    uint64_t inNotifications;
  };
  for (const Case& c : {Case{ZTest::kFilter, 1, 0}, Case{ZTest::kNotification, 0, 1},
                        Case{ZTest::kFilter | ZTest::kNotification, 1, 1}}) {
    const uint64_t filtersBefore = filters.Count();
    const uint64_t notificationsBefore = notifications.Count();
    HandlerProbe* first = HandlerProbe::New("Z.Test.First", c.offers);
    HandlerProbe* second = HandlerProbe::New("Z.Test.Second", c.offers);
    ASSERT_EQ(manager_->AddObject(first), 0u);
    ASSERT_EQ(manager_->AddObject(second), 0u);
    EXPECT_EQ(filters.Count(), filtersBefore + 2 * c.inFilters) << c.offers;
    EXPECT_EQ(notifications.Count(), notificationsBefore + 2 * c.inNotifications) << c.offers;
    // Each registration is the object's own: the list names it, and answers 33 for it again.
    EXPECT_EQ(filters.Register(first), c.inFilters != 0 ? 33u : 0u);
    if (c.inFilters == 0) {
      EXPECT_EQ(filters.Unregister(first), 0u);
    }

    ASSERT_EQ(manager_->RemoveObject("Z.Test.First"), 0u);
    EXPECT_EQ(filters.Count(), filtersBefore + c.inFilters) << c.offers;
    EXPECT_EQ(notifications.Count(), notificationsBefore + c.inNotifications) << c.offers;
    manager_->RemoveAll();
    EXPECT_EQ(filters.Count(), filtersBefore) << c.offers;
    EXPECT_EQ(notifications.Count(), notificationsBefore) << c.offers;
    first->Release();
    second->Release();
  }
}

// An object that somebody registered already is refused with 0; the undo takes out only what
// this add entered, never the earlier registration.
TEST_F(ObjectManagerTest, RefusedHandlerAddUndoesOnlyItsOwnRegistrations) {
  Z::Callbacks::ObjectCallbacks& filters = Z::Callbacks::FilterCallbacks();
  Z::Callbacks::ObjectCallbacks& notifications = Z::Callbacks::NotificationCallbacks();
  for (Z::Callbacks::ObjectCallbacks* registered : {&filters, &notifications}) {
    const uint64_t filtersBefore = filters.Count();
    const uint64_t notificationsBefore = notifications.Count();
    HandlerProbe* handler = HandlerProbe::New("Z.Test.Handler");
    ASSERT_EQ(registered->Register(handler), 0u);
    EXPECT_EQ(manager_->AddObject(handler), 0u);
    EXPECT_EQ(manager_->GetObject("Z.Test.Handler"), nullptr);
    EXPECT_EQ(ZTest::References(handler), 1u);
    EXPECT_EQ(handler->GetOwner(), nullptr);
    EXPECT_EQ(filters.Count(), filtersBefore + (registered == &filters ? 1 : 0)) << registered->Name();
    EXPECT_EQ(notifications.Count(), notificationsBefore + (registered == &notifications ? 1 : 0))
        << registered->Name();
    EXPECT_EQ(registered->Unregister(handler), 0u) << registered->Name();
    handler->Release();
  }
}

TEST_F(ObjectManagerLibraryTest, LoaderThatCannotBeAllocatedGives22) {
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Platform::GetProcessHeap(); });
  EXPECT_EQ(manager_->AddObject(TestSupport::Wide(plugin_).c_str(), kFactoryPlugin), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_FALSE(IsLoaded(plugin_));
  EXPECT_TRUE(log_.Messages().empty());
}

}  // namespace
