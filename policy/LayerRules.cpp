/*
 * Registers the five layer facades with the SDK's class registry during static initialization,
 * pairing each class id with the factory of the LayerRules instantiation for that layer.
 */
#include "policy/LayerRules.h"

#include "sdk/ClassRegistry.h"

namespace Z::Policy {
namespace {

const SDK::ClassRegistration kHighPriority{HighPriorityRules::kClassId, &HighPriorityRules::Factory};
const SDK::ClassRegistration kPersistent{PersistentRules::kClassId, &PersistentRules::Factory};
const SDK::ClassRegistration kSDK{SDKRules::kClassId, &SDKRules::Factory};
const SDK::ClassRegistration kIntegrator{IntegratorRules::kClassId, &IntegratorRules::Factory};
const SDK::ClassRegistration kLowPriority{LowPriorityRules::kClassId, &LowPriorityRules::Factory};

}  // namespace
}  // namespace Z::Policy
