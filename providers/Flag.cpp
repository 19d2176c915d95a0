/*
 * Answers GetProps by testing only whether the owner offers a property collection; the temporary
 * holder releases that reference before returning.
 */
#include "providers/Flag.h"

#include "providers/Held.h"
#include "sdk/ClassRegistry.h"
#include "values/IProps.h"

namespace Z::PropsProvider {
namespace {

const SDK::ClassRegistration kRegistration{Flag::kClassId, &Flag::Factory};

}  // namespace

uint32_t Flag::GetProps(IObject* owner, void*) {
  return Held<Props::IProps>::From(owner) ? 0 : 16;
}

}  // namespace Z::PropsProvider
