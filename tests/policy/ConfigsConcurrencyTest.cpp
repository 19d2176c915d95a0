/*
 * Drives one configuration store from several threads and checks what has to hold whatever the
 * timing: a stop that overlaps a plug-in's UpdateConfig, the order of telling and storing, and
 * stores that outlive their SDK run. HostSdk starts the store next to a FakeUpdater, whose hook
 * runs test code inside UpdateConfig, and Start hands back a reference that the test must release.
 * Threads are joined before the stores and plug-ins they use are released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "policy/Configs.h"
#include "sdk/Entry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/QueryInterface.h"
#include "tests/policy/ConfigsTestSupport.h"
#include "tests/support/RunTogether.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

namespace {

using Z::IValue;
using ZTest::Apply;
using ZTest::Compact;
using ZTest::FakeUpdater;
using ZTest::Held;
using ZTest::Json;

// The SDK singleton as the host holds it.
class HostSdk {
 public:
  HostSdk() : object_(Z_GetObject("Z.SDK.SDK")), sdk_(Z::QueryInterface<Z::SDK::ISDK>(object_)) {}
  ~HostSdk() {
    // Stop is repeated until it answers something other than 0, so a test that left early through
    // a failed ASSERT does not hand a started singleton to the next test. The references go last,
    // since Stop is called through one of them.
    while (sdk_->Stop() == 0) {
    }
    sdk_->Release();
    object_->Release();
  }
  HostSdk(const HostSdk&) = delete;
  HostSdk& operator=(const HostSdk&) = delete;

  // Starts a store beside the plug-in and hands out the store with a reference.
  Z::Policy::IConfigs* Start(FakeUpdater* plugin) {
    // The store is named by class for the SDK to make, while the plug-in is passed as a finished
    // object that the test keeps its own reference to.
    const Z::SDK::PluginEntry entries[] = {{nullptr, "Z.Policy.Configs", nullptr},
                                           {static_cast<Z::IObject*>(plugin), nullptr, nullptr}};
    if (sdk_->StartList(entries, 2) != 0) return nullptr;
    // The object manager is reached as the owner of the SDK object, so this lookup belongs after a
    // successful StartList.
    return Z::GetInterface<Z::Policy::IConfigs>(object_->GetOwner());
  }
  Z::SDK::ISDK* operator->() const { return sdk_; }

 private:
  // Declared before sdk_ because members are initialised in declaration order and sdk_ is queried
  // from this object.
  Z::IObject* object_;
  Z::SDK::ISDK* sdk_;
};

// The SDK stops under its own lock, which its own UpdateConfig waits for: a stop that waited
// for a plug-in still inside UpdateConfig could wait forever.
TEST(ConfigsConcurrency, AStopDoesNotWaitForAPlugInThatIsTakingItsConfiguration) {
  HostSdk sdk;
  FakeUpdater* slow = FakeUpdater::Named("Z.Test.Slow");
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  std::atomic<bool> timedOut{false};
  // Holds the plug-in inside UpdateConfig until the main thread has returned from Stop. The 20
  // second limit turns a stop that waits into a failed check instead of a hung test: the hook
  // gives up, sets timedOut, and Stop can then go on.
  slow->hook = [&] {
    entered = true;
    if (!ZTest::WaitUntil([&] { return released.load(); }, std::chrono::seconds(20))) timedOut = true;
  };
  Z::Policy::IConfigs* store = sdk.Start(slow);
  ASSERT_NE(store, nullptr);
  std::thread host([&] { EXPECT_EQ(Apply(store, R"({"plugins": [{"name": "Z.Test.Slow", "config": {}}]})"), 0u); });
  // Stop must not be called before the hook has been entered, or the two would not overlap and the
  // test would prove nothing.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return entered.load(); }));
  EXPECT_EQ(sdk->Stop(), 0u);
  released = true;
  // The host thread uses the raw store pointer and the hook uses locals by reference, so the join
  // has to come before the releases and the end of the scope.
  host.join();
  EXPECT_FALSE(timedOut) << "the stop waited for the plug-in";
  store->Release();
  slow->Release();
}

// Dispatch and storing go together: whenever a plug-in is told, what the store holds for it
// is what it was told the time before. (A plug-in may read the store from its UpdateConfig.)
TEST(ConfigsConcurrency, APlugInHearsConfigurationsInTheOrderTheyAreStored) {
  ZTest::StoreInManager store;
  FakeUpdater* list = store.Add(FakeUpdater::Named("Z.DLL.WBList"));
  std::atomic<int> mismatches{0};
  list->hook = [&] {
    const std::vector<std::string> heard = list->Heard();
    IValue* got = nullptr;
    const std::string stored = store->GetConfig("Z.DLL.WBList", &got) == 0 ? Compact(got->Member("config")) : "";
    if (got != nullptr) got->Release();
    // Heard() already includes the configuration being delivered, so the one before it is at size
    // - 2. On the third call heard has 3 entries and the store must still hold heard[1]; on the
    // first call nothing is stored yet and both sides are "".
    if (stored != (heard.size() >= 2 ? heard[heard.size() - 2] : "")) ++mismatches;
    // Gives the other threads a chance to run between the telling and the storing, where a wrong
    // order would show.
    std::this_thread::yield();
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string config = "{\"t\": " + std::to_string(t) + ", \"i\": " + std::to_string(i) + "}";
      EXPECT_EQ(Apply(store.Store(), R"({"plugins": [{"name": "Z.DLL.WBList", "config": )" + config + "}]}"), 0u);
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  const std::vector<std::string> heard = list->Heard();
  // 4 threads times 100 rounds makes 400 deliveries, so none was lost or made twice.
  ASSERT_EQ(heard.size(), static_cast<size_t>(kThreads * kRounds));
  IValue* got = nullptr;
  ASSERT_EQ(store->GetConfig("Z.DLL.WBList", &got), 0u);
  // With all threads finished, the last configuration told has been stored too, so here the
  // comparison is with the newest entry and not the one before it.
  EXPECT_EQ(Compact(got->Member("config")), heard.back());
  got->Release();
}

// Host threads set, get and save configurations while the SDK starts and stops under them;
// each run's store is used on after its SDK stopped.
TEST(ConfigsConcurrency, HostThreadsUseTheStoreWhileTheSdkStartsAndStops) {
  HostSdk sdk;
  TestSupport::TempFolder folder;
  FakeUpdater* list = FakeUpdater::Named("Z.DLL.WBList");
  std::mutex publishing;
  // Owns one reference to the store of the latest run and is guarded by `publishing` as long as
  // the host threads run.
  Z::Policy::IConfigs* current = nullptr;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> operations{0};

  auto take = [&]() -> Z::Policy::IConfigs* {
    std::lock_guard<std::mutex> lock(publishing);
    // The reference is added under the lock; otherwise the main thread could swap and release the
    // store between the read of the pointer and AddRef.
    if (current != nullptr) current->AddRef();
    return current;
  };
  auto work = [&](int t) {
    for (uint64_t i = 0; !done; ++i) {
      Z::Policy::IConfigs* store = take();
      if (store == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const std::string config = "{\"t\": " + std::to_string(t) + ", \"i\": " + std::to_string(i) + "}";
      switch (i % 5) {
        case 0:
          // Names the SDK itself, a plug-in of the run and one that is not loaded; the call must
          // return 0 whether the SDK is running or stopped at that moment.
          EXPECT_EQ(Apply(store, R"({"plugins": [{"name": "Z.SDK.SDK", "config": {}},
                                                 {"name": "Z.DLL.WBList", "config": )" +
                                     config + R"(}, {"name": "Z.Not.Loaded", "config": {}}]})"),
                    0u);
          break;
        case 1: {
          Held value(Json(config));
          EXPECT_EQ(store->SetConfig("Z.Host.Own", value.get()), 0u);
          break;
        }
        case 2: {
          IValue* got = nullptr;
          const uint32_t status = store->GetConfig("Z.DLL.WBList", &got);
          // 3 means there is no entry of that name, which is expected here: a start or stop may
          // have dropped the document just before, or no thread has applied one yet.
          EXPECT_TRUE(status == 0 || status == 3) << status;
          if (got != nullptr) got->Release();
          break;
        }
        case 3: {
          IValue* all = nullptr;
          EXPECT_EQ(store->GetConfigs(&all), 0u);
          all->Release();
          break;
        }
        default:
          // Saves in one round of fifty: i = 4, 54, 104 and so on. The other rounds that land
          // here, such as 9 or 14, do nothing but still count as operations. Each thread writes a
          // file of its own.
          if (i % 50 == 4) {
            EXPECT_EQ(store->SaveToFile((folder / ("configs" + std::to_string(t) + ".json")).c_str()), 0u);
          }
          break;
      }
      store->Release();
      ++operations;
    }
  };
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t) hosts.emplace_back(work, t);

  for (int cycle = 0; cycle < 12; ++cycle) {
    Z::Policy::IConfigs* started = sdk.Start(list);
    if (started == nullptr) {
      // Breaks out of the loop where an ASSERT would return from the test: the host threads still
      // have to be joined, as destroying a joinable std::thread ends the process.
      ADD_FAILURE() << "the SDK did not start";
      break;
    }
    Z::Policy::IConfigs* previous = nullptr;
    {
      std::lock_guard<std::mutex> lock(publishing);
      previous = current;
      // The reference from Start passes to `current`; the one it replaces is released after the
      // lock is dropped, and a thread still working on that store holds its own.
      current = started;
    }
    if (previous != nullptr) previous->Release();
    const uint64_t before = operations.load();
    // Lets the host threads finish 30 more operations before the stop, so every cycle sees real
    // use. After the stop they go on with the stopped store until the next one is published.
    EXPECT_TRUE(ZTest::WaitUntil([&] { return operations.load() >= before + 30; }));
    EXPECT_EQ(sdk->Stop(), 0u);
  }
  done = true;
  for (std::thread& host : hosts) host.join();
  if (current != nullptr) current->Release();
  // Shows that at least one configuration was applied while the plug-in was part of a running SDK.
  EXPECT_FALSE(list->Heard().empty());
  list->Release();
}

}  // namespace
