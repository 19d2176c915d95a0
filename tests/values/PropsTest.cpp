/*
 * These tests pin down what a property collection promises its callers: name order, type and
 * status codes, flags, copying, table growth and behaviour when memory runs out. They work through
 * the public calls on a fresh collection, and mostly check a status together with the state left
 * behind. Tests that count or fail allocations use a fixture, because that switch is shared by the
 * whole process and has to be reset after each of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "tests/values/PropsTestSupport.h"
#include "values/PropsV1.h"
#include "values/Value.h"

namespace {

using Z::Props::IProp;
using Z::Props::IProps;
using Z::Props::PropsV1;
using Z::Props::View;
using ZTest::HeldProps;

// Passed as the default to the getters that answer a View pointer. Comparing the answer with its
// address shows that the default itself came back, not merely some other empty view.
const View kEmpty{0, nullptr};

// Reads the names in index order, which is the collection's sort order. The status starts at 99 so
// that a call which leaves it unwritten fails the check.
std::vector<std::string> Names(const IProps* props) {
  std::vector<std::string> names;
  for (uint64_t i = 0; i < props->Count(); ++i) {
    uint32_t status = 99;
    names.emplace_back(props->NameAt(i, &status));
    EXPECT_EQ(status, 0u);
  }
  return names;
}

// Takes the length from the view instead of looking for a terminator, so a text cut short or
// holding zero bytes is compared as stored.
std::string Text(const View* view) { return std::string(view->Chars(), view->length); }

// Resets the heap switch even when an ASSERT leaves a test between the failing and the healing
// call; otherwise the failure would carry over into later tests.
class PropsHeap : public ::testing::Test {
 protected:
  void TearDown() override { ZTest::Heal(); }
};

TEST(Props, NamesAreOrderedByLengthThenByUnsignedBytes) {
  HeldProps p;
  // Inserted out of order on purpose. The last letter-like name is two bytes, C3 A9, so it sorts
  // among the two-byte names, and after "ab" because C3 counts as 195; compared as signed chars it
  // would come before "aa".
  for (const char* name : {"b", "aa", "a", "\xC3\xA9", "B", "ab", "", "z", "\x7F"}) {
    ASSERT_EQ(p->SetBool(name, true), 0u) << name;
  }
  EXPECT_EQ(Names(p.get()), (std::vector<std::string>{"", "B", "a", "b", "z", "\x7F", "aa", "ab", "\xC3\xA9"}));
  EXPECT_EQ(p->Count(), 9u);
  EXPECT_TRUE(p->Has("B"));
  EXPECT_TRUE(p->Has(""));
  EXPECT_FALSE(p->Has("A"));  // case matters
  EXPECT_EQ(p->SetBool("A", false), 0u);
  EXPECT_EQ(p->Count(), 10u);
}

TEST(Props, TheThreeNameFormsReachTheSameProperty) {
  HeldProps p;
  ASSERT_EQ(p->SetUInt32("pid", 1234), 0u);
  const View name{3, "pid"};
  uint32_t status = 99;
  EXPECT_EQ(p->GetUInt32(&name, &status, 0), 1234u);
  EXPECT_EQ(status, 0u);
  // With an explicit length the bytes after it are not part of the name: "pid!" cut to 3 is "pid".
  EXPECT_EQ(p->GetUInt32("pid!", 3, &status, 0), 1234u);
  EXPECT_EQ(p->GetProp("pid", &status), p->GetProp(&name, &status));
  EXPECT_EQ(p->GetProp("pidx", 3, &status), p->GetProp("pid", &status));
  EXPECT_TRUE(p->IsType(7, &name));
  EXPECT_TRUE(p->IsType(7, "pid", 3));
  EXPECT_FALSE(p->IsType(8, "pid"));
  EXPECT_EQ(p->GetType(&name), 7u);
  // 0 means that there is no such property; even a property that was only flagged has type 1.
  EXPECT_EQ(p->GetType("nope"), 0u);
  EXPECT_EQ(p->SetUInt32(&name, 5), 0u);
  EXPECT_EQ(p->SetUInt32("pid", 3, 6u), 0u);
  EXPECT_EQ(p->GetUInt32("pid", nullptr, 0), 6u);
  // Three writes through three name forms changed one property and added none.
  EXPECT_EQ(p->Count(), 1u);
  View out{0, nullptr};
  ASSERT_EQ(p->NameAt(0, &out), 0u);
  EXPECT_EQ(out.length, 3);
  EXPECT_STREQ(out.Chars(), "pid");
}

// A getter tells its two failures apart by status: 3 when the name is absent, 17 when the property
// has another type. It does not convert, so a text read as a number gives the default.
TEST(Props, TypedGettersAnswerTheDefaultWhenAbsentOrOfAnotherType) {
  HeldProps p;
  p->SetString("text", "x");
  uint32_t status = 99;
  EXPECT_EQ(p->GetUInt32("none", &status, 5), 5u);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(p->GetUInt32("text", &status, 5), 5u);
  EXPECT_EQ(status, 17u);
  EXPECT_EQ(p->GetDouble("text", &status, 2.5), 2.5);
  EXPECT_EQ(status, 17u);
  EXPECT_EQ(p->GetBlob("none", &status, &kEmpty), &kEmpty);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(p->GetStringArray("text", &status, &kEmpty), &kEmpty);
  EXPECT_EQ(status, 17u);
  EXPECT_EQ(p->GetFlag("none", &status), 0);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(p->GetProp("none", &status), nullptr);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(Text(p->GetString("text", &status, &kEmpty)), "x");
  EXPECT_EQ(status, 0u);
}

TEST(Props, EveryFamilyStoresItsOwnType) {
  HeldProps p;
  const uint32_t u32s[] = {1, 2};
  const View texts[] = {{1, "a"}};
  const View wides[] = {{1, u"w"}};
  const char16_t wchars[] = {u'x', u'y'};
  ASSERT_EQ(p->SetBool("c1", true), 0u);
  ASSERT_EQ(p->SetInt8("c2", int8_t{-1}), 0u);
  ASSERT_EQ(p->SetUInt8("c3", uint8_t{2}), 0u);
  ASSERT_EQ(p->SetInt16("c4", int16_t{-3}), 0u);
  ASSERT_EQ(p->SetUInt16("c5", uint16_t{4}), 0u);
  ASSERT_EQ(p->SetInt32("c6", -5), 0u);
  ASSERT_EQ(p->SetUInt32("c7", 6u), 0u);
  ASSERT_EQ(p->SetInt64("c8", int64_t{-7}), 0u);
  ASSERT_EQ(p->SetUInt64("c9", uint64_t{8}), 0u);
  ASSERT_EQ(p->SetFloat("c10", 9.5f), 0u);
  ASSERT_EQ(p->SetDouble("c11", 10.5), 0u);
  ASSERT_EQ(p->SetChar("c12", 'k'), 0u);
  ASSERT_EQ(p->SetWChar("c13", u'\u00FC'), 0u);
  ASSERT_EQ(p->SetString("c14", "abc", 2), 0u);
  ASSERT_EQ(p->SetWString("c15", u"wide"), 0u);
  ASSERT_EQ(p->SetBlob("c16", "\x01\x02", 2), 0u);
  ASSERT_EQ(p->SetUInt32Array("c23", u32s, 2), 0u);
  ASSERT_EQ(p->SetWCharArray("c29", wchars, 2), 0u);
  ASSERT_EQ(p->SetStringArray("c30", texts, 1), 0u);
  ASSERT_EQ(p->SetWStringArray("c31", wides, 1), 0u);
  // An array view's length counts elements, not bytes: this one holds a single blob, which is
  // itself a view of one byte.
  const View blobArray{1, texts};
  ASSERT_EQ(p->SetBlobArray("c32", &blobArray), 0u);
  // In the array cases tried here the code is the element's code plus 16: 7 gives 23 for uint32,
  // 14 gives 30 for strings, 16 gives 32 for blobs.
  for (uint32_t code : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 23u, 29u, 30u, 31u, 32u}) {
    const std::string name = "c" + std::to_string(code);
    EXPECT_EQ(p->GetType(name.c_str()), code) << name;
  }
  uint32_t status = 99;
  EXPECT_EQ(p->GetInt8("c2", &status, 0), -1);
  EXPECT_EQ(p->GetWChar("c13", &status, 0), u'\u00FC');
  EXPECT_EQ(p->GetFloat("c10", &status, 0), 9.5f);
  EXPECT_EQ(Text(p->GetString("c14", &status, &kEmpty)), "ab");
  // Two elements, although they take eight bytes.
  EXPECT_EQ(p->GetUInt32Array("c23", &status, &kEmpty)->length, 2);
  EXPECT_EQ(status, 0u);
}

// The flag belongs to the property, not to its value, so changing value and type leaves it alone.
TEST(Props, ASetterRetypesAndTheFlagStays) {
  HeldProps p;
  p->SetUInt32("x", 1u);
  p->SetFlag("x", 1);
  ASSERT_EQ(p->SetString("x", "now a text"), 0u);
  EXPECT_EQ(p->GetType("x"), 14u);
  uint32_t status = 99;
  EXPECT_EQ(p->GetFlag("x", &status), 1);
  EXPECT_EQ(status, 0u);

  // Flagging an absent name creates the property, as a bool holding false.
  ASSERT_EQ(p->SetFlag("fresh", 3), 0u);
  EXPECT_EQ(p->GetType("fresh"), 1u);
  // The default is true, so the false can only come from the property itself.
  EXPECT_FALSE(p->GetBool("fresh", &status, true));
  EXPECT_EQ(p->GetFlag("fresh", &status), 3);
}

// A text or blob setter finds or adds the property before it checks the value. When the value is
// refused, a new name therefore stays behind as a bool, and a caller who wants it gone has to
// remove it.
TEST(Props, AFailedTextSetterLeavesTheNewPropertyBehind) {
  HeldProps p;
  // 65536 characters are one more than a 16-bit length can count.
  const std::string longText(65536, 'x');
  EXPECT_EQ(p->SetString("made", longText.c_str()), 7u);
  EXPECT_TRUE(p->Has("made"));
  EXPECT_EQ(p->GetType("made"), 1u);
  EXPECT_EQ(p->GetBlob("made", nullptr, &kEmpty), &kEmpty);
  EXPECT_EQ(p->SetBlob("blob", nullptr, 1), 16u);
  EXPECT_TRUE(p->IsType(1, "blob"));
}

// Names have 16-bit lengths, so 70000 characters cannot be a name; cut to 16 bits they would
// become a different one of 4464. The status depends on the call: setters answer 16, GetOrAddProp
// and Remove answer 7, and a typed getter reports the name as absent.
TEST(Props, OverlongCStringNamesAreAnsweredWithoutLooking) {
  HeldProps p;
  const std::string name(70000, 'n');
  const char* n = name.c_str();
  uint32_t status = 99;
  EXPECT_EQ(p->SetUInt32(n, 1u), 16u);
  EXPECT_EQ(p->SetString(n, "x"), 16u);
  EXPECT_EQ(p->SetFlag(n, 1), 16u);
  IProp* prop = nullptr;
  EXPECT_EQ(p->GetOrAddProp(n, &prop), 7u);
  EXPECT_EQ(p->Remove(n), 7u);
  EXPECT_FALSE(p->Has(n));
  EXPECT_FALSE(p->IsType(1, n));
  EXPECT_EQ(p->GetType(n), 0u);
  EXPECT_EQ(p->GetUInt32(n, &status, 9), 9u);
  EXPECT_EQ(status, 3u);
  // Set back to 99 because the getter above wrote 3. GetProp and GetFlag leave the status
  // untouched for such a name, so a caller must initialise it or go by the returned value.
  status = 99;
  EXPECT_EQ(p->GetProp(n, &status), nullptr);
  EXPECT_EQ(status, 99u);
  EXPECT_EQ(p->GetFlag(n, &status), 0);
  EXPECT_EQ(status, 99u);
  EXPECT_EQ(p->Count(), 0u);

  // The longest name that is accepted, one below 65536.
  const std::string longest(65535, 'n');
  EXPECT_EQ(p->SetUInt32(longest.c_str(), 1u), 0u);
  EXPECT_EQ(p->GetUInt32(longest.c_str(), nullptr, 0), 1u);
}

// A removed entry becomes a spare and the next new name takes it, at the same address. A pointer
// held across Remove can thus come to show another property.
TEST(Props, RemovedEntriesAreReusedFresh) {
  HeldProps p;
  p->SetString("gone", "text");
  p->SetFlag("gone", 1);
  IProp* removed = p->GetProp("gone", nullptr);
  EXPECT_EQ(p->Remove("gone"), 0u);
  EXPECT_EQ(p->Remove("gone"), 3u);
  EXPECT_EQ(p->Count(), 0u);
  IProp* prop = nullptr;
  ASSERT_EQ(p->GetOrAddProp("other", &prop), 0u);
  EXPECT_EQ(prop, removed);
  // Type, value and flag are back at their initial state; nothing of "gone" shows through.
  EXPECT_EQ(prop->GetType(), 1u);
  EXPECT_FALSE(prop->GetBool(nullptr, true));
  EXPECT_EQ(prop->GetFlag(), 0);
  IProp* again = nullptr;
  ASSERT_EQ(p->GetOrAddProp("other", 5, &again), 0u);
  EXPECT_EQ(again, prop);

  uint32_t status = 99;
  // One property is left, so index 1 is just past the end: the answer is an empty string, not
  // null, and the status is 10.
  EXPECT_STREQ(p->NameAt(1, &status), "");
  EXPECT_EQ(status, 10u);
  View out{0, nullptr};
  EXPECT_EQ(p->NameAt(1, &out), 10u);
}

// Pointers to properties and their names stay valid while the table grows or other names are
// removed. With 301 properties the table has grown to 320 places, and every other added name is
// then removed.
TEST(Props, HeldPropertiesAndNamesStayWhileOthersComeAndGo) {
  HeldProps p;
  p->SetString("kept", "value");
  const IProp* kept = p->GetProp("kept", nullptr);
  View name{0, nullptr};
  p->NameAt(0, &name);
  for (int i = 0; i < 300; ++i) p->SetInt32(("n" + std::to_string(i)).c_str(), i);
  for (int i = 0; i < 300; i += 2) p->Remove(("n" + std::to_string(i)).c_str());
  EXPECT_EQ(kept, p->GetProp("kept", nullptr));
  EXPECT_EQ(Text(kept->GetString(nullptr, &kEmpty)), "value");
  EXPECT_STREQ(name.Chars(), "kept");
  // 1 + 300 - 150 = 151.
  EXPECT_EQ(p->Count(), 151u);
  for (int i = 1; i < 300; i += 2) EXPECT_EQ(p->GetInt32(("n" + std::to_string(i)).c_str(), nullptr, -1), i);
}

TEST(Props, TheTableGrowsBy64UpTo1024Properties) {
  HeldProps p;
  EXPECT_EQ(p->Capacity(), 0u);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(p->SetInt32(("p" + std::to_string(i)).c_str(), i), 0u) << i;
    // Room comes in steps of 64: i = 63 still fits into 64, i = 64 makes it 128, and i = 1023 ends
    // at 1024.
    EXPECT_EQ(p->Capacity(), (static_cast<uint64_t>(i) / 64 + 1) * 64);
  }
  EXPECT_EQ(p->SetInt32("one too many", 0), 9u);
  IProp* prop = nullptr;
  EXPECT_EQ(p->GetOrAddProp("one too many", &prop), 9u);
  EXPECT_EQ(p->SetFlag("one too many", 1), 9u);
  EXPECT_EQ(p->Count(), 1024u);
  EXPECT_FALSE(p->Has("one too many"));
  EXPECT_EQ(p->SetInt32("p5", 55), 0u);  // existing names still change
  EXPECT_EQ(p->GetInt32("p5", nullptr, 0), 55);

  // At the limit a removal makes room for one new name without any growth.
  ASSERT_EQ(p->Remove("p7"), 0u);
  EXPECT_EQ(p->SetInt32("one too many", 1), 0u);
  EXPECT_EQ(p->Capacity(), 1024u);
  EXPECT_EQ(p->Count(), 1024u);

  // Unlike Remove, Clear gives the table back too, so the next insertion starts again at 64.
  EXPECT_EQ(p->Clear(), 0u);
  EXPECT_EQ(p->Count(), 0u);
  EXPECT_EQ(p->Capacity(), 0u);
  EXPECT_FALSE(p->Has("p5"));
  p->SetBool("after", true);
  EXPECT_EQ(p->Capacity(), 64u);
}

// CopyFrom replaces the whole content, so "old" disappears, but leaves the flags behind.
TEST(Props, CopyGivesEqualPropertiesWithoutFlags) {
  HeldProps source;
  source->SetString("s", "text");
  source->SetFlag("s", 1);
  source->SetUInt64("u", 9);
  source->SetFlag("u", 1);
  const View items[] = {{1, "a"}, {2, "bc"}};
  source->SetStringArray("list", items, 2);
  HeldProps target;
  target->SetBool("old", true);
  ASSERT_EQ(target->CopyFrom(source.get()), 0u);
  EXPECT_TRUE(target->Equals(source.get()));
  EXPECT_FALSE(target->Has("old"));
  for (const std::string& name : Names(target.get())) EXPECT_EQ(target->GetFlag(name.c_str(), nullptr), 0) << name;
  // Different addresses: the target has views of its own and does not point into the source.
  EXPECT_NE(target->GetString("s", nullptr, &kEmpty), source->GetString("s", nullptr, &kEmpty));

  // Copying onto itself must change nothing; clearing the target first would empty the source as
  // well.
  ASSERT_EQ(source->CopyFrom(source.get()), 0u);
  EXPECT_EQ(source->Count(), 3u);
  EXPECT_EQ(source->GetFlag("s", nullptr), 1);
}

// Merge adds to the target instead of replacing it. A name in both takes the source's type and
// value but keeps the target's flag, and a name new to the target arrives without a flag.
TEST(Props, MergeOverwritesValuesAndKeepsTheTargetsFlags) {
  HeldProps source;
  source->SetInt8("x", int8_t{5});
  source->SetDouble("new", 1.5);
  source->SetFlag("new", 1);
  HeldProps target;
  target->SetString("x", "text");
  target->SetFlag("x", 1);
  target->SetUInt16("y", uint16_t{7});
  ASSERT_EQ(target->Merge(source.get()), 0u);
  uint32_t status = 99;
  EXPECT_EQ(target->GetInt8("x", &status, 0), 5);
  EXPECT_EQ(target->GetFlag("x", nullptr), 1);
  EXPECT_EQ(target->GetUInt16("y", &status, 0), 7);
  EXPECT_EQ(target->GetDouble("new", &status, 0), 1.5);
  EXPECT_EQ(target->GetFlag("new", nullptr), 0);
  EXPECT_EQ(target->Count(), 3u);
  ASSERT_EQ(target->Merge(target.get()), 0u);
  EXPECT_EQ(target->GetInt8("x", &status, 0), 5);
}

TEST(Props, EqualityIgnoresFlagsButNotTypes) {
  HeldProps a;
  HeldProps b;
  EXPECT_TRUE(a->Equals(b.get()));
  a->SetInt32("n", 1);
  a->SetString("s", "x");
  b->SetString("s", "x");
  b->SetFlag("s", 1);
  b->SetUInt32("n", 1u);
  // Both hold 1 under "n", but as int32 and uint32.
  EXPECT_FALSE(a->Equals(b.get()));
  b->SetInt32("n", 1);
  EXPECT_TRUE(a->Equals(b.get()));
  EXPECT_TRUE(b->Equals(a.get()));
  b->SetInt32("m", 1);
  // Everything in a is also in b, so only b's extra property makes them differ.
  EXPECT_FALSE(a->Equals(b.get()));
  b->Remove("m");
  b->SetInt32("n", 2);
  EXPECT_FALSE(a->Equals(b.get()));
}

TEST(Props, TheClassRegistryMakesCollections) {
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Props.Props");
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.Props.Props");
  auto* props = static_cast<IProps*>(object->QueryInterface("Z.Props.Props"));
  ASSERT_NE(props, nullptr);
  EXPECT_STREQ(props->GetInterfaceId(), "Z.Props.Props");
  EXPECT_EQ(props->SetUInt32("pid", 4u), 0u);
  // The pointer from QueryInterface and the one from Create are released separately.
  props->Release();
  object->Release();
}

// The collection's own ToValue goes through the tagged-text serialiser with every argument.
TEST(Props, ToValueWritesTheTaggedTextForm) {
  HeldProps p;
  p->SetUInt32("pid", 1234u);
  p->SetFlag("pid", 1);
  p->SetString("path", "C:\\a");
  p->SetBool("kept", true);
  p->SetFlag("kept", 1);
  Z::IValue* value = Z::Value::New();
  const char* const skip[] = {"kept"};
  // Asks for flagged properties only, minus the skip list: "path" drops out for want of a flag,
  // "kept" because it is listed, which leaves "pid".
  ASSERT_EQ(p->ToValue(value, true, skip, 1), 0u);
  ASSERT_EQ(value->MemberCount(), 1);
  EXPECT_STREQ(value->Member("pid")->GetString(""), "u32:1234");
  value->Release();
}

TEST_F(PropsHeap, LookingUpAndChangingScalarsAllocatesNothing) {
  HeldProps p;
  for (int i = 0; i < 100; ++i) p->SetUInt32(("name" + std::to_string(i)).c_str(), static_cast<uint32_t>(i));
  p->SetString("text", "value");
  // Counting starts once all names exist, since adding them may allocate.
  auto count = ZTest::CountAllocations();
  uint32_t status = 0;
  uint64_t sum = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "name" + std::to_string(i);
    sum += p->GetUInt32(name.c_str(), &status, 0);
    sum += p->Has(name.c_str()) ? 1 : 0;
    sum += p->GetProp(name.c_str(), &status) != nullptr ? 1 : 0;
    p->SetUInt32(name.c_str(), static_cast<uint32_t>(i + 1));
    p->SetFlag(name.c_str(), 1);
  }
  sum += p->GetString("text", &status, &kEmpty)->length;
  sum += p->GetUInt32("absent", &status, 0);
  const uint64_t allocations = count->load();
  ZTest::Heal();
  EXPECT_EQ(allocations, 0u);
  // The sum shows that the lookups found their values: 0 to 99 add up to 4950, Has and GetProp add
  // 1 each per name, and "value" has length 5. Each value is read before it is raised, and
  // "absent" adds 0.
  EXPECT_EQ(sum, 4950u + 200u + 5u);
}

// Names longer than an entry keeps in itself need a block of their own.
std::string LongName(const std::string& stem) { return stem + std::string(Z::Props::PropsV1::kInlineName, '-'); }

// Names on both sides of what an entry keeps in itself, moved through removal and reuse of the
// same spare, keep their bytes and order, and give back every block they took.
TEST_F(PropsHeap, NamesInsideAndOutsideTheirEntryKeepTheirBytes) {
  const uint64_t before = ZTest::PropsHeapBlocks();
  // Listed in the order the collection keeps them, so that index i must give names[i] and the
  // value i.
  const std::vector<std::string> names = {"",
                                          "a",
                                          std::string(PropsV1::kInlineName, 'i'),
                                          std::string(PropsV1::kInlineName + 1u, 'h'),
                                          std::string(1000, 'z')};
  {
    HeldProps p;
    // The first round takes fresh entries; the later ones meet the spares that the removals left.
    for (size_t round = 0; round < 3; ++round) {
      for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(p->SetUInt64(names[i].c_str(), i), 0u);
      ASSERT_EQ(p->Count(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {  // shorter names first
        View name{0, nullptr};
        ASSERT_EQ(p->NameAt(i, &name), 0u);
        EXPECT_EQ(std::string(name.Chars(), name.length), names[i]) << round << " " << i;
        EXPECT_EQ(name.Chars()[name.length], '\0');
        EXPECT_EQ(p->GetUInt64(names[i].c_str(), nullptr, 99), i);
      }
      // Removed in another order, so that inline and outside names trade spares.
      for (size_t i : {size_t{3}, size_t{1}, size_t{4}, size_t{0}, size_t{2}}) ASSERT_EQ(p->Remove(names[i].c_str()), 0u);
      EXPECT_EQ(p->Count(), 0u);
    }
    // Left in place with a name outside its entry, so that the block count below also covers what
    // the destructor frees.
    p->SetString(names[4].c_str(), "kept");
  }
  EXPECT_EQ(ZTest::PropsHeapBlocks(), before);
}

TEST_F(PropsHeap, AnInsertionWithoutMemoryLeavesTheCollectionAsItWas) {
  HeldProps p;
  // This first insertion brings the table and its entries, which leaves spares for the steps
  // without memory.
  p->SetUInt32("a", 1u);
  ZTest::FailPropsHeap();
  EXPECT_EQ(p->SetUInt32(LongName("b").c_str(), 2u), 22u);  // the name
  EXPECT_EQ(p->SetUInt32("a", 3u), 0u);                     // no memory needed
  EXPECT_EQ(p->SetUInt32("c", 4u), 0u);                     // a short name lives in a spare entry
  ZTest::Heal();
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_FALSE(p->Has(LongName("b").c_str()));
  EXPECT_EQ(p->GetUInt32("a", nullptr, 0), 3u);
  EXPECT_EQ(p->GetUInt32("c", nullptr, 0), 4u);

  // A growth that gets the table but not its entries adds no room; the insertion fails.
  HeldProps q;
  // One allocation succeeds and the next fails: the table arrives, its entries do not.
  ZTest::FailPropsHeapAfter(1);
  EXPECT_EQ(q->SetBool("x", true), 22u);
  ZTest::Heal();
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(q->Capacity(), 0u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(q->SetInt32(("n" + std::to_string(i)).c_str(), i), 0u);
  EXPECT_EQ(q->Capacity(), 64u);

  // A full table that cannot be enlarged stays as it was.
  ZTest::FailPropsHeap();
  EXPECT_EQ(q->SetInt32("over", 0), 22u);
  ZTest::FailPropsHeapAfter(1);
  EXPECT_EQ(q->SetInt32("over", 0), 22u);  // the table grew, its entries did not come
  ZTest::Heal();
  EXPECT_EQ(q->Capacity(), 64u);
  EXPECT_EQ(q->Count(), 64u);
  EXPECT_FALSE(q->Has("over"));
  EXPECT_EQ(q->GetInt32("n9", nullptr, -1), 9);
  EXPECT_EQ(q->GetInt32("n63", nullptr, -1), 63);
  // The same insertion works once memory is back, so the failed growths left nothing that blocks a
  // later one.
  EXPECT_EQ(q->SetInt32("over", 1), 0u);
  EXPECT_EQ(q->Capacity(), 128u);
  EXPECT_EQ(q->GetInt32("n0", nullptr, -1), 0);
}

// Merge does not undo its work on failure: the properties merged before the shortage stay in the
// target.
TEST_F(PropsHeap, ACopyThatRunsOutOfMemoryStopsWithTwentyTwo) {
  HeldProps source;
  for (int i = 0; i < 5; ++i) source->SetString(LongName("s" + std::to_string(i)).c_str(), "text");
  HeldProps target;
  target->SetBool("warm", true);  // a table is there already
  // Four blocks serve s0 and s1, a name and a text each; the fifth request is the name of s2.
  // Without the table made above, the growth would have used up some of the four.
  ZTest::FailPropsHeapAfter(4);
  EXPECT_EQ(target->Merge(source.get()), 22u);
  ZTest::Heal();
  EXPECT_EQ(target->Count(), 3u);  // warm, s0 and s1; s2 found no room for its name
  EXPECT_EQ(target->GetString(LongName("s0").c_str(), nullptr, &kEmpty)->length, 4);
}

}  // namespace
