// What the expression language compiles to: each text beside the whole bytecode it writes
// (version, CRC-32, extra length, code), or beside the status and message that refuse it. The
// driver evaluates these bytes, so a change here is a change of the exchange format.
//
// The function names are the tests' own: f (id 1, 0-255 arguments), g (0x1234, 1-2),
// oprval (33, 1-2), fold (9, one literal folded to 42), nope (10, its call refused), bad
// (Resolve fails with 7).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/expr/ExprTestSupport.h"
#include "tests/support/Hex.h"

namespace {

using ZTest::CompileText;
using ZTest::HexText;
using ZTest::NanoEnv;
using ZTest::Repeat;

struct GoldenProgram {
  const char* text;
  const char* bytes;
};

const GoldenProgram kPrograms[] = {
    // Number literals: int64 up to 0x7FFFFFFF, uint64 above
    {"1", "01 5D F8 A1 12 00 00 67 01 00 00 00 00 00 00 00"},
    {"2147483647", "01 C7 68 30 F5 00 00 67 FF FF FF 7F 00 00 00 00"},
    {"2147483648", "01 80 87 54 B0 00 00 68 00 00 00 80 00 00 00 00"},
    {"18446744073709551615", "01 67 37 D4 45 00 00 68 FF FF FF FF FF FF FF FF"},
    {"0042", "01 5D 86 BD B6 00 00 67 2A 00 00 00 00 00 00 00"},
    // Keyword, char and wide char literals
    {"true", "01 CE 49 23 53 00 00 60 01"},
    {"FALSE", "01 58 79 24 24 00 00 60 00"},
    {"True", "01 CE 49 23 53 00 00 60 01"},
    {"'a'", "01 5D F1 65 FD 00 00 6B 61"},
    {"'''", "01 F8 15 DA 62 00 00 6B 27"},
    {"'\"'", "01 77 E1 B0 12 00 00 6B 22"},
    {"' '", "01 5B 80 BE FC 00 00 6B 20"},
    {"'\\n'", "01 8D 49 05 27 00 00 6B 0A"},
    {"'\\X41'", "01 95 D1 0B C6 00 00 6B 41"},
    {"'\\\\'", "01 4C BD 0D A5 00 00 6B 5C"},
    {"L'a'", "01 B0 B1 6A C2 00 00 6C 61 00"},
    {"L \n 'b'", "01 73 E2 47 E9 00 00 6C 62 00"},
    {"L'\\XE9'", "01 2B 9B 9C 32 00 00 6C FD FF"},
    // String, wide string and blob literals
    {"\"\"", "01 C2 F0 08 E8 00 00 6D 00 00 00"},
    {"\"ab\"", "01 75 46 B6 61 00 00 6D 02 00 61 62 00"},
    {"\"\\\\\\'\\\"\\n\\r\\t\\X41\\Xff\"", "01 8C 09 63 8E 00 00 6D 08 00 5C 27 22 0A 0D 09 41 FF 00"},
    {"\"a\nb\"", "01 60 9C 5F 28 00 00 6D 03 00 61 0A 62 00"},
    {"L\"\"", "01 31 3E 20 E0 00 00 6E 00 00 00 00"},
    {"L\"ab\"", "01 92 AA 0A 62 00 00 6E 02 00 61 00 62 00 00 00"},
    {"L\"\xC3""\xA9""\\XC3\\XA9\"", "01 1D 0D B1 AA 00 00 6E 02 00 E9 00 E9 00 00 00"},
    {"L\"\xF0""\x9F""\x98""\x80""\"", "01 34 71 FB B6 00 00 6E 02 00 3D D8 00 DE 00 00"},
    {"L\"\\XFF\"", "01 F4 C1 2D 47 00 00 6E 01 00 FD FF 00 00"},
    {"``", "01 0F 55 CA BC 00 00 6F 00 00"},
    {"`0aFf`", "01 0D D8 A4 A0 00 00 6F 02 00 0A FF"},
    // Array literals: one kind, sorted, without duplicates
    {"[3, 1, 2, 3]", "01 C1 F3 40 9C 00 00 76 03 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"},
    {"[3000000000, 4000000000]", "01 06 DC 74 E4 00 00 77 02 00 00 5E D0 B2 00 00 00 00 00 28 6B EE 00 00 00 00"},
    {"[4000000000, 2147483648, 4000000000]", "01 5A 5C C3 44 00 00 77 02 00 00 00 00 80 00 00 00 00 00 28 6B EE 00 00 00 00"},
    {"[3000000000, 1]", "01 E9 4C 75 9F 00 00 76 02 00 01 00 00 00 00 00 00 00 00 5E D0 B2 00 00 00 00"},
    // -3 < -1 (the 64-bit pattern of 18446744073709551615) < 0 < 5
    {"[5, -3, 18446744073709551615, 0]", "01 B4 C2 FB 26 00 00 76 04 00 FD FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"},
    {"[-1, 1]", "01 6D 85 0A 61 00 00 76 02 00 FF FF FF FF FF FF FF FF 01 00 00 00 00 00 00 00"},
    {"[-9223372036854775808, 9223372036854775807]", "01 D3 8B 45 F5 00 00 76 02 00 00 00 00 00 00 00 00 80 FF FF FF FF FF FF FF 7F"},
    {"[-1, 18446744073709551615]", "01 17 42 B4 D6 00 00 76 01 00 FF FF FF FF FF FF FF FF"},
    {"[+7, -0, 0]", "01 D0 01 0B 30 00 00 76 02 00 00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00"},
    {"[1,,2]", "01 25 9E 83 D6 00 00 76 02 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
    {"[1,2,]", "01 25 9E 83 D6 00 00 76 02 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
    {"[ ,1, ,2 , ]", "01 25 9E 83 D6 00 00 76 02 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
    {"[-]", "01 62 42 D2 92 00 00 76 01 00 00 00 00 00 00 00 00 00"},
    {"[+]", "01 62 42 D2 92 00 00 76 01 00 00 00 00 00 00 00 00 00"},
    // chars order as signed bytes
    {"['b', 'a', '\\XFF', 'a']", "01 AB 9B 19 3D 00 00 7A 03 00 FF 61 62"},
    {"[L'b', L'a', L'\\XFF']", "01 4F DD E7 C4 00 00 7B 03 00 61 00 62 00 FD FF"},
    {"[ L 'a' , L 'a' ]", "01 40 1B 7A 8C 00 00 7B 01 00 61 00"},
    {"[\"bc\", \"a\"]", "01 E0 1F 38 2F 00 00 7C 02 00 01 00 00 00 00 00 00 00 2A 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 2C 00 00 00 00 00 00 00 61 00 62 63 00"},
    // length first
    {"[\"bb\", \"a\", \"c\", \"a\"]", "01 14 9B D1 1D 00 00 7C 03 00 01 00 00 00 00 00 00 00 3A 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 3C 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 3E 00 00 00 00 00 00 00 61 00 63 00 62 62 00"},
    // equal as C texts: the first is kept
    {"[\"a\\X00b\", \"a\\X00c\"]", "01 C1 E0 E7 FE 00 00 7C 01 00 03 00 00 00 00 00 00 00 1A 00 00 00 00 00 00 00 61 00 62 00"},
    {"[L\"b\", L\"a\", L\"\xC3""\xA9""\"]", "01 AF DB A3 78 00 00 7D 03 00 01 00 00 00 00 00 00 00 3A 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 3E 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 42 00 00 00 00 00 00 00 61 00 00 00 62 00 00 00 E9 00 00 00"},
    {"[`0102`, `02`, `01`, `01`, ``]", "01 58 BA 61 1B 00 00 7E 04 00 00 00 00 00 00 00 00 00 4A 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 4A 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 4B 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 4C 00 00 00 00 00 00 00 01 02 01 02"},
    // entry offsets count from the buffer's first byte
    {"\"x\" == [\"a\"]", "01 DE DD 3C 89 00 00 6D 01 00 78 00 7C 01 00 01 00 00 00 00 00 00 00 1F 00 00 00 00 00 00 00 61 00 0A"},
    // Unary operators: ! ~ - apply to what follows; + is dropped
    {"!true", "01 E5 13 8A D9 00 00 60 01 01"},
    {"~1", "01 10 02 C4 29 00 00 67 01 00 00 00 00 00 00 00 02"},
    {"-1", "01 25 A7 A7 C0 00 00 67 01 00 00 00 00 00 00 00 04"},
    {"+1", "01 5D F8 A1 12 00 00 67 01 00 00 00 00 00 00 00"},
    {"!-1", "01 FB AC C1 EE 00 00 67 01 00 00 00 00 00 00 00 04 01"},
    {"!!true", "01 FF 43 BC 75 00 00 60 01 01 01"},
    {"- -1", "01 74 58 AB 9E 00 00 67 01 00 00 00 00 00 00 00 04 04"},
    {"-2 * 3", "01 33 6F 24 7F 00 00 67 02 00 00 00 00 00 00 00 04 67 03 00 00 00 00 00 00 00 05"},
    // Binary operators: 1 op 2
    {"1 * 2", "01 F9 AD 4F 79 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 05"},
    {"1 / 2", "01 43 FC 46 E0 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 06"},
    {"1 % 2", "01 D5 CC 41 97 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 07"},
    {"1 + 2", "01 44 D1 FE 07 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 08"},
    {"1 - 2", "01 D2 E1 F9 70 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 09"},
    {"1 == 2", "01 68 B0 F0 E9 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0A"},
    {"1 != 2", "01 FE 80 F7 9E 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0B"},
    {"1 > 2", "01 5D 15 93 00 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0C"},
    {"1 < 2", "01 CB 25 94 77 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0D"},
    {"1 >= 2", "01 71 74 9D EE 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0E"},
    {"1 <= 2", "01 E7 44 9A 99 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0F"},
    {"1 === 2", "01 12 49 92 14 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 10"},
    {"1 !== 2", "01 84 79 95 63 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 11"},
    {"1 ## 2", "01 3E 28 9C FA 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 12"},
    {"1 !# 2", "01 A8 18 9B 8D 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 13"},
    {"1 ### 2", "01 0B 8D FF 13 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 14"},
    {"1 !## 2", "01 9D BD F8 64 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 15"},
    {"1 & 2", "01 27 EC F1 FD 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 16"},
    {"1 ^ 2", "01 B1 DC F6 8A 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 17"},
    {"1 | 2", "01 20 C1 49 1A 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 18"},
    {"1 << 2", "01 B6 F1 4E 6D 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 19"},
    {"1 >> 2", "01 0C A0 47 F4 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 1A"},
    {"1 == -2", "01 C7 32 D4 EF 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 04 0A"},
    {"1 - -2", "01 7D 63 DD 76 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 04 09"},
    // Precedence and associativity
    {"1 + 2 * 3", "01 AA 07 56 03 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 67 03 00 00 00 00 00 00 00 05 08"},
    {"1 * 2 + 3", "01 D9 44 18 97 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 05 67 03 00 00 00 00 00 00 00 08"},
    {"1 - 2 - 3", "01 88 E6 05 EA 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 09 67 03 00 00 00 00 00 00 00 09"},
    {"(1 + 2) * 3", "01 63 75 3D 22 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 08 67 03 00 00 00 00 00 00 00 05"},
    {"1 << 2 + 3", "01 15 59 48 DC 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 67 03 00 00 00 00 00 00 00 08 19"},
    {"1 < 2 << 3", "01 78 AE 4B 95 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 67 03 00 00 00 00 00 00 00 19 0D"},
    {"1 < 2 == true", "01 01 34 33 CC 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0D 60 01 0A"},
    {"1 & 2 == 2", "01 38 4D 03 91 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 0A 16"},
    {"1 | 2 ^ 3 & 1", "01 6B 70 50 2A 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 67 03 00 00 00 00 00 00 00 67 01 00 00 00 00 00 00 00 16 17 18"},
    {"true || false && true", "01 E5 96 39 35 00 00 60 01 F1 0F 00 00 00 60 00 F0 07 00 00 00 60 01 1B 1C"},
    // Short-circuit skips: the distance counts its 4 bytes, the right operand and the operator
    {"true && false", "01 4D 50 68 DD 00 00 60 01 F0 07 00 00 00 60 00 1B"},
    {"true || false", "01 70 C5 A6 8F 00 00 60 01 F1 07 00 00 00 60 00 1C"},
    {"TRUE And false OR true", "01 49 5B 06 D2 00 00 60 01 F0 07 00 00 00 60 00 1B F1 07 00 00 00 60 01 1C"},
    {"1 + 2 && 3", "01 EB F1 50 39 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 08 F0 0E 00 00 00 67 03 00 00 00 00 00 00 00 1B"},
    {"true && false && true", "01 74 CE C8 80 00 00 60 01 F0 07 00 00 00 60 00 1B F0 07 00 00 00 60 01 1B"},
    {"false && f()", "01 A0 F9 D5 17 00 00 60 00 F0 09 00 00 00 FF 01 00 00 1B"},
    {"!(true || false) && 1 == 1", "01 16 CB 06 33 00 00 60 01 F1 07 00 00 00 60 00 1C 01 F0 18 00 00 00 67 01 00 00 00 00 00 00 00 67 01 00 00 00 00 00 00 00 0A 1B"},
    // Calls: the table's function id and the argument count
    {"f()", "01 DA B3 83 FE 00 00 FF 01 00 00"},
    {"f( )", "01 DA B3 83 FE 00 00 FF 01 00 00"},
    {"f (1)", "01 BB 8A 91 4F 00 00 67 01 00 00 00 00 00 00 00 FF 01 00 01"},
    {"f((1))", "01 BB 8A 91 4F 00 00 67 01 00 00 00 00 00 00 00 FF 01 00 01"},
    {"f(1, (2))", "01 49 F2 89 BE 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 FF 01 00 02"},
    {"f(1, 2 + 3)", "01 15 82 0A EA 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 67 03 00 00 00 00 00 00 00 08 FF 01 00 02"},
    // a comma in grouping parentheses still counts for the call
    {"f(1, (2, 3))", "01 9F 4C 56 F4 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 67 03 00 00 00 00 00 00 00 FF 01 00 03"},
    {"g(1, 2)", "01 E1 A5 DD E4 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00 FF 34 12 02"},
    {"f(g(1), f())", "01 69 1C D2 05 00 00 67 01 00 00 00 00 00 00 00 FF 34 12 01 FF 01 00 00 FF 01 00 02"},
    {"-f(1) * 2", "01 5D E7 27 16 00 00 67 01 00 00 00 00 00 00 00 FF 01 00 01 04 67 02 00 00 00 00 00 00 00 05"},
    // the function replaced its argument
    {"fold(5) + 1", "01 DF 26 E2 9E 00 00 67 2A 00 00 00 00 00 00 00 67 01 00 00 00 00 00 00 00 08"},
    {"(oprval(14) & 240) != 0", "01 32 EF 67 28 00 00 67 0E 00 00 00 00 00 00 00 FF 21 00 01 67 F0 00 00 00 00 00 00 00 16 67 00 00 00 00 00 00 00 00 0B"},
    // Texts with no single value still compile: the machine refuses them
    {"", "01 00 00 00 00 00 00"},
    {" \t\r\n", "01 00 00 00 00 00 00"},
    {"()", "01 00 00 00 00 00 00"},
    {"1 2", "01 2A 2D 7F 9C 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00"},
    {"(1, 2)", "01 2A 2D 7F 9C 00 00 67 01 00 00 00 00 00 00 00 67 02 00 00 00 00 00 00 00"},
};

struct GoldenError {
  const char* text;
  uint32_t status;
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
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += std::to_string(i) + ",";
  return text + "]";
}

struct GoldenLongError {
  const char* what;
  std::string text;
  const char* message;
};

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

TEST(CompilerGolden, EveryTextWritesItsBytes) {
  NanoEnv env;
  for (const GoldenProgram& row : kPrograms) {
    const ZTest::Compiled compiled = CompileText(row.text, env.get());
    EXPECT_EQ(compiled.status, 0u) << row.text << ": " << compiled.message;
    EXPECT_EQ(HexText(compiled.bytes), row.bytes) << row.text;
  }
}

TEST(CompilerGolden, EveryRefusedTextGivesItsStatusAndMessage) {
  NanoEnv env;
  for (const GoldenError& row : kErrors) {
    const ZTest::Compiled compiled = CompileText(row.text, env.get());
    EXPECT_EQ(compiled.status, row.status) << row.text;
    EXPECT_EQ(compiled.message, row.message) << row.text;
  }
  for (const GoldenLongError& row : LongErrors()) {
    const ZTest::Compiled compiled = CompileText(row.text, env.get());
    EXPECT_EQ(compiled.status, 5u) << row.what;
    EXPECT_EQ(compiled.message, row.message) << row.what;
  }
}

}  // namespace
