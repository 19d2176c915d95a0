/*
 * Drives one typed property through its setters and getters and checks the value, its type code,
 * the status and who owns the memory. A getter of the stored type answers the value with 0; a
 * getter of another type hands back the caller's default with 17. Setters copy what they are
 * given, and a refused one leaves the earlier value in place, so several tests store something,
 * provoke a refusal and read the old value again. The heap test makes allocations fail and has to
 * heal them before it goes on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/values/PropsTestSupport.h"
#include "values/PropV1.h"

namespace {

using Z::Props::PropV1;
using Z::Props::View;

// The default handed to view getters. Getting this very address back shows that no stored value
// was returned.
const View kEmpty{0, nullptr};

// Takes the count from the view, so a text with a NUL inside is compared whole.
std::string Text(const View* view) { return std::string(view->Chars(), view->length); }

// Heals the heap even when an ASSERT leaves a test early; otherwise the failures set up there
// would reach later tests.
class PropHeap : public ::testing::Test {
 protected:
  void TearDown() override { ZTest::Heal(); }
};

TEST(Prop, AFreshPropertyIsFalseWithoutFlagAndConvertsNothing) {
  PropV1 p;
  uint32_t status = 99;
  EXPECT_EQ(p.GetType(), 1u);
  EXPECT_FALSE(p.GetBool(&status, true));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(p.GetUInt32(&status, 7), 7u);
  EXPECT_EQ(status, 17u);
  EXPECT_EQ(p.GetFlag(), 0);

  // 5 would fit a u64 and an i32, but the getters go by the type code and do not convert.
  p.SetUInt32(5);
  EXPECT_EQ(p.GetUInt64(&status, 9), 9u);
  EXPECT_EQ(status, 17u);
  EXPECT_EQ(p.GetInt32(&status, -1), -1);
  EXPECT_EQ(status, 17u);
  EXPECT_EQ(p.GetString(&status, &kEmpty), &kEmpty);
  EXPECT_EQ(status, 17u);
  EXPECT_EQ(p.GetUInt32(nullptr, 0), 5u);  // no status word asked for
}

// Sets each end of the type's range and reads it back: the code follows the setter, and the
// getter of the same type answers the value with status 0 every time.
template <typename T>
void ExpectKeeps(uint32_t (PropV1::*set)(T), T (PropV1::*get)(uint32_t*, T) const, uint32_t code,
                 const char* stem) {
  SCOPED_TRACE(stem);
  PropV1 p;
  p.SetBlob("x", 1);  // another type first, so that the setter must retype
  // lowest() rather than min(), which for floating-point types is the smallest positive normal
  // value and not the lower end.
  for (const T value : {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()}) {
    ASSERT_EQ((p.*set)(value), 0u);
    EXPECT_EQ(p.GetType(), code);
    uint32_t status = 99;
    // For unsigned types the lowest value equals the default T{}, so there the status is what
    // tells a stored 0 from a default.
    EXPECT_EQ((p.*get)(&status, T{}), value);
    EXPECT_EQ(status, 0u);
  }
}

TEST(Prop, EverySingleValueTypeKeepsItsValueAndCode) {
#define EXPECT_KEEPS(Stem, T, Code) ExpectKeeps<T>(&PropV1::Set##Stem, &PropV1::Get##Stem, Code, #Stem);
  Z_PROPS_SCALAR_TYPES(EXPECT_KEEPS)
#undef EXPECT_KEEPS
  // A narrower value never leaves bytes of a wider one behind.
  PropV1 p;
  p.SetUInt64(UINT64_MAX);
  p.SetUInt8(1);
  PropV1 q;
  q.SetUInt8(1);
  EXPECT_TRUE(p.Equals(&q));
}

TEST(Prop, TextsAreCountedCopiesWithTheirOwnTerminator) {
  PropV1 p;
  ASSERT_EQ(p.SetString("abc"), 0u);
  uint32_t status = 99;
  const View* v = p.GetString(&status, &kEmpty);
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(v->length, 3);
  // Four bytes for a text of three: the terminator is compared too, although length does not count
  // it.
  EXPECT_EQ(std::memcmp(v->data, "abc", 4), 0);
  EXPECT_EQ(p.GetType(), 14u);
  EXPECT_EQ(p.GetString(nullptr, &kEmpty), v);  // the property's own view, not a copy

  // The array has no terminator of its own. The count of 5 carries the text past its NUL, and the
  // sixth byte compared is the terminator the property added.
  char data[] = {'a', '\0', 'x', 'y', 'z'};
  ASSERT_EQ(p.SetString(data, 5), 0u);
  ASSERT_EQ(p.GetString(nullptr, &kEmpty)->length, 5);
  EXPECT_EQ(std::memcmp(p.GetString(nullptr, &kEmpty)->data, "a\0xyz", 6), 0);

  ASSERT_EQ(p.SetWString(u"h\u00E9"), 0u);
  v = p.GetWString(&status, &kEmpty);
  ASSERT_EQ(v->length, 2);
  EXPECT_EQ(v->Units()[1], u'\u00E9');
  EXPECT_EQ(v->Units()[2], 0);
  EXPECT_EQ(p.GetType(), 15u);
}

TEST(Prop, AnOverlongTextIsRefusedAndThePreviousValueStays) {
  PropV1 p;
  p.SetString("keep");
  // 65536 is one more than a 16-bit count can hold; cut to 16 bits it would become 0. 65535,
  // below, is the longest text accepted.
  const std::string longText(65536, 'x');
  EXPECT_EQ(p.SetString(longText.c_str()), 7u);
  EXPECT_EQ(Text(p.GetString(nullptr, &kEmpty)), "keep");
  const std::u16string longWide(65536, u'x');
  EXPECT_EQ(p.SetWString(longWide.c_str()), 7u);
  EXPECT_EQ(p.GetType(), 14u);
  const std::string longest(65535, 'y');
  EXPECT_EQ(p.SetString(longest.c_str()), 0u);
  EXPECT_EQ(p.GetString(nullptr, &kEmpty)->length, 65535);
}

TEST(Prop, BlobsNeedDataButEmptyArraysDoNot) {
  PropV1 p;
  p.SetUInt32(3);
  // A null pointer is refused even with a count of 0, and the u32 stays. An array setter, below,
  // accepts the same arguments and retypes the property.
  EXPECT_EQ(p.SetBlob(nullptr, 0), 16u);
  EXPECT_EQ(p.SetBlob(nullptr, 4), 16u);
  EXPECT_EQ(p.GetType(), 7u);
  EXPECT_EQ(p.SetUInt8Array(nullptr, 0), 0u);
  uint32_t status = 99;
  EXPECT_EQ(p.GetUInt8Array(&status, &kEmpty)->length, 0);
  EXPECT_EQ(status, 0u);

  // An empty blob copies like any other.
  const uint8_t byte = 1;
  ASSERT_EQ(p.SetBlob(&byte, 0), 0u);
  PropV1 q;
  EXPECT_EQ(q.CopyFrom(&p), 0u);
  EXPECT_EQ(q.GetType(), 16u);
  EXPECT_TRUE(q.Equals(&p));
  EXPECT_EQ(q.SetBlob(q.GetBlob(nullptr, &kEmpty)), 0u);
}

TEST(Prop, ASetterMayTakeAViewOfThePropertysOwnValue) {
  PropV1 p;
  p.SetString("self");
  // The view points into the storage the setter is about to replace, so the old value must not be
  // given up before it has been copied.
  EXPECT_EQ(p.SetString(p.GetString(nullptr, &kEmpty)), 0u);
  EXPECT_EQ(Text(p.GetString(nullptr, &kEmpty)), "self");

  const View items[] = {{2, "ab"}, {0, ""}, {3, "cde"}};
  p.SetStringArray(items, 3);
  EXPECT_EQ(p.SetStringArray(p.GetStringArray(nullptr, &kEmpty)), 0u);
  const View* v = p.GetStringArray(nullptr, &kEmpty);
  ASSERT_EQ(v->length, 3);
  EXPECT_EQ(Text(&v->Items()[2]), "cde");
  EXPECT_TRUE(p.CopyFrom(&p) == 0u && p.GetStringArray(nullptr, &kEmpty)->length == 3);
}

TEST(Prop, TextAndBlobArraysOwnEveryItem) {
  char a[] = "one";
  char b[] = "two";
  char c[] = "three";
  View items[] = {{3, a}, {3, b}, {5, c}};
  PropV1 p;
  ASSERT_EQ(p.SetStringArray(items, 3), 0u);
  // The caller's characters and item table both change after the call; the property must show
  // neither change.
  a[0] = 'X';
  items[1].length = 1;
  const View* v = p.GetStringArray(nullptr, &kEmpty);
  ASSERT_EQ(v->length, 3);
  EXPECT_EQ(Text(&v->Items()[0]), "one");
  EXPECT_EQ(v->Items()[0].Chars()[3], '\0');
  EXPECT_EQ(Text(&v->Items()[1]), "two");
  EXPECT_EQ(Text(&v->Items()[2]), "three");
  const void* copied = v->Items()[2].data;  // views are packed: no references into them
  EXPECT_NE(copied, c);
  EXPECT_EQ(p.GetType(), 30u);

  const View wide[] = {{2, u"hi"}, {0, u""}};
  ASSERT_EQ(p.SetWStringArray(wide, 2), 0u);
  v = p.GetWStringArray(nullptr, &kEmpty);
  EXPECT_EQ(v->Items()[0].Units()[2], 0);
  EXPECT_EQ(v->Items()[1].Units()[0], 0);

  const uint8_t bytes[] = {0, 1, 2};
  // Inside a blob array an item may be null with length 0, unlike a null pointer given to SetBlob.
  const View blobs[] = {{3, bytes}, {0, nullptr}};
  ASSERT_EQ(p.SetBlobArray(blobs, 2), 0u);
  v = p.GetBlobArray(nullptr, &kEmpty);
  EXPECT_EQ(v->Items()[0].Bytes()[2], 2);
  EXPECT_EQ(v->Items()[1].length, 0);
  EXPECT_EQ(p.GetType(), 32u);
}

TEST(Prop, CopyTakesTypeAndValueButNotTheFlag) {
  PropV1 source;
  source.SetFlag(1);
  const int32_t elements[] = {1, -2, 3};
  source.SetInt32Array(elements, 3);
  PropV1 target;
  ASSERT_EQ(target.CopyFrom(&source), 0u);
  EXPECT_EQ(target.GetFlag(), 0);
  EXPECT_EQ(target.GetType(), 22u);
  EXPECT_TRUE(target.Equals(&source));
  const void* mine = target.GetInt32Array(nullptr, &kEmpty)->data;
  const void* theirs = source.GetInt32Array(nullptr, &kEmpty)->data;
  // Equal contents at different addresses: the copy shares no storage with its source, so either
  // can be retyped on its own.
  EXPECT_NE(mine, theirs);
  source.SetInt64(4);
  ASSERT_EQ(target.CopyFrom(&source), 0u);
  EXPECT_EQ(target.GetInt64(nullptr, 0), 4);
}

// A property of another implementation that claims a code no property holds.
class OddProp final : public Z::Props::IProp {
 public:
  explicit OddProp(uint32_t code) : code_(code) {}
  uint32_t CopyFrom(const IProp*) override { return 20; }
  bool Equals(const IProp*) const override { return false; }
  uint32_t GetType() const override { return code_; }
// Expands to the getter and setter of a single-value type. The getter hands back the default and
// the setter answers 20, so there is no stored value to copy or compare.
#define ODD_SCALAR(Stem, T, Code)                                   \
  T Get##Stem(uint32_t*, T defaultValue) const override { return defaultValue; } \
  uint32_t Set##Stem(T) override { return 20; }
  Z_PROPS_SCALAR_TYPES(ODD_SCALAR)
#undef ODD_SCALAR
  const View* GetString(uint32_t*, const View* d) const override { return d; }
  uint32_t SetString(const char*) override { return 20; }
  uint32_t SetString(const char*, uint16_t) override { return 20; }
  uint32_t SetString(const View*) override { return 20; }
  const View* GetWString(uint32_t*, const View* d) const override { return d; }
  uint32_t SetWString(const char16_t*) override { return 20; }
  uint32_t SetWString(const char16_t*, uint16_t) override { return 20; }
  uint32_t SetWString(const View*) override { return 20; }
  const View* GetBlob(uint32_t*, const View* d) const override { return d; }
  uint32_t SetBlob(const void*, uint16_t) override { return 20; }
  uint32_t SetBlob(const View*) override { return 20; }
#define ODD_ARRAY(Stem, Code)                                                  \
  const View* Get##Stem(uint32_t*, const View* d) const override { return d; } \
  uint32_t Set##Stem(const void*, uint16_t) override { return 20; }           \
  uint32_t Set##Stem(const View*) override { return 20; }
  Z_PROPS_ARRAY_TYPES(ODD_ARRAY)
#undef ODD_ARRAY
  uint8_t GetFlag() const override { return 0; }
  uint32_t SetFlag(uint8_t) override { return 0; }

 private:
  uint32_t code_;
};

TEST(Prop, CopyFromAPropertyOfNoValidTypeChangesNothing) {
  PropV1 p;
  p.SetString("stay");
  // The codes of PropV1 run from 1 for bool to 32 for a blob array, so 0 and 33 lie just outside
  // both ends.
  for (uint32_t code : {0u, 33u, 0xFFFFFFFFu}) {
    OddProp odd(code);
    EXPECT_EQ(p.CopyFrom(&odd), 16u) << code;
    EXPECT_FALSE(p.Equals(&odd));
  }
  EXPECT_EQ(Text(p.GetString(nullptr, &kEmpty)), "stay");
}

// Two setters and the expected answer. Lambdas without captures convert to these plain function
// pointers, so a row needs no object of its own.
struct EqualityCase {
  const char* what;
  void (*left)(PropV1&);
  void (*right)(PropV1&);
  bool equal;
};

// Single floating-point values compare as numbers: NaN differs from itself and 0.0 equals -0.0.
// Arrays of them compare by their bytes, which reverses both answers. Texts need the same length
// and then match up to the first NUL, so lengths 2 and 3 differ although both begin with ab. Blobs
// count every byte, including those after a 0. Text and blob arrays apply these rules item by
// item. The types must match too, so i32 1 is not u32 1.
const EqualityCase kEqualityCases[] = {
    {"NaN f64", [](PropV1& p) { p.SetDouble(std::nan("")); }, [](PropV1& p) { p.SetDouble(std::nan("")); }, false},
    {"NaN f32", [](PropV1& p) { p.SetFloat(std::nanf("")); }, [](PropV1& p) { p.SetFloat(std::nanf("")); }, false},
    {"signed zeros f64", [](PropV1& p) { p.SetDouble(0.0); }, [](PropV1& p) { p.SetDouble(-0.0); }, true},
    {"signed zeros f32", [](PropV1& p) { p.SetFloat(0.0f); }, [](PropV1& p) { p.SetFloat(-0.0f); }, true},
    {"i32 1 and u32 1", [](PropV1& p) { p.SetInt32(1); }, [](PropV1& p) { p.SetUInt32(1); }, false},
    {"equal u64", [](PropV1& p) { p.SetUInt64(7); }, [](PropV1& p) { p.SetUInt64(7); }, true},
    {"text differing after its NUL", [](PropV1& p) { p.SetString("ab\0cd", 5); },
     [](PropV1& p) { p.SetString("ab\0xy", 5); }, true},
    {"text differing before its NUL", [](PropV1& p) { p.SetString("ab\0cd", 5); },
     [](PropV1& p) { p.SetString("ax\0cd", 5); }, false},
    {"texts of other lengths", [](PropV1& p) { p.SetString("ab"); }, [](PropV1& p) { p.SetString("ab\0", 3); }, false},
    {"wide text differing after its 0 unit", [](PropV1& p) { p.SetWString(u"a\0b", 3); },
     [](PropV1& p) { p.SetWString(u"a\0c", 3); }, true},
    {"blob bytes after a 0 count", [](PropV1& p) { p.SetBlob("a\0b", 3); }, [](PropV1& p) { p.SetBlob("a\0c", 3); }, false},
    {"f64 arrays of signed zeros", [](PropV1& p) { const double d[] = {0.0}; p.SetDoubleArray(d, 1); },
     [](PropV1& p) { const double d[] = {-0.0}; p.SetDoubleArray(d, 1); }, false},
    {"f64 arrays of one NaN", [](PropV1& p) { const double d[] = {std::nan("")}; p.SetDoubleArray(d, 1); },
     [](PropV1& p) { const double d[] = {std::nan("")}; p.SetDoubleArray(d, 1); }, true},
    {"arrays of other counts", [](PropV1& p) { const uint16_t d[] = {1, 2}; p.SetUInt16Array(d, 2); },
     [](PropV1& p) { const uint16_t d[] = {1, 2}; p.SetUInt16Array(d, 1); }, false},
    {"text arrays, items to their NUL", [](PropV1& p) { const View i[] = {{3, "a\0b"}}; p.SetStringArray(i, 1); },
     [](PropV1& p) { const View i[] = {{3, "a\0c"}}; p.SetStringArray(i, 1); }, true},
    {"text arrays of other item lengths", [](PropV1& p) { const View i[] = {{1, "a"}, {1, "b"}}; p.SetStringArray(i, 2); },
     [](PropV1& p) { const View i[] = {{1, "a"}, {2, "b\0"}}; p.SetStringArray(i, 2); }, false},
    {"blob arrays, every byte", [](PropV1& p) { const View i[] = {{3, "a\0b"}}; p.SetBlobArray(i, 1); },
     [](PropV1& p) { const View i[] = {{3, "a\0c"}}; p.SetBlobArray(i, 1); }, false},
    {"wide text arrays", [](PropV1& p) { const View i[] = {{2, u"ab"}}; p.SetWStringArray(i, 1); },
     [](PropV1& p) { const View i[] = {{2, u"ab"}}; p.SetWStringArray(i, 1); }, true},
};

TEST(Prop, EqualityFollowsTheTypeRules) {
  for (const EqualityCase& c : kEqualityCases) {
    PropV1 a;
    PropV1 b;
    c.left(a);
    c.right(b);
    b.SetFlag(1);  // flags never count
    EXPECT_EQ(a.Equals(&b), c.equal) << c.what;
    EXPECT_EQ(b.Equals(&a), c.equal) << c.what;
  }
}

TEST(Prop, TheFlagIsAnyByte) {
  PropV1 p;
  EXPECT_EQ(p.SetFlag(200), 0u);
  EXPECT_EQ(p.GetFlag(), 200);
  p.SetString("retyped");
  EXPECT_EQ(p.GetFlag(), 200);
}

TEST_F(PropHeap, WithoutMemoryASetterChangesNothingAndKeepsNothing) {
  PropV1 p;
  p.SetString("old");
  // Counted while p holds a text, so this is the level to return to after a failed setter.
  const uint64_t before = ZTest::PropsHeapBlocks();
  ZTest::FailPropsHeap();
  EXPECT_EQ(p.SetString("new"), 22u);
  const int64_t elements[] = {1, 2};
  EXPECT_EQ(p.SetInt64Array(elements, 2), 22u);
  ZTest::Heal();
  EXPECT_EQ(Text(p.GetString(nullptr, &kEmpty)), "old");
  EXPECT_EQ(p.SetUInt32(1), 0u);  // scalars need no memory
  // The scalar took the place of the text, which is stored again so that the block count is back
  // at `before`.
  p.SetString("old");

  // A text array that runs out of memory at each of its blocks in turn.
  const View items[] = {{1, "a"}, {1, "b"}, {1, "c"}};
  // skip is the number of allocations let through before one fails: 0 fails the first, 3 the
  // fourth. Blocks obtained until then must be given back, or the count would stay above `before`.
  for (uint64_t skip = 0; skip < 4; ++skip) {
    ZTest::FailPropsHeapAfter(skip);
    EXPECT_EQ(p.SetStringArray(items, 3), 22u) << skip;
    ZTest::Heal();
    EXPECT_EQ(ZTest::PropsHeapBlocks(), before) << skip;
    EXPECT_EQ(Text(p.GetString(nullptr, &kEmpty)), "old");
  }
  EXPECT_EQ(p.SetStringArray(items, 3), 0u);
}

}  // namespace
