// The demo host: loads libzsdk.so (zsdk.dll on Windows) from its own folder as an integrator's product would, and
// walks through what a host can reach of the kit today, one line a step. It sees the kit only
// through the interface headers; the library it loads is the only kit code it runs.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverSteps.h"
#include "FileSteps.h"
#include "Host.h"
#include "Observer.h"
#include "SessionSteps.h"
#include "paths/IEnvVars.h"
#include "paths/IPaths.h"
#include "paths/IShortNames.h"
#include "policy/IConfigUpdater.h"
#include "policy/IConfigs.h"
#include "policy/ILayerRules.h"
#include "policy/IRuleProcessMatcher.h"
#include "policy/IRuleProvider.h"
#include "process/ITree.h"
#include "sdk/Entry.h"
#include "sdk/HostObject.h"
#include "sdk/IBuffer.h"
#include "sdk/IEvent.h"
#include "sdk/IEventHandler.h"
#include "sdk/IEventManager.h"
#include "sdk/ILogConfig.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/ISDKStartWithConfigs.h"
#include "sdk/ITask.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/QueryInterface.h"
#include "storage/IClientID.h"
#include "storage/IIDGen.h"
#include "storage/ISettings.h"
#include "values/IIDs.h"
#include "values/IProps.h"
#include "values/IValue.h"
#include "values/IValueSerializer.h"

namespace {

using DemoHost::Create;
using DemoHost::JsonText;
using DemoHost::LayerHolds;
using DemoHost::OneLevelTree;
using DemoHost::Ref;
using DemoHost::Step;
using DemoHost::Utf8;

// --- Finding and loading the library: the one part of a host that depends on the system ---

#if defined(_WIN32)
constexpr const char* kLibraryFile = "\\zsdk.dll";
constexpr const char* kLogPathTail = "\\zsdk-demo.log";
constexpr const char* kRecordingTail = "\\ztt.db";
constexpr const char* kScriptTail = "\\zsdk-demo.script";
constexpr const char* kVerdictsTail = "\\zsdk-demo.verdicts";
constexpr const char* kLevelsTail = "\\zsdk-demo-levels.json";

// The folder of this program's own file, wherever it was started from.
std::string OwnFolder() {
  char path[4096];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return ".";
  const std::string self(path, length);
  const size_t slash = self.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

void* OpenLibrary(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* Symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
std::string LoadError() { return "error " + std::to_string(GetLastError()); }
void SetDefault(const char* name, const char* value) {
  if (std::getenv(name) == nullptr) _putenv_s(name, value);
}
// This C runtime has no line buffering; unbuffered keeps stdout's lines in order with stderr's.
void LineBufferStdout() { setvbuf(stdout, nullptr, _IONBF, 0); }

// The demo's files lie in a folder of the user's temporary folder, on a local volume wherever
// the program is.
DemoHost::DemoFolder DemoFiles() {
  char temp[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof temp, temp);
  if (length == 0 || length >= sizeof temp) return {};
  const std::string folder = std::string(temp, length) + "zsdk-demo";
  return {folder, folder};
}

// No driver reports the story's operations here.
std::string DriveDevice() { return std::string(); }
#else
constexpr const char* kLibraryFile = "/libzsdk.so";
constexpr const char* kLogPathTail = "/zsdk-demo.log";
constexpr const char* kRecordingTail = "/ztt.db";
constexpr const char* kScriptTail = "/zsdk-demo.script";
constexpr const char* kVerdictsTail = "/zsdk-demo.verdicts";
constexpr const char* kLevelsTail = "/zsdk-demo-levels.json";

// The folder of this program's own file, wherever it was started from.
std::string OwnFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  const std::string self(path, static_cast<size_t>(length));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// The kit's driver link keeps its state for the life of the process, past any one start, so the
// library stays mapped once loaded.
void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); }
void* Symbol(void* library, const char* name) { return dlsym(library, name); }
void CloseLibrary(void* library) { dlclose(library); }
std::string LoadError() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}
void SetDefault(const char* name, const char* value) { setenv(name, value, 0); }
void LineBufferStdout() { setvbuf(stdout, nullptr, _IOLBF, 0); }

// The emulated system has no volumes of its own; unless the caller names some, drive C: is a
// folder beside this program.
void DefaultVolumes(const std::string& folder) {
  const std::string drive = folder + "/demo-volume-c";
  std::error_code error;
  std::filesystem::create_directories(drive, error);
  if (!error) SetDefault("ZSDK_VOLUMES", ("C:=" + drive).c_str());
}

// Drive C: of the emulated system: the folder that backs it and its device, the volumes of
// ZSDK_VOLUMES being numbered from \Device\HarddiskVolume3 in their order; empty without one.
struct DriveC {
  std::string folder;
  std::string device;
};
DriveC FindDriveC() {
  const char* volumes = std::getenv("ZSDK_VOLUMES");
  const std::string setting = volumes != nullptr ? volumes : "";
  unsigned number = 3;
  for (size_t start = 0; start < setting.size();) {
    const size_t end = std::min(setting.find(';', start), setting.size());
    const std::string entry = setting.substr(start, end - start);
    start = end + 1;
    if (entry.find('=') == std::string::npos) continue;
    const std::string device = "\\Device\\HarddiskVolume" + std::to_string(number++);
    if (entry.size() > 3 && (entry[0] == 'C' || entry[0] == 'c') && entry.compare(1, 2, ":=") == 0) {
      return {entry.substr(3), device};
    }
  }
  return {};
}

// The demo's files lie in C:\Demo, in the folder that backs drive C:; none without a drive C:.
DemoHost::DemoFolder DemoFiles() {
  const DriveC drive = FindDriveC();
  if (drive.folder.empty()) return {};
  return {"C:\\Demo", drive.folder + "/Demo"};
}

// The script of the story, which the host writes beside itself for the emulated driver to play
// once the kit's policy is in force; the driver reads its settings as the kit loads it.
bool ScriptDriver(const DemoHost::DriverScript& files) {
  const DriveC drive = FindDriveC();
  if (drive.folder.empty()) return Step("driver", "no drive C: for the story", 3);
  if (!DemoHost::ScriptDriver(files, drive.device, drive.folder)) return false;
  setenv("ZSDK_DRIVER_SCRIPT", files.script.c_str(), 1);
  setenv("ZSDK_DRIVER_VERDICTS", files.verdicts.c_str(), 1);
  return true;
}

std::string DriveDevice() { return FindDriveC().device; }
#endif

class Library {
 public:
  explicit Library(const std::string& path) : handle_(OpenLibrary(path)) {}
  ~Library() {
    if (handle_ != nullptr) CloseLibrary(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::string Error() const { return handle_ == nullptr ? LoadError() : std::string(); }
  Z::GetObjectFn Entry() const {
    return handle_ == nullptr ? nullptr : reinterpret_cast<Z::GetObjectFn>(Symbol(handle_, Z::kEntryName));
  }

 private:
  void* handle_;
};

// --- The host's own objects, which the kit calls ---

// Background work for the task executor: one run at once, which the host waits for.
class DemoTask final : public Z::HostObject<DemoTask, Z::TaskExecutor::ITask> {
 public:
  static constexpr const char* kClassId = "Demo.Task";

  uint32_t Run() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ranOn_ = std::this_thread::get_id();
    ++runs_;
    ran_.notify_all();
    return 0;
  }
  uint32_t Cancel() override { return 0; }
  bool IsLongRunning() override { return false; }
  uint32_t GetPriority() override { return 1; }
  uint32_t GetDueTime() override { return 0; }
  uint32_t GetPeriod() override { return 0; }
  uint32_t GetWindowLength() override { return 0; }

  // Whether the task ran, on a thread other than the caller's, within ten seconds.
  bool RanElsewhere() {
    std::unique_lock<std::mutex> lock(mutex_);
    ran_.wait_for(lock, std::chrono::seconds(10), [this] { return runs_ > 0; });
    return runs_ == 1 && ranOn_ != std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ran_;
  int runs_ = 0;
  std::thread::id ranOn_;
};

// An event of the host's own.
class DemoEvent final : public Z::HostObject<DemoEvent, Z::Events::IEvent> {
 public:
  static constexpr const char* kClassId = "Demo.Event";
  DemoEvent(const char* name, const char* session) : name_(name), session_(session) {}

  uint64_t GetTimestamp() override {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  const char* GetSessionId() override { return session_.c_str(); }
  const char* GetName() override { return name_.c_str(); }
  uint32_t GetLevel() override { return Z::Events::kInformation; }

 private:
  std::string name_;
  std::string session_;
};

// The host's handler of events, and a plug-in that takes a configuration. The SDK holds it
// among its plug-ins, so the bus and the configuration store find it by its class id, and
// through it the host reaches the SDK's other components.
class DemoHandler final : public Z::HostObject<DemoHandler, Z::Events::IHandler, Z::Policy::IConfigUpdater> {
 public:
  static constexpr const char* kClassId = "Demo.Handler";

  uint32_t OnEvent(Z::IObject* object) override {
    auto* event = Z::QueryInterface<Z::Events::IEvent>(object);
    if (event == nullptr) return 16;
    received = event->GetName();
    event->Release();
    return 0;
  }

  // Takes a configuration with a whole "level" from 0 to 5; refuses anything else.
  uint32_t UpdateConfig(const Z::IValue* config) override {
    const Z::IValue* level = config->Member("level");
    if (!level->IsInt() || level->GetInt(-1) < 0 || level->GetInt(-1) > 5) return 16;
    this->level = level->GetInt(0);
    return 0;
  }

  std::string received;
  int64_t level = -1;
};

// The dictionary of property ids behind the binary form, kept in memory by the host.
class DemoIds final : public Z::HostObject<DemoIds, Z::Props::IIDs> {
 public:
  static constexpr const char* kClassId = "Demo.Ids";

  uint32_t GetID(const char* name, uint16_t* id) override {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto found = ids_.find(key);
    if (found == ids_.end()) found = ids_.emplace(key, static_cast<uint16_t>(ids_.size() + 1)).first;
    names_[found->second] = found->first;
    *id = found->second;
    return 0;
  }
  uint32_t GetName(uint16_t id, const char** name) override {
    const auto found = names_.find(id);
    if (found == names_.end()) return 3;
    *name = found->second.c_str();
    return 0;
  }

 private:
  std::map<std::string, uint16_t> ids_;
  std::map<uint16_t, std::string> names_;
};

// --- The steps ---

bool RunTask(Z::IObjectManager* manager) {
  Ref<Z::TaskExecutor::ITaskExecutor> executor(Z::GetInterface<Z::TaskExecutor::ITaskExecutor>(manager));
  if (executor.p == nullptr) return Step("task", "no task executor", 3);
  Ref<DemoTask> task(new DemoTask());
  uint32_t status = executor->AddTask(task.p);
  if (status == 0 && !task->RanElsewhere()) status = 23;
  return Step("task", "ran once on a pool thread of the task executor", status);
}

bool RaiseEvent(Z::IObjectManager* manager, Z::SDK::ISDK* sdk, DemoHandler* handler) {
  Ref<Z::Events::IManager> bus(Z::GetInterface<Z::Events::IManager>(manager));
  if (bus.p == nullptr) return Step("event", "no event bus", 3);
  uint32_t status = bus->Register("Z.Events.Logger", Z::Events::kInformation, "demo.*");
  if (status == 0) status = bus->Register(DemoHandler::kClassId, Z::Events::kInformation, "demo.*");
  Ref<DemoEvent> event(new DemoEvent("demo.hello", sdk->GetSessionIDString()));
  if (status == 0) status = bus->Raise(event.p);
  if (status == 0 && handler->received != "demo.hello") status = 3;
  (void)bus->Unregister(DemoHandler::kClassId, Z::Events::kInformation, "demo.*");
  (void)bus->Unregister("Z.Events.Logger", Z::Events::kInformation, "demo.*");
  return Step("event", "\"demo.hello\" raised on the event bus, dumped by the event logger and received by this host",
              status);
}

// A policy as a host hands it to the kit: one property-conversion rule, in test mode, that
// flags executables started from a Temp folder.
constexpr const char* kPolicy = R"({
  "plugins": [{
    "name": "Demo.Host",
    "rules": {"providers": [{
      "name": "Z.PropsProvider.PropConvRules",
      "categories": [{
        "name": "downloads", "priority": 100,
        "rules": [{
          "name": "flag-temp-executables", "priority": 10, "mode": "test",
          "process_match": {"expr": "prop(\"file.path\") ### \"**\\\\Temp\\\\*.exe\""},
          "data": {"props": [{"name": "demo.flagged", "type": "bool", "value": true}]}
        }]
      }]
    }]}
  }]
})";

// The rule of kPolicy, or the invalid value.
Z::IValue* FirstRule(Z::IValue* policy) {
  return policy->Member("plugins")->Element(0)->Member("rules")->Member("providers")->Element(0)->Member(
      "categories")->Element(0)->Member("rules")->Element(0);
}

bool EditPolicy(Z::IObjectManager* manager) {
  Ref<Z::IValue> policy(Create<Z::IValue>(manager, "Z.Value"));
  Ref<Z::IValue> reread(Create<Z::IValue>(manager, "Z.Value"));
  if (policy.p == nullptr || reread.p == nullptr) return Step("policy", "no value class", 3);
  uint32_t status = policy->ReadJSONText(kPolicy);
  const std::string before = FirstRule(policy.p)->Member("mode")->GetString("?");
  if (status == 0) status = FirstRule(policy.p)->Member("mode")->SetString("production");
  Z::Util::IBuffer* text = nullptr;
  if (status == 0) status = policy->WriteJSON(&text);
  Ref<Z::Util::IBuffer> written(text);
  if (status == 0) status = reread->ReadJSON(written->GetData(), written->GetSize());
  const std::string after = FirstRule(reread.p)->Member("mode")->GetString("?");
  return Step("policy",
              "rule \"" + std::string(FirstRule(reread.p)->Member("name")->GetString("?")) + "\" read from JSON, mode " +
                  before + " set to production, written back (" + std::to_string(written.p ? written->GetSize() : 0) +
                  " bytes) and read again as " + after,
              status);
}

// The integrator's layer of the policy store takes the policy document; each rule is compiled by
// the layer's matcher and its data parsed by its provider as it is stored.
bool StorePolicy(Z::IObjectManager* manager) {
  Ref<Z::Policy::IIntegratorRules> layer(Z::GetInterface<Z::Policy::IIntegratorRules>(manager));
  Ref<Z::IValue> policy(Create<Z::IValue>(manager, "Z.Value"));
  if (layer.p == nullptr || policy.p == nullptr) return Step("store", "no integrator layer", 3);
  uint32_t status = policy->ReadJSONText(kPolicy);
  if (status == 0) status = layer->SetRules(policy.p);
  if (status == 0 && !LayerHolds(layer.p, "flag-temp-executables")) status = 3;
  return Step("store", "rule \"flag-temp-executables\" stored in the integrator layer and read back from it", status);
}

// A configuration handed over after the start: the store gives it to this host's handler,
// which takes it, and keeps it for anyone who asks later.
bool Configure(Z::IObjectManager* manager, DemoHandler* handler) {
  Ref<Z::Policy::IConfigs> configs(Z::GetInterface<Z::Policy::IConfigs>(manager));
  Ref<Z::IValue> document(Create<Z::IValue>(manager, "Z.Value"));
  if (configs.p == nullptr || document.p == nullptr) return Step("configs", "no configuration store", 3);
  uint32_t status = document->ReadJSONText(R"({"plugins": [{"name": "Demo.Handler", "config": {"level": 2}}]})");
  if (status == 0) status = configs->SetConfigs(document.p);
  if (status == 0 && handler->level != 2) status = 23;
  Z::IValue* kept = nullptr;
  if (status == 0) status = configs->GetConfig(DemoHandler::kClassId, &kept);
  Ref<Z::IValue> entry(kept);
  return Step("configs",
              "{\"level\": 2} handed to this host's handler, which took it, and read back from the store as " +
                  JsonText(entry.p),
              status);
}

// The properties of a file as a property provider might describe it.
uint32_t FillProps(Z::Props::IProps* props) {
  uint32_t status = props->SetUInt32("pid", 4242);
  if (status == 0) status = props->SetString("file.path", "C:\\Users\\demo\\AppData\\Local\\Temp\\setup.exe");
  if (status == 0) status = props->SetBool("signature.signed", false);
  if (status == 0) status = props->SetUInt64("file.size", 1536000);
  return status;
}

bool RoundTripProps(Z::IObjectManager* manager) {
  Ref<Z::Props::IProps> props(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
  Ref<Z::Props::IProps> back(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
  if (props.p == nullptr || back.p == nullptr) return Step("props", "no property collection class", 3);
  Ref<DemoIds> ids(new DemoIds());
  uint32_t status = FillProps(props.p);
  uint8_t* data = nullptr;
  uint64_t size = 0;
  if (status == 0) status = props->ToBinary(ids.p, &data, &size, false, nullptr, 0);
  if (status == 0) status = back->FromBinary(ids.p, data, size, false);
  if (data != nullptr) props->FreeBinary(data);
  if (status == 0 && !back->Equals(props.p)) status = 23;
  return Step("props",
              std::to_string(props->Count()) + " properties written to " + std::to_string(size) +
                  " bytes of binary form and read back into a new collection, equal",
              status);
}

// The text form keeps each property's type beside its value, so a collection survives JSON.
bool TaggedTextProps(Z::IObjectManager* manager) {
  Ref<Z::Props::IProps> props(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
  Ref<Z::Props::IProps> back(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
  Ref<Z::Props::IValueSerializer> serializer(
      Create<Z::Props::IValueSerializer>(manager, "Z.Props.ValueSerializer"));
  Ref<Z::IValue> text(Create<Z::IValue>(manager, "Z.Value"));
  if (props.p == nullptr || back.p == nullptr || serializer.p == nullptr || text.p == nullptr) {
    return Step("props", "no tagged text form", 3);
  }
  uint32_t status = FillProps(props.p);
  if (status == 0) status = props->ToValue(text.p, false, nullptr, 0);
  if (status == 0) status = serializer->FromValue(back.p, text.p);
  if (status == 0 && !back->Equals(props.p)) status = 23;
  return Step("props", "as tagged text " + JsonText(text.p) + ", read back into a new collection, equal", status);
}

// Ids stay the same for the same bytes of a domain, from run to run while the driver runs.
bool MakeIds(Z::IObjectManager* manager) {
  Ref<Z::Util::IIDGen> ids(Z::GetInterface<Z::Util::IIDGen>(manager));
  if (ids.p == nullptr) return Step("ids", "no identifier generator", 3);
  const std::string first = "C:\\Windows\\notepad.exe";
  const std::string second = "C:\\Windows\\regedit.exe";
  uint64_t a = 0, b = 0, again = 0;
  uint32_t status = ids->GetID(&a, "demo.paths", first.data(), first.size());
  if (status == 0) status = ids->GetID(&b, "demo.paths", second.data(), second.size());
  if (status == 0) status = ids->GetID(&again, "demo.paths", first.data(), first.size());
  if (status == 0 && (a == b || again != a)) status = 23;
  return Step("ids",
              "\"demo.paths\" gives " + std::to_string(a) + " for " + first + " and " + std::to_string(b) + " for " +
                  second + ", then " + std::to_string(again) + " again for the first",
              status);
}

// The short names of the folders a rule path reaches, and one a file was given, kept for the
// driver; without a driver link the list waits for one.
bool LearnShortNames(Z::IObjectManager* manager) {
  Ref<Z::Paths::IShortNames> names(Z::GetInterface<Z::Paths::IShortNames>(manager));
  if (names.p == nullptr) return Step("shortnames", "no short-name list", 3);
  uint32_t status = names->AddPathA("C:\\Program Files\\Demo\\*\\update.exe");
  if (status == 0) status = names->SetShortName(u"C:\\Program Files\\Demo\\Release Notes.txt", u"RELNOTES.TXT");
  const uint32_t sent = status == 0 ? names->WriteToRegistry(false) : status;
  constexpr uint32_t kNoDriverLink = 18;
  if (sent != kNoDriverLink) status = sent;
  return Step("shortnames",
              std::string("the folders of C:\\Program Files\\Demo\\*\\update.exe and the short name RELNOTES.TXT "
                          "kept for the driver's list, ") +
                  (sent == 0 ? "sent to the driver" : "which waits for a driver link (none in this start)"),
              status);
}

// A buffer of the path services, given back to them when it goes.
template <typename Service, typename C>
struct KitText {
  Service* service;
  C* text = nullptr;
  explicit KitText(Service* service) : service(service) {}
  ~KitText() {
    if (text != nullptr) service->FreeBuffer(text);
  }
  KitText(const KitText&) = delete;
  KitText& operator=(const KitText&) = delete;
  std::string Text() const { return text != nullptr ? std::string(text) : std::string(); }
};

// The path facade converts between the DOS form a user sees and the NT form the driver reports,
// over the volumes the system has (here ZSDK_VOLUMES).
bool ConvertPaths(Z::IObjectManager* manager) {
  Ref<Z::Paths::IPaths> paths(Z::GetInterface<Z::Paths::IPaths>(manager));
  if (paths.p == nullptr) return Step("paths", "no path facade", 3);
  const char* dos = "C:\\Windows\\System32\\notepad.exe";
  KitText<Z::Paths::IPaths, char> nt(paths.p);
  const uint32_t status = paths->DosToNtA(dos, &nt.text);
  return Step("paths", std::string(dos) + " is " + nt.Text() + " for the driver", status);
}

// %NAME% expands against the system's environment; the counter moves on with each refresh, so a
// caller that keeps an expansion knows when to make it again.
bool ExpandEnvironment(Z::IObjectManager* manager) {
  Ref<Z::Paths::IEnvVars> env(Z::GetInterface<Z::Paths::IEnvVars>(manager));
  Ref<Z::Policy::ISDKRules> sdkRules(Z::GetInterface<Z::Policy::ISDKRules>(manager));
  if (env.p == nullptr || sdkRules.p == nullptr) return Step("env", "no environment helper", 3);
  const char* text = "%SystemRoot%\\System32\\drivers";
  KitText<Z::Paths::IEnvVars, char> expanded(env.p);
  uint32_t status = env->ExpandA(text, &expanded.text);
  const uint32_t before = env->GetVersion();
  if (status == 0) status = env->Refresh();
  const uint32_t after = env->GetVersion();
  if (status == 0 && after == before) status = 23;
  // The helper's own rule asks the driver to report changes of the system's environment.
  if (status == 0 && !LayerHolds(sdkRules.p, "env_change")) status = 3;
  return Step("env",
              std::string(text) + " expands to " + expanded.Text() + ", a refresh moved the counter from " +
                  std::to_string(before) + " to " + std::to_string(after) +
                  ", and the internal rule \"env_change\" is in the SDK rule layer",
              status);
}

// Typed values under a group and a key in a file of the host's folder: a single value, and a
// list searched without case.
bool KeepSettings(Z::IObjectManager* manager) {
  Ref<Z::Settings::ISettings> settings(Create<Z::Settings::ISettings>(manager, "Z.Settings.Settings"));
  if (settings.p == nullptr) return Step("settings", "no settings store", 3);
  uint32_t status = settings->Open("zdemo-settings.db", false);
  if (status == 0) status = settings->ClearGroup("demo", -1);
  if (status == 0) status = settings->Set("demo", -1, "retries", -1, int32_t{3});
  if (status == 0) status = settings->Add("demo", -1, "vendors", -1, "Contoso");
  if (status == 0) status = settings->Add("demo", -1, "vendors", -1, "Fabrikam");
  uint32_t read = 0;
  const int32_t retries = settings->Get("demo", -1, "retries", -1, int32_t{0}, &read);
  if (status == 0) status = read;
  const bool found = settings->Contains("demo", -1, "vendors", -1, true, "fabrikam");
  if (status == 0 && (retries != 3 || !found)) status = 23;
  const uint32_t closed = settings->Close();
  if (status == 0) status = closed;
  return Step("settings",
              "\"demo\"/\"retries\" read back as " + std::to_string(retries) +
                  ", \"demo\"/\"vendors\" holds Contoso and Fabrikam and " + (found ? "finds" : "misses") +
                  " \"fabrikam\" without case, in zdemo-settings.db",
              status);
}

// The identity behind the SDK's ids: the machine id kept in the data folder, the session id of
// it and the boot time.
bool ShowIdentity(Z::IObjectManager* manager, Z::SDK::ISDK* sdk) {
  Ref<Z::Util::IClientID> identity(Z::GetInterface<Z::Util::IClientID>(manager));
  if (identity.p == nullptr) return Step("identity", "no client identity", 3);
  const std::time_t boot = static_cast<std::time_t>(identity->GetBootTime() / 1000);
  char when[32] = "?";
  if (const std::tm* utc = std::gmtime(&boot)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", utc);
  const bool same = std::strcmp(identity->GetSessionIDString(), sdk->GetSessionIDString()) == 0;
  return Step("identity",
              "machine id " + std::to_string(identity->GetMachineIDSize()) + " bytes (zclient.db), session id " +
                  std::to_string(identity->GetSessionIDSize()) + " bytes (the machine id and the boot time " + when +
                  (same ? "), as the SDK reports them" : "), not what the SDK reports"),
              same ? 0 : 23);
}

// A process as the rules see it: an object with a property collection.
struct DemoProcess {
  Ref<Z::IObject> object;
  Ref<Z::Props::IProps> props;
  explicit DemoProcess(Z::IObjectManager* manager)
      : object(manager->CreateObject("Z.Props.Props")), props(Z::QueryInterface<Z::Props::IProps>(object.p)) {}
};

// Whether a rule's compiled "process_match" selects the process.
uint32_t Matches(Z::Policy::IRuleProcessMatcher* matcher, Z::IValue* processMatch,
                 Z::Policy::IRuleProcessMatcher::IProcessMatchData* compiled, DemoProcess& process, bool* matches) {
  OneLevelTree tree(process.props.p);
  return matcher->Match(process.object.p, &tree, processMatch, compiled, matches);
}

// The process match of kPolicy's rule is compiled once and then decides for each process; a
// property-conversion rule then gives the process it selects a property of its own.
bool MatchRules(Z::IObjectManager* manager) {
  const char* temp = "C:\\Users\\demo\\AppData\\Local\\Temp\\setup.exe";
  const char* system = "C:\\Windows\\System32\\notepad.exe";
  Ref<Z::Policy::IRuleProcessMatcher> matcher(Z::GetInterface<Z::Policy::IRuleProcessMatcher>(manager));
  // Rule stores find a rule provider by its object name, as here.
  Ref<Z::IObject> provider(manager->GetObject("Z.PropsProvider.PropConvRules"));
  Ref<Z::Policy::IRuleProvider> conversions(Z::QueryInterface<Z::Policy::IRuleProvider>(provider.p));
  Ref<Z::IValue> policy(Create<Z::IValue>(manager, "Z.Value"));
  DemoProcess setup(manager);
  DemoProcess notepad(manager);
  if (matcher.p == nullptr || conversions.p == nullptr || policy.p == nullptr || setup.props.p == nullptr ||
      notepad.props.p == nullptr) {
    return Step("rules", "no rule process matcher or property-conversion rules", 3);
  }
  uint32_t status = policy->ReadJSONText(kPolicy);
  Z::IValue* processMatch = FirstRule(policy.p)->Member("process_match");
  if (status == 0) status = setup.props->SetString("file.path", temp);
  if (status == 0) status = notepad.props->SetString("file.path", system);
  Z::Policy::IRuleProcessMatcher::IProcessMatchData* made = nullptr;
  if (status == 0) status = matcher->Compile(processMatch, &made);
  Ref<Z::Policy::IRuleProcessMatcher::IProcessMatchData> compiled(made);
  bool tempMatches = false, systemMatches = true;
  if (status == 0) status = Matches(matcher.p, processMatch, compiled.p, setup, &tempMatches);
  if (status == 0) status = Matches(matcher.p, processMatch, compiled.p, notepad, &systemMatches);
  if (status == 0 && (!tempMatches || systemMatches)) status = 23;
  Step("rules",
       "\"flag-temp-executables\" compiled once, then it " + std::string(tempMatches ? "selects " : "misses ") + temp +
           " and " + (systemMatches ? "selects " : "leaves ") + system,
       status);
  if (status != 0) return false;

  // What a process's rule store does when the rule is added to it.
  Z::IValue* data = FirstRule(policy.p)->Member("data");
  Z::IObject* ruleData = nullptr;
  status = conversions->ParseRuleData(3, data, "Z.PropsProvider.PropConvRules", "Demo.Host", "downloads", 100,
                                      "flag-temp-executables", 10, Z::Policy::kModeTest, &ruleData);
  Ref<Z::IObject> parsed(ruleData);
  if (status == 0) {
    status = conversions->ApplyRuleToProps(setup.object.p, 3, "downloads", "flag-temp-executables",
                                           Z::Policy::kModeTest, data, parsed.p, 10);
  }
  uint32_t read = 0;
  const bool flagged = setup.props->GetBool("demo.flagged", &read, false);
  if (status == 0) status = read;
  if (status == 0 && !flagged) status = 23;
  return Step("rules",
              std::string("the property-conversion rules gave setup.exe demo.flagged = ") +
                  (flagged ? "true" : "false"),
              status);
}

// Logging is off until a host asks for it: information level, to a file beside the kit library.
Z::SDK::ILogConfig* TurnOnLogging(Z::GetObjectFn getObject, const std::string& logPath) {
  Z::IObject* object = getObject("Z.SDK.LogConfig");
  auto* logConfig = Z::QueryInterface<Z::SDK::ILogConfig>(object);
  if (object != nullptr) object->Release();
  uint32_t status = logConfig == nullptr ? 3 : logConfig->SetLevel(3);
  if (status == 0) status = logConfig->SetFile(u"zsdk-demo.log", false);
  if (status == 0) status = logConfig->SetOutput(2);
  Step("log", "the kit logs at the information level to " + logPath, status);
  return logConfig;
}

// A warning or error the first start expects: a system without a driver link (Windows here)
// gets the kit's fallback; the files the host examines itself came from no driver, so the kit
// opens them itself; the volume table knows none of the cached volumes when the cache is cleaned
// at stop; a deciding rule of an allow/deny list is logged as the walk's error 29; and a system
// without one of the newer routines the kit looks up, or without the catalog folder the
// certificate provider reads (Wine lacks both), gets the kit's fallback too.
bool ExpectedFallback(const char* line) {
  return std::strstr(line, "'Z.QB.IQB'") != nullptr || std::strstr(line, "-> fallback") != nullptr ||
         std::strstr(line, "Image::Open scanid prop missing ") != nullptr ||
         std::strstr(line, "GetVolumeInfoFromVolumeGUID ") != nullptr ||
         std::strstr(line, "failed with error 29") != nullptr || std::strstr(line, "Error GetProcAddress ") != nullptr ||
         std::strstr(line, "\\CatRoot\\{") != nullptr ||
         std::strstr(line, "Certificate.TaskCAT] : Run error(13)") != nullptr;
}

// What the replay adds: the driver simulator answers no call to the driver, so images are not
// opened through it, no policy block reaches a driver, and no driver reports the volumes by
// which an NT path finds its DOS form.
bool ExpectedInReplay(const char* line) {
  return ExpectedFallback(line) || std::strstr(line, "Image::Open OpenSection error(20) ") != nullptr ||
         std::strstr(line, "Image::Open OpenFile KM error(20) ") != nullptr ||
         std::strstr(line, "=> UPDATE ERROR") != nullptr || std::strstr(line, "GetDosPathFromNTPath ") != nullptr;
}

// Counts the log's lines and its warnings and errors, so a reader sees what the kit said
// without opening the file; any a start does not expect is called so.
void SummarizeLog(const std::string& logPath) {
  std::FILE* file = std::fopen(logPath.c_str(), "r");
  if (file == nullptr) {
    std::printf("log: %s holds nothing\n", logPath.c_str());
    return;
  }
  unsigned lines = 0, starts = 0, expected = 0, replayed = 0, unexpected = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    ++lines;
    if (std::strstr(line, "=== START SDK ") != nullptr) ++starts;
    if (std::strstr(line, "[WRN] ") == nullptr && std::strstr(line, "[ERR] ") == nullptr) continue;
    if (starts < 2) {
      ++(ExpectedFallback(line) ? expected : unexpected);
    } else {
      ++(ExpectedInReplay(line) ? replayed : unexpected);
    }
  }
  std::fclose(file);
  std::printf("log: %u lines in %s, with %u warnings or errors, each a fallback the first start expects", lines,
              logPath.c_str(), expected);
  if (starts >= 2) std::printf(", and %u of the replay, which no driver answers", replayed);
  if (unexpected != 0) std::printf(", and %u others worth reading", unexpected);
  std::printf("\n");
}

// The configuration a start hands the plug-ins: the allow/deny lists decide only what their
// rules say, and the catalogs are updated in the background.
constexpr const char* kConfiguration = R"({"plugins": [
    {"name": "Z.Process.WBList", "config": {"status": 1, "default_verdict_result": "allow"}},
    {"name": "Z.DLL.WBList", "config": {"status": 1, "default_verdict_result": "allow"}},
    {"name": "Z.PropsProvider.Certificate", "config": {"async_cat_status": 1}}]})";

// The SDK's default plug-ins, the operation hub among them, and what the options add: the driver
// plug-in (or the driver simulator in its place), the allow/deny lists, the tester.
uint32_t StartSDK(Z::SDK::ISDKStartWithConfigs* starter, const std::vector<Z::SDK::PluginEntry>& entries,
                  uint32_t flags) {
  const Z::SDK::StartOptions options{flags | Z::SDK::kAddProcessWBList | Z::SDK::kAddDllWBList, nullptr};
  std::fflush(stdout);
  return starter->StartWithConfigs(entries.data(), entries.size(), &options, kConfiguration);
}

// What the first start is for: the steps, and the story when a driver is there to tell it.
struct FirstRun {
  Z::GetObjectFn getObject;
  const DemoHost::DriverScript* script;  // null without a driver
  std::string session;                   // the session recorded
  std::map<std::string, DemoHost::Seen> seen;
  unsigned recorded = 0;
};

// Starts the SDK over the driver with this host's objects, runs the steps, stops it. What the
// stop writes is shown after it.
bool RunSDK(Z::SDK::ISDK* sdk, Z::SDK::ISDKStartWithConfigs* starter, FirstRun& run) {
  const bool driver = run.script != nullptr;
  // The SDK takes the host's objects over: it holds them from the start to the last stop.
  Z::IObject* trust = DemoHost::ConfiguredTrustLevels(run.getObject, OwnFolder() + kLevelsTail, true);
  auto* handler = new DemoHandler();
  Ref<DemoHost::Observer> observer(new DemoHost::Observer());
  std::vector<Z::SDK::PluginEntry> plugins = {
      {nullptr, "Z.Events.Logger", nullptr},     {nullptr, "Z.Debug.TimeTravel", nullptr},
      {nullptr, "Z.Debug.OstrelTravel", nullptr}, {handler, nullptr, nullptr},
      {observer.p, nullptr, nullptr},
  };
  if (trust != nullptr) plugins.push_back({trust, nullptr, nullptr});
  const uint32_t started = StartSDK(starter, plugins, Z::SDK::kAddTester | (driver ? 0u : uint32_t{Z::SDK::kNoDriver}));
  handler->Release();
  if (trust != nullptr) trust->Release();
  if (!Step("sdk",
            std::string("started with its default plug-ins (the operation hub among them), ") +
                (driver ? "the driver plug-in over the emulated driver, " : "no driver plug-in, ") +
                "the allow/deny lists, the tester, the event logger and both recorders, beside this host's "
                "trust-level manager, handler and observer",
            started)) {
    return false;
  }
  const std::string dataFolder = Utf8(sdk->GetDataFolder());
  run.session = sdk->GetSessionIDString();
  std::printf("sdk: data folder %s\n", dataFolder.c_str());
  std::printf("sdk: machine id %s, session id %s\n", sdk->GetMachineIDString(), run.session.c_str());
  Z::IObjectManager* manager = handler->GetOwner();
  bool ok = DemoHost::FindTesterRule(manager);
  ok = RunTask(manager) && ok;
  ok = RaiseEvent(manager, sdk, handler) && ok;
  ok = EditPolicy(manager) && ok;
  ok = StorePolicy(manager) && ok;
  ok = Configure(manager, handler) && ok;
  ok = RoundTripProps(manager) && ok;
  ok = TaggedTextProps(manager) && ok;
  ok = MakeIds(manager) && ok;
  ok = LearnShortNames(manager) && ok;
  ok = ConvertPaths(manager) && ok;
  ok = ExpandEnvironment(manager) && ok;
  ok = KeepSettings(manager) && ok;
  ok = ShowIdentity(manager, sdk) && ok;
  ok = MatchRules(manager) && ok;
  ok = DemoHost::RunFileSteps(manager, sdk, DemoFiles()) && ok;
  ok = DemoHost::RecordSession(manager, observer.p) && ok;
  if (driver) {
    const std::vector<DemoHost::ScriptedOperation> operations = DemoHost::StoryOperations(DriveDevice());
    ok = DemoHost::LoadStory(manager, sdk, true) && ok;
    ok = DemoHost::ShowOperations(manager, observer.p, *run.script, operations) && ok;
    ok = DemoHost::ShowEffects(manager, observer.p, operations) && ok;
  } else {
    ok = DemoHost::SkipStory() && ok;
  }
  ok = DemoHost::RunSessionSteps(manager, sdk->GetMachineIDString(), run.session, OwnFolder(), observer.p) && ok;
  observer->RecordInto(nullptr);
  run.seen = observer->Events();
  run.recorded = observer->Counted().recorded;
  // The SDK gives up its plug-ins as it stops; the host's reference goes first.
  observer.Reset();
  std::fflush(stdout);
  return Step("sdk", "stopped", sdk->Stop()) && ok;
}

// The second start: the driver simulator in the driver plug-in's place replays the recorded
// session into the hub, under the same policy and trust levels.
bool RunReplay(Z::SDK::ISDK* sdk, Z::SDK::ISDKStartWithConfigs* starter, const FirstRun& run) {
  Z::IObject* trust = DemoHost::ConfiguredTrustLevels(run.getObject, OwnFolder() + kLevelsTail, false);
  Ref<DemoHost::Observer> observer(new DemoHost::Observer());
  std::vector<Z::SDK::PluginEntry> plugins = {{nullptr, "Z.Debug.TimeTravel", nullptr}, {observer.p, nullptr, nullptr}};
  if (trust != nullptr) plugins.push_back({trust, nullptr, nullptr});
  const uint32_t started = StartSDK(starter, plugins, Z::SDK::kDriverSimulator);
  if (trust != nullptr) trust->Release();
  if (!Step("replay",
            "the SDK started again, the driver simulator in the driver plug-in's place, with the same policy, "
            "trust levels and handlers",
            started)) {
    return false;
  }
  Z::IObjectManager* manager = observer->GetOwner();
  bool ok = DemoHost::LoadStory(manager, sdk, false);
  ok = ok && DemoHost::ReplayVerdicts(manager, observer.p, run.session, run.seen, run.recorded,
                                      DemoHost::StoryOperations(DriveDevice()));
  observer.Reset();
  std::fflush(stdout);
  return Step("replay", "the SDK stopped", sdk->Stop()) && ok;
}

}  // namespace

int main() {
  // The kit's debugger output, which no debugger receives here, goes to stderr.
  SetDefault("ZSDK_DEBUG_OUTPUT", "stderr");
  LineBufferStdout();
  const DemoHost::DriverScript files{OwnFolder() + kScriptTail, OwnFolder() + kVerdictsTail};
#if defined(_WIN32)
  const bool scripted = false;
#else
  DefaultVolumes(OwnFolder());
  const bool scripted = ScriptDriver(files);
#endif
  // Each run records its session afresh.
  for (const char* tail : {"", "-wal", "-shm", "-journal"}) std::remove((OwnFolder() + kRecordingTail + tail).c_str());
  const std::string path = OwnFolder() + kLibraryFile;
  Library library(path);
  const Z::GetObjectFn getObject = library.Entry();
  if (getObject == nullptr) {
    const std::string error = library.Error();
    std::fprintf(stderr, "zsdk-host: cannot load %s: %s\n", path.c_str(), error.empty() ? "no entry" : error.c_str());
    return 1;
  }
  std::printf("host: loaded %s\n", path.c_str());
  const std::string logPath = OwnFolder() + kLogPathTail;
  std::remove(logPath.c_str());
  Z::SDK::ILogConfig* logConfig = TurnOnLogging(getObject, logPath);
  Z::IObject* object = getObject("Z.SDK.SDK");
  auto* sdk = Z::QueryInterface<Z::SDK::ISDK>(object);
  auto* starter = Z::QueryInterface<Z::SDK::ISDKStartWithConfigs>(object);
  if (object != nullptr) object->Release();
  FirstRun run{getObject, scripted ? &files : nullptr, {}, {}, 0};
  bool ok = sdk != nullptr && starter != nullptr ? RunSDK(sdk, starter, run) : Step("sdk", "no SDK object", 3);
  if (run.script != nullptr) {
    ok = RunReplay(sdk, starter, run) && ok;
  } else {
    ok = DemoHost::Skipped("replay", "no recording of a driver's operations to replay here") && ok;
  }
  // Logging ends with the last log configuration reference, before the SDK object goes.
  if (logConfig != nullptr) logConfig->Release();
  if (starter != nullptr) starter->Release();
  if (sdk != nullptr) sdk->Release();
  const bool logged = sdk == nullptr || DemoHost::ShowTesterLines(logPath);
  SummarizeLog(logPath);
  return ok && logged ? 0 : 1;
}
