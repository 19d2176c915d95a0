#pragma once
#include <cstdint>

// The machine a filter driver evaluates the kit's conditions with. A condition's bytecode is
// the contract between the kit and its driver, so the emulated driver runs it on the kit's own
// verifier and virtual machine; the kit installs that machine here, which keeps platform/
// below the expression language. Without one installed the emulated driver matches nothing.
namespace Platform {

class IConditionMachine {
 public:
  virtual ~IConditionMachine() = default;

  // Checks bytecode as every keeper of it does (header, CRC-32, every instruction) and prepares
  // it to run where it lies, which it then must not leave. 0, or the failing check's status.
  virtual uint32_t Prepare(uint8_t* code, uint64_t size) const = 0;
  // Runs prepared code over a driver operation record of `recordSize` bytes (null: none),
  // offering only what a driver can answer: the operation's values, casts and intersections,
  // read within the record. 0 with *truth set when the result is the bool true; 2 when the code
  // calls anything else; any other status a run that failed (*truth false).
  virtual uint32_t Run(const uint8_t* code, uint64_t size, const void* record, uint64_t recordSize,
                       bool* truth) const = 0;
};

// Null takes the machine away. The machine must outlive every run.
void InstallConditionMachine(const IConditionMachine* machine);
// The machine in force, null when none is.
const IConditionMachine* ConditionMachine();

}  // namespace Platform
