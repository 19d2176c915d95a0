// The compiler beyond the golden table: the limits of literals, arrays, nesting and argument
// counts, the contract with the function table, and failures of memory and conversion.
#include <gtest/gtest.h>

#include <string>

#include "platform/HeapFaults.h"
#include "platform/TextConversion.h"
#include "sdk/ZMem.h"
#include "tests/expr/ExprTestSupport.h"
#include "tests/support/Hex.h"

namespace {

using Z::Expr::FunctionEntry;
using ZTest::CallAction;
using ZTest::CompileText;
using ZTest::Compiled;
using ZTest::FunctionRow;
using ZTest::NanoEnv;
using ZTest::Repeat;
using ZTest::TableFunction;


// The u16 length or count that follows the first opcode.
uint16_t FirstCount(const Compiled& compiled) { return compiled.bytes[8] | (compiled.bytes[9] << 8); }

// The encoding leaves 7 bytes of header, then the first opcode at index 7 and a little-endian u16
// at 8 and 9. 65535 is the largest value that field can hold, so one more byte or unit has to be
// an error rather than a wrapped count.
TEST(ParserLimits, TextAndBlobLiteralsHold65535Bytes) {
  NanoEnv env;
  // One more byte than fits is refused in the golden table.
  const std::string fits(65535, 'a');
  struct Case {
    std::string text;
    uint32_t status;
    std::string message;
  };
  // The refused rows expect the column just past the byte that overflows. In the `\X00` row the
  // quote takes column 1, the escapes 262140 more and the "a" column 262142, which gives 262143.
  // Inside an array two opening characters come first, so 65536 letters end at 65538 and the error
  // names 65539.
  const Case cases[] = {
      {'"' + fits + '"', 0, ""},
      // Escapes count the bytes they stand for, not their text.
      {'"' + Repeat("\\n", 65535) + '"', 0, ""},
      {'"' + Repeat("\\X00", 65535) + "a\"", 5, "String length too big at line 1, column 262143"},
      {"[\"" + fits + "a\"]", 5, "String length too big at line 1, column 65539"},
      {"L\"" + fits + '"', 0, ""},
      {'`' + std::string(2 * 65535, 'f') + '`', 0, ""},
      {"[\"" + fits + "\"]", 0, ""},
      {"[`" + std::string(2 * 65536, '0') + "`]", 5, "BLOB size too big at line 1, column 131075"},
  };
  for (const Case& c : cases) {
    const Compiled compiled = CompileText(c.text, env.get());
    EXPECT_EQ(compiled.status, c.status) << c.text.substr(0, 8);
    EXPECT_EQ(compiled.message, c.message) << c.text.substr(0, 8);
    if (c.status == 0) {
      // For an array the first count is the number of elements, 1 here, even though the element
      // itself is 65535 long. The other accepted rows start with the literal, so the same two
      // bytes hold its length.
      EXPECT_EQ(FirstCount(compiled), c.text[0] == '[' ? 1 : 65535) << c.text.substr(0, 8);
    }
  }
}

TEST(ParserLimits, ArraysHoldAtMost65535DistinctElements) {
  NanoEnv env;
  std::string fits = "[";
  // The values run down from 65534 to 0, so the ascending order checked below can come only from
  // the compiler's sorting. The comma after the last element is accepted too.
  for (int i = 0; i < 65535; ++i) fits += std::to_string(65534 - i) + ",";
  fits += "]";
  const Compiled sorted = CompileText(fits, env.get());
  ASSERT_EQ(sorted.status, 0u) << sorted.message;
  EXPECT_EQ(FirstCount(sorted), 65535);
  // 7 header bytes, 3 for the array's opcode and count, then 8 for each integer.
  EXPECT_EQ(sorted.bytes.size(), 7 + 3 + 8 * 65535u);
  // A stride of 4099 samples 16 elements from 0 to 61485. After sorting, the element at index i
  // must be i itself.
  for (uint64_t i = 0; i < 65535; i += 4099) {
    uint64_t value = 0;
    // Elements are little-endian, so the bytes are folded in from the highest down. Element 4099
    // (0x1003) is stored as 03 10 followed by six zeros.
    for (int b = 7; b >= 0; --b) value = (value << 8) | sorted.bytes[10 + 8 * i + b];
    EXPECT_EQ(value, i);
  }

  // Duplicates are dropped before the count is taken.
  const Compiled repeated = CompileText("[" + Repeat("7, ", 70000) + "]", env.get());
  ASSERT_EQ(repeated.status, 0u) << repeated.message;
  EXPECT_EQ(FirstCount(repeated), 1);

  std::string texts = "[";
  // 65536 different texts, one above the limit, so dropping duplicates cannot bring the count back
  // into range.
  for (int i = 0; i < 65536; ++i) texts += "\"" + std::to_string(i) + "\",";
  texts += "]";
  const Compiled tooManyTexts = CompileText(texts, env.get());
  EXPECT_EQ(tooManyTexts.status, 5u);
  // Searching backwards from position 0 makes this a prefix test: the column is left open.
  EXPECT_EQ(tooManyTexts.message.rfind("Array size too big at line 1, column ", 0), 0u);
}

TEST(ParserLimits, DeepNestingEndsInAProgramOrAnError) {
  NanoEnv env;
  // Deep enough that a parser recursing once per level would risk running out of stack.
  // Parentheses add no bytes, so the nested program is the same 16 bytes as that of a plain "1".
  const size_t depth = 100000;
  const Compiled nested = CompileText(std::string(depth, '(') + "1" + std::string(depth, ')'), env.get());
  ASSERT_EQ(nested.status, 0u) << nested.message;
  EXPECT_EQ(ZTest::HexText(nested.bytes), "01 5D F8 A1 12 00 00 67 01 00 00 00 00 00 00 00");

  const Compiled open = CompileText(std::string(depth, '(') + "1", env.get());
  // An open parenthesis is noticed at the end of the text: 100001 characters put the error at
  // column 100002. A surplus closing one is noticed at once, so its column is 3, just past the
  // first ")", whatever the depth.
  EXPECT_EQ(open.message, "Mismatched '(' or ')' at line 1, column " + std::to_string(depth + 2));
  const Compiled closed = CompileText("1" + std::string(depth, ')'), env.get());
  EXPECT_EQ(closed.message, "Mismatched '(' or ')' at line 1, column 3");

  const Compiled unary = CompileText(std::string(depth, '!') + "true", env.get());
  ASSERT_EQ(unary.status, 0u);
  // "true" takes 2 bytes, an opcode and its value, and each "!" adds a single opcode.
  EXPECT_EQ(unary.bytes.size(), 7 + 2 + depth);

  std::string calls;
  for (int i = 0; i < 5000; ++i) calls += "f(";
  calls += "1" + std::string(5000, ')');
  const Compiled deepCalls = CompileText(calls, env.get());
  ASSERT_EQ(deepCalls.status, 0u) << deepCalls.message;
  // The innermost integer takes 9 bytes. Each call adds 4: its opcode, a u16 function id and a u8
  // argument count.
  EXPECT_EQ(deepCalls.bytes.size(), 7 + 9 + 4 * 5000u);

  // A long chain of "&&": every skip finds its own operator.
  const Compiled chain = CompileText("true" + Repeat(" && true", 20000), env.get());
  ASSERT_EQ(chain.status, 0u);
  // Each link adds 8 bytes: 5 for the skip, 2 for "true" and 1 for the operator. In the first link
  // the skip sits at index 9 and holds the distance 7, which leads to the operator at index 16.
  EXPECT_EQ(chain.bytes.size(), 7 + 2 + 8 * 20000u);
  EXPECT_EQ(ZTest::HexText({chain.bytes.begin() + 9, chain.bytes.begin() + 17}), "F0 07 00 00 00 60 01 1B");
}

TEST(ParserLimits, CallsTakeAtMost255ArgumentsWhateverTheirBounds) {
  NanoEnv env;
  const Compiled most = CompileText("f(1" + Repeat(", 1", 254) + ")", env.get());
  ASSERT_EQ(most.status, 0u) << most.message;
  // The last byte is the argument count. At 255 it is full, which is where the limit comes from.
  EXPECT_EQ(ZTest::HexText({most.bytes.end() - 4, most.bytes.end()}), "FF 01 00 FF");

  // Cut to one byte, 257 would read as 1 and 100000 as 160, both plausible counts, so the check
  // has to be made on the full number.
  for (size_t arguments : {257u, 100000u}) {
    const std::string text = "f(1" + Repeat(",1", arguments - 1) + ")";
    const Compiled over = CompileText(text, env.get());
    EXPECT_EQ(over.status, 5u);
    // The column lies just past the closing parenthesis, the end of the text, not at the argument
    // that crossed the limit.
    EXPECT_EQ(over.message, "Too many arguments for function (255 limit) at line 1, column " +
                                std::to_string(text.size() + 1));
  }
  // The limit is looked at before the function's own maximum.
  const Compiled g = CompileText("g(" + Repeat("1,", 255) + "1)", env.get());
  EXPECT_EQ(g.message.rfind("Too many arguments for function (255 limit)", 0), 0u);
}

TEST(ParserFunctions, NamesGoToTheEntriesInOrderAndTheFirstOwnerWins) {
  // Both tables own "f" under different ids, so the id in the bytecode tells which entry answered.
  const FunctionRow first[] = {{"f", 100, 0, 1, CallAction::kAppend, 0, 0}};
  const FunctionRow second[] = {{"f", 200, 0, 1, CallAction::kAppend, 0, 0},
                                {"h", 300, 0, 1, CallAction::kAppend, 0, 0}};
  TableFunction a(first, 1);
  TableFunction b(second, 2);
  const FunctionEntry table[] = {{&a, 11}, {&b, 22}};
  NanoEnv env;

  const Compiled f = CompileText("f()", env.get(), table, 2);
  // 0x64 is id 100 from the first table, and the last byte says that the call has no arguments.
  EXPECT_EQ(ZTest::HexText({f.bytes.begin() + 7, f.bytes.end()}), "FF 64 00 00");
  EXPECT_TRUE(b.resolvedNames.empty()) << "the second entry never saw a name the first owned";

  const Compiled h = CompileText("h(h(0))", env.get(), table, 2);
  // The slice starts after the 7 header bytes and the 9 of the integer 0. 2C 01 is id 300 in
  // little-endian order, once for each of the nested calls.
  EXPECT_EQ(ZTest::HexText({h.bytes.begin() + 16, h.bytes.end()}), "FF 2C 01 01 FF 2C 01 01");
  // A name is looked up again at each occurrence, and the first entry is asked about "h" before
  // the second although it does not own it.
  EXPECT_EQ(a.resolvedNames, (std::vector<std::string>{"f", "h", "h"}));
  EXPECT_EQ(b.resolvedNames, (std::vector<std::string>{"h", "h"}));
  // Each entry gets its own context word, with names and with calls.
  EXPECT_EQ(a.contexts, (std::vector<uint64_t>{11, 11, 11, 11}));
  // Two lookups and two compiled calls make four. The first entry also reaches four, with three
  // lookups and one call.
  EXPECT_EQ(b.contexts, (std::vector<uint64_t>{22, 22, 22, 22}));
  EXPECT_EQ(a.compiledCounts, (std::vector<uint8_t>{0}));
  EXPECT_EQ(b.compiledCounts, (std::vector<uint8_t>{1, 1}));
}

TEST(ParserFunctions, ACallRefusedByOneEntryGoesToTheNext) {
  const FunctionRow refusing[] = {{"f", 5, 0, 3, CallAction::kRefuse, 0, 17}};
  // This entry does not own the name "f" and shares only id 5. It still gets the refused call,
  // because calls are offered by id and not by who resolved the name.
  const FunctionRow appending[] = {{"other", 5, 0, 3, CallAction::kAppend, 0, 0}};
  TableFunction a(refusing, 1);
  TableFunction b(appending, 1);
  NanoEnv env;

  const FunctionEntry both[] = {{&a, 0}, {&b, 0}};
  const Compiled passed = CompileText("f(1, 2)", env.get(), both, 2);
  ASSERT_EQ(passed.status, 0u) << passed.message;
  EXPECT_EQ(ZTest::HexText({passed.bytes.end() - 4, passed.bytes.end()}), "FF 05 00 02");
  EXPECT_EQ(b.compiledCounts, (std::vector<uint8_t>{2}));

  // Whatever status the only entry answers, the parse reports the internal error.
  const FunctionEntry alone[] = {{&a, 0}};
  // The 17 in the refusing row does not reach the caller. The text is 8 characters long, so column
  // 9 again means just past the call.
  const Compiled refused = CompileText("1 + f(1)", env.get(), alone, 1);
  EXPECT_EQ(refused.status, 5u);
  EXPECT_EQ(refused.message, "Internal error for function with id 5 at line 1, column 9");
}

TEST(ParserFunctions, ResolveSeesTheWholeNameEndedByNul) {
  const FunctionRow rows[] = {{"a.b::c", 1, 0, 0, CallAction::kAppend, 0, 0}};
  TableFunction named(rows, 1);
  const FunctionEntry table[] = {{&named, 0}};
  NanoEnv env;
  // The name is followed directly by more text, so the terminator that resolve sees cannot come
  // from the source itself.
  EXPECT_EQ(CompileText("a.b::c()+1", env.get(), table, 1).status, 0u);
  EXPECT_EQ(named.resolvedNames, (std::vector<std::string>{"a.b::c"}));
  EXPECT_EQ(named.resolvedLengths, (std::vector<uint16_t>{6}));

  // A name longer than a u16 keeps its text; the length beside it is cut to the limit.
  const std::string longName(70000, 'n');
  const Compiled unknown = CompileText(longName + "()", env.get(), table, 1);
  EXPECT_EQ(unknown.status, 22u);
  EXPECT_EQ(unknown.message, "Unknown identifier '" + longName + "' at line 1, column 70001");
  EXPECT_EQ(named.resolvedNames.back(), longName);
  // The length is clamped, not wrapped: 70000 reduced to 16 bits would have been 4464.
  EXPECT_EQ(named.resolvedLengths.back(), 65535);

  // Keywords are never offered.
  EXPECT_EQ(CompileText("TRUE or False AND true", env.get(), table, 1).status, 0u);
  // The two names are the ones from the compiles above.
  EXPECT_EQ(named.resolvedNames.size(), 2u);
}

TEST(ParserFunctions, WithoutATableEveryNameIsUnknown) {
  NanoEnv env;
  const Compiled none = CompileText("f(1)", env.get(), nullptr, 0);
  EXPECT_EQ(none.status, 22u);
  EXPECT_EQ(none.message, "Unknown identifier 'f' at line 1, column 2");
}

TEST(ParserFailures, NullArgumentsGive16) {
  NanoEnv env;
  Z::Expr::Program program{env.get(), nullptr, 0, 0};
  const Z::Expr::CompileEnv compileEnv{env.get(), ZTest::StandardTable(), 1};
  // Starting from 3 shows that Parse overwrites an earlier status. It also returns the result it
  // was given, which is null in the last call.
  Z::ErrorResult result(3);
  EXPECT_EQ(Z::Expr::Parse(&result, nullptr, &program, &compileEnv), &result);
  EXPECT_EQ(result.Status(), 16u);
  Z::Expr::Parse(&result, "1", nullptr, &compileEnv);
  EXPECT_EQ(result.Status(), 16u);
  EXPECT_EQ(Z::Expr::Parse(nullptr, "1", &program, &compileEnv), nullptr);
}

// Fails the nth allocation on the Nano heap and every one after it stays possible.
class NanoHeapFaults : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so an armed fault cannot leak into the next test.
  void TearDown() override { Platform::HeapFaults::Reset(); }
  static void FailNth(uint64_t n) {
    Platform::HeapFaults::Reset();
    // The predicate outlives this function and may be copied, so the counter is shared on the
    // heap.
    auto seen = std::make_shared<uint64_t>(0);
    // Allocations on other heaps stop at the first operand and are not counted. The count starts
    // at zero, so n = 0 fails the first Nano allocation, and once past n the comparison is false
    // again.
    Platform::HeapFaults::FailAllocationsWhen([seen, n](Platform::HANDLE heap, size_t) {
      return heap == Z::ZMem::Heap(Z::ZMem::kNano).heap && (*seen)++ == n;
    });
  }
};

TEST_F(NanoHeapFaults, EveryAllocationThatFailsEndsTheParseWithNothingLeft) {
  // Grows the program past 16 nodes, the operator stack past its inline room, and touches
  // every kind of node the compiler allocates.
  const std::string text = "f(" + Repeat("(", 40) + "1" + Repeat(")", 40) +
                           ", L\"wide\", \"s\", `00`, 'c', L'w', [\"b\", \"a\"], [3, 1], [L\"x\"], fold(2)) && "
                           "g(1 + 2 * 3 - 4 || true) " + Repeat("+ 1 ", 20) + "!= x";
  NanoEnv env;
  ASSERT_EQ(CompileText(text, env.get()).status, 22u) << "the text ends at its unknown name";
  // Drops the five characters " != x", which leaves a text that compiles.
  const std::string good = text.substr(0, text.size() - 5);
  ASSERT_EQ(CompileText(good, env.get()).status, 0u);

  uint64_t n = 0;
  // Each round fails one allocation later than the round before. The first success means that the
  // parse finished without being stopped by the fault, and n is then the number of failures tried.
  for (;; ++n) {
    FailNth(n);
    Z::Expr::Program program{env.get(), nullptr, 0, 0};
    const Z::Expr::CompileEnv compileEnv{env.get(), ZTest::StandardTable(), 1};
    Z::ErrorResult result;
    Z::Expr::Parse(&result, good.c_str(), &program, &compileEnv);
    Platform::HeapFaults::Reset();
    if (result.IsOk()) {
      Z::Expr::ClearProgram(&program);
      break;
    }
    const uint32_t status = result.Status();
    // A function that cannot make its node refuses the call; the parse then reports that no
    // entry handled it.
    EXPECT_TRUE(status == 22 || status == 23 || (status == 5 && std::string(result.Message()).rfind("Internal", 0) == 0))
        << n << ": " << status << " " << result.Message();
    EXPECT_EQ(program.count, 0u);
    EXPECT_EQ(program.nodes, nullptr);
    // ClearProgram is not called on this path, so Parse itself must have freed its nodes, the node
    // array and its working storage.
    EXPECT_EQ(env.LiveBlocks(), 0u) << "after failing allocation " << n;
  }
  // Guards against a loop that ends early because the fault was not hit or its failure was
  // swallowed.
  EXPECT_GT(n, 30u);
}

TEST(ParserFailures, WideLiteralsPassTheConversionsStatusOn) {
  NanoEnv env;
  // Wide texts and wide characters, each alone and as an array element.
  for (const char* text : {"L\"ab\"", "L'a'", "[L\"a\"]", "[L'a']"}) {
    Platform::TestHooks::FailTextConversions(0, 10, 87);
    const Compiled compiled = CompileText(text, env.get());
    Platform::TestHooks::ResetTextConversions();
    EXPECT_EQ(compiled.status, 21u) << text;
    // The parser's own errors carry a message with a position, but a failed conversion passes on
    // its status alone.
    EXPECT_EQ(compiled.message, "") << text;
  }
}

}  // namespace
