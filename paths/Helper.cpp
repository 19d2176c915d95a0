/*
 * Expands %NAME% references by asking the system on each call, and beside that keeps a copy of the
 * system's environment block in a UTF-8 and a UTF-16 table. Start takes the volume designators and
 * builds the tables; PostStart registers a rule whose notifications come back to OnNotification,
 * which builds them anew. A rebuild runs under the exclusive environment lock and moves a counter
 * on, so a caller can tell that a kept expansion is old. Expansions take no lock and do not read
 * the tables. The designators have a lock of their own, under which Stop takes them away.
 */
#include "paths/Helper.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "cx/Logger.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideToUtf8.h"
#include "hub/IOperation.h"
#include "paths/HeapText.h"
#include "platform/Environment.h"
#include "platform/LastError.h"
#include "policy/ILayerRules.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/SRWLockGuard.h"
#include "values/Value.h"

namespace Z::Paths {
namespace {

constexpr const char* kTag = Helper::kClassId;

const SDK::ClassRegistration kRegistration{Helper::kClassId, &Helper::Create};

// The rule that has the driver report changes under any control set's Environment key.
constexpr const char* kRuleProvider = "Z.QB.OperationManager";
constexpr const char* kRuleCategory = "internal_filters_env";
// The part after the # has to equal kRuleName, since OnNotification turns down other names with
// 17.
constexpr const char* kRuleNotification = "Z.Paths.Helper#env_change";
// Four backslashes in the source leave two in the expression's own quoted string.
constexpr const char* kRuleExpression =
    "oprval(1) ### L\"\\\\REGISTRY\\\\MACHINE\\\\SYSTEM\\\\*ControlSet???\\\\Control\\\\Session "
    "Manager\\\\Environment\\\\\"";
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
// OnNotification checks against these two numbers, while FillRuleData asks for them as the
// literals 4 and 2. Changing one place alone would have the rule's own notifications refused with
// 16.
constexpr uint64_t kRegistryClass = 4;
constexpr uint64_t kNtGenericOperation = 2;

template <typename C>
using SystemExpand = bool (*)(Platform::HANDLE, const C*, C*, uint32_t);

template <typename C>
size_t Length(const C* text) {
  return std::char_traits<C>::length(text);
}

// One expansion by the system, in buffers that double until the result fits.
template <typename C>
ErrorResult ExpandOnce(SystemExpand<C> expand, const C* text, C** out, const char* tooBig) {
  *out = nullptr;
  // Sizes count characters: 520, 1040, 2080, 4160, 8320 and 16640, so six tries at most. In UTF-16
  // the last takes 33280 bytes.
  for (uint32_t size = Helper::kFirstBuffer; size <= Helper::kLastBuffer; size *= 2) {
    auto* buffer = static_cast<C*>(ZMem::Allocate(ZMem::kPaths, uint64_t{size} * sizeof(C)));
    if (buffer == nullptr) return ErrorResult::Format(23, "Failed to allocate {} bytes", uint64_t{size} * sizeof(C));
    // The null token selects the system's own variables, without a user's. A false return counts
    // as a buffer too small whatever its cause, so a lasting failure runs through the sizes and
    // ends as 23.
    if (expand(nullptr, text, buffer, size)) {
      *out = buffer;
      return ErrorResult();
    }
    ZMem::Free(ZMem::kPaths, buffer);
  }
  return ErrorResult::FromText(23, tooBig);
}

// The system expands once; a reference that the first pass brought in gets one more pass.
template <typename C>
uint32_t ExpandTwice(SystemExpand<C> expand, const C* text, C** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  if (text == nullptr) return 23;
  C* first = nullptr;
  if (!ExpandOnce(expand, text, &first, "Expand too big").IsOk()) return 23;
  // If A holds %B%\x, the first pass turns %A% into %B%\x and the second resolves B. A plain
  // percent sign, as in 50%, also costs a second pass; references left after that stay in the
  // text.
  if (std::basic_string_view<C>(first).find(C('%')) == std::basic_string_view<C>::npos) {
    *out = first;
    return 0;
  }
  C* second = nullptr;
  const ErrorResult again = ExpandOnce(expand, first, &second, "Expand too big");
  // Freed before the second result is looked at, so both ways out give it back.
  ZMem::Free(ZMem::kPaths, first);
  if (!again.IsOk()) return 23;
  *out = second;
  return 0;
}

// The path variables stay as the block has them.
bool KeptAsWritten(WStringView name) {
  return PathText::EqualNoCase(name, u"path") || PathText::EqualNoCase(name, u"LibPath") ||
         PathText::EqualNoCase(name, u"Os2LibPath");
}

// The rule data of "env_change", in the policy document's form; false when a member cannot be
// set.
bool FillRuleData(IValue* data) {
  // Filling stops at the first member refused and leaves the value partly built; the caller then
  // releases it and adds no rule.
  if (data->SetObject() != 0 || data->AddMember("type", true)->SetString("notification") != 0) return false;
  IValue* condition = data->AddMember("conditions", true)->AddElement(-1);
  if (condition->SetObject() != 0) return false;
  const std::pair<const char*, const char*> texts[] = {
      {"name", Helper::kRuleName}, {"description", Helper::kRuleName}, {"status", "production"}};
  for (const auto& [key, text] : texts) {
    if (condition->AddMember(key, true)->SetString(text) != 0) return false;
  }
  if (condition->AddMember("operationclass_id", true)->SetInt(4) != 0 ||
      condition->AddMember("operation_id", true)->SetInt(2) != 0 ||
      condition->AddMember("operation_type", true)->SetString("post") != 0 ||
      condition->AddMember("notification_name", true)->SetString(kRuleNotification) != 0 ||
      condition->AddMember("expr", true)->SetString(kRuleExpression) != 0) {
    return false;
  }
  IValue* actions = condition->AddMember("actions", true);
  if (actions->SetArray() != 0) return false;
  for (const int64_t action : {8, 32}) {
    if (actions->AddElement(-1)->SetInt(action) != 0) return false;
  }
  return true;
}

}  // namespace

Helper::Helper() { CX_LOG(CX::Log::kDebug, kTag, "Helper::Helper"); }

Helper::~Helper() {
  // Still set only if no Stop followed the last Start.
  if (designators_ != nullptr) designators_->Release();
  CX_LOG(CX::Log::kDebug, kTag, "Helper::~Helper");
}

// ---------------------------------------------------------------------------------------------
// Plug-in phases

uint32_t Helper::Start() {
  IVolumeDesignators* designators = Z::GetInterface<IVolumeDesignators>(GetOwner());
  if (designators == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'\n", IVolumeDesignators::kInterfaceId);
    return 3;
  }
  IVolumeDesignators* previous = nullptr;
  {
    // The lock covers just the exchange. A reference replaced by a repeated Start is released
    // after this block, so a destructor it may set off does not run under the lock.
    SRWExclusiveGuard guard(designatorsLock_);
    previous = std::exchange(designators_, designators);
  }
  if (previous != nullptr) previous->Release();
  (void)Refresh();
  // A failed refresh does not fail the start: the tables are then empty or short, but expansions
  // go to the system and work without them.
  return 0;
}

uint32_t Helper::Stop() {
  IVolumeDesignators* designators = nullptr;
  {
    // A conversion under way has its own reference and runs to its end; one that begins after this
    // exchange gets 17. A second Stop finds null and does nothing.
    SRWExclusiveGuard guard(designatorsLock_);
    designators = std::exchange(designators_, nullptr);
  }
  if (designators != nullptr) designators->Release();
  return 0;
}

uint32_t Helper::PostStart() { return AddInternalRule(); }

uint32_t Helper::Abort(uint32_t, const char*, uint32_t) {
  // Works after a start that failed early, since Stop accepts missing designators. A rule already
  // added is left in place.
  PreStop();
  Stop();
  return 0;
}

// The rule stays in the policy store after Stop; a second start finds it there (33).
uint32_t Helper::AddInternalRule() {
  auto* rules = Z::GetInterface<Policy::ISDKRules>(GetOwner());
  if (rules == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'\n", Policy::ISDKRules::kInterfaceId);
    return 3;
  }
  IValue* data = Value::New();
  if (data == nullptr || !FillRuleData(data)) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get create value");
    if (data != nullptr) data->Release();
    rules->Release();
    return 22;
  }
  const uint32_t status = rules->AddRule(kRuleProvider, kRuleCategory, kClassId, kRuleName, Policy::kModeProduction,
                                         "true", data, kHighest, false, kHighest);
  if (status != 0) CX_LOG(CX::Log::kError, kTag, "Failed to add internal rule 'env_change'");
  data->Release();
  rules->Release();
  return status;
}

// ---------------------------------------------------------------------------------------------
// Environment

uint32_t Helper::GetVersion() {
  SRWSharedGuard guard(lock_);
  return version_;
}

uint32_t Helper::Refresh() { return RefreshSnapshot().Status(); }

ErrorResult Helper::RefreshSnapshot() {
  SRWExclusiveGuard guard(lock_);
  // Moved on before the first step that can fail: a caller that remembered 7 finds 8 and expands
  // again even when the rebuild stopped early.
  ++version_;
  narrow_.clear();
  wide_.clear();
  void* block = nullptr;
  // The null token asks for system variables and false keeps this process's environment out. On
  // failure both tables stay empty.
  if (!Platform::CreateEnvironmentBlock(&block, nullptr, false)) {
    return ErrorResult::FormatSystemError("CreateEnvironmentBlock error({})", Platform::GetLastError());
  }
  ErrorResult result;
  try {
    // The block is a run of NUL-terminated entries closed by an empty one. For A=1 the length is
    // 3, and the step of 4 lands on the next entry.
    for (const WChar* entry = static_cast<const WChar*>(block); *entry != 0; entry += Length(entry) + 1) {
      const WStringView text(entry);
      // Only the first equals sign splits, so X=a=b gives the name X and the value a=b.
      const size_t equals = text.find(u'=');
      if (equals == WStringView::npos) continue;
      const WString name(text.substr(0, equals));
      WString value(text.substr(equals + 1));
      if (!KeptAsWritten(name)) {
        WChar* expanded = nullptr;
        result = ExpandOnce(&Platform::ExpandEnvironmentStringsForUserW, value.c_str(), &expanded, "Path too big");
        // Entries stored before the failure remain, so the tables can be partial while the result
        // carries the error.
        if (!result.IsOk()) break;
        value.assign(expanded);
        ZMem::Free(ZMem::kPaths, expanded);
      }
      String narrowName;
      String narrowValue;
      // Both conversions must come before the insertions, because the value is moved into the wide
      // table next. A variable that does not convert is missing from the UTF-8 table only.
      const bool narrow = Str::WideToUtf8(name.c_str(), narrowName) == 0 && Str::WideToUtf8(value.c_str(), narrowValue) == 0;
      wide_.insert_or_assign(name, std::move(value));
      if (narrow) narrow_.insert_or_assign(std::move(narrowName), std::move(narrowValue));
    }
  } catch (const std::bad_alloc&) {
    result = ErrorResult(22);
  }
  // Reached after a failed expansion and after bad_alloc alike, so the block is given back in
  // these cases too.
  Platform::DestroyEnvironmentBlock(block);
  return result;
}

// Returns a copy made under the lock; a reference would let a later refresh clear the table while
// the caller reads it.
Helper::NarrowTable Helper::NarrowSnapshot() {
  SRWSharedGuard guard(lock_);
  return narrow_;
}

Helper::WideTable Helper::WideSnapshot() {
  SRWSharedGuard guard(lock_);
  return wide_;
}

uint32_t Helper::ExpandA(const char* text, char** out) {
  return ExpandTwice(&Platform::ExpandEnvironmentStringsForUserA, text, out);
}

uint32_t Helper::Expand(const WChar* text, WChar** out) {
  return ExpandTwice(&Platform::ExpandEnvironmentStringsForUserW, text, out);
}

uint32_t Helper::ExpandAToW(const char* text, WChar** out) {
  char* expanded = nullptr;
  if (const uint32_t status = ExpandA(text, &expanded); status != 0) return status;
  // Stands when the text does not convert; running out of memory turns it into 22.
  uint32_t status = 23;
  try {
    WString wide;
    if (Str::UTF8ToWString(expanded, wide) == 0) {
      *out = CopyToPathsHeap(wide.c_str(), wide.size());
      status = *out != nullptr ? 0 : 22;
    }
  } catch (const std::bad_alloc&) {
    status = 22;
  }
  FreeBuffer(expanded);
  return status;
}

uint32_t Helper::ExpandWToA(const WChar* text, char** out) {
  WChar* expanded = nullptr;
  if (const uint32_t status = Expand(text, &expanded); status != 0) return status;
  uint32_t status = 23;
  try {
    String narrow;
    if (Str::WideToUtf8(expanded, narrow) == 0) {
      *out = CopyToPathsHeap(narrow.c_str(), narrow.size());
      status = *out != nullptr ? 0 : 22;
    }
  } catch (const std::bad_alloc&) {
    status = 22;
  }
  // The intermediate text is freed whether or not the conversion worked; only the copy goes to the
  // caller.
  FreeBuffer(expanded);
  return status;
}

uint32_t Helper::FreeBuffer(void* buffer) const {
  ZMem::Free(ZMem::kPaths, buffer);
  return 0;
}

uint32_t Helper::FreeBuffer(void* buffer) {
  ZMem::Free(ZMem::kPaths, buffer);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Notifications

uint32_t Helper::OnNotification(const char* customName, const char*, QB::IOperation* operation, uint32_t) {
  if (customName == nullptr || std::strcmp(customName, kRuleName) != 0) {
    CX_LOG(CX::Log::kError, kTag, "OnNotification wrong filter {1}", customName != nullptr ? customName : "");
    return 17;
  }
  if (operation == nullptr) return 16;
  // The rule asks for this class and operation alone, so another pair is refused before the tables
  // are touched.
  if (const uint64_t operationClass = operation->GetOperationClassId(); operationClass != kRegistryClass) {
    CX_LOG(CX::Log::kError, kTag, "OnNotification not a Registry operation {1}", operationClass);
    return 16;
  }
  if (const uint64_t id = operation->GetOperationId(); id != kNtGenericOperation) {
    CX_LOG(CX::Log::kError, kTag, "OnNotification not a NtGeneric operation {1}", id);
    return 16;
  }
  // Called in place of Refresh to have the message for the log. The log gets the precise status,
  // the caller a plain 23.
  const ErrorResult refreshed = RefreshSnapshot();
  if (!refreshed.IsOk()) {
    CX_LOG(CX::Log::kError, kTag, "OnNotification env vars update error {1} {2}", refreshed.Status(),
           refreshed.Message());
    return 23;
  }
  return 0;
}

}  // namespace Z::Paths
