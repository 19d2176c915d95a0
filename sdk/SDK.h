#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "sdk/ISDK.h"
#include "sdk/ISDKInternal.h"
#include "sdk/ISDKStartWithConfigs.h"
#include "sdk/PluginEntry.h"
#include "sdk/STLAlloc.h"
#include "sdk/SingletonObject.h"

// The subsystems above sdk/, which the SDK host starts and serves.
#include "policy/IConfigUpdater.h"

namespace Z {
class IValue;
namespace QB {
class IOperationManager;
}  // namespace QB
namespace Process {
class IInternalManager;
}  // namespace Process
namespace Util {
class IClientID;
}  // namespace Util
}  // namespace Z

namespace Z::SDK {

// The plug-in host: puts itself, the global object factory and the plug-ins into an object
// manager of its own and runs their start phases in the order they were added, their stop
// phases in reverse. Starts are counted; only the first does the work and only the last stop
// undoes it. The exported entry keeps the one instance.
class SDK final : public SingletonObject<SDK, ISDK, Policy::IConfigUpdater, ISDKInternal, ISDKStartWithConfigs> {
 public:
  static constexpr const char* kClassId = "Z.SDK.SDK";
  static constexpr uint64_t kDefaultPluginCount = 27;

  SDK();
  ~SDK() override;

  // ISDK
  uint32_t Start(const PluginEntry* entries, uint64_t count, const StartOptions* options) override;
  uint32_t StartList(const PluginEntry* entries, uint64_t count) override;
  const PluginEntry* GetDefaultPlugins(uint64_t* count) override;
  uint32_t Stop() override;
  bool IsStarted() override;
  uint32_t AddExternalPlugin(IObject* plugin) override;
  uint32_t RemoveExternalPlugin(const char* name) override;
  uint32_t RegisterProcessInterceptorHandler(const char* objectName) override;
  uint32_t UnregisterProcessInterceptorHandler(const char* objectName) override;
  uint32_t RegisterDLLInterceptorHandler(const char* objectName) override;
  uint32_t UnregisterDLLInterceptorHandler(const char* objectName) override;
  const char* GetSessionIDString() override;
  const uint8_t* GetSessionID() override;
  uint64_t GetSessionIDSize() override;
  uint64_t GetBootTime() override;
  const char* GetMachineIDString() override;
  const uint8_t* GetMachineID() override;
  uint64_t GetMachineIDSize() override;
  uint32_t GetFileHash(const char* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256) override;
  uint32_t GetFileHash(const WChar* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256) override;
  uint32_t GetFileCertificateInfo(const char* path, uint32_t parts, ThumbprintList* sha1, uint64_t* sha1Total,
                                  ThumbprintList* sha256, uint64_t* sha256Total) override;
  uint32_t GetFileCertificateInfo(const WChar* path, uint32_t parts, ThumbprintList* sha1, uint64_t* sha1Total,
                                  ThumbprintList* sha256, uint64_t* sha256Total) override;
  uint32_t RegisterFilterHandler(const char* objectName, const char* filterName) override;
  uint32_t UnregisterFilterHandler(const char* objectName, const char* filterName) override;
  uint32_t RegisterNotificationHandler(const char* objectName, const char* filterName) override;
  uint32_t UnregisterNotificationHandler(const char* objectName, const char* filterName) override;
  const WChar* GetDataFolder() override;

  // IConfigUpdater
  uint32_t UpdateConfig(const IValue* config) override;

  // ISDKInternal
  uint32_t GetPropInfo(IObject* properties, const char* group, uint32_t* flags, void* context) override;
  uint32_t GetState() override;

  // ISDKStartWithConfigs
  uint32_t StartWithConfigs(const PluginEntry* entries, uint64_t count, const StartOptions* options,
                            const char* configuration) override;

  // What a phase failure leaves for the Abort calls.
  struct PhaseRecord {
    uint32_t status = 0;
    String name;
    uint32_t phase = 0;
  };

  struct ByteLess {
    using is_transparent = void;
    bool operator()(std::string_view left, std::string_view right) const noexcept { return left < right; }
  };
  // Class id to the plug-in's "config" object inside the start's document; not counted.
  using ConfigMap = std::map<String, IValue*, ByteLess, ZMem::STLAlloc<std::pair<const String, IValue*>, 1>>;
  using EntryList = std::vector<PluginEntry, ZMem::STLAlloc<PluginEntry, 1>>;

  // The document's "plugins" array into the map: 0, or 16 at the first malformed element, the
  // entries made so far kept.
  static uint32_t SplitConfigs(const IValue* document, ConfigMap& configs);
  // The start list that StartWithConfigs runs for these arguments.
  static uint32_t BuildStartList(const PluginEntry* entries, uint64_t count, const StartOptions* options,
                                 EntryList& list);

 private:
  // Keeps the SDK lock for a scope; the lock is recursive.
  class Locked {
   public:
    explicit Locked(SDK& sdk) : lock_(sdk.lock_) { Platform::EnterCriticalSection(&lock_); }
    ~Locked() { Platform::LeaveCriticalSection(&lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Platform::CRITICAL_SECTION& lock_;
  };

  struct FolderChoice;
  struct PhaseWalk;

  uint32_t RunStart(const EntryList& list, const char* configuration, const FolderChoice* folder);
  uint32_t AddEntries(IObjectManager* manager, const EntryList& list, PhaseRecord& record);
  void CacheService(IObjectManager* manager, const char* name);
  void ReadConfiguration(const char* configuration, IValue*& document, ConfigMap& configs);
  uint32_t Fail(uint32_t status, const PhaseRecord& record);
  uint32_t RunPhase(uint32_t phase, PhaseRecord& record, const ConfigMap* configs);
  void AbortAll(const PhaseRecord& record);
  void RaiseSessionStart(IObject* bus);
  void ReleaseAll();
  void ReportLeaks();
  void SetDataFolder(const FolderChoice& folder);
  IObjectManager* Manager() const { return objectManager_.load(std::memory_order_acquire); }
  uint32_t HashFile(const WChar* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256);
  uint32_t ReadCertificates(const WChar* path, uint32_t parts, ThumbprintList* sha1, uint64_t* sha1Total,
                            ThumbprintList* sha256, uint64_t* sha256Total);
  static uint32_t PhaseCallback(void* context, IObject* object);
  static uint32_t AbortCallback(void* context, IObject* object);

  WString dataFolder_;
  std::atomic<IObjectManager*> objectManager_{nullptr};
  std::atomic<Util::IClientID*> clientId_{nullptr};
  std::atomic<QB::IOperationManager*> operationManager_{nullptr};
  std::atomic<Process::IInternalManager*> internalManager_{nullptr};
  uint64_t startCount_ = 0;
  std::atomic<uint32_t> state_{kNotStarted};
  Platform::CRITICAL_SECTION lock_;
};

}  // namespace Z::SDK
