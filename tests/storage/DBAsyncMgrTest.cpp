/*
 * Drives the plug-in that owns the shared asynchronous writer: made by class id, started, stopped
 * and aborted through Z::IPlugin, and asked for its writer through IDBAsyncMgr. The cases depend
 * on whether SQLite has already been initialised in the process, because its allocator can only be
 * set before that. The first two cases and the lookup through an object manager run in the test
 * process itself. The two memory routing cases go through EXPECT_ISOLATED and report a problem as
 * a string, where an empty one means success.
 */
#include "storage/DBAsyncMgr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "sdk/ISDK.h"
#include "sdk/InterfaceList.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/ZMem.h"
#include "tests/support/Isolated.h"
#include "tests/support/TempFolder.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"

namespace {

using Z::DBSQLite::DBAsyncMgr;
using Z::DBSQLite::IDBAsyncMgr;
using Strings = std::vector<std::string>;

// The plug-in as the SDK makes it, by class id.
Z::IObject* MakePlugin() { return Z::SDK::ClassRegistry::Instance().Create("Z.DBSQLite.DBAsyncMgr"); }

TEST(DBAsyncMgr, IsMadeByClassIdWithItsInterfacesInOrder) {
  ZTest::LogCapture log;
  Z::IObject* object = MakePlugin();
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.DBSQLite.DBAsyncMgr");
  Z::InterfaceList ids;
  object->EnumInterfaces(&ids);
  ASSERT_EQ(ids.Count(), 2u);
  const char* id = nullptr;
  ids.Get(0, &id);
  EXPECT_STREQ(id, "Z.DBSQLite.IDBAsyncMgr");
  ids.Get(1, &id);
  EXPECT_STREQ(id, "Z.IPlugin");
  EXPECT_EQ(object->Release(), 0u);
  // The destructor's line is already in the log because the Release above gave up the last
  // reference, answering 0.
  EXPECT_EQ(log.Messages(), (Strings{"DBAsyncMgr::DBAsyncMgr", "DBAsyncMgr::~DBAsyncMgr"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
}

// Started again once SQLite has run in the process: SQLite refuses the routing, which is only
// a warning.
TEST(DBAsyncMgr, StartsAndStopsTheSharedWriter) {
  Z::IObject* object = MakePlugin();
  auto* plugin = Z::QueryInterface<Z::IPlugin>(object);
  auto* manager = Z::QueryInterface<IDBAsyncMgr>(object);
  ASSERT_NE(plugin, nullptr);
  ASSERT_NE(manager, nullptr);
  Z::DBSQLite::IDBHelperAsyncMgr* writer = manager->GetHelperAsyncMgr();
  ASSERT_NE(writer, nullptr);

  // Stop before any Start is refused with 17; the Stop that follows a successful Start answers 0.
  EXPECT_EQ(plugin->Stop(), 17u);
  EXPECT_EQ(plugin->Start(), 0u);
  EXPECT_TRUE(writer->IsStarted());
  // Makes sure SQLite is initialised, whatever ran earlier in the process. From then on
  // sqlite3_config answers SQLITE_MISUSE, the 21 in the warning expected below, while Start itself
  // still answers 0.
  sqlite3_initialize();
  EXPECT_EQ(plugin->Stop(), 0u);
  {
    ZTest::LogCapture log;
    EXPECT_EQ(plugin->Start(), 0u);
    EXPECT_EQ(log.Messages(), Strings{"SQLITE_CONFIG_MALLOC error(21)"});
    EXPECT_EQ(log.Levels(), std::vector<uint32_t>{2});
    EXPECT_EQ(log.Tags(), Strings{"Z.DBSQLite.DBAsyncMgr"});
  }
  EXPECT_TRUE(writer->IsStarted());
  EXPECT_EQ(plugin->Abort(23, "Z.Test.Failing", 2), 0u);
  EXPECT_FALSE(writer->IsStarted());
  // The writer belongs to the manager and outlasts a stop, so the pointer fetched before the first
  // Start is still the same one.
  EXPECT_EQ(manager->GetHelperAsyncMgr(), writer);
  for (uint32_t phase : {plugin->PreStart(), plugin->PostStart(), plugin->PreStop(), plugin->PostStop()}) {
    EXPECT_EQ(phase, 0u);
  }
  // Each QueryInterface result is released on its own, besides the reference that MakePlugin
  // returned.
  plugin->Release();
  manager->Release();
  object->Release();
}

TEST(DBAsyncMgr, StoresFindItThroughTheirObjectManager) {
  Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
  Z::IObject* object = MakePlugin();
  ASSERT_EQ(objects->AddObject(object), 0u);
  IDBAsyncMgr* found = Z::DBSQLite::GetDBAsyncMgr(objects);
  ASSERT_NE(found, nullptr);
  auto* direct = Z::QueryInterface<IDBAsyncMgr>(object);
  EXPECT_EQ(found->GetHelperAsyncMgr(), direct->GetHelperAsyncMgr());
  // The lookup hands out a reference of its own, to be released like the one from QueryInterface.
  found->Release();
  direct->Release();
  object->Release();
  objects->Release();
  EXPECT_EQ(Z::DBSQLite::GetDBAsyncMgr(nullptr), nullptr);
}

// Adds up the sizes that Walk reports for the SQLite heap. The lambda captures nothing, so the
// running total travels through the context pointer, and returning true keeps the walk going.
uint64_t DatabaseHeapBytes() {
  uint64_t bytes = 0;
  Z::ZMem::Heap(Z::ZMem::kDbSqlite).Walk(
      [](const char*, uint32_t, void*, uint64_t size, void* context) {
        *static_cast<uint64_t*>(context) += size;
        return true;
      },
      &bytes);
  return bytes;
}

// Needs a process in which SQLite has not run yet: the test runs again in a fresh one.
TEST(DBAsyncMgr, FirstStartRoutesSQLiteMemoryToTheDatabaseHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_ISOLATED([]() -> std::string {
    ZTest::LogCapture log;
    Z::IObject* object = MakePlugin();
    auto* plugin = Z::QueryInterface<Z::IPlugin>(object);
    // Start has to come before the first sqlite3_open, which initialises SQLite and would fix its
    // allocator.
    if (plugin->Start() != 0) return "start failed";
    for (const std::string& message : log.Messages()) {
      if (message.find("SQLITE_CONFIG_MALLOC") != std::string::npos) return "routing warned: " + message;
    }
    const uint64_t before = DatabaseHeapBytes();
    TestSupport::TempFolder folder;
    sqlite3* db = nullptr;
    if (sqlite3_open((folder / "heap.db").c_str(), &db) != SQLITE_OK) return "open failed";
    sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (zeroblob(100000));", nullptr, nullptr, nullptr);
    // Both figures are read while the database is open, since closing it gives its memory back.
    const uint64_t used = static_cast<uint64_t>(sqlite3_memory_used());
    const uint64_t during = DatabaseHeapBytes();
    sqlite3_close(db);
    plugin->Stop();
    plugin->Release();
    object->Release();
    // The heap must have grown by at least what SQLite says it holds: with 1000 bytes before and
    // 5000 used, anything under 6000 fails. A zero use fails too, as it would prove nothing.
    if (used == 0 || during < before + used) {
      return "SQLite's " + std::to_string(used) + " bytes are not on the heap (" + std::to_string(before) +
             " -> " + std::to_string(during) + ")";
    }
    return "";
  });
}

// A host that uses SQLite itself: the kit routes the memory of its own copy only, so the
// host's SQLite keeps its own allocator, which must not live in the kit (a host may unload it).
// The kit stays loaded afterwards, as a host keeps it.
TEST(DBAsyncMgr, RoutingLeavesAHostsOwnSQLiteAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto host = []() -> std::string {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so its SQLite and the one
    // linked into this test stay apart.
    void* library = dlopen(ZSDK_OUT_DIR "/libzsdk.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return dlerror();
    using Entry = Z::IObject* (*)(const char*);
    auto entry = reinterpret_cast<Entry>(dlsym(library, "Z_GetObject"));
    Z::IObject* object = entry("Z.SDK.SDK");
    auto* sdk = Z::QueryInterface<Z::SDK::ISDK>(object);
    if (sdk == nullptr) return "no SDK";
    const Z::SDK::PluginEntry plugins[] = {{nullptr, "Z.DBSQLite.DBAsyncMgr", nullptr}};
    if (const uint32_t status = sdk->StartList(plugins, 1); status != 0) {
      return "start answered " + std::to_string(status);
    }
    sqlite3_mem_methods methods{};
    std::string problem;
    // sqlite3_config refuses once SQLite is initialised, so a failure here means that starting the
    // kit initialised the host's copy. Otherwise dladdr names the module that holds the allocator
    // function.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &methods) != SQLITE_OK) {
      problem = "the host's SQLite was initialised by the kit";
    } else if (Dl_info info{}; dladdr(reinterpret_cast<void*>(methods.xMalloc), &info) != 0 &&
                               info.dli_fname != nullptr &&
                               std::string(info.dli_fname).find("libzsdk") != std::string::npos) {
      problem = std::string("the host's SQLite allocates through ") + info.dli_fname;
    }
    sdk->Stop();
    sdk->Release();
    object->Release();
    return problem;
  };
  EXPECT_ISOLATED(host);
}

}  // namespace
