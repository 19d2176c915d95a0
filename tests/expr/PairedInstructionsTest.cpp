// Run carries out instructions that usually go together in one step (a number literal with the
// comparison or arithmetic behind it, a call with the literal comparison on its value, a bool
// with the skip, && or || behind it); RunSwitched takes every instruction on its own. Both must
// give the same status and the same value for every program, and the value the language defines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expr/VirtualMachine.h"
#include "tests/expr/ExprTestSupport.h"
#include "tests/expr/GoldenPrograms.h"
#include "tests/support/Hex.h"

namespace {

using Z::Expr::RunContext;
using Z::Expr::StackValue;
using ZTest::CallFunction;
using ZTest::CallRow;
using ZTest::NanoEnv;

struct Outcome {
  uint32_t status;
  StackValue value;
};

// The buffer run both ways, each on a stack of its own; the two outcomes must be the same.
Outcome RunBoth(const std::vector<uint8_t>& bytes, const RunContext* context, uint64_t capacity,
                const std::string& what) {
  std::vector<StackValue> threadedStack(Z::Expr::kStackSlots);
  std::vector<StackValue> switchedStack(Z::Expr::kStackSlots);
  Outcome threaded{0, StackValue{0xEE, 0xEE, nullptr}};
  Outcome switched = threaded;
  threaded.status =
      Z::Expr::Run(threadedStack.data(), capacity, bytes.data(), bytes.size(), context, &threaded.value);
  switched.status =
      Z::Expr::RunSwitched(switchedStack.data(), capacity, bytes.data(), bytes.size(), context, &switched.value);
  EXPECT_EQ(threaded.status, switched.status) << what;
  EXPECT_EQ(threaded.value.tag, switched.value.tag) << what;
  EXPECT_EQ(threaded.value.value, switched.value.value) << what;
  EXPECT_EQ(threaded.value.data, switched.value.data) << what;
  return threaded;
}

// Sums its integer arguments; 0 for none.
uint32_t Sum(const StackValue* arguments, uint8_t count, uint64_t, StackValue* result) {
  uint64_t sum = 0;
  for (uint8_t i = 0; i < count; ++i) sum += Z::Expr::WidenInteger(arguments[i]);
  *result = Z::Expr::Int64Value(sum);
  return 0;
}
uint32_t First(const StackValue* arguments, uint8_t, uint64_t, StackValue* result) {
  *result = arguments[0];
  return 0;
}
uint32_t Yes(const StackValue*, uint8_t, uint64_t, StackValue* result) {
  *result = Z::Expr::BoolValue(true);
  return 0;
}
uint32_t Fails(const StackValue*, uint8_t, uint64_t, StackValue*) { return 7; }
uint32_t Refuses(const StackValue*, uint8_t, uint64_t, StackValue*) { return 2; }
uint32_t ClaimsWithoutValue(const StackValue*, uint8_t, uint64_t, StackValue*) { return 0; }

// The golden programs' own functions, run: f sums, g and oprval give their first argument.
constexpr CallRow kGoldenRows[] = {
    {"f", 1, 0, 255, Sum}, {"g", 0x1234, 1, 2, First}, {"oprval", 33, 1, 2, First}};

TEST(PairedInstructions, GoldenProgramsRunAlike) {
  CallFunction functions(kGoldenRows, std::size(kGoldenRows));
  const Z::Expr::FunctionEntry entries[] = {{&functions, 0}};
  const RunContext context{nullptr, entries, 1};
  for (const ZTest::GoldenProgram& row : ZTest::kGoldenPrograms) {
    std::vector<uint8_t> bytes = ZTest::Hex(row.bytes);
    ASSERT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 0u) << row.text;
    RunBoth(bytes, &context, Z::Expr::kStackSlots, row.text);
  }
}

// The typed values of CallFunction.h, and behind them in a second entry yes() (true), counted,
// and three functions of one argument that end the run (7), take no call (2), or take it
// without a value.
class Conditions : public testing::Test {
 protected:
  Outcome Run(const std::string& text, uint64_t capacity = Z::Expr::kStackSlots) {
    const ZTest::Compiled compiled = ZTest::CompileText(text, env_.get(), entries_, 2);
    EXPECT_EQ(compiled.status, 0u) << text << ": " << compiled.message;
    std::vector<uint8_t> bytes = compiled.bytes;
    EXPECT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 0u) << text;
    const RunContext context{env_.get(), entries_, 2};
    return RunBoth(bytes, &context, capacity, text);
  }

  NanoEnv env_;
  CallFunction values_{ZTest::kValueRows, std::size(ZTest::kValueRows)};
  static constexpr CallRow kYes[] = {{"yes", 212, 0, 0, Yes},
                                     {"fails", 213, 1, 1, Fails},
                                     {"refuses", 214, 1, 1, Refuses},
                                     {"claims", 215, 1, 1, ClaimsWithoutValue}};
  CallFunction yes_{kYes, std::size(kYes)};
  const Z::Expr::FunctionEntry entries_[2] = {{&values_, 0}, {&yes_, 0}};
};

TEST_F(Conditions, PairsGiveWhatTheLanguageDefines) {
  struct Case {
    const char* text;
    uint32_t tag;
    uint64_t value;
  };
  constexpr uint32_t kBool = Z::Expr::kOpBool;
  constexpr uint32_t kInt64 = Z::Expr::kOpInt64;
  const Case cases[] = {
      // A value and a literal behind it, compared: each pair of types as the integer rules read it.
      {"i64(5) == 5", kBool, 1},
      {"i64(5) != 5", kBool, 0},
      {"5 == 5", kBool, 1},
      {"i8(-1) == 18446744073709551615", kBool, 1},  // the same 64-bit pattern
      {"i32(-1) > 2147483648", kBool, 1},            // an int32 beside a uint64 reads as unsigned
      {"i8(-1) > 2147483648", kBool, 0},             // an int8 beside a uint64 reads as signed
      {"i16(-1) >= 2147483648", kBool, 0},
      {"i64(-1) < 2147483648", kBool, 1},
      {"u64(18446744073709551615) > 5", kBool, 0},   // a uint64 left of an int64 reads as signed
      {"u64(18446744073709551615) > 2147483648", kBool, 1},
      {"u32(4000000000) >= 4000000000", kBool, 1},
      {"u8(256) == 0", kBool, 1},                    // cut to the type's width
      {"u16(65535) <= 65534", kBool, 0},
      {"i16(-5) < -4", kBool, 1},
      {"i64(5) > 5", kBool, 0},
      {"i64(5) < 5", kBool, 0},
      {"i64(5) >= 5", kBool, 1},
      {"i64(5) <= 5", kBool, 1},
      {"5 > 4", kBool, 1},
      {"4 >= 5", kBool, 0},
      // Pairs no comparison takes give false, the negated forms as well.
      {"ch(97) == 97", kBool, 0},
      {"ch(97) != 97", kBool, 0},
      {"wc(65) > 1", kBool, 0},
      {"\"a\" != 5", kBool, 0},
      {"none() == 5", kBool, 0},
      {"none() != 5", kBool, 0},
      {"true == 1", kBool, 0},
      {"(1 == 1) != 1", kBool, 0},
      // A value and a literal behind it, added, subtracted, masked.
      {"u32(4000000000) & 4294967295", kInt64, 4000000000},
      {"i8(-2) + 1", kInt64, ~uint64_t{0}},
      {"i16(-5) - 3", kInt64, static_cast<uint64_t>(-8)},
      {"u64(18446744073709551615) | 1", kInt64, ~uint64_t{0}},
      {"(i64(36) & 4) != 0", kBool, 1},
      // Arithmetic gives an int64, which reads a uint64 literal beside it as signed.
      {"u64(5) + 0 > 18446744073709551615", kBool, 1},
      {"(i64(18446744073709551615) | 0) == 18446744073709551615", kBool, 1},
      {"i64(18446744073709551615) + 0 < 18446744073709551615", kBool, 0},
      {"\"a\" + 1", kInt64, 0},
      {"none() & 1", kInt64, 0},
      {"1 + 2 * 3 - 4", kInt64, 3},
      // Skips, && and || behind a bool made just before.
      {"i64(5) == 5 && i64(1) < 2", kBool, 1},
      {"i64(5) != 5 && i64(1) < 2", kBool, 0},
      {"i64(5) != 5 || i64(3) >= 3", kBool, 1},
      {"i64(5) == 5 || i64(3) >= 3", kBool, 1},
      {"1 == 1 && 2 == 2 && 3 != 3", kBool, 0},
      {"true && i64(5) == 5", kBool, 1},
      {"false || i64(5) == 4", kBool, 0},
      {"i64(5) == 5 && 3", kBool, 0},
      {"!(i64(1) == 2) && !false", kBool, 1},
      {"(\"ab\" == \"ab\") && (L\"x\" ### L\"X\")", kBool, 1},
      {"i64(1) == 1 == true", kBool, 1},
  };
  for (const Case& c : cases) {
    const Outcome run = Run(c.text);
    EXPECT_EQ(run.status, 0u) << c.text;
    EXPECT_EQ(run.value.tag, c.tag) << c.text;
    EXPECT_EQ(run.value.value, c.value) << c.text;
  }
}

// A pair that would fail as two instructions fails the same way, with the same status.
TEST_F(Conditions, PairsFailAsTheirInstructionsWould) {
  struct Case {
    const char* text;
    uint64_t capacity;
    uint32_t status;
  };
  const Case cases[] = {
      {"5 && true", Z::Expr::kStackSlots, 16},       // the skip finds an int64
      {"i64(5) && true", Z::Expr::kStackSlots, 16},
      {"3 || i64(5) == 5", Z::Expr::kStackSlots, 16},
      {"none() || true", Z::Expr::kStackSlots, 16},  // a value of tag 0 is no bool
      // The literal behind a value needs a slot of its own, even where the pair takes it in place.
      {"1 == 5", 2, 10},
      {"1 == 5", 3, 0},
      {"i64(1) == 5", 2, 10},
      {"i64(1) == 5", 3, 0},
      {"i64(1) + 2", 2, 10},
      {"i64(1) & 2", 3, 0},
      {"(i64(36) & 4) != 0", 2, 10},
      {"(i64(36) & 4) != 0", 3, 0},
      {"i64(2)", 1, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.text, c.capacity).status, c.status) << c.text << " with " << c.capacity << " slots";
  }
}

// A call whose one argument is a literal, with a literal comparison or arithmetic behind it:
// the function's answer decides as it does for the instructions one by one, and code that ends
// inside the pair is refused.
TEST_F(Conditions, LiteralArgumentCallsEndAsTheirFunctionsAnswer) {
  struct Case {
    const char* text;
    uint32_t status;
    uint32_t tag;
    uint64_t value;
  };
  constexpr uint32_t kBool = Z::Expr::kOpBool;
  const Case cases[] = {
      {"fails(1) == 5", 7, 0, 0},
      {"fails(1) + 5", 7, 0, 0},
      {"refuses(1) == 5", 2, 0, 0},
      {"claims(1) == 5", 0, kBool, 0},
      {"claims(1) != 5", 0, kBool, 0},
      {"claims(1) + 5", 0, Z::Expr::kOpInt64, 0},
      {"i64(7) + 1 == 8", 0, kBool, 1},
      {"u8(300) - 45 == -1", 0, kBool, 1},
      {"i64(3) == 3 && fails(2) == 2", 7, 0, 0},
      {"i64(3) != 3 && fails(2) == 2", 0, kBool, 0},
  };
  for (const Case& c : cases) {
    const Outcome run = Run(c.text);
    EXPECT_EQ(run.status, c.status) << c.text;
    if (run.status != 0) continue;
    EXPECT_EQ(run.value.tag, c.tag) << c.text;
    EXPECT_EQ(run.value.value, c.value) << c.text;
  }
  // i64(1) == 5 cut short: before the comparison, inside its literal, and inside the call.
  const std::string whole = "01 00 00 00 00 00 00 67 01 00 00 00 00 00 00 00 ff cf 00 01 67 05 00 00 00 00 00 00 00";
  const RunContext context{env_.get(), entries_, 2};
  for (const size_t cut : {0u, 3u, 8u, 10u}) {
    std::vector<uint8_t> bytes = ZTest::Hex(whole);
    bytes.resize(bytes.size() - cut);
    EXPECT_EQ(RunBoth(bytes, &context, Z::Expr::kStackSlots, "cut by " + std::to_string(cut)).status, 16u) << cut;
  }
}

// Only the call the short circuit reaches is made.
TEST_F(Conditions, PairedSkipsPassOverTheCallsBehindThem) {
  struct Case {
    const char* text;
    uint64_t value;
    uint64_t calls;
  };
  const Case cases[] = {
      {"i64(5) != 5 && yes()", 0, 0}, {"i64(5) == 5 && yes()", 1, 1}, {"i64(5) == 5 || yes()", 1, 0},
      {"5 != 5 && yes() && yes()", 0, 0}, {"true && 1 == 2 || yes()", 1, 1},
      {"yes() && i64(2) > 1 && yes()", 1, 2},
  };
  for (const Case& c : cases) {
    yes_.calls = 0;
    const Outcome run = Run(c.text);
    ASSERT_EQ(run.status, 0u) << c.text;
    EXPECT_EQ(run.value.value, c.value) << c.text;
    // Each form ran the program once.
    EXPECT_EQ(yes_.calls.load(), 2 * c.calls) << c.text;
  }
}

// Each opcode at the start of the code, on nothing and on one or two values, with operand bytes
// behind it: the threaded form's table of handlers sends every opcode where the switch does.
TEST(PairedInstructions, EveryOpcodeIsDispatchedAlike) {
  const std::string prefixes[] = {"", "67 01 00 00 00 00 00 00 00", "60 01 67 02 00 00 00 00 00 00 00"};
  const std::string operands = "04 00 61 62 63 00 00 00 00 00 00 00 00 00 00 00 0A";
  for (const std::string& prefix : prefixes) {
    for (uint32_t op = 0; op < 256; ++op) {
      std::vector<uint8_t> bytes = {1, 0, 0, 0, 0, 0, 0};
      const std::vector<uint8_t> before = ZTest::Hex(prefix);
      bytes.insert(bytes.end(), before.begin(), before.end());
      bytes.push_back(static_cast<uint8_t>(op));
      const std::vector<uint8_t> after = ZTest::Hex(operands);
      bytes.insert(bytes.end(), after.begin(), after.end());
      RunBoth(bytes, nullptr, Z::Expr::kStackSlots, prefix + " then opcode " + std::to_string(op));
    }
  }
}

}  // namespace
