/*
 * Answers privilege queries for the process from a constant table and a changeable set. The table
 * turns names into numbers and says which numbers may be switched on; the set, guarded by one
 * mutex, records which are on now. Enabling checks the table first, so only held privileges are
 * added to the set.
 */
#include "platform/emu/ProcessToken.h"

#include <string_view>

#include "platform/emu/Immortal.h"
#include "platform/emu/Text.h"

namespace Platform::Emu {
namespace {

struct Privilege {
  const char16_t* name;
  uint32_t number;
  bool held;  // by an administrator's process
};

// The system's fixed privilege numbers.
constexpr Privilege kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2, false},       {u"SeAssignPrimaryTokenPrivilege", 3, false},
    {u"SeLockMemoryPrivilege", 4, false},        {u"SeIncreaseQuotaPrivilege", 5, true},
    {u"SeMachineAccountPrivilege", 6, false},    {u"SeTcbPrivilege", 7, false},
    {u"SeSecurityPrivilege", 8, true},           {u"SeTakeOwnershipPrivilege", 9, true},
    {u"SeLoadDriverPrivilege", 10, true},        {u"SeSystemProfilePrivilege", 11, true},
    {u"SeSystemtimePrivilege", 12, true},        {u"SeProfileSingleProcessPrivilege", 13, true},
    {u"SeIncreaseBasePriorityPrivilege", 14, true}, {u"SeCreatePagefilePrivilege", 15, true},
    {u"SeCreatePermanentPrivilege", 16, false},  {u"SeBackupPrivilege", 17, true},
    {u"SeRestorePrivilege", 18, true},           {u"SeShutdownPrivilege", 19, true},
    {u"SeDebugPrivilege", 20, true},             {u"SeAuditPrivilege", 21, false},
    {u"SeSystemEnvironmentPrivilege", 22, true}, {u"SeChangeNotifyPrivilege", 23, true},
    {u"SeRemoteShutdownPrivilege", 24, true},    {u"SeUndockPrivilege", 25, true},
    {u"SeSyncAgentPrivilege", 26, false},        {u"SeEnableDelegationPrivilege", 27, false},
    {u"SeManageVolumePrivilege", 28, true},      {u"SeImpersonatePrivilege", 29, true},
    {u"SeCreateGlobalPrivilege", 30, true},
};

}  // namespace

// The local static makes racing first callers share one object.
ProcessToken& ProcessToken::Instance() {
  static ProcessToken* token = Immortal(new ProcessToken());
  return *token;
}

// Scans the table ignoring case, so "sedebugprivilege" gives 20. No entry uses 0, which leaves it
// free to mean an unknown name.
uint32_t ProcessToken::PrivilegeNumber(std::u16string_view name) {
  for (const Privilege& privilege : kPrivileges) {
    if (EqualNoCase(name, privilege.name)) return privilege.number;
  }
  return 0;
}

// Needs no lock, as the table is constant. A listed but unheld number such as 7 answers false,
// just like an unlisted one.
bool ProcessToken::Holds(uint32_t number) const {
  for (const Privilege& privilege : kPrivileges) {
    if (privilege.number == number) return privilege.held;
  }
  return false;
}

bool ProcessToken::IsEnabled(uint32_t privilege) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_.count(privilege) != 0;
}

bool ProcessToken::SetEnabled(uint32_t privilege, bool enabled) {
  // Refuses disabling too: for 7, false comes back either way and the set stays untouched.
  if (!Holds(privilege)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (enabled) {
    enabled_.insert(privilege);
  } else {
    enabled_.erase(privilege);
  }
  return true;
}

// Callers must not already hold the mutex, which is not recursive.
void ProcessToken::DisableAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_.clear();
}

void ProcessToken::Reset() { DisableAll(); }

}  // namespace Platform::Emu
