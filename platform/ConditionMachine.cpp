/*
 * Holds the one installed machine; the release store pairs with the acquire load, so a reader sees
 * a fully built object.
 */
#include "platform/ConditionMachine.h"

#include <atomic>

namespace Platform {
namespace {
std::atomic<const IConditionMachine*> gMachine{nullptr};
}  // namespace

void InstallConditionMachine(const IConditionMachine* machine) { gMachine.store(machine, std::memory_order_release); }

const IConditionMachine* ConditionMachine() { return gMachine.load(std::memory_order_acquire); }

}  // namespace Platform
