// Starts over the default plug-in list. The library has only some of those classes yet, so each
// test runs in a child process that registers stand-ins under the default names (replacing the
// real classes there only), with real services where the SDK forwards to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hub/IOperationManager.h"
#include "process/IInternalManager.h"
#include "sdk/ClassRegistry.h"
#include "sdk/EventManager.h"
#include "sdk/IEvent.h"
#include "sdk/IEventHandler.h"
#include "sdk/SDK.h"
#include "sdk/TaskExecutor.h"
#include "storage/IClientID.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/Isolated.h"

namespace {

using namespace ZTest;
using Z::SDK::PluginEntry;
using Z::SDK::StartOptions;

// A default plug-in that does nothing, named as the list names it.
class StandIn final : public Recording<StandIn> {
 public:
  static constexpr const char* kClassId = "Z.Test.StandIn";
  // One class stands in for the whole list, so the ID comes from the object rather than from
  // kClassId, which serves only until a factory sets the name.
  const char* GetClassId() const override { return name; }
  const char* name = kClassId;
};

// The names of the default list, then the driver's.
const char* StandInName(size_t index) {
  // The list is built on the first call and kept until the process ends, so later calls index the
  // same entries. Null options leave the driver in, which puts its entry after the defaults.
  static const Z::SDK::SDK::EntryList names = [] {
    Z::SDK::SDK::EntryList list;
    Z::SDK::SDK::BuildStartList(nullptr, 0, nullptr, list);
    return list;
  }();
  return names[index].name;
}
// The extra one is the driver's entry, at index kDefaultPluginCount.
constexpr size_t kStandIns = Z::SDK::SDK::kDefaultPluginCount + 1;

// A registered factory is a plain function that receives only the outer object, so the position in
// the list has to be a template argument. Each instantiation gives its object one name.
template <size_t Index>
Z::IObject* MakeStandIn(Z::IObject* outer) {
  StandIn* object = StandIn::Make(outer);
  if (object != nullptr) object->name = StandInName(Index);
  return object;
}

// Fixed identity values that the tests compare with what the SDK returns. The texts and the bytes
// are independent: the session text begins with 00 while the first session byte is 0xAB, so the
// two getters can be told apart.
class ClientId final : public Recording<ClientId, Z::Util::IClientID> {
 public:
  static constexpr const char* kClassId = "Z.Util.ClientID";
  const char* GetSessionIDString() override { return "00112233445566778899AABBCCDDEEFF0011223344556677"; }
  const uint8_t* GetSessionID() override { return session_; }
  uint64_t GetSessionIDSize() override { return 24; }
  uint64_t GetBootTime() override { return 1700000000123; }
  const char* GetMachineIDString() override { return "FFEEDDCCBBAA99887766554433221100"; }
  // The machine ID shares the session array; its size of 16 stays within the 24 bytes there.
  const uint8_t* GetMachineID() override { return session_; }
  uint64_t GetMachineIDSize() override { return 16; }

 private:
  uint8_t session_[24] = {0xAB};
};

// Answers each registration with its slot number, so that a test sees which one was called.
class Hub final : public Recording<Hub, Z::QB::IOperationManager> {
 public:
  static constexpr const char* kClassId = "Z.QB.OperationManager";
  uint32_t OnFilter(const Z::QB::DriverRecord*, uint64_t, bool, uint32_t, bool, uint64_t*) override { return 0; }
  uint32_t OnNotification(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnLogOperation(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t RegisterFilterHandler(const char* o, const char* f) override { return Call(109, "filter+", o, f); }
  uint32_t UnregisterFilterHandler(const char* o, const char* f) override { return Call(110, "filter-", o, f); }
  uint32_t RegisterNotificationHandler(const char* o, const char* f) override { return Call(111, "note+", o, f); }
  uint32_t UnregisterNotificationHandler(const char* o, const char* f) override { return Call(112, "note-", o, f); }
  uint32_t RegisterProcessInterceptor(const char* o) override { return Call(113, "process+", o, ""); }
  uint32_t UnregisterProcessInterceptor(const char* o) override { return Call(114, "process-", o, ""); }
  uint32_t RegisterDLLInterceptorHandler(const char* o) override { return Call(115, "dll+", o, ""); }
  uint32_t UnregisterDLLInterceptorHandler(const char* o) override { return Call(116, "dll-", o, ""); }

 private:
  // Writes one journal line per call, such as "hub filter+ Z.Host.H f*". Interceptor calls pass an
  // empty filter, so their lines end in a space.
  uint32_t Call(uint32_t status, const char* what, const char* object, const char* filter) {
    Journal::Get().Add(std::string("hub ") + what + " " + object + " " + filter);
    return status;
  }
};

// Only RemoveCustomDataOfOwner leaves a trace in the journal, which is what lets a test check when
// it was called; the other methods just return 0.
class Processes final : public Recording<Processes, Z::Process::IInternalManager> {
 public:
  static constexpr const char* kClassId = "Z.Process.Manager";
  uint32_t AddProcess(Z::IObject*, bool, int64_t) override { return 0; }
  uint32_t RemoveProcess(const char*) override { return 0; }
  uint32_t ResolveParentPuid(Z::IObject*) override { return 0; }
  uint32_t ForEachProcessLocked(bool, bool, bool) override { return 0; }
  uint32_t EvaluateAncestry(bool, Z::IObject*, uint32_t, int64_t, bool, bool) override { return 0; }
  uint32_t RemoveCustomDataOfOwner(const char* owner) override {
    Journal::Get().Add(std::string("custom data of ") + owner);
    return 0;
  }
  uint32_t GetTreeByPuid(const char*, Z::Props::Tree**) override { return 0; }
};

// Registers for every event on the bus in phase 1 and notes what it receives.
class Listener final : public Recording<Listener, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Z.Test.Listener";
  uint32_t PreStart() override {
    // The bus is reached through the owner, and the reference obtained here is given back once the
    // registration is done. Without a bus the phase fails with 3 instead of going on unregistered.
    auto* bus = Z::GetInterface<Z::Events::IManager>(GetOwner());
    if (bus == nullptr) return 3;
    const uint32_t status = bus->Register(kClassId, 0xFFFFFFFF, "*");
    bus->Release();
    return status;
  }
  uint32_t OnEvent(Z::IObject* object) override {
    auto* event = Z::QueryInterface<Z::Events::IEvent>(object);
    // The line holds name, session ID, timestamp and level in that order, separated by spaces.
    // Tests match it whole, so a change of format here must be repeated in their expected text.
    Journal::Get().Add(std::string("event ") + event->GetName() + " " + event->GetSessionId() + " " +
                       std::to_string(event->GetTimestamp()) + " " + std::to_string(event->GetLevel()));
    event->Release();
    return 0;
  }
};

// The fold over the comma operator expands to one RegisterClass call per index, from left to
// right.
template <size_t... Index>
void RegisterStandIns(std::index_sequence<Index...>) {
  (Z::SDK::RegisterClass(StandInName(Index), &MakeStandIn<Index>), ...);
}

// Stand-ins for the whole list, then the services the SDK forwards to, the real task executor
// and event bus again, and the test plug-ins. Made in the child only.
void RegisterDefaults() {
  RegisterStandIns(std::make_index_sequence<kStandIns>());
  Z::SDK::RegisterClass(Z::TaskExecutor::TaskExecutor::kClassId, &Z::TaskExecutor::TaskExecutor::Factory);
  Z::SDK::RegisterClass(Z::Events::Manager::kClassId, &Z::Events::Manager::Factory);
  Z::SDK::RegisterClass(ClientId::kClassId, &ClientId::Factory);
  Z::SDK::RegisterClass(Hub::kClassId, &Hub::Factory);
  Z::SDK::RegisterClass(Processes::kClassId, &Processes::Factory);
  Z::SDK::RegisterClass(Configured::kClassId, &Configured::Factory);
  Z::SDK::RegisterClass(OtherConfigured::kClassId, &OtherConfigured::Factory);
  Z::SDK::RegisterClass(Listener::kClassId, &Listener::Factory);
  Z::SDK::RegisterClass(kA, &PluginA::Factory);
}

// Collects what went wrong in a child.
struct Problems {
  // Each failed check adds one line and the run goes on, so one run can report several failures.
  // An empty text means that every check held.
  std::string text;
  void Check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
  // Both arguments share one type T, so callers have to spell out matching types, as in 0u for a
  // status or uint64_t{24} for a size.
  template <typename T>
  void Equal(const T& actual, const T& expected, const std::string& what) {
    if (!(actual == expected)) text += what + "\n";
  }
};

// Compares whole lines, so a prefix of a journal line does not count as a match.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Holds the SDK references for one test. Starts are counted, so the destructor calls Stop until it
// returns something other than 0, which also ends starts that a test left running, and only then
// releases the interfaces. The members initialize in declaration order, so sdk must stay ahead of
// withConfigs.
struct Started {
  Z::SDK::ISDK* sdk = GetSDK();
  Z::SDK::ISDKStartWithConfigs* withConfigs = As<Z::SDK::ISDKStartWithConfigs>(sdk);
  ~Started() {
    while (sdk->Stop() == 0) {
    }
    withConfigs->Release();
    sdk->Release();
  }
};

// Leaves the driver out of the start list and gives no data folder path.
const StartOptions kNoDriver{Z::SDK::kNoDriver, nullptr};

// Each plug-in gets its own "config"; "config": null ends the split for it and the later ones.
std::string ConfigurationReachesEachPlugin() {
  RegisterDefaults();
  Problems problems;
  // Declared before started, so it is destroyed after it and still exists while the destructor of
  // started stops the SDK.
  LogCapture log;
  Started started;
  const PluginEntry entries[] = {{nullptr, kConfigured, nullptr}, {nullptr, kA, nullptr},
                                 {nullptr, kOther, nullptr}};
  // One configuration text with the journal endings expected from the two configured plug-ins. The
  // error is the beginning of the expected log message, or null when none is expected.
  struct Case {
    const char* json;
    const char* configured;
    const char* other;
    const char* error;
  };
  const Case cases[] = {
      {R"({"plugins": [{"name": "Z.Test.Configured", "config": {"v": 1}}, {"name": "Z.Test.A"},
                       {"name": "Z.Test.Other", "config": {"v": 2}}]})",
       "Start config 1", "Start config 2", nullptr},
      {R"({"plugins": [{"name": "Z.Test.Configured", "config": {"v": 1}}, {"name": "Z.Test.A", "config": null},
                       {"name": "Z.Test.Other", "config": {"v": 2}}]})",
       "Start config 1", "Start config null", "SplitConfigs error(16)"},
      {R"({"plugins": 3})", "Start config null", "Start config null", "SplitConfigs error(16)"},
      {"{", "Start config null", "Start config null", "FromJSON error("},
      {"", "Start config null", "Start config null", "FromJSON error("},
  };
  // Every case expects status 0: a text that cannot be parsed or split is logged, and the plug-ins
  // concerned start with a null configuration.
  for (const Case& c : cases) {
    Journal::Get().Clear();
    const uint32_t status = started.withConfigs->StartWithConfigs(entries, 3, &kNoDriver, c.json);
    problems.Equal(status, 0u, std::string("start ") + c.json);
    problems.Check(Has(JournalLines(), std::string("Z.Test.Configured ") + c.configured), c.json);
    problems.Check(Has(JournalLines(), std::string("Z.Test.Other ") + c.other), c.json);
    const auto messages = log.Messages();
    const bool logged = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      // rfind with position 0 tests for a prefix. The null check has to come first, since a null
      // error must not reach rfind.
      return c.error != nullptr && m.rfind(c.error, 0) == 0;
    });
    problems.Equal(logged, c.error != nullptr, std::string("error line for ") + c.json);
    // Without this stop the next case would only raise the start count, and its configuration
    // would not reach the plug-ins.
    problems.Equal(started.sdk->Stop(), 0u, "stop");
  }
  // The plain start passes the empty text: every plug-in starts without a configuration.
  Journal::Get().Clear();
  // This start has no matching stop here; the destructor of started ends it.
  problems.Equal(started.sdk->Start(entries, 3, &kNoDriver), 0u, "plain start");
  problems.Check(Has(JournalLines(), "Z.Test.Configured Start config null"), "plain start config");
  return problems.text;
}
TEST(SDKDefaultStart, ConfigurationReachesEachPlugin) { EXPECT_ISOLATED(&ConfigurationReachesEachPlugin); }

// The services cached at start: identity, handler forwards, session start, custom data.
std::string ServicesForwardToTheCachedComponents() {
  RegisterDefaults();
  Problems problems;
  LogCapture log;
  Started started;
  Z::SDK::ISDK* sdk = started.sdk;
  const PluginEntry entries[] = {{nullptr, Listener::kClassId, nullptr}};
  problems.Equal(sdk->Start(entries, 1, nullptr), 0u, "start");
  // Both sides are wrapped in std::string so that the text is compared and not the pointers.
  problems.Equal(std::string(sdk->GetSessionIDString()), std::string("00112233445566778899AABBCCDDEEFF0011223344556677"),
                 "session id");
  problems.Equal(sdk->GetSessionIDSize(), uint64_t{24}, "session size");
  problems.Equal(sdk->GetMachineIDSize(), uint64_t{16}, "machine size");
  problems.Equal(sdk->GetBootTime(), uint64_t{1700000000123}, "boot time");
  problems.Equal(sdk->GetSessionID()[0], uint8_t{0xAB}, "session bytes");
  // The two literals join into one line. The timestamp is the boot time that ClientId returns, and
  // 8 is the event's level.
  problems.Check(Has(JournalLines("event"), "event session_start 00112233445566778899AABBCCDDEEFF0011223344556677 "
                                            "1700000000123 8"),
                 "session_start raised right after the bus started");
  // The driver stand-in comes after the defaults; the listener after it.
  problems.Check(Has(JournalLines(), "Z.QB.FLTUM Start"), "driver added without options");

  // Each forward has its own status from Hub, so a call sent to the wrong method shows up as a
  // wrong number.
  problems.Equal(sdk->RegisterFilterHandler("Z.Host.H", "f*"), 109u, "filter+");
  problems.Equal(sdk->UnregisterFilterHandler("Z.Host.H", "f*"), 110u, "filter-");
  problems.Equal(sdk->RegisterNotificationHandler("Z.Host.H", "n*"), 111u, "note+");
  problems.Equal(sdk->UnregisterNotificationHandler("Z.Host.H", "n*"), 112u, "note-");
  problems.Equal(sdk->RegisterProcessInterceptorHandler("Z.Host.H"), 113u, "process+");
  problems.Equal(sdk->UnregisterProcessInterceptorHandler("Z.Host.H"), 114u, "process-");
  problems.Equal(sdk->RegisterDLLInterceptorHandler("Z.Host.H"), 115u, "dll+");
  problems.Equal(sdk->UnregisterDLLInterceptorHandler("Z.Host.H"), 116u, "dll-");
  problems.Check(Has(JournalLines("hub"), "hub filter+ Z.Host.H f*"), "names forwarded");

  // The test keeps its own reference across adding and removing, and releases it only after the
  // journal has been examined.
  External1* plugin = External1::Make(nullptr);
  problems.Equal(sdk->AddExternalPlugin(plugin), 0u, "add external");
  problems.Equal(sdk->RemoveExternalPlugin(kExt1), 0u, "remove external");
  // Both searches run over this one copy, because the iterators can be compared for order only
  // within the same vector.
  const auto lines = JournalLines();
  const auto custom = std::find(lines.begin(), lines.end(), "custom data of Z.Test.Ext1");
  const auto stop = std::find(lines.begin(), lines.end(), "Z.Test.Ext1 ext Stop owner set");
  // Both end checks are needed: with the Stop line absent, stop would be the end iterator and
  // custom < stop would still hold.
  problems.Check(custom != lines.end() && stop != lines.end() && custom < stop,
                 "the process manager drops the plug-in's data before its Stop");
  plugin->Release();

  problems.Equal(sdk->Stop(), 0u, "stop");
  // The cached services are dropped with the last stop, so the size falls from 24 to 0 and the
  // forward below returns 18 instead of the hub's 109.
  problems.Equal(sdk->GetSessionIDSize(), uint64_t{0}, "identity gone after the stop");
  problems.Equal(sdk->RegisterFilterHandler("Z.Host.H", "f*"), 18u, "no hub after the stop");
  return problems.text;
}
TEST(SDKDefaultStart, ServicesForwardToTheCachedComponents) { EXPECT_ISOLATED(&ServicesForwardToTheCachedComponents); }

// Only a start that does the work sets the data folder; a counted start leaves it and its text.
std::string DataFolderFollowsTheStartThatDoesTheWork() {
  RegisterDefaults();
  Problems problems;
  Started started;
  Z::SDK::ISDK* sdk = started.sdk;
  // Copied into a string, because the folder changes with later starts and this first value is
  // compared at the end.
  const std::u16string home = sdk->GetDataFolder();
  const StartOptions first{Z::SDK::kNoDriver | Z::SDK::kUsePath, u"/var/zsdk-one"};
  const StartOptions second{Z::SDK::kNoDriver | Z::SDK::kUsePath, u"/var/zsdk-two"};
  problems.Equal(sdk->Start(nullptr, 0, &first), 0u, "first start");
  // Kept as a raw pointer on purpose of the check below: the counted start must return the same
  // address, not merely equal text.
  const char16_t* folder = sdk->GetDataFolder();
  problems.Equal(std::u16string(folder), std::u16string(u"/var/zsdk-one"), "path of the options");
  problems.Equal(sdk->Start(nullptr, 0, &second), 0u, "counted start");
  problems.Check(sdk->GetDataFolder() == folder, "same pointer");
  problems.Equal(std::u16string(folder), std::u16string(u"/var/zsdk-one"), "same text");
  // Two starts were counted, so it takes two stops before the next start does the work again.
  problems.Equal(sdk->Stop(), 0u, "first stop");
  problems.Equal(sdk->Stop(), 0u, "second stop");
  // The path counts only with bit 4; StartList leaves the folder alone.
  const StartOptions unused{Z::SDK::kNoDriver, u"/var/zsdk-three"};
  // The same options that changed nothing as a counted start now take effect, because the SDK is
  // fully stopped. The folder becomes /var/zsdk-two and outlasts the stop.
  problems.Equal(sdk->Start(nullptr, 0, &second), 0u, "start two");
  problems.Equal(sdk->Stop(), 0u, "stop two");
  problems.Equal(sdk->StartList(nullptr, 0), 0u, "start list");
  problems.Equal(std::u16string(sdk->GetDataFolder()), std::u16string(u"/var/zsdk-two"), "untouched by a list");
  problems.Equal(sdk->Stop(), 0u, "stop list");
  // These options carry a path but lack kUsePath, so the path is ignored and the folder is reset
  // rather than left at /var/zsdk-two.
  problems.Equal(sdk->Start(nullptr, 0, &unused), 0u, "start without bit 4");
  problems.Equal(std::u16string(sdk->GetDataFolder()), home, "back to the executable's folder");
  return problems.text;
}
TEST(SDKDefaultStart, DataFolderFollowsTheStartThatDoesTheWork) { EXPECT_ISOLATED(&DataFolderFollowsTheStartThatDoesTheWork); }

}  // namespace
