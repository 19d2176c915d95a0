/*
 * Compiles rule definitions into condition records and, for each process, collects the records of
 * its rules for a policy block. ParseRuleData builds a RuleData that owns the records. A walk then
 * passes a writer along as its context: begin creates it, each rule adds its records, and end
 * applies the result and destroys it, so the rule data must live until then. The provider also
 * keeps finished blocks in a cache by content key, with reference counts guarded by cacheLock_,
 * while compileLock_ lets one expression compile at a time.
 */
#include "hub/RuleProvider.h"

#include <cstring>
#include <new>
#include <string_view>

#include "cx/Logger.h"
#include "diagnostics/IDebugManager.h"
#include "expr/BytecodeWriter.h"
#include "expr/Bytecode.h"
#include "expr/OperationFunction.h"
#include "hub/ProcessPoliciesWriter.h"
#include "platform/Time.h"
#include "sdk/IObjectManager.h"
#include "sdk/SRWLockGuard.h"
#include "sdk/ZMem.h"
#include "storage/IIDGen.h"
#include "values/IValue.h"

namespace Z::QB {
namespace {

constexpr const char* kTag = RuleProvider::kTag;

template <typename T>
void ReleaseInto(T*& held) {
  // The field is cleared before the release, which lets Uninit run repeatedly without releasing an
  // interface twice.
  if (held != nullptr) std::exchange(held, nullptr)->Release();
}

// A member's text when it is a string of at least one byte.
bool NonEmptyString(const IValue* value, std::string_view* text) {
  // The view points into the value's own text and is no copy, so it may be used only while the
  // value lives. On false, `text` is left as it was.
  if (value == nullptr || !value->IsString()) return false;
  const uint64_t length = value->GetStringLength(0);
  if (length == 0) return false;
  *text = std::string_view(value->GetString(""), length);
  return true;
}

const IValue* MemberOf(const IValue* object, const char* key) {
  return object != nullptr ? object->Member(key) : nullptr;
}

// An optional integer: taken when present as one, else the default stays.
int64_t OptionalInt(const IValue* condition, const char* key, int64_t defaultValue) {
  // A member of another type is treated like a missing one and gives the default; unlike the
  // required members, it does not refuse the rule.
  const IValue* value = MemberOf(condition, key);
  return value != nullptr && value->IsInt() ? value->GetInt(defaultValue) : defaultValue;
}

bool TypeFromText(std::string_view text, uint32_t* type) {
  static constexpr struct {
    std::string_view name;
    RuleType type;
  } kTypes[] = {{"rule", RuleType::kRule},
                {"filter", RuleType::kFilter},
                {"asyncfilter", RuleType::kAsyncFilter},
                {"notification", RuleType::kNotification},
                {"syncnotification", RuleType::kSyncNotification}};
  // The match is exact and case-sensitive, so "Rule" is not found. `type` is written only on a
  // match.
  for (const auto& known : kTypes) {
    if (known.name == text) {
      *type = static_cast<uint32_t>(known.type);
      return true;
    }
  }
  return false;
}

bool IsFilterType(uint32_t type) {
  return type == static_cast<uint32_t>(RuleType::kFilter) || type == static_cast<uint32_t>(RuleType::kAsyncFilter);
}
bool IsNotificationType(uint32_t type) {
  return type == static_cast<uint32_t>(RuleType::kNotification) ||
         type == static_cast<uint32_t>(RuleType::kSyncNotification);
}

uint32_t Refuse(const char* message, int32_t index = -1, int32_t element = -1) {
  // Index 0 is a real position, so -1 stands for "not given". The result is 16 in each case, which
  // lets callers log and return in one statement.
  if (element >= 0) {
    CX_LOG(CX::Log::kError, kTag, message, index, element);
  } else if (index >= 0) {
    CX_LOG(CX::Log::kError, kTag, message, index);
  } else {
    CX_LOG(CX::Log::kError, kTag, message);
  }
  return 16;
}

// The program's nodes go back to the helper's environment whichever way the compile ends.
struct ProgramScope {
  Expr::Program program{};
  ~ProgramScope() {
    // A program that was never compiled still has the null environment from its zero
    // initialization and needs no clearing.
    if (program.environment != nullptr) Expr::ClearProgram(&program);
  }
};

}  // namespace

// ---- Rule data --------------------------------------------------------------------------------

RuleProvider::RuleData* RuleProvider::RuleData::From(IObject* object) {
  if (object == nullptr) return nullptr;
  const char* id = object->GetClassId();
  // The class id is compared by content before the cast, so an object of another class gives null
  // instead of being read as rule data.
  if (id == nullptr || std::strcmp(id, kClassId) != 0) return nullptr;
  return static_cast<RuleData*>(object);
}

// Takes ownership whether or not it succeeds: when the list cannot grow, the record is freed here,
// so the caller must not touch it after a false.
bool RuleProvider::RuleData::Adopt(ConditionRecord* record) {
  try {
    records_.push_back(record);
    return true;
  } catch (const std::bad_alloc&) {
    ZMem::Free(ZMem::kGenHeap, record);
    return false;
  }
}

RuleProvider::RuleData::~RuleData() {
  for (ConditionRecord* record : records_) ZMem::Free(ZMem::kGenHeap, record);
}

// ---- Life cycle -------------------------------------------------------------------------------

RuleProvider::RuleProvider() : environment_(Nano::Environment::Create()), helper_(Nano::Environment::Create()) {}

RuleProvider::~RuleProvider() {
  SetDriverLink(nullptr);
  Uninit();
  // Blocks a walk never gave back cannot be reached once the provider is gone.
  for (auto& [key, entry] : buffers_) Free(entry.buffer);
  buffers_.clear();
  // The environment goes last, because Uninit and the loop above give their buffers back to it.
  Nano::Environment::Destroy(environment_);
}

uint32_t RuleProvider::Init(IObjectManager* manager) {
  // A repeated Init first drops what the previous one took, and each failure below does the same,
  // so a failed Init leaves no interface held.
  Uninit();
  manager_ = manager;
  if (manager != nullptr) debug_ = GetInterface<Debug::IManager>(manager);
  if (environment_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create environment");
    Uninit();
    return 22;
  }
  if (manager != nullptr) ids_ = GetInterface<Util::IIDGen>(manager);
  // The id generator is required, so a null manager also ends here with 3; the debug manager may
  // be absent.
  if (ids_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Util::IIDGen::kInterfaceId);
    Uninit();
    return 3;
  }
  if (const uint32_t status = helper_.Init(manager)) {
    Uninit();
    return status;
  }
  return 0;
}

// Keeps environment_, so Init can be called again and blocks still held by a walk stay valid.
uint32_t RuleProvider::Uninit() {
  helper_.Uninit();
  ReleaseInto(ids_);
  ReleaseAllBuffers();
  ReleaseInto(debug_);
  manager_ = nullptr;
  return 0;
}

void RuleProvider::SetDriverVersion(const DriverVersion& version) {
  // Both halves travel in one atomic value, so a reader never pairs the major of one version with
  // the minor of another. Major 2, minor 5 is stored as 0x0000000200000005.
  driverVersion_.store(uint64_t{version.Minor} | (uint64_t{version.Major} << 32), std::memory_order_relaxed);
}

DriverVersion RuleProvider::GetDriverVersion() const {
  const uint64_t packed = driverVersion_.load(std::memory_order_relaxed);
  return DriverVersion{static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32)};
}

// ---- Parsing ----------------------------------------------------------------------------------

uint32_t RuleProvider::ParseRuleData(uint32_t layer, IValue* data, const char* provider, const char* plugin,
                                     const char* category, int64_t, const char* rule, int64_t, uint32_t mode,
                                     IObject** ruleData) {
  if (ruleData == nullptr) return 16;
  *ruleData = nullptr;
  RuleData* parsed = RuleData::Create();
  if (parsed == nullptr) return 22;
  // Releasing the rule data also frees the records adopted so far, so one bad condition discards
  // the whole rule and `ruleData` stays null.
  const auto refuse = [&](uint32_t status) {
    parsed->Release();
    return status;
  };

  std::string_view typeText;
  if (!NonEmptyString(MemberOf(data, "type"), &typeText)) {
    return refuse(Refuse("rule type must be a non empty string"));
  }
  uint32_t type = 0;
  if (!TypeFromText(typeText, &type)) {
    return refuse(Refuse("rule type must be a 'rule', 'filter', 'notification' or 'syncnotification'"));
  }
  // Layer 1 takes only plain rules; filters and notifications are refused before any condition is
  // compiled.
  if (layer == 1 && type != static_cast<uint32_t>(RuleType::kRule)) {
    return refuse(Refuse("rule type must be a 'rule' for the persistent slot"));
  }
  const IValue* conditions = MemberOf(data, "conditions");
  if (conditions == nullptr || !conditions->IsArray()) return refuse(Refuse("conditions must be an array"));
  const int32_t count = conditions->ArrayCount();
  if (count <= 0) return refuse(Refuse("conditions must be a non empty array"));
  for (int32_t i = 0; i < count; ++i) {
    const IValue* condition = conditions->Element(i);
    if (condition == nullptr || !condition->IsObject()) return refuse(Refuse("conditions[{1}] must be an object", i));
    ConditionRecord* record = nullptr;
    // The rule's two priorities are not passed on or stored in the record; the walk supplies them
    // when it adds the record to a writer.
    const uint32_t status = CompileCondition(condition, i, layer, type, mode, provider, plugin, category, rule, &record);
    if (status != 0) return refuse(status);
    if (!parsed->Adopt(record)) {
      CX_LOG(CX::Log::kError, kTag, "conditions[{1}] mem alloc failed", i);
      return refuse(5);
    }
  }
  *ruleData = parsed;
  // The reference from Create passes to the caller, who must release it.
  return 0;
}

// Checks the plain members first, so that bad input is refused before the lock is taken or
// anything is compiled. The expression is then compiled in two steps: the helper yields the
// program and its bytecode size, and Expr::Compile writes the bytecode straight into a record
// allocated to fit. `out` is written only on success.
uint32_t RuleProvider::CompileCondition(const IValue* condition, int32_t index, uint32_t layer, uint32_t type,
                                        uint32_t mode, const char* provider, const char* plugin, const char* category,
                                        const char* rule, ConditionRecord** out) {
  std::string_view name;
  if (!NonEmptyString(condition->Member("name"), &name)) {
    return Refuse("conditions[{1}].name must be a non empty string", index);
  }
  const IValue* operationClass = condition->Member("operationclass_id");
  if (!operationClass->IsInt()) return Refuse("conditions[{1}].operationclass_id must be an int", index);
  const IValue* operation = condition->Member("operation_id");
  if (!operation->IsInt()) return Refuse("conditions[{1}].operation_id must be an int", index);

  std::string_view text;
  if (!NonEmptyString(condition->Member("operation_type"), &text)) {
    return Refuse("conditions[{1}].operation_type must be a non empty string", index);
  }
  uint32_t operationType = 0;
  if (text == "pre") {
    operationType = kOperationPre;
  } else if (text == "post") {
    operationType = kOperationPost;
  } else {
    return Refuse("conditions[{1}].operation_type must 'pre' or 'post'", index);
  }

  // Only plain rules carry a verdict, 1 for allow and 2 for deny; for filters and notifications it
  // stays 0 and the member is not read.
  uint32_t verdict = 0;
  if (type == static_cast<uint32_t>(RuleType::kRule)) {
    if (!NonEmptyString(condition->Member("verdict_result"), &text)) {
      return Refuse("conditions[{1}].verdict_result must be a non empty string", index);
    }
    if (text == "deny") {
      verdict = 2;
    } else if (text == "allow") {
      verdict = 1;
    } else {
      return Refuse("conditions[{1}].verdict_result must 'deny' or 'allow'", index);
    }
  }

  const IValue* actions = condition->Member("actions");
  if (!actions->IsArray()) return Refuse("conditions[{1}].actions must be an array", index);
  const int32_t actionCount = actions->ArrayCount();
  if (actionCount <= 0) return Refuse("conditions[{1}].actions must be a non empty array", index);
  // The listed numbers are ORed as bit masks: [1, 4] gives 5, and a repeated number changes
  // nothing.
  uint64_t actionMask = 0;
  for (int32_t i = 0; i < actionCount; ++i) {
    const IValue* action = actions->Element(i);
    if (!action->IsInt()) return Refuse("conditions[{1}].actions[{2}] must be an int", index, i);
    actionMask |= static_cast<uint64_t>(action->GetInt(0));
  }

  std::string_view expression;
  if (!NonEmptyString(condition->Member("expr"), &expression)) {
    return Refuse("conditions[{1}].expr must be a non empty string", index);
  }
  // Stays empty for a plain rule, which makes the record's handler name length 0.
  std::string_view handler;
  if (IsFilterType(type) && !NonEmptyString(condition->Member("filter_name"), &handler)) {
    return Refuse("conditions[{1}].filter_name must be a non empty string", index);
  }
  if (IsNotificationType(type) && !NonEmptyString(condition->Member("notification_name"), &handler)) {
    return Refuse("conditions[{1}].notification_name must be a non empty string", index);
  }

  // The helper receives the address of this local as an integer, so it must stay in place until
  // the compile returns. The record takes its flags and mask from here only afterwards.
  Expr::UsageRecord usage{0, static_cast<uint64_t>(OptionalInt(condition, "match_values", 0))};
  const auto umValues = static_cast<uint64_t>(
      OptionalInt(condition, "um_values", static_cast<int64_t>(ConditionRecord::kDefaultUmValues)));
  const auto trigger = static_cast<uint32_t>(OptionalInt(condition, "trigger_log_event", 0));

  // The helper is shared by all parses. The lock is declared before the scope, so the program is
  // destroyed first and its nodes are given back while the lock is still held.
  SRWExclusiveGuard compiling(compileLock_);
  ProgramScope scope;
  uint64_t bytecodeSize = 0;
  if (const uint32_t status = helper_.Compile(condition->Member("expr")->GetString(""), &scope.program,
                                              reinterpret_cast<uintptr_t>(&usage), &bytecodeSize)) {
    CX_LOG(CX::Log::kError, kTag, "conditions[{1}].expr failed to parse", index);
    return status;
  }

  // A null provider falls back to the provider's own name as the id domain, so the id generator
  // always gets a domain.
  const uint64_t id = ConditionId(provider != nullptr ? provider : kProviderName, plugin, category, rule,
                                  std::string(name).c_str());
  const uint64_t size = ConditionRecord::SizeFor(handler.size(), bytecodeSize);
  // The record keeps its size in 32 bits; a larger one is not allocated and ends like a failed
  // allocation.
  void* room = size <= UINT32_MAX ? ZMem::Allocate(ZMem::kGenHeap, size) : nullptr;
  if (room == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "conditions[{1}] mem alloc failed", index);
    return 5;
  }
  // The block's content key covers whole records, so leftover heap bytes in unused places would
  // give equal conditions different keys.
  std::memset(room, 0, size);
  auto* record = static_cast<ConditionRecord*>(room);
  record->size = static_cast<uint32_t>(size);
  record->operationClass = operationClass->GetInt(0);
  record->operation = operation->GetInt(0);
  record->operationType = operationType;
  record->conditionId = id;
  record->valueFlags = usage.flags;
  record->valueMask = usage.valueMask;
  record->umValues = umValues;
  record->ruleType = type;
  record->mode = mode;
  record->triggerLogEvent = trigger;
  record->actions = actionMask;
  record->verdict = verdict;
  record->bytecodeSize = static_cast<uint32_t>(bytecodeSize);
  record->handlerNameLength = static_cast<uint32_t>(handler.size());
  record->layer = layer;
  // The name is copied by length directly behind the fixed head; handlerNameLength, not a zero
  // byte, tells readers where it ends.
  if (!handler.empty()) std::memcpy(static_cast<uint8_t*>(room) + ConditionRecord::kHeadSize, handler.data(), handler.size());

  uint8_t* bytecode = record->Bytecode();
  // The bytecode is verified where it lies in the record, so a record leaves this method only
  // after the verifier has accepted it. On failure the room is freed here, since no RuleData owns
  // it yet.
  if (bytecodeSize == 0 || Expr::Compile(nullptr, &scope.program, 0, bytecode, bytecodeSize) != 0 ||
      Expr::VerifyBytecode(bytecode, bytecodeSize) != 0) {
    CX_LOG(CX::Log::kError, kTag, "conditions[{1}].expr compile failed", index);
    ZMem::Free(ZMem::kGenHeap, room);
    return 5;
  }
  *out = record;
  return 0;
}

// The key is the four names, each with its zero byte, and one zero byte more; the events helper
// reads the same bytes back. Without an id to give, the record carries 0, which verdicts read
// as "no condition".
uint64_t RuleProvider::ConditionId(const char* domain, const char* plugin, const char* category, const char* rule,
                                   const char* name) {
  if (ids_ == nullptr) return 0;
  const std::string_view parts[] = {plugin != nullptr ? plugin : "", category != nullptr ? category : "",
                                    rule != nullptr ? rule : "", name};
  // Starts at 1 for the closing zero byte. The names "p", "c", "r" and "n" take 2 bytes each, 9 in
  // all. The zero after each name keeps "ab", "c" apart from "a", "bc".
  uint64_t length = 1;
  for (const std::string_view part : parts) length += part.size() + 1;
  auto* key = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kGenHeap, length));
  if (key == nullptr) return 0;
  uint8_t* at = key;
  for (const std::string_view part : parts) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
    *at++ = 0;
  }
  *at = 0;
  uint64_t id = 0;
  if (ids_->GetID(&id, domain, key, length) != 0) id = 0;
  ZMem::Free(ZMem::kGenHeap, key);
  return id;
}

// ---- The process walk -------------------------------------------------------------------------

uint32_t RuleProvider::OnApplyRulesBegin(IObject*, uint64_t* context, void*) {
  if (context == nullptr) return 16;
  *context = 0;
  // The writer travels through the walk as an integer context. The walk owns it, and only
  // OnApplyRulesEnd destroys it, so each successful begin needs its end.
  ProcessPolicies::Writer* writer = ProcessPolicies::Writer::Create(environment_);
  if (writer == nullptr) return 22;
  *context = reinterpret_cast<uintptr_t>(writer);
  return 0;
}

uint32_t RuleProvider::OnApplyRulesBeginSlot(IObject*, uint64_t context, uint32_t) { return context != 0 ? 0 : 17; }

uint32_t RuleProvider::OnApplyRulesEndCategory(IObject*, uint64_t context, uint32_t) {
  return context != 0 ? 0 : 17;
}

uint32_t RuleProvider::OnApplyRulesBeginCategory(IObject*, uint64_t, uint32_t, const char*, const char*, int64_t) {
  return 0;
}

uint32_t RuleProvider::OnApplyRulesRule(IObject*, uint64_t context, uint32_t layer, const char* category,
                                        const char*, int64_t categoryPriority, const char* rule, int64_t priority,
                                        uint32_t, IValue*, IObject* ruleData) {
  if (context == 0) {
    CX_LOG(CX::Log::kError, kTag, "Invalid context for category {1}, rule {2}", category, rule);
    return 17;
  }
  const RuleData* compiled = RuleData::From(ruleData);
  // A rule without data, or with data of another class, adds nothing and does not stop the walk.
  if (compiled == nullptr) return 0;
  auto* writer = reinterpret_cast<ProcessPolicies::Writer*>(static_cast<uintptr_t>(context));
  for (const ConditionRecord* record : compiled->Conditions()) {
    // The writer keeps the record's pointer, not a copy. An error stops this rule at once, but
    // records added before it stay in the writer.
    const uint32_t status = writer->AddCondition(record, static_cast<int32_t>(layer), categoryPriority, priority);
    if (status != 0) {
      CX_LOG(CX::Log::kError, kTag, "Failed to add condition for category {1}, rule {2}", category, rule);
      return status;
    }
  }
  return 0;
}

uint32_t RuleProvider::OnApplyRulesEnd(IObject* owner, uint64_t context, uint32_t lastRuleStatus) {
  auto* writer = reinterpret_cast<ProcessPolicies::Writer*>(static_cast<uintptr_t>(context));
  // After a failed rule nothing is applied, because the writer may hold only part of the process's
  // conditions. Cleanup below still runs, and the result is 0 either way.
  if (lastRuleStatus != 0) {
    CX_LOG(CX::Log::kError, kTag, "OnApplyRulesEnd bailing out due to error {1}", lastRuleStatus);
  } else {
    CX_LOG(CX::Log::kInformation, kTag, "OnApplyRulesEnd OK");
    if (writer != nullptr) ApplyProcessPolicies(owner, writer);
  }
  // Runs also for a context of 0, where Destroy does nothing.
  ProcessPolicies::Writer::Destroy(writer);
  // Each walk's end is also the moment when idle blocks are dropped; no timer is needed for it
  // here.
  CleanBuffers();
  return 0;
}

// The policy walk's operations are in hub/PersistentRules.cpp.

// ---- The block cache --------------------------------------------------------------------------

uint64_t RuleProvider::Now() const {
  // The pointer is read once, so a concurrent SetClock(nullptr) cannot turn it null between the
  // test and the call.
  uint64_t (*clock)() = clock_.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : Platform::GetTickCount64();
}

void RuleProvider::SetClock(uint64_t (*clock)()) { clock_.store(clock, std::memory_order_relaxed); }

void* RuleProvider::Alloc(uint64_t size) { return environment_ != nullptr ? Nano::Alloc(environment_, size) : nullptr; }

void RuleProvider::Free(void* buffer) { Nano::Free(environment_, buffer); }

uint32_t RuleProvider::Acquire(uint32_t key, void** buffer, uint64_t* size) {
  SRWExclusiveGuard guard(cacheLock_);
  const auto found = buffers_.find(key);
  if (found == buffers_.end()) {
    *buffer = nullptr;
    *size = 0;
    return 3;
  }
  // The idle time counts from the last hand-out, here or in Insert; Release does not renew it.
  found->second.lastUse = Now();
  ++found->second.references;
  *buffer = found->second.buffer;
  *size = found->second.size;
  return 0;
}

uint32_t RuleProvider::Insert(uint32_t key, void* buffer, uint64_t size, void** cached, uint64_t* cachedSize) {
  SRWExclusiveGuard guard(cacheLock_);
  const auto found = buffers_.find(key);
  // Another walk entered this key first. The caller gets a hold on that block and keeps ownership
  // of its own buffer, which it must free itself.
  if (found != buffers_.end()) {
    found->second.lastUse = Now();
    ++found->second.references;
    *cached = found->second.buffer;
    *cachedSize = found->second.size;
    return 0;
  }
  try {
    // The count starts at 2, one hold for the cache and one for the caller. The caller's Release
    // brings it to 1, and the block then stays for reuse until CleanBuffers finds it idle.
    // `cached` is not written on this path, so the caller must preset it to null.
    buffers_.emplace(key, BufferEntry{Now(), buffer, size, 2, true});
  } catch (const std::bad_alloc&) {
    // The cache has not taken the buffer, so it still belongs to the caller.
    return 22;
  }
  return 0;
}

uint32_t RuleProvider::Release(uint32_t key) {
  SRWExclusiveGuard guard(cacheLock_);
  const auto found = buffers_.find(key);
  if (found == buffers_.end()) return 3;
  // While the cache has its own hold, a walk's release cannot reach 0. It does so only after
  // ReleaseAllBuffers has given that hold up, and then the last walk frees the block.
  if (--found->second.references == 0) {
    Free(found->second.buffer);
    buffers_.erase(found);
  }
  return 0;
}

void RuleProvider::CleanBuffers() {
  SRWExclusiveGuard guard(cacheLock_);
  // The time is read under the lock, after any hand-out that set lastUse, so with a clock that
  // never runs back the unsigned difference below cannot wrap.
  const uint64_t now = Now();
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    const BufferEntry& entry = it->second;
    // Count 1 is the cache's own hold only while the cache still has one.
    if (entry.cacheHold && entry.references == 1 && now - entry.lastUse >= kBufferIdleMilliseconds) {
      Free(entry.buffer);
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t RuleProvider::CachedBuffers() const {
  SRWExclusiveGuard guard(cacheLock_);
  return buffers_.size();
}

// The cache gives up its own hold on every block once; blocks a walk still holds stay until
// the walk releases them.
void RuleProvider::ReleaseAllBuffers() {
  uint64_t left = 0;
  {
    SRWExclusiveGuard guard(cacheLock_);
    for (auto it = buffers_.begin(); it != buffers_.end();) {
      BufferEntry& entry = it->second;
      // The flag keeps a second Uninit from dropping the same hold twice. A count of 2 becomes 1
      // and the block waits for its walk; a count of 1 becomes 0 and the block is freed just
      // below.
      if (entry.cacheHold) {
        entry.cacheHold = false;
        --entry.references;
      }
      if (entry.references == 0) {
        Free(entry.buffer);
        it = buffers_.erase(it);
      } else {
        ++it;
      }
    }
    left = buffers_.size();
  }
  // Logged after the lock is gone; a count here means that walks still hold blocks.
  if (left != 0) CX_LOG(CX::Log::kError, kTag, "conditions buffers : {1} !!!", left);
}

}  // namespace Z::QB
