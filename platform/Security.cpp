#include "platform/Security.h"

#include <memory>
#include <string>

#include "platform/LastError.h"
#include "platform/MemoryStatus.h"
#include "platform/Threads.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/Processes.h"

namespace Platform {
namespace {

class ProcessObject : public Emu::KernelObject {
 public:
  ProcessObject(uint32_t pid, std::u16string user)
      : KernelObject(Emu::ObjectKind::Other), pid(pid), user(std::move(user)) {}
  const uint32_t pid;
  const std::u16string user;
};

class TokenObject : public Emu::KernelObject {
 public:
  explicit TokenObject(std::u16string user) : KernelObject(Emu::ObjectKind::Other), user(std::move(user)) {}
  const std::u16string user;
};

template <typename T>
std::shared_ptr<T> LookupOther(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Emu::HandleTable::Instance().Lookup(handle, Emu::ObjectKind::Other));
}

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace

HANDLE OpenProcess(uint32_t /*desiredAccess*/, bool inheritHandle, uint32_t processId) {
  if (inheritHandle) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::u16string user;
  if (processId == GetCurrentProcessId()) {
    user = Emu::kProcessUser;
  } else if (processId == 0 || !Emu::Processes::Instance().UserOf(processId, user)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  SetLastError(kErrorSuccess);
  return Emu::HandleTable::Instance().Insert(std::make_shared<ProcessObject>(processId, std::move(user)));
}

bool OpenProcessToken(HANDLE process, uint32_t /*desiredAccess*/, HANDLE* token) {
  if (token == nullptr) return Fail(kErrorInvalidParameter);
  *token = nullptr;
  std::u16string user;
  if (process == kCurrentProcess) {
    user = Emu::kProcessUser;
  } else if (const auto object = LookupOther<ProcessObject>(process)) {
    user = object->user;
  } else {
    return Fail(kErrorInvalidHandle);
  }
  if (const uint32_t error = Emu::Processes::Instance().OpenProcessTokenFailure()) return Fail(error);
  *token = Emu::HandleTable::Instance().Insert(std::make_shared<TokenObject>(std::move(user)));
  return true;
}

bool ImpersonateLoggedOnUser(HANDLE token) {
  const auto object = LookupOther<TokenObject>(token);
  if (!object) return Fail(kErrorInvalidHandle);
  if (const uint32_t error = Emu::Processes::Instance().ImpersonationFailure()) return Fail(error);
  Emu::Detail::SetImpersonatedUser(object->user);
  return true;
}

bool RevertToSelf() {
  Emu::Detail::SetImpersonatedUser({});
  return true;
}

}  // namespace Platform
