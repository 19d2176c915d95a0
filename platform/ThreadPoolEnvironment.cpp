#include "platform/ThreadPool.h"

// The environment record is the kit's own on both backends: only the objects made from it
// belong to a pool.
namespace Platform {

void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON environment) { *environment = TP_CALLBACK_ENVIRON{}; }

void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON) {}

void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON environment, PTP_POOL pool) { environment->Pool = pool; }

void SetThreadpoolCallbackCleanupGroup(PTP_CALLBACK_ENVIRON environment, PTP_CLEANUP_GROUP group,
                                       PTP_CLEANUP_GROUP_CANCEL_CALLBACK cancelCallback) {
  environment->CleanupGroup = group;
  environment->CleanupGroupCancelCallback = cancelCallback;
}

void SetThreadpoolCallbackRunsLong(PTP_CALLBACK_ENVIRON environment) {
  environment->Flags |= kTpCallbackLongFunction;
}

void SetThreadpoolCallbackPriority(PTP_CALLBACK_ENVIRON environment, TP_CALLBACK_PRIORITY priority) {
  environment->CallbackPriority = priority;
}

}  // namespace Platform
