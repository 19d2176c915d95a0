/*
 * Pins down the behaviour of the configuration store call by call: what it accepts, what it tells
 * plug-ins, what it keeps and which status it returns. Most tests put a store in an object manager
 * with fake plug-ins, apply JSON text, and then compare what the plug-ins heard with the compact
 * text of the stored document. SetConfigs and LoadFromFile tell plug-ins, while SetConfig stores
 * silently. Values handed out by the getters belong to the caller, who releases them.
 */
#include "policy/Configs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "sdk/Entry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/QueryInterface.h"
#include "tests/policy/ConfigsTestSupport.h"
#include "tests/support/TempFolder.h"

namespace {

using Z::IValue;
using ZTest::Apply;
using ZTest::Compact;
using ZTest::FakeUpdater;
using ZTest::Held;
using ZTest::Json;
using ZTest::NoUpdater;
using ZTest::StoreInManager;
using Strings = std::vector<std::string>;

// The stored document in compact text ("null" for none).
std::string Stored(Z::Policy::IConfigs* store) {
  IValue* copy = nullptr;
  // A store without a document still succeeds and hands out a value, so the copy is released in
  // that case too.
  EXPECT_EQ(store->GetConfigs(&copy), 0u);
  const std::string text = Compact(copy);
  copy->Release();
  return text;
}

// Accepted, unknown and interface-less plug-ins' configurations are stored; a refused one is
// not, and what was stored for that name before stays.
TEST(Configs, StoresWhatThePlugInsAccept) {
  StoreInManager store;
  FakeUpdater* accepting = store.Add(FakeUpdater::Named("Z.DLL.WBList"));
  FakeUpdater* refusing = store.Add(FakeUpdater::Named("Z.Process.WBList"));
  store.Add(NoUpdater::Named("Z.Paths.Helper"));
  // The status this plug-in returns from UpdateConfig. It keeps the entry from being stored, yet
  // the Apply below still returns 0.
  refusing->answer = 16;
  Held earlier(Json(R"({"status": 0})"));
  ASSERT_EQ(store->SetConfig("Z.Process.WBList", earlier.get()), 0u);
  EXPECT_TRUE(refusing->Heard().empty());

  ASSERT_EQ(Apply(store.Store(), R"({"plugins": [
      {"name": "Z.DLL.WBList", "config": {"status": 1}, "other": true},
      {"name": "Z.Process.WBList", "config": {"status": 2}},
      {"name": "Z.Not.Loaded", "config": {"a": []}},
      {"name": "Z.Paths.Helper", "config": {}}], "ignored": 1})"),
            0u);
  EXPECT_EQ(accepting->Heard(), Strings{R"({"status":1})"});
  EXPECT_EQ(refusing->Heard(), Strings{R"({"status":2})"});
  // The refused name comes first because its earlier entry was already there; the others follow in
  // document order. The extra members "other" and "ignored" are not kept.
  EXPECT_EQ(Stored(store.Store()),
            R"({"plugins":[{"name":"Z.Process.WBList","config":{"status":0}},)"
            R"({"name":"Z.DLL.WBList","config":{"status":1}},{"name":"Z.Not.Loaded","config":{"a":[]}},)"
            R"({"name":"Z.Paths.Helper","config":{}}]})");
}

TEST(Configs, RefusesDocumentsNotOfTheForm) {
  struct Case {
    const char* document;
    uint32_t status;
    const char* stored;  // afterwards
  };
  // An entry without "config" is passed over with 0, but a "config" that is present and not an
  // object gives 16, null included. Entries are handled one after the other and the first bad one
  // ends the work without undoing what came before: in the last case A stays stored, 5 is refused,
  // and B is never told.
  const Case cases[] = {
      {R"({"plugins": []})", 0, "null"},
      {R"({"plugins": {}})", 16, "null"},
      {R"({"other": []})", 16, "null"},
      {R"([])", 16, "null"},
      {R"({"plugins": [{"name": "Z.DLL.WBList"}]})", 0, "null"},
      {R"({"plugins": [{"name": "Z.DLL.WBList", "config": null}]})", 16, "null"},
      {R"({"plugins": [{"name": "Z.DLL.WBList", "config": [1]}]})", 16, "null"},
      {R"({"plugins": [{"name": "", "config": {}}]})", 16, "null"},
      {R"({"plugins": [{"name": 5, "config": {}}]})", 16, "null"},
      {R"({"plugins": [{"config": {}}]})", 16, "null"},
      {R"({"plugins": [{"name": "A", "config": {"n": 1}}, 5, {"name": "B", "config": {}}]})", 16,
       R"({"plugins":[{"name":"A","config":{"n":1}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // A new store for each case, so that the stored text shows the effect of that document alone.
    StoreInManager store;
    FakeUpdater* b = store.Add(FakeUpdater::Named("B"));
    EXPECT_EQ(Apply(store.Store(), c.document), c.status);
    EXPECT_EQ(Stored(store.Store()), c.stored);
    EXPECT_TRUE(b->Heard().empty());
  }
  StoreInManager store;
  EXPECT_EQ(store->SetConfigs(nullptr), 16u);
}

// Names match byte for byte; a later configuration replaces an earlier one whole, and of two
// entries of one name both are heard, in order, and the later accepted one is kept.
TEST(Configs, EntriesAreFoundByExactNameAndReplacedWhole) {
  StoreInManager store;
  FakeUpdater* list = store.Add(FakeUpdater::Named("Z.DLL.WBList"));
  ASSERT_EQ(Apply(store.Store(), R"({"plugins": [{"name": "Z.DLL.WBList", "config": {"a": 1, "b": 2}}]})"), 0u);
  // The lower-case name is a different entry and reaches no plug-in. Of the two exact matches,
  // {"b":4} is heard first and then {"d":5}.
  ASSERT_EQ(Apply(store.Store(), R"({"plugins": [{"name": "z.dll.wblist", "config": {"c": 3}},
                                                 {"name": "Z.DLL.WBList", "config": {"b": 4}},
                                                 {"name": "Z.DLL.WBList", "config": {"d": 5}}]})"),
            0u);
  EXPECT_EQ(list->Heard(), (Strings{R"({"a":1,"b":2})", R"({"b":4})", R"({"d":5})"}));
  // A replaced entry keeps its place, so Z.DLL.WBList stays first although its final value came
  // last. Nothing of "a" or "b" is left, as configurations are not merged.
  EXPECT_EQ(Stored(store.Store()), R"({"plugins":[{"name":"Z.DLL.WBList","config":{"d":5}},)"
                                   R"({"name":"z.dll.wblist","config":{"c":3}}]})");
}

// What goes in and what comes out are copies; SetConfig tells no plug-in.
TEST(Configs, SetAndGetWorkOnCopies) {
  StoreInManager store;
  FakeUpdater* list = store.Add(FakeUpdater::Named("Z.DLL.WBList"));
  Held config(Json(R"({"status": 1})"));
  ASSERT_EQ(store->SetConfig("Z.DLL.WBList", config.get()), 0u);
  // Changes the caller's value after it was stored; the status read back below must still be 1.
  config->Member("status")->SetInt(2);
  EXPECT_TRUE(list->Heard().empty());

  IValue* got = nullptr;
  ASSERT_EQ(store->GetConfig("Z.DLL.WBList", &got), 0u);
  EXPECT_EQ(Compact(got), R"({"name":"Z.DLL.WBList","config":{"status":1}})");
  got->Member("config")->Member("status")->SetInt(3);
  got->Release();
  IValue* all = nullptr;
  ASSERT_EQ(store->GetConfigs(&all), 0u);
  // Empties the copied document, which must leave the store's own list of entries as it was.
  all->Member("plugins")->ClearElements();
  all->Release();
  EXPECT_EQ(Stored(store.Store()), R"({"plugins":[{"name":"Z.DLL.WBList","config":{"status":1}}]})");

  // Starts as a non-null pointer to show that a failed lookup leaves the out parameter alone. It
  // is borrowed from `config`, so it is not released here.
  IValue* untouched = config.get();
  EXPECT_EQ(store->GetConfig("Z.Other", &untouched), 3u);
  EXPECT_EQ(untouched, config.get());
  Held notObject(Json("[]"));
  EXPECT_EQ(store->SetConfig("Z.DLL.WBList", notObject.get()), 16u);
  // An empty name, a null name and a null value are each refused with 16, like the value that is
  // not an object.
  EXPECT_EQ(store->SetConfig("", config.get()), 16u);
  EXPECT_EQ(store->SetConfig(nullptr, config.get()), 16u);
  EXPECT_EQ(store->SetConfig("Z.DLL.WBList", nullptr), 16u);
}

TEST(Configs, AFreshStoreHoldsNoDocumentAndStartAndStopDropIt) {
  StoreInManager store;
  EXPECT_EQ(Stored(store.Store()), "null");
  IValue* got = nullptr;
  EXPECT_EQ(store->GetConfig("Z.Any", &got), 3u);
  // The failed lookup above has an effect: the document goes from null to one with an empty
  // "plugins" list.
  EXPECT_EQ(Stored(store.Store()), R"({"plugins":[]})");

  Held config(Json(R"({"n": 1})"));
  // Each round stores the entry again, so Start and Stop are shown separately to drop it. `got`
  // stays null throughout, since a lookup that returns 3 does not set it.
  for (const bool start : {true, false}) {
    ASSERT_EQ(store->SetConfig("Z.Any", config.get()), 0u);
    EXPECT_EQ(start ? store->Start() : store->Stop(), 0u);
    EXPECT_EQ(store->GetConfig("Z.Any", &got), 3u);
  }
}

// Without an object manager nobody can be told: configurations are stored as they come.
TEST(Configs, AStoreOfNoManagerStoresWithoutTelling) {
  // Create returns a reference that the test owns; made this way, outside StoreInManager, the
  // store has no manager to look plug-ins up in.
  Z::Policy::Configs* store = Z::Policy::Configs::Create();
  ASSERT_EQ(Apply(store, R"({"plugins": [{"name": "Z.SDK.SDK", "config": {"x": true}}]})"), 0u);
  EXPECT_EQ(Stored(store), R"({"plugins":[{"name":"Z.SDK.SDK","config":{"x":true}}]})");
  store->Release();
}

TEST(Configs, SavesAndLoadsFilesAndAFailedSaveKeepsTheOldOne) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "configs.json";
  StoreInManager saving;
  Held config(Json(R"({"status": 1, "default_verdict_result": "deny"})"));
  ASSERT_EQ(saving->SetConfig("Z.DLL.WBList", config.get()), 0u);
  ASSERT_EQ(saving->SaveToFile(path.c_str()), 0u);
  const std::string saved = folder.Read("configs.json");

  StoreInManager loading;
  FakeUpdater* list = loading.Add(FakeUpdater::Named("Z.DLL.WBList"));
  // Loading goes the same way as applying a document: the plug-in is told, and then the entry is
  // stored. Here the path is wide, while the save above used a narrow one.
  ASSERT_EQ(loading->LoadFromFile(TestSupport::Wide(path).c_str()), 0u);
  EXPECT_EQ(list->Heard(), Strings{R"({"status":1,"default_verdict_result":"deny"})"});
  EXPECT_EQ(Stored(loading.Store()), Stored(saving.Store()));

  // A text the writer refuses (not UTF-8) fails the save before the file is touched.
  Held bad(Json("{}"));
  // The byte 0xFF cannot occur in valid UTF-8. SetConfig takes the value all the same; the text is
  // refused when the document is written.
  bad->Member("name")->SetString("\xFF");
  ASSERT_EQ(saving->SetConfig("Z.Bad", bad.get()), 0u);
  EXPECT_EQ(saving->SaveToFile(TestSupport::Wide(path).c_str()), 21u);
  EXPECT_EQ(folder.Read("configs.json"), saved);
  // The refused save leaves no temporary file beside the old one.
  EXPECT_FALSE(folder.Exists("configs.json.tmp"));

  EXPECT_EQ(loading->LoadFromFile((folder / "missing.json").c_str()), 13u);
  // The closing "]}" is missing. The entry itself is complete, but the text is parsed as a whole
  // before a plug-in is told, so the count of heard configurations stays at 1.
  folder.Write("broken.json", R"({"plugins": [{"name": "Z.DLL.WBList", "config": {}})");
  EXPECT_EQ(loading->LoadFromFile((folder / "broken.json").c_str()), 5u);
  folder.Write("wrong.json", R"({"plugins": 1})");
  EXPECT_EQ(loading->LoadFromFile((folder / "wrong.json").c_str()), 16u);
  EXPECT_EQ(list->Heard().size(), 1u);
  // Three failed loads, for a missing file (13), broken JSON (5) and a wrong form (16), have left
  // the document from the first load in place.
  EXPECT_EQ(Stored(loading.Store()),
            R"({"plugins":[{"name":"Z.DLL.WBList","config":{"status":1,"default_verdict_result":"deny"}}]})");

  StoreInManager empty;
  // Saving a store without a document succeeds and replaces the earlier file with the text "null".
  ASSERT_EQ(empty->SaveToFile(path.c_str()), 0u);
  EXPECT_EQ(folder.Read("configs.json"), "null");
}

TEST(Configs, TheClassRegistryMakesStoresThatArePlugIns) {
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Policy.Configs");
  ASSERT_NE(object, nullptr);
  // Each successful query adds a reference of its own, which is why three releases follow at the
  // end.
  auto* plugin = Z::QueryInterface<Z::IPlugin>(object);
  auto* configs = Z::QueryInterface<Z::Policy::IConfigs>(object);
  EXPECT_NE(plugin, nullptr);
  ASSERT_NE(configs, nullptr);
  // The store is a plug-in but takes no configuration itself, neither at its start nor through
  // UpdateConfig.
  EXPECT_FALSE(object->Supports("Z.IPluginStartWithConfig"));
  EXPECT_FALSE(object->Supports(Z::Policy::IConfigUpdater::kInterfaceId));
  plugin->Release();
  configs->Release();
  object->Release();
}

// A host reaches the store of a running SDK through its object manager, and the SDK itself
// takes (and ignores) a configuration.
TEST(Configs, TheStoreOfARunningSdkTellsItsPlugIns) {
  Z::IObject* sdkObject = Z_GetObject("Z.SDK.SDK");
  auto* sdk = Z::QueryInterface<Z::SDK::ISDK>(sdkObject);
  FakeUpdater* list = FakeUpdater::Named("Z.DLL.WBList");
  const Z::SDK::PluginEntry entries[] = {{nullptr, "Z.Policy.Configs", nullptr},
                                         {static_cast<Z::IObject*>(list), nullptr, nullptr}};
  ASSERT_EQ(sdk->StartList(entries, 2), 0u);
  // The manager is the owner of the SDK object, and the store can be found there once StartList
  // has succeeded. The reference obtained here keeps the store usable after the stop.
  auto* store = Z::GetInterface<Z::Policy::IConfigs>(sdkObject->GetOwner());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Apply(store, R"({"plugins": [{"name": "Z.SDK.SDK", "config": {}},
                                         {"name": "Z.DLL.WBList", "config": {"status": 1}}]})"),
            0u);
  EXPECT_EQ(list->Heard(), Strings{R"({"status":1})"});
  // The SDK's own entry is stored like any other, as the SDK accepts it.
  EXPECT_EQ(Stored(store), R"({"plugins":[{"name":"Z.SDK.SDK","config":{}},)"
                           R"({"name":"Z.DLL.WBList","config":{"status":1}}]})");
  EXPECT_EQ(sdk->Stop(), 0u);
  // Stopping the SDK stops the store as well, and that drops its document.
  EXPECT_EQ(Stored(store), "null");
  // Left by its SDK, the store still answers, and tells nobody.
  EXPECT_EQ(Apply(store, R"({"plugins": [{"name": "Z.DLL.WBList", "config": {"status": 2}}]})"), 0u);
  EXPECT_EQ(list->Heard().size(), 1u);
  store->Release();
  list->Release();
  sdk->Release();
  sdkObject->Release();
}

}  // namespace
