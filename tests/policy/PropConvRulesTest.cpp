/*
 * Checks how a rule's "props" array becomes a property collection and how that collection is
 * merged into an owner's. Parse yields the rule data or null, and Parsed and One render it as
 * tagged text, so many cases come down to one input and one expected string. Reading is all or
 * nothing: one bad element leaves the rule without data, yet ParseRuleData still answers 0. Later
 * tests apply rule data directly, and the last one sends rules through a process's own store.
 */
#include "policy/PropConvRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/IAllRules.h"
#include "process/Image.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "tests/policy/ConfigsTestSupport.h"
#include "tests/sdk/LogCapture.h"
#include "tests/values/PropsTestSupport.h"
#include "values/IProps.h"
#include "values/Value.h"

namespace {

using Z::PropsProvider::PropConvRules;
using ZTest::Held;
using ZTest::HeldProps;

// Cannot be mistaken for a result: a collection renders as text starting with a brace, and an
// empty one as "{}".
constexpr const char* kNone = "no rule data";

// Holds one reference to an object.
struct HeldObject {
  // Takes over the caller's reference without adding one; null is allowed and releases nothing.
  explicit HeldObject(Z::IObject* object = nullptr) : object(object) {}
  ~HeldObject() {
    if (object != nullptr) object->Release();
  }
  // A copy would release the same reference a second time.
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  Z::IObject* object;
};

class PropConv : public ::testing::Test {
 protected:
  PropConv() : provider_(PropConvRules::Create()) {}
  ~PropConv() override { provider_->Release(); }

  // The rule data made of a rule's "data" JSON, with one reference; null without any.
  Z::IObject* Parse(const std::string& data) {
    Held value(ZTest::Json(data));
    // Not null, so that the provider is seen to clear it.
    Z::IObject* ruleData = provider_;
    // Status 0 is expected for unreadable data too; the refusal shows only in ruleData being null.
    EXPECT_EQ(provider_->ParseRuleData(3, value.get(), PropConvRules::kClassId, "plug", "cat", 1, "rule", 2, 2,
                                       &ruleData),
              0u)
        << data;
    return ruleData;
  }
  // The rule data's properties as tagged text, or kNone.
  std::string Parsed(const std::string& data) {
    HeldObject ruleData(Parse(data));
    if (ruleData.object == nullptr) return kNone;
    // A second reference beside the one ruleData holds, hence the separate Release below.
    auto* props = Z::QueryInterface<Z::Props::IProps>(ruleData.object);
    if (props == nullptr) return "not a collection";
    Held text;
    EXPECT_EQ(props->ToValue(text.get(), false, nullptr, 0), 0u);
    props->Release();
    return ZTest::Compact(text.get());
  }
  // One "props" element of the given type and value JSON, named "p".
  std::string One(const std::string& type, const std::string& value) {
    // The value is pasted in as raw JSON, so a string brings its own quotes: One("uint8", "-1")
    // parses {"props": [{"name": "p", "type": "uint8", "value": -1}]}.
    return Parsed(R"({"props": [{"name": "p", "type": ")" + type + R"(", "value": )" + value + "}]}");
  }

  PropConvRules* provider_;
};

// Seen through the tagged text form, whose writer escapes what is not ASCII.
TEST_F(PropConv, ReadsEveryTypeAsItsTypeNameSays) {
  struct Case {
    const char* type;
    const char* value;
    const char* expected;
  };
  // Integers outside the type's range keep their low bits instead of being refused: 300 as int8 is
  // 300 - 256 = 44, 40000 as int16 is 40000 - 65536 = -25536, and 321 as char is 65, an A. Type
  // names match in either letter case. Characters are given as numbers and blobs as hexadecimal
  // digits, which are read in either case and written in upper case.
  const Case cases[] = {
      {"bool", "true", R"({"p":"*bool:true"})"},
      {"BOOL", "false", R"({"p":"*bool:false"})"},
      {"Int8", "300", R"({"p":"*i8:44"})"},
      {"int8", "-1", R"({"p":"*i8:-1"})"},
      {"uint8", "-1", R"({"p":"*u8:255"})"},
      {"int16", "40000", R"({"p":"*i16:-25536"})"},
      {"uint16", "-1", R"({"p":"*u16:65535"})"},
      {"int32", "4294967295", R"({"p":"*i32:-1"})"},
      {"uint32", "4294967296", R"({"p":"*u32:0"})"},
      {"int64", "-9223372036854775808", R"({"p":"*i64:-9223372036854775808"})"},
      {"uint64", "-1", R"({"p":"*u64:18446744073709551615"})"},
      {"float", "1.5", R"({"p":"*f32:1.500000"})"},
      {"double", "-2.5e3", R"({"p":"*f64:-2500.000000000000"})"},
      {"char", "65", R"({"p":"*chr:A"})"},
      {"char", "321", R"({"p":"*chr:A"})"},
      {"wchar", "233", R"({"p":"*wchr:\u00E9"})"},
      {"string", R"("C:\\Windows")", R"({"p":"*str:C:\\Windows"})"},
      {"wstring", R"("Grüße 中")", R"({"p":"*wstr:Gr\u00FC\u00DFe \u4E2D"})"},
      {"blob", R"("0aFF")", R"({"p":"*bin:0AFF"})"},
      {"blob", R"("")", R"({"p":"*bin:"})"},
      {"bool[]", "[true, false]", R"({"p":{"type":"*bool[]:","items":["true","false"]}})"},
      {"INT8[]", "[300, -1]", R"({"p":{"type":"*i8[]:","items":["44","-1"]}})"},
      {"uint32[]", "[]", R"({"p":{"type":"*u32[]:","items":[]}})"},
      {"uint64[]", "[1, -1]", R"({"p":{"type":"*u64[]:","items":["1","18446744073709551615"]}})"},
      {"float[]", "[0.25]", R"({"p":{"type":"*f32[]:","items":["0.250000"]}})"},
      {"double[]", "[0.5, 1e1]", R"({"p":{"type":"*f64[]:","items":["0.500000000000","10.000000000000"]}})"},
      {"char[]", "[97, 98]", R"({"p":{"type":"*chr[]:","items":["a","b"]}})"},
      {"wchar[]", "[8364]", R"({"p":{"type":"*wchr[]:","items":["\u20AC"]}})"},
      {"string[]", R"(["one", "", "three"])", R"({"p":{"type":"*str[]:","items":["one","","three"]}})"},
      {"wstring[]", R"(["ä", "b"])", R"({"p":{"type":"*wstr[]:","items":["\u00E4","b"]}})"},
      {"blob[]", R"(["00ff", ""])", R"({"p":{"type":"*bin[]:","items":["00FF",""]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.type, c.value), c.expected) << c.type << " " << c.value;
}

// Reads the stored values directly, since the tagged text shows them only after escaping.
TEST_F(PropConv, WideTextsAndBlobsKeepTheirUnitsAndBytes) {
  HeldObject ruleData(Parse(R"({"props": [{"name": "w", "type": "wstring", "value": "aé中"},
                                          {"name": "b", "type": "blob", "value": "00ff7F"}]})"));
  ASSERT_NE(ruleData.object, nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(ruleData.object);
  ASSERT_NE(props, nullptr);
  // The views are borrowed from the collection: they are not released here and are read before
  // props is.
  const Z::Props::View* wide = props->GetWString("w", nullptr, nullptr);
  ASSERT_NE(wide, nullptr);
  // The length counts UTF-16 units, not bytes: this text takes 1 + 2 + 3 = 6 bytes in UTF-8 but
  // three units here.
  EXPECT_EQ(std::u16string(wide->Units(), wide->length), u"a\u00E9\u4E2D");
  const Z::Props::View* blob = props->GetBlob("b", nullptr, nullptr);
  ASSERT_NE(blob, nullptr);
  // The blob begins with a zero byte, so its extent has to come from the length and not from a
  // terminator.
  EXPECT_EQ(std::vector<uint8_t>(blob->Bytes(), blob->Bytes() + blob->length), (std::vector<uint8_t>{0, 0xFF, 0x7F}));
  props->Release();
}

// The later element replaces the type as well as the value: "a" goes from the number 7 to the
// string "seven".
TEST_F(PropConv, ElementsApplyInOrderSoALaterOneOfTheSameNameStands) {
  // The writer puts properties in the collection's order, not the rule's.
  EXPECT_EQ(Parsed(R"({"props": [{"name": "a", "type": "uint32", "value": 7},
                                 {"name": "b", "type": "bool", "value": true},
                                 {"name": "a", "type": "string", "value": "seven"}]})"),
            R"({"a":"*str:seven","b":"*bool:true"})");
  // An empty array is readable, so it gives an empty collection and not a missing one.
  EXPECT_EQ(Parsed(R"({"props": []})"), "{}");
}

// The rule is accepted without rule data: it is stored and never changes a process.
TEST_F(PropConv, AnyPropsThatCannotBeReadWholeLeaveTheRuleWithoutRuleData) {
  const std::string wide(65536, 'x');
  // A good element does not survive a bad neighbour: the bool "a" followed by 7 gives no rule data
  // at all, not a collection with just "a". Kinds are strict although integer ranges are not: 300
  // wraps into an int8, but 1.5 for an int32, 1 for a float and 1 for a bool are all refused.
  const char* cases[] = {
      // Not a "props" array at all.
      R"("props")",
      R"({})",
      R"({"props": {"name": "p", "type": "bool", "value": true}})",
      // Elements.
      R"({"props": ["p"]})",
      R"({"props": [{"name": "a", "type": "bool", "value": true}, 7]})",
      R"({"props": [{"type": "bool", "value": true}]})",
      R"({"props": [{"name": 1, "type": "bool", "value": true}]})",
      R"({"props": [{"name": "p", "value": true}]})",
      R"({"props": [{"name": "p", "type": "integer", "value": 1}]})",
      R"({"props": [{"name": "p", "type": "bool"}]})",
      // Values of the wrong kind.
      R"({"props": [{"name": "p", "type": "float", "value": 1}]})",
      R"({"props": [{"name": "p", "type": "int32", "value": 1.5}]})",
      R"({"props": [{"name": "p", "type": "bool", "value": 1}]})",
      R"({"props": [{"name": "p", "type": "string", "value": 1}]})",
      R"({"props": [{"name": "p", "type": "uint32[]", "value": 1}]})",
      R"({"props": [{"name": "p", "type": "uint32[]", "value": [1, "x"]}]})",
      R"({"props": [{"name": "p", "type": "blob[]", "value": ["0", "00"]}]})",
      // Hexadecimal digits come in pairs.
      R"({"props": [{"name": "p", "type": "blob", "value": "0aF"}]})",
      // Only ASCII letters fold: U+017F is no 's'.
      R"({"props": [{"name": "p", "type": "\u017Ftring", "value": "x"}]})",
  };
  for (const char* data : cases) EXPECT_EQ(Parsed(data), kNone) << data;
}

// A count or length beyond the property's 16 bits is refused rather than cut.
TEST_F(PropConv, CountsAndLengthsBeyondSixteenBitsLeaveTheRuleWithoutRuleData) {
  // Builds a JSON array of ones: numbers(3) is "[1,1,1]".
  const auto numbers = [](size_t count) {
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) list += i == 0 ? "1" : ",1";
    return list + "]";
  };
  // 65535 is the largest value 16 bits can hold, so one more character crosses the limit.
  const std::string text(65535, 'x');
  // Two digits make one byte, so these 131070 digits are a blob of exactly 65535 bytes.
  const std::string digits(2 * 65535, 'a');
  struct Case {
    std::string type;
    std::string value;
    bool taken;
  };
  // Cases sit on both sides of the limit. It holds for the number of items in an array and also
  // for the length of each string or blob inside one, so a single long item refuses the whole rule
  // even when a short one stands before it.
  const Case cases[] = {
      {"uint8[]", numbers(65535), true},
      {"uint8[]", numbers(65536), false},
      {"string", "\"" + text + "\"", true},
      {"string", "\"" + text + "x\"", false},
      {"wstring", "\"" + text + "x\"", false},
      {"blob", "\"" + digits + "\"", true},
      {"blob", "\"" + digits + "aa\"", false},
      {"string[]", "[\"" + text + "\"]", true},
      {"string[]", "[\"\", \"" + text + "x\"]", false},
      {"blob[]", "[\"" + digits + "aa\"]", false},
  };
  for (const Case& c : cases) {
    HeldObject ruleData(Parse(R"({"props": [{"name": "p", "type": ")" + c.type + R"(", "value": )" + c.value + "}]}"));
    // The message gives the size because the values run to more than a hundred thousand
    // characters.
    EXPECT_EQ(ruleData.object != nullptr, c.taken) << c.type << " of " << c.value.size() << " characters";
  }
  // A property's name is bound by the same limit as its value.
  const std::string longName(65536, 'n');
  EXPECT_EQ(Parsed(R"({"props": [{"name": ")" + longName + R"(", "type": "bool", "value": true}]})"), kNone);
}

TEST_F(PropConv, ApplyingARuleMergesItsPropertiesIntoTheOwners) {
  HeldObject ruleData(Parse(R"({"props": [{"name": "shared", "type": "uint32", "value": 2},
                                          {"name": "added", "type": "string", "value": "new"}]})"));
  ASSERT_NE(ruleData.object, nullptr);
  HeldProps owner;
  owner->SetString("shared", "old");
  // The flag can be seen in the text below: "shared" is written as u32:2 without the star that the
  // unflagged properties carry.
  owner->SetFlag("shared", 1);
  // No rule names this property, so it shows that a merge leaves the owner's other entries alone.
  owner->SetBool("own", true);

  // The JSON data is null here: the merge takes its properties from the parsed rule data alone.
  EXPECT_EQ(provider_->ApplyRuleToProps(owner.get(), 3, "cat", "rule", 2, nullptr, ruleData.object, 5), 0u);
  Held text;
  ASSERT_EQ(owner->ToValue(text.get(), false, nullptr, 0), 0u);
  // Overwritten with its flag kept, added, left alone.
  EXPECT_EQ(ZTest::Compact(text.get()), R"({"own":"*bool:true","added":"*str:new","shared":"u32:2"})");

  // A second rule merged later overwrites what the first set.
  HeldObject later(Parse(R"({"props": [{"name": "shared", "type": "bool", "value": false}]})"));
  // A merge replaces the type too, so "shared" turns from a uint32 into a bool.
  EXPECT_EQ(provider_->ApplyRuleToProps(owner.get(), 4, "cat", "later", 2, nullptr, later.object, 0), 0u);
  EXPECT_EQ(owner->GetType("shared"), Z::Props::kTypeBool);
  // The rule's own collection is left as it was.
  auto* ruleProps = Z::QueryInterface<Z::Props::IProps>(ruleData.object);
  // Still 2 and still a uint32, although the owner's entry of that name has since become a bool. A
  // merge that shared entries between the collections would fail here.
  EXPECT_EQ(ruleProps->GetUInt32("shared", nullptr, 0), 2u);
  ruleProps->Release();
}

TEST_F(PropConv, ApplyingNeedsRuleDataAndTwoCollections) {
  HeldProps owner;
  HeldObject ruleData(Parse(R"({"props": [{"name": "p", "type": "bool", "value": true}]})"));
  // Without rule data there is nothing to do; the rest answer 17, which the store ignores. The
  // provider itself stands for an object without a collection.
  EXPECT_EQ(provider_->ApplyRuleToProps(owner.get(), 0, "c", "r", 2, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(provider_->ApplyRuleToProps(provider_, 0, "c", "r", 2, nullptr, ruleData.object, 0), 17u);
  EXPECT_EQ(provider_->ApplyRuleToProps(nullptr, 0, "c", "r", 2, nullptr, ruleData.object, 0), 17u);
  // The owner is usable in this call and the rule data is not, so both sides are checked for a
  // collection.
  EXPECT_EQ(provider_->ApplyRuleToProps(owner.get(), 0, "c", "r", 2, nullptr, provider_, 0), 17u);
  // Neither the call without rule data nor the one with unusable rule data wrote anything to the
  // owner.
  EXPECT_EQ(owner->Count(), 0u);
}

TEST_F(PropConv, TakesPartInProcessEvaluationFirstOfAllProviders) {
  EXPECT_EQ(provider_->GetOrder(), 1000);
  EXPECT_EQ(provider_->GetPassFlags(), 1u);
  // The second argument selects the pass: with flags of 1 the provider takes part when it is true
  // and stays out when it is false.
  EXPECT_TRUE(Z::Policy::TakesPart(provider_->GetPassFlags(), true));
  EXPECT_FALSE(Z::Policy::TakesPart(provider_->GetPassFlags(), false));
}

TEST(PropConvRulesObject, IsMadeByItsClassIdAndLogsItsLifeAtDebugLevel) {
  // Must be in place before the object is made, or the constructor's message would be missed.
  ZTest::LogCapture log;
  Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create(PropConvRules::kClassId);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetClassId(), "Z.PropsProvider.PropConvRules");
  for (const char* id : {"Z.IPlugin", "Z.Policy.IConfigUpdater", "Z.Policy.IRuleProvider"}) {
    EXPECT_TRUE(made->Supports(id)) << id;
  }
  // This drops the last reference, so the destructor has logged its message before the capture is
  // read.
  made->Release();
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"PropConvRules::PropConvRules", "PropConvRules::~PropConvRules"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(log.Tags(), (std::vector<std::string>{PropConvRules::kClassId, PropConvRules::kClassId}));
}

// Rules added to a process's store reach the process's properties: layer after layer in the
// order they are added, a rule of mode 0 too (it is announced though not kept), and a rule
// whose "props" cannot be read changes nothing.
TEST(PropConvRulesInAProcess, RulesAddedToAProcessSetItsProperties) {
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  PropConvRules* provider = PropConvRules::Create();
  manager->AddObject(provider);
  Z::IObject* image = Z::Image::Image::Create(nullptr);
  auto* store = Z::QueryInterface<Z::Process::IAllRules>(image);
  // The store is tied to the manager, where the provider already stands, before any rule is added,
  // because adding a rule is what sets the properties here.
  store->Attach(manager, image);

  // Expects status 0 for each rule, the unreadable one included, so a refusal shows only in the
  // properties.
  const auto add = [&](uint32_t layer, const char* rule, uint32_t mode, const std::string& props) {
    Held data(ZTest::Json(R"({"props": )" + props + "}"));
    EXPECT_EQ(store->AddRule(layer, PropConvRules::kClassId, "cat", "plug", rule, mode, data.get(), 0, false, true,
                             INT64_MAX),
              0u)
        << rule;
  };
  add(0, "high", 2, R"([{"name": "vendor", "type": "string", "value": "acme"},
                       {"name": "level", "type": "uint8", "value": 1}])");
  // Layer 0 set "level" to 1. This rule is added later and leaves it at 3, while "vendor" stays as
  // the first rule set it.
  add(3, "integrator", 1, R"([{"name": "level", "type": "uint8", "value": 3}])");
  add(4, "disabled", 0, R"([{"name": "quiet", "type": "bool", "value": true}])");
  add(4, "unreadable", 2, R"([{"name": "bad", "type": "uint8"}])");
  // Four rules were added. The one of mode 0 is not kept, but the unreadable one counts like the
  // others.
  EXPECT_EQ(store->CountRules(), 3u);

  auto* props = Z::QueryInterface<Z::Props::IProps>(image);
  Held text;
  ASSERT_EQ(props->ToValue(text.get(), false, nullptr, 0), 0u);
  EXPECT_EQ(ZTest::Compact(text.get()), R"({"level":"*u8:3","quiet":"*bool:true","vendor":"*str:acme"})");

  // Taking a rule away again leaves what it set.
  EXPECT_EQ(store->RemoveRule(3, PropConvRules::kClassId, "cat", "integrator", false), 0u);
  // The 1 that layer 0 had set does not come back: a merge overwrites the value in place, and
  // removal does not apply the remaining rules again.
  EXPECT_EQ(props->GetUInt8("level", nullptr, 0), 3u);
  props->Release();

  // The store and the image go first, while the manager and the provider they worked with still
  // exist.
  store->Release();
  image->Release();
  manager->RemoveAll();
  // RemoveAll only empties the manager; the reference from Create is the test's own and is given
  // up here.
  provider->Release();
  manager->Release();
}

}  // namespace
