#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "platform/Time.h"

// Processes, their times, access tokens, privileges and impersonation in the shape of the
// Windows calls. The emulated process holds the privileges an administrator's process holds, all
// disabled until adjusted, and runs as "S-1-5-18"; so does the System process (id 4), created
// when the machine booted (platform/emu/BootTime.h); the other processes are those of the
// emulated process table (platform/emu/Processes.h), each with the SID text of its user.
namespace Platform {

enum : uint32_t {
  kSystemProcessId = 4,
  kProcessQueryInformation = 0x0400,
  kProcessQueryLimitedInformation = 0x1000,
  kTokenQuery = 0x0008,
  kTokenAdjustPrivileges = 0x0020,
  kTokenAllAccess = 0xF01FF,
  kSePrivilegeEnabled = 0x00000002,
};

struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
};

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  uint32_t Attributes;
};

// The one-privilege form the kit passes; PrivilegeCount says how many entries follow.
struct TOKEN_PRIVILEGES {
  uint32_t PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

// The pseudo handle that stands for the calling process.
HANDLE GetCurrentProcess();

// A handle of a live process; null with 87 for an id that names none (or one that has ended).
// The kit's own process is always there. `inheritHandle` must be false. CallFaults: "OpenProcess".
HANDLE OpenProcess(uint32_t desiredAccess, bool inheritHandle, uint32_t processId);
// The creation time, the exit time (zero: every process here lives) and the time spent in
// kernel and user mode (zero but for the kit's own process) of a process that OpenProcess
// opened. The System process and the table's processes were created at boot, the kit's own
// process when it started. False with 6 for a handle that is no process, 87 for a missing out
// place. CallFaults: "GetProcessTimes".
bool GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);
// The token of the calling process (GetCurrentProcess()) or of a process that OpenProcess
// opened. False with 6 for a handle that is no process, 87 for no access or no out place.
// CallFaults: "OpenProcessToken".
bool OpenProcessToken(HANDLE process, uint32_t desiredAccess, HANDLE* token);
// The local system only (systemName null). False with 1313 for a name that is no privilege.
// CallFaults: "LookupPrivilegeValueW".
bool LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, LUID* luid);
// Enables or disables the listed privileges of the calling process's token (disableAll
// disables every one). True also when some were not held, with 1300 left for GetLastError; 0
// otherwise. False with 5 without kTokenAdjustPrivileges or for another process's token, 6 for
// a handle that is not a token. Previous states are not reported here (pass null).
// CallFaults: "AdjustTokenPrivileges".
bool AdjustTokenPrivileges(HANDLE token, bool disableAll, const TOKEN_PRIVILEGES* newState,
                           uint32_t bufferLength, TOKEN_PRIVILEGES* previousState, uint32_t* returnLength);
// The calling thread runs as the token's user until RevertToSelf; false with 6 for a handle
// that is not a token. CallFaults: "ImpersonateLoggedOnUser".
bool ImpersonateLoggedOnUser(HANDLE token);
// The calling thread runs as the process's own user again; true also when it impersonated none.
bool RevertToSelf();

// The standard text of a binary SID ("S-1-5-21-..."): the revision, the 48-bit identifier
// authority (decimal below 2^32, else "0x" and 12 hexadecimal digits) and each 32-bit
// sub-authority in decimal. The text is allocated for the caller, who frees it with LocalFree.
// False with 1337 for a SID whose revision is not 1 or that claims more than 15 sub-authorities,
// 87 without a SID or an out place, 8 without memory; the SID must hold the bytes it claims.
// CallFaults: "ConvertSidToStringSidA".
bool ConvertSidToStringSidA(const void* sid, char** stringSid);
// Frees memory that a call of this layer allocated for its caller (null is allowed). Null on
// success, as on Windows.
void* LocalFree(void* memory);

}  // namespace Platform
