/*
 * Drives a reader that walks a tree of values by key or by position, and pins the result code of
 * each step. Each test parses JSON or builds a value, hands it to a Held, and gives the reader the
 * bare pointer. A container is entered, read and left again, with a null key standing for the root
 * or the next array element. The codes tell the cases apart: 3 for a missing key, 17 for a wrong
 * kind or place, 18 for no container at the root, 23 for End with a container still open, 31 past
 * the last element.
 */
#include "values/ValueSimpleBufferReader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/values/ValueTestSupport.h"

namespace {

using Z::ValueSimpleBufferReader;
using ZTest::Held;

// Returns a new value that the caller must release, which the tests do by handing it to a Held.
// The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot stand
// in a function that returns one.
Z::IValue* Json(const char* text) {
  Z::IValue* value = Z::Value::New();
  EXPECT_EQ(value->ReadJSON(text), 0u) << text;
  return value;
}

uint32_t Code(const CX::Result& result) { return result.code; }

// The walk a record reader makes over the rule data's "props": every entry read by key, the
// end found by 31, and every container left.
TEST(ValueSimpleBufferReader, WalksAnArrayOfObjects) {
  Held props(Json(R"([{"name": "a", "type": 7, "value": 1.5},
                      {"name": "b", "type": -1, "value": 2.0, "extra": true}])"));
  ValueSimpleBufferReader reader(props.get());
  ASSERT_EQ(Code(reader.Begin()), 0u);
  ASSERT_EQ(Code(reader.EnterArray(nullptr)), 0u);
  std::string names;
  int64_t types = 0;
  double values = 0;
  uint32_t entered = 0;
  // The code is kept in a variable so that the check after the loop can tell the regular end, 31,
  // from a failure that would also stop the loop.
  while ((entered = Code(reader.EnterObject(nullptr))) == 0) {
    CX::String name;
    int32_t type = 0;
    double value = 0;
    ASSERT_EQ(Code(reader.ReadString(name, "name")), 0u);
    ASSERT_EQ(Code(reader.ReadInt32(type, "type")), 0u);
    ASSERT_EQ(Code(reader.ReadDouble(value, "value")), 0u);
    names += name.c_str();
    types += type;
    values += value;
    // The object has to be left before the next pass, since a null key takes the next element only
    // while the array is the innermost container.
    ASSERT_EQ(Code(reader.LeaveObject()), 0u);
  }
  EXPECT_EQ(entered, 31u);
  EXPECT_EQ(names, "ab");
  EXPECT_EQ(types, 6);
  EXPECT_EQ(values, 3.5);
  // All elements are read, but the array is still open, so End answers 23 until LeaveArray has
  // run.
  EXPECT_EQ(Code(reader.End()), 23u);
  EXPECT_EQ(Code(reader.LeaveArray()), 0u);
  EXPECT_EQ(Code(reader.End()), 0u);
}

TEST(ValueSimpleBufferReader, WithoutAContainerEveryOperationButEndAnswers18) {
  for (const char* text : {"\"text\"", "5", "null"}) {
    Held value(Json(text));
    // The cast gives both list entries the same type; a plain nullptr beside an IValue* would
    // leave the list's element type undeducible. A null root has to behave like a root of a scalar
    // kind.
    for (Z::IValue* root : {value.get(), static_cast<Z::IValue*>(nullptr)}) {
      ValueSimpleBufferReader reader(root);
      bool flag = false;
      CX::SimpleBuffers::ByteVector bytes;
      EXPECT_EQ(Code(reader.Begin()), 18u);
      // The missing container is reported ahead of a misplaced key: the calls with a key and those
      // without one answer 18 alike, not 17.
      EXPECT_EQ(Code(reader.ReadBool(flag, "x")), 18u);
      EXPECT_EQ(Code(reader.ReadBlob(bytes, nullptr)), 18u);
      EXPECT_EQ(Code(reader.ReadReserved2(nullptr, nullptr)), 18u);
      EXPECT_EQ(Code(reader.EnterObject(nullptr)), 18u);
      EXPECT_EQ(Code(reader.LeaveArray()), 18u);
      EXPECT_EQ(Code(reader.End()), 0u);
    }
  }
}

// Integers are cut to the width asked for; kinds never convert; a failed read leaves the out
// argument alone.
TEST(ValueSimpleBufferReader, ReadsFieldsByKeyWithoutConverting) {
  // A root object can be read by key without being entered, so no EnterObject appears here and End
  // succeeds at the bottom.
  Held object(Json(R"({"big": 300, "minus": -1, "real": 2.5, "flag": true, "text": "t"})"));
  ValueSimpleBufferReader reader(object.get());
  int8_t i8 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  // Starts at 7 so that the check after the failed reads would notice a write to it.
  int32_t i32 = 7;
  bool flag = false;
  EXPECT_EQ(Code(reader.ReadInt8(i8, "big")), 0u);
  // 300 is 0x12C; its low eight bits are 0x2C, which is 44.
  EXPECT_EQ(i8, 44);
  EXPECT_EQ(Code(reader.ReadUInt16(u16, "minus")), 0u);
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(Code(reader.ReadUInt64(u64, "minus")), 0u);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(Code(reader.ReadFloat(f32, "real")), 0u);
  EXPECT_EQ(f32, 2.5f);
  EXPECT_EQ(Code(reader.ReadBool(flag, "flag")), 0u);
  EXPECT_TRUE(flag);

  // The integer 300 would fit a float exactly, yet the read is refused because the stored kind is
  // an integer.
  EXPECT_EQ(Code(reader.ReadFloat(f32, "big")), 17u);
  EXPECT_EQ(Code(reader.ReadInt32(i32, "real")), 17u);
  EXPECT_EQ(Code(reader.ReadInt32(i32, "text")), 17u);
  EXPECT_EQ(Code(reader.ReadInt32(i32, "none")), 3u);
  EXPECT_EQ(i32, 7);
  EXPECT_EQ(Code(reader.ReadInt32(i32, nullptr)), 17u);  // no array entered
  EXPECT_EQ(Code(reader.End()), 0u);
}

TEST(ValueSimpleBufferReader, ReadsElementsInOrderAndStopsAtTheEnd) {
  Held array(Json(R"([1, "two", 3])"));
  ValueSimpleBufferReader reader(array.get());
  int64_t number = 0;
  CX::String text;
  EXPECT_EQ(Code(reader.ReadInt64(number, nullptr)), 17u);  // the root is not entered yet
  ASSERT_EQ(Code(reader.EnterArray(nullptr)), 0u);
  // Elements have no names, so a key inside an array is refused and the position stays at the
  // first element.
  EXPECT_EQ(Code(reader.ReadInt64(number, "key")), 17u);
  EXPECT_EQ(Code(reader.ReadInt64(number, nullptr)), 0u);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(Code(reader.ReadInt64(number, nullptr)), 17u);  // "two" stays next
  EXPECT_EQ(Code(reader.ReadString(text, nullptr)), 0u);
  EXPECT_EQ(text, "two");
  EXPECT_EQ(Code(reader.ReadInt64(number, nullptr)), 0u);
  EXPECT_EQ(number, 3);
  // The end is reported whatever kind is asked for, as the EnterObject below shows.
  EXPECT_EQ(Code(reader.ReadInt64(number, nullptr)), 31u);
  EXPECT_EQ(Code(reader.EnterObject(nullptr)), 31u);

  // Begin starts the walk again from the root.
  ASSERT_EQ(Code(reader.Begin()), 0u);
  // Begin also forgets the containers that were entered: the array was never left, yet End answers
  // 0.
  EXPECT_EQ(Code(reader.End()), 0u);
  ASSERT_EQ(Code(reader.EnterArray(nullptr)), 0u);
  EXPECT_EQ(Code(reader.ReadInt64(number, nullptr)), 0u);
  EXPECT_EQ(number, 1);
}

TEST(ValueSimpleBufferReader, EntersOnlyWhatIsThereAndLeavesOnlyWhatWasEntered) {
  Held root(Json(R"({"list": [{"x": 1}, [2]], "inner": {"y": 2}})"));
  ValueSimpleBufferReader reader(root.get());
  // The root itself has no key. It has to be entered with a null key before its members can be
  // entered by name.
  EXPECT_EQ(Code(reader.EnterObject("inner")), 17u);  // a key at the root
  EXPECT_EQ(Code(reader.EnterArray(nullptr)), 17u);   // the root is an object
  ASSERT_EQ(Code(reader.EnterObject(nullptr)), 0u);
  EXPECT_EQ(Code(reader.EnterArray("inner")), 17u);
  EXPECT_EQ(Code(reader.EnterArray("missing")), 3u);
  // A leave has to match the kind of the innermost container. The refused call changes nothing, so
  // "list" can still be entered from the same object.
  EXPECT_EQ(Code(reader.LeaveArray()), 17u);
  ASSERT_EQ(Code(reader.EnterArray("list")), 0u);
  EXPECT_EQ(Code(reader.EnterArray(nullptr)), 17u);  // the first element is an object
  ASSERT_EQ(Code(reader.EnterObject(nullptr)), 0u);
  int32_t x = 0;
  EXPECT_EQ(Code(reader.ReadInt32(x, "x")), 0u);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(Code(reader.LeaveArray()), 17u);
  ASSERT_EQ(Code(reader.LeaveObject()), 0u);
  // Entering the first element used it up, so after LeaveObject the next element is the array [2].
  ASSERT_EQ(Code(reader.EnterArray(nullptr)), 0u);
  EXPECT_EQ(Code(reader.ReadInt32(x, nullptr)), 0u);
  EXPECT_EQ(x, 2);
  ASSERT_EQ(Code(reader.LeaveArray()), 0u);
  EXPECT_EQ(Code(reader.EnterObject(nullptr)), 31u);
  ASSERT_EQ(Code(reader.LeaveArray()), 0u);
  EXPECT_EQ(Code(reader.End()), 23u);
  ASSERT_EQ(Code(reader.LeaveObject()), 0u);
  EXPECT_EQ(Code(reader.End()), 0u);
  // Past the root nothing is current until Begin.
  EXPECT_EQ(Code(reader.ReadInt32(x, "inner")), 17u);
  EXPECT_EQ(Code(reader.LeaveObject()), 17u);
  ASSERT_EQ(Code(reader.Begin()), 0u);
  EXPECT_EQ(Code(reader.EnterObject(nullptr)), 0u);
}

TEST(ValueSimpleBufferReader, ReadsTextsAndBlocksWhole) {
  Held root(Z::Value::New());
  root->Member("text")->SetString("a\0b", 3);
  // SetKind makes the empty block, because SetBinary refuses a length of zero.
  root->Member("empty")->SetKind(Z::ValueKind::Binary);
  root->Member("block")->SetBinary("\x01\x02\x03", 3);
  ValueSimpleBufferReader reader(root.get());
  CX::String text;
  ASSERT_EQ(Code(reader.ReadString(text, "text")), 0u);
  EXPECT_EQ(text, CX::String("a\0b", 3));
  // Five bytes of 9 are there beforehand, so the check shows that a read replaces the content and
  // its size instead of appending or overwriting only the front.
  CX::SimpleBuffers::ByteVector bytes(5, 9);
  ASSERT_EQ(Code(reader.ReadBlob(bytes, "block")), 0u);
  EXPECT_EQ(bytes, (CX::SimpleBuffers::ByteVector{1, 2, 3}));
  ASSERT_EQ(Code(reader.ReadBlob(bytes, "empty")), 0u);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(Code(reader.ReadBlob(bytes, "text")), 17u);
}

// The reserved reads are not supported, but a call placed as its key form needs is told apart.
TEST(ValueSimpleBufferReader, TheReservedReadsAnswer19WherePlacedAnd17Elsewhere) {
  Held array(Json("[1]"));
  ValueSimpleBufferReader overArray(array.get());
  // The last argument is the key. Only the root's kind has to fit here: the array has not been
  // entered, a state in which ReadInt64 with a null key answers 17.
  EXPECT_EQ(Code(overArray.ReadReserved1(nullptr, nullptr, nullptr, nullptr)), 19u);
  EXPECT_EQ(Code(overArray.ReadReserved1(nullptr, nullptr, nullptr, "key")), 17u);
  Held object(Json("{}"));
  ValueSimpleBufferReader overObject(object.get());
  EXPECT_EQ(Code(overObject.ReadReserved2(nullptr, "key")), 19u);
  EXPECT_EQ(Code(overObject.ReadReserved2(nullptr, nullptr)), 17u);
}

}  // namespace
