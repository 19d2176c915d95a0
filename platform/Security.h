#pragma once
#include <cstdint>

#include "platform/Handle.h"

// Process tokens and privileges in the shape of the Windows calls. The emulated process holds
// the privileges an administrator's process holds, all disabled until adjusted.
namespace Platform {

enum : uint32_t {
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

// Only the calling process's token (GetCurrentProcess()). False with 6 for another process
// handle, 87 for no access or no out place. CallFaults: "OpenProcessToken".
bool OpenProcessToken(HANDLE process, uint32_t desiredAccess, HANDLE* token);
// The local system only (systemName null). False with 1313 for a name that is no privilege.
// CallFaults: "LookupPrivilegeValueW".
bool LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, LUID* luid);
// Enables or disables the listed privileges (disableAll disables every one). True also when
// some were not held, with 1300 left for GetLastError; 0 otherwise. False with 5 without
// kTokenAdjustPrivileges, 6 for a handle that is not a token. Previous states are not
// reported here (pass null). CallFaults: "AdjustTokenPrivileges".
bool AdjustTokenPrivileges(HANDLE token, bool disableAll, const TOKEN_PRIVILEGES* newState,
                           uint32_t bufferLength, TOKEN_PRIVILEGES* previousState, uint32_t* returnLength);

}  // namespace Platform
