#include "hub/DriverConditionMachine.h"

#include <new>

#include "expr/Bytecode.h"
#include "expr/CastFunction.h"
#include "expr/IntersectFunction.h"
#include "expr/OperationFunction.h"
#include "expr/VirtualMachine.h"
#include "hub/DriverRecord.h"
#include "platform/ConditionMachine.h"

namespace Z::QB {
namespace {

// The run-time half of the hub's condition functions. The objects keep no state and no
// environment (case folding then takes the system's routines), so they live in static storage
// that is never torn down: an emulated driver may still run a condition while the process
// exits.
class Machine final : public Platform::IConditionMachine {
 public:
  uint32_t Prepare(uint8_t* code, uint64_t size) const override {
    if (const uint32_t status = Expr::VerifyBytecode(code, size)) return status;
    return Expr::Prepare(code, size);
  }

  uint32_t Run(const uint8_t* code, uint64_t size, const void* record, uint64_t recordSize,
               bool* truth) const override {
    *truth = false;
    const RecordBounds bounds{static_cast<const uint8_t*>(record), recordSize};
    const uintptr_t values = record != nullptr ? reinterpret_cast<uintptr_t>(&bounds) : 0;
    const Expr::FunctionEntry entries[] = {{const_cast<Expr::OperationFunction*>(&operation_), values},
                                           {const_cast<Expr::CastFunction*>(&cast_), 0},
                                           {const_cast<Expr::IntersectFunction*>(&intersect_), 0}};
    const Expr::RunContext table{nullptr, entries, static_cast<uint16_t>(std::size(entries))};
    Expr::StackValue stack[Expr::kStackSlots];
    Expr::StackValue result;
    const uint32_t status = Expr::Run(stack, Expr::kStackSlots, code, size, &table, &result);
    *truth = status == 0 && result.tag == Expr::kOpBool && Expr::Truth(result);
    return status;
  }

 private:
  Expr::OperationFunction operation_{nullptr};
  Expr::CastFunction cast_{nullptr};
  Expr::IntersectFunction intersect_{nullptr};
};

const Machine& TheMachine() {
  alignas(Machine) static unsigned char storage[sizeof(Machine)];
  static const Machine* machine = new (storage) Machine();
  return *machine;
}

// At load, before any driver can be reached.
const struct Installation {
  Installation() { InstallDriverConditionMachine(); }
} kInstallation;

}  // namespace

void InstallDriverConditionMachine() { Platform::InstallConditionMachine(&TheMachine()); }

}  // namespace Z::QB
