// What every operator gives for every kind of operand pair, each case compiled from its text
// and run on the virtual machine. i8(...) to u64(...), ch(...), wc(...) and none() make typed
// values at run time (tests/support/CallFunction.h); number literals are int64 up to
// 0x7FFFFFFF and uint64 above.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "expr/Operators.h"
#include "platform/emu/SystemModules.h"
#include "tests/expr/ExprTestSupport.h"

namespace {

using Z::Expr::StackValue;
using ZTest::NanoEnv;

struct OperatorCase {
  const char* text;
  uint32_t tag;
  uint64_t value;
};

constexpr OperatorCase Bool(const char* text, bool value) { return {text, Z::Expr::kOpBool, value ? 1u : 0u}; }
constexpr OperatorCase Int(const char* text, int64_t value) {
  return {text, Z::Expr::kOpInt64, static_cast<uint64_t>(value)};
}

void ExpectCases(const OperatorCase* cases, size_t count) {
  NanoEnv env;
  for (size_t i = 0; i < count; ++i) {
    const OperatorCase& c = cases[i];
    const ZTest::Evaluated run = ZTest::Evaluate(c.text, env.get());
    ASSERT_EQ(run.status, 0u) << c.text;
    EXPECT_EQ(run.value.tag, c.tag) << c.text;
    EXPECT_EQ(run.value.value, c.value) << c.text;
  }
}

TEST(Operators, UnaryOperatorsTakeBoolsOrIntegersAndGiveDefaultsOtherwise) {
  const OperatorCase cases[] = {
      Bool("!true", false), Bool("!false", true), Bool("!1", false), Bool("!'a'", false),
      Bool("!\"\"", false), Bool("!none()", false),
      Int("~0", -1), Int("~u8(1)", -2), Int("~i8(-1)", 0), Int("~u32(4294967295)", -4294967296),
      Int("~true", 0), Int("~L'a'", 0), Int("~[1]", 0),
      Int("-5", -5), Int("-i8(-128)", 128), Int("-u8(255)", -255), Int("-u64(1)", -1),
      Int("-9223372036854775808", INT64_MIN), Int("-true", 0), Int("-\"1\"", 0), Int("-none()", 0),
      // Unary plus is dropped by the compiler; the value keeps its own type.
      {"+u8(7)", Z::Expr::kOpUInt8, 7},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(Operators, NumberOperatorsWidenEachSideByItsTypeAndGiveInt64) {
  const OperatorCase cases[] = {
      Int("6 * 7", 42), Int("u8(200) * u8(2)", 400), Int("i8(-2) * u64(3)", -6),
      Int("18446744073709551615 * 2", -2), Int("1 + 2", 3), Int("i8(-1) + u8(1)", 0),
      Int("18446744073709551615 + 1", 0), Int("5 - 7", -2), Int("u16(0) - u32(1)", -1),
      // Signed 64-bit division truncating toward zero; a uint64 from 2^63 up is negative.
      Int("-7 / 2", -3), Int("-7 % 2", -1), Int("7 % -2", 1), Int("7 / -2", -3),
      Int("18446744073709551615 / 2", 0), Int("u32(4294967295) / -1", -4294967295),
      Int("5 / 0", 0), Int("5 % 0", 0), Int("9223372036854775808 / -1", 0), Int("9223372036854775808 % -1", 0),
      Int("i8(-128) / i8(-1)", 128),
      Int("12 & 10", 8), Int("12 ^ 10", 6), Int("12 | 10", 14), Int("i8(-1) & 255", 255),
      Int("u8(255) & i8(-1)", 255), Int("i16(-1) ^ u16(65535)", -65536),
      // Shift counts are taken modulo 64; >> copies the sign of the widened left value.
      Int("1 << 65", 2), Int("1 << 63", INT64_MIN), Int("1 << -1", INT64_MIN), Int("-8 >> 1", -4),
      Int("18446744073709551615 >> 1", -1), Int("u32(4294967295) >> 1", 0x7FFFFFFF), Int("i32(-1) >> 60", -1),
      Int("9223372036854775808 >> 63", -1),
      // Anything but two integers: int64 0.
      Int("true * 1", 0), Int("'a' + 1", 0), Int("L'a' - 1", 0), Int("\"a\" + \"b\"", 0), Int("`01` | 1", 0),
      Int("[1] + 1", 0), Int("none() + 1", 0), Int("1 << none()", 0), Int("7 / true", 0),
  };
  ExpectCases(cases, std::size(cases));
}

TEST(Operators, LogicalOperatorsTakeTwoBools) {
  const OperatorCase cases[] = {
      Bool("true && true", true), Bool("true && false", false), Bool("false && true", false),
      Bool("false || true", true), Bool("false || false", false), Bool("true || false", true),
      Bool("true and false or true", true),
      // The right side is not a bool: the default, also when the left side decides nothing.
      Bool("true && 1", false), Bool("false || 1", false), Bool("true && none()", false),
  };
  ExpectCases(cases, std::size(cases));
}

TEST(Operators, ComparisonsOfBoolsCharsTextsAndBlobs) {
  const OperatorCase cases[] = {
      Bool("true == true", true), Bool("true == false", false), Bool("true != false", true),
      Bool("true > false", true), Bool("false < true", true), Bool("true < false", false),
      Bool("true >= true", true), Bool("false <= true", true),
      // Chars compare as signed bytes, wchars as unsigned units (L'\XE9' is U+FFFD).
      Bool("'a' == 'a'", true), Bool("'a' < 'b'", true), Bool("'\\X80' < 'a'", true), Bool("ch(200) > 'a'", false),
      Bool("L'a' < L'b'", true), Bool("L'\\XE9' > L'a'", true), Bool("wc(65535) > wc(1)", true),
      Bool("L'a' == L'a'", true),
      // Strings and wstrings know only ==, comparing lengths and the texts up to a NUL.
      Bool("\"ab\" == \"ab\"", true), Bool("\"ab\" == \"abc\"", false), Bool("\"ab\" != \"abc\"", true),
      Bool("\"ab\" != \"ab\"", false), Bool("\"a\\X00b\" == \"a\\X00c\"", true), Bool("\"a\\X00\" == \"a\"", false),
      Bool("\"b\" > \"a\"", false), Bool("\"a\" < \"b\"", false), Bool("\"b\" >= \"a\"", false),
      Bool("\"a\" <= \"b\"", false), Bool("\"a\" >= \"a\"", false), Bool("L\"a\" <= L\"a\"", false), Bool("L\"ab\" == L\"ab\"", true), Bool("L\"ab\" != L\"aB\"", true),
      Bool("L\"b\" > L\"a\"", false), Bool("\"\" == \"\"", true),
      // Blobs: equal bytes and lengths; order by unsigned bytes, then the shorter first.
      Bool("`01` == `01`", true), Bool("`0100` == `01`", false), Bool("`01` < `0100`", true),
      Bool("`02` > `0100`", true), Bool("`ff` > `01`", true), Bool("`0100` >= `01`", true),
      Bool("`01` <= `01`", true), Bool("`` < `00`", true), Bool("`` == ``", true),
  };
  ExpectCases(cases, std::size(cases));
}

TEST(Operators, PairsThatNoComparisonTakesAreFalseForTheNegatedFormsToo) {
  const OperatorCase cases[] = {
      Bool("1 == true", false), Bool("1 != true", false), Bool("'a' == 97", false), Bool("'a' != 97", false),
      Bool("'a' == L'a'", false), Bool("L'a' == 97", false), Bool("\"ab\" == L\"ab\"", false),
      Bool("\"ab\" != L\"ab\"", false), Bool("\"1\" != 1", false), Bool("`31` == \"1\"", false),
      Bool("[1, 2] == [1, 2]", false), Bool("[1] != [2]", false), Bool("[\"a\"] == [\"a\"]", false),
      Bool("none() == none()", false), Bool("none() != 1", false), Bool("none() >= none()", false),
      Bool("1 <= none()", false), Bool("true > 0", false), Bool("'a' >= L'a'", false),
  };
  ExpectCases(cases, std::size(cases));
}

TEST(Operators, IntegerEqualityComparesWidenedBitPatterns) {
  const OperatorCase cases[] = {
      Bool("i8(-1) == 18446744073709551615", true), Bool("-1 == 18446744073709551615", true),
      Bool("18446744073709551615 == i32(-1)", true), Bool("i8(-1) != 18446744073709551615", false),
      Bool("u8(255) == i8(-1)", false), Bool("i16(-1) == u16(65535)", false),
      Bool("i32(-1) == u32(4294967295)", false), Bool("u32(4294967295) == 4294967295", true),
      Bool("i8(5) == u64(5)", true), Bool("u16(7) != i64(7)", false),
  };
  ExpectCases(cases, std::size(cases));
}

// The ordering the driver uses too: mathematical, except for some pairs with a uint64.
TEST(Operators, IntegerOrderingIsAsymmetricForUInt64Pairs) {
  const OperatorCase cases[] = {
      // int8, int16, int64 left of a uint64: both read as signed.
      Bool("i8(0) < 9223372036854775808", false), Bool("i8(0) > 9223372036854775808", true),
      Bool("i16(0) > 9223372036854775808", true), Bool("0 > 9223372036854775808", true),
      Bool("i16(-2) < 18446744073709551615", true),
      // int32 left of a uint64: both read as unsigned, so -1 is the largest.
      Bool("i32(-1) > u64(5)", true), Bool("i32(0) < 9223372036854775808", true), Bool("i32(-1) <= u64(5)", false),
      // uint64 left of an int8, int16 or int32: unsigned.
      Bool("u64(5) > i8(-1)", false), Bool("u64(5) > i16(-1)", false), Bool("u64(5) > i32(-1)", false),
      Bool("u64(5) < i8(-1)", true), Bool("9223372036854775808 > i8(0)", true),
      // uint64 left of an int64: signed.
      Bool("9223372036854775808 < 0", true), Bool("u64(5) > -1", true), Bool("18446744073709551615 < 0", true),
      // uint64 with unsigned types, and every pair without a uint64: mathematical.
      Bool("18446744073709551615 > u32(1)", true), Bool("u8(1) < 18446744073709551615", true),
      Bool("u32(4294967295) > i32(-1)", true), Bool("i8(-1) < u8(0)", true), Bool("u16(65535) > i16(-1)", true),
      Bool("i64(-1) < u32(0)", true), Bool("u32(5) >= i8(-3)", true),
      // An int64 against a uint32 in all six comparisons.
      Bool("5 == u32(5)", true), Bool("5 != u32(5)", false), Bool("5 > u32(4)", true), Bool("5 < u32(6)", true),
      Bool("5 >= u32(5)", true), Bool("5 <= u32(5)", true), Bool("-1 < u32(4294967295)", true),
  };
  ExpectCases(cases, std::size(cases));
}

TEST(Operators, CaseBlindEqualityTakesCharsAndTextsOnly) {
  const OperatorCase cases[] = {
      Bool("'a' === 'A'", true), Bool("'a' !== 'B'", true), Bool("'\\XE9' === '\\XC9'", true),
      Bool("'\\XFF' === '\\X9F'", true), Bool("L'a' === L'A'", true), Bool("wc(1046) === wc(1078)", true),
      Bool("\"ABC\" === \"abc\"", true), Bool("\"ABC\" === \"abcd\"", false), Bool("\"ABC\" !== \"abd\"", true),
      Bool("\"ABC\" !== \"abc\"", false), Bool("\"a\\X9Ab\" === \"A\\X8AB\"", true),
      Bool("L\"\\XC3\\XA9t\\XC3\\XA9\" === L\"\\XC3\\X89T\\XC3\\X89\"", true),
      Bool("L\"Stra\\XC3\\X9Fe\" === L\"STRASSE\"", false), Bool("L\"x\" !== L\"X\"", false),
      // Numbers, mixed kinds and blobs are not taken: false either way.
      Bool("1 === 1", false), Bool("1 !== 2", false), Bool("'a' === \"a\"", false), Bool("\"a\" !== L\"a\"", false),
      Bool("`01` === `01`", false), Bool("true === true", false), Bool("none() !== none()", false),
  };
  ExpectCases(cases, std::size(cases));
}

TEST(Operators, WildcardOperatorsMatchTheLeftTextAgainstTheRightPattern) {
  const OperatorCase cases[] = {
      Bool("\"ABC\" ## \"a*\"", false), Bool("\"ABC\" ### \"a*\"", true), Bool("\"ABC\" !# \"a*\"", true),
      Bool("\"ABC\" !## \"a*\"", false), Bool("\"abc\" ## \"a?c\"", true), Bool("\"a*c\" ## \"a&*c\"", true),
      Bool("\"abc\" ## \"a&*c\"", false), Bool("\"C:\\\\dir\\\\f\" ## \"C:\\\\*\"", false),
      Bool("\"C:\\\\dir\\\\f\" ## \"C:\\\\**\"", true), Bool("\"C:\\\\dir\\\\\" ## \"C:\\\\*\"", true),
      Bool("L\"ABC\" ## L\"A?C\"", true), Bool("L\"ABC\" ### L\"a*\"", true), Bool("L\"ABC\" ## L\"a*\"", false),
      Bool("L\"ABC\" !## L\"x*\"", true), Bool("L\"C:\\\\dir\\\\f\" ## L\"C:\\\\*\"", false),
      Bool("L\"C:\\\\dir\\\\f\" ### L\"c:\\\\**\\\\F\"", true),
      // An empty text matches nothing, not even "**".
      Bool("\"\" ## \"**\"", false), Bool("\"\" ### \"*\"", false), Bool("L\"\" ## L\"**\"", false),
      Bool("\"\" !# \"**\"", true), Bool("\"x\" ## \"**\"", true),
      // Both sides must be strings or both wstrings.
      Bool("\"abc\" ## L\"a*\"", false), Bool("\"abc\" !# L\"a*\"", false), Bool("1 ## 1", false),
      Bool("'a' ### 'a'", false), Bool("[\"a\"] ## \"*\"", false), Bool("none() !## \"*\"", false),
  };
  ExpectCases(cases, std::size(cases));
}

// Every pair of value kinds against every comparison: a pair a comparison takes makes exactly
// one of it and its negation true; a pair it does not take makes both false.
TEST(Operators, EveryPairOfKindsIsTakenOnlyByTheOperatorsThatAcceptIt) {
  enum Kind { kBool, kInteger, kChar, kWChar, kString, kWString, kBlob, kArray, kNone };
  struct Operand {
    const char* text;
    Kind kind;
  };
  const Operand operands[] = {
      {"true", kBool},      {"i8(1)", kInteger},   {"u8(2)", kInteger},   {"i16(3)", kInteger},
      {"u16(4)", kInteger}, {"i32(5)", kInteger},  {"u32(6)", kInteger},  {"7", kInteger},
      {"u64(8)", kInteger}, {"'a'", kChar},        {"L'b'", kWChar},      {"\"s\"", kString},
      {"L\"w\"", kWString}, {"`01`", kBlob},       {"[1, 2]", kArray},    {"[\"x\"]", kArray},
      {"[L'c']", kArray},   {"none()", kNone},
  };
  struct Pair {
    const char* op;
    const char* negated;
    bool (*takes)(Kind, Kind);
  };
  const Pair pairs[] = {
      {"==", "!=",
       [](Kind a, Kind b) { return a == b && a != kArray && a != kNone; }},
      {">", "<=",
       [](Kind a, Kind b) { return a == b && (a == kBool || a == kInteger || a == kChar || a == kWChar || a == kBlob); }},
      {"<", ">=",
       [](Kind a, Kind b) { return a == b && (a == kBool || a == kInteger || a == kChar || a == kWChar || a == kBlob); }},
      {"===", "!==", [](Kind a, Kind b) { return a == b && (a == kChar || a == kWChar || a == kString || a == kWString); }},
      {"##", "!#", [](Kind a, Kind b) { return a == b && (a == kString || a == kWString); }},
      {"###", "!##", [](Kind a, Kind b) { return a == b && (a == kString || a == kWString); }},
  };
  NanoEnv env;
  for (const Operand& left : operands) {
    for (const Operand& right : operands) {
      for (const Pair& pair : pairs) {
        const std::string plain = std::string(left.text) + " " + pair.op + " " + right.text;
        const std::string negated = std::string(left.text) + " " + pair.negated + " " + right.text;
        const ZTest::Evaluated a = ZTest::Evaluate(plain, env.get());
        const ZTest::Evaluated b = ZTest::Evaluate(negated, env.get());
        ASSERT_EQ(a.status, 0u) << plain;
        ASSERT_EQ(b.status, 0u) << negated;
        EXPECT_EQ(a.value.tag, Z::Expr::kOpBool) << plain;
        EXPECT_EQ(b.value.tag, Z::Expr::kOpBool) << negated;
        const int truths = static_cast<int>(a.value.value + b.value.value);
        EXPECT_EQ(truths, pair.takes(left.kind, right.kind) ? 1 : 0) << plain << " / " << negated;
      }
      // Numbers: every operand is at least 1, so a sum or an or of two integers is not 0.
      for (const char* op : {" + ", " | ", " * "}) {
        const std::string text = std::string(left.text) + op + right.text;
        const ZTest::Evaluated run = ZTest::Evaluate(text, env.get());
        ASSERT_EQ(run.status, 0u) << text;
        EXPECT_EQ(run.value.tag, Z::Expr::kOpInt64) << text;
        EXPECT_EQ(run.value.value != 0, left.kind == kInteger && right.kind == kInteger) << text;
      }
    }
  }
}

// The routines behind the operators, called as the property function calls them.
TEST(Operators, ComparisonRoutinesAnswer16ForPairsTheyDoNotTake) {
  const StackValue one = Z::Expr::Int64Value(1);
  const StackValue text = Z::Expr::DataValue(Z::Expr::kOpString, 1, "a");
  struct Routine {
    const char* name;
    uint32_t (*compare)(const Z::Nano::Environment*, const StackValue*, uint8_t, StackValue*);
    StackValue left, right;
    uint32_t status;
    bool result;
  };
  const Routine routines[] = {
      {"==", Z::Expr::CompareEqual, one, one, 0, true},
      {"== text", Z::Expr::CompareEqual, text, text, 0, true},
      {"== mixed", Z::Expr::CompareEqual, one, text, 16, false},
      {">", Z::Expr::CompareGreater, one, Z::Expr::Int64Value(0), 0, true},
      {"> texts", Z::Expr::CompareGreater, text, text, 16, false},
      {"<", Z::Expr::CompareLess, one, one, 0, false},
      // The uint64 pairs order as the operators do.
      {"int32 -1 > uint64", Z::Expr::CompareGreater, Z::Expr::ScalarValue(Z::Expr::kOpInt32, 0xFFFFFFFF),
       Z::Expr::ScalarValue(Z::Expr::kOpUInt64, 5), 0, true},
      {"int16 0 < uint64 2^63", Z::Expr::CompareLess, Z::Expr::ScalarValue(Z::Expr::kOpInt16, 0),
       Z::Expr::ScalarValue(Z::Expr::kOpUInt64, uint64_t{1} << 63), 0, false},
      {"uint64 5 > int8 -1", Z::Expr::CompareGreater, Z::Expr::ScalarValue(Z::Expr::kOpUInt64, 5),
       Z::Expr::ScalarValue(Z::Expr::kOpInt8, 0xFF), 0, false},
      {"int8 -1 == uint64 max", Z::Expr::CompareEqual, Z::Expr::ScalarValue(Z::Expr::kOpInt8, 0xFF),
       Z::Expr::ScalarValue(Z::Expr::kOpUInt64, UINT64_MAX), 0, true},
      {"===", Z::Expr::CompareEqualNoCase, text, Z::Expr::DataValue(Z::Expr::kOpString, 1, "A"), 0, true},
      {"=== numbers", Z::Expr::CompareEqualNoCase, one, one, 16, false},
      {"##", Z::Expr::MatchWildcard, Z::Expr::DataValue(Z::Expr::kOpString, 1, "A"), text, 0, false},
      {"###", Z::Expr::MatchWildcardNoCase, Z::Expr::DataValue(Z::Expr::kOpString, 1, "A"), text, 0, true},
      {"### numbers", Z::Expr::MatchWildcardNoCase, one, one, 16, false},
  };
  for (const Routine& r : routines) {
    const StackValue operands[2] = {r.left, r.right};
    StackValue result{0xEE, 0xEE, nullptr};
    EXPECT_EQ(r.compare(nullptr, operands, 2, &result), r.status) << r.name;
    EXPECT_EQ(result.tag, Z::Expr::kOpBool) << r.name;
    EXPECT_EQ(result.value, r.result ? 1u : 0u) << r.name;
    EXPECT_EQ(r.compare(nullptr, operands, 1, &result), 16u) << r.name << ": one operand";
    EXPECT_EQ(result.value, 0u) << r.name;
  }

  const StackValue division[2] = {Z::Expr::Int64Value(static_cast<uint64_t>(-7)), Z::Expr::Int64Value(2)};
  StackValue result{};
  EXPECT_EQ(Z::Expr::Divide(nullptr, division, 2, &result), 0u);
  EXPECT_EQ(result.value, static_cast<uint64_t>(-3));
  EXPECT_EQ(Z::Expr::Modulo(nullptr, division, 2, &result), 0u);
  EXPECT_EQ(result.value, static_cast<uint64_t>(-1));
  EXPECT_EQ(Z::Expr::Divide(nullptr, division, 1, &result), 16u);
}

TEST(Operators, ApplyOperatorRefusesUnknownOpcodesAndWrongOperandCounts) {
  const StackValue operands[2] = {Z::Expr::ScalarValue(Z::Expr::kOpInt8, 0xFF), Z::Expr::BoolValue(true)};
  StackValue result{};
  // Unary plus, which the compiler never writes, keeps the widened value as int64.
  ASSERT_EQ(Z::Expr::ApplyOperator(Z::Expr::kOpPlus, nullptr, operands, 1, &result), 0u);
  EXPECT_EQ(result.tag, Z::Expr::kOpInt64);
  EXPECT_EQ(result.value, UINT64_MAX);
  ASSERT_EQ(Z::Expr::ApplyOperator(Z::Expr::kOpPlus, nullptr, operands + 1, 1, &result), 0u);
  EXPECT_EQ(result.value, 0u);
  ASSERT_EQ(Z::Expr::ApplyOperator(Z::Expr::kOpAnd, nullptr, operands, 2, &result), 0u);
  EXPECT_EQ(result.tag, Z::Expr::kOpBool);
  EXPECT_EQ(result.value, 0u);

  result = Z::Expr::Int64Value(99);
  for (const uint32_t opcode : {0u, 29u, 96u, 240u, 255u}) {
    EXPECT_EQ(Z::Expr::ApplyOperator(opcode, nullptr, operands, 2, &result), 16u) << opcode;
  }
  EXPECT_EQ(Z::Expr::ApplyOperator(Z::Expr::kOpNot, nullptr, operands, 2, &result), 16u);
  EXPECT_EQ(Z::Expr::ApplyOperator(Z::Expr::kOpAdd, nullptr, operands, 1, &result), 16u);
  EXPECT_EQ(result.value, 99u) << "a refused call leaves the result";
}

// The ntdll routines may be missing from the system: the case-blind operators then fold with
// CharUpperA, CharLowerW and CharUpperW and answer the same.
TEST(Operators, CaseBlindOperatorsGiveTheSameAnswersWithoutTheNtdllRoutines) {
  auto& modules = Platform::Emu::SystemModules::Instance();
  ASSERT_TRUE(modules.HideModule(u"ntdll.dll"));
  Z::Nano::Environment* fallback = Z::Nano::Environment::Create();
  modules.Restore();
  ASSERT_NE(fallback, nullptr);
  ASSERT_EQ(fallback->UpcaseRoutine(), nullptr);
  const char* const texts[] = {
      "\"a\\X9Ab\" === \"A\\X8AB\"", "'\\XE9' === '\\XC9'", "wc(1046) === wc(1078)",
      "L\"\\XC3\\XA9t\\XC3\\XA9\" === L\"\\XC3\\X89T\\XC3\\X89\"", "L\"\\XC3\\XA9T\" ### L\"\\XC3\\X89*\"",
      "\"ab\" === \"AC\"",
  };
  NanoEnv env;
  for (const char* text : texts) {
    const ZTest::Evaluated usual = ZTest::Evaluate(text, env.get());
    const ZTest::Evaluated without = ZTest::Evaluate(text, env.get(), ZTest::ValueTable(), 1, fallback);
    ASSERT_EQ(usual.status, 0u) << text;
    ASSERT_EQ(without.status, 0u) << text;
    EXPECT_EQ(without.value.value, usual.value.value) << text;
  }
  Z::Nano::Environment::Destroy(fallback);
}

}  // namespace
