/*
 * Checks how JSON text becomes a value tree, which texts are refused, and what the target holds
 * afterwards. Most tests pass text to ReadJSON on a fresh value and inspect the tree; ReadForeign
 * sends the same kind of text through JSONValueReader::ReadFrom into a ForwardingValue instead. A
 * read answers 0 on success and 5 on refusal. The round-trip test joins both directions: Grow
 * builds random trees, WriteText turns them into text, and the tree read back must be equal.
 */
#include "values/JSONValueReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "cx/MemInputStream.h"
#include "tests/values/ValueTestSupport.h"

namespace {

using Z::IValue;
using Z::Value;
using Z::ValueKind;
using ZTest::Held;
using ZTest::WriteText;

// Reads through another implementation's operations.
uint32_t ReadForeign(ZTest::ForwardingValue& target, const std::string& text) {
  CX::IO::MemInputStream stream(text.data(), text.size());
  return Z::JSONValueReader::ReadFrom(&target, &stream);
}

std::string Repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(JSONValueReaderTest, ReadsEveryKind) {
  Held v;
  ASSERT_EQ(v->ReadJSON(R"({"n": null, "t": true, "i": -3, "u": 2, "d": 1.5, "e": 1e2,
                            "s": "a\u00e9\n", "a": [1, [], {}], "o": {"k": "v"}})"),
            0u);
  EXPECT_TRUE(v->Member("n")->IsNull());
  EXPECT_TRUE(v->Member("t")->GetBool(false));
  EXPECT_EQ(v->Member("i")->GetInt(0), -3);
  EXPECT_TRUE(v->Member("u")->IsInt());
  EXPECT_EQ(v->Member("u")->GetInt(0), 2);
  EXPECT_TRUE(v->Member("d")->IsDouble());
  EXPECT_EQ(v->Member("d")->GetDouble(0), 1.5);
  EXPECT_EQ(v->Member("e")->GetDouble(0), 100.0);
  EXPECT_STREQ(v->Member("s")->GetString(""), "a\xC3\xA9\n");
  EXPECT_EQ(v->Member("a")->ArrayCount(), 3);
  EXPECT_TRUE(v->Member("a")->Element(1)->IsArray());
  EXPECT_TRUE(v->Member("a")->Element(2)->IsObject());
  EXPECT_STREQ(v->Member("o")->Member("k")->GetString(""), "v");
  EXPECT_EQ(v->Member("o")->GetParent(), v.get());
  EXPECT_EQ(v->MemberCount(), 9);
  // Index 8 is the last of nine members, and "o" is the last key in the text, so this holds only
  // if the order of the text is kept.
  EXPECT_STREQ(v->MemberName(8), "o");
}

TEST(JSONValueReaderTest, LargeUnsignedNumbersWrap) {
  Held v;
  ASSERT_EQ(v->ReadJSON("[18446744073709551615, 9223372036854775808, 9223372036854775807]"), 0u);
  // Values above INT64_MAX keep their 64 bits and are reread as signed: 2^64 - 1 has every bit set
  // and gives -1, while 2^63 has only the top bit and gives INT64_MIN.
  EXPECT_EQ(v->Element(0)->GetInt(0), -1);
  EXPECT_EQ(v->Element(1)->GetInt(0), INT64_MIN);
  EXPECT_EQ(v->Element(2)->GetInt(0), INT64_MAX);
}

TEST(JSONValueReaderTest, Base64TextsBecomeBlocksOrNull) {
  Held v;
  // Padding sets the size: AQID decodes to the three bytes 1, 2, 3, AQI= to two bytes and AQ== to
  // one.
  ASSERT_EQ(v->ReadJSON(R"({"b": "base64:AQID", "p1": "base64:AQI=", "p2": "base64:AQ==",
                            "empty": "base64:", "short": "base64:abc", "other": "base64", "in": ["base64:AQID"]})"),
            0u);
  for (const char* key : {"b", "p1", "p2"}) {
    EXPECT_TRUE(v->Member(key)->IsBinary()) << key;
  }
  EXPECT_EQ(v->Member("b")->GetBinarySize(0), 3u);
  EXPECT_EQ(std::memcmp(v->Member("b")->GetBinaryData(static_cast<void*>(nullptr)), "\x01\x02\x03", 3), 0);
  EXPECT_EQ(v->Member("p1")->GetBinarySize(0), 2u);
  EXPECT_EQ(v->Member("p2")->GetBinarySize(0), 1u);
  // An empty or undecodable block becomes null without failing the read, which still answered 0.
  // Without the colon, "base64" is an ordinary string.
  EXPECT_TRUE(v->Member("empty")->IsNull());
  EXPECT_TRUE(v->Member("short")->IsNull());
  EXPECT_STREQ(v->Member("other")->GetString(""), "base64");
  EXPECT_TRUE(v->Member("in")->Element(0)->IsBinary());
}

TEST(JSONValueReaderTest, FailuresGive5) {
  const char* const texts[] = {
      R"({"a": 1, "a": 2})",  // duplicate key
      R"({"a": 1,})",          // trailing comma
      "[1] [2]",               // a second root
      "// c\n{}",              // comment
      "",                      // nothing
      "[1, 2",                 // unfinished
      "{\"a\": NaN}",
  };
  for (const char* text : texts) {
    // A new target for each text, since a failed read can leave members behind that would blur the
    // next case.
    Held v;
    EXPECT_EQ(v->ReadJSON(text), 5u) << text;
  }
  Held v;
  // Null text, and a null target with a null stream, are answered with the same 5 as bad JSON.
  EXPECT_EQ(v->ReadJSON(static_cast<const char*>(nullptr)), 5u);
  EXPECT_EQ(Z::JSONValueReader::ReadFrom(nullptr, nullptr), 5u);
}

// A target of another implementation is built through its operations, with the same tree,
// the same refusals and the same partial result as the kit's own.
TEST(JSONValueReaderTest, ReadsIntoAnotherImplementation) {
  const std::string text = R"({"n": null, "t": true, "i": -3, "u": 2, "d": 1.5, "s": "a longer text",
                              "b": "base64:AQID", "a": [1, [], {"k": "v"}], "o": {"a name longer": 1}})";
  ZTest::ForwardingValue foreign;
  ASSERT_EQ(ReadForeign(foreign, text), 0u);
  Held own;
  ASSERT_EQ(own->ReadJSON(text.c_str()), 0u);
  EXPECT_TRUE(Value::Equal(foreign.Inner(), own.get()));
  // The child's parent is the inner value, not the wrapper around it.
  EXPECT_EQ(foreign.Member("a")->GetParent(), foreign.Inner());

  ZTest::ForwardingValue twice;
  EXPECT_EQ(ReadForeign(twice, R"({"a": 1, "b": {"c": 2}, "a": 3})"), 5u);
  // The second "a" is met only after "b" is complete, so two members remain and "b" has its whole
  // content.
  EXPECT_EQ(twice.MemberCount(), 2);
  EXPECT_EQ(twice.Member("b")->Member("c")->GetInt(0), 2);
  ZTest::ForwardingValue scalar;
  ASSERT_EQ(ReadForeign(scalar, "\"base64:AQID\""), 0u);
  EXPECT_EQ(scalar.GetBinarySize(0), 3u);
}

TEST(JSONValueReaderTest, AFailedReadKeepsWhatWasBuilt) {
  Held v;
  // The error lies at the missing value of "c", when "a" and "b" are already stored. A caller must
  // therefore not take 5 to mean an untouched target.
  EXPECT_EQ(v->ReadJSON(R"({"a": 1, "b": [true], "c": })"), 5u);
  EXPECT_EQ(v->Member("a")->GetInt(0), 1);
  EXPECT_TRUE(v->Member("b")->Element(0)->GetBool(false));
}

TEST(JSONValueReaderTest, TheRootReplacesTheTargetsContent) {
  Held v;
  v->Member("old")->SetInt(1);
  ASSERT_EQ(v->ReadJSON("[1, 2]"), 0u);
  EXPECT_TRUE(v->IsArray());
  EXPECT_EQ(v->ArrayCount(), 2);
  ASSERT_EQ(v->ReadJSON(R"({"x": 3})"), 0u);
  // One member means that neither "old" nor the array's elements outlived the later reads.
  EXPECT_EQ(v->MemberCount(), 1);

  // A bare scalar document: the target itself takes it.
  ASSERT_EQ(v->ReadJSON("42"), 0u);
  EXPECT_EQ(v->GetInt(0), 42);
  ASSERT_EQ(v->ReadJSON("\"base64:AQID\""), 0u);
  EXPECT_EQ(v->GetBinarySize(0), 3u);
  ASSERT_EQ(v->ReadJSON("\"base64:A\""), 0u);
  EXPECT_TRUE(v->IsNull());
  ASSERT_EQ(v->ReadJSON("\"t\""), 0u);
  EXPECT_STREQ(v->GetString(""), "t");
}

TEST(JSONValueReaderTest, AnEscapedNulEndsTheText) {
  Held v;
  ASSERT_EQ(v->ReadJSON(R"(["a\u0000b"])"), 0u);
  // The string is cut at the NUL: "a" stays and "b" is lost, yet the read succeeds.
  EXPECT_EQ(v->Element(0)->GetStringLength(0), 1u);
}

TEST(JSONValueReaderTest, NestingBeyondTheWritersLimitIsRefused) {
  Held ok;
  ASSERT_EQ(ok->ReadJSON((Repeat("[", 1024) + Repeat("]", 1024)).c_str()), 0u);
  // Starts at a value other than 0, so the check below passes only if WriteText stores its result
  // here.
  uint32_t rc = 99;
  const std::string text = WriteText(ok.get(), 0, &rc);
  EXPECT_EQ(rc, 0u);
  Held back;
  EXPECT_EQ(back->ReadJSON(text.c_str()), 0u);
  EXPECT_TRUE(Value::Equal(ok.get(), back.get()));

  Held deep;
  // One level more than the accepted 1024. The brackets still balance, so depth alone is the
  // reason for the refusal.
  EXPECT_EQ(deep->ReadJSON((Repeat("[", 1025) + Repeat("]", 1025)).c_str()), 5u);
  Held deeper;
  // Far beyond the limit, and through objects this time: the reader has to answer 5 rather than
  // run out of stack.
  EXPECT_EQ(deeper->ReadJSON((Repeat("{\"a\":", 100000) + "1" + Repeat("}", 100000)).c_str()), 5u);
}

TEST(JSONValueReaderTest, ReadsAcrossTheParsersBlocks) {
  // A text longer than one read block of the parser, with strings cut by block edges.
  std::string text = "[";
  // Each entry takes ten bytes with its comma and quotes, the first one nine, so the whole text
  // comes to 30001 bytes.
  for (int i = 0; i < 3000; ++i) text += (i ? ",\"" : "\"") + std::string(7, 'a' + i % 26) + "\"";
  text += "]";
  Held v;
  ASSERT_EQ(v->ReadJSON(text.c_str()), 0u);
  ASSERT_EQ(v->ArrayCount(), 3000);
  // 2999 % 26 is 9, so the last element must be seven times "j"; a slip at a block edge would show
  // in the count or here.
  EXPECT_STREQ(v->Element(2999)->GetString(""), std::string(7, 'a' + 2999 % 26).c_str());
}

// Builds a random tree of every kind that the text form takes back unchanged: doubles exact
// at six decimals, keys unique, strings UTF-8 without NUL and not starting with "base64:".
void Grow(IValue* v, std::mt19937& random, int depth) {
  // Past depth 5 only the six scalar kinds can be drawn, which ends the recursion: containers
  // occur at depths 0 to 5 and their children at 6 at the latest.
  const int kind = depth > 5 ? random() % 6 : random() % 8;
  switch (kind) {
    case 0:
      v->SetNull();
      break;
    case 1:
      v->SetBool(random() % 2 == 0);
      break;
    case 2:
      v->SetInt(static_cast<int64_t>((uint64_t{random()} << 32) | random()));
      break;
    case 3:
      // Multiples of 1/64 need at most six decimals (1/64 is 0.015625), so the text loses nothing.
      v->SetDouble(static_cast<double>(static_cast<int32_t>(random())) / 64.0);
      break;
    case 4: {
      static const char* const texts[] = {"", "plain", "tab\there", "quote\"slash/back\\", "\xC3\xA9t\xC3\xA9",
                                          "\xF0\x9F\x98\x80", "\x01\x1F", "base6"};
      // The modulus must match the number of texts above.
      v->SetString(texts[random() % 8]);
      break;
    }
    case 5: {
      uint8_t bytes[17];
      // Gives 1 to 17 bytes, which covers every padding length. Size 0 is left out because
      // "base64:" reads back as null, not as an empty block.
      const uint64_t n = 1 + random() % sizeof bytes;
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      v->SetBinary(bytes, n);
      break;
    }
    case 6: {
      v->SetArray();
      const int n = random() % 5;
      for (int i = 0; i < n; ++i) Grow(v->AddElement(-1), random, depth + 1);
      break;
    }
    default: {
      v->SetObject();
      const int n = random() % 5;
      // The index keeps the keys unique, as a repeated key would make the read fail; the suffix
      // brings non-ASCII text into names too.
      for (int i = 0; i < n; ++i) Grow(v->Member(("k" + std::to_string(i) + "\xC3\xA9").c_str()), random, depth + 1);
      break;
    }
  }
}

TEST(JSONValueReaderTest, TakesBackWhatTheWriterWrote) {
  // The fixed seed gives the same trees on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    Held tree;
    tree->SetObject();
    for (int i = 0; i < 4; ++i) Grow(tree->Member(std::to_string(i).c_str()), random, 0);
    uint32_t rc = 99;
    const std::string text = WriteText(tree.get(), round % 3, &rc);
    ASSERT_EQ(rc, 0u);
    // The trees hold non-ASCII strings and names, so pure ASCII output shows that the writer
    // escapes them.
    for (char c : text) ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << text;
    Held back;
    ASSERT_EQ(back->ReadJSON(text.c_str()), 0u) << text;
    ASSERT_TRUE(Value::Equal(tree.get(), back.get())) << text;
    uint64_t h1 = 0, h2 = 0;
    tree->Hash(&h1);
    back->Hash(&h2);
    // Equal trees must also hash alike, although one was built by calls and the other by the
    // reader.
    EXPECT_EQ(h1, h2);
  }
}

TEST(JSONValueReaderTest, IsRegistered) {
  Z::IObject* object = Z::JSONValueReader::Create();
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.JSONValueReader");
  EXPECT_TRUE(object->Supports("Z.IValueReader"));
  // Gives back the reference that Create handed over.
  object->Release();
}

}  // namespace
