/*
 * Emulates the Windows calls for processes, access tokens, privileges, impersonation and SID text.
 * OpenProcess puts a ProcessObject into the shared handle table; GetProcessTimes and
 * OpenProcessToken find it there, and the token made by the latter feeds AdjustTokenPrivileges and
 * ImpersonateLoggedOnUser. Privileges live in one process-wide ProcessToken, not in the token
 * handle. Calls that can fail return false or null and leave the reason in the last error, and
 * they ask CallFaults before looking at their arguments.
 */
#include "platform/Security.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/Threads.h"
#include "platform/emu/BootTime.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/ProcessToken.h"
#include "platform/emu/Processes.h"

namespace Platform {
namespace {

// This value has no entry in the handle table, so OpenProcessToken compares against it before
// looking a handle up.
const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// A process of the emulated table, with the user its token carries.
class ProcessObject : public Emu::KernelObject {
 public:
  // The kind Other does not single out this class, so users of such a handle also need the dynamic
  // cast to ProcessObject.
  ProcessObject(uint32_t pid, std::u16string user)
      : KernelObject(Emu::ObjectKind::Other), pid(pid), user(std::move(user)) {}
  const uint32_t pid;
  const std::u16string user;
};

// True when a fault is set for the call; its number is then already the last error and the caller
// only has to return.
bool Fails(const char* call) {
  const uint32_t error = CallFaults::Check(call);
  if (error == 0) return false;
  SetLastError(error);
  return true;
}

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// FILETIME counts in steps of 100 nanoseconds.
constexpr uint64_t kUnitsPerSecond = 10000000;

// Clock ticks from boot to this process's start: field 22 of /proc/self/stat, counted after
// the command name, which may itself hold blanks and parentheses.
uint64_t OwnStartTicks() {
  // Any failure gives 0, which makes GetProcessTimes report the boot time as the start.
  char text[1024] = {};
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return 0;
  const size_t got = std::fread(text, 1, sizeof(text) - 1, stat);
  std::fclose(stat);
  text[got] = '\0';
  // The last parenthesis ends the name: in "12 (a) b) S 1" the search stops right before " S",
  // where field 3 begins.
  const char* field = std::strrchr(text, ')');
  if (field == nullptr) return 0;
  unsigned long long ticks = 0;
  // Fields 3 to 21 are skipped.
  if (std::sscanf(field + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &ticks) != 1) {
    return 0;
  }
  return ticks;
}

// Example: 1 s and 500000 µs give 10000000 + 5000000 = 15000000 units.
uint64_t Units(const timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * kUnitsPerSecond + static_cast<uint64_t>(time.tv_usec) * 10;
}

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcessPseudoHandle; }

// The requested access is ignored and not recorded in the handle.
HANDLE OpenProcess(uint32_t /*desiredAccess*/, bool inheritHandle, uint32_t processId) {
  if (Fails("OpenProcess")) return nullptr;
  std::u16string user;
  if (inheritHandle) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // The own process and the system process get the fixed user without a look at the process table;
  // other ids must be found there, and 0 is refused first.
  if (processId == GetCurrentProcessId() || processId == kSystemProcessId) {
    user = Emu::kProcessUser;
  } else if (processId == 0 || !Emu::Processes::Instance().UserOf(processId, user)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  SetLastError(kErrorSuccess);
  return Emu::HandleTable::Instance().Insert(std::make_shared<ProcessObject>(processId, std::move(user)));
}

bool GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
  if (Fails("GetProcessTimes")) return false;
  const auto object =
      std::dynamic_pointer_cast<ProcessObject>(Emu::HandleTable::Instance().Lookup(process, Emu::ObjectKind::Other));
  if (!object) return Fail(kErrorInvalidHandle);
  if (creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr || userTime == nullptr) {
    return Fail(kErrorInvalidParameter);
  }
  // Defaults for each process: started at boot, no exit, no time used. Processes other than the
  // own one keep them.
  const uint64_t boot = Emu::BootFileTime();
  *creationTime = MakeFileTime(boot);
  *exitTime = MakeFileTime(0);
  *kernelTime = MakeFileTime(0);
  *userTime = MakeFileTime(0);
  if (object->pid != GetCurrentProcessId()) return true;
  // With 100 ticks per second, 250 ticks give 250 * 10000000 / 100 = 25000000 units, 2.5 s after
  // boot. Multiplying first keeps the fraction of a second.
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond > 0) {
    *creationTime = MakeFileTime(boot + OwnStartTicks() * kUnitsPerSecond / static_cast<uint64_t>(ticksPerSecond));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  *kernelTime = MakeFileTime(Units(usage.ru_stime));
  *userTime = MakeFileTime(Units(usage.ru_utime));
  return true;
}

bool OpenProcessToken(HANDLE process, uint32_t desiredAccess, HANDLE* token) {
  if (Fails("OpenProcessToken")) return false;
  // The access asked for is stored in the token, and AdjustTokenPrivileges checks it later.
  if (token == nullptr || desiredAccess == 0) return Fail(kErrorInvalidParameter);
  if (process == kCurrentProcessPseudoHandle) {
    *token = Emu::HandleTable::Instance().Insert(std::make_shared<Emu::TokenObject>(desiredAccess));
    return true;
  }
  const auto object =
      std::dynamic_pointer_cast<ProcessObject>(Emu::HandleTable::Instance().Lookup(process, Emu::ObjectKind::Other));
  if (!object) return Fail(kErrorInvalidHandle);
  *token = Emu::HandleTable::Instance().Insert(
      std::make_shared<Emu::TokenObject>(desiredAccess, object->user, object->pid == GetCurrentProcessId()));
  return true;
}

bool LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, LUID* luid) {
  if (Fails("LookupPrivilegeValueW")) return false;
  // Only the local system can be asked, named by null or an empty string.
  if (name == nullptr || luid == nullptr || (systemName != nullptr && *systemName != 0)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // 0 means an unknown name. A known number goes into the low part with a high part of 0, the form
  // AdjustTokenPrivileges expects back.
  const uint32_t number = Emu::ProcessToken::PrivilegeNumber(name);
  if (number == 0) {
    SetLastError(kErrorNoSuchPrivilege);
    return false;
  }
  *luid = LUID{number, 0};
  return true;
}

// The previous state and its length are never written, so a caller cannot use them to restore
// privileges.
bool AdjustTokenPrivileges(HANDLE token, bool disableAll, const TOKEN_PRIVILEGES* newState,
                           uint32_t /*bufferLength*/, TOKEN_PRIVILEGES* /*previousState*/,
                           uint32_t* /*returnLength*/) {
  if (Fails("AdjustTokenPrivileges")) return false;
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::TokenObject>(token, Emu::ObjectKind::Token);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Only the process's own privileges are emulated.
  if ((object->Access() & kTokenAdjustPrivileges) == 0 || !object->OwnProcess()) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  Emu::ProcessToken& process = Emu::ProcessToken::Instance();
  // Handled before newState is looked at, which may therefore be null in this case.
  if (disableAll) {
    process.DisableAll();
    SetLastError(kErrorSuccess);
    return true;
  }
  if (newState == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // An entry that cannot be set does not stop the others. The call still returns true, so callers
  // must read the last error to notice kErrorNotAllAssigned.
  bool allAssigned = true;
  for (uint32_t i = 0; i < newState->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
    if (entry.Luid.HighPart != 0 ||
        !process.SetEnabled(entry.Luid.LowPart, (entry.Attributes & kSePrivilegeEnabled) != 0)) {
      allAssigned = false;
    }
  }
  SetLastError(allAssigned ? kErrorSuccess : kErrorNotAllAssigned);
  return true;
}

bool ImpersonateLoggedOnUser(HANDLE token) {
  if (Fails("ImpersonateLoggedOnUser")) return false;
  const auto object = Emu::HandleTable::Instance().LookupAs<Emu::TokenObject>(token, Emu::ObjectKind::Token);
  if (!object) return Fail(kErrorInvalidHandle);
  // Only the user name is taken from the token.
  Emu::Detail::SetImpersonatedUser(object->User());
  return true;
}

bool RevertToSelf() {
  // An empty user ends the impersonation. This call has no fault check and always succeeds.
  Emu::Detail::SetImpersonatedUser({});
  return true;
}

// The SID comes without a length, so the caller must supply 8 bytes plus 4 for each part counted
// in byte 1. The text is allocated with malloc and belongs to the caller, who releases it with
// LocalFree.
bool ConvertSidToStringSidA(const void* sid, char** stringSid) {
  if (Fails("ConvertSidToStringSidA")) return false;
  if (sid == nullptr || stringSid == nullptr) return Fail(87);
  const auto* bytes = static_cast<const uint8_t*>(sid);
  const uint8_t count = bytes[1];
  if (bytes[0] != 1 || count > 15) return Fail(1337);
  uint64_t authority = 0;
  // The authority is stored with its highest byte first: 00 00 00 00 00 05 gives 5.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  // "S-1-", the authority (at most "0x" and 12 digits) and 15 parts of at most "-" and 10 digits.
  char text[4 + 14 + 15 * 11 + 1];
  char* at = text;
  std::memcpy(at, "S-1-", 4);
  at += 4;
  char* end = text + sizeof text - 1;
  // Authorities below 2^32 are written in decimal, larger ones as 12 hex digits.
  if (authority < (uint64_t{1} << 32)) {
    at = std::to_chars(at, end, authority).ptr;
  } else {
    at += std::snprintf(at, static_cast<size_t>(end - at) + 1, "0x%012llX", static_cast<unsigned long long>(authority));
  }
  for (uint8_t i = 0; i < count; ++i) {
    uint32_t part = 0;
    // Copied because the SID may not be aligned for 32-bit reads. Parts 32 and 544 under authority
    // 5 give "S-1-5-32-544".
    std::memcpy(&part, bytes + 8 + 4 * i, sizeof part);
    *at++ = '-';
    at = std::to_chars(at, end, part).ptr;
  }
  const size_t length = static_cast<size_t>(at - text);
  char* out = static_cast<char*>(std::malloc(length + 1));
  if (out == nullptr) return Fail(8);
  // to_chars writes no terminator, so the length comes from the write position and the NUL is
  // added to the copy.
  std::memcpy(out, text, length);
  out[length] = '\0';
  *stringSid = out;
  return true;
}

// Matches the malloc in ConvertSidToStringSidA; null is accepted, and the null result means
// success.
void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace Platform
