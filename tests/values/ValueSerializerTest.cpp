/*
 * Checks the conversion of typed property collections to value trees, JSON text and files, and
 * back again. A single property becomes a text such as u32:1234, an array becomes an object with
 * type and items, and a leading star marks a property whose flag is 0. The fixture makes one
 * serializer per test, and its two helpers write or read a single member named p. The tests then
 * cover exact output, strict parsing, size limits, partial results after a failure, and the status
 * codes for each kind of refusal.
 */
#include "values/ValueSerializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "sdk/CX2ZInputStream.h"
#include "sdk/CX2ZOutputStream.h"
#include "sdk/ClassRegistry.h"
#include "tests/support/TempFolder.h"
#include "tests/values/PropsTestSupport.h"
#include "tests/values/ValueTestSupport.h"

namespace {

using Z::IValue;
using Z::Props::View;
using ZTest::Held;
using ZTest::HeldProps;

// The getters take this as their fallback argument. Its length of 0 matches none of the lengths
// expected from them, so a fallback cannot pass for a stored value.
const View kNone{0, nullptr};

// A value read from JSON text (the test's own texts are well formed).
IValue* Json(const std::string& text) {
  // The caller owns the new value; the tests hand it straight to a Held.
  IValue* value = Z::Value::New();
  // An ASSERT would not compile here, because it returns without a value.
  EXPECT_EQ(value->ReadJSON(text.c_str()), 0u) << text;
  return value;
}

// One property of every type, some flagged and some not.
void FillEveryType(Z::Props::IProps* p) {
  p->SetBool("bool", true);
  p->SetInt8("i8", -5);
  p->SetUInt8("u8", 200);
  p->SetInt16("i16", -30000);
  p->SetUInt16("u16", 65535);
  // The 32-bit and 64-bit entries sit at the ends of their ranges, where a wrong sign or a
  // narrower step in between would show.
  p->SetInt32("i32", INT32_MIN);
  p->SetUInt32("u32", 1234);
  p->SetInt64("i64", INT64_MIN);
  p->SetUInt64("u64", UINT64_MAX);
  p->SetFloat("f32", 1.5f);
  p->SetDouble("f64", -2.25);
  p->SetChar("chr", 'x');
  p->SetWChar("wchr", u'\u00E9');
  // The backslashes must be escaped in JSON text and restored on reading.
  p->SetString("str", "C:\\Windows\\notepad.exe");
  p->SetWString("wstr", u"Gr\u00FC\u00DFe \u4E2D");
  // The blob has a zero byte inside, so its length of 4 is given and cannot be found from a
  // terminator.
  p->SetBlob("bin", "\x01\xAB\x00\xFF", 4);
  const bool bools[] = {true, false, true};
  p->SetBoolArray("bool[]", bools, 3);
  const int8_t i8s[] = {-128, 0, 127};
  p->SetInt8Array("i8[]", i8s, 3);
  const uint8_t u8s[] = {0, 255};
  p->SetUInt8Array("u8[]", u8s, 2);
  const int16_t i16s[] = {1, -2, 3};
  p->SetInt16Array("i16[]", i16s, 3);
  const uint16_t u16s[] = {7};
  p->SetUInt16Array("u16[]", u16s, 1);
  const int32_t i32s[] = {INT32_MAX, INT32_MIN};
  p->SetInt32Array("i32[]", i32s, 2);
  const uint32_t u32s[] = {0, UINT32_MAX};
  p->SetUInt32Array("u32[]", u32s, 2);
  const int64_t i64s[] = {INT64_MAX};
  p->SetInt64Array("i64[]", i64s, 1);
  const uint64_t u64s[] = {1, 2, 3};
  p->SetUInt64Array("u64[]", u64s, 3);
  const float f32s[] = {0.25f, -8.0f};
  p->SetFloatArray("f32[]", f32s, 2);
  const double f64s[] = {0.1, 1e6};
  p->SetDoubleArray("f64[]", f64s, 2);
  // The quote and the backslash need JSON escapes even as single characters.
  const char chrs[] = {'a', '"', '\\'};
  p->SetCharArray("chr[]", chrs, 3);
  const char16_t wchrs[] = {u'z', u'\u20AC'};
  p->SetWCharArray("wchr[]", wchrs, 2);
  // The lengths count characters without the terminator, and the empty item in the middle must not
  // end the array.
  const View strs[] = {{3, "one"}, {0, ""}, {5, "three"}};
  p->SetStringArray("str[]", strs, 3);
  const View wstrs[] = {{2, u"\u00E4b"}};
  p->SetWStringArray("wstr[]", wstrs, 1);
  const View bins[] = {{2, "\x00\x10"}, {0, "\x00"}};
  p->SetBlobArray("bin[]", bins, 2);
  // Indexes 0, 3, 6 and so on get flag 0 and the others 7, which makes 11 unflagged and 21 flagged
  // properties out of 32. The value 7 lets the round trip show that a flag comes back as 1 and not
  // as it was.
  for (uint64_t i = 0; i < p->Count(); ++i) {
    View name{0, nullptr};
    p->NameAt(i, &name);
    p->SetFlag(&name, i % 3 == 0 ? 0 : 7);
  }
}

class ValueSerializerTest : public ::testing::Test {
 protected:
  void SetUp() override { serializer_ = Z::Props::ValueSerializer::Create(); }
  void TearDown() override { serializer_->Release(); }

  // The text of the one member of a collection holding what `set` puts in it.
  template <typename Set>
  std::string Written(Set set, uint8_t flag = 1) {
    // The callback must name its property p, because both the flag and the lookup below use that
    // name.
    HeldProps p;
    set(p.get());
    p->SetFlag("p", flag);
    Held value;
    EXPECT_EQ(serializer_->ToValue(p.get(), value.get(), false, nullptr, 0), 0u);
    // The const pointer selects the const Member, since the other one adds a member that is
    // missing.
    const IValue* member = static_cast<const IValue*>(value.get())->Member("p");
    // Single properties are plain texts and return as they are; arrays are objects and return as
    // formatted JSON.
    if (member->IsString()) return member->GetString("");
    return ZTest::WriteText(member);
  }

  // Reads {"p": text} into the collection.
  uint32_t ReadText(Z::Props::IProps* p, const std::string& text) {
    // The collection is not cleared first, so a refused text leaves whatever an earlier call
    // stored under p.
    Held source;
    source->Member("p")->SetString(text.c_str());
    return serializer_->FromValue(p, source.get());
  }

  Z::Props::ValueSerializer* serializer_ = nullptr;
};

TEST_F(ValueSerializerTest, WritesEachSingleTypeInItsForm) {
  using P = Z::Props::IProps*;
  EXPECT_EQ(Written([](P p) { p->SetUInt32("p", 1234); }), "u32:1234");
  // Flag 0 puts the star in front of the type word.
  EXPECT_EQ(Written([](P p) { p->SetUInt32("p", 1234); }, 0), "*u32:1234");
  EXPECT_EQ(Written([](P p) { p->SetBool("p", false); }), "bool:false");
  EXPECT_EQ(Written([](P p) { p->SetInt8("p", -5); }), "i8:-5");
  EXPECT_EQ(Written([](P p) { p->SetUInt8("p", 255); }), "u8:255");
  EXPECT_EQ(Written([](P p) { p->SetInt64("p", INT64_MIN); }), "i64:-9223372036854775808");
  EXPECT_EQ(Written([](P p) { p->SetUInt64("p", UINT64_MAX); }), "u64:18446744073709551615");
  EXPECT_EQ(Written([](P p) { p->SetFloat("p", 1.5f); }), "f32:1.500000");
  // An f32 is written with six decimals and an f64 with twelve, so 1e-7 and 1e-13 both come out as
  // zero and their values are lost.
  EXPECT_EQ(Written([](P p) { p->SetFloat("p", 1e-7f); }), "f32:0.000000");
  EXPECT_EQ(Written([](P p) { p->SetDouble("p", 0.1); }), "f64:0.100000000000");
  EXPECT_EQ(Written([](P p) { p->SetDouble("p", 1e-13); }), "f64:0.000000000000");
  EXPECT_EQ(Written([](P p) { p->SetChar("p", 'q'); }), "chr:q");
  // Wide text is written as UTF-8: U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(Written([](P p) { p->SetWChar("p", u'\u00E9'); }), "wchr:\xC3\xA9");
  EXPECT_EQ(Written([](P p) { p->SetString("p", "a b"); }), "str:a b");
  EXPECT_EQ(Written([](P p) { p->SetWString("p", u"\u4E2D!"); }), "wstr:\xE4\xB8\xAD!");
  // Each blob byte becomes two uppercase hex digits, and an empty blob leaves only the prefix.
  EXPECT_EQ(Written([](P p) { p->SetBlob("p", "\x01\xAB", 2); }), "bin:01AB");
  EXPECT_EQ(Written([](P p) { p->SetBlob("p", "", 0); }), "bin:");
}

TEST_F(ValueSerializerTest, WritesArraysAsTypeAndItems) {
  using P = Z::Props::IProps*;
  const int16_t shorts[] = {1, -2, 3};
  // Numbers in an array are written as JSON strings, not as JSON numbers.
  EXPECT_EQ(Written([&](P p) { p->SetInt16Array("p", shorts, 3); }),
            "{\n\t\"type\": \"i16[]:\",\n\t\"items\": \n\t[\n\t\t\"1\",\n\t\t\"-2\",\n\t\t\"3\"\n\t]\n}");
  // An empty array still writes its items member, which reading requires.
  EXPECT_EQ(Written([&](P p) { p->SetInt16Array("p", shorts, 0); }, 0),
            "{\n\t\"type\": \"*i16[]:\",\n\t\"items\": \n\t[\n\t]\n}");
  const View blobs[] = {{2, "\x0F\xF0"}, {0, ""}};
  EXPECT_EQ(Written([&](P p) { p->SetBlobArray("p", blobs, 2); }),
            "{\n\t\"type\": \"bin[]:\",\n\t\"items\": \n\t[\n\t\t\"0FF0\",\n\t\t\"\"\n\t]\n}");
  const double doubles[] = {0.5};
  EXPECT_EQ(Written([&](P p) { p->SetDoubleArray("p", doubles, 1); }),
            "{\n\t\"type\": \"f64[]:\",\n\t\"items\": \n\t[\n\t\t\"0.500000000000\"\n\t]\n}");
}

// Every type comes back with its type and value, and every flag that is not 0 as 1, whether
// the value stays in memory or goes through JSON text.
TEST_F(ValueSerializerTest, EveryTypeRoundTripsThroughValuesAndText) {
  HeldProps original;
  FillEveryType(original.get());
  // There are 16 single types and an array form of each.
  ASSERT_EQ(original->Count(), 32u);

  Held value;
  ASSERT_EQ(serializer_->ToValue(original.get(), value.get(), false, nullptr, 0), 0u);
  HeldProps fromValue;
  ASSERT_EQ(serializer_->FromValue(fromValue.get(), value.get()), 0u);

  CX::String text;
  CX::IO::MemOutputStream memory(text);
  Z::IO::CX2ZOutputStream out(&memory);
  ASSERT_EQ(serializer_->WriteJSON(original.get(), &out, false, nullptr, 0), 0u);
  // The input stream is made only after the write, because it takes the text's data pointer and
  // size as they are now.
  CX::IO::MemInputStream input(text.data(), text.size());
  Z::IO::CX2ZInputStream in(&input);
  HeldProps fromText;
  ASSERT_EQ(serializer_->ReadJSON(fromText.get(), &in), 0u);

  for (Z::Props::IProps* back : {fromValue.get(), fromText.get()}) {
    // Equals holds although flags of 7 have come back as 1, so it does not tell these apart and
    // the flags need their own check below.
    EXPECT_TRUE(back->Equals(original.get()));
    for (uint64_t i = 0; i < original->Count(); ++i) {
      uint32_t named = 0;
      const char* name = original->NameAt(i, &named);
      uint32_t status = 0;
      const uint8_t flag = original->GetFlag(name, &status);
      EXPECT_EQ(back->GetFlag(name, &status), flag == 0 ? 0 : 1) << name;
      EXPECT_EQ(back->GetType(name), original->GetType(name)) << name;
    }
  }
}

// Each case: a member text, the status reading it gives, and for a success the value read back
// written again.
TEST_F(ValueSerializerTest, ReadsSingleValuesStrictly) {
  // Status 10 appears only for the 8-bit types, when a number can be read but does not fit, as in
  // i8:200 or u8:256. A 16-bit number that does not fit gives 16, and so does one with too many
  // digits even for i8.
  struct Case {
    const char* text;
    uint32_t status;
    const char* again;
  };
  // Numbers may have blanks or a plus sign in front but nothing after them, and unsigned types
  // refuse a minus sign even on 0. A bool ignores case but takes no blank. Floating types refuse
  // inf, nan, hex and an exponent without digits, and f32:1e39 lies beyond the largest float. A
  // wchr must be exactly one UTF-16 unit, and a bin needs an even number of hex digits.
  const Case cases[] = {
      {"i8:-128", 0, "i8:-128"},
      {"i8:200", 10, nullptr},
      {"i8:-129", 10, nullptr},
      {"i8:99999999999999999999", 16, nullptr},
      {"u8:255", 0, "u8:255"},
      {"u8:256", 10, nullptr},
      {"u8:-1", 16, nullptr},
      {"i16:70000", 16, nullptr},
      {"i16:-32768", 0, "i16:-32768"},
      {"u16:65536", 16, nullptr},
      {"u32:12 ", 16, nullptr},
      {"u32: \t12", 0, "u32:12"},
      {"u32:+12", 0, "u32:12"},
      {"u32:-0", 16, nullptr},
      {"u32:0x10", 16, nullptr},
      {"u32:", 16, nullptr},
      {"u32:1 2", 16, nullptr},
      {"u32:4294967296", 16, nullptr},
      {"i32:--1", 16, nullptr},
      {"i64:9223372036854775808", 16, nullptr},
      {"u64:18446744073709551615", 0, "u64:18446744073709551615"},
      {"bool:TRUE", 0, "bool:true"},
      {"bool:False", 0, "bool:false"},
      {"bool: true", 16, nullptr},
      {"bool:1", 16, nullptr},
      {"f32:1.5", 0, "f32:1.500000"},
      {"f32:1e39", 16, nullptr},
      {"f32:inf", 16, nullptr},
      {"f64:nan", 16, nullptr},
      {"f64:-1.5e3", 0, "f64:-1500.000000000000"},
      {"f64:.5", 0, "f64:0.500000000000"},
      {"f64:1e", 16, nullptr},
      {"f64:.", 16, nullptr},
      {"f64:0x1p3", 16, nullptr},
      {"f64:0.000000000000", 0, "f64:0.000000000000"},
      {"chr:ab", 16, nullptr},
      {"chr:", 16, nullptr},
      {"chr:\"", 0, "chr:\""},
      {"wchr:\xC3\xA9", 0, "wchr:\xC3\xA9"},
      {"wchr:\xF0\x9F\x98\x80", 16, nullptr},  // two UTF-16 units
      {"wchr:", 16, nullptr},
      {"str:", 0, "str:"},
      {"wstr:\xF0\x9F\x98\x80", 0, "wstr:\xF0\x9F\x98\x80"},
      {"bin:01ab", 0, "bin:01AB"},
      {"bin:ABC", 16, nullptr},
      {"bin:", 0, "bin:"},
      {"invalid:1", 16, nullptr},
      {"nope:1", 16, nullptr},
      {"u32", 16, nullptr},
      {"**bool:true", 16, nullptr},
      {"*bool:true", 0, "*bool:true"},
      {"i16[]:1", 16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HeldProps p;
    EXPECT_EQ(ReadText(p.get(), c.text), c.status);
    if (c.status != 0) {
      // The collection is new for each case, so a refused text must not have created the property
      // at all.
      EXPECT_FALSE(p->Has("p"));
      continue;
    }
    Held again;
    ASSERT_EQ(serializer_->ToValue(p.get(), again.get(), false, nullptr, 0), 0u);
    // The second writing gives the standard form, so bin:01ab returns as bin:01AB and u32:+12 as
    // u32:12.
    EXPECT_STREQ(again->Member("p")->GetString(""), c.again);
  }
}

// Counts and lengths beyond a property's 16 bits are refused, not cut.
TEST_F(ValueSerializerTest, RefusesValuesLongerThanAPropertyHolds) {
  HeldProps p;
  // A 16-bit length reaches 65535, so this text is the longest accepted and one more character is
  // refused.
  EXPECT_EQ(ReadText(p.get(), "str:" + std::string(65535, 'a')), 0u);
  EXPECT_EQ(ReadText(p.get(), "str:" + std::string(65536, 'a')), 16u);
  EXPECT_EQ(ReadText(p.get(), "wstr:" + std::string(65536, 'a')), 16u);
  // Two digits make one byte, so this text stands for 65536 bytes.
  EXPECT_EQ(ReadText(p.get(), "bin:" + std::string(2 * 65536, '0')), 16u);
  // The three refusals above left the first text in place.
  EXPECT_EQ(p->GetString("p", nullptr, &kNone)->length, 65535u);

  Held source;
  IValue* member = source->Member("p");
  member->Member("type")->SetString("u8[]:");
  IValue* items = member->Member("items");
  items->SetArray();
  // The array is filled to the limit of 65535 items first; the single item added later takes it
  // over.
  for (int i = 0; i < 65535; ++i) items->AddElement(-1)->SetString("1");
  EXPECT_EQ(serializer_->FromValue(p.get(), source.get()), 0u);
  EXPECT_EQ(p->GetUInt8Array("p", nullptr, &kNone)->length, 65535u);
  items->AddElement(-1)->SetString("1");
  EXPECT_EQ(serializer_->FromValue(p.get(), source.get()), 16u);

  // An item that is too long fails the whole read with 16, unlike an item that cannot be parsed,
  // which only ends the array.
  Held longItem(Json("{\"p\": {\"type\": \"str[]:\", \"items\": [\"a\", \"" + std::string(65536, 'b') + "\"]}}"));
  EXPECT_EQ(serializer_->FromValue(p.get(), longItem.get()), 16u);
}

TEST_F(ValueSerializerTest, ReadsArraysUpToTheFirstElementNotAccepted) {
  struct Case {
    const char* json;
    uint32_t status;
    std::vector<int32_t> elements;
  };
  // An item that is not a string or does not parse ends the array quietly with status 0, so "1",
  // 2, "3" gives only 1, and a bad first item gives an empty array. A type text that is not
  // exactly an array type gives 16. A type or items member that is absent or of the wrong kind
  // gives 23.
  const Case cases[] = {
      {R"({"type": "i32[]:", "items": ["1", 2, "3"]})", 0, {1}},
      {R"({"type": "i32[]:", "items": ["1", "x", "3"]})", 0, {1}},
      {R"({"type": "i32[]:", "items": [" -4", "5"]})", 0, {-4, 5}},
      {R"({"type": "*i32[]:", "items": []})", 0, {}},
      {R"({"type": "i32[]:", "items": [4, "5"]})", 0, {}},
      {R"({"type": "i32:", "items": ["1"]})", 16, {}},
      {R"({"type": "i32[]:x", "items": ["1"]})", 16, {}},
      {R"({"type": "invalid:", "items": []})", 16, {}},
      {R"({"type": "long[]:", "items": []})", 16, {}},
      {R"({"type": 22, "items": []})", 23, {}},
      {R"({"items": []})", 23, {}},
      {R"({"type": "i32[]:", "items": {}})", 23, {}},
      {R"({"type": "i32[]:"})", 23, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    HeldProps p;
    Held source(Json(std::string("{\"p\": ") + c.json + "}"));
    ASSERT_EQ(serializer_->FromValue(p.get(), source.get()), c.status);
    if (c.status != 0) continue;
    uint32_t status = 0;
    // No fallback is given here, so the status is asserted before the pointer is used.
    const View* array = p->GetInt32Array("p", &status, nullptr);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(array->length, c.elements.size());
    for (size_t i = 0; i < c.elements.size(); ++i) {
      int32_t element = 0;
      // The elements are packed bytes, four to each int32, and copying them out avoids reading
      // through a pointer of another type.
      std::memcpy(&element, array->Bytes() + 4 * i, 4);
      EXPECT_EQ(element, c.elements[i]);
    }
  }
}

TEST_F(ValueSerializerTest, ReadsTextAndBlobArrays) {
  HeldProps p;
  Held source(Json(R"({"s": {"type": "str[]:", "items": ["a", "", "b c"]},
                       "w": {"type": "wstr[]:", "items": ["\u00e9", "x"]},
                       "b": {"type": "bin[]:", "items": ["00ff", "", "1"]},
                       "c": {"type": "chr[]:", "items": ["a", "bc"]}})"));
  ASSERT_EQ(serializer_->FromValue(p.get(), source.get()), 0u);
  const View* strings = p->GetStringArray("s", nullptr, &kNone);
  ASSERT_EQ(strings->length, 3u);
  EXPECT_STREQ(strings->Items()[2].Chars(), "b c");
  const View* wides = p->GetWStringArray("w", nullptr, &kNone);
  ASSERT_EQ(wides->length, 2u);
  // The text is built from the stored length and does not rely on a terminator.
  EXPECT_EQ(std::u16string(wides->Items()[0].Units(), wides->Items()[0].length), u"\u00E9");
  const View* blobs = p->GetBlobArray("b", nullptr, &kNone);
  ASSERT_EQ(blobs->length, 2u);  // the odd "1" ends it
  // The first byte is zero, so both sides are built with an explicit length of 2.
  EXPECT_EQ(std::string(blobs->Items()[0].Chars(), 2), std::string("\x00\xFF", 2));
  EXPECT_EQ(blobs->Items()[1].length, 0u);
  // An item of two characters is not a chr, so "bc" ends the array after "a".
  EXPECT_EQ(p->GetCharArray("c", nullptr, &kNone)->length, 1u);
}

// Members set before a failure stay set, others are left alone, and a name already held is
// replaced with its new type.
TEST_F(ValueSerializerTest, FromValueSetsMemberByMemberAndStopsAtTheFirstFailure) {
  HeldProps p;
  p->SetString("a", "old");
  p->SetUInt32("untouched", 9);
  p->SetFlag("untouched", 5);
  // Member c is a bare number, neither a text nor an object, so reading stops there with 16. By
  // then a and b are set, and d is not reached.
  Held source(Json(R"({"a": "*i8:1", "b": "bool:true", "c": 5, "d": "u8:1"})"));
  EXPECT_EQ(serializer_->FromValue(p.get(), source.get()), 16u);
  uint32_t status = 0;
  EXPECT_EQ(p->GetType("a"), Z::Props::kTypeInt8);
  // The star in "*i8:1" gives flag 0.
  EXPECT_EQ(p->GetFlag("a", &status), 0u);
  EXPECT_EQ(p->GetFlag("b", &status), 1u);
  EXPECT_FALSE(p->Has("d"));
  EXPECT_EQ(p->GetUInt32("untouched", &status, 0), 9u);
  EXPECT_EQ(p->GetFlag("untouched", &status), 5u);

  // The first three roots are not objects, and the last two are objects whose member is null or an
  // array; all of them answer 16.
  for (const char* root : {"null", "[]", "\"u32:1\"", "{\"x\": null}", "{\"x\": [\"u32:1\"]}"}) {
    Held other(Json(root));
    EXPECT_EQ(serializer_->FromValue(p.get(), other.get()), 16u) << root;
  }
  // An object without members is a success that changes nothing.
  Held empty(Json("{}"));
  EXPECT_EQ(serializer_->FromValue(p.get(), empty.get()), 0u);
}

TEST_F(ValueSerializerTest, ToValueAddsMembersAndLeavesOutWhatItIsToldTo) {
  HeldProps p;
  FillEveryType(p.get());

  Held flagged;
  ASSERT_EQ(serializer_->ToValue(p.get(), flagged.get(), true, nullptr, 0), 0u);
  EXPECT_GT(flagged->MemberCount(), 0);
  // No name or value in the collection contains a star, so finding one would mean that an
  // unflagged property was written.
  EXPECT_EQ(ZTest::WriteText(flagged.get()).find('*'), std::string::npos);

  // The null entry and the unknown name are passed over, so only u32 is left out and 31 of the 32
  // remain.
  const char* const skip[] = {"u32", nullptr, "no such name"};
  Held skipped;
  ASSERT_EQ(serializer_->ToValue(p.get(), skipped.get(), false, skip, 3), 0u);
  EXPECT_EQ(skipped->MemberCount(), 31);
  EXPECT_FALSE(skipped->HasMember("u32"));

  // A member named like a property ends the writing there; what came before stays.
  Held taken(Json(R"({"keep": 1, "str": 2})"));
  EXPECT_EQ(serializer_->ToValue(p.get(), taken.get(), false, nullptr, 0), 23u);
  Held two(Json("2"));
  // The member that was already there keeps its number 2.
  EXPECT_TRUE(Z::Value::Equal(taken->Member("str"), two.get()));
  EXPECT_EQ(taken->GetKind(), Z::ValueKind::Object);
  // More than two members means that at least one property was added beside keep and str before
  // the clash.
  EXPECT_GT(taken->MemberCount(), 2);

  // The invalid value cannot take the first property, which gives 23.
  EXPECT_EQ(serializer_->ToValue(p.get(), Z::Value::SharedInvalid(), false, nullptr, 0), 23u);
}

TEST_F(ValueSerializerTest, AnEmptyCollectionGivesAnEmptyObject) {
  HeldProps p;
  Held scalar(Json("5"));
  // The number 5 is replaced by an empty object, while the object below keeps the member it
  // already has.
  ASSERT_EQ(serializer_->ToValue(p.get(), scalar.get(), false, nullptr, 0), 0u);
  EXPECT_EQ(ZTest::WriteText(scalar.get()), "{\n}");
  Held object(Json(R"({"kept": true})"));
  ASSERT_EQ(serializer_->ToValue(p.get(), object.get(), false, nullptr, 0), 0u);
  EXPECT_TRUE(object->HasMember("kept"));
  // With no property to add, the same invalid target answers 17 and not 23.
  EXPECT_EQ(serializer_->ToValue(p.get(), Z::Value::SharedInvalid(), false, nullptr, 0), 17u);
}

TEST_F(ValueSerializerTest, ANulCharacterDoesNotComeBack) {
  for (const bool wide : {false, true}) {
    HeldProps p;
    if (wide) {
      p->SetWChar("p", u'\0');
    } else {
      p->SetChar("p", '\0');
    }
    Held value;
    // Writing succeeds, and only reading back refuses the character, with the same 16 that an
    // empty chr: or wchr: gives.
    ASSERT_EQ(serializer_->ToValue(p.get(), value.get(), false, nullptr, 0), 0u);
    HeldProps back;
    EXPECT_EQ(serializer_->FromValue(back.get(), value.get()), 16u);
  }
}

// Bytes that are not UTF-8 pass between values, but JSON text cannot carry them.
TEST_F(ValueSerializerTest, TextThatIsNotUtf8StopsOnlyAtTheJsonWriter) {
  HeldProps p;
  // The byte 0x80 can only continue a UTF-8 sequence, so it is not valid on its own.
  p->SetChar("p", '\x80');
  Held value;
  ASSERT_EQ(serializer_->ToValue(p.get(), value.get(), false, nullptr, 0), 0u);
  HeldProps back;
  ASSERT_EQ(serializer_->FromValue(back.get(), value.get()), 0u);
  EXPECT_TRUE(back->Equals(p.get()));
  CX::String text;
  CX::IO::MemOutputStream memory(text);
  Z::IO::CX2ZOutputStream out(&memory);
  EXPECT_EQ(serializer_->WriteJSON(p.get(), &out, false, nullptr, 0), 21u);
}

TEST_F(ValueSerializerTest, FilesRoundTripAndAFailedSaveKeepsTheOldFile) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "props.json";
  HeldProps p;
  FillEveryType(p.get());
  ASSERT_EQ(serializer_->SaveToFile(p.get(), path.c_str(), false, nullptr, 0), 0u);
  const std::string saved = folder.Read("props.json");
  HeldProps back;
  // Paths may be narrow or wide, and this test mixes both forms for saving and loading.
  ASSERT_EQ(serializer_->LoadFromFile(back.get(), TestSupport::Wide(path).c_str()), 0u);
  EXPECT_TRUE(back->Equals(p.get()));

  HeldProps bad;
  bad->SetString("p", "\xFF");
  // The save fails with the JSON writer's 21. The earlier file must keep its exact text, and no
  // temporary file may stay beside it.
  EXPECT_EQ(serializer_->SaveToFile(bad.get(), TestSupport::Wide(path).c_str(), false, nullptr, 0), 21u);
  EXPECT_EQ(folder.Read("props.json"), saved);
  EXPECT_FALSE(folder.Exists("props.json.tmp"));

  HeldProps empty;
  ASSERT_EQ(serializer_->SaveToFile(empty.get(), path.c_str(), false, nullptr, 0), 0u);
  EXPECT_EQ(folder.Read("props.json"), "{\n}");
  EXPECT_EQ(serializer_->LoadFromFile(back.get(), path.c_str()), 0u);
  // Loading an empty object removes nothing, so the 32 properties from the first load are still
  // there.
  EXPECT_EQ(back->Count(), 32u);

  // The status tells the causes apart: 13 for a file that does not exist, 16 for sound JSON whose
  // root is not an object, and 5 for text that breaks off.
  EXPECT_EQ(serializer_->LoadFromFile(back.get(), (folder / "missing.json").c_str()), 13u);
  folder.Write("null.json", "null");
  EXPECT_EQ(serializer_->LoadFromFile(back.get(), (folder / "null.json").c_str()), 16u);
  folder.Write("broken.json", "{\"p\": ");
  EXPECT_EQ(serializer_->LoadFromFile(back.get(), (folder / "broken.json").c_str()), 5u);
}

TEST(ValueSerializer, TheClassRegistryMakesSerializers) {
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Props.ValueSerializer");
  ASSERT_NE(object, nullptr);
  // QueryInterface gives a reference of its own, so the interface and the object are each released
  // at the end.
  auto* serializer = static_cast<Z::Props::IValueSerializer*>(object->QueryInterface("Z.Props.IValueSerializer"));
  ASSERT_NE(serializer, nullptr);
  HeldProps p;
  Held source(Json(R"({"pid": "u32:4"})"));
  EXPECT_EQ(serializer->FromValue(p.get(), source.get()), 0u);
  EXPECT_EQ(p->GetUInt32("pid", nullptr, 0), 4u);
  serializer->Release();
  object->Release();
}

}  // namespace
