#include "sdk/SDK.h"

#include <sqlite3.h>

#include <cstring>

#include "cx/FSHelper.h"
#include "cx/Logger.h"
#include "cx/WideToUtf8.h"
#include "cx/Wpp.h"
#include "platform/FileVersion.h"
#include "platform/ImageResources.h"
#include "platform/Modules.h"
#include "sdk/ClassRegistry.h"
#include "sdk/EventCommon.h"
#include "sdk/Exports.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/HandlerLists.h"
#include "sdk/IEventManager.h"
#include "sdk/IPlugin.h"
#include "sdk/IPluginStartWithConfig.h"
#include "sdk/ObjectBlock.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"

// The subsystems above sdk/, which the SDK host starts and serves.
#include "values/IValue.h"
#include "policy/PluginConfigs.h"
#include "hub/IOperationManager.h"
#include "process/IInternalManager.h"
#include "storage/IClientID.h"

namespace Z::SDK {
namespace {

constexpr const char* kTag = "Z.SDK.SDK";
// The kit's own library, looked for beside the host executable.
constexpr const char16_t* kLibraryName = Platform::kKitLibraryName;

constexpr const char* kClientIdName = "Z.Util.ClientID";
constexpr const char* kOperationManagerName = "Z.QB.OperationManager";
constexpr const char* kProcessManagerName = "Z.Process.Manager";
constexpr const char* kDriverName = "Z.QB.FLTUM";
constexpr const char* kDriverSimulatorName = "Z.QB.FLTUMSIM";

const PluginEntry kDefaultPlugins[SDK::kDefaultPluginCount] = {
    {nullptr, "Z.DBSQLite.DBAsyncMgr", nullptr},
    {nullptr, "Z.Util.Time", nullptr},
    {nullptr, "Z.Util.ClientID", nullptr},
    {nullptr, "Z.Util.IDGen", nullptr},
    {nullptr, "Z.PropsCache.KVSQLite", nullptr},
    {nullptr, "Z.PropsProvider.Basic", nullptr},
    {nullptr, "Z.PropsProvider.Version", nullptr},
    {nullptr, "Z.PropsProvider.Fingerprint", nullptr},
    {nullptr, "Z.PropsProvider.Certificate", nullptr},
    {nullptr, "Z.PropsProvider.PropConvRules", nullptr},
    {nullptr, "Z.Process.Manager", nullptr},
    {nullptr, "Z.Policy.Configs", nullptr},
    {nullptr, "Z.Policy.ExprPropsRuleProcessMatcher", nullptr},
    {nullptr, "Z.Policy.ExprStartRuleProcessMatcher", nullptr},
    {nullptr, "Z.Policy.AllRules", nullptr},
    {nullptr, "Z.Policy.HighPriorityRules", nullptr},
    {nullptr, "Z.Policy.PersistentRules", nullptr},
    {nullptr, "Z.Policy.SDKRules", nullptr},
    {nullptr, "Z.Policy.IntegratorRules", nullptr},
    {nullptr, "Z.Policy.LowPriorityRules", nullptr},
    {nullptr, "Z.Paths.ShortNames", nullptr},
    {nullptr, "Z.Paths.VolumeDesignators", nullptr},
    {nullptr, "Z.Paths.Helper", nullptr},
    {nullptr, "Z.TaskExecutor.TaskExecutor", nullptr},
    {nullptr, "Z.Events.Manager", nullptr},
    {nullptr, "Z.FileCache.FileCache", nullptr},
    {nullptr, "Z.QB.OperationManager", nullptr},
};

// The entry the SDK adds for the driver; bit 31 renames exactly this one.
const PluginEntry kDriverEntry{nullptr, kDriverName, nullptr};
const PluginEntry kDriverSimulatorEntry{nullptr, kDriverSimulatorName, nullptr};
const PluginEntry kTesterEntry{nullptr, "Z.Util.Tester", nullptr};
const PluginEntry kProcessWBListEntry{nullptr, "Z.Process.WBList", nullptr};
const PluginEntry kDllWBListEntry{nullptr, "Z.DLL.WBList", nullptr};

const char* const kStartPhaseInterfaces[] = {IPluginStartWithConfig::kInterfaceId, IPlugin::kInterfaceId, nullptr};
const char* const kPluginInterfaces[] = {IPlugin::kInterfaceId, nullptr};

// What the text of a failing phase says, by phase number.
const char* const kPhaseFailures[] = {
    "",
    "Failed to pre start plugin '{1}' with error {2}",
    "Failed to start plugin '{1}' with error {2}",
    "Failed to post start plugin '{1}' with error {2}",
    "Failed to pre stop plugin '{1}' with error {2}",
    "Failed to stop plugin '{1}' with error {2}",
    "Failed to post stop plugin '{1}' with error {2}",
};

// The four parts of the banner version: the fixed file version of the kit's library beside
// the host executable, or all 0 when any step fails.
void ReadBannerVersion(uint32_t (&parts)[4]) {
  for (uint32_t& part : parts) part = 0;
  WString path;
  if (!Util::FSHelper::Get().GetModuleDirectory(path).IsOk() || path.empty()) return;
  path += Platform::kHostPathSeparator;
  path += kLibraryName;
  uint32_t handle = 0;
  const uint32_t size = Platform::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return;
  std::vector<uint8_t, ZMem::STLAlloc<uint8_t, 1>> block(size);
  if (!Platform::GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return;
  void* value = nullptr;
  uint32_t length = 0;
  if (!Platform::VerQueryValueW(block.data(), u"\\", &value, &length)) return;
  if (value == nullptr || length < sizeof(Platform::VS_FIXEDFILEINFO)) return;
  Platform::VS_FIXEDFILEINFO info;
  std::memcpy(&info, value, sizeof info);
  if (info.dwSignature != 0xFEEF04BD) return;
  parts[0] = info.dwFileVersionMS >> 16;
  parts[1] = info.dwFileVersionMS & 0xFFFF;
  parts[2] = info.dwFileVersionLS >> 16;
  parts[3] = info.dwFileVersionLS & 0xFFFF;
}

// Releases an interface or object pointer that may be null.
template <typename T>
void ReleaseHeld(T* held) {
  if (held != nullptr) held->Release();
}

}  // namespace

// Where a start that does the work puts the data folder: the path, or the executable's folder.
struct SDK::FolderChoice {
  const WChar* path;
};

// One phase walk over the object manager.
struct SDK::PhaseWalk {
  SDK* sdk;
  uint32_t phase;
  PhaseRecord* record;
  const ConfigMap* configs;
};

SDK::SDK() {
  Z_WPP_SCOPE("Z::SDK::SDK::SDK");
  Platform::InitializeCriticalSection(&lock_);
  (void)Util::FSHelper::Get().GetModuleDirectory(dataFolder_);
}

SDK::~SDK() {
  Z_WPP_SCOPE("Z::SDK::SDK::~SDK");
  (void)Stop();
  Platform::DeleteCriticalSection(&lock_);
}

// A start without a configuration document: the empty text, which every such start logs as a
// configuration error.
uint32_t SDK::Start(const PluginEntry* entries, uint64_t count, const StartOptions* options) {
  return StartWithConfigs(entries, count, options, "");
}

uint32_t SDK::StartList(const PluginEntry* entries, uint64_t count) {
  EntryList list;
  if (entries != nullptr) list.assign(entries, entries + count);
  return RunStart(list, nullptr, nullptr);
}

const PluginEntry* SDK::GetDefaultPlugins(uint64_t* count) {
  if (count != nullptr) *count = kDefaultPluginCount;
  return kDefaultPlugins;
}

uint32_t SDK::BuildStartList(const PluginEntry* entries, uint64_t count, const StartOptions* options,
                             EntryList& list) {
  list.clear();
  const uint32_t flags = options != nullptr ? options->flags : 0;
  if ((flags & kDriverOnly) != 0 && (flags & kNoDriver) == 0) {
    list.push_back(kDriverEntry);
    return 0;
  }
  list.assign(kDefaultPlugins, kDefaultPlugins + kDefaultPluginCount);
  const size_t driverAt = list.size();
  if ((flags & kNoDriver) == 0) list.push_back(kDriverEntry);
  if ((flags & kAddTester) != 0) list.push_back(kTesterEntry);
  if ((flags & kAddProcessWBList) != 0) list.push_back(kProcessWBListEntry);
  if ((flags & kAddDllWBList) != 0) list.push_back(kDllWBListEntry);
  if (entries != nullptr && count != 0) list.insert(list.end(), entries, entries + count);
  // Only the entry the SDK added: a host entry naming the driver is the host's own.
  if ((flags & kDriverSimulator) != 0 && (flags & kNoDriver) == 0) list[driverAt] = kDriverSimulatorEntry;
  return 0;
}

uint32_t SDK::StartWithConfigs(const PluginEntry* entries, uint64_t count, const StartOptions* options,
                               const char* configuration) {
  EntryList list;
  (void)BuildStartList(entries, count, options, list);
  FolderChoice folder{nullptr};
  if (options != nullptr && (options->flags & kUsePath) != 0) folder.path = options->path;
  return RunStart(list, configuration, &folder);
}

// Only a start that does the work moves the data folder, so that the pointer GetDataFolder
// handed out stays valid while the SDK runs.
void SDK::SetDataFolder(const FolderChoice& folder) {
  if (folder.path != nullptr) {
    dataFolder_.assign(folder.path);
    return;
  }
  (void)Util::FSHelper::Get().GetModuleDirectory(dataFolder_);
}

uint32_t SDK::RunStart(const EntryList& list, const char* configuration, const FolderChoice* folder) {
  Z_WPP_SCOPE("Z::SDK::SDK::Start");
  Locked locked(*this);
  if (startCount_ > 0) {
    ++startCount_;
    state_.store(kStarted, std::memory_order_relaxed);
    return 0;
  }
  if (folder != nullptr) SetDataFolder(*folder);
  state_.store(kStarting, std::memory_order_relaxed);
  uint32_t version[4];
  ReadBannerVersion(version);
  CX_LOG(CX::Log::kInformation, kTag,
         "=== START SDK ver. {1}.{2}.{3}.{4}. =================================================================",
         version[0], version[1], version[2], version[3]);
  if (Manager() != nullptr) return 17;

  PhaseRecord record;
  ObjectManager* manager = ObjectManager::Make(nullptr);
  if (manager == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create object manager");
    return Fail(22, record);
  }
  objectManager_.store(manager, std::memory_order_release);
  (void)manager->AddObject(static_cast<IObject*>(this));

  GlobalObjectFactory* factory = GlobalObjectFactory::Make(nullptr);
  if (factory == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create GlobalObjectFactory");
    return Fail(22, record);
  }
  (void)manager->AddObject(static_cast<IObject*>(factory));
  factory->Release();

  if (const uint32_t status = AddEntries(manager, list, record); status != 0) return Fail(status, record);

  if (const uint32_t status = RunPhase(1, record, nullptr); status != 0) return Fail(status, record);

  IValue* document = nullptr;
  ConfigMap configs;
  if (configuration != nullptr) ReadConfiguration(configuration, document, configs);
  const uint32_t started = RunPhase(2, record, &configs);
  configs.clear();
  ReleaseHeld(document);
  if (started != 0) return Fail(started, record);

  if (const uint32_t status = RunPhase(3, record, nullptr); status != 0) return Fail(status, record);
  state_.store(kStarted, std::memory_order_relaxed);
  startCount_ = 1;
  return 0;
}

// Adds the list in order; the first entry that cannot be added ends the adding, and its status
// fails the start.
uint32_t SDK::AddEntries(IObjectManager* manager, const EntryList& list, PhaseRecord& record) {
  for (const PluginEntry& entry : list) {
    uint32_t status = 0;
    if (entry.object != nullptr) {
      status = manager->AddObject(entry.object);
      if (status != 0) CX_LOG(CX::Log::kError, kTag, "Failed to add plugin '{1}'", entry.object->GetClassId());
    } else if (entry.name != nullptr && entry.module == nullptr) {
      status = manager->AddObject(entry.name);
      if (status != 0) CX_LOG(CX::Log::kError, kTag, "Failed to add plugin '{1}'", entry.name);
    } else if (entry.name != nullptr) {
      status = manager->AddObject(entry.module, entry.name);
      if (status != 0) {
        Z::String module;
        (void)Str::WideToUtf8(entry.module, module);
        CX_LOG(CX::Log::kError, kTag, "Failed to add plugin '{1}:{2}'", module.c_str(), entry.name);
      }
    } else {
      CX_LOG(CX::Log::kError, kTag, "NULL object name");
      status = 16;
    }
    if (status != 0) {
      // The plug-ins already added hear the add's status in their Abort.
      record.status = status;
      record.name = entry.name != nullptr ? entry.name : (entry.object != nullptr ? entry.object->GetClassId() : "");
      record.phase = 0;
      return status;
    }
    if (entry.name != nullptr) CacheService(manager, entry.name);
  }
  return 0;
}

// Keeps the services that later calls forward to, the first time their plug-in is added.
void SDK::CacheService(IObjectManager* manager, const char* name) {
  if (std::strcmp(name, kClientIdName) == 0 && clientId_.load(std::memory_order_relaxed) == nullptr) {
    clientId_.store(Z::GetInterface<Util::IClientID>(manager), std::memory_order_release);
  } else if (std::strcmp(name, kOperationManagerName) == 0 &&
             operationManager_.load(std::memory_order_relaxed) == nullptr) {
    IObject* object = manager->GetObject(name);
    operationManager_.store(Z::QueryInterface<QB::IOperationManager>(object), std::memory_order_release);
    ReleaseHeld(object);
  } else if (std::strcmp(name, kProcessManagerName) == 0 &&
             internalManager_.load(std::memory_order_relaxed) == nullptr) {
    internalManager_.store(Z::GetInterface<Process::IInternalManager>(manager), std::memory_order_release);
  }
}

// Parses the configuration text and splits it; every failure is logged and the start goes on
// with what the map holds.
void SDK::ReadConfiguration(const char* configuration, IValue*& document, ConfigMap& configs) {
  IObject* value = ClassRegistry::Instance().Create("Z.Value");
  if (value == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Error create object({1})", "Z.Value");
    return;
  }
  document = Z::QueryInterface<IValue>(value);
  value->Release();
  if (document == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Error acquire interface({1})", "Z.IValue");
    return;
  }
  if (const uint32_t status = document->ReadJSON(configuration); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "FromJSON error({1})", status);
    return;
  }
  if (const uint32_t status = SplitConfigs(document, configs); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "SplitConfigs error({1})", status);
  }
}

uint32_t SDK::SplitConfigs(const IValue* document, ConfigMap& configs) {
  return Policy::ForEachPluginConfig(document, [&](const IValue* name, const IValue* config) {
    configs.insert_or_assign(String(name->GetString(""), name->GetStringLength(0)), const_cast<IValue*>(config));
    return 0u;
  });
}

// Runs one phase over the plug-ins; start phases in the order added, stop phases in reverse,
// each stopping at the first failure, which it logs.
uint32_t SDK::RunPhase(uint32_t phase, PhaseRecord& record, const ConfigMap* configs) {
  IObjectManager* manager = Manager();
  PhaseWalk walk{this, phase, &record, configs};
  const bool stopping = phase >= 4;
  const uint32_t status = manager->ForEach(&PhaseCallback, &walk, true, stopping, nullptr,
                                           stopping ? kPluginInterfaces : kStartPhaseInterfaces);
  if (status != 0) CX_LOG(CX::Log::kError, kTag, kPhaseFailures[phase], record.name.c_str(), status);
  return status;
}

uint32_t SDK::PhaseCallback(void* context, IObject* object) {
  auto& walk = *static_cast<PhaseWalk*>(context);
  IPlugin* plugin = Z::QueryInterface<IPlugin>(object);
  uint32_t status = 0;
  if (walk.phase == 2) {
    if (IPluginStartWithConfig* withConfig = Z::QueryInterface<IPluginStartWithConfig>(object)) {
      if (plugin == nullptr) {
        withConfig->Release();
        return 16;
      }
      IValue* config = nullptr;
      if (walk.configs != nullptr) {
        const auto found = walk.configs->find(std::string_view(object->GetClassId()));
        if (found != walk.configs->end()) config = found->second;
      }
      status = withConfig->Start(config);
      withConfig->Release();
    } else if (plugin != nullptr) {
      status = plugin->Start();
    }
    if (status == 0 && plugin != nullptr) {
      plugin->SetStarted(true);
      if (object->Supports(Events::IManager::kInterfaceId)) walk.sdk->RaiseSessionStart(object);
    }
  } else if (plugin != nullptr) {
    switch (walk.phase) {
      case 1: status = plugin->PreStart(); break;
      case 3: status = plugin->PostStart(); break;
      case 4: status = plugin->PreStop(); break;
      case 5:
        status = plugin->Stop();
        if (status == 0) plugin->SetStarted(false);
        break;
      case 6: status = plugin->PostStop(); break;
      default: break;
    }
  }
  ReleaseHeld(plugin);
  if (status != 0) {
    walk.record->status = status;
    walk.record->name = object->GetClassId();
    walk.record->phase = walk.phase;
  }
  return status;
}

// The bus has just started: the session begins on it.
void SDK::RaiseSessionStart(IObject* bus) {
  Events::IManager* manager = Z::QueryInterface<Events::IManager>(bus);
  if (manager == nullptr) return;
  IObject* made = Events::EventCommon::Create(nullptr);
  if (made != nullptr) {
    auto* event = static_cast<Events::EventCommon*>(made);
    if (event->Set(GetBootTime(), GetSessionIDString(), "session_start", Events::kInformation) == 0) {
      (void)manager->Raise(made);
    }
    made->Release();
  }
  manager->Release();
}

uint32_t SDK::AbortCallback(void* context, IObject* object) {
  const auto& record = *static_cast<const PhaseRecord*>(context);
  if (IPlugin* plugin = Z::QueryInterface<IPlugin>(object)) {
    (void)plugin->Abort(record.status, record.name.c_str(), record.phase);
    plugin->Release();
  }
  return 0;
}

// Every plug-in, started or not, hears the failure, the last added first.
void SDK::AbortAll(const PhaseRecord& record) {
  IObjectManager* manager = Manager();
  if (manager == nullptr) return;
  (void)manager->ForEach(&AbortCallback, const_cast<PhaseRecord*>(&record), false, true, nullptr,
                         kStartPhaseInterfaces);
}

// The failing path of a start: nothing is left behind.
uint32_t SDK::Fail(uint32_t status, const PhaseRecord& record) {
  AbortAll(record);
  ReleaseAll();
  startCount_ = 0;
  state_.store(kNotStarted, std::memory_order_relaxed);
  return status;
}

uint32_t SDK::Stop() {
  Z_WPP_SCOPE("Z::SDK::SDK::Stop");
  CX_LOG(CX::Log::kInformation, kTag, "Stopping...");
  // The state changes only under the lock, and only for a stop that does the work: a stop
  // that finds nothing to do or only counts down leaves it as it was, so that readers without
  // the lock never see a stopping SDK that goes on running.
  Locked locked(*this);
  if (Manager() == nullptr) return 17;
  if (startCount_ > 1) {
    --startCount_;
    return 0;
  }
  state_.store(kStopping, std::memory_order_relaxed);
  CX_LOG(CX::Log::kInformation, kTag, "Stopping for real...");
  Callbacks::ClearNamedLists();

  PhaseRecord record;
  uint32_t status = 0;
  for (uint32_t phase = 4; phase <= 6 && status == 0; ++phase) status = RunPhase(phase, record, nullptr);
  if (status != 0) {
    IObjectManager* manager = Manager();
    (void)manager->ForEach(&AbortCallback, &record, false, true, nullptr, kPluginInterfaces);
  }
  ReleaseAll();
  ReportLeaks();
  CX_LOG(CX::Log::kInformation, kTag,
         "=== STOP ============================================================================================");
  startCount_ = 0;
  state_.store(kNotStarted, std::memory_order_relaxed);
  return status;
}

// Ends the cycle between the SDK and its object manager, then lets the manager go.
void SDK::ReleaseAll() {
  Z_WPP_SCOPE("Z::SDK::SDK::ReleaseAll");
  ReleaseHeld(internalManager_.exchange(nullptr, std::memory_order_acq_rel));
  ReleaseHeld(operationManager_.exchange(nullptr, std::memory_order_acq_rel));
  ReleaseHeld(clientId_.exchange(nullptr, std::memory_order_acq_rel));
  if (IObjectManager* manager = Manager()) {
    (void)manager->RemoveObject(kClassId);
    objectManager_.store(nullptr, std::memory_order_release);
    manager->Release();
  }
  (void)sqlite3_shutdown();
}

// What is still counted once everything is released, less the singletons that stay.
void SDK::ReportLeaks() {
  const int64_t leaked = int64_t{LiveObjectBytes()} - static_cast<int64_t>(sizeof(SDK)) -
                         static_cast<int64_t>(LiveSingletonBytes(this));
  if (leaked != 0) {
    CX_LOG(CX::Log::kWarning, kTag, "Objects memory leak : {1} bytes", static_cast<uint64_t>(leaked));
  }
}

bool SDK::IsStarted() { return Manager() != nullptr; }

uint32_t SDK::GetState() { return state_.load(std::memory_order_relaxed); }

const WChar* SDK::GetDataFolder() { return dataFolder_.c_str(); }

// Returns once no start or stop is in progress; the configuration itself is not used.
uint32_t SDK::UpdateConfig(const IValue*) {
  Locked locked(*this);
  return 0;
}

}  // namespace Z::SDK
