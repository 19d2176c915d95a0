/*
 * Answers the driver's filter, notification and log records and keeps the registrations of the
 * objects that want to hear of them. Start gathers the interfaces and helpers, PostStart connects
 * the driver link, and PreStop and Stop take both down again. A filter record is copied into
 * verdict slots, passed through interceptors, rule conditions and named handlers, and written back
 * in place; notifications are only handed out by name. Calls work on one snapshot of the
 * configuration switches, taken under switchLock_. A separate lock, dllLock_, ties the SDK rules
 * pointer to the count of DLL interceptors, which decides whether the image-load rule exists.
 */
#include "hub/OperationManager.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "cx/Logger.h"
#include "cx/Wpp.h"
#include "diagnostics/IDebugManager.h"
#include "hub/ConfigSwitch.h"
#include "hub/DriverRecord.h"
#include "hub/IDLLInterceptor.h"
#include "hub/IOperation.h"
#include "hub/IProcessInterceptor.h"
#include "hub/Operation.h"
#include "hub/RuleProvider.h"
#include "hub/VerdictSlot.h"
#include "platform/Time.h"
#include "process/IAllRules.h"
#include "process/IWriter.h"
#include "hub/IQB.h"
#include "paths/IVolumeDesignators.h"
#include "policy/ILayerRules.h"
#include "policy/RuleMode.h"
#include "process/IInternalManager.h"
#include "process/IManager.h"
#include "sdk/ClassRegistry.h"
#include "sdk/HandlerLists.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/ISDKInternal.h"
#include "sdk/SRWLockGuard.h"
#include "values/Value.h"

namespace Z::QB {
namespace {

const SDK::ClassRegistration kRegistration{OperationManager::kClassId, &OperationManager::Factory};


constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

// Makes the driver report every image load that maps an executable section as a filter of
// class 8, id 1, action 1: the records on which the DLL interceptors are called.
constexpr const char* kImageLoadDocument =
    R"({"type": "filter", "conditions": [{"name": "image_load", "description": "image_load",)"
    R"( "status": "production", "operationclass_id": 8, "operation_id": 1, "operation_type": "pre",)"
    R"( "filter_name": "LoadImage", "expr": "(oprval(14) & 240) != 0", "actions": [1]}]})";

constexpr const char* kOperationLogName = "Z.QB.OperationLog";
// The state sdkInternal_ must report before ComponentPart lets a name reach a component.
constexpr uint32_t kSDKStarted = 2;

// A counted array of items the record's fixed part points at; the record was checked.
struct RecordItems {
  uint32_t count = 0;
  uint8_t* first = nullptr;
  template <typename T>
  uint8_t* Item(uint32_t index) const {
    // Widening the index first keeps the multiplication out of 32-bit arithmetic.
    return first + size_t{index} * sizeof(T);
  }
};

// The field holds an offset from the start of the record, with 0 for no array. Nothing is tested
// against the record's size here, so this may be used only on a record that has already passed
// CheckDriverRecord.
RecordItems ItemsAt(uint8_t* record, size_t field) {
  const uint32_t offset = LoadField<uint32_t>(record + field);
  if (offset == 0) return {};
  return {LoadField<uint32_t>(record + offset), record + offset + sizeof(RecordArray)};
}

// The text an item's nested string offset reaches, "" without one.
const char* ItemName(const uint8_t* item, size_t field) {
  // Nested offsets count from the item, whereas ItemsAt counts from the record. Mixing the two
  // bases would read unrelated bytes.
  const uint32_t offset = LoadField<uint32_t>(item + field);
  if (offset == 0) return "";
  return reinterpret_cast<const char*>(item + offset + sizeof(RecordArray));
}

template <typename T>
void StoreField(uint8_t* at, T value) {
  // Copying bytes avoids any demand on the alignment of the target, which lies at an arbitrary
  // place in the driver's buffer.
  std::memcpy(at, &value, sizeof(T));
}

// Every byte of the record's process UID as upper-case hexadecimal text; empty without one.
String ProcessUidText(const DriverRecord* record, uint64_t size) {
  String text;
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  const uint32_t offset = LoadField<uint32_t>(bytes + offsetof(DriverRecord, ProcessUID));
  // Tests its own bounds, unlike ItemsAt. The array opens with 8 bytes, the count being the first
  // four. With size 200 and offset 180, 20 bytes remain, so the next test accepts a count of at
  // most 12. Checking offset against size first keeps the subtraction from wrapping.
  if (offset == 0 || offset > size || size - offset < 8) return text;
  const uint32_t count = LoadField<uint32_t>(bytes + offset);
  if (count > size - offset - 8) return text;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  try {
    // Two digits per byte are reserved at once, so the loop does not have to grow the text. If
    // memory runs out the result is empty, the same as for a record without a UID. The bytes 0A F3
    // give "0AF3".
    text.reserve(2 * size_t{count});
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t byte = bytes[offset + 8 + i];
      text.push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 15]);
    }
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  return text;
}

template <typename I>
void ReleaseAndForget(I*& held) {
  // Clearing the pointer makes a second call harmless, which the stop paths need because they can
  // run more than once.
  if (held != nullptr) held->Release();
  held = nullptr;
}

template <typename I>
void ReleaseAndForget(std::atomic<I*>& held) {
  // The exchange hands the old pointer to exactly one caller, so two threads arriving together
  // cannot both release it.
  if (I* previous = held.exchange(nullptr, std::memory_order_acq_rel); previous != nullptr) previous->Release();
}

}  // namespace

// The expression helper gets an environment of its own here, apart from environment_, which exists
// only between Start and ReleaseHeld. The rule provider is aggregated now so that FindRuleProvider
// can look it up by class id in the later phases.
OperationManager::OperationManager() : expr_(Nano::Environment::Create()) {
  CX_LOG(CX::Log::kDebug, kTag, "OperationManager::OperationManager");
  // Without memory for it the manager runs without one; nothing below initialises a missing one.
  (void)Aggregate(&RuleProvider::Factory);
}

// The helpers go with their members, the events helper first; the object template then
// releases the rule provider.
OperationManager::~OperationManager() {
  CX_LOG(CX::Log::kDebug, kTag, "OperationManager::~OperationManager");
  // After a normal Stop this finds nothing left to release. It matters when the object goes away
  // while interfaces are still held.
  ReleaseHeld();
}

RuleProvider* OperationManager::FindRuleProvider() const {
  // The downcast is valid because the lookup is by RuleProvider's own class id. The result is null
  // when the provider could not be aggregated, so callers must test it.
  return static_cast<RuleProvider*>(FindInner(RuleProvider::kClassId));
}

// ---------------------------------------------------------------------------------------------
// Plug-in phases

// Every failure but the rule provider's stops first, so that nothing stays held; the provider
// undoes its own part and the SDK's Abort stops the rest.
uint32_t OperationManager::Start() {
  // Whatever an earlier start left behind is given back first; otherwise the assignments below
  // would overwrite references that are still owned.
  ReleaseHeld();
  IObjectManager* owner = GetOwner();
  // The recorder is optional: a null here does not fail the start, and the record handlers test
  // for it before use.
  recorder_ = Z::GetInterface<Debug::IManager>(owner);

  SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(owner);
  if (sdk == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", SDK::ISDK::kInterfaceId);
    return FailStart(3);
  }
  // The SDK interface is needed only for the session id. The status is saved and the interface
  // released before the status is tested, so the failure path does not leak the reference.
  const uint32_t events = events_.Init(owner, sdk->GetSessionIDString());
  sdk->Release();
  if (events != 0) return FailStart(events);

  environment_ = Nano::Environment::Create();
  if (environment_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create environment");
    return FailStart(23);
  }

  designators_ = Z::GetInterface<Paths::IVolumeDesignators>(owner);
  if (designators_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get volume designators interface");
    return FailStart(23);
  }
  processes_ = Z::GetInterface<Process::IManager>(owner);
  if (processes_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get process manager interface");
    return FailStart(23);
  }
  internalProcesses_ = Z::GetInterface<Process::IInternalManager>(owner);
  if (internalProcesses_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get process internal manager interface");
    return FailStart(23);
  }
  Policy::ISDKRules* rules = Z::GetInterface<Policy::ISDKRules>(owner);
  if (rules == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get sdk rules interface");
    return FailStart(23);
  }
  {
    // Published under dllLock_ because CountDLLInterceptor tests this pointer and then uses it
    // under the same lock. DLL interceptors registered before this point are not counted.
    SRWExclusiveGuard guard(dllLock_);
    sdkRules_.store(rules, std::memory_order_release);
  }
  sdkInternal_ = Z::GetInterface<SDK::ISDKInternal>(owner);
  if (sdkInternal_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get sdk internal interface");
    return FailStart(23);
  }

  if (const uint32_t status = InitRuleProvider(owner); status != 0) return status;
  if (const uint32_t status = expr_.Init(owner); status != 0) return FailStart(status);
  if (const uint32_t status = images_.Init(owner); status != 0) return FailStart(status);

  // Done last, after every step that can fail the start. The manager registers itself by its own
  // class id, so the owner must already be able to find it by that name.
  RegisterTimeoutHandlers();
  SRWExclusiveGuard guard(switchLock_);
  // All six switches start as on, and stay so until UpdateConfig brings other values.
  switches_ = Switches{1, 1, 1, 1, 1, 1};
  return 0;
}

uint32_t OperationManager::Stop() {
  // Time-out calls are cut off first, then the helpers go down in the reverse of their start
  // order: images, expressions, rule provider, events. The held interfaces go last. FailStart also
  // comes here after a partial start, so each step has to cope with something that was never set
  // up.
  UnregisterTimeoutHandlers();
  (void)images_.Uninit();
  (void)expr_.Uninit();
  UninitRuleProvider();
  (void)events_.Uninit();
  ReleaseHeld();
  return 0;
}

// Without a driver link the kit runs on: the rule provider then sends nothing.
uint32_t OperationManager::PostStart() {
  IQB* link = Z::GetInterface<IQB>(GetOwner());
  if (link == nullptr) {
    CX_LOG(CX::Log::kWarning, kTag, "Failed to get interface '{1}'", IQB::kInterfaceId);
  }
  // The manager owns this reference. A repeated PostStart swaps the new link in and releases the
  // old one instead of losing it.
  if (IQB* previous = link_.exchange(link, std::memory_order_acq_rel); previous != nullptr) previous->Release();
  // The link and then the driver version reach the provider before the persistent rules are
  // loaded, because loading may need both.
  LinkRuleProvider(link);
  if (link != nullptr) {
    // The query's status is ignored, so if it fills in nothing the provider is given version 0, 0.
    DriverVersion version{0, 0};
    (void)link->QueryDriverInfo(kCommandDriverVersion, nullptr, 0, &version, sizeof(version));
    SetRuleProviderDriverVersion(version);
  }
  (void)LoadPersistentRules();
  return 0;
}

uint32_t OperationManager::PreStop() {
  // The provider is told to forget the link before the manager gives up its own reference. In the
  // other order it could still be using a link that has just been released.
  LinkRuleProvider(nullptr);
  ReleaseAndForget(link_);
  return 0;
}

uint32_t OperationManager::Abort(uint32_t, const char*, uint32_t) {
  // Takes the two normal stop phases in their normal order. Both tolerate phases that were never
  // reached, so this works from any point of the start.
  PreStop();
  Stop();
  return 0;
}

uint32_t OperationManager::FailStart(uint32_t status) {
  // Stop's own result is dropped so that the caller sees the status that made the start fail.
  Stop();
  return status;
}

// The order in which Stop gives them back; the driver link goes at PreStop.
void OperationManager::ReleaseHeld() {
  ReleaseAndForget(sdkInternal_);
  {
    // The same lock is held while the image-load rule is added or removed, so the rules interface
    // cannot disappear in the middle of such a call. Later registrations then find null and are
    // not counted.
    SRWExclusiveGuard guard(dllLock_);
    ReleaseAndForget(sdkRules_);
  }
  ReleaseAndForget(internalProcesses_);
  ReleaseAndForget(processes_);
  ReleaseAndForget(designators_);
  ReleaseAndForget(recorder_);
  if (environment_ != nullptr) Nano::Environment::Destroy(environment_);
  environment_ = nullptr;
}

// A failure is only traced: the manager works without hearing of time-outs.
void OperationManager::RegisterTimeoutHandlers() {
  for (const char* name : kTimeoutNames) {
    // Goes through the public registration, so the time-out names travel the same road as other
    // global handlers: DeliverNotification matches the name and calls the OnNotification overload
    // that takes an operation.
    const uint32_t status = RegisterNotificationHandler(kClassId, name);
    if (status != 0) Z_WPP_LOG_TRACE(CX::Log::kError, name, status);
  }
}

void OperationManager::UnregisterTimeoutHandlers() {
  for (const char* name : kTimeoutNames) {
    // Names that were never registered do not count as errors here, since Unregister answers 0 for
    // them. A status other than 0 means the object was not found.
    const uint32_t status = UnregisterNotificationHandler(kClassId, name);
    if (status != 0) Z_WPP_LOG_TRACE(CX::Log::kError, name, status);
  }
}

// ---------------------------------------------------------------------------------------------
// The inner rule provider's part of the phases

uint32_t OperationManager::InitRuleProvider(IObjectManager* owner) {
  RuleProvider* provider = FindRuleProvider();
  // A missing provider counts as success, in line with the constructor, which lets the manager run
  // without one.
  return provider != nullptr ? provider->Init(owner) : 0;
}

void OperationManager::UninitRuleProvider() {
  if (RuleProvider* provider = FindRuleProvider(); provider != nullptr) (void)provider->Uninit();
}

void OperationManager::LinkRuleProvider(IQB* link) {
  if (RuleProvider* provider = FindRuleProvider(); provider != nullptr) provider->SetDriverLink(link);
}

void OperationManager::SetRuleProviderDriverVersion(const DriverVersion& version) {
  if (RuleProvider* provider = FindRuleProvider(); provider != nullptr) provider->SetDriverVersion(version);
}

uint32_t OperationManager::LoadPersistentRules() {
  RuleProvider* provider = FindRuleProvider();
  return provider != nullptr ? provider->LoadPersistentRules() : 0;
}

// ---------------------------------------------------------------------------------------------
// Configuration

uint32_t OperationManager::UpdateConfig(const IValue* config) {
  // One exclusive lock covers all six assignments, so a reader gets either the old set or the new
  // one and not a mixture.
  SRWExclusiveGuard guard(switchLock_);
  switches_.status = ReadSwitch(config, "status");
  switches_.filters = ReadSwitch(config, "status_filters");
  switches_.startProcesses = ReadSwitch(config, "status_filters_start_processes");
  switches_.loadImages = ReadSwitch(config, "status_filters_load_images");
  switches_.asyncNotifications = ReadSwitch(config, "status_async_notifications");
  switches_.syncNotifications = ReadSwitch(config, "status_sync_notifications");
  return 0;
}

OperationManager::Switches OperationManager::ReadSwitches() const {
  SRWSharedGuard guard(switchLock_);
  // Returned by value. A record in progress keeps its copy, so a configuration change takes effect
  // with the next record.
  return switches_;
}

// ---------------------------------------------------------------------------------------------
// The driver's time-outs

uint32_t OperationManager::OnNotification(const char*, const char* name, IOperation* operation,
                                          uint32_t threadIndex) {
  // This overload is the manager's own handler for the names in kTimeoutNames. It writes a warning
  // and changes nothing.
  if (operation == nullptr) return 0;
  CX_LOG(CX::Log::kWarning, kTag, "name({1}) pid ({2}) path({3}) class({4}) id({5}) type({6}) threadid({7}) threadidx({8})",
         name != nullptr ? name : "", operation->GetProcessId(), operation->GetProcessPath(),
         operation->GetOperationClassId(), operation->GetOperationId(), operation->GetOperationType(),
         operation->GetThreadId(), threadIndex);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The driver's operations

// One filter call: the record's items in place, the verdict table and the answers so far.
struct OperationManager::FilterCall {
  // Only the pointers into the record are worked out here. The slots are filled by OnFilter, and
  // verdicts and conditions keep pointing into the driver's buffer, so writing through them
  // changes the answer the driver gets.
  FilterCall(uint8_t* record, Operation* operation, bool blocking, uint32_t threadIndex, bool lowPriority,
             uint64_t* flags)
      : operation(operation),
        blocking(blocking),
        threadIndex(threadIndex),
        lowPriority(lowPriority),
        flags(flags),
        actions(LoadField<uint64_t>(record + offsetof(DriverRecord, Actions))),
        verdicts(ItemsAt(record, offsetof(DriverRecord, Verdicts))),
        conditions(ItemsAt(record, offsetof(DriverRecord, Conditions))) {}

  Operation* operation;
  bool blocking;
  uint32_t threadIndex;
  bool lowPriority;
  // Never null: it points at the caller's flags, or at a local of OnFilter when the caller gave
  // none.
  uint64_t* flags;
  uint64_t actions;
  RecordItems verdicts;
  RecordItems conditions;
  // Borrowed from OnFilter, which owns the reference and clears this pointer when it releases a
  // process image early.
  IObject* image = nullptr;  // the new process's or loaded image's object
  uint32_t slotCount = 0;
  VerdictSlot slots[kVerdictSlots];
  bool triggerLog = false;
  bool triggerEvent = false;
  // The interceptors' common answer.
  uint32_t mode = kModeProduction;
  // kVerdictNone means that no interceptor has given a usable answer, and then the slot for action
  // 1 keeps what it had.
  uint32_t verdict = kVerdictNone;
  // A state of 1 closes the action to the conditions and handlers that follow. With 0 the verdict
  // stands but may still be replaced.
  uint32_t state = 0;
  String decider;

  VerdictSlot* FirstSlot(uint64_t action) {
    for (uint32_t i = 0; i < slotCount; ++i) {
      // Compares for equality, not by bits, and takes the first match. When two items carry the
      // same action, the earlier one speaks for both.
      if (slots[i].ActionID == action) return &slots[i];
    }
    return nullptr;
  }
};

// Decides every action of a filter record and writes the verdicts back into it. The driver's
// own verdicts hold unless an interceptor overrides action 1; then come the rule conditions the
// driver matched, then the filter handlers they name. Only the first ten items take part;
// any further item goes back as the driver sent it.
uint32_t OperationManager::OnFilter(const DriverRecord* record, uint64_t size, bool blocking, uint32_t threadIndex,
                                    bool lowPriority, uint64_t* filterFlags) {
  Platform::FILETIME now{};
  Platform::GetSystemTimeAsFileTime(&now);
  // 100-nanosecond steps divided by 10 give microseconds since 1601, which is the unit the
  // recorder receives.
  const uint64_t entryTime = ((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) / 10;
  uint64_t ownFlags = 0;
  uint64_t* flags = filterFlags != nullptr ? filterFlags : &ownFlags;
  // Saved before the flags are cleared below, so that the recorder can be given both the incoming
  // and the final value.
  const uint64_t flagsIn = *flags;

  const Switches switches = ReadSwitches();
  *flags = 0;
  // The record is the driver's message buffer, answered in place.
  auto* bytes = reinterpret_cast<uint8_t*>(const_cast<DriverRecord*>(record));
  // This view reads the same bytes that are rewritten further down, so verdicts read through it
  // after the write-back are the new ones.
  Operation operation(record, size);
  FilterCall call(bytes, &operation, blocking, threadIndex, lowPriority, flags);
  call.slotCount = std::min<uint32_t>(call.verdicts.count, kVerdictSlots);
  for (uint32_t i = 0; i < call.slotCount; ++i) {
    const uint8_t* item = call.verdicts.Item<RecordVerdict>(i);
    VerdictSlot& slot = call.slots[i];
    slot.ActionID = LoadField<uint64_t>(item + offsetof(RecordVerdict, ActionID));
    const uint32_t result = LoadField<uint32_t>(item + offsetof(RecordVerdict, VerdictResult));
    // The driver left this action open. The slot keeps its action and stays undecided, so
    // conditions and handlers may fill it.
    if (result == kVerdictNone) {
      slot.Mode = kModeProduction;
      continue;
    }
    slot.VerdictResult = result;
    slot.VerdictResultType = LoadField<uint32_t>(item + offsetof(RecordVerdict, VerdictResultType));
    slot.Mode = LoadField<uint32_t>(item + offsetof(RecordVerdict, Mode));
    slot.ConditionID = LoadField<uint64_t>(item + offsetof(RecordVerdict, ConditionID));
    // A verdict the driver has already given closes the slot to rule conditions and filter
    // handlers. Only the interceptor step below ignores this mark.
    slot.Decided = true;
  }

  IObject* image = nullptr;
  String puid;
  // The whole action mask must equal 1. A process-start record with actions 3, for example, goes
  // through conditions and handlers but not through the interceptors.
  const bool processStart = operation.GetOperationClassId() == kClassProcess &&
                            operation.GetOperationId() == kProcessStart && call.actions == 1;
  const bool imageLoad =
      operation.GetOperationClassId() == kClassImage && operation.GetOperationId() == kImageLoad && call.actions == 1;
  // When this is false the verdicts go back exactly as they came and no event is reported, though
  // the recorder still hears of the call. Switching off startProcesses does this for process
  // starts only, and loadImages does the same for image loads.
  const bool decide = switches.status != 0 && switches.filters != 0 &&
                      !(processStart && switches.startProcesses == 0) && !(imageLoad && switches.loadImages == 0);
  bool decided = false;
  bool readable = true;
  if (decide && (processStart || imageLoad)) {
    uint64_t startTime = 0;
    // On failure decided stays false, so the conditions are skipped and the driver's own verdicts
    // remain in the record. An image that came back together with an error status is still
    // released.
    if (images_.CreateImage(&operation, &image, processStart, &puid, &startTime) != 0 || image == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Failed to create process");
      if (image != nullptr) image->Release();
      image = nullptr;
    } else {
      call.image = image;
      RunInterceptors(call, processStart);
      if (processStart) {
        // Runs after the interceptors and whatever they answered. It must come before
        // ApplyStartedProcessRules, which looks the process up by its puid. A failure is logged
        // and the verdict work goes on.
        if (internalProcesses_ == nullptr || internalProcesses_->AddProcess(image, blocking, static_cast<int64_t>(startTime)) != 0) {
          CX_LOG(CX::Log::kError, kTag, "!!!!! FAILED TO ADD NEW PROCESS {1} !!!!!", operation.GetProcessId());
        }
        // A process image is finished with at this point, while a loaded image is kept until the
        // end because its parent is resolved after the verdict. Clearing both pointers prevents a
        // second release and any later use.
        image->Release();
        image = nullptr;
        call.image = nullptr;
      }
      if (VerdictSlot* first = call.FirstSlot(1); first != nullptr) {
        // An interceptor's verdict replaces what the slot held, even a verdict of the driver.
        // Without one, the slot keeps its values.
        if (call.verdict != kVerdictNone) {
          first->VerdictResult = call.verdict;
          first->VerdictResultType = kVerdictByKit;
          first->Mode = call.mode;
          first->ConditionID = 0;
          first->DecidingName = call.decider;
        }
        // Separate from the verdict: state 0 leaves the slot as it was, so a rule condition may
        // still overwrite an interceptor's allow or deny.
        if (call.state == 1) first->Decided = true;
      }
      decided = true;
    }
  } else if (decide) {
    decided = true;
  }

  if (decided) {
    // Conditions are taken in record order, so the first rule condition that covers an open action
    // settles it, and later ones find the slot decided.
    for (uint32_t c = 0; c < call.conditions.count; ++c) {
      const uint8_t* condition = call.conditions.Item<RecordCondition>(c);
      const uint32_t type = LoadField<uint32_t>(condition + offsetof(RecordCondition, ConditionType));
      if (type == kConditionRule) {
        const uint64_t actions = LoadField<uint64_t>(condition + offsetof(RecordCondition, Actions));
        for (uint32_t i = 0; i < call.slotCount; ++i) {
          VerdictSlot& slot = call.slots[i];
          // The slot's action must lie wholly inside the condition's set. With actions 5, a slot
          // for action 4 passes (4 & ~5 is 0), while a slot for action 2 is skipped (2 & ~5 is 2).
          if (slot.Decided || (slot.ActionID & ~actions) != 0) continue;
          slot.VerdictResult = LoadField<uint32_t>(condition + offsetof(RecordCondition, VerdictResult));
          slot.VerdictResultType = kVerdictByCondition;
          slot.Mode = LoadField<uint32_t>(condition + offsetof(RecordCondition, Mode));
          slot.ConditionID = LoadField<uint64_t>(condition + offsetof(RecordCondition, ConditionID));
          // An interceptor or handler may have left its name on a slot it did not close. The rule
          // now decides, so that name has to go.
          slot.DecidingName.clear();
          slot.Decided = true;
        }
      } else if (type == kConditionFilter || type == kConditionAsyncFilter) {
        const char* name = ItemName(condition, offsetof(RecordCondition, Name));
        if (name[0] != '\0') RunFilterHandlers(call, name);
      }
    }

    const VerdictSlot* first = call.FirstSlot(1);
    // Read only after all conditions have been handled, since any of them may have changed the
    // answer to action 1.
    const bool denied = first != nullptr && first->VerdictResult == kVerdictDeny;
    if (processStart && denied) {
      // Index 1 needs at least two values, and the type test keeps the getter from logging the 0
      // it gives on a mismatch.
      if (operation.GetValueCount() >= 2 && operation.ValueType(1) == kValueUInt32) {
        CX_LOG(CX::Log::kInformation, kTag, "DENY: {1}", operation.GetValueUInt32(1));
      }
    } else if (processStart) {
      // Reached only when the start was not denied. The puid was filled in by CreateImage, and the
      // process was handed to the process manager above.
      ApplyStartedProcessRules(puid);
    } else if (imageLoad && image != nullptr && !denied && internalProcesses_ != nullptr) {
      (void)internalProcesses_->ResolveParentPuid(image);
    }

    // Bounded by slotCount, so items beyond the slots are not touched.
    for (uint32_t i = 0; i < call.slotCount; ++i) {
      uint8_t* item = call.verdicts.Item<RecordVerdict>(i);
      const uint64_t action = LoadField<uint64_t>(item + offsetof(RecordVerdict, ActionID));
      VerdictSlot answer;
      answer.Mode = kModeProduction;
      // The slot is found by action and not by position. With items for actions 1, 2 and 1, the
      // third item gets the same answer as the first.
      if (const VerdictSlot* slot = call.FirstSlot(action); slot != nullptr) {
        answer.VerdictResult = slot->VerdictResult;
        answer.VerdictResultType = slot->VerdictResultType;
        answer.Mode = slot->Mode;
        answer.ConditionID = slot->ConditionID;
      }
      // Only these four fields are written; the action id and everything else in the item stay as
      // the driver sent them.
      StoreField(item + offsetof(RecordVerdict, VerdictResult), answer.VerdictResult);
      StoreField(item + offsetof(RecordVerdict, VerdictResultType), answer.VerdictResultType);
      StoreField(item + offsetof(RecordVerdict, Mode), answer.Mode);
      StoreField(item + offsetof(RecordVerdict, ConditionID), answer.ConditionID);
    }
    // A record whose verdict items overlap its other parts has had those parts rewritten; its
    // texts may have lost their terminators, so nothing reads it again.
    readable = CheckDriverRecord(record, size, nullptr);
    if (!readable) {
      CX_LOG(CX::Log::kError, kTag, "Verdicts overwrote other parts of the record of operation {1}",
             LoadField<uint64_t>(bytes + offsetof(DriverRecord, OperationUID)));
    } else {
      (void)events_.ReportUMEvent(&operation, call.slotCount, call.slots, call.triggerLog, call.triggerEvent);
    }
  }

  if (image != nullptr) image->Release();
  // The recorder gets the record after the verdicts were written into it, and also when nothing
  // was decided. It is left out when the rewritten record failed its check.
  if (recorder_ != nullptr && readable) {
    (void)recorder_->OnFilter(record, size, blocking, threadIndex, lowPriority, flagsIn, *flags, entryTime);
  }
  return 0;
}

// Every interceptor is asked; the last one that answers a verdict with a valid state decides.
// The running values are shared along the walk, each interceptor seeing what the last left.
void OperationManager::RunInterceptors(FilterCall& call, bool processStart) {
  // These three are passed by address to each interceptor and not reset in between. If one answers
  // deny and the next returns 0 without touching them, the deny stands and the second one is named
  // as the decider.
  uint32_t mode = kModeProduction;
  uint32_t verdict = kVerdictNone;
  uint32_t state = 0;
  const auto take = [&](uint32_t status, const Callbacks::ObjectCallbacks::Element& element) {
    // An answer counts only with status 0, a verdict of allow or deny and a state of 0 or 1.
    // Otherwise the last accepted answer in call remains, although the running values keep
    // whatever was written.
    if (status != 0 || (verdict != kVerdictAllow && verdict != kVerdictDeny) || state > 1) return;
    call.mode = mode;
    call.verdict = verdict;
    call.state = state;
    try {
      call.decider.assign(element.handler->GetClassId());
    } catch (const std::bad_alloc&) {
      // Without memory for the name the verdict still holds; it just goes into the slot without a
      // decider.
      call.decider.clear();
    }
  };
  // The two kinds of interceptor sit in separate lists with different methods, but share the same
  // answer rules through take.
  if (processStart) {
    Callbacks::ProcessInterceptorCallbacks().Dispatch<Process::IInterceptor>(
        Callbacks::EveryElement{},
        [&](Process::IInterceptor* interceptor, const Callbacks::ObjectCallbacks::Element& element) {
          take(interceptor->OnProcessStart(call.operation, call.image, call.blocking, &mode, &verdict, &state,
                                           &call.triggerLog, &call.triggerEvent),
               element);
        });
  } else {
    Callbacks::DllInterceptorCallbacks().Dispatch<DLL::IInterceptor>(
        Callbacks::EveryElement{}, [&](DLL::IInterceptor* interceptor, const Callbacks::ObjectCallbacks::Element& element) {
          take(interceptor->OnLoadDLL(call.operation, call.image, call.blocking, &mode, &verdict, &state,
                                      &call.triggerLog, &call.triggerEvent),
               element);
        });
  }
}

// Global registrations by pattern; components by "class id#custom name" once the SDK runs.
void OperationManager::RunFilterHandlers(FilterCall& call, const char* name) {
  // Each handler's status is dropped, so the walk does not stop once all is decided. Later
  // handlers are then turned away inside CallFilterHandler. A global handler receives its
  // registered pattern in place of a custom name.
  Callbacks::GlobalFilterCallbacks().Dispatch<IFilterHandler>(
      Callbacks::PatternMatches(name), [&](IFilterHandler* handler, const Callbacks::ObjectCallbacks::Element& element) {
        (void)CallFilterHandler(call, handler, element.pattern, name, element.handler->GetClassId());
      });
  String classId;
  const char* customName = ComponentPart(name, classId);
  // The name does not address a component, or the SDK is not running yet, so the global handlers
  // were the only audience.
  if (customName == nullptr) return;
  Callbacks::FilterCallbacks().Dispatch<IFilterHandler>(
      Callbacks::ClassIdEquals(classId.c_str()),
      [&](IFilterHandler* handler, const Callbacks::ObjectCallbacks::Element& element) {
        (void)CallFilterHandler(call, handler, customName, name, element.handler->GetClassId());
      });
}

// One handler for one condition name: it may decide only the actions still open among the
// first condition of that name that concerns the record. 29 when nothing is left open.
uint32_t OperationManager::CallFilterHandler(FilterCall& call, IFilterHandler* handler, const char* customName,
                                             const char* name, const char* decider) {
  const uint8_t* condition = nullptr;
  // The search goes by name, not by the condition that led here. When two conditions share a name,
  // both calls settle on the first one whose actions overlap the record's.
  for (uint32_t c = 0; c < call.conditions.count && condition == nullptr; ++c) {
    const uint8_t* candidate = call.conditions.Item<RecordCondition>(c);
    if ((LoadField<uint64_t>(candidate + offsetof(RecordCondition, Actions)) & call.actions) == 0) continue;
    if (std::strcmp(ItemName(candidate, offsetof(RecordCondition, Name)), name) == 0) condition = candidate;
  }
  if (condition == nullptr) return 0;
  uint64_t open = LoadField<uint64_t>(condition + offsetof(RecordCondition, Actions));
  const uint64_t conditionId = LoadField<uint64_t>(condition + offsetof(RecordCondition, ConditionID));
  const uint32_t mode = LoadField<uint32_t>(condition + offsetof(RecordCondition, Mode));
  for (uint32_t i = 0; i < call.slotCount; ++i) {
    const VerdictSlot& slot = call.slots[i];
    // Takes the decided actions out of the set offered to the handler. With condition actions 7
    // and action 2 already decided, open becomes 5.
    if (slot.Decided && (slot.ActionID & ~open) == 0) open &= ~slot.ActionID;
  }
  // Here the handler is not called at all and the status is 0. The 29 comes only from the end of
  // the method, after a handler has answered.
  if (open == 0) return 0;

  uint32_t verdict = kVerdictNone;
  uint32_t state = 0;
  // The handler works on a copy of the flags, which is stored back only when it returns 0. A
  // failing handler therefore leaves neither flags nor verdicts behind.
  uint64_t flags = *call.flags;
  if (handler->OnFilter(customName, name, call.operation, call.blocking, call.threadIndex, call.lowPriority,
                        conditionId, open, mode, &verdict, &state, &flags) != 0) {
    return 0;
  }
  *call.flags = flags;
  bool anyOpen = false;
  for (uint32_t i = 0; i < call.slotCount; ++i) {
    VerdictSlot& slot = call.slots[i];
    if (slot.Decided) continue;
    // Slots outside the offered set are not changed, but they still count in anyOpen below. So 29
    // means that every slot of the record is decided, not just those of this condition.
    if ((slot.ActionID & ~open) == 0) {
      if (verdict != kVerdictNone) {
        slot.VerdictResult = verdict;
        slot.VerdictResultType = kVerdictByKit;
        slot.Mode = mode;
        slot.ConditionID = conditionId;
        try {
          // The decider is recorded as class id, hash sign, custom name: "Foo" with "Bar" gives
          // "Foo#Bar". For a global handler the second part is its pattern. If memory runs out the
          // name is dropped and the verdict kept.
          slot.DecidingName.assign(decider != nullptr ? decider : "");
          slot.DecidingName.append("#");
          slot.DecidingName.append(customName != nullptr ? customName : "");
        } catch (const std::bad_alloc&) {
          slot.DecidingName.clear();
        }
      }
      // Independent of the verdict: a handler that answers state 1 without a verdict closes the
      // slot with whatever it already held.
      if (state == 1) slot.Decided = true;
    }
    anyOpen = anyOpen || !slot.Decided;
  }
  return anyOpen ? 0 : 29;
}

// A process that started has its rules applied, which sends its policy block to the driver.
void OperationManager::ApplyStartedProcessRules(const String& puid) {
  if (processes_ == nullptr) return;
  // A puid without a writer is passed over silently, so rules are applied only to a process the
  // manager knows. The writer and the rules interface are separate references, and each is
  // released here.
  Process::IWriter* writer = processes_->GetWriterByPuid(puid.c_str());
  if (writer == nullptr) return;
  if (auto* rules = Z::QueryInterface<Process::IAllRules>(writer->GetObject()); rules != nullptr) {
    (void)rules->Apply(nullptr, nullptr, false);
    rules->Release();
  }
  writer->Release();
}

// The recorder hears of every notification first, whatever the switches say. The process
// manager forgets a stopped process even while notifications are switched off.
uint32_t OperationManager::OnNotification(const DriverRecord* record, uint64_t size, uint32_t threadIndex) {
  if (recorder_ != nullptr) (void)recorder_->OnNotification(record, size, threadIndex);
  Operation operation(record, size);
  const Switches switches = ReadSwitches();
  // The general switch stops everything below, the removal of a stopped process included. The two
  // notification switches do not stop that removal.
  if (switches.status == 0) return 0;

  const bool processStop =
      operation.GetOperationClassId() == kClassProcess && operation.GetOperationId() == kProcessStop;
  // The interceptors hear of the stop before RemoveProcess runs below, so the process manager has
  // not yet been told to forget the process while they work.
  if (processStop && switches.asyncNotifications != 0) {
    const uint32_t pid = operation.GetProcessId();
    Callbacks::ProcessInterceptorCallbacks().Dispatch<Process::IInterceptor>(
        Callbacks::EveryElement{},
        [pid](Process::IInterceptor* interceptor, const Callbacks::ObjectCallbacks::Element&) {
          (void)interceptor->OnProcessStop(pid);
        });
  }

  const uint64_t sync = operation.GetSyncNotificationCount();
  // The sum is made in 64 bits, so two 32-bit counts cannot overflow it.
  const uint64_t total = sync + operation.GetAsyncNotificationCount();
  for (uint64_t i = 0; i < total; ++i) {
    // Positions below sync belong to synchronous names, matching the order of GetNotificationName.
    // With 2 synchronous and 3 asynchronous names, indexes 0 and 1 follow syncNotifications and 2
    // to 4 follow asyncNotifications.
    if ((i < sync ? switches.syncNotifications : switches.asyncNotifications) == 0) continue;
    const char* name = operation.GetNotificationName(i);
    if (name != nullptr && name[0] != '\0') DeliverNotification(operation, name, threadIndex);
  }

  // Comes after the handlers, so they too run before the process is forgotten. ProcessUidText
  // makes the key from the record, whatever the length of the UID.
  if (processStop && internalProcesses_ != nullptr) {
    (void)internalProcesses_->RemoveProcess(ProcessUidText(record, size).c_str());
  }
  if (switches.asyncNotifications != 0) (void)events_.ReportKMEvent(&operation);
  return 0;
}

// A name "class id#custom name" reaches the components of that class id while the SDK runs:
// the custom name (inside `name`) with the class id copied out, or null when it reaches none.
const char* OperationManager::ComponentPart(const char* name, String& classId) const {
  const char* hash = std::strchr(name, '#');
  // "A#B" splits into class id "A" and custom name "B", and "A#B#C" into "A" and "B#C", since the
  // first hash sign counts. "A", "#B" and "A#" reach no component.
  if (hash == nullptr || hash == name || hash[1] == '\0') return nullptr;
  if (sdkInternal_ == nullptr || sdkInternal_->GetState() != kSDKStarted) return nullptr;
  try {
    classId.assign(name, static_cast<size_t>(hash - name));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The result points into name and is valid only as long as name is; only the class id is a copy.
  return hash + 1;
}

// Global registrations by pattern; components by "class id#custom name" once the SDK runs.
void OperationManager::DeliverNotification(IOperation& operation, const char* name, uint32_t threadIndex) {
  // A global handler is told the pattern it registered with, followed by the actual name. A
  // component further down gets the custom part of the name instead.
  Callbacks::GlobalNotificationCallbacks().Dispatch<INotificationHandler>(
      Callbacks::PatternMatches(name),
      [&](INotificationHandler* handler, const Callbacks::ObjectCallbacks::Element& element) {
        (void)handler->OnNotification(element.pattern, name, &operation, threadIndex);
      });
  String classId;
  const char* customName = ComponentPart(name, classId);
  if (customName == nullptr) return;
  Callbacks::NotificationCallbacks().Dispatch<INotificationHandler>(
      Callbacks::ClassIdEquals(classId.c_str()),
      [&](INotificationHandler* handler, const Callbacks::ObjectCallbacks::Element&) {
        (void)handler->OnNotification(customName, name, &operation, threadIndex);
      });
}

// Log operations reach only the global registrations, under one name.
uint32_t OperationManager::OnLogOperation(const DriverRecord* record, uint64_t size, uint32_t threadIndex) {
  const Switches switches = ReadSwitches();
  // Log operations count as asynchronous, so either switch silences both the handlers and the
  // event report.
  if (switches.status == 0 || switches.asyncNotifications == 0) return 0;
  Operation operation(record, size);
  Callbacks::GlobalNotificationCallbacks().Dispatch<INotificationHandler>(
      Callbacks::PatternMatches(kOperationLogName),
      [&](INotificationHandler* handler, const Callbacks::ObjectCallbacks::Element& element) {
        (void)handler->OnNotification(element.pattern, kOperationLogName, &operation, threadIndex);
      });
  (void)events_.ReportKMEvent(&operation);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Registrations

IObject* OperationManager::FindObject(const char* objectName) {
  IObjectManager* owner = GetOwner();
  if (owner == nullptr || objectName == nullptr) return nullptr;
  // The reference obtained here belongs to the caller, and each caller in this class releases it.
  return owner->GetObject(objectName);
}

uint32_t OperationManager::Register(Callbacks::ObjectCallbacks& list, const char* objectName, const char* pattern) {
  IObject* object = FindObject(objectName);
  if (object == nullptr) return 3;
  // A null pattern chooses the registration without one, used for interceptors, which are
  // dispatched to every element. An empty text is still a pattern, so the two must not be
  // confused.
  const uint32_t status = pattern != nullptr ? list.Register(object, pattern) : list.Register(object);
  // Gives back the reference from the lookup, whether or not the registration succeeded.
  object->Release();
  return status;
}

// Taking out what is not registered is no failure here.
uint32_t OperationManager::Unregister(Callbacks::ObjectCallbacks& list, const char* objectName, const char* pattern) {
  IObject* object = FindObject(objectName);
  // The object must still be known to the owner: 3 means it was not found and nothing was taken
  // out.
  if (object == nullptr) return 3;
  (void)(pattern != nullptr ? list.Unregister(object, pattern) : list.Unregister(object));
  object->Release();
  return 0;
}

uint32_t OperationManager::RegisterFilterHandler(const char* objectName, const char* filterName) {
  // Null becomes an empty pattern so that the entry goes through the pattern overload. The
  // unregistering side does the same, which lets the two calls match each other.
  return Register(Callbacks::GlobalFilterCallbacks(), objectName, filterName != nullptr ? filterName : "");
}

uint32_t OperationManager::UnregisterFilterHandler(const char* objectName, const char* filterName) {
  return Unregister(Callbacks::GlobalFilterCallbacks(), objectName, filterName != nullptr ? filterName : "");
}

uint32_t OperationManager::RegisterNotificationHandler(const char* objectName, const char* name) {
  return Register(Callbacks::GlobalNotificationCallbacks(), objectName, name != nullptr ? name : "");
}

uint32_t OperationManager::UnregisterNotificationHandler(const char* objectName, const char* name) {
  return Unregister(Callbacks::GlobalNotificationCallbacks(), objectName, name != nullptr ? name : "");
}

uint32_t OperationManager::RegisterProcessInterceptor(const char* objectName) {
  return Register(Callbacks::ProcessInterceptorCallbacks(), objectName, nullptr);
}

uint32_t OperationManager::UnregisterProcessInterceptor(const char* objectName) {
  return Unregister(Callbacks::ProcessInterceptorCallbacks(), objectName, nullptr);
}

uint32_t OperationManager::RegisterDLLInterceptorHandler(const char* objectName) {
  IObject* object = FindObject(objectName);
  if (object == nullptr) return 3;
  uint32_t status = Callbacks::DllInterceptorCallbacks().Register(object);
  // Counting follows only a successful registration. The status can then come from adding the
  // image-load rule, which happens for the first counted interceptor.
  if (status == 0) status = CountDLLInterceptor(object);
  object->Release();
  return status;
}

uint32_t OperationManager::UnregisterDLLInterceptorHandler(const char* objectName) {
  IObject* object = FindObject(objectName);
  if (object == nullptr) return 3;
  // Uncounting comes before the removal from the list, and its status is the one returned. The
  // list's own result is ignored, as in Unregister.
  const uint32_t status = UncountDLLInterceptor(object);
  (void)Callbacks::DllInterceptorCallbacks().Unregister(object);
  object->Release();
  return status;
}

// Only a registration made while the SDK rules are held counts, and it remembers so, so that
// an uncounted one can never bring the count below the rule's real users.
uint32_t OperationManager::CountDLLInterceptor(IObject* object) {
  // Held over the list, the count and the rule call together. Without that, a removal for the last
  // interceptor could cross with an addition for a new one and leave the rule in the wrong state.
  SRWExclusiveGuard guard(dllLock_);
  if (sdkRules_.load(std::memory_order_acquire) == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "RegisterDLLInterceptorHandler called too early...");
    // The registration itself stands, but without a count it does not bring the rule in.
    // Registering the same object again after Start can still count it.
    return 0;
  }
  // An object counts once however often it is registered, so one unregistration takes its whole
  // share away. The stored pointers are only compared here, never followed.
  if (std::find(counted_.begin(), counted_.end(), object) != counted_.end()) return 0;
  try {
    // Stored before the count goes up, so running out of memory leaves both unchanged.
    counted_.push_back(object);
  } catch (const std::bad_alloc&) {
    return 22;
  }
  // fetch_add returns the old value, so the sum is the new count. Going from 0 to 1 adds the rule;
  // going from 1 to 2 ends here.
  if (dllInterceptors_.fetch_add(1, std::memory_order_acq_rel) + 1 != 1) return 0;
  return AddImageLoadRule();
}

uint32_t OperationManager::UncountDLLInterceptor(IObject* object) {
  SRWExclusiveGuard guard(dllLock_);
  const auto found = std::find(counted_.begin(), counted_.end(), object);
  if (found == counted_.end()) return 0;
  counted_.erase(found);
  // fetch_sub also returns the old value: 1 means that the last counted interceptor has just gone
  // and the rule is no longer needed.
  if (dllInterceptors_.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
  // After the rules interface has been given back there is nothing to remove the rule from, and
  // that is reported as success.
  if (sdkRules_.load(std::memory_order_acquire) == nullptr) return 0;
  return RemoveImageLoadRule();
}

// Under the DLL-interceptor lock, with the SDK rules held. A document that cannot be made
// adds nothing and is no failure.
uint32_t OperationManager::AddImageLoadRule() {
  IValue* data = Value::New();
  if (data == nullptr) return 0;
  if (data->ReadJSON(kImageLoadDocument) != 0) {
    data->Release();
    return 0;
  }
  const uint32_t status = sdkRules_.load(std::memory_order_acquire)
                              ->AddRule(kClassId, kImageLoadCategory, kClassId, kImageLoadRule,
                                        Policy::kModeProduction, "true", data, kHighest, false, kHighest);
  // Released whatever AddRule answered, because this method made the value and owns that
  // reference.
  data->Release();
  if (status != 0) CX_LOG(CX::Log::kError, kTag, "Failed to add internal rule 'image_load'");
  return status;
}

// Class id, category and rule name must stay the same as in AddImageLoadRule, since they are what
// identifies the rule. The caller holds dllLock_ and has tested that the SDK rules are present.
uint32_t OperationManager::RemoveImageLoadRule() {
  const uint32_t status =
      sdkRules_.load(std::memory_order_acquire)->RemoveRule(kClassId, kImageLoadCategory, kImageLoadRule);
  if (status != 0) CX_LOG(CX::Log::kError, kTag, "Failed to remove internal rule 'image_load'");
  return status;
}

}  // namespace Z::QB
