/*
 * Turns hub call-backs and bus events into log lines, and gives itself work through one rule added
 * to the integrator policy layer. PreStart registers the two handlers, PostStart subscribes to
 * events, registers the interceptors and then adds the rule, and PreStop takes these back. The
 * rule carries the plug-in's class id in its filter name, and its own name is rebuilt from the
 * same constant settings at removal, which is the only link between adding and removing. The
 * call-backs share no data with one another and answer 0 whatever they are given.
 */
#include "diagnostics/Tester.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "cx/Logger.h"
#include "hub/IOperation.h"
#include "hub/IOperationManager.h"
#include "policy/ILayerRules.h"
#include "policy/RuleMode.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IEvent.h"
#include "sdk/IEventManager.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "values/IValue.h"
#include "values/Value.h"

namespace Z::Util {
namespace {

constexpr const char* kTag = Tester::kClassId;
// Passed on registering and again on unregistering, for handlers and events alike, so both sides
// stay in step if the value changes.
constexpr const char* kPattern = "**";
constexpr uint32_t kAllLevels = 255;
// Names the provider in both AddRule and RemoveRule. After a change here, removal no longer
// matches a rule that was stored under the former value.
constexpr const char* kRuleProvider = "Z.QB.OperationManager";

// Nothing refers to this object by name; constructing it during static initialisation is what ties
// the class id to the factory.
const SDK::ClassRegistration kRegistration{Tester::kClassId, &Tester::Factory};

// Shared by PostStart and PreStop so that both build the same name. With the defaults that name is
// tester_type(filter)_class(1)_operation(1)_optype(pre)_actions(1_procmatch(true)_opmatch(true).
const Tester::TestRule kTestRule{};

// The three numbers an operation is logged by, zeros without one.
struct OperationNumbers {
  // The numbers are read once here, so the object keeps no pointer to the operation.
  explicit OperationNumbers(QB::IOperation* operation)
      : classId(operation != nullptr ? operation->GetOperationClassId() : 0),
        id(operation != nullptr ? operation->GetOperationId() : 0),
        type(operation != nullptr ? operation->GetOperationType() : 0) {}
  uint64_t classId;
  uint64_t id;
  uint32_t type;
};

// Serves the pointers a call-back may receive as null. A null one logs like a zero or false, so
// the log line cannot tell the two apart.
template <typename T>
T Deref(const T* value) {
  return value != nullptr ? *value : T{};
}

// A member of the rule data; false when it cannot be added.
IValue* Member(IValue* object, const char* key) { return object != nullptr ? object->AddMember(key, true) : nullptr; }

// The text must not be null, since its length is taken with strlen. A member that cannot be added
// and a value that is refused both come back as false.
bool SetText(IValue* object, const char* key, const char* text) {
  IValue* member = Member(object, key);
  return member != nullptr && member->SetString(text, std::strlen(text)) == 0;
}

bool SetInt(IValue* object, const char* key, int64_t value) {
  IValue* member = Member(object, key);
  return member != nullptr && member->SetInt(value) == 0;
}

// The rule data: its type and one condition for the chosen operation, under the tester's filter
// (or notification) name. Actions become the values of their set bits, lowest first; none
// leaves the member out.
bool FillRuleData(IValue* data, const Tester::TestRule& rule, const String& name) {
  // The class id goes before the rule name, as in "Z.Util.Tester#tester_type(filter)_...", while
  // the condition's own name below stays without it.
  const String filterName = fmt::format("{}#{}", Tester::kClassId, name.c_str()).c_str();
  if (data->SetObject() != 0 || !SetText(data, "type", rule.type)) return false;
  IValue* conditions = Member(data, "conditions");
  if (conditions == nullptr || conditions->SetArray() != 0) return false;
  IValue* condition = conditions->AddElement(-1);
  if (condition == nullptr || condition->SetObject() != 0) return false;
  // The rule type decides which key carries the handler name. A type other than "filter" is
  // written as a notification.
  const bool isFilter = std::strcmp(rule.type, "filter") == 0;
  // The chain stops at the first member that fails and leaves the condition half filled. That does
  // no harm, because AddTestRule drops the whole value when this function answers false.
  bool ok = SetText(condition, "name", name.c_str()) && SetText(condition, "status", "production") &&
            SetInt(condition, "operationclass_id", rule.operationClassId) &&
            SetInt(condition, "operation_id", static_cast<int64_t>(rule.operationId)) &&
            SetText(condition, "operation_type", rule.operationType) &&
            SetText(condition, isFilter ? "filter_name" : "notification_name", filterName.c_str()) &&
            SetText(condition, "expr", rule.operationMatch);
  if (!ok || rule.actions == 0) return ok;
  IValue* actions = Member(condition, "actions");
  if (actions == nullptr || actions->SetArray() != 0) return false;
  // Walks the bits upwards: actions 5 gives the elements 1 and 4, and the default 1 gives the
  // single element 1. Bit 63 turns negative in the signed cast but keeps its bit pattern.
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t value = uint64_t{1} << bit;
    if ((rule.actions & value) == 0) continue;
    IValue* element = actions->AddElement(-1);
    if (element == nullptr || element->SetInt(static_cast<int64_t>(value)) != 0) return false;
  }
  return true;
}

}  // namespace

Tester::Tester() { CX_LOG(CX::Log::kDebug, kTag, "Tester::Tester"); }

Tester::~Tester() { CX_LOG(CX::Log::kDebug, kTag, "Tester::~Tester"); }

// ---------------------------------------------------------------------------------------------
// Life cycle

uint32_t Tester::PreStart() {
  QB::IOperationManager* hub = Z::GetInterface<QB::IOperationManager>(GetOwner());
  // A missing hub does not stop the start; the plug-in then simply receives no filter requests or
  // notifications.
  if (hub == nullptr) return 0;
  hub->RegisterFilterHandler(kClassId, kPattern);
  hub->RegisterNotificationHandler(kClassId, kPattern);
  hub->Release();
  return 0;
}

uint32_t Tester::PostStart() {
  // Each service is fetched, used and released within its own block, so the absence of one does
  // not keep the other from being set up.
  if (Events::IManager* events = Z::GetInterface<Events::IManager>(GetOwner()); events != nullptr) {
    events->Register(kClassId, kAllLevels, kPattern);
    events->Release();
  }
  if (QB::IOperationManager* hub = Z::GetInterface<QB::IOperationManager>(GetOwner()); hub != nullptr) {
    hub->RegisterProcessInterceptor(kClassId);
    hub->RegisterDLLInterceptorHandler(kClassId);
    hub->Release();
  }
  // Comes last, when the filter handler from PreStart is already registered under the class id
  // that the rule names. The answer is dropped, so a rule that cannot be added does not fail the
  // start.
  AddTestRule(kTestRule);
  return 0;
}

uint32_t Tester::PreStop() {
  if (Events::IManager* events = Z::GetInterface<Events::IManager>(GetOwner()); events != nullptr) {
    events->Unregister(kClassId, kAllLevels, kPattern);
    events->Release();
  }
  if (QB::IOperationManager* hub = Z::GetInterface<QB::IOperationManager>(GetOwner()); hub != nullptr) {
    // Undoes the registrations in the reverse of the order in which PreStart and PostStart made
    // them.
    hub->UnregisterDLLInterceptorHandler(kClassId);
    hub->UnregisterProcessInterceptor(kClassId);
    hub->UnregisterNotificationHandler(kClassId, kPattern);
    hub->UnregisterFilterHandler(kClassId, kPattern);
    hub->Release();
  }
  RemoveTestRule(kTestRule);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The test rule

// The name keeps its shape exactly, the missing ")" after the actions included: removal must
// find what an earlier run added.
String Tester::RuleName(const TestRule& rule) {
  return fmt::format("tester_type({})_class({})_operation({})_optype({})_actions({}_procmatch({})_opmatch({})",
                     rule.type, rule.operationClassId, rule.operationId, rule.operationType, rule.actions,
                     rule.processMatch, rule.operationMatch)
      .c_str();
}

uint32_t Tester::AddTestRule(const TestRule& rule) {
  Policy::IIntegratorRules* layer = Z::GetInterface<Policy::IIntegratorRules>(GetOwner());
  if (layer == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface {1}", Policy::IIntegratorRules::kInterfaceId);
    return 3;
  }
  IValue* data = Value::New();
  if (data == nullptr) {
    layer->Release();
    CX_LOG(CX::Log::kError, kTag, "Failed to allocate rule data");
    return 22;
  }
  const String name = RuleName(rule);
  // Stands as the answer when FillRuleData fails; otherwise the layer's own answer replaces it.
  uint32_t status = 22;
  if (FillRuleData(data, rule, name)) {
    constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
    status = layer->AddRule(kRuleProvider, kClassId, kClassId, name.c_str(), Policy::kModeProduction,
                            rule.processMatch, data, kHighest, false, kHighest);
  }
  // Both references are given back on success and failure alike, and no pointer to either is kept
  // after the call.
  data->Release();
  layer->Release();
  return status;
}

uint32_t Tester::RemoveTestRule(const TestRule& rule) {
  Policy::IIntegratorRules* layer = Z::GetInterface<Policy::IIntegratorRules>(GetOwner());
  if (layer == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface {1}", Policy::IIntegratorRules::kInterfaceId);
    return 3;
  }
  // Provider, class id and name must equal those given to AddRule. The rule data is not needed
  // here, so nothing but the name is rebuilt.
  const uint32_t status = layer->RemoveRule(kRuleProvider, kClassId, RuleName(rule).c_str());
  layer->Release();
  return status;
}

// ---------------------------------------------------------------------------------------------
// Call-backs

uint32_t Tester::OnFilter(const char* customName, const char* name, QB::IOperation* operation, bool blocking,
                          uint32_t threadIndex, bool lowPriority, uint64_t conditionId, uint64_t conditionActions,
                          uint32_t conditionMode, uint32_t* verdictResult, uint32_t* verdictState,
                          uint64_t* filterFlags) {
  const OperationNumbers numbers(operation);
  // The placeholders count from 1 and follow the argument order, unlike the empty braces used with
  // fmt above. The verdict and flag pointers are only read, so the request goes on as it came.
  CX_LOG(CX::Log::kInformation, kTag,
         "OnFilter : szCustomName = {1}, szName = {2}, pOperation = {3}|{4}|{5}, bBlockingIsEnabled = {6}, "
         "nThreadIndex = {7}, bIsLowPriorityThread = {8}, nConditionID = {9}, nConditionActions = {10}, "
         "nConditionMode = {11}, *pnVerdictResult = {12}, H*pnVerdictState = {13}, *pnFilterFlags = {14}",
         customName, name, numbers.classId, numbers.id, numbers.type, blocking, threadIndex, lowPriority,
         conditionId, conditionActions, conditionMode, Deref(verdictResult), Deref(verdictState),
         Deref(filterFlags));
  return 0;
}

uint32_t Tester::OnNotification(const char* customName, const char* name, QB::IOperation* operation,
                                uint32_t threadIndex) {
  const OperationNumbers numbers(operation);
  CX_LOG(CX::Log::kInformation, kTag,
         "OnNotification : szCustomName = {1}, szName = {2}, pOperation = {3}|{4}|{5}, nThreadIndex = {6}, ",
         customName, name, numbers.classId, numbers.id, numbers.type, threadIndex);
  return 0;
}

uint32_t Tester::OnProcessStart(QB::IOperation* operation, IObject*, bool blocking, uint32_t* mode,
                                uint32_t* verdictResult, uint32_t* verdictState, bool* triggerLog,
                                bool* triggerEvent) {
  // Set before the log call, so that the line shows the value handed back rather than the one that
  // came in. The mode and the verdict are left alone.
  if (triggerEvent != nullptr) *triggerEvent = true;
  const OperationNumbers numbers(operation);
  CX_LOG(CX::Log::kInformation, kTag,
         "OnProcessStart : pOperation = {1}|{2}|{3}, bBlockingIsEnabled = {4}, *pnMode = {5}, "
         "*pnVerdictResult = {6}, *pnVerdictState = {7}, *pbTriggerLog = {8}, *pbTriggerEvent = {9}",
         numbers.classId, numbers.id, numbers.type, blocking, Deref(mode), Deref(verdictResult),
         Deref(verdictState), Deref(triggerLog), Deref(triggerEvent));
  return 0;
}

uint32_t Tester::OnProcessStop(uint32_t processId) {
  CX_LOG(CX::Log::kInformation, kTag, "OnProcessStop : nPID = {1}", processId);
  return 0;
}

uint32_t Tester::OnLoadDLL(QB::IOperation* operation, IObject*, bool blocking, uint32_t* mode,
                           uint32_t* verdictResult, uint32_t* verdictState, bool* triggerLog, bool* triggerEvent) {
  // Same order as in OnProcessStart: the event is asked for first and the log line then reports
  // it.
  if (triggerEvent != nullptr) *triggerEvent = true;
  const OperationNumbers numbers(operation);
  CX_LOG(CX::Log::kInformation, kTag,
         "OnLoadDLL : pOperation = {1}|{2}|{3}, bBlockingIsEnabled = {4}, *pnMode = {5}, *pnVerdictResult = {6}, "
         "*pnVerdictState = {7}, pbTriggerLog = {8}, *pbTriggerEvent = {9}",
         numbers.classId, numbers.id, numbers.type, blocking, Deref(mode), Deref(verdictResult),
         Deref(verdictState), Deref(triggerLog), Deref(triggerEvent));
  return 0;
}

uint32_t Tester::OnEvent(IObject* event) {
  // An object that does not offer the event interface is skipped, and the answer is still 0.
  Events::IEvent* view = Z::QueryInterface<Events::IEvent>(event);
  if (view == nullptr) return 0;
  CX_LOG(CX::Log::kInformation, kTag, "OnEvent : UTCTimestamp = {1}, SessionID() = {2}, Level = {3}, Type = {4}",
         view->GetTimestamp(), view->GetSessionId(), view->GetLevel(), view->GetName());
  // Releases the reference that QueryInterface gave, not the caller's own.
  view->Release();
  return 0;
}

}  // namespace Z::Util
