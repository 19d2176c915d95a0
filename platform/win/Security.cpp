/*
 * Wraps the process, token, privilege and SID calls. Those that can be made to fail by a test ask
 * Faulted first, before they check arguments or reach the system; GetCurrentProcess, RevertToSelf
 * and LocalFree have no such check. A handle from OpenProcess can feed OpenProcessToken, whose
 * token in turn serves AdjustTokenPrivileges and ImpersonateLoggedOnUser. Failures show as false
 * or null, with the reason in the thread's last error.
 */
#include "platform/Security.h"

#include "platform/CallFaults.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

// The kit's structures are cast, not copied, so their sizes must match.
static_assert(sizeof(::LUID) == sizeof(LUID));
static_assert(sizeof(::TOKEN_PRIVILEGES) == sizeof(TOKEN_PRIVILEGES));
static_assert(sizeof(::FILETIME) == sizeof(FILETIME));

// A test's fault for the call, with its error set; false when the call is to go ahead.
bool Faulted(const char* call) {
  const uint32_t error = CallFaults::Check(call);
  if (error != 0) ::SetLastError(error);
  return error != 0;
}

}  // namespace

HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

HANDLE OpenProcess(uint32_t desiredAccess, bool inheritHandle, uint32_t processId) {
  if (Faulted("OpenProcess")) return nullptr;
  return ::OpenProcess(desiredAccess, inheritHandle, processId);
}

bool GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
  if (Faulted("GetProcessTimes")) return false;
  if (creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr || userTime == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return Win::Ok(::GetProcessTimes(process, reinterpret_cast<::FILETIME*>(creationTime),
                                   reinterpret_cast<::FILETIME*>(exitTime), reinterpret_cast<::FILETIME*>(kernelTime),
                                   reinterpret_cast<::FILETIME*>(userTime)));
}

bool OpenProcessToken(HANDLE process, uint32_t desiredAccess, HANDLE* token) {
  if (Faulted("OpenProcessToken")) return false;
  return Win::Ok(::OpenProcessToken(process, desiredAccess, token));
}

bool LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, LUID* luid) {
  if (Faulted("LookupPrivilegeValueW")) return false;
  return Win::Ok(::LookupPrivilegeValueW(Win::W(systemName), Win::W(name), reinterpret_cast<::LUID*>(luid)));
}

bool AdjustTokenPrivileges(HANDLE token, bool disableAll, const TOKEN_PRIVILEGES* newState,
                           uint32_t bufferLength, TOKEN_PRIVILEGES* previousState, uint32_t* returnLength) {
  if (Faulted("AdjustTokenPrivileges")) return false;
  DWORD length = 0;
  // True does not mean that every privilege was adjusted: the system then leaves
  // ERROR_NOT_ALL_ASSIGNED as the last error, so nothing that could change it may come between
  // this call and the return.
  const bool ok = ::AdjustTokenPrivileges(
      token, disableAll, reinterpret_cast<::TOKEN_PRIVILEGES*>(const_cast<TOKEN_PRIVILEGES*>(newState)),
      bufferLength, reinterpret_cast<::TOKEN_PRIVILEGES*>(previousState), returnLength != nullptr ? &length : nullptr);
  if (returnLength != nullptr) *returnLength = length;
  return ok;
}

bool ImpersonateLoggedOnUser(HANDLE token) {
  if (Faulted("ImpersonateLoggedOnUser")) return false;
  return Win::Ok(::ImpersonateLoggedOnUser(token));
}

// Acts on the calling thread, so it must run on the one that impersonated.
bool RevertToSelf() { return Win::Ok(::RevertToSelf()); }

bool ConvertSidToStringSidA(const void* sid, char** stringSid) {
  if (Faulted("ConvertSidToStringSidA")) return false;
  if (sid == nullptr || stringSid == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The system reads the SID before it checks it; the same checks first keep both backends alike.
  const auto* bytes = static_cast<const uint8_t*>(sid);
  // Byte 0 is the revision and byte 1 the count of sub-authorities: a SID that starts 1, 5 goes on
  // to the system, one that starts 1, 16 is refused. At least these two bytes must be readable.
  if (bytes[0] != 1 || bytes[1] > 15) {
    ::SetLastError(ERROR_INVALID_SID);
    return false;
  }
  // The system allocates the string, and the caller gives it back with LocalFree.
  return Win::Ok(::ConvertSidToStringSidA(const_cast<void*>(sid), stringSid));
}

void* LocalFree(void* memory) { return ::LocalFree(memory); }

}  // namespace Platform

