/*
 * Replays recorded rows into the running hub, the process rule store and the policy layers. A task
 * is made with an empty buffer, Next has the recorder fill its row from a cursor of the same kind,
 * and Run then acts on that row. Driver records go to the hub once they pass the record check;
 * rule and policy rows are parsed as JSON and set layer by layer, with the member names choosing
 * the layers. The tasks share no state with one another, and each Run gives back the documents and
 * interfaces it took before it returns.
 */
#include "diagnostics/SimulatorTask.h"

#include <cstring>
#include <new>

#include "cx/Logger.h"
#include "cx/UTF8CaseFold.h"
#include "hub/DriverRecord.h"
#include "hub/IOperationManager.h"
#include "policy/ILayerRules.h"
#include "process/IAllRules.h"
#include "process/IManager.h"
#include "process/IWriter.h"
#include "sdk/Buffer.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "values/IValue.h"
#include "values/Value.h"

namespace Z::QB::Simulator {
namespace {

constexpr const char* kFilterTag = "Z.QB.FilterTask";
constexpr const char* kNotificationTag = "Z.QB.NotificationTask";
constexpr const char* kRuleTag = "Z.QB.RuleTask";
constexpr const char* kPolicyTag = "Z.QB.PolicyTask";
// What a task reports when the simulator was started without the hub.
constexpr uint32_t kNoHub = 18;
// Reported by the two driver-record tasks when the row has no data or its bytes fail the record
// check.
constexpr uint32_t kBadRecord = 16;

bool EqualNoCase(const char* a, const char* b) {
  return Str::UTF8CompareNoCase(reinterpret_cast<const uint8_t*>(a), std::strlen(a),
                                reinterpret_cast<const uint8_t*>(b), std::strlen(b)) == 0;
}

// A row's data buffer: new and empty, or null without memory.
Util::IBuffer* NewBuffer() { return static_cast<Util::Buffer*>(Util::Buffer::Create(nullptr)); }

// Takes over `task`: the caller gets it back with a non-null data buffer, or gets null and has
// nothing to free. A null task from the non-throwing `new` passes straight through. Deleting a
// task whose buffer could not be made works because the row's destructor skips null data.
template <typename T>
T* WithBuffer(T* task) {
  if (task == nullptr) return nullptr;
  task->GetRow().data = NewBuffer();
  if (task->GetRow().data == nullptr) {
    delete task;
    return nullptr;
  }
  return task;
}

// A recorded record is outside input: it reaches the hub only once it passes the driver
// record check over the bytes the recording holds.
const DriverRecord* CheckedRecord(const Util::IBuffer* data) {
  if (data == nullptr || data->GetData() == nullptr) return nullptr;
  if (!CheckDriverRecord(data->GetData(), data->GetSize(), nullptr)) return nullptr;
  // The record is a view into the buffer, not a copy, so it holds only while the row keeps that
  // buffer unchanged.
  return reinterpret_cast<const DriverRecord*>(data->GetData());
}

// The row's bytes as a JSON document, or null (logged).
IValue* ReadDocument(Util::IBuffer* data, const char* tag) {
  // The caller owns the document returned and must release it; after a failed parse it is released
  // here.
  IValue* document = Value::New();
  if (document == nullptr) return nullptr;
  const void* bytes = data != nullptr ? data->GetData() : nullptr;
  const uint64_t size = bytes != nullptr ? data->GetSize() : 0;
  // The parser gets a non-null pointer even when the row has no data; the size is then 0.
  const uint32_t status = document->ReadJSON(bytes != nullptr ? bytes : "", size);
  if (status != 0) {
    CX_LOG(CX::Log::kError, tag, "Could not load from JSON. Reason {1}", status);
    document->Release();
    return nullptr;
  }
  return document;
}

// The process rule layer a recorded member name stands for; unknown names go to the lowest.
uint32_t ProcessLayerOf(const char* name) {
  // The position in this table is the layer number handed to the store, so the order must not
  // change: "sdk" gives 2. "low" is not listed and gets 4 by falling through, as an unknown name
  // does.
  static constexpr const char* kNames[] = {"high", "persistent", "sdk", "integrator"};
  for (uint32_t layer = 0; layer < 4; ++layer) {
    if (EqualNoCase(name, kNames[layer])) return layer;
  }
  return 4;
}

// A policy layer facade: the interface that holds the reference, and its rules.
struct LayerRef {
  IInterface* part = nullptr;
  Policy::IRules* rules = nullptr;
};

template <typename I>
LayerRef LayerOf(IObjectManager* manager) {
  I* layer = GetInterface<I>(manager);
  // One pointer is stored as two base types, because only here is the concrete interface known:
  // `part` is what the caller releases, `rules` is what it calls.
  return {layer, layer};
}

// The facade a recorded member name stands for; empty for an unknown name or a missing facade
// (logged).
LayerRef PolicyLayerOf(IObjectManager* manager, const char* name) {
  struct Layer {
    const char* name;
    const char* missing;
    LayerRef (*get)(IObjectManager*);
  };
  // Each entry carries its own instance of LayerOf, so a single loop can ask for five different
  // interface types by name.
  static const Layer kLayers[] = {
      {"high", "Could not get IHighPriorityRules interface", &LayerOf<Policy::IHighPriorityRules>},
      {"persistent", "Could not get IPersistentRules interface", &LayerOf<Policy::IPersistentRules>},
      {"sdk", "Could not get ISDKRules interface", &LayerOf<Policy::ISDKRules>},
      {"integrator", "Could not get IIntegratorRules interface", &LayerOf<Policy::IIntegratorRules>},
      {"low", "Could not get ILowPriorityRules interface", &LayerOf<Policy::ILowPriorityRules>},
  };
  for (const Layer& layer : kLayers) {
    if (!EqualNoCase(name, layer.name)) continue;
    // A null manager counts as a missing facade, so it is logged in the same way.
    const LayerRef found = manager != nullptr ? layer.get(manager) : LayerRef{};
    if (found.part == nullptr) CX_LOG(CX::Log::kError, kPolicyTag, layer.missing);
    return found;
  }
  // An unknown name ends here without a log line.
  return {};
}

// Sets the recorded layers of one process and applies them when any was taken.
void SetProcessRules(Process::IAllRules* store, const IValue* rules, const char* puid) {
  // A layer that is malformed or refused is logged and passed over, and the others are still
  // tried. Names that map to the same layer are set one after another in member order: "low" and
  // an unknown name both reach layer 4.
  bool anySet = false;
  for (int32_t i = 0; i < rules->MemberCount(); ++i) {
    const char* name = rules->MemberName(i);
    const IValue* layer = rules->MemberValue(i);
    if (name == nullptr || layer == nullptr) continue;
    if (!layer->IsObject() || !layer->HasMember("plugins")) {
      CX_LOG(CX::Log::kError, kRuleTag, "Missing plugin member from slot {1}", name);
      continue;
    }
    if (store->SetRules(ProcessLayerOf(name), layer) != 0) {
      CX_LOG(CX::Log::kError, kRuleTag, "Error setting rule for pid {1} and slot {2}", puid, name);
      continue;
    }
    anySet = true;
  }
  // Applied once after the loop, so the process does not pass through half-replaced layers; when
  // no layer was taken, its rules are not applied again.
  if (anySet) store->ApplyAll(false);
}

}  // namespace

ITask* CreateTask(TaskKind kind) {
  switch (kind) {
    case TaskKind::kFilter: return WithBuffer(new (std::nothrow) FilterTask);
    case TaskKind::kNotification: return WithBuffer(new (std::nothrow) NotificationTask);
    case TaskKind::kRule: return WithBuffer(new (std::nothrow) RuleTask);
    case TaskKind::kPolicy: return WithBuffer(new (std::nothrow) PolicyTask);
  }
  // Reached only by a value outside the four enumerators, such as a number cast to TaskKind.
  return nullptr;
}

uint32_t OpenTaskCursor(TaskKind kind, Debug::ITimeTravel* recorder, const char* threadUid,
                        Debug::Cursor** cursor) {
  // A missing recorder gives the same status as a missing hub, 18; a kind outside the enumeration
  // gives 16 below.
  if (recorder == nullptr) return kNoHub;
  switch (kind) {
    case TaskKind::kFilter: return recorder->OpenFilters(cursor, threadUid);
    case TaskKind::kNotification: return recorder->OpenNotifications(cursor, threadUid);
    case TaskKind::kRule: return recorder->OpenRules(cursor, threadUid);
    case TaskKind::kPolicy: return recorder->OpenPolicies(cursor, threadUid);
  }
  return 16;
}

// ---------------------------------------------------------------------------------------------
// Driver records

uint32_t FilterTask::Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) {
  return recorder->NextFilter(cursor, &row_);
}

bool FilterTask::Replayable() const { return CheckedRecord(row_.data) != nullptr; }

uint32_t FilterTask::Run(IOperationManager* hub, IObjectManager*) {
  // Checked again here, so Run does not depend on the caller having asked Replayable first.
  const DriverRecord* record = CheckedRecord(row_.data);
  // The record is judged before the hub: a bad record with no hub gives 16, not 18.
  uint32_t status = record == nullptr ? kBadRecord : hub == nullptr ? kNoHub : 0;
  if (status == 0) {
    // The hub finds the recorded flags in the verdict's place; what it leaves there is not used.
    status = hub->OnFilter(record, row_.data->GetSize(), row_.blocking_is_enabled, row_.fltum_thread_id,
                           row_.is_low_priority_thread, &row_.filter_flags);
  }
  if (status != 0) CX_LOG(CX::Log::kError, kFilterTag, "Filter task error {1}", status);
  return status;
}

uint32_t NotificationTask::Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) {
  return recorder->NextNotification(cursor, &row_);
}

bool NotificationTask::Replayable() const { return CheckedRecord(row_.data) != nullptr; }

// Follows the filter task's order of checks, but passes no flags and gets no verdict back.
uint32_t NotificationTask::Run(IOperationManager* hub, IObjectManager*) {
  const DriverRecord* record = CheckedRecord(row_.data);
  uint32_t status = record == nullptr ? kBadRecord : hub == nullptr ? kNoHub : 0;
  if (status == 0) status = hub->OnNotification(record, row_.data->GetSize(), row_.fltum_thread_id);
  if (status != 0) CX_LOG(CX::Log::kError, kNotificationTag, "Notification task error {1}", status);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Rule sets

uint32_t RuleTask::Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) {
  return recorder->NextRule(cursor, &row_);
}

uint32_t RuleTask::Run(IOperationManager*, IObjectManager* manager) {
  IValue* document = ReadDocument(row_.data, kRuleTag);
  if (document == nullptr) return 16;
  const IValue* read = document;
  // Both members must exist before anything is looked up, since the code below fetches them by
  // name.
  if (!read->HasMember("props") || !read->HasMember("rules")) {
    CX_LOG(CX::Log::kError, kRuleTag, "Rule is missing props or rules members");
    document->Release();
    return 16;
  }
  // From here on there are two references to give back, the document and the manager interface,
  // and the exits below release whichever are held.
  Process::IManager* processes = manager != nullptr ? GetInterface<Process::IManager>(manager) : nullptr;
  if (processes == nullptr) {
    CX_LOG(CX::Log::kError, kRuleTag, "Could not get Process::IManager interface");
    document->Release();
    return 3;
  }
  const IValue* rules = read->Member("rules");
  const IValue* puidValue = read->Member("props")->Member("puid");
  const char* puid = puidValue->IsString() ? puidValue->GetString("") : "";
  uint32_t status = 0;
  // The record's lock is held from here to its release, so the layers are set and applied as
  // one step for every other user of the process.
  Process::IWriter* writer = processes->GetWriterByPuid(puid);
  if (writer == nullptr) {
    CX_LOG(CX::Log::kError, kRuleTag, "Could not get process writer for pid {1}", puid);
    status = 3;
  } else {
    // The query adds a reference of its own, released before the writer so that the store is let
    // go while the record is still locked.
    Process::IAllRules* store = QueryInterface<Process::IAllRules>(writer->GetObject());
    if (store == nullptr) {
      CX_LOG(CX::Log::kError, kRuleTag, "Could not get process rules for pid {1}", puid);
      status = 3;
    } else {
      // When "rules" is not an object nothing is set, and the task still reports 0.
      if (rules->IsObject()) SetProcessRules(store, rules, puid);
      store->Release();
    }
    // Ends the lock on the process record, so it must come after the layers have been applied.
    writer->Release();
  }
  processes->Release();
  // The document goes last, because `rules` and the text in `puid` were taken from it without
  // references of their own.
  document->Release();
  // Tells only whether the process and its store were reached: a layer that failed inside
  // SetProcessRules is logged there and does not change the status.
  return status;
}

// ---------------------------------------------------------------------------------------------
// Policies

uint32_t PolicyTask::Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) {
  return recorder->NextPolicy(cursor, &row_);
}

// Once the row has parsed, the result is 0 whatever happens to the single layers; their failures
// appear only in the log.
uint32_t PolicyTask::Run(IOperationManager*, IObjectManager* manager) {
  IValue* document = ReadDocument(row_.data, kPolicyTag);
  if (document == nullptr) return 16;
  const IValue* read = document;
  // A document that is not an object counts as having no layers.
  const int32_t count = read->IsObject() ? read->MemberCount() : 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* name = read->MemberName(i);
    const IValue* layer = read->MemberValue(i);
    if (name == nullptr || layer == nullptr) continue;
    const LayerRef target = PolicyLayerOf(manager, name);
    // No reference was taken in this case, so there is nothing to release.
    if (target.part == nullptr) continue;
    if (target.rules->SetRules(layer) != 0) {
      CX_LOG(CX::Log::kError, kPolicyTag, "Could not set rules to slot {1}", name);
    } else {
      // Each layer is applied as soon as it is set, unlike process rules, which are applied
      // together at the end. If the second of three layers is refused, the first is already in
      // force and the third is still tried.
      target.rules->ApplyRules(true, false);
    }
    // Balances the reference from PolicyLayerOf, whether or not the layer was accepted.
    target.part->Release();
  }
  document->Release();
  return 0;
}

}  // namespace Z::QB::Simulator
