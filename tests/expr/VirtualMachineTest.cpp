// The virtual machine and the check before it: bytecode built by hand for what the compiler
// never writes, compiled texts for the rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cx/CRC32.h"
#include "expr/VirtualMachine.h"
#include "platform/HeapFaults.h"
#include "tests/expr/ExprTestSupport.h"
#include "tests/support/Hex.h"

// Counts the allocations of the thread that asks for it, to show that a run makes none.
namespace {
thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;
}  // namespace

// Every unaligned form is replaced, so that each allocation and its release meet.
namespace {
void* Counted(size_t size) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* CountedOrThrow(size_t size) {
  if (void* block = Counted(size)) return block;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return CountedOrThrow(size); }
void* operator new[](size_t size) { return CountedOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Counted(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Counted(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using Z::Expr::RunContext;
using Z::Expr::StackValue;
using ZTest::CallFunction;
using ZTest::CallRow;
using ZTest::NanoEnv;

// A buffer: the header (version, CRC of the code, extra length), the extra block, the code.
std::vector<uint8_t> Buffer(const std::string& codeHex, uint16_t extra = 0) {
  std::vector<uint8_t> bytes = {1, 0, 0, 0, 0, static_cast<uint8_t>(extra), static_cast<uint8_t>(extra >> 8)};
  bytes.insert(bytes.end(), extra, 0xAA);
  const std::vector<uint8_t> code = ZTest::Hex(codeHex);
  bytes.insert(bytes.end(), code.begin(), code.end());
  const uint32_t crc = Z::Util::CRC32(code.data(), code.size(), 0);
  std::memcpy(bytes.data() + 1, &crc, sizeof crc);
  return bytes;
}

struct Outcome {
  uint32_t status;
  StackValue value;
};

Outcome RunBuffer(const std::vector<uint8_t>& bytes, const RunContext* context = nullptr,
                  uint64_t capacity = Z::Expr::kStackSlots) {
  std::vector<StackValue> stack(Z::Expr::kStackSlots);
  Outcome out{0, StackValue{0xEE, 0xEE, nullptr}};
  out.status = Z::Expr::Run(stack.data(), capacity, bytes.data(), bytes.size(), context, &out.value);
  return out;
}

TEST(VirtualMachine, BuffersWithoutCodeOrHeaderAreRefused) {
  StackValue stack[4];
  StackValue result{};
  EXPECT_EQ(Z::Expr::Prepare(nullptr, 7), 16u);
  EXPECT_EQ(Z::Expr::Run(stack, 4, nullptr, 7, nullptr, &result), 16u);

  std::vector<uint8_t> shortHeader = {1, 0, 0, 0, 0, 0};
  EXPECT_EQ(Z::Expr::Prepare(shortHeader.data(), shortHeader.size()), 16u);
  EXPECT_EQ(RunBuffer(shortHeader).status, 16u);

  // The extra block is skipped by both, but must lie inside the buffer.
  std::vector<uint8_t> extraPastEnd = Buffer("60 01");
  extraPastEnd[5] = 3;
  EXPECT_EQ(Z::Expr::Prepare(extraPastEnd.data(), extraPastEnd.size()), 16u);
  EXPECT_EQ(RunBuffer(extraPastEnd).status, 16u);
  std::vector<uint8_t> withExtra = Buffer("60 01", 3);
  EXPECT_EQ(Z::Expr::Prepare(withExtra.data(), withExtra.size()), 0u);
  EXPECT_EQ(RunBuffer(withExtra).status, 0u);

  // Only the header: ready as it stands, but a run has no value to give.
  for (const std::vector<uint8_t>& empty : {Buffer(""), Buffer("", 2)}) {
    std::vector<uint8_t> copy = empty;
    EXPECT_EQ(Z::Expr::Prepare(copy.data(), copy.size()), 0u);
    EXPECT_EQ(copy, empty);
    EXPECT_EQ(RunBuffer(copy).status, 16u);
  }

  const std::vector<uint8_t> one = Buffer("60 01");
  EXPECT_EQ(Z::Expr::Run(nullptr, 4, one.data(), one.size(), nullptr, &result), 16u);
  EXPECT_EQ(Z::Expr::Run(stack, 4, one.data(), one.size(), nullptr, nullptr), 16u);
}

TEST(VirtualMachine, NeitherVersionNorCrcIsLookedAt) {
  std::vector<uint8_t> bytes = Buffer("60 01");
  bytes[0] = 9;
  bytes[1] ^= 0xFF;
  EXPECT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 0u);
  const Outcome run = RunBuffer(bytes);
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run.value.value, 1u);
}

struct CodeCase {
  const char* code;
  uint32_t status;
  uint32_t tag;
  uint64_t value;
};

// Every instruction kind, whole and cut short; the program must leave exactly one value.
TEST(VirtualMachine, DecodesEveryInstructionKindAndRefusesWhatRunsPastTheEnd) {
  const CodeCase cases[] = {
      {"60 01", 0, 96, 1},
      {"60 05 01", 0, 96, 0},
      {"61 FF", 0, 97, 0xFF},
      {"62 80", 0, 98, 0x80},
      {"6B 41", 0, 107, 0x41},
      {"63 FE FF", 0, 99, 0xFFFE},
      {"64 34 12", 0, 100, 0x1234},
      {"6C 16 04", 0, 108, 0x416},
      {"65 FD FF FF FF", 0, 101, 0xFFFFFFFD},
      {"66 78 56 34 12", 0, 102, 0x12345678},
      {"67 01 00 00 00 00 00 00 00", 0, 103, 1},
      {"68 FF FF FF FF FF FF FF FF", 0, 104, UINT64_MAX},
      {"6D 02 00 61 62 00", 0, 109, 2},
      {"6E 01 00 41 00 00 00", 0, 110, 1},
      {"6F 02 00 01 02", 0, 111, 2},
      {"6F 00 00", 0, 111, 0},
      {"70 03 00 01 02 03", 0, 112, 3},
      {"73 02 00 01 00 02 00", 0, 115, 2},
      {"74 01 00 01 00 00 00", 0, 116, 1},
      {"77 01 00 01 00 00 00 00 00 00 00", 0, 119, 1},
      {"7A 02 00 61 62", 0, 122, 2},
      {"7B 01 00 41 00", 0, 123, 1},
      {"7C 00 00", 0, 124, 0},
      // No-operations, and the float opcodes nothing writes, do nothing.
      {"00 00 60 01 00 69 6A 78 79", 0, 96, 1},
      // Operands cut short, texts without their terminator.
      {"60", 16, 0, 0},
      {"63 01", 16, 0, 0},
      {"67 01 00 00", 16, 0, 0},
      {"6D 02", 16, 0, 0},
      {"6D 02 00 61 62", 16, 0, 0},
      {"6D 02 00 61 62 01", 16, 0, 0},
      {"6E 01 00 41 00 00", 16, 0, 0},
      {"6E 01 00 41 00 00 01", 16, 0, 0},
      {"6F 03 00 01 02", 16, 0, 0},
      {"70 03 00 01 02", 16, 0, 0},
      {"77 01 00 01 00 00 00", 16, 0, 0},
      {"7C 01 00 00", 16, 0, 0},
      {"FF 01 00", 16, 0, 0},
      {"60 01 F0 04 00", 16, 0, 0},
      // Bytes that are no opcode.
      {"1D", 16, 0, 0},
      {"5F", 16, 0, 0},
      {"7F", 16, 0, 0},
      {"EF", 16, 0, 0},
      {"F2", 16, 0, 0},
      {"FE", 16, 0, 0},
      // Operators short of operands, and programs that leave no value or several.
      {"01", 16, 0, 0},
      {"60 01 05", 16, 0, 0},
      {"60 01 60 00", 16, 0, 0},
      {"00", 16, 0, 0},
      {"60 01 01", 0, 96, 0},
      {"60 01 60 00 1C", 0, 96, 1},
  };
  for (const CodeCase& c : cases) {
    std::vector<uint8_t> bytes = Buffer(c.code);
    const uint32_t prepared = Z::Expr::Prepare(bytes.data(), bytes.size());
    const Outcome run = RunBuffer(bytes);
    EXPECT_EQ(run.status, c.status) << c.code;
    if (c.status == 0) {
      EXPECT_EQ(prepared, 0u) << c.code;
      EXPECT_EQ(run.value.tag, c.tag) << c.code;
      EXPECT_EQ(run.value.value, c.value) << c.code;
    } else {
      EXPECT_EQ(run.value.tag, 0xEEu) << c.code << ": the result is written only on success";
    }
  }
}

TEST(VirtualMachine, LiteralsPointIntoTheBuffer) {
  const std::vector<uint8_t> bytes = Buffer("6D 02 00 61 62 00");
  const Outcome run = RunBuffer(bytes);
  ASSERT_EQ(run.status, 0u);
  EXPECT_EQ(run.value.data, bytes.data() + 10);
}

// A skip's distance counts its own four operand bytes; a taken skip leaves the bool on top.
TEST(VirtualMachine, SkipsJumpWithinTheCodeOnABoolOnly) {
  const CodeCase cases[] = {
      {"60 01 F0 07 00 00 00 60 00 1B", 0, 96, 0},  // true && false
      {"60 00 F0 07 00 00 00 60 01 1B", 0, 96, 0},  // false && true: taken
      {"60 01 F1 07 00 00 00 60 00 1C", 0, 96, 1},  // true || false: taken
      {"60 00 F1 07 00 00 00 60 01 1C", 0, 96, 1},  // false || true
      {"60 00 F0 04 00 00 00", 0, 96, 0},           // lands on the end exactly
      {"60 00 F0 05 00 00 00", 16, 0, 0},           // one byte past the end
      {"60 00 F0 03 00 00 00", 16, 0, 0},           // below 4
      {"60 00 F0 00 00 00 00", 16, 0, 0},
      {"60 01 F0 FF FF FF FF", 16, 0, 0},           // checked even when not taken
      {"F0 04 00 00 00", 16, 0, 0},                 // nothing on the stack
      {"67 01 00 00 00 00 00 00 00 F0 04 00 00 00", 16, 0, 0},
      {"62 00 F1 04 00 00 00", 16, 0, 0},
      // A taken skip may land inside an instruction; what it reads there is checked the same.
      {"60 00 F0 05 00 00 00 6D 60 01 1B", 0, 96, 0},
      {"60 00 F0 05 00 00 00 60 6D", 16, 0, 0},
  };
  for (const CodeCase& c : cases) {
    const Outcome run = RunBuffer(Buffer(c.code));
    EXPECT_EQ(run.status, c.status) << c.code;
    if (c.status == 0) {
      EXPECT_EQ(run.value.tag, c.tag) << c.code;
      EXPECT_EQ(run.value.value, c.value) << c.code;
    }
  }
}

// f counts its calls and gives true; first gives its first argument; sum adds integers; ctx
// gives the entry's context word; fail ends the run with 7; quiet claims a call without a value.
uint32_t GiveTrue(const StackValue*, uint8_t, uint64_t, StackValue* result) {
  *result = Z::Expr::BoolValue(true);
  return 0;
}
uint32_t GiveFirst(const StackValue* arguments, uint8_t, uint64_t, StackValue* result) {
  *result = arguments[0];
  return 0;
}
uint32_t GiveSum(const StackValue* arguments, uint8_t count, uint64_t, StackValue* result) {
  uint64_t sum = 0;
  for (uint8_t i = 0; i < count; ++i) sum = sum * 10 + Z::Expr::WidenInteger(arguments[i]);
  *result = Z::Expr::Int64Value(sum);
  return 0;
}
uint32_t GiveContext(const StackValue*, uint8_t, uint64_t context, StackValue* result) {
  *result = Z::Expr::Int64Value(context);
  return 0;
}
uint32_t GiveOne(const StackValue*, uint8_t, uint64_t, StackValue* result) {
  *result = Z::Expr::Int64Value(1);
  return 0;
}
uint32_t GiveTwo(const StackValue*, uint8_t, uint64_t, StackValue* result) {
  *result = Z::Expr::Int64Value(2);
  return 0;
}
uint32_t Fail(const StackValue*, uint8_t, uint64_t, StackValue*) { return 7; }
uint32_t Pass(const StackValue*, uint8_t, uint64_t, StackValue*) { return 2; }
uint32_t Quiet(const StackValue*, uint8_t, uint64_t, StackValue*) { return 0; }

constexpr CallRow kRows[] = {
    {"f", 1, 0, 0, GiveTrue},      {"first", 2, 1, 3, GiveFirst}, {"sum", 3, 0, 9, GiveSum},
    {"ctx", 4, 0, 0, GiveContext}, {"fail", 5, 0, 0, Fail},       {"which", 6, 0, 0, GiveOne},
    {"pass", 7, 0, 0, Pass},       {"quiet", 8, 0, 0, Quiet},
};
constexpr CallRow kOtherRows[] = {{"which", 6, 0, 0, GiveTwo}, {"pass", 7, 0, 0, GiveTwo}};

class Calls : public testing::Test {
 protected:
  ZTest::Evaluated Evaluate(const std::string& text) { return ZTest::Evaluate(text, env_.get(), table_, 1); }

  NanoEnv env_;
  CallFunction functions_{kRows, std::size(kRows)};
  CallFunction others_{kOtherRows, std::size(kOtherRows)};
  const Z::Expr::FunctionEntry table_[1] = {{&functions_, 77}};
};

TEST_F(Calls, ShortCircuitSkipsTheRightOperandWithItsCalls) {
  struct Case {
    const char* text;
    bool value;
    uint64_t calls;
  };
  const Case cases[] = {
      {"false && f()", false, 0},          {"true || f()", true, 0},
      {"true && f()", true, 1},            {"false || f()", true, 1},
      {"false && f() && f() || f()", true, 1}, {"true || f() && f()", true, 0},
      {"(f() || f()) && (false && f())", false, 1},
  };
  for (const Case& c : cases) {
    functions_.calls = 0;
    const ZTest::Evaluated run = Evaluate(c.text);
    ASSERT_EQ(run.status, 0u) << c.text;
    EXPECT_EQ(run.value.tag, Z::Expr::kOpBool) << c.text;
    EXPECT_EQ(run.value.value, c.value ? 1u : 0u) << c.text;
    EXPECT_EQ(functions_.calls.load(), c.calls) << c.text;
  }
  EXPECT_EQ(Evaluate("1 && true").status, 16u) << "the and-skip finds an int64";
  EXPECT_EQ(Evaluate("'t' || true").status, 16u);
}

TEST_F(Calls, ArgumentsAreReplacedByTheResult) {
  const ZTest::Evaluated sum = Evaluate("sum(1, 2, 3) * 2 + sum()");
  ASSERT_EQ(sum.status, 0u);
  EXPECT_EQ(sum.value.value, 246u);
  const ZTest::Evaluated first = Evaluate("first(\"x\", 2, 3)");
  ASSERT_EQ(first.status, 0u);
  EXPECT_EQ(first.value.tag, Z::Expr::kOpString);
  EXPECT_EQ(first.value.data, first.bytes.data() + 10) << "the argument's own data";
  EXPECT_EQ(Evaluate("ctx()").value.value, 77u);
  // More arguments than values on the stack, which the compiler never writes.
  EXPECT_EQ(RunBuffer(Buffer("60 01 FF 02 00 02"), nullptr).status, 16u);
}

TEST_F(Calls, TheFirstEntryThatAnswersZeroWinsAndOthersEndTheRun) {
  const ZTest::Compiled which = ZTest::CompileText("which()", env_.get(), table_, 1);
  const ZTest::Compiled pass = ZTest::CompileText("pass()", env_.get(), table_, 1);
  const ZTest::Compiled fail = ZTest::CompileText("fail()", env_.get(), table_, 1);
  const ZTest::Compiled quiet = ZTest::CompileText("quiet()", env_.get(), table_, 1);
  const Z::Expr::FunctionEntry mineFirst[] = {{&functions_, 0}, {&others_, 0}};
  const Z::Expr::FunctionEntry othersFirst[] = {{&others_, 0}, {&functions_, 0}};
  const Z::Expr::FunctionEntry withHole[] = {{nullptr, 0}, {&others_, 0}};
  const RunContext mine{nullptr, mineFirst, 2};
  const RunContext theirs{nullptr, othersFirst, 2};
  const RunContext holed{nullptr, withHole, 2};
  const RunContext alone{nullptr, mineFirst, 1};
  const RunContext none{nullptr, mineFirst, 0};

  EXPECT_EQ(RunBuffer(which.bytes, &mine).value.value, 1u);
  EXPECT_EQ(RunBuffer(which.bytes, &theirs).value.value, 2u);
  EXPECT_EQ(RunBuffer(which.bytes, &holed).value.value, 2u) << "an empty place is passed over";
  // A 2 answer passes the call on; when every entry passes, the run ends with 2.
  EXPECT_EQ(RunBuffer(pass.bytes, &mine).value.value, 2u);
  EXPECT_EQ(RunBuffer(pass.bytes, &alone).status, 2u);
  EXPECT_EQ(RunBuffer(which.bytes, &none).status, 2u);
  EXPECT_EQ(RunBuffer(which.bytes, nullptr).status, 2u);
  // Any other answer ends the run with it, before a later entry is asked.
  const Outcome failed = RunBuffer(fail.bytes, &mine);
  EXPECT_EQ(failed.status, 7u);
  EXPECT_EQ(failed.value.tag, 0xEEu);
  // A function that claims a call without writing leaves no value rather than stale data.
  const Outcome claimed = RunBuffer(quiet.bytes, &mine);
  EXPECT_EQ(claimed.status, 0u);
  EXPECT_EQ(claimed.value.tag, 0u);
}

// At most 1023 values; the slot above them takes results. A caller's smaller area is kept to.
TEST_F(Calls, TheStackHoldsAtMostOneValueFewerThanItsSlots) {
  EXPECT_EQ(Evaluate(ZTest::Repeat("1 ", 1023)).status, 16u);
  EXPECT_EQ(Evaluate(ZTest::Repeat("1 ", 1024)).status, 10u);
  EXPECT_EQ(Evaluate(ZTest::Repeat("1 ", 1023) + "f()").status, 10u);
  EXPECT_EQ(Evaluate(ZTest::Repeat("1 ", 1022) + "f()").status, 16u);
  EXPECT_EQ(Evaluate(ZTest::Repeat("1 + ", 1022) + "1").status, 0u);
  EXPECT_EQ(Evaluate(ZTest::Repeat("(1 + ", 1022) + "1" + ZTest::Repeat(")", 1022)).status, 0u);
  EXPECT_EQ(Evaluate(ZTest::Repeat("(1 + ", 1023) + "1" + ZTest::Repeat(")", 1023)).status, 10u);

  const ZTest::Compiled seven = ZTest::CompileText(ZTest::Repeat("1 + ", 6) + "1", env_.get());
  const ZTest::Compiled deep = ZTest::CompileText(ZTest::Repeat("(1 + ", 7) + "1" + ZTest::Repeat(")", 7), env_.get());
  const RunContext context{nullptr, table_, 1};
  EXPECT_EQ(RunBuffer(deep.bytes, &context, 8).status, 10u);
  EXPECT_EQ(RunBuffer(deep.bytes, &context, 9).status, 0u);
  EXPECT_EQ(RunBuffer(seven.bytes, &context, 3).status, 0u);
  EXPECT_EQ(RunBuffer(seven.bytes, &context, 2).status, 10u);
  EXPECT_EQ(RunBuffer(seven.bytes, &context, 0).status, 10u);
  EXPECT_EQ(RunBuffer(ZTest::CompileText("f()", env_.get(), table_).bytes, &context, 1).status, 10u);
}

// A prepared buffer and the same buffer after evaluation is done with it.
class TextArrays : public testing::Test {
 protected:
  void Compile(const std::string& text) {
    compiled_ = ZTest::CompileText(text, env_.get());
    ASSERT_EQ(compiled_.status, 0u) << text;
  }

  NanoEnv env_;
  ZTest::Compiled compiled_;
};

uint64_t EntryWord(const std::vector<uint8_t>& bytes, uint64_t entry) {
  uint64_t word;
  std::memcpy(&word, bytes.data() + 10 + 16 * entry + 8, sizeof word);
  return word;
}

TEST_F(TextArrays, PrepareTurnsEachOffsetIntoItsElementsAddressOnce) {
  Compile("[\"bc\", \"a\"]");
  std::vector<uint8_t>& bytes = compiled_.bytes;
  EXPECT_EQ(EntryWord(bytes, 0), 42u);
  EXPECT_EQ(EntryWord(bytes, 1), 44u);
  EXPECT_EQ(RunBuffer(bytes).status, 16u) << "offsets are not addresses";

  const std::vector<uint8_t> written = bytes;
  ASSERT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(EntryWord(bytes, 0), reinterpret_cast<uintptr_t>(bytes.data() + 42));
  EXPECT_EQ(EntryWord(bytes, 1), reinterpret_cast<uintptr_t>(bytes.data() + 44));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if ((i >= 18 && i < 26) || (i >= 34 && i < 42)) continue;
    EXPECT_EQ(bytes[i], written[i]) << "byte " << i << " changed";
  }

  const Outcome run = RunBuffer(bytes);
  ASSERT_EQ(run.status, 0u);
  EXPECT_EQ(run.value.tag, Z::Expr::kOpStringArray);
  EXPECT_EQ(run.value.value, 2u);
  EXPECT_EQ(run.value.data, bytes.data() + 10);
  const Z::Expr::TextElement a = Z::Expr::LoadTextElement(run.value, 0);
  const Z::Expr::TextElement bc = Z::Expr::LoadTextElement(run.value, 1);
  EXPECT_EQ(std::string(static_cast<const char*>(a.data), a.length), "a");
  EXPECT_EQ(std::string(static_cast<const char*>(bc.data), bc.length), "bc");

  // A second preparation finds addresses where offsets belong and changes nothing.
  const std::vector<uint8_t> prepared = bytes;
  EXPECT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 16u);
  EXPECT_EQ(bytes, prepared);
  // A copy of a prepared buffer does not run: its entries point into the original.
  std::vector<uint8_t> moved = prepared;
  EXPECT_EQ(RunBuffer(moved).status, 16u);
  EXPECT_EQ(RunBuffer(bytes).status, 0u);
}

TEST_F(TextArrays, WideAndBlobArraysAndBuffersWithoutArrays) {
  Compile("[L\"yz\", L\"x\"] == [`0203`, `01`]");
  std::vector<uint8_t>& bytes = compiled_.bytes;
  ASSERT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(RunBuffer(bytes).status, 0u);

  Compile("[L\"yz\", L\"x\"]");
  ASSERT_EQ(Z::Expr::Prepare(compiled_.bytes.data(), compiled_.bytes.size()), 0u);
  const Outcome wide = RunBuffer(compiled_.bytes);
  ASSERT_EQ(wide.status, 0u);
  const Z::Expr::TextElement yz = Z::Expr::LoadTextElement(wide.value, 1);
  ASSERT_EQ(yz.length, 2u);
  EXPECT_EQ(Z::Expr::LoadElement<char16_t>(yz.data, 1), u'z');

  // Without text arrays Prepare changes nothing, and may be repeated.
  Compile("[1, 2] != \"s\" && L\"w\" ## L\"*\"");
  const std::vector<uint8_t> written = compiled_.bytes;
  ASSERT_EQ(Z::Expr::Prepare(compiled_.bytes.data(), compiled_.bytes.size()), 0u);
  ASSERT_EQ(Z::Expr::Prepare(compiled_.bytes.data(), compiled_.bytes.size()), 0u);
  EXPECT_EQ(compiled_.bytes, written);
}

// Bytecode from outside the compiler: each entry must lead to the element right behind the
// one before, and each text must end in its terminator, or Prepare refuses and changes nothing.
TEST_F(TextArrays, PrepareRefusesEntriesThatDoNotLeadToTheirElements) {
  struct Mutation {
    const char* text;
    const char* what;
    void (*change)(std::vector<uint8_t>&);
  };
  const Mutation mutations[] = {
      {"[\"a\", \"bc\"]", "offsets swapped",
       [](std::vector<uint8_t>& b) {
         std::swap_ranges(b.begin() + 18, b.begin() + 26, b.begin() + 34);
       }},
      {"[\"a\", \"bc\"]", "first offset one on",
       [](std::vector<uint8_t>& b) { ++b[18]; }},
      {"[\"a\", \"bc\"]", "second offset past the end",
       [](std::vector<uint8_t>& b) { b[41] = 0x80; }},
      {"[\"a\", \"bc\"]", "both at the first element",
       [](std::vector<uint8_t>& b) { b[34] = b[18]; }},
      {"[\"a\", \"bc\"]", "terminator missing",
       [](std::vector<uint8_t>& b) { b[43] = 'x'; }},
      {"[\"a\", \"bc\"]", "length runs past the end",
       [](std::vector<uint8_t>& b) { b[26] = 3; }},
      {"[\"a\", \"bc\"]", "count too large",
       [](std::vector<uint8_t>& b) { b[8] = 3; }},
      {"[L\"a\", L\"b\"]", "wide terminator missing",
       [](std::vector<uint8_t>& b) { b[b.size() - 1] = 1; }},
      {"[`01`, `0203`]", "blob offset one short",
       [](std::vector<uint8_t>& b) { --b[34]; }},
      {"\"s\" == \"t\"", "string terminator missing",
       [](std::vector<uint8_t>& b) { b[11] = 'x'; }},
      {"L\"s\"", "wstring terminator missing",
       [](std::vector<uint8_t>& b) { b[13] = 1; }},
  };
  for (const Mutation& m : mutations) {
    Compile(m.text);
    std::vector<uint8_t> bytes = compiled_.bytes;
    m.change(bytes);
    const std::vector<uint8_t> changed = bytes;
    EXPECT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 16u) << m.what;
    EXPECT_EQ(bytes, changed) << m.what << ": a refused buffer stays as it was";
    EXPECT_EQ(RunBuffer(bytes).status, 16u) << m.what;
  }
}

// Run trusts the entries of a prepared array, but never reads outside the code for it: an
// entry changed after preparing that leaves the first element's place or the code is refused.
TEST_F(TextArrays, RunRefusesPreparedEntriesThatLeaveTheirPlaceOrTheCode) {
  struct Change {
    const char* what;
    uint64_t entry;
    int64_t shift;    // added to the entry's address
    uint16_t length;  // 0: kept
  };
  // ["a", "bc"]: entries at 10 and 26, elements "a" at 42 and "bc" at 44, 47 bytes in all.
  const Change changes[] = {
      {"first entry one on", 0, 1, 0},
      {"first entry one short", 0, -1, 0},
      {"last element below the first", 1, -3, 0},
      {"last element past the end", 1, 3, 0},
      {"last length past the end", 1, 0, 3},
      {"last length at its widest", 1, 0, 0xFFFF},
  };
  for (const Change& c : changes) {
    Compile("[\"a\", \"bc\"]");
    std::vector<uint8_t>& bytes = compiled_.bytes;
    ASSERT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 0u);
    const uint64_t address = EntryWord(bytes, c.entry) + static_cast<uint64_t>(c.shift);
    std::memcpy(bytes.data() + 10 + 16 * c.entry + 8, &address, sizeof address);
    if (c.length != 0) std::memcpy(bytes.data() + 10 + 16 * c.entry, &c.length, sizeof c.length);
    EXPECT_EQ(RunBuffer(bytes).status, 16u) << c.what;
  }
}

// Two arrays: the second's entries lead behind the first's elements.
TEST_F(TextArrays, ArraysLaterInTheCodeArePreparedToo) {
  Compile("[\"a\"] != [\"b\", \"c\"] || [`01`] != [`02`]");
  std::vector<uint8_t>& bytes = compiled_.bytes;
  ASSERT_EQ(Z::Expr::Prepare(bytes.data(), bytes.size()), 0u);
  const Outcome run = RunBuffer(bytes);
  ASSERT_EQ(run.status, 0u);
  EXPECT_EQ(run.value.value, 0u) << "arrays are not comparable";
}

TEST(VirtualMachine, RunAllocatesNothing) {
  NanoEnv env;
  CallFunction functions(kRows, std::size(kRows));
  const Z::Expr::FunctionEntry table[] = {{&functions, 0}};
  ZTest::Compiled compiled = ZTest::CompileText(
      "f() && sum(1, 2) == 12 && !([\"a\", \"b\"] == 1) && L\"C:\\\\x\" ### L\"c:\\\\*\" && \"ab\" === \"AB\" || "
      "`01` < `02`",
      env.get(), table, 1);
  ASSERT_EQ(compiled.status, 0u);
  ASSERT_EQ(Z::Expr::Prepare(compiled.bytes.data(), compiled.bytes.size()), 0u);
  StackValue stack[Z::Expr::kStackSlots];
  StackValue result{};
  const RunContext context{env.get(), table, 1};

  Platform::HeapFaults::FailAllocationsWhen([](Platform::HANDLE, size_t) { return true; });
  tAllocations = 0;
  tCounting = true;
  uint32_t status = 0;
  for (int i = 0; i < 100 && status == 0; ++i) {
    status = Z::Expr::Run(stack, Z::Expr::kStackSlots, compiled.bytes.data(), compiled.bytes.size(), &context, &result);
  }
  tCounting = false;
  const uint64_t refused = Platform::HeapFaults::Injected();
  Platform::HeapFaults::Reset();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(result.value, 1u);
  EXPECT_EQ(refused, 0u) << "no heap allocation was even tried";
  EXPECT_EQ(tAllocations, 0u);
}

}  // namespace
