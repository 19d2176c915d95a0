// The trust-level manager's handler records: their checks, the internal rules that lead the
// hub's operations to them, and the dispatch of those operations to the records' handlers.
#include <cstring>
#include <new>

#include "cx/Logger.h"
#include "hub/IOperation.h"
#include "hub/IQB.h"
#include "policy/ILayerRules.h"
#include "policy/RuleMode.h"
#include "process/TrustLevelManager.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "values/Value.h"

namespace Z::TrustLevels {
namespace {

constexpr const char* kTag = Manager::kClassId;
// Passed to AddRule twice, before and after its false argument, so an internal rule carries the
// largest value an int64_t can hold in both places.
constexpr int64_t kRulePriority = INT64_MAX;

// A policy layer's rule operations with the interface part that holds the reference.
struct HeldLayer {
  // Both pointers lead to the same layer object, but only this one owns a reference. Pass the
  // struct by reference, as TakeLayer does: a copy would release the same reference a second time.
  // rules must not be used once the holder is gone.
  IInterface* part = nullptr;
  Policy::IRules* rules = nullptr;
  ~HeldLayer() {
    if (part != nullptr) part->Release();
  }
};

template <typename I>
void Take(IObjectManager* objects, HeldLayer& held) {
  // One typed pointer is converted to each base separately, because the two bases may sit at
  // different addresses inside the object. A null layer leaves both members null, so the
  // destructor has nothing to release.
  I* layer = GetInterface<I>(objects);
  held.part = layer;
  held.rules = layer;
}

// Layers 0 high priority, 1 persistent, 2 SDK, 3 integrator, 4 low priority; null rules for
// any other number or a layer that is not there.
void TakeLayer(IObjectManager* objects, uint32_t layer, HeldLayer& held) {
  switch (layer) {
    case 0: return Take<Policy::IHighPriorityRules>(objects, held);
    case 1: return Take<Policy::IPersistentRules>(objects, held);
    case 2: return Take<Policy::ISDKRules>(objects, held);
    case 3: return Take<Policy::IIntegratorRules>(objects, held);
    case 4: return Take<Policy::ILowPriorityRules>(objects, held);
    // An unknown number leaves held as it was, with null rules. AddInternalRules and
    // RemoveInternalRules both turn that into status 3 and a logged error.
    default: return;
  }
}

// Only the presence of the driver link counts; warned when it is missing.
bool HasDriverLink(IObjectManager* objects) {
  // A null object manager is treated like a missing link, so the callers can pass GetOwner() on
  // unchecked.
  IInterface* link = objects != nullptr ? objects->GetInterface(QB::IQB::kInterfaceId) : nullptr;
  if (link == nullptr) {
    CX_LOG(CX::Log::kWarning, kTag, "Failed to get interface '{1}'", QB::IQB::kInterfaceId);
    return false;
  }
  // The reference is given back at once, since the callers need the answer and not the link
  // itself.
  link->Release();
  return true;
}

// False covers both a member that could not be made and a text that was refused, which lets
// FillRuleDocument chain these calls with || and stop at the first failure.
bool SetText(IValue* object, const char* key, const char* text) {
  IValue* member = object->AddMember(key, true);
  return member != nullptr && member->SetString(text) == 0;
}

bool SetNumber(IValue* object, const char* key, int64_t number) {
  IValue* member = object->AddMember(key, true);
  return member != nullptr && member->SetInt(number) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

uint32_t Manager::AddHandler(const char* id, const char* processMatch, uint32_t layer, int32_t operationClassId,
                             uint64_t operationId, uint32_t operationType, uint64_t actions, const char* expression,
                             uint32_t handlerType, IObject* handler) {
  // Argument checks come first and give 16. Dispatch reads handlers_ without a lock, so the set of
  // records is frozen once started_ is set, and later additions get 17.
  if (id == nullptr || processMatch == nullptr || expression == nullptr) return 16;
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add handler (plugin already started) '{1}'", id);
    return 17;
  }
  // FillRuleDocument writes 1 as "pre" and any other value as "post", so nothing but 1 and 2 may
  // get into a record.
  if (operationType != 1 && operationType != 2) {
    CX_LOG(CX::Log::kError, kTag, "Invalid operation type {1} for hander id '{2}'", operationType, id);
    return 16;
  }
  // The type later indexes the three names in FillRuleDocument, so 2 is the highest value that
  // stays inside that array.
  if (handlerType > 2) {
    CX_LOG(CX::Log::kError, kTag, "Invalid handler type {1} for hander id '{2}'", handlerType, id);
    return 16;
  }
  // The reference gained here passes to the record. RemoveHandler or RemoveAllHandlers gives it
  // back, or the catch block below if the record cannot be stored.
  IHandler* target = Z::QueryInterface<IHandler>(handler);
  if (target == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Invalid handler object for hander id '{1}'", id);
    return 16;
  }
  try {
    // Widened through int64_t so that the sign is kept: class -1 gets the key 0xFFFFFFFFFFFFFFFF,
    // not 0x00000000FFFFFFFF. Dispatch searches the same map by the operation's class id, so a
    // change to this key must suit that lookup too.
    const uint64_t classKey = static_cast<uint64_t>(static_cast<int64_t>(operationClassId));
    // Ids are not checked for duplicates. Records of one class and operation stay in the order
    // they were added, which is also the order Dispatch tries them in. The last value is the added
    // mark: no internal rule exists yet.
    handlers_[classKey][operationId].push_back(HandlerRecord{String(id), String(processMatch), layer,
                                                             static_cast<uint32_t>(operationClassId), operationId,
                                                             operationType, actions, handlerType,
                                                             String(expression), target, false});
  } catch (const std::bad_alloc&) {
    // No record holds the reference now, so it is released here. An empty list may stay behind in
    // the map; RecordAt and GetHandlerCount pass over it, because its size is 0.
    target->Release();
    return 22;
  }
  return 0;
}

uint32_t Manager::RemoveHandler(const char* id) {
  if (id == nullptr) return 16;
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to remove handler (plugin already started) '{1}'", id);
    return 17;
  }
  for (auto& [classId, byId] : handlers_) {
    for (auto& [operationId, records] : byId) {
      for (auto record = records.begin(); record != records.end(); ++record) {
        if (record->id != id) continue;
        // The pointer is copied out first because erase destroys the record. The handler is
        // released last, when handlers_ no longer refers to it.
        IHandler* handler = record->handler;
        records.erase(record);
        handler->Release();
        // Leaving at once matters, because erase has made the loop's iterator invalid. If several
        // records share the id, one call removes only the first that is found.
        return 0;
      }
    }
  }
  return 3;
}

uint32_t Manager::RemoveAllHandlers() {
  if (started_.load()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to remove all handlers (plugin already started)");
    return 17;
  }
  // The records are moved to a local map before anything is released, so handlers_ is already
  // empty if a handler's Release leads back into the manager.
  ByClass handlers;
  handlers.swap(handlers_);
  for (auto& [classId, byId] : handlers) {
    for (auto& [operationId, records] : byId) {
      for (HandlerRecord& record : records) record.handler->Release();
    }
  }
  return 0;
}

// Treats the nested lists as one flat sequence by taking off the size of each list passed. With
// lists of 2 and 3 records, index 3 is not below 2, becomes 1, and gives the second record of the
// second list. Adding or removing a record can shift the indexes and make the returned pointer
// invalid.
Manager::HandlerRecord* Manager::RecordAt(uint64_t index) {
  for (auto& [classId, byId] : handlers_) {
    for (auto& [operationId, records] : byId) {
      if (index < records.size()) return &records[index];
      index -= records.size();
    }
  }
  return nullptr;
}

// The valid indexes for RecordAt and the getters below run from 0 to this count minus 1.
uint64_t Manager::GetHandlerCount() {
  uint64_t count = 0;
  for (const auto& [classId, byId] : handlers_) {
    for (const auto& [operationId, records] : byId) count += records.size();
  }
  return count;
}

// The text belongs to the record, so the pointer must not be kept across a change to the handlers.
// Null means that the index is out of range.
const char* Manager::GetHandlerId(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->id.c_str() : nullptr;
}

const char* Manager::GetHandlerProcessMatch(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->processMatch.c_str() : nullptr;
}

// The id comes back unsigned, so a class added as -1 reads as 4294967295. An index out of range
// gives 0, which may also be a real id; compare with GetHandlerCount to tell them apart.
uint32_t Manager::GetHandlerOperationClass(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->operationClassId : 0;
}

uint64_t Manager::GetHandlerOperationId(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->operationId : 0;
}

// Here 0 can only mean an index out of range, since AddHandler accepts just 1 and 2.
uint32_t Manager::GetHandlerOperationType(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->operationType : 0;
}

uint64_t Manager::GetHandlerActions(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->actions : 0;
}

const char* Manager::GetHandlerExpr(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->expression.c_str() : nullptr;
}

// 0 is also the filter type, so the result alone does not show whether the index was valid.
uint32_t Manager::GetHandlerType(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->handlerType : 0;
}

// The pointer is lent without a new reference; a caller who keeps it must take one.
IHandler* Manager::GetHandlerObject(uint64_t index) {
  const HandlerRecord* record = RecordAt(index);
  return record != nullptr ? record->handler : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Internal rules

bool Manager::FillRuleDocument(const HandlerRecord& record, IValue* document) {
  // Builds an object with a "conditions" array of one condition and a "type" text. On false the
  // document may be half filled, and the caller releases it without adding it.
  if (document->SetObject() != 0) return false;
  IValue* conditions = document->AddMember("conditions", true);
  if (conditions == nullptr || conditions->SetArray() != 0) return false;
  IValue* condition = conditions->AddElement(-1);
  if (condition == nullptr || condition->SetObject() != 0) return false;
  String handlerName;
  try {
    handlerName.append(kClassId).append("#").append(record.id);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Type 0 is named as a filter; types 1 and 2 share the notification key and differ only in the
  // "type" text written at the end.
  const char* nameKey = record.handlerType == 0 ? "filter_name" : "notification_name";
  // The class id is cast back to signed before it is written, so a stored 4294967295 goes out as
  // -1. The condition's "name" is the bare record id, while the filter or notification name has
  // the class id and "#" in front of it.
  if (!SetText(condition, nameKey, handlerName.c_str()) ||
      !SetText(condition, "operation_type", record.operationType == 1 ? "pre" : "post") ||
      !SetText(condition, "name", record.id.c_str()) || !SetText(condition, "status", "production") ||
      !SetNumber(condition, "operationclass_id", static_cast<int32_t>(record.operationClassId)) ||
      !SetNumber(condition, "operation_id", static_cast<int64_t>(record.operationId)) ||
      !SetText(condition, "expr", record.expression.c_str())) {
    return false;
  }
  // The mask is written as a list of single-bit values: actions 5 gives the elements 1 and 4. With
  // no bits set, the member is left out altogether.
  if (record.actions != 0) {
    IValue* actions = condition->AddMember("actions", true);
    if (actions == nullptr || actions->SetArray() != 0) return false;
    for (uint32_t bit = 0; bit < 64; ++bit) {
      // The one must be 64 bits wide, because shifting a plain int by 32 or more is undefined.
      const uint64_t value = uint64_t{1} << bit;
      if ((record.actions & value) == 0) continue;
      IValue* element = actions->AddElement(-1);
      if (element == nullptr || element->SetInt(static_cast<int64_t>(value)) != 0) return false;
    }
  }
  static const char* const kTypes[] = {"filter", "notification", "syncnotification"};
  return SetText(document, "type", kTypes[record.handlerType]);
}

// A failing record never stops the others.
void Manager::AddInternalRules() {
  IObjectManager* objects = GetOwner();
  // Without the driver link no rule is added and no record is marked.
  if (!HasDriverLink(objects)) return;
  for (auto& [classId, byId] : handlers_) {
    for (auto& [operationId, records] : byId) {
      for (HandlerRecord& record : records) {
        IValue* document = Value::New();
        if (document == nullptr) {
          CX_LOG(CX::Log::kError, kTag, "Failed to get create value");
          continue;
        }
        // Status gathers the first failure: 22 for the document, 3 for a missing layer, or what
        // AddRule returned. Each later step runs only while it is 0, so the document is released
        // in one place for all outcomes.
        uint32_t status = FillRuleDocument(record, document) ? 0 : 22;
        // Declared inside the loop so that the layer's reference is dropped at the end of each
        // record, also when continue is taken.
        HeldLayer layer;
        if (status == 0) TakeLayer(objects, record.layer, layer);
        if (status == 0 && layer.rules == nullptr) status = 3;
        if (status == 0) {
          // RemoveInternalRules passes the same provider, class id and record id to find the rule
          // again, so these arguments must change together.
          status = layer.rules->AddRule(kRuleProvider, kClassId, kClassId, record.id.c_str(), Policy::kModeProduction,
                                        record.processMatch.c_str(), document, kRulePriority, false, kRulePriority);
        }
        document->Release();
        if (status != 0) {
          CX_LOG(CX::Log::kError, kTag, "Failed to add internal handler rule '{1}'", record.id.c_str());
          continue;
        }
        // Set only after AddRule succeeded, so that RemoveInternalRules leaves alone the records
        // that have no rule.
        record.added = true;
      }
    }
  }
}

// A rule that cannot be removed keeps its record marked.
void Manager::RemoveInternalRules() {
  IObjectManager* objects = GetOwner();
  if (!HasDriverLink(objects)) return;
  for (auto& [classId, byId] : handlers_) {
    for (auto& [operationId, records] : byId) {
      for (HandlerRecord& record : records) {
        if (!record.added) continue;
        HeldLayer layer;
        TakeLayer(objects, record.layer, layer);
        // A layer that is no longer there counts as a failed removal with status 3.
        const uint32_t status =
            layer.rules != nullptr ? layer.rules->RemoveRule(kRuleProvider, kClassId, record.id.c_str()) : 3;
        if (status != 0) {
          CX_LOG(CX::Log::kError, kTag, "Failed to remove internal handler rule '{1}'", record.id.c_str());
          continue;
        }
        // The mark is cleared only on success, so a later call tries again just the rules that are
        // still in place.
        record.added = false;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

// Only the first fitting record is called: two records with one id and one operation never
// both hear it.
uint32_t Manager::Dispatch(const char* name, QB::IOperation* operation, bool notification) {
  // Every path returns 0: an unknown name or operation is no error, and the handler's own result
  // is dropped.
  if (name == nullptr || operation == nullptr) return 0;
  const auto byId = handlers_.find(operation->GetOperationClassId());
  if (byId == handlers_.end()) return 0;
  const auto records = byId->second.find(operation->GetOperationId());
  if (records == byId->second.end()) return 0;
  const uint32_t type = operation->GetOperationType();
  for (const HandlerRecord& record : records->second) {
    // A filter call reaches type 0 records; a notification call reaches types 1 and 2 alike. The
    // operation type must match as well, so a record for "pre" (1) is not called for the same
    // operation's "post" (2).
    const bool fits = notification ? record.handlerType != 0 : record.handlerType == 0;
    if (!fits || record.operationType != type || record.id != name) continue;
    (void)record.handler->OnHandlerEvent(record.id.c_str(), operation);
    break;
  }
  return 0;
}

uint32_t Manager::OnFilter(const char* customName, const char*, QB::IOperation* operation, bool, uint32_t, bool,
                           uint64_t, uint64_t, uint32_t, uint32_t*, uint32_t*, uint64_t*) {
  // The output pointers are unnamed and never written, so the caller's values stay as they were.
  return Dispatch(customName, operation, false);
}

uint32_t Manager::OnNotification(const char* customName, const char*, QB::IOperation* operation, uint32_t) {
  return Dispatch(customName, operation, true);
}

uint32_t Manager::OnHandlerEvent(const char* handlerId, QB::IOperation* operation) {
  // The manager is also a handler itself, for the process start record. Value 1 of the operation
  // is used as the pid whose level is initialised, and a failure there is not reported to the hub.
  if (handlerId == nullptr || std::strcmp(handlerId, kProcessStartHandler) != 0 || operation == nullptr) return 0;
  (void)InitTrustLevel(operation->GetValueUInt32(1));
  return 0;
}

}  // namespace Z::TrustLevels
