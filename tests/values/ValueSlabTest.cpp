// Values a JSON read makes live in slabs of the value heap: what a tree keeps of a document
// once the document is gone, edits to read values, and names checked in large objects.
#include <gtest/gtest.h>

#include <string>

#include "sdk/ObjectBlock.h"
#include "sdk/ZMem.h"
#include "values/Value.h"
#include "tests/values/ValueTestSupport.h"

namespace {

using Z::IValue;
using ZTest::Held;

// A document of some size, so that it takes several slabs: rules with texts short and long,
// names short and long, byte blocks, nested lists.
std::string Document(int rules) {
  std::string text = "{\"rules\": [";
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    text += (i ? ", " : "") + std::string("{\"name\": \"rule_") + n + "\", \"priority\": " + n +
            ", \"process_match\": {\"expr\": \"prop(\\\"file.path\\\") == L\\\"C:\\\\\\\\Program Files\\\\\\\\" + n +
            "\\\"\"}, \"sha1\": \"base64:AAECAwQFBgcICQoLDA0ODxAREhM=\", \"conditions\": [1, 2.5, null, true, \"pre\"]}";
  }
  return text + "]}";
}

// Everything a test reads or builds is gone at its end: the value heap holds what it held
// before and the live-object count is where it was.
class ValueSlabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heapBytes_ = ZTest::ValueHeapBytes();
    liveBytes_ = Z::LiveObjectBytes();
  }
  void TearDown() override {
    EXPECT_EQ(ZTest::ValueHeapBytes(), heapBytes_);
    EXPECT_EQ(Z::LiveObjectBytes(), liveBytes_);
  }

  uint64_t heapBytes_ = 0;
  int32_t liveBytes_ = 0;
};

TEST_F(ValueSlabTest, AReadKeepsEveryKindAndItsLinks) {
  Held v;
  ASSERT_EQ(v->ReadJSON(Document(400).c_str()), 0u);
  IValue* rules = v->Member("rules");
  ASSERT_EQ(rules->ArrayCount(), 400);
  IValue* last = rules->Element(399);
  EXPECT_STREQ(last->Member("name")->GetString(""), "rule_399");
  EXPECT_EQ(last->Member("priority")->GetInt(0), 399);
  EXPECT_STREQ(last->Member("process_match")->Member("expr")->GetString(""),
               "prop(\"file.path\") == L\"C:\\\\Program Files\\\\399\"");
  EXPECT_EQ(last->Member("sha1")->GetBinarySize(0), 20u);
  EXPECT_EQ(static_cast<const uint8_t*>(last->Member("sha1")->GetBinaryData(static_cast<void*>(nullptr)))[19], 19);
  IValue* conditions = last->Member("conditions");
  EXPECT_EQ(conditions->Element(1)->GetDouble(0), 2.5);
  EXPECT_TRUE(conditions->Element(2)->IsNull());
  EXPECT_STREQ(conditions->Element(4)->GetString(""), "pre");
  EXPECT_EQ(conditions->Element(4)->GetParent(), conditions);
  EXPECT_EQ(conditions->GetParent(), last);
  EXPECT_EQ(rules->GetParent(), v.get());
  EXPECT_STREQ(last->MemberName(2), "process_match");
}

// A subtree put into another tree keeps the slabs it lives in after its document is gone; the
// slabs go with it.
TEST_F(ValueSlabTest, ASlabSharedByTwoTreesLastsUntilBothAreGone) {
  Held other;
  {
    Held document;
    ASSERT_EQ(document->ReadJSON(Document(300).c_str()), 0u);
    IValue* rule = document->Member("rules")->Element(150);
    ASSERT_EQ(other->Member("kept")->SetArray(), 0u);
    ASSERT_EQ(other->Member("kept")->InsertElement(rule, -1), 0u);
    ASSERT_EQ(other->SetMember(document->Member("rules")->Element(151)->Member("conditions"), "also", false), 0u);
  }
  IValue* rule = other->Member("kept")->Element(0);
  EXPECT_EQ(rule->GetParent(), other->Member("kept"));
  EXPECT_STREQ(rule->Member("name")->GetString(""), "rule_150");
  EXPECT_STREQ(rule->Member("process_match")->Member("expr")->GetString(""),
               "prop(\"file.path\") == L\"C:\\\\Program Files\\\\150\"");
  EXPECT_EQ(other->Member("also")->ArrayCount(), 5);
  EXPECT_EQ(other->Member("also")->GetParent(), other.get());
}

// A node held on its own outlives its document, without a link to it, and can still be changed
// in every way: its slab lists and names give way to blocks of their own.
TEST_F(ValueSlabTest, ANodeOutlivesItsDocumentAndTakesEdits) {
  IValue* rule = nullptr;
  {
    Held document;
    ASSERT_EQ(document->ReadJSON(Document(50).c_str()), 0u);
    rule = document->Member("rules")->Element(7);
    rule->AddRef();
  }
  EXPECT_TRUE(rule->GetParent()->IsInvalid());
  EXPECT_STREQ(rule->Member("name")->GetString(""), "rule_7");
  // A long name read from the text, then one given later; the read list grows into a block.
  EXPECT_EQ(rule->RemoveMember("process_match"), 0u);
  rule->Member("a member name longer than seven")->SetString("and a text longer than seven");
  EXPECT_EQ(rule->MemberCount(), 5);
  IValue* conditions = rule->Member("conditions");
  for (int i = 0; i < 20; ++i) conditions->AddElement(-1)->SetInt(i);
  EXPECT_EQ(conditions->ArrayCount(), 25);
  EXPECT_EQ(conditions->RemoveElement(0), 0u);
  EXPECT_EQ(conditions->Element(0)->GetDouble(0), 2.5);
  // Texts read in place are replaced, shortened and changed in kind.
  rule->Member("name")->SetString("a new name that is longer than the old one");
  rule->Member("sha1")->SetInt(3);
  EXPECT_EQ(rule->Member("name")->GetStringLength(0), 42u);
  EXPECT_EQ(rule->Member("sha1")->GetInt(0), 3);
  Held copy;
  ASSERT_EQ(copy->CopyFrom(rule), 0u);
  EXPECT_TRUE(Z::Value::Equal(copy.get(), rule));
  EXPECT_EQ(rule->Release(), 0u);
}

TEST_F(ValueSlabTest, ReadingAgainIntoAReadValueReplacesIt) {
  Held v;
  ASSERT_EQ(v->ReadJSON(Document(100).c_str()), 0u);
  IValue* inner = v->Member("rules")->Element(3);
  ASSERT_EQ(inner->ReadJSON(R"({"fresh": [1, 2], "a name longer than seven": "x"})"), 0u);
  EXPECT_EQ(v->Member("rules")->Element(3)->Member("fresh")->ArrayCount(), 2);
  ASSERT_EQ(v->ReadJSON(R"(["only"])"), 0u);
  EXPECT_STREQ(v->Element(0)->GetString(""), "only");
}

// Names are told apart by every byte, also beyond the seven kept in place, and cut at an
// escaped NUL as stored names are; a duplicate anywhere in a large object is refused, with the
// members before it kept.
TEST_F(ValueSlabTest, DuplicateNamesAreFoundInObjectsOfAnySize) {
  struct Case {
    const char* what;
    int members;
    int duplicateAt;  // -1: none
  };
  const Case cases[] = {{"small, none", 10, -1}, {"small, last", 10, 9}, {"large, none", 5000, -1},
                        {"large, second", 5000, 1}, {"large, last", 5000, 4999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "{";
    for (int i = 0; i < c.members; ++i) {
      // Every name shares its first seven bytes with the others.
      const int name = i == c.duplicateAt ? 0 : i;
      text += (i ? ", " : "") + std::string("\"samestart_") + std::to_string(name) + "\": " + std::to_string(i);
    }
    text += "}";
    Held v;
    const uint32_t rc = v->ReadJSON(text.c_str());
    if (c.duplicateAt < 0) {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(v->MemberCount(), c.members);
      EXPECT_EQ(v->Member(("samestart_" + std::to_string(c.members - 1)).c_str())->GetInt(-1), c.members - 1);
    } else {
      EXPECT_EQ(rc, 5u);
      EXPECT_EQ(v->MemberCount(), c.duplicateAt);
    }
  }
  Held shortNames;
  EXPECT_EQ(shortNames->ReadJSON(R"({"a\u0000b": 1, "a": 2})"), 5u);
  EXPECT_EQ(shortNames->MemberCount(), 1);
  Held nested;
  EXPECT_EQ(nested->ReadJSON(R"({"k": {"k": 1}, "j": [{"k": 2, "k": 3}], "after": 4})"), 5u);
  EXPECT_EQ(nested->Member("j")->Element(0)->MemberCount(), 1);
  EXPECT_FALSE(nested->HasMember("after"));
}

}  // namespace
