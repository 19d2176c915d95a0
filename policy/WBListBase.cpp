/*
 * Turns a list's configured default and the matching rules of one object into a verdict.
 * UpdateConfig parses first and then stores status and default together; Decide copies that pair
 * and starts the object's rule walk with a request on its own stack. The walk returns through the
 * provider call-backs to DecideRule, which writes into the request, and Decide translates what is
 * left there into its outputs. The lock guards only the two settings and is not held during the
 * walk.
 */
#include "policy/WBListBase.h"

#include <cstring>

#include "cx/Formatter.h"
#include "cx/WideString.h"
#include "hub/IOperationManager.h"
#include "process/IAllRules.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "values/IValue.h"
#include "values/JSONValueWriter.h"

namespace Z::Policy {
namespace {

// A string member equal to `text` byte for byte, its whole stored length included.
bool IsText(const IValue* value, const char* text) {
  const uint64_t length = std::strlen(text);
  return value->IsString() && value->GetStringLength(0) == length &&
         std::memcmp(value->GetString(""), text, length) == 0;
}

// A configuration value as a log line names it: scalars in their JSON form, containers by kind.
Z::String Describe(const IValue* value) {
  if (value->IsObject()) return "an object";
  if (value->IsArray()) return "an array";
  Z::String text;
  CX::Str::Detail::StringTarget<Z::String> target(text);
  if (JSONValueWriter::WriteTo(value, target, 0) != 0) return "a value that cannot be written";
  return text;
}

}  // namespace

void WBListCore::Reset() {
  SRWExclusiveGuard guard(lock_);
  status_ = 1;
  defaultVerdict_ = kVerdictAllow;
}

// Both misreadings fail open, as integrators' configurations rely on; the warning tells them.
uint32_t WBListCore::UpdateConfig(const IValue* config) {
  // Each call starts from the defaults, not from the current settings: a configuration holding
  // only "status" puts a list that denied by default back to allow, and so does a null one.
  int64_t status = 1;
  uint32_t verdict = kVerdictAllow;
  if (config != nullptr && config->IsObject()) {
    if (config->HasMember("status")) {
      const IValue* member = config->Member("status");
      if (member->IsInt()) {
        status = member->GetInt(1);
      } else {
        CX_LOG(CX::Log::kWarning, tag_, "Config \"status\" {1} is not an integer: the list stays enabled",
               Describe(member).c_str());
      }
    }
    if (config->HasMember("default_verdict_result")) {
      const IValue* member = config->Member("default_verdict_result");
      if (IsText(member, "deny")) {
        verdict = kVerdictDeny;
      } else if (IsText(member, "notset")) {
        verdict = kVerdictNotSet;
      } else if (!IsText(member, "allow")) {
        CX_LOG(CX::Log::kWarning, tag_,
               "Config \"default_verdict_result\" {1} is not \"allow\", \"deny\" or \"notset\": the default "
               "verdict is allow",
               Describe(member).c_str());
      }
    }
  }
  // Parsing and logging are done by now, so deciding threads wait for two assignments only, and no
  // decision pairs a new status with an old default.
  SRWExclusiveGuard guard(lock_);
  status_ = status;
  defaultVerdict_ = verdict;
  return 0;
}

uint32_t WBListCore::CallHub(IObjectManager* owner, const char* name, HubCall call, bool logFailure) const {
  QB::IOperationManager* hub = GetInterface<QB::IOperationManager>(owner);
  if (hub == nullptr) return 23;
  const uint32_t status = call(hub, name);
  hub->Release();
  if (status != 0 && logFailure) {
    CX_LOG(CX::Log::kError, tag_, "Failed to register with the operation hub: error {1}", status);
  }
  return 0;
}

uint32_t WBListCore::Decide(IObject* object, const char* name, uint32_t* mode, uint32_t* verdictResult,
                            uint32_t* verdictState, bool* triggerLog, bool* triggerEvent) const {
  if (mode == nullptr || verdictResult == nullptr || verdictState == nullptr) return 16;
  *mode = kModeProduction;
  *verdictResult = kVerdictNotSet;
  *verdictState = 0;

  int64_t status;
  uint32_t defaultVerdict;
  {
    SRWSharedGuard guard(lock_);
    status = status_;
    defaultVerdict = defaultVerdict_;
  }
  // The outputs already hold the neutral answer here; triggerLog and triggerEvent keep whatever
  // the caller had in them.
  if (status != 1) return 0;

  Process::IAllRules* rules = QueryInterface<Process::IAllRules>(object);
  if (rules == nullptr) return 17;
  // The outcome starts at the default, so a walk in which no rule decides hands it back: default
  // allow (1) starts with deny false.
  WBListRequest request{defaultVerdict, kModeProduction, defaultVerdict != kVerdictAllow};
  // The name limits the walk to this list's provider. The request may live on the stack because
  // the walk is over when Apply returns.
  const uint32_t applied = rules->Apply(name, &request, false);
  rules->Release();
  if (applied != 0) return applied;

  // Default allow (1) with a deciding deny rule answers result 2 and state 1; default deny (2)
  // with a deciding allow rule answers result 1 and state 1. With default allow and no deciding
  // rule the answer is 1 with state 0.
  const bool changed = (defaultVerdict == kVerdictAllow && request.deny) ||
                       (defaultVerdict == kVerdictDeny && !request.deny);
  *mode = request.mode;
  *verdictResult = request.deny ? kVerdictDeny : kVerdictAllow;
  *verdictState = changed ? 1 : 0;
  if (triggerLog != nullptr) *triggerLog = changed;
  if (triggerEvent != nullptr) *triggerEvent = changed;
  return 0;
}

bool WBListCore::ReadAction(const IValue* data, bool& deny) {
  if (data == nullptr || !data->IsObject()) return false;
  const IValue* action = data->Member("action");
  if (IsText(action, "deny")) {
    deny = true;
    return true;
  }
  if (IsText(action, "allow")) {
    deny = false;
    return true;
  }
  return false;
}

uint32_t WBListCore::DecideRule(uint64_t context, const bool* deny, uint32_t mode) {
  if (context == 0 || deny == nullptr) return 0;
  auto* request = reinterpret_cast<WBListRequest*>(context);
  // A later deciding rule overwrites an earlier one; mode and deny are written together, so both
  // come from the same rule.
  const bool opposite = (request->defaultVerdict == kVerdictAllow && *deny) ||
                        (request->defaultVerdict == kVerdictDeny && !*deny);
  if (!opposite) return 0;
  request->mode = mode;
  request->deny = *deny;
  return IRuleProvider::kDecided;
}

int64_t WBListCore::Status() const {
  SRWSharedGuard guard(lock_);
  return status_;
}

uint32_t WBListCore::DefaultVerdict() const {
  SRWSharedGuard guard(lock_);
  return defaultVerdict_;
}

}  // namespace Z::Policy
