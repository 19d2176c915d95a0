// The bytecode writer over programs built node by node, as function objects build them: room
// checks, refused programs, the node kinds the compiler never makes, and the header check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cx/CRC32.h"
#include "tests/expr/ExprTestSupport.h"
#include "tests/support/Hex.h"

namespace {

using Z::Expr::OpNode;
using Z::Expr::Program;
using ZTest::Hex;
using ZTest::HexText;
using ZTest::NanoEnv;

// A program that owns its nodes for one test.
class HeldProgram {
 public:
  // Starts as an empty program bound to the environment. That environment must outlive the holder,
  // because the destructor clears the nodes, so each test declares its NanoEnv first.
  explicit HeldProgram(Z::Nano::Environment* env) : program_{env, nullptr, 0, 0} {}
  ~HeldProgram() { Z::Expr::ClearProgram(&program_); }
  Program* get() { return &program_; }
  Program* operator->() { return &program_; }
  // ASSERT_EQ returns from Add alone when an append fails; the calling test records the failure
  // but runs on.
  void Add(OpNode* node) { ASSERT_EQ(Z::Expr::AppendNode(&program_, node), 0u); }
  // Builds a node from a bare opcode and value without the typed makers, which is how the tests
  // get programs the compiler would not produce. For a skip node, value is the distance in nodes
  // forward to its operator.
  void Add(uint32_t opcode, uint64_t value = 0) {
    OpNode* node = Z::Expr::NewNode(program_.environment, opcode, 0);
    node->value = value;
    Add(node);
  }

 private:
  Program program_;
};

// A refused program leaves size at 0 and fails the expectation, so use it only for programs that
// can be sized.
uint64_t SizeOf(Program* program) {
  uint64_t size = 0;
  EXPECT_EQ(Z::Expr::GetBytecodeSize(program, 0, &size), 0u);
  return size;
}

// The code bytes after the header, written into a buffer of exactly the program's size.
std::string Code(Program* program) {
  std::vector<uint8_t> bytes(SizeOf(program));
  EXPECT_EQ(Z::Expr::Compile(nullptr, program, 0, bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(Z::Expr::VerifyBytecode(bytes.data(), bytes.size()), 0u);
  // The header is 7 bytes: one for the version, four for the CRC and two for the length of the
  // extra block. It is cut off here because VerifyBytecode has just checked it.
  return HexText({bytes.begin() + 7, bytes.end()});
}

TEST(BytecodeWriter, ScalarsOfEveryWidthAsFunctionsFoldThem) {
  NanoEnv env;
  HeldProgram program(env.get());
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpInt8, static_cast<uint64_t>(-1)));
  // Values wider than their type keep only their low bytes, written little-endian: 0x1FF becomes
  // FF, 0x12345 becomes 45 23, and 0x1122334455 becomes 55 44 33 22.
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpUInt8, 0x1FF));
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpInt16, static_cast<uint64_t>(-2)));
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpUInt16, 0x12345));
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpInt32, static_cast<uint64_t>(-3)));
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpUInt32, 0x1122334455));
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpWChar, 0x20AC));
  program.Add(Z::Expr::NewScalarNode(env.get(), Z::Expr::kOpBool, 1));
  EXPECT_EQ(Code(program.get()),
            "61 FF 62 FF 63 FE FF 64 45 23 65 FD FF FF FF 66 55 44 33 22 6C AC 20 60 01");
}

TEST(BytecodeWriter, ArrayMakersCopyTheirElements) {
  NanoEnv env;
  const uint8_t bytes[] = {1, 0x80};
  const uint16_t units[] = {0x41, 0xFFFF};
  const uint32_t words[] = {7, 0xFFFFFFFF};
  const uint64_t wide[] = {1, 2};
  HeldProgram program(env.get());
  // An array is written as its opcode, a two-byte element count and then the elements at their own
  // width, so two int8 values give 70 02 00 01 80.
  program.Add(Z::Expr::MakeArrayNode(env.get(), Z::Expr::kOpInt8Array, bytes, 2));
  program.Add(Z::Expr::MakeArrayNode(env.get(), Z::Expr::kOpUInt16Array, units, 2));
  program.Add(Z::Expr::MakeArrayNode(env.get(), Z::Expr::kOpUInt32Array, words, 2));
  // The count decides how much is copied, not the source array: with 1 given, the second element
  // of wide stays out. A count of 0 below still writes the opcode and a zero count.
  program.Add(Z::Expr::MakeArrayNode(env.get(), Z::Expr::kOpUInt64Array, wide, 1));
  program.Add(Z::Expr::MakeArrayNode(env.get(), Z::Expr::kOpCharArray, bytes, 0));
  EXPECT_EQ(Code(program.get()),
            "70 02 00 01 80 73 02 00 41 00 FF FF 75 02 00 07 00 00 00 FF FF FF FF 77 01 00 01 00 00 00 00 00 "
            "00 00 7A 00 00");

  // Each maker takes only its own array opcodes and returns null otherwise: text arrays need a
  // length per element, kOpInt64 is a scalar, and a number array is not text.
  EXPECT_EQ(Z::Expr::MakeArrayNode(env.get(), Z::Expr::kOpStringArray, bytes, 1), nullptr);
  EXPECT_EQ(Z::Expr::MakeArrayNode(env.get(), Z::Expr::kOpInt64, bytes, 1), nullptr);
  const void* texts[] = {"x"};
  const uint16_t lengths[] = {1};
  EXPECT_EQ(Z::Expr::MakeTextArrayNode(env.get(), Z::Expr::kOpInt64Array, texts, lengths, 1), nullptr);
}

TEST(BytecodeWriter, TextArraysPointAtTheirElementsFromTheBufferStart) {
  NanoEnv env;
  const char16_t wide[] = u"hi";
  const void* texts[] = {wide, u""};
  const uint16_t lengths[] = {2, 0};
  const uint8_t blob[] = {0xAB};
  const void* blobs[] = {blob};
  const uint16_t blobLengths[] = {1};
  HeldProgram program(env.get());
  program.Add(Z::Expr::NewTextNode(env.get(), Z::Expr::kOpBlob, blob, 1));
  // Each entry is 16 bytes, a length and then an offset, both padded to eight. The length counts
  // units without the terminator: "hi" has length 2 but takes six bytes at 46 (2E), so the next
  // element starts at 52 (34). Offsets include the 7-byte header. Blob elements get no terminator.
  program.Add(Z::Expr::MakeTextArrayNode(env.get(), Z::Expr::kOpWStringArray, texts, lengths, 2));
  program.Add(Z::Expr::MakeTextArrayNode(env.get(), Z::Expr::kOpBlobArray, blobs, blobLengths, 1));
  // The blob takes 7-10; the wstring array's entries 14-45, its elements 46-51 and 52-53;
  // the blob array at 54, its entry at 57 and its element at 73.
  EXPECT_EQ(Code(program.get()),
            "6F 01 00 AB "
            "7D 02 00 02 00 00 00 00 00 00 00 2E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 34 00 00 00 00 "
            "00 00 00 68 00 69 00 00 00 00 00 "
            "7E 01 00 01 00 00 00 00 00 00 00 49 00 00 00 00 00 00 00 AB");
}

TEST(BytecodeWriter, TooSmallBuffersGive10AndNothingIsWrittenBeyondThem) {
  NanoEnv env;
  for (const char* text : {"1", "true && false", "[\"bc\", \"a\"] == f(L\"x\", `00`)", ""}) {
    HeldProgram program(env.get());
    ASSERT_EQ(ZTest::ParseText(text, program.get()), 0u) << text;
    const uint64_t size = SizeOf(program.get());
    for (uint64_t given = 0; given < size; ++given) {
      // The eight spare bytes and the 0xCC fill make a write past the given size show up without
      // leaving the vector.
      std::vector<uint8_t> buffer(size + 8, 0xCC);
      EXPECT_EQ(Z::Expr::Compile(nullptr, program.get(), 0, buffer.data(), given), 10u) << text << " in " << given;
      // Bytes below the given size may already have been written when the call fails, so only
      // those from there on are checked.
      for (uint64_t i = given; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << text << " in " << given;
    }
    // A null buffer is refused like one that is too small, even when the stated size would do.
    EXPECT_EQ(Z::Expr::Compile(nullptr, program.get(), 0, nullptr, size), 10u);
  }
}

TEST(BytecodeWriter, ALargerBufferKeepsZerosAfterTheCodeUnderTheCrc) {
  NanoEnv env;
  HeldProgram program(env.get());
  ASSERT_EQ(ZTest::ParseText("1", program.get()), 0u);
  // The code for "1" ends at byte 16, so the last four bytes must be cleared by Compile, not left
  // at 0xCC. They count in the CRC, which therefore differs from that of the same code in a
  // 16-byte buffer.
  std::vector<uint8_t> buffer(20, 0xCC);
  ASSERT_EQ(Z::Expr::Compile(nullptr, program.get(), 0, buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(HexText(buffer), "01 EB D6 51 E7 00 00 67 01 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Z::Expr::VerifyBytecode(buffer.data(), buffer.size()), 0u);
}

TEST(BytecodeWriter, MalformedProgramsAreRefusedWith16) {
  NanoEnv env;
  struct Case {
    const char* what;
    void (*build)(HeldProgram&);
    // True when sizing already fails, as for an unknown opcode. A bad skip has a known size, so
    // only Compile finds it.
    bool sizeRefuses;
  };
  const Case cases[] = {
      {"an opcode outside the table", [](HeldProgram& p) { p.Add(29); }, true},
      {"another one", [](HeldProgram& p) { p.Add(242); }, true},
      {"a skip whose operator lies past the end",
       [](HeldProgram& p) {
         p.Add(Z::Expr::kOpBool, 1);
         // The skip is node 1, so a distance of 3 aims at node 4, while the last node is 3. A
         // distance of 2 would reach the kOpAnd.
         p.Add(Z::Expr::kOpAndSkip, 3);
         p.Add(Z::Expr::kOpBool, 0);
         p.Add(Z::Expr::kOpAnd);
       },
       false},
      {"a skip that was never patched", [](HeldProgram& p) { p.Add(Z::Expr::kOpAndSkip, 0); }, false},
      {"a skip aimed at an operator of the other kind",
       [](HeldProgram& p) {
         p.Add(Z::Expr::kOpBool, 1);
         // Node 1 plus 2 does reach an operator, but an or-skip must land on an or, and node 3 is
         // an and.
         p.Add(Z::Expr::kOpOrSkip, 2);
         p.Add(Z::Expr::kOpBool, 0);
         p.Add(Z::Expr::kOpAnd);
       },
       false},
      {"a skip aimed at a literal",
       [](HeldProgram& p) {
         p.Add(Z::Expr::kOpAndSkip, 1);
         p.Add(Z::Expr::kOpBool, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    HeldProgram program(env.get());
    c.build(program);
    uint64_t size = 99;
    EXPECT_EQ(Z::Expr::GetBytecodeSize(program.get(), 0, &size), c.sizeRefuses ? 16u : 0u) << c.what;
    if (c.sizeRefuses) {
      // A refused sizing leaves the caller's variable untouched. The 64 set next gives Compile
      // ample room, so that it answers 16 for the program and not 10 for the buffer.
      EXPECT_EQ(size, 99u) << c.what;
      size = 64;
    }
    std::vector<uint8_t> buffer(size);
    EXPECT_EQ(Z::Expr::Compile(nullptr, program.get(), 0, buffer.data(), buffer.size()), 16u) << c.what;
  }
}

TEST(BytecodeWriter, MarkersWriteNothingAndFloatNodesOnlyCountAByte) {
  NanoEnv env;
  HeldProgram program(env.get());
  program.Add(Z::Expr::kOpNop);
  program.Add(Z::Expr::kOpFloat);
  program.Add(Z::Expr::kOpBool, 1);
  program.Add(Z::Expr::kOpDoubleArray);
  program.Add(Z::Expr::kOpPlus);
  // In node order: the header, nothing for the nop, one for the float, two for the bool, one for
  // the double array and one for the plus.
  EXPECT_EQ(SizeOf(program.get()), 7 + 1 + 2 + 1 + 1u);
  // The two counted bytes that nothing fills stay 0 at the end.
  EXPECT_EQ(Code(program.get()), "60 01 03 00 00");
}

TEST(BytecodeWriter, AProgramCanBeWrittenTwice) {
  NanoEnv env;
  HeldProgram program(env.get());
  ASSERT_EQ(ZTest::ParseText("true || false && true", program.get()), 0u);
  const std::string first = Code(program.get());
  EXPECT_EQ(Code(program.get()), first);
  // Skip distances become byte distances counted from the skip's own opcode. F1 at code offset 2
  // plus 0F (15) reaches the 1C at 17, and F0 at 9 plus 7 reaches the 1B at 16. Compiling must
  // leave the node distances as they were, or the second pass would differ.
  EXPECT_EQ(first, "60 01 F1 0F 00 00 00 60 00 F0 07 00 00 00 60 01 1B 1C");
}

TEST(VerifyBytecode, HeaderExtraBlockAndCrc) {
  const std::vector<uint8_t> good = Hex("01 5D F8 A1 12 00 00 67 01 00 00 00 00 00 00 00");
  EXPECT_EQ(Z::Expr::VerifyBytecode(good.data(), good.size()), 0u);
  // Six bytes cannot hold the 7-byte header. A header with no code behind it passes below, since
  // the CRC of no bytes is 0.
  EXPECT_EQ(Z::Expr::VerifyBytecode(good.data(), 6), 16u);
  EXPECT_EQ(Z::Expr::VerifyBytecode(nullptr, 16), 16u);
  const std::vector<uint8_t> empty = Hex("01 00 00 00 00 00 00");
  EXPECT_EQ(Z::Expr::VerifyBytecode(empty.data(), empty.size()), 0u);

  std::vector<uint8_t> changed = good;
  // First a code byte changes under an unchanged CRC, then a CRC byte over unchanged code; both
  // must be refused.
  changed[15] = 1;
  EXPECT_EQ(Z::Expr::VerifyBytecode(changed.data(), changed.size()), 16u);
  changed = good;
  changed[1] ^= 0x80;
  EXPECT_EQ(Z::Expr::VerifyBytecode(changed.data(), changed.size()), 16u);

  // An extra block is skipped: the CRC covers only the code behind it; the version is not read.
  std::vector<uint8_t> extra = Hex("07 00 00 00 00 03 00 AA BB CC 67 01 00 00 00 00 00 00 00");
  // The code starts at 10, after 7 header bytes and the 3 extra ones. The CRC is stored at byte 1,
  // outside the range it covers, so filling it in afterwards does not alter it.
  const uint32_t crc = Z::Util::CRC32(extra.data() + 10, extra.size() - 10, 0);
  std::memcpy(extra.data() + 1, &crc, 4);
  EXPECT_EQ(Z::Expr::VerifyBytecode(extra.data(), extra.size()), 0u);
  // 7 + 13 is 20, one more than the 19 bytes there are.
  extra[5] = 13;  // now it runs past the end
  EXPECT_EQ(Z::Expr::VerifyBytecode(extra.data(), extra.size()), 16u);
}

}  // namespace
