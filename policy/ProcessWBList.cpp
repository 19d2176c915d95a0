/*
 * Hands the hub's process starts to the allow/deny matching of the base class, and registers or
 * unregisters the interceptor with the hub under the name it is given.
 */
#include "policy/ProcessWBList.h"

#include "hub/IOperationManager.h"
#include "sdk/ClassRegistry.h"

namespace Z::Process {
namespace {

const SDK::ClassRegistration kRegistration{WBList::kClassId, &WBList::Factory};

}  // namespace

uint32_t WBList::Register(QB::IOperationManager* hub, const char* name) {
  return hub->RegisterProcessInterceptor(name);
}

uint32_t WBList::Unregister(QB::IOperationManager* hub, const char* name) {
  return hub->UnregisterProcessInterceptor(name);
}

// Neither the operation nor the blocking flag reaches Intercept, so the verdict cannot depend on
// them.
uint32_t WBList::OnProcessStart(QB::IOperation*, IObject* image, bool, uint32_t* mode, uint32_t* verdictResult,
                                uint32_t* verdictState, bool* triggerLog, bool* triggerEvent) {
  return Intercept(image, mode, verdictResult, verdictState, triggerLog, triggerEvent);
}

}  // namespace Z::Process
