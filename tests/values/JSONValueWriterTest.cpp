/*
 * Builds values in memory, has the JSON writer turn them into text and compares the text and
 * status with exact expectations. Trees grow from the top through Member and AddElement, and
 * WriteText then takes a starting depth and can hand back the status. Where delivery matters,
 * WriteTo is called with a TextTarget that refuses after a set number of bytes. Failing cases also
 * check what was written before the failure.
 */
#include "values/JSONValueWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/values/ValueTestSupport.h"

namespace {

using Z::IValue;
using Z::ValueKind;
using ZTest::Held;
using ZTest::WriteText;

// `n` arrays nested in one another, the root counted.
IValue* NestedArrays(int n) {
  IValue* root = Z::Value::New();
  root->SetArray();
  IValue* v = root;
  // Starts at 1 because the root is a level already: n = 1 gives one empty array, n = 3 gives
  // three. v moves down while root keeps the top.
  for (int i = 1; i < n; ++i) {
    v = v->AddElement(-1);
    v->SetArray();
  }
  return root;
}

TEST(JSONValueWriterTest, WritesTheKitsLayout) {
  Held v;
  v->Member("a")->SetInt(1);
  v->Member("b")->AddElement(-1)->SetBool(true);
  v->Member("b")->AddElement(-1)->SetNull();
  v->Member("c")->SetObject();
  v->Member("d")->SetString("x");
  EXPECT_EQ(WriteText(v.get()),
            "{\n"
            "\t\"a\": 1,\n"
            "\t\"b\": \n"
            "\t[\n"
            "\t\ttrue,\n"
            "\t\tnull\n"
            "\t],\n"
            "\t\"c\": \n"
            "\t{\n"
            "\t},\n"
            "\t\"d\": \"x\"\n"
            "}");
}

TEST(JSONValueWriterTest, IndentsFromTheStartingDepth) {
  Held empty;
  empty->SetArray();
  EXPECT_EQ(WriteText(empty.get()), "[\n]");
  EXPECT_EQ(WriteText(empty.get(), 2), "\t\t[\n\t\t]");

  Held v;
  // From depth 1 the outer brackets get one TAB, the inner ones two and the 3 gets three. A scalar
  // root, below, gets none.
  v->AddElement(-1)->AddElement(-1)->SetInt(3);
  EXPECT_EQ(WriteText(v.get(), 1), "\t[\n\t\t[\n\t\t\t3\n\t\t]\n\t]");

  Held scalar;
  scalar->SetInt(4);
  EXPECT_EQ(WriteText(scalar.get(), 3), "4");
}

TEST(JSONValueWriterTest, Scalars) {
  struct Case {
    const char* name;
    void (*set)(IValue*);
    const char* text;
  };
  // Doubles have six decimals, so 2.0000004 loses its last digit, while 1e60 takes an exponent.
  // NaN and the infinities, which JSON has no numbers for, become bare *, # and -#. Bytes become a
  // quoted base64 text.
  const Case cases[] = {
      {"null", [](IValue* v) { v->SetNull(); }, "null"},
      {"true", [](IValue* v) { v->SetBool(true); }, "true"},
      {"false", [](IValue* v) { v->SetBool(false); }, "false"},
      {"negative", [](IValue* v) { v->SetInt(-5); }, "-5"},
      {"zero", [](IValue* v) { v->SetInt(0); }, "0"},
      {"lowest", [](IValue* v) { v->SetInt(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {"highest", [](IValue* v) { v->SetInt(std::numeric_limits<int64_t>::max()); }, "9223372036854775807"},
      {"tenth", [](IValue* v) { v->SetDouble(0.1); }, "0.100000"},
      {"half", [](IValue* v) { v->SetDouble(1.5); }, "1.500000"},
      {"rounded", [](IValue* v) { v->SetDouble(2.0000004); }, "2.000000"},
      {"minus zero", [](IValue* v) { v->SetDouble(-0.0); }, "-0.000000"},
      {"huge", [](IValue* v) { v->SetDouble(1e60); }, "1.000000E60"},
      {"nan", [](IValue* v) { v->SetDouble(std::nan("")); }, "*"},
      {"infinity", [](IValue* v) { v->SetDouble(INFINITY); }, "#"},
      {"minus infinity", [](IValue* v) { v->SetDouble(-INFINITY); }, "-#"},
      {"text", [](IValue* v) { v->SetString("plain"); }, "\"plain\""},
      {"empty text", [](IValue* v) { v->SetString(""); }, "\"\""},
      {"bytes", [](IValue* v) { v->SetBinary("\x01\x02\x03", 3); }, "\"base64:AQID\""},
      {"no bytes", [](IValue* v) { v->SetKind(ValueKind::Binary); }, "\"base64:\""},
  };
  for (const Case& c : cases) {
    Held v;
    c.set(v.get());
    uint32_t rc = 99;
    EXPECT_EQ(WriteText(v.get(), 0, &rc), c.text) << c.name;
    EXPECT_EQ(rc, 0u) << c.name;
  }
}

TEST(JSONValueWriterTest, EscapesToAsciiAndRefusesMalformedText) {
  struct Case {
    const char* input;
    const char* text;
  };
  // Characters above U+FFFF need two escapes: F0 9F 98 80 is U+1F600, and taking off 0x10000
  // leaves 0xF600, whose upper and lower ten bits give D83D and DE00. 7F is ASCII and stays as it
  // is.
  const Case cases[] = {
      {"a\nb\"c/d\\e\tf", "\"a\\u000Ab\\\"c\\/d\\\\e\\u0009f\""},
      {"\xC3\xA9", "\"\\u00E9\""},
      {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},
      {"\x7F", "\"\x7F\""},
  };
  for (const Case& c : cases) {
    Held v;
    v->SetString(c.input);
    EXPECT_EQ(WriteText(v.get()), c.text) << c.input;
  }

  // Bytes after an embedded NUL are not written.
  Held cut;
  cut->SetString("ab\0cd", 5);
  EXPECT_EQ(WriteText(cut.get()), "\"ab\"");

  // In turn: a lead byte alone, an overlong NUL, an encoded surrogate, a code point above U+10FFFF
  // and a stray continuation byte. Even after the good letter a, no part of the string is
  // delivered.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF5\x80\x80\x80", "a\x80"}) {
    Held v;
    v->SetString(bad);
    uint32_t rc = 0;
    EXPECT_EQ(WriteText(v.get(), 0, &rc), "") << bad;
    EXPECT_EQ(rc, 21u);
  }

  // A bad key fails before anything of the member is written.
  Held object;
  object->Member("ok")->SetInt(1);
  object->Member("\xC3")->SetInt(2);
  uint32_t rc = 0;
  // The comma, newline and TAB before the second member are already out when its key is refused.
  EXPECT_EQ(WriteText(object.get(), 0, &rc), "{\n\t\"ok\": 1,\n\t");
  EXPECT_EQ(rc, 21u);
}

TEST(JSONValueWriterTest, DepthAndNestingLimits) {
  Held v;
  v->Member("k")->SetInt(1);
  uint32_t rc = 0;
  EXPECT_EQ(WriteText(v.get(), 1025, &rc), "");
  EXPECT_EQ(rc, 16u);

  // 1024 containers at depth 1024: the innermost child stands behind 2048 TABs.
  Held deepest(NestedArrays(1024));
  IValue* inner = deepest.get();
  while (inner->ArrayCount() != 0) inner = inner->Element(0);
  // The innermost array is the 1024th, so its brackets stand behind 1024 + 1023 = 2047 TABs and
  // its element behind 2048.
  inner->AddElement(-1)->SetInt(5);
  const std::string text = WriteText(deepest.get(), 1024, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(text.find("\n" + std::string(2048, '\t') + "5\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(2049, '\t')), std::string::npos);

  Held tooDeep(NestedArrays(1025));
  // The nesting limit is separate from the starting depth: 1024 containers pass from depth 1024,
  // but 1025 fail from depth 0. The last opening bracket is written before the failure.
  const std::string partial = WriteText(tooDeep.get(), 0, &rc);
  EXPECT_EQ(rc, 7u);
  size_t brackets = 0;
  for (char c : partial) brackets += c == '[';
  EXPECT_EQ(brackets, 1025u);
  EXPECT_EQ(partial.back(), '[');
}

TEST(JSONValueWriterTest, TheInvalidValueWritesNothing) {
  uint32_t rc = 99;
  EXPECT_EQ(WriteText(Z::Value::SharedInvalid(), 0, &rc), "");
  EXPECT_EQ(rc, 0u);
  ZTest::TextTarget target;
  EXPECT_EQ(Z::JSONValueWriter::WriteTo(nullptr, target, 0), 16u);
}

TEST(JSONValueWriterTest, ARefusingTargetGives11AndKeepsWhatWasDelivered) {
  Held v;
  // An element takes 15 bytes with its newline, TAB, quotes and comma, so 2000 make about 30000,
  // well past the target's 8192.
  for (int i = 0; i < 2000; ++i) v->AddElement(-1)->SetString("0123456789");
  ZTest::TextTarget target(8192);
  EXPECT_EQ(Z::JSONValueWriter::WriteTo(v.get(), target, 0), 11u);
  // Chunks of 4096 bytes arrived until the target refused.
  EXPECT_EQ(target.text.size(), 8192u);
  EXPECT_EQ(target.deliveries, 2u);

  ZTest::TextTarget refusing(0);
  Held scalar;
  scalar->SetInt(1);
  EXPECT_EQ(Z::JSONValueWriter::WriteTo(scalar.get(), refusing, 0), 11u);
}

TEST(JSONValueWriterTest, IsRegisteredAndStateless) {
  Z::IObject* object = Z::JSONValueWriter::Create();
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.JSONValueWriter");
  EXPECT_TRUE(object->Supports("Z.IValueWriter"));
  object->Release();
}

}  // namespace
