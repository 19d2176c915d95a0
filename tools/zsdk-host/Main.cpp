// The demo host: loads libzsdk.so (zsdk.dll on Windows) from its own folder as an integrator's product would, and
// walks through what a host can reach of the kit today, one line a step. It sees the kit only
// through the interface headers; the library it loads is the only kit code it runs.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/Entry.h"
#include "sdk/HostObject.h"
#include "sdk/IBuffer.h"
#include "sdk/IEvent.h"
#include "sdk/IEventHandler.h"
#include "sdk/IEventManager.h"
#include "sdk/ILogConfig.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/ITask.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/QueryInterface.h"
#include "values/IIDs.h"
#include "values/IProps.h"
#include "values/IValue.h"

namespace {

// --- Finding and loading the library: the one part of a host that depends on the system ---

#if defined(_WIN32)
constexpr const char* kLibraryFile = "\\zsdk.dll";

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
#else
constexpr const char* kLibraryFile = "/libzsdk.so";

// The folder of this program's own file, wherever it was started from.
std::string OwnFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  const std::string self(path, static_cast<size_t>(length));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* Symbol(void* library, const char* name) { return dlsym(library, name); }
void CloseLibrary(void* library) { dlclose(library); }
std::string LoadError() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}
void SetDefault(const char* name, const char* value) { setenv(name, value, 0); }
void LineBufferStdout() { setvbuf(stdout, nullptr, _IOLBF, 0); }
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

// --- What this host prints ---

// The kit answers bare statuses; a host names the ones it meets.
std::string StatusName(uint32_t status) {
  static const std::map<uint32_t, const char*> kNames = {
      {0, "ok"},          {3, "not found"},         {5, "parse error"},    {13, "cannot open"},
      {16, "invalid argument"}, {17, "wrong state"}, {18, "not set up"},     {22, "out of memory"},
      {23, "operation failed"}, {33, "already exists"}, {34, "entry point missing"}};
  const auto found = kNames.find(status);
  return found != kNames.end() ? found->second : "status " + std::to_string(status);
}

bool Step(const char* area, const std::string& what, uint32_t status) {
  std::printf("%s: %s: %s\n", area, what.c_str(), StatusName(status).c_str());
  return status == 0;
}

// UTF-16 from the kit, as UTF-8 for the terminal.
std::string Utf8(const Z::WChar* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    uint32_t c = *text;
    if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
              static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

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

// The host's handler of events. The SDK holds it among its plug-ins, so the bus finds it by
// its class id, and through it the host reaches the SDK's other components.
class DemoHandler final : public Z::HostObject<DemoHandler, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Demo.Handler";

  uint32_t OnEvent(Z::IObject* object) override {
    auto* event = Z::QueryInterface<Z::Events::IEvent>(object);
    if (event == nullptr) return 16;
    received = event->GetName();
    event->Release();
    return 0;
  }

  std::string received;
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

template <typename I>
struct Ref {
  I* p;
  explicit Ref(I* p) : p(p) {}
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  I* operator->() const { return p; }
};

// A new object of a class the kit registers, made through the SDK's object manager.
template <typename I>
I* Create(Z::IObjectManager* manager, const char* classId) {
  Z::IObject* object = manager->CreateObject(classId);
  I* part = Z::QueryInterface<I>(object);
  if (object != nullptr) object->Release();
  return part;
}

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

// A policy as a host hands it to the kit: one rule of the process allow/deny list, in test mode.
constexpr const char* kPolicy = R"({
  "plugins": [{
    "name": "Demo.Host",
    "rules": {"providers": [{
      "name": "Z.Process.WBList",
      "categories": [{
        "name": "downloads", "priority": 100,
        "rules": [{
          "name": "no-temp-executables", "priority": 10, "mode": "test",
          "process_match": {"expr": "prop(\"file.path\") ### \"**\\\\Temp\\\\*.exe\""},
          "data": {"type": "rule", "action": "deny"}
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

bool RoundTripProps(Z::IObjectManager* manager) {
  Ref<Z::Props::IProps> props(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
  Ref<Z::Props::IProps> back(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
  if (props.p == nullptr || back.p == nullptr) return Step("props", "no property collection class", 3);
  Ref<DemoIds> ids(new DemoIds());
  uint32_t status = props->SetUInt32("pid", 4242);
  if (status == 0) status = props->SetString("file.path", "C:\\Users\\demo\\AppData\\Local\\Temp\\setup.exe");
  if (status == 0) status = props->SetBool("signature.signed", false);
  if (status == 0) status = props->SetUInt64("file.size", 1536000);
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

// Logging is off until a host asks for it: information level, to the debugger output (which
// the kit sends to stderr here).
Z::SDK::ILogConfig* TurnOnLogging(Z::GetObjectFn getObject) {
  Z::IObject* object = getObject("Z.SDK.LogConfig");
  auto* logConfig = Z::QueryInterface<Z::SDK::ILogConfig>(object);
  if (object != nullptr) object->Release();
  uint32_t status = logConfig == nullptr ? 3 : logConfig->SetLevel(3);
  if (status == 0) status = logConfig->SetOutput(1);
  Step("log", "the kit logs at the information level to the debugger output, here stderr", status);
  return logConfig;
}

// Starts the SDK with what it has so far and this host's handler, runs the steps, stops it.
bool RunSDK(Z::SDK::ISDK* sdk) {
  // The SDK takes the handler over: it holds it from the start to the last stop.
  auto* handler = new DemoHandler();
  const Z::SDK::PluginEntry plugins[] = {
      {nullptr, "Z.DBSQLite.DBAsyncMgr", nullptr},
      {nullptr, "Z.Util.ClientID", nullptr},
      {nullptr, "Z.TaskExecutor.TaskExecutor", nullptr},
      {nullptr, "Z.Events.Manager", nullptr},
      {nullptr, "Z.Events.Logger", nullptr},
      {handler, nullptr, nullptr},
  };
  std::fflush(stdout);
  const uint32_t started = sdk->StartList(plugins, 6);
  handler->Release();
  if (!Step("sdk",
            "started with the database writer, the client identity, the task executor, the event bus, the event "
            "logger and this host's handler",
            started)) {
    return false;
  }
  std::printf("sdk: data folder %s\n", Utf8(sdk->GetDataFolder()).c_str());
  std::printf("sdk: machine id %s, session id %s\n", sdk->GetMachineIDString(), sdk->GetSessionIDString());
  Z::IObjectManager* manager = handler->GetOwner();
  bool ok = RunTask(manager);
  ok = RaiseEvent(manager, sdk, handler) && ok;
  ok = EditPolicy(manager) && ok;
  ok = RoundTripProps(manager) && ok;
  std::fflush(stdout);
  return Step("sdk", "stopped", sdk->Stop()) && ok;
}

}  // namespace

int main() {
  // The kit's debugger output, which no debugger receives here, goes to stderr.
  SetDefault("ZSDK_DEBUG_OUTPUT", "stderr");
  LineBufferStdout();
  const std::string path = OwnFolder() + kLibraryFile;
  Library library(path);
  const Z::GetObjectFn getObject = library.Entry();
  if (getObject == nullptr) {
    const std::string error = library.Error();
    std::fprintf(stderr, "zsdk-host: cannot load %s: %s\n", path.c_str(), error.empty() ? "no entry" : error.c_str());
    return 1;
  }
  std::printf("host: loaded %s\n", path.c_str());
  Z::SDK::ILogConfig* logConfig = TurnOnLogging(getObject);
  Z::IObject* object = getObject("Z.SDK.SDK");
  auto* sdk = Z::QueryInterface<Z::SDK::ISDK>(object);
  if (object != nullptr) object->Release();
  const bool ok = sdk != nullptr ? RunSDK(sdk) : Step("sdk", "no SDK object", 3);
  // Logging ends with the last log configuration reference, before the SDK object goes.
  if (logConfig != nullptr) logConfig->Release();
  if (sdk != nullptr) sdk->Release();
  return ok ? 0 : 1;
}
