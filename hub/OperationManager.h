#pragma once
// "Z.QB.OperationManager": the plug-in at the centre of the operation hub. The driver plug-in
// hands it every operation the driver reports; components and the host register their filter
// and notification handlers and their process and DLL interceptors with it.
//
// Registrations live in the kit's process-wide handler lists (sdk/HandlerLists.h), which hold
// no reference on their objects: the SDK empties them at its last stop. The manager adds one
// rule of its own, "image_load" in the SDK layer, while DLL interceptors registered after its
// Start are there, so that the driver reports image loads to them.
//
// Locks: the switch lock guards the six switches (written by UpdateConfig, read at the start
// of every operation); the DLL-interceptor lock serialises the interceptor count with the rule
// it stands for. Held interfaces are set and cleared by the SDK's phases, before the driver
// plug-in registers its callbacks and after it has removed them, so entries read them freely.
#include <atomic>
#include <cstdint>
#include <vector>

#include "hub/EventsHelper.h"
#include "hub/ExprHelper.h"
#include "hub/IFilterHandler.h"
#include "hub/ImageHelper.h"
#include "hub/INotificationHandler.h"
#include "hub/IOperationManager.h"
#include "platform/Synchronization.h"
#include "policy/IConfigUpdater.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z::Callbacks {
class ObjectCallbacks;
}
namespace Z::Debug {
class IManager;
}
namespace Z::Paths {
class IVolumeDesignators;
}
namespace Z::Policy {
class ISDKRules;
}
namespace Z::Process {
class IManager;
class IInternalManager;
}  // namespace Z::Process
namespace Z::SDK {
class ISDKInternal;
}

namespace Z::QB {

class IQB;
class RuleProvider;
struct DriverVersion;

class OperationManager final
    : public Object<OperationManager, IPlugin, IOperationManager, Policy::IConfigUpdater, INotificationHandler> {
 public:
  static constexpr const char* kClassId = "Z.QB.OperationManager";
  static constexpr const char* kTag = kClassId;
  // The internal rule of DLL interceptors.
  static constexpr const char* kImageLoadCategory = "internal_filters";
  static constexpr const char* kImageLoadRule = "image_load";
  // The driver's time-out notifications, which the manager hears itself.
  static constexpr const char* kTimeoutNames[] = {"Z.QB.FileTimeout", "Z.QB.ProcessTimeout", "Z.QB.RegTimeout",
                                                  "Z.QB.ImageTimeout"};

  // The six switches; 0 turns a part of the processing off.
  struct Switches {
    int64_t status = 0;
    int64_t filters = 0;
    int64_t startProcesses = 0;
    int64_t loadImages = 0;
    int64_t asyncNotifications = 0;
    int64_t syncNotifications = 0;
  };

  OperationManager();
  ~OperationManager() override;

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override;
  uint32_t PreStop() override;
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t status, const char* failedName, uint32_t phase) override;

  // IOperationManager
  uint32_t OnFilter(const DriverRecord* record, uint64_t size, bool blocking, uint32_t threadIndex,
                    bool lowPriority, uint64_t* filterFlags) override;
  uint32_t OnNotification(const DriverRecord* record, uint64_t size, uint32_t threadIndex) override;
  uint32_t OnLogOperation(const DriverRecord* record, uint64_t size, uint32_t threadIndex) override;
  uint32_t RegisterFilterHandler(const char* objectName, const char* filterName) override;
  uint32_t UnregisterFilterHandler(const char* objectName, const char* filterName) override;
  uint32_t RegisterNotificationHandler(const char* objectName, const char* name) override;
  uint32_t UnregisterNotificationHandler(const char* objectName, const char* name) override;
  uint32_t RegisterProcessInterceptor(const char* objectName) override;
  uint32_t UnregisterProcessInterceptor(const char* objectName) override;
  uint32_t RegisterDLLInterceptorHandler(const char* objectName) override;
  uint32_t UnregisterDLLInterceptorHandler(const char* objectName) override;

  // Policy::IConfigUpdater: each switch from its member, read as a switch. Always 0.
  uint32_t UpdateConfig(const IValue* config) override;

  // INotificationHandler: the driver's time-out notifications, logged as a warning. Always 0.
  uint32_t OnNotification(const char* customName, const char* name, IOperation* operation,
                          uint32_t threadIndex) override;

  // The switches as they stand, read under the lock.
  Switches ReadSwitches() const;
  // The DLL interceptors registered while the SDK rules were held and not yet unregistered.
  uint32_t CountedDLLInterceptors() const { return dllInterceptors_.load(std::memory_order_acquire); }
  // The inner rule provider, not referenced; null when it could not be made.
  RuleProvider* FindRuleProvider() const;
  // Held between PostStart and PreStop.
  IQB* DriverLink() const { return link_.load(std::memory_order_acquire); }

 private:
  using CountedList = std::vector<IObject*, ZMem::STLAlloc<IObject*, ZMem::kStl>>;

  // The object of that name in the owner, one reference the caller drops; null when none.
  IObject* FindObject(const char* objectName);
  uint32_t Register(Callbacks::ObjectCallbacks& list, const char* objectName, const char* pattern);
  uint32_t Unregister(Callbacks::ObjectCallbacks& list, const char* objectName, const char* pattern);
  // Under the DLL-interceptor lock: the count's move for one object and the rule it brings.
  uint32_t CountDLLInterceptor(IObject* object);
  uint32_t UncountDLLInterceptor(IObject* object);
  uint32_t AddImageLoadRule();
  uint32_t RemoveImageLoadRule();
  void RegisterTimeoutHandlers();
  void UnregisterTimeoutHandlers();
  uint32_t FailStart(uint32_t status);
  void ReleaseHeld();
  // The filter road; one FilterCall is the state of one OnFilter, on the caller's stack.
  struct FilterCall;
  void RunInterceptors(FilterCall& call, bool processStart);
  void RunFilterHandlers(FilterCall& call, const char* name);
  uint32_t CallFilterHandler(FilterCall& call, IFilterHandler* handler, const char* customName, const char* name,
                             const char* decider);
  void ApplyStartedProcessRules(const String& puid);
  const char* ComponentPart(const char* name, String& classId) const;
  // Hands each name of a notification to the handlers registered under it.
  void DeliverNotification(IOperation& operation, const char* name, uint32_t threadIndex);
  // The inner rule provider's part of the phases; nothing happens without one.
  uint32_t InitRuleProvider(IObjectManager* owner);
  void UninitRuleProvider();
  void LinkRuleProvider(IQB* link);
  void SetRuleProviderDriverVersion(const DriverVersion& version);
  uint32_t LoadPersistentRules();

  Paths::IVolumeDesignators* designators_ = nullptr;
  Process::IManager* processes_ = nullptr;
  Process::IInternalManager* internalProcesses_ = nullptr;
  std::atomic<Policy::ISDKRules*> sdkRules_{nullptr};
  SDK::ISDKInternal* sdkInternal_ = nullptr;
  std::atomic<IQB*> link_{nullptr};
  Debug::IManager* recorder_ = nullptr;
  std::atomic<uint32_t> dllInterceptors_{0};
  Nano::Environment* environment_ = nullptr;
  ExprHelper expr_;
  ImageHelper images_;
  EventsHelper events_;
  Switches switches_;
  mutable Platform::SRWLOCK switchLock_;
  // The objects whose registration raised the interceptor count, so that only they lower it.
  Platform::SRWLOCK dllLock_;
  CountedList counted_;
};

}  // namespace Z::QB
