// The machine the emulated driver runs the kit's conditions on: installed by the library itself,
// it checks bytecode as every keeper does and runs it over a driver record with the operation
// values, casts and intersections alone.
#include "hub/DriverConditionMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ConditionMachine.h"
#include "tests/support/DriverPolicies.h"
#include "tests/support/RecordBuilder.h"

namespace {

using TestSupport::RecordBuilder;
using TestSupport::TypedValue;

struct Outcome {
  uint32_t status;
  bool truth;
};

Outcome RunOver(const Platform::IConditionMachine& machine, std::vector<uint8_t> code, const void* record,
                uint64_t recordSize) {
  EXPECT_FALSE(code.empty()) << "the text compiles";
  EXPECT_EQ(machine.Prepare(code.data(), code.size()), 0u);
  Outcome out{0, true};
  out.status = machine.Run(code.data(), code.size(), record, recordSize, &out.truth);
  return out;
}

TEST(DriverConditionMachine, TheLibraryInstallsItAtLoad) { EXPECT_NE(Platform::ConditionMachine(), nullptr); }

TEST(DriverConditionMachine, RunsConditionsOverTheOperationsValuesAlone) {
  const Platform::IConditionMachine* machine = Platform::ConditionMachine();
  ASSERT_NE(machine, nullptr);
  TestSupport::Expressions compiler;
  const TestSupport::BuiltRecord record = RecordBuilder()
                                              .Class(1)
                                              .Id(2)
                                              .Pre()
                                              .Value(TypedValue::WString(u"C:\\Users\\a\\Secret\\plan.txt"))
                                              .Value(TypedValue::UInt32(5))
                                              .Value(TypedValue::String("plan.txt"))
                                              .Build();
  const struct {
    const char* text;
    uint32_t status;
    bool truth;
  } cases[] = {
      {"oprval(1) == 5", 0, true},
      {"oprval(1) == 6", 0, false},
      {"oprval(0) ### L\"**\\\\secret\\\\*\"", 0, true},
      {"uint8(oprval(1)) == uint8(5)", 0, true},                // a cast at run time
      {"intersect(oprval(2), [\"a.txt\", \"plan.txt\"])", 0, true},
      {"oprval_count() == 3", 0, true},
      {"oprval(7) == 1", 16, false},                            // past the values: a failed run
      {"oprval(1)", 0, false},                                  // not a bool
      {"prop(\"file.path\") === \"x\"", 2, false},              // the driver knows no process
  };
  for (const auto& c : cases) {
    const Outcome out = RunOver(*machine, compiler.Bytecode(c.text), record.Record(), record.Size());
    EXPECT_EQ(out.status, c.status) << c.text;
    EXPECT_EQ(out.truth, c.truth) << c.text;
  }
  // Without a record the values are missing, and a default stands in.
  EXPECT_EQ(RunOver(*machine, compiler.Bytecode("oprval(1, 9) == 9"), nullptr, 0).truth, true);
  // Values are read within the record's size: one that claims bytes it lacks reads as missing.
  EXPECT_EQ(RunOver(*machine, compiler.Bytecode("oprval(1, 9) == 9"), record.Record(), 170).truth, true);
}

TEST(DriverConditionMachine, RefusesBytecodeThatFailsItsChecks) {
  const Platform::IConditionMachine* machine = Platform::ConditionMachine();
  ASSERT_NE(machine, nullptr);
  TestSupport::Expressions compiler;
  std::vector<uint8_t> code = compiler.Bytecode("oprval(1) == 5");
  std::vector<uint8_t> damaged = code;
  damaged.back() ^= 0x40;  // the CRC no longer holds
  EXPECT_EQ(machine->Prepare(damaged.data(), damaged.size()), 16u);
  std::vector<uint8_t> shortened(code.begin(), code.begin() + 5);
  EXPECT_EQ(machine->Prepare(shortened.data(), shortened.size()), 16u);
  // A string array literal's entries become addresses where the code lies.
  std::vector<uint8_t> arrays = compiler.Bytecode("intersect(oprval(2), [\"a\", \"b\"])");
  EXPECT_EQ(machine->Prepare(arrays.data(), arrays.size()), 0u);
  EXPECT_NE(machine->Prepare(arrays.data(), arrays.size()), 0u) << "prepared code is no bytecode to prepare again";
}

}  // namespace
