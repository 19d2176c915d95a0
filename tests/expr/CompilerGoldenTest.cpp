// What the expression language compiles to: each text beside the whole bytecode it writes
// (GoldenPrograms.h), or beside the status and message that refuse it. The driver evaluates
// these bytes, so a change here is a change of the exchange format.
//
// The function names are the tests' own: f (id 1, 0-255 arguments), g (0x1234, 1-2),
// oprval (33, 1-2), fold (9, one literal folded to 42), nope (10, its call refused), bad
// (Resolve fails with 7).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/expr/ExprTestSupport.h"
#include "tests/expr/GoldenPrograms.h"
#include "tests/support/Hex.h"

namespace {

using ZTest::CompileText;
using ZTest::HexText;
using ZTest::NanoEnv;
using ZTest::Repeat;

// One refused text and the exact answer expected for it. Rows do not depend on each other, so one
// can be added anywhere in the table.
struct GoldenError {
  // Ends at its first NUL, so a row cannot test a byte behind one. Raw bytes are written as split
  // literals, "\xC3""\xA9", because a C++ hex escape takes in every hex digit that follows it.
  const char* text;
  // 5 for the compiler's own refusals and 22 for an unknown identifier; the bad() row expects 7,
  // the status its Resolve fails with, passed on unchanged.
  uint32_t status;
  // Compared whole, position included, so rewording a message or moving the point of detection
  // breaks its rows. Empty for bad(), where the status alone tells the failure.
  const char* message;
};

const GoldenError kErrors[] = {
    // Scanning: the position is the next byte to read; columns count bytes
    {"#", 5, "Expected unary operator at line 1, column 2"},
    {"\t$", 5, "Expected unary operator at line 1, column 3"},
    {"==1", 5, "Expected unary operator at line 1, column 3"},
    {"1==-2", 5, "Expected binary operator at line 1, column 5"},
    {"1 $ 2", 5, "Expected binary operator at line 1, column 4"},
    {"1 +\n.", 5, "Unexpected token at line 2, column 1"},
    {"\n\n  1 @", 5, "Expected binary operator at line 3, column 6"},
    {"\"a\nb\" ?", 5, "Expected binary operator at line 1, column 8"},
    {"\"\xC3""\xA9""\" ; 1", 5, "Expected binary operator at line 1, column 7"},
    {"1 .", 5, "Unexpected token at line 1, column 3"},
    {"1 \x80""", 5, "Unexpected token at line 1, column 3"},
    {"Lx", 5, "Unexpected 'L' at line 1, column 1"},
    {"1 + L 1", 5, "Unexpected 'L' at line 1, column 5"},
    // Identifiers and calls
    {"x", 22, "Unknown identifier 'x' at line 1, column 2"},
    {"12abc", 22, "Unknown identifier 'abc' at line 1, column 6"},
    {"a.b:c_1(1)", 22, "Unknown identifier 'a.b:c_1' at line 1, column 8"},
    {"F()", 22, "Unknown identifier 'F' at line 1, column 2"},
    {"f", 5, "Expected '(' at line 1, column 2"},
    {"f + 1", 5, "Expected '(' at line 1, column 2"},
    {"g(f, 1)", 5, "Expected '(' at line 1, column 4"},
    {"g()", 5, "Too few arguments for function at line 1, column 4"},
    {"g(1, 2, 3)", 5, "Too many arguments for function at line 1, column 11"},
    {"g(1, (2, 3))", 5, "Too many arguments for function at line 1, column 13"},
    {"nope()", 5, "Internal error for function with id 10 at line 1, column 7"},
    {"bad()", 7, ""},
    // Parentheses and commas
    {"(1", 5, "Mismatched '(' or ')' at line 1, column 3"},
    {"1)", 5, "Mismatched '(' or ')' at line 1, column 3"},
    {"f(1", 5, "Mismatched '(' or ')' at line 1, column 4"},
    {"(1))", 5, "Mismatched '(' or ')' at line 1, column 5"},
    {"1, 2", 5, "Mismatched ',' or '(' at line 1, column 3"},
    // Number literals
    {"1.5", 5, "Float not supported at line 1, column 4"},
    {"1.", 5, "Float not supported at line 1, column 3"},
    {"f(2.50)", 5, "Float not supported at line 1, column 7"},
    {"1.2.3", 5, "Unexpected '.' at line 1, column 4"},
    {"1..", 5, "Unexpected '.' at line 1, column 3"},
    // beyond uint64, or below int64 in an array: refused at the literal, never wrapped
    {"18446744073709551616", 5, "Number too big at line 1, column 1"},
    {"1 + 000099999999999999999999 * 2", 5, "Number too big at line 1, column 5"},
    {"f(1,\n  184467440737095516150)", 5, "Number too big at line 2, column 3"},
    {"18446744073709551616.5", 5, "Number too big at line 1, column 1"},
    {"[1, 18446744073709551616]", 5, "Number too big at line 1, column 5"},
    {"[+18446744073709551616]", 5, "Number too big at line 1, column 2"},
    {"[0, -9223372036854775809]", 5, "Number too big at line 1, column 5"},
    {"[-18446744073709551616]", 5, "Number too big at line 1, column 2"},
    // String and char literals
    {"\"abc", 5, "Unexpected end at line 1, column 5"},
    {"\"ab\\", 5, "Unexpected end at line 1, column 5"},
    {"\"\\X4", 5, "Unexpected end at line 1, column 5"},
    {"\"\\x41\"", 5, "Invalid escape sequence at line 1, column 3"},
    {"\"\\0\"", 5, "Invalid escape sequence at line 1, column 3"},
    {"\"\\X4g\"", 5, "Expected hexadecimal digit at line 1, column 5"},
    {"\"\\Xg1\"", 5, "Expected hexadecimal digit at line 1, column 4"},
    {"'ab'", 5, "Expected ''' at line 1, column 3"},
    {"''", 5, "Expected ''' at line 1, column 3"},
    {"'\xC3""\xA9""'", 5, "Expected ''' at line 1, column 3"},
    {"'", 5, "Unexpected end at line 1, column 2"},
    {"'\\q'", 5, "Invalid escape sequence at line 1, column 3"},
    {"L'ab'", 5, "Expected ''' at line 1, column 4"},
    {"L\"\\z\"", 5, "Invalid escape sequence at line 1, column 4"},
    // Blob literals
    {"`abc`", 5, "Expected '`' at line 1, column 5"},
    {"`0g`", 5, "Unexpected character (non hex digit) at line 1, column 3"},
    {"`00 11`", 5, "Unexpected character (non hex digit) at line 1, column 4"},
    {"`ab", 5, "Unexpected end at line 1, column 4"},
    // Array literals
    {"[]", 5, "Empty arrays are not supported at line 1, column 3"},
    {"[,]", 5, "Empty arrays are not supported at line 1, column 4"},
    {"[1.5]", 5, "Float not supported at line 1, column 6"},
    {"[1, -2.]", 5, "Float not supported at line 1, column 9"},
    {"[1.2.3]", 5, "Unexpected '.' at line 1, column 5"},
    {"[1 2]", 5, "Unexpected char at line 1, column 4"},
    {"[x]", 5, "Unexpected char at line 1, column 2"},
    {"[1;]", 5, "Unexpected char at line 1, column 3"},
    {"[", 5, "Unexpected end at line 1, column 2"},
    {"[1", 5, "Unexpected end at line 1, column 3"},
    {"[1, ", 5, "Unexpected end at line 1, column 5"},
    {"[Lx]", 5, "Unexpected 'L' at line 1, column 2"},
    {"[\"a]", 5, "Unexpected end at line 1, column 5"},
    {"['ab']", 5, "Expected ''' at line 1, column 4"},
    {"[`0`]", 5, "Expected '`' at line 1, column 4"},
    // Can't mix: the new element's kind first; a new wide string names no position
    {"[1, 'a']", 5, "Can't mix chars with numbers at line 1, column 8"},
    {"[1, L'a']", 5, "Can't mix wchars with numbers at line 1, column 9"},
    {"[1, \"a\"]", 5, "Can't mix strings with numbers at line 1, column 8"},
    {"[1, L\"a\"]", 5, "Can't mix wstrings with numbers"},
    {"[1, `00`]", 5, "Can't mix blobs with numbers at line 1, column 9"},
    {"['a', 1]", 5, "Can't mix numbers with chars at line 1, column 8"},
    {"['a', L'a']", 5, "Can't mix wchars with chars at line 1, column 11"},
    {"['a', \"a\"]", 5, "Can't mix strings with chars at line 1, column 10"},
    {"['a', L\"a\"]", 5, "Can't mix wstrings with chars"},
    {"['a', `00`]", 5, "Can't mix blobs with chars at line 1, column 11"},
    {"[L'a', 1]", 5, "Can't mix numbers with wchars at line 1, column 9"},
    {"[L'a', 'a']", 5, "Can't mix chars with wchars at line 1, column 11"},
    {"[L'a', \"a\"]", 5, "Can't mix strings with wchars at line 1, column 11"},
    {"[L'a', L\"a\"]", 5, "Can't mix wstrings with wchars"},
    {"[L'a', `00`]", 5, "Can't mix blobs with wchars at line 1, column 12"},
    {"[\"a\", 1]", 5, "Can't mix numbers with strings at line 1, column 8"},
    {"[\"a\", 'a']", 5, "Can't mix chars with strings at line 1, column 10"},
    {"[\"a\", L'a']", 5, "Can't mix wchars with strings at line 1, column 11"},
    {"[\"a\", L\"a\"]", 5, "Can't mix wstrings with strings"},
    {"[\"a\", `00`]", 5, "Can't mix blobs with strings at line 1, column 11"},
    {"[L\"a\", 1]", 5, "Can't mix numbers with wstrings at line 1, column 9"},
    {"[L\"a\", 'a']", 5, "Can't mix chars with wstrings at line 1, column 11"},
    {"[L\"a\", L'a']", 5, "Can't mix wchars with wstrings at line 1, column 12"},
    {"[L\"a\", \"a\"]", 5, "Can't mix strings with wstrings at line 1, column 11"},
    {"[L\"a\", `00`]", 5, "Can't mix blobs with wstrings at line 1, column 12"},
    {"[`00`, 1]", 5, "Can't mix numbers with blobs at line 1, column 9"},
    {"[`00`, 'a']", 5, "Can't mix chars with blobs at line 1, column 11"},
    {"[`00`, L'a']", 5, "Can't mix wchars with blobs at line 1, column 12"},
    {"[`00`, \"a\"]", 5, "Can't mix strings with blobs at line 1, column 11"},
    {"[`00`, L\"a\"]", 5, "Can't mix wstrings with blobs"},
    {"[1, 2, 'a', 3]", 5, "Can't mix chars with numbers at line 1, column 11"},
};

// Refused texts too long to show, each built by repetition.
std::string Elements(size_t count) {
  // Gives "[0,1,2,]" for 3. Each element is its own index, so no value repeats and the number of
  // distinct values equals count.
  std::string text = "[";
  // The comma after the last element stays in the text and counts toward the reported column, so
  // dropping it would shift the expected message by one.
  for (size_t i = 0; i < count; ++i) text += std::to_string(i) + ",";
  return text + "]";
}

// A refused text built at run time, which is why it owns a std::string. It has no status field,
// since the test expects 5 for each of these rows.
struct GoldenLongError {
  // Printed on failure in place of the text, which can run to hundreds of thousands of bytes.
  const char* what;
  std::string text;
  const char* message;
};

// 65536 is the first count that no longer fits in 16 bits, and 256 the first that no longer fits
// in 8. The string and blob columns name the closing quote: 1 + 65536 + 1 = 65538, one more with
// the L prefix, and 1 + 131072 + 1 = 131074 for a blob with two digits per byte. The call and the
// array are refused one past their closing bracket: the call is 2 + 510 + 2 = 514 bytes long,
// giving 515. The array has 316570 digits, 65536 commas and two brackets, 382108 bytes, giving
// 382109.
std::vector<GoldenLongError> LongErrors() {
  return {
      {"a string of 65536 bytes", '"' + std::string(65536, 'a') + '"',
       "String length too big at line 1, column 65538"},
      {"a wide string of 65536 bytes", "L\"" + std::string(65536, 'a') + '"',
       "String length too big at line 1, column 65539"},
      {"a blob of 65536 bytes", '`' + std::string(2 * 65536, 'f') + '`', "BLOB size too big at line 1, column 131074"},
      {"a call with 256 arguments", "f(" + Repeat("1,", 255) + "1)",
       "Too many arguments for function (255 limit) at line 1, column 515"},
      {"an array of 65536 distinct numbers", Elements(65536), "Array size too big at line 1, column 382109"},
  };
}

// Uses EXPECT throughout, so one changed encoding does not hide the rows behind it and a single
// run lists every difference.
TEST(CompilerGolden, EveryTextWritesItsBytes) {
  // Shared by all rows and checked for unreturned blocks only when it is destroyed, so a leak
  // fails the test at its end without naming the row that caused it.
  NanoEnv env;
  for (const ZTest::GoldenProgram& row : ZTest::kGoldenPrograms) {
    // CompileText also checks the size, header and CRC, so a row can fail inside it before its
    // bytes are compared.
    const ZTest::Compiled compiled = CompileText(row.text, env.get());
    EXPECT_EQ(compiled.status, 0u) << row.text << ": " << compiled.message;
    // Compared as hex text so that a failure prints both programs readably. A text that was
    // refused leaves no bytes and fails here as well.
    EXPECT_EQ(HexText(compiled.bytes), row.bytes) << row.text;
  }
}

// Beyond status and message, CompileText checks for each refusal that the program was left empty,
// and the environment's destructor checks that the abandoned parses returned their blocks.
TEST(CompilerGolden, EveryRefusedTextGivesItsStatusAndMessage) {
  NanoEnv env;
  for (const GoldenError& row : kErrors) {
    const ZTest::Compiled compiled = CompileText(row.text, env.get());
    EXPECT_EQ(compiled.status, row.status) << row.text;
    EXPECT_EQ(compiled.message, row.message) << row.text;
  }
  // The range-for keeps the returned vector alive for the whole loop, so the references to its
  // rows stay valid.
  for (const GoldenLongError& row : LongErrors()) {
    const ZTest::Compiled compiled = CompileText(row.text, env.get());
    EXPECT_EQ(compiled.status, 5u) << row.what;
    EXPECT_EQ(compiled.message, row.message) << row.what;
  }
}

}  // namespace
