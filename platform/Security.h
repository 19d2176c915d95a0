#pragma once
#include <cstdint>

#include "platform/Handle.h"

// Processes, their access tokens and impersonation, shaped like the Windows calls the kit
// makes. On Linux the processes are those of the emulated process table
// (platform/emu/Processes.h): each has an id and a user (a SID text); the kit's own process runs
// as "S-1-5-18". Failures set the Windows error number (platform/LastError.h).
namespace Platform {

enum : uint32_t {
  kProcessQueryInformation = 0x0400,
  kTokenQuery = 0x0008,
  kTokenAdjustPrivileges = 0x0020,
  kTokenAllAccess = 0x000F01FF,
};

// A handle of a live process; null with 87 for an id that names none (or one that has ended).
// The kit's own process is always there. `inheritHandle` must be false.
HANDLE OpenProcess(uint32_t desiredAccess, bool inheritHandle, uint32_t processId);
// The process's access token (kCurrentProcess for the kit's own); false with 6 for a handle that
// is not a process, 87 for a null out.
bool OpenProcessToken(HANDLE process, uint32_t desiredAccess, HANDLE* token);
// The calling thread runs as the token's user until RevertToSelf; false with 6 for a handle that
// is not a token.
bool ImpersonateLoggedOnUser(HANDLE token);
// The calling thread runs as the process's own user again; true also when it impersonated none.
bool RevertToSelf();

}  // namespace Platform
