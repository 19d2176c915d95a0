#include "platform/Security.h"

#include <memory>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/emu/ProcessToken.h"

namespace Platform {
namespace {

const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

bool Fails(const char* call) {
  const uint32_t error = CallFaults::Check(call);
  if (error == 0) return false;
  SetLastError(error);
  return true;
}

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcessPseudoHandle; }

bool OpenProcessToken(HANDLE process, uint32_t desiredAccess, HANDLE* token) {
  if (Fails("OpenProcessToken")) return false;
  if (token == nullptr || desiredAccess == 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (process != kCurrentProcessPseudoHandle) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *token = Emu::HandleTable::Instance().Insert(std::make_shared<Emu::TokenObject>(desiredAccess));
  return true;
}

bool LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, LUID* luid) {
  if (Fails("LookupPrivilegeValueW")) return false;
  if (name == nullptr || luid == nullptr || (systemName != nullptr && *systemName != 0)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const uint32_t number = Emu::ProcessToken::PrivilegeNumber(name);
  if (number == 0) {
    SetLastError(kErrorNoSuchPrivilege);
    return false;
  }
  *luid = LUID{number, 0};
  return true;
}

bool AdjustTokenPrivileges(HANDLE token, bool disableAll, const TOKEN_PRIVILEGES* newState,
                           uint32_t /*bufferLength*/, TOKEN_PRIVILEGES* /*previousState*/,
                           uint32_t* /*returnLength*/) {
  if (Fails("AdjustTokenPrivileges")) return false;
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::TokenObject>(token, Emu::ObjectKind::Token);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if ((object->Access() & kTokenAdjustPrivileges) == 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  Emu::ProcessToken& process = Emu::ProcessToken::Instance();
  if (disableAll) {
    process.DisableAll();
    SetLastError(kErrorSuccess);
    return true;
  }
  if (newState == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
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

}  // namespace Platform
