#pragma once
// The kit as a host runs it, over the emulated driver: the SDK from Z_GetObject started with
// its default plug-ins (the driver plug-in, operation manager, process manager, policy store and
// its layers, property providers and caches), the allow/deny lists, a trust-level manager the
// host configured and the host's own handler object, in a data folder and registry of the test's
// own. Policies go in through the public layer interfaces; operations come from the driver.
//
//   class MyTest : public EndToEnd::Fixture {};
//   TEST_F(MyTest, Something) {
//     ASSERT_TRUE(Start());
//     ASSERT_EQ(LoadPolicy(kPolicy), 0u);
//     OperationReport report = driver.Report(...);
//   }
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hub/IFilterHandler.h"
#include "hub/INotificationHandler.h"
#include "hub/IOperation.h"
#include "platform/emu/DriverOperation.h"
#include "policy/ILayerRules.h"
#include "process/IManager.h"
#include "process/IReader.h"
#include "process/ITrustLevelManager.h"
#include "sdk/HostObject.h"
#include "sdk/IEvent.h"
#include "sdk/IEventHandler.h"
#include "sdk/IEventManager.h"
#include "sdk/IEventOperationVerdicts.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/ISDKStartWithConfigs.h"
#include "sdk/Entry.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/DriverScope.h"
#include "tests/support/TempFolder.h"
#include "values/IProps.h"
#include "values/IValue.h"
#if !defined(_WIN32)
#  include <filesystem>

#  include "platform/emu/Volumes.h"
#endif

namespace EndToEnd {

using Platform::Emu::DriverOperation;
using Platform::Emu::OperationReport;
using Platform::Emu::OperationValue;
using Platform::Emu::ProcessStartFacts;

// What the host's handler object heard, in order.
struct Heard {
  std::string what;  // "filter", "notification" or "event"
  std::string name;  // the condition's or notification's name, or the event's
  uint32_t pid = 0;
  uint64_t conditionId = 0;
  // An event's verdicts, each as "action:verdict:mode source/category/rule/condition".
  std::vector<std::string> verdicts;
};

// The host's one handler object: it denies what its filter registrations see (or answers as
// told), and writes down every filter, notification and event call.
class Host final : public Z::HostObject<Host, Z::QB::IFilterHandler, Z::QB::INotificationHandler, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Acme.Host";

  std::atomic<uint32_t> verdict{2};
  std::atomic<uint32_t> state{1};

  uint32_t OnFilter(const char*, const char* name, Z::QB::IOperation* operation, bool, uint32_t, bool,
                    uint64_t conditionId, uint64_t, uint32_t, uint32_t* verdictResult, uint32_t* verdictState,
                    uint64_t*) override {
    Add({"filter", name != nullptr ? name : "", operation->GetProcessId(), conditionId, {}});
    *verdictResult = verdict.load();
    *verdictState = state.load();
    return 0;
  }
  uint32_t OnNotification(const char*, const char* name, Z::QB::IOperation* operation, uint32_t) override {
    Add({"notification", name != nullptr ? name : "", operation->GetProcessId(), 0, {}});
    return 0;
  }
  uint32_t OnEvent(Z::IObject* object) override {
    Heard heard{"event", "", 0, 0, {}};
    if (auto* event = Z::QueryInterface<Z::Events::IEvent>(object)) {
      heard.name = event->GetName();
      event->Release();
    }
    if (auto* verdicts = Z::QueryInterface<Z::Events::IEventOperationVerdicts>(object)) {
      if (Z::QB::IOperation* operation = verdicts->GetOperation()) heard.pid = operation->GetProcessId();
      for (uint64_t i = 0; i < verdicts->GetVerdictCount(); ++i) {
        Z::Events::VerdictView view;
        if (verdicts->GetVerdict(i, &view) != 0) continue;
        heard.verdicts.push_back(std::to_string(view.record->actionId) + ":" +
                                 std::to_string(view.record->verdictResult) + ":" + std::to_string(view.record->mode) +
                                 " " + view.source + "/" + view.category + "/" + view.rule + "/" + view.condition);
        if (heard.conditionId == 0) heard.conditionId = view.record->conditionId;
      }
      verdicts->Release();
    }
    Add(std::move(heard));
    return 0;
  }

  std::vector<Heard> Taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(heard_, {});
  }
  std::vector<Heard> Of(const std::string& what) {
    std::vector<Heard> found;
    for (Heard& heard : Taken()) {
      if (heard.what == what) found.push_back(std::move(heard));
    }
    return found;
  }

 private:
  void Add(Heard heard) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(std::move(heard));
  }
  std::mutex mutex_;
  std::vector<Heard> heard_;
};

// One reference, released with the scope.
template <typename I>
class Held {
 public:
  explicit Held(I* p = nullptr) : p_(p) {}
  ~Held() {
    if (p_ != nullptr) p_->Release();
  }
  Held(Held&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* operator->() const { return p_; }
  I* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_;
};

// The facts of a process start on the host's drive.
inline ProcessStartFacts Started(uint32_t pid, uint32_t creator, const std::u16string& dosPath) {
  ProcessStartFacts facts;
  facts.pid = pid;
  facts.creatorPid = creator;
  facts.dosPath = dosPath;
  facts.commandLine = u"\"" + dosPath + u"\"";
  return facts;
}

// A file operation of a process on a path, as the driver reports it: value 0 the path.
inline DriverOperation FileOperation(uint32_t pid, uint64_t operation, uint64_t actions, const std::u16string& path,
                                     bool post = false) {
  DriverOperation op;
  op.operationClass = 1;
  op.operation = operation;
  op.post = post;
  op.pid = pid;
  op.thread = pid + 4;
  op.actions = actions;
  op.trigger = 2;  // an event
  op.Value(0, OperationValue::WString(path));
  return op;
}

class Fixture : public ::testing::Test {
 protected:
  // The host's configuration: the process list denies what its rules say and allows the rest,
  // and the catalogs are updated in the background.
  static constexpr const char* kConfiguration = R"({"plugins": [
      {"name": "Z.Process.WBList", "config": {"status": 1, "default_verdict_result": "allow"}},
      {"name": "Z.PropsProvider.Certificate", "config": {"async_cat_status": 1}}]})";

  Fixture() {
    trustObject_ = Z_GetObject("Z.TrustLevel.Manager");
    trust_ = Z::QueryInterface<Z::TrustLevels::IManager>(trustObject_);
#if !defined(_WIN32)
    Platform::Emu::Volumes::Instance().Clear();
    std::filesystem::create_directories(data.Path() / "c");
    Platform::Emu::VolumeConfig c;
    c.deviceName = u"\\Device\\HarddiskVolume3";
    c.driveLetter = u'C';
    c.guid = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
    c.hostFolder = (data.Path() / "c").string();
    EXPECT_EQ(Platform::Emu::Volumes::Instance().Add(c), 0u);
#endif
  }
  ~Fixture() override {
    Stop();
    if (trust_ != nullptr) trust_->Release();
    if (trustObject_ != nullptr) trustObject_->Release();
    host->Release();
#if !defined(_WIN32)
    Platform::Emu::Volumes::Instance().Clear();
#endif
  }

  // Starts the SDK as the host does; false (with the failure reported) when it does not start.
  bool Start() {
    Z::IObject* object = Z_GetObject("Z.SDK.SDK");
    sdk_ = Z::QueryInterface<Z::SDK::ISDK>(object);
    Held<Z::SDK::ISDKStartWithConfigs> starter(Z::QueryInterface<Z::SDK::ISDKStartWithConfigs>(object));
    object->Release();
    const std::u16string folder = data.Path().u16string();
    const Z::SDK::StartOptions options{Z::SDK::kUsePath | Z::SDK::kAddProcessWBList | Z::SDK::kAddDllWBList,
                                       folder.c_str()};
    const Z::SDK::PluginEntry entries[] = {{trustObject_, nullptr, nullptr}, {host, nullptr, nullptr}};
    const uint32_t status = starter->StartWithConfigs(entries, 2, &options, kConfiguration);
    EXPECT_EQ(status, 0u) << testing::PrintToString(log.Errors());
    if (status != 0) return false;
    started_ = true;
    objects_ = host->GetOwner();
    return true;
  }
  void Stop() {
    if (started_) {
      EXPECT_EQ(sdk_->Stop(), 0u);
    }
    started_ = false;
    objects_ = nullptr;
    if (sdk_ != nullptr) sdk_->Release();
    sdk_ = nullptr;
  }
  Z::SDK::ISDK* SDK() const { return sdk_; }

  // The policy document into the integrator layer, then applied.
  uint32_t LoadPolicy(const std::string& document) {
    Held<Z::Policy::IIntegratorRules> layer = Get<Z::Policy::IIntegratorRules>();
    if (!layer) return 3;
    Held<Z::IValue> value(Z::QueryInterface<Z::IValue>(Created("Z.Value")));
    if (!value || value->ReadJSON(document.c_str()) != 0) return 5;
    if (const uint32_t status = layer->SetRules(value.get())) return status;
    return layer->ApplyRules(true, true);
  }
  // The trust-level manager, to configure before Start.
  Z::TrustLevels::IManager* Trust() const { return trust_; }
  Z::IObject* TrustObject() const { return trustObject_; }

  template <typename I>
  Held<I> Get() const {
    return Held<I>(objects_ != nullptr ? Z::GetInterface<I>(objects_) : nullptr);
  }
  // A new object of a class the kit registers (one reference).
  Z::IObject* Created(const char* classId) const { return objects_ != nullptr ? objects_->CreateObject(classId) : nullptr; }

  // Whether the kit keeps a record of the running process.
  bool Knows(uint32_t pid) const {
    Held<Z::Process::IManager> processes = Get<Z::Process::IManager>();
    Z::Process::IReader* reader = processes ? processes->GetReaderByPid(pid) : nullptr;
    if (reader == nullptr) return false;
    reader->Release();
    return true;
  }
  // A u32 property of a running process (0 when it has none).
  uint32_t UInt32Of(uint32_t pid, const char* name) const {
    Held<Z::Process::IManager> processes = Get<Z::Process::IManager>();
    Z::Process::IReader* reader = processes ? processes->GetReaderByPid(pid) : nullptr;
    if (reader == nullptr) return 0;
    uint32_t value = 0;
    if (auto* props = Z::QueryInterface<Z::Props::IProps>(reader->GetObject())) {
      value = props->GetUInt32(name, nullptr, 0);
      props->Release();
    }
    reader->Release();
    return value;
  }
  // A text property of a running process ("" when it has none).
  std::string StringOf(uint32_t pid, const char* name) const {
    Held<Z::Process::IManager> processes = Get<Z::Process::IManager>();
    Z::Process::IReader* reader = processes ? processes->GetReaderByPid(pid) : nullptr;
    if (reader == nullptr) return "";
    std::string value;
    if (auto* props = Z::QueryInterface<Z::Props::IProps>(reader->GetObject())) {
      if (const Z::Props::View* text = props->GetString(name, nullptr, nullptr)) {
        value.assign(text->Chars(), text->length);
      }
      props->Release();
    }
    reader->Release();
    return value;
  }
  // The log lines so far that hold the phrase.
  std::vector<std::string> Logged(const std::string& phrase) const {
    std::vector<std::string> found;
    for (const std::string& message : log.Messages()) {
      if (message.find(phrase) != std::string::npos) found.push_back(message);
    }
    return found;
  }
  // The driver saw nothing it would refuse; what it saw is forgotten.
  void ExpectNoViolations() {
    EXPECT_TRUE(driver.Violations().empty()) << testing::PrintToString(driver.Violations());
    driver.ClearLogs();
  }

  ZTest::TempRegistry registry;
  TestSupport::DriverScope scope;
  Platform::Emu::DriverEmulator& driver = scope.Driver();
  TestSupport::TempFolder data;
  ZTest::LogCapture log;
  Host* host = new Host();

 private:
  Z::SDK::ISDK* sdk_ = nullptr;
  Z::TrustLevels::IManager* trust_ = nullptr;
  Z::IObject* trustObject_ = nullptr;
  Z::IObjectManager* objects_ = nullptr;
  bool started_ = false;
};

}  // namespace EndToEnd
