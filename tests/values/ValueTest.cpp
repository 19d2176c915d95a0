/*
 * Pins the behaviour of the value tree: kinds and defaults, arrays, objects, ownership, hashing,
 * copying and comparison. Changing calls such as Element and Member turn a value into the
 * container they need, while the const look-ups and the insert and remove calls leave its kind
 * alone. A failed look-up gives a shared invalid value instead of a null pointer, so calls can be
 * chained and end in a getter's default. Containers hold references to their children, and each
 * child has one parent link, which names the container it was put into last and is cut when that
 * container lets it go. Result codes separate a bad argument, 16, from an unsuitable kind, 17.
 */
#include "values/Value.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/values/ValueTestSupport.h"

namespace {

using Z::IValue;
using Z::Value;
using Z::ValueKind;
using ZTest::Held;

// The expected hashes are computed with this seed, so a change of seed in the value code fails the
// tests just as a change of byte layout does.
constexpr uint64_t kSeed = 0xFFFFFFFFFFFFFFC5ull;

uint64_t HashOf(const IValue* value) {
  uint64_t h = 0;
  EXPECT_EQ(value->Hash(&h), 0u);
  return h;
}

uint64_t HashOfBytes(const std::vector<uint8_t>& bytes) { return XXH64(bytes.data(), bytes.size(), kSeed); }

// A chain of `depth` arrays, each holding the next; the innermost holds the integer 7.
IValue* DeepChain(int depth) {
  // AddElement turns each null value into an array, so the chain grows without SetArray calls. The
  // root's reference passes to the caller; the other nodes belong to their containers.
  IValue* root = Value::New();
  IValue* v = root;
  for (int i = 0; i < depth; ++i) v = v->AddElement(-1);
  v->SetInt(7);
  return root;
}

TEST(ValueTest, NewValueIsNullWithDefaultsAndNoParent) {
  Held v;
  EXPECT_EQ(v->GetKind(), ValueKind::Null);
  EXPECT_TRUE(v->IsNull());
  EXPECT_TRUE(v->IsValid());
  EXPECT_EQ(v->GetInt(7), 7);
  EXPECT_TRUE(v->GetParent()->IsInvalid());
  EXPECT_STREQ(v->GetInterfaceId(), "Z.IValue");
}

TEST(ValueTest, FactoryIsRegisteredAndAnswersItsIds) {
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Value");
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.Value");
  IValue* v = Z::QueryInterface<IValue>(object);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->IsNull());
  // QueryInterface added a reference of its own. It is given back here, so the release of `object`
  // below is the last one and returns 0.
  v->Release();
  EXPECT_EQ(object->Release(), 0u);
}

TEST(ValueTest, GettersReturnTheDefaultForOtherKindsWithoutConverting) {
  Held v;
  v->SetInt(3);
  EXPECT_EQ(v->GetDouble(1.5), 1.5);
  EXPECT_EQ(v->GetBool(true), true);
  EXPECT_STREQ(v->GetString("d"), "d");
  // A length or size also falls back to the caller's default when the kind differs, so 9 here
  // means that there is no string, not that one is nine bytes long.
  EXPECT_EQ(v->GetStringLength(9), 9u);
  EXPECT_EQ(v->GetBinarySize(4), 4u);
  v->SetDouble(2.5);
  EXPECT_EQ(v->GetInt(0), 0);
  EXPECT_EQ(v->GetDouble(0), 2.5);
  v->SetBool(true);
  EXPECT_TRUE(v->GetBool(false));
  EXPECT_EQ(v->ArrayCount(), 0);
  EXPECT_EQ(v->MemberCount(), 0);
}

TEST(ValueTest, SetKindKeepsScalarsAndEmptiesTextsAndContainers) {
  Held v;
  EXPECT_EQ(v->SetKind(ValueKind::Invalid), 16u);
  EXPECT_EQ(v->SetKind(static_cast<ValueKind>(9)), 16u);

  v->SetInt(5);
  EXPECT_EQ(v->SetKind(ValueKind::Int), 0u);
  EXPECT_EQ(v->GetInt(0), 5);

  v->SetString("abc");
  EXPECT_EQ(v->SetKind(ValueKind::String), 0u);
  // An empty string is still a string, so the getter returns "" and not the null default.
  EXPECT_STREQ(v->GetString(nullptr), "");
  EXPECT_EQ(v->GetStringLength(9), 0u);

  // AddElement drops the string and makes an array. SetArray on a value that is already an array
  // then empties it.
  v->AddElement(-1);
  v->AddElement(-1);
  EXPECT_EQ(v->SetArray(), 0u);
  EXPECT_TRUE(v->IsArray());
  EXPECT_EQ(v->ArrayCount(), 0);

  const uint8_t bytes[] = {1, 2};
  v->SetBinary(bytes, 2);
  EXPECT_EQ(v->SetKind(ValueKind::Binary), 0u);
  EXPECT_EQ(v->GetBinarySize(9), 0u);
  // An empty block reports size 0 and a null data pointer, so callers must look at the size before
  // they use the pointer.
  EXPECT_EQ(v->GetBinaryData(static_cast<void*>(nullptr)), nullptr);

  EXPECT_EQ(v->SetKind(ValueKind::Double), 0u);
  // A change to another kind starts from that kind's zero, so 0.0 comes back instead of the
  // default 1.
  EXPECT_EQ(v->GetDouble(1), 0.0);
}

TEST(ValueTest, StringsKeepTheirLengthAndRefuseNull) {
  Held v;
  EXPECT_EQ(v->SetString(nullptr), 16u);
  EXPECT_EQ(v->SetString(nullptr, 3), 16u);
  EXPECT_EQ(v->SetString("a\0b", 3), 0u);
  EXPECT_EQ(v->GetStringLength(0), 3u);
  // Four bytes are compared for a length of three, which also checks the terminating NUL behind
  // the text.
  EXPECT_EQ(std::memcmp(v->GetString(""), "a\0b", 4), 0);

  // A string set from its own text survives the exchange.
  v->SetString("self");
  EXPECT_EQ(v->SetString(v->GetString(""), 2), 0u);
  EXPECT_STREQ(v->GetString(""), "se");
}

TEST(ValueTest, BinaryBlocks) {
  Held v;
  EXPECT_EQ(v->SetBinary(nullptr, 1), 16u);
  const uint8_t bytes[] = {9, 8, 7};
  // A length of zero is refused even with a good pointer. An empty block is made through SetKind.
  EXPECT_EQ(v->SetBinary(bytes, 0), 16u);
  EXPECT_EQ(v->AllocBinary(0), 16u);
  EXPECT_EQ(v->SetBinary(bytes, 3), 0u);
  EXPECT_EQ(v->GetBinarySize(0), 3u);
  EXPECT_EQ(std::memcmp(v->GetBinaryData(static_cast<void*>(nullptr)), bytes, 3), 0);
  // Its own bytes may be set again.
  EXPECT_EQ(v->SetBinary(v->GetBinaryData(static_cast<const void*>(nullptr)), 2), 0u);
  EXPECT_EQ(v->GetBinarySize(0), 2u);
  EXPECT_EQ(static_cast<const uint8_t*>(v->GetBinaryData(static_cast<void*>(nullptr)))[1], 8);
  EXPECT_EQ(v->AllocBinary(10), 0u);
  EXPECT_EQ(v->GetBinarySize(0), 10u);
}

TEST(ValueTest, ElementAppendsAtMinusOneOrTheCountAndRefusesOtherIndexes) {
  Held v;
  v->SetString("gone");
  // Index 0 equals the count of the array that the string has just become, so this call appends.
  IValue* first = v->Element(0);
  EXPECT_TRUE(v->IsArray());
  EXPECT_EQ(v->ArrayCount(), 1);
  EXPECT_TRUE(first->IsNull());
  EXPECT_EQ(first->GetParent(), v.get());

  EXPECT_TRUE(v->Element(-1)->IsNull());
  EXPECT_EQ(v->ArrayCount(), 2);
  EXPECT_EQ(v->Element(0), first);
  // With two elements, 3 lies one past the append position and -2 is not an append mark. Neither
  // may fill a gap or grow the array.
  for (int32_t index : {3, -2, 100}) {
    EXPECT_TRUE(v->Element(index)->IsInvalid()) << index;
    EXPECT_EQ(v->ArrayCount(), 2);
  }

  const IValue* constant = v.get();
  // The const overload only looks up: index 2 equals the count, which would append on a non-const
  // value, and gives the invalid value here.
  EXPECT_EQ(constant->Element(0), first);
  EXPECT_TRUE(constant->Element(2)->IsInvalid());
  EXPECT_EQ(v->ArrayCount(), 2);
}

TEST(ValueTest, InsertElementDoesNotConvertAndPlacesByIndex) {
  Held v;
  Held a, b, c;
  a->SetInt(1);
  b->SetInt(2);
  c->SetInt(3);
  // Unlike Element and AddElement, InsertElement does not turn a null value into an array;
  // SetArray has to come first.
  EXPECT_EQ(v->InsertElement(a.get(), 0), 17u);
  EXPECT_TRUE(v->IsNull());

  v->SetArray();
  EXPECT_EQ(v->InsertElement(nullptr, 0), 16u);
  EXPECT_EQ(v->InsertElement(v->Invalid(), 0), 16u);
  // The array goes from [1] to [2, 1] to [2, 1, 3]; the negative index -5 appends just as -1 does.
  EXPECT_EQ(v->InsertElement(a.get(), 0), 0u);   // append into the empty array
  EXPECT_EQ(v->InsertElement(b.get(), 0), 0u);   // front
  EXPECT_EQ(v->InsertElement(c.get(), -5), 0u);  // append
  ASSERT_EQ(v->ArrayCount(), 3);
  EXPECT_EQ(v->Element(0)->GetInt(0), 2);
  EXPECT_EQ(v->Element(1)->GetInt(0), 1);
  EXPECT_EQ(v->Element(2)->GetInt(0), 3);
  EXPECT_EQ(a->GetParent(), v.get());

  // The array holds its own reference: the caller's can go.
  EXPECT_EQ(a->AddRef(), 3u);
  EXPECT_EQ(a->Release(), 2u);
}

TEST(ValueTest, AddElementRemoveAndClear) {
  Held v;
  v->AddElement(-1)->SetInt(1);
  v->AddElement(-1)->SetInt(3);
  // Index 1 lies inside [1, 3], so the new element goes between the two and the old second one
  // moves up.
  v->AddElement(1)->SetInt(2);
  ASSERT_EQ(v->ArrayCount(), 3);
  EXPECT_EQ(v->Element(1)->GetInt(0), 2);

  EXPECT_EQ(v->RemoveElement(3), 16u);
  // For removal -1 does not mean the last element; only indexes from 0 to the count less one are
  // accepted.
  EXPECT_EQ(v->RemoveElement(-1), 16u);
  EXPECT_EQ(v->RemoveElement(0), 0u);
  ASSERT_EQ(v->ArrayCount(), 2);
  EXPECT_EQ(v->Element(0)->GetInt(0), 2);
  EXPECT_EQ(v->Element(1)->GetInt(0), 3);

  EXPECT_EQ(v->ClearElements(), 0u);
  EXPECT_EQ(v->ArrayCount(), 0);
  EXPECT_TRUE(v->IsArray());

  Held s;
  s->SetString("x");
  EXPECT_EQ(s->RemoveElement(0), 17u);
  EXPECT_EQ(s->ClearElements(), 17u);
  EXPECT_TRUE(s->IsString());
}

TEST(ValueTest, MembersKeepInsertionOrderAndExactKeys) {
  Held v;
  v->Member("b")->SetInt(1);
  v->Member("a")->SetInt(2);
  EXPECT_TRUE(v->IsObject());
  EXPECT_EQ(v->Member("b")->GetInt(0), 1);  // found, not appended
  ASSERT_EQ(v->MemberCount(), 2);
  EXPECT_STREQ(v->MemberName(0), "b");
  EXPECT_STREQ(v->MemberName(1), "a");
  // A name out of range is a null pointer, whereas MemberValue gives the invalid value. A loop
  // over names has to test for null.
  EXPECT_EQ(v->MemberName(2), nullptr);
  EXPECT_EQ(v->MemberName(-1), nullptr);
  EXPECT_EQ(v->MemberValue(1)->GetInt(0), 2);
  EXPECT_TRUE(v->MemberValue(2)->IsInvalid());

  const IValue* constant = v.get();
  // Keys are compared with case. The const overload is needed here, since the other one would
  // append a member named "B".
  EXPECT_TRUE(constant->Member("B")->IsInvalid());
  EXPECT_FALSE(v->HasMember("A"));
  EXPECT_TRUE(v->HasMember("a"));
  EXPECT_EQ(v->MemberCount(), 2);
  EXPECT_TRUE(constant->Member("a")->GetParent() == v.get());
}

TEST(ValueTest, AddMemberAndSetMemberWithAndWithoutReplace) {
  Held v;
  IValue* first = v->AddMember("k", false);
  first->SetInt(1);
  v->AddMember("z", false);
  EXPECT_TRUE(v->AddMember("k", false)->IsInvalid());
  EXPECT_EQ(v->MemberCount(), 2);
  EXPECT_EQ(v->Member("k")->GetInt(0), 1);

  // Replacing removes the old member and appends a fresh null one, so the order changes from k, z
  // to z, k.
  IValue* second = v->AddMember("k", true);
  EXPECT_TRUE(second->IsNull());
  ASSERT_EQ(v->MemberCount(), 2);
  EXPECT_STREQ(v->MemberName(1), "k");  // moved to the end

  Held other;
  other->SetInt(5);
  // Without leave to replace, a key already present answers 33 and the member keeps its value.
  EXPECT_EQ(v->SetMember(other.get(), "k", false), 33u);
  EXPECT_EQ(v->SetMember(other.get(), "k", true), 0u);
  EXPECT_EQ(v->Member("k")->GetInt(0), 5);
  EXPECT_EQ(other->GetParent(), v.get());

  // Replacing a member by the value it already holds keeps it alive.
  IValue* same = v->Member("z");
  EXPECT_EQ(v->SetMember(same, "z", true), 0u);
  EXPECT_TRUE(v->Member("z")->IsNull());
  EXPECT_EQ(v->Member("z"), same);

  Held array;
  array->SetArray();
  EXPECT_EQ(array->SetMember(other.get(), "k", true), 17u);
  EXPECT_TRUE(array->IsArray());
}

TEST(ValueTest, KeysAndTextsOfEveryLengthIncludingTheObjectsOwnNames) {
  Held v;
  // The lengths take in the empty key, which is a usable name, and both sides of 16 bytes. The
  // keys differ in length alone, so six separate members must result.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    const std::string key(n, 'k');
    const std::string text(n, 't');
    v->Member(key.c_str())->SetString(text.c_str());
    EXPECT_EQ(v->Member(key.c_str())->GetStringLength(0), n);
    EXPECT_EQ(v->Member(key.c_str())->GetString(""), text);
  }
  ASSERT_EQ(v->MemberCount(), 6);
  EXPECT_EQ(std::string(v->MemberName(4)), std::string(17, 'k'));

  // A name handed back by the object itself, used while the member list moves.
  for (int i = 0; i < 6; ++i) {
    // Each pass moves the first member to the end, so six passes replace every member once and
    // bring back the first order.
    IValue* replaced = v->AddMember(v->MemberName(0), true);
    ASSERT_TRUE(replaced->IsNull()) << i;
  }
  Held other;
  EXPECT_EQ(v->SetMember(other.get(), v->MemberName(2), true), 0u);
  // The replaced member was at index 2; its successor stands at the end, index 5 of six.
  EXPECT_EQ(v->MemberValue(5), other.get());
  EXPECT_EQ(v->MemberCount(), 6);

  // A text set from its own bytes, short and long.
  Held s;
  s->SetString("short");
  // The source begins inside the value's own text and overlaps the place it is copied to, so the
  // bytes must not be lost before they are read.
  EXPECT_EQ(s->SetString(s->GetString("") + 1, 3), 0u);
  EXPECT_STREQ(s->GetString(""), "hor");
  s->SetString(std::string(40, 'x').c_str());
  EXPECT_EQ(s->SetString(s->GetString(""), 20), 0u);
  EXPECT_EQ(s->GetString(""), std::string(20, 'x'));
}

TEST(ValueTest, MemberRemovals) {
  Held v;
  v->SetObject();
  EXPECT_EQ(v->RemoveMember("a"), 3u);
  v->Member("a")->SetInt(1);
  v->Member("b")->SetInt(2);
  v->Member("c")->SetInt(3);
  EXPECT_EQ(v->RemoveMemberAt(-1), 16u);
  EXPECT_EQ(v->RemoveMemberAt(3), 16u);
  EXPECT_EQ(v->RemoveMember("a"), 0u);
  ASSERT_EQ(v->MemberCount(), 2);
  EXPECT_STREQ(v->MemberName(0), "b");
  // After "a" went, "b" and "c" moved down to 0 and 1, so index 1 now removes "c".
  EXPECT_EQ(v->RemoveMemberAt(1), 0u);
  EXPECT_STREQ(v->MemberName(0), "b");
  EXPECT_EQ(v->ClearMembers(), 0u);
  EXPECT_EQ(v->MemberCount(), 0);

  Held n;
  EXPECT_EQ(n->RemoveMember("a"), 17u);
  EXPECT_EQ(n->RemoveMemberAt(0), 17u);
  EXPECT_EQ(n->ClearMembers(), 17u);
  EXPECT_EQ(n->SetMember(v.get(), "a", true), 17u);
}

TEST(ValueTest, AChildHeldElsewhereOutlivesItsContainerWithoutAStaleLink) {
  IValue* child = nullptr;
  {
    Held v;
    child = v->Member("a");
    child->SetString("kept");
    // Without this extra reference the child would be destroyed with its container at the end of
    // the scope. It is not in a Held, so the test has to release it itself.
    child->AddRef();
  }
  EXPECT_TRUE(child->GetParent()->IsInvalid());
  EXPECT_STREQ(child->GetString(""), "kept");
  child->Release();

  Held array;
  IValue* element = array->AddElement(-1);
  element->AddRef();
  array->RemoveElement(0);
  EXPECT_TRUE(element->GetParent()->IsInvalid());
  element->Release();
}

// Values of another implementation in a container are let go through their own operations,
// every link to the container cut before any of them is released; the kit's nodes beside them
// go as usual.
TEST(ValueTest, ContainersLetGoOfValuesOfAnotherImplementation) {
  // These two live on the stack and are declared outside the inner scope, so they are still there
  // when the containers drop them and when their links are checked afterwards.
  ZTest::ForwardingValue first, second;
  {
    Held list;
    list->AddElement(-1)->SetString("a kit node between them");
    ASSERT_EQ(list->InsertElement(&first, 0), 0u);
    ASSERT_EQ(list->InsertElement(&second, -1), 0u);
    Held object;
    object->SetObject();
    // `second` now sits in two containers but has one link, which moves to the object as the later
    // of the two.
    ASSERT_EQ(object->SetMember(&second, "held twice", false), 0u);
    EXPECT_EQ(second.GetParent(), object.get());
    EXPECT_EQ(first.GetParent(), list.get());
  }
  EXPECT_TRUE(first.GetParent()->IsInvalid());
  EXPECT_TRUE(second.GetParent()->IsInvalid());
}

TEST(ValueTest, TheSharedInvalidValueRefusesEveryChange) {
  Held v;
  IValue* invalid = v->Invalid();
  EXPECT_EQ(invalid, Value::SharedInvalid());
  EXPECT_TRUE(invalid->IsInvalid());
  EXPECT_FALSE(invalid->IsValid());
  // Releasing the shared value returns 0 without destroying it, so code that releases whatever a
  // look-up gave it does no harm.
  EXPECT_EQ(invalid->Release(), 0u);
  EXPECT_EQ(invalid->Release(), 0u);
  EXPECT_EQ(invalid->SetNull(), 17u);
  EXPECT_EQ(invalid->SetBool(true), 17u);
  EXPECT_EQ(invalid->SetInt(1), 17u);
  EXPECT_EQ(invalid->SetDouble(1), 17u);
  EXPECT_EQ(invalid->SetString("x"), 17u);
  EXPECT_EQ(invalid->SetBinary("x", 1), 17u);
  EXPECT_EQ(invalid->AllocBinary(1), 17u);
  EXPECT_EQ(invalid->SetKind(ValueKind::Null), 17u);
  EXPECT_EQ(invalid->SetArray(), 17u);
  EXPECT_EQ(invalid->SetObject(), 17u);
  EXPECT_EQ(invalid->CopyFrom(v.get()), 17u);
  EXPECT_TRUE(invalid->Element(-1)->IsInvalid());
  EXPECT_TRUE(invalid->AddElement(-1)->IsInvalid());
  EXPECT_TRUE(invalid->Member("a")->IsInvalid());
  EXPECT_TRUE(invalid->AddMember("a", true)->IsInvalid());
  // Reading JSON into the invalid value answers 5, the reader's own code, and not the 17 of the
  // setters.
  EXPECT_EQ(invalid->ReadJSON("{}"), 5u);
  invalid->SetParent(v.get());
  EXPECT_TRUE(invalid->GetParent()->IsInvalid());
  EXPECT_TRUE(invalid->IsInvalid());
  EXPECT_EQ(invalid->GetInt(4), 4);
  uint64_t h = 99;
  EXPECT_EQ(invalid->Hash(&h), 16u);
  // A failed hash leaves the output untouched, so callers must check the code before they use the
  // number.
  EXPECT_EQ(h, 99u);
  // The invalid value is a bad argument as a source, 16, and an unsuitable kind as a destination,
  // 17.
  EXPECT_EQ(v->CopyFrom(invalid), 16u);
  EXPECT_EQ(ZTest::WriteText(invalid), "");
  // A chain of failed look-ups ends in the getter's default.
  const IValue* constant = v.get();
  EXPECT_EQ(constant->Member("a")->Element(3)->Member("b")->GetInt(11), 11);
}

TEST(ValueTest, ReservedOperationsAnswerNotImplemented) {
  Held v;
  EXPECT_EQ(v->Reserved1(), 20u);
  EXPECT_EQ(v->Reserved2(), 20u);
  EXPECT_EQ(v->Reserved3(), 20u);
  EXPECT_EQ(v->Reserved4(), 20u);
  EXPECT_EQ(v->Reserved5(), 20u);
  EXPECT_EQ(v->Reserved6(), 20u);
  EXPECT_EQ(v->Reserved7(), 20u);
}

TEST(ValueTest, HashFollowsTheTaggedByteStreamAndLeavesKeysOut) {
  Held object;
  object->Member("key")->SetBool(true);
  // Each tag is four bytes, low byte first: 9 opens the object, 2 marks a bool with one byte for
  // its value, and 10 closes the object. The key appears nowhere.
  EXPECT_EQ(HashOf(object.get()), HashOfBytes({9, 0, 0, 0, 2, 0, 0, 0, 1, 10, 0, 0, 0}));

  Held empty;
  empty->SetArray();
  EXPECT_EQ(HashOf(empty.get()), HashOfBytes({7, 0, 0, 0, 8, 0, 0, 0}));

  Held a, b;
  a->Member("x")->SetInt(1);
  b->Member("y")->SetInt(1);
  EXPECT_EQ(HashOf(a.get()), HashOf(b.get()));

  Held one, arrayOfOne;
  one->SetInt(1);
  arrayOfOne->AddElement(-1)->SetInt(1);
  // The array's opening and closing tags enter the hash, so a single element does not hash like
  // the bare value.
  EXPECT_NE(HashOf(one.get()), HashOf(arrayOfOne.get()));
  EXPECT_EQ(HashOf(one.get()), HashOfBytes({3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

  Held text;
  text->SetString("ab\0c", 4);
  // The text enters by its stored length, including the NUL inside it, with neither a length field
  // nor a terminator.
  EXPECT_EQ(HashOf(text.get()), HashOfBytes({5, 0, 0, 0, 'a', 'b', 0, 'c'}));

  Held mixed;
  mixed->AddElement(-1)->SetDouble(1.0);
  mixed->AddElement(-1)->SetNull();
  const uint8_t blob[] = {0xAA};
  mixed->AddElement(-1)->SetBinary(blob, 1);
  // The double 1.0 is 0x3FF0000000000000 with its low byte first. Null adds only its tag, 1, and
  // the block adds tag 6 and its single byte.
  EXPECT_EQ(HashOf(mixed.get()), HashOfBytes({7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 0, 0, 0,
                                              6, 0, 0, 0, 0xAA, 8, 0, 0, 0}));
}

TEST(ValueTest, CopyFromKeepsOrderNestingAndTheDestinationsLink) {
  Held source;
  source->Member("z")->SetInt(1);
  IValue* list = source->Member("list");
  list->AddElement(-1)->SetString("s");
  list->AddElement(-1)->Member("deep")->SetDouble(2.5);
  source->Member("a")->SetBool(false);

  Held holder;
  IValue* destination = holder->Member("copy");
  destination->SetString("old");
  EXPECT_EQ(destination->CopyFrom(source.get()), 0u);
  EXPECT_TRUE(Value::Equal(destination, source.get()));
  // The destination keeps its place in its own tree: the content is replaced, the parent link
  // stays.
  EXPECT_EQ(destination->GetParent(), holder.get());
  EXPECT_STREQ(destination->MemberName(0), "z");
  EXPECT_EQ(destination->Member("list")->Element(1)->Member("deep")->GetDouble(0), 2.5);
  // A deep copy shares nothing.
  EXPECT_NE(destination->Member("list"), source->Member("list"));
  EXPECT_EQ(destination->Member("list")->GetParent(), destination);

  Held scalar;
  scalar->SetString("a\0b", 3);
  Held copy;
  EXPECT_EQ(copy->CopyFrom(scalar.get()), 0u);
  // Copying takes a string only up to its first NUL, so "a\0b" of length 3 arrives as "a" of
  // length 1.
  EXPECT_EQ(copy->GetStringLength(0), 1u);

  Held emptyBlock;
  emptyBlock->SetKind(ValueKind::Binary);
  // An empty block cannot be copied and answers 16, the code SetBinary gives for a length of zero.
  EXPECT_EQ(copy->CopyFrom(emptyBlock.get()), 16u);
  EXPECT_EQ(copy->CopyFrom(nullptr), 16u);
}

TEST(ValueTest, CopyFromItselfOrAcrossItsOwnTreeIsRefused) {
  Held root;
  root->Member("a")->Member("b")->SetInt(1);
  root->Member("c")->SetInt(2);
  Held before;
  // A separate copy taken beforehand shows at the end that the refused calls changed nothing.
  before->CopyFrom(root.get());

  EXPECT_EQ(root->CopyFrom(root.get()), 16u);
  EXPECT_EQ(root->Member("a")->CopyFrom(root.get()), 16u);
  EXPECT_EQ(root->Member("a")->Member("b")->CopyFrom(root.get()), 16u);
  // Copying upwards is refused as well: the source sits inside the destination, whose old content
  // the copy would replace.
  EXPECT_EQ(root->CopyFrom(root->Member("a")), 16u);
  EXPECT_TRUE(Value::Equal(root.get(), before.get()));
}

TEST(ValueTest, CopyFromASourceHeldOnlyThroughTheDestinationIsSafe) {
  // The source's link no longer names the destination: the second container that held it is
  // gone. Emptying the destination must not free the source before it is read.
  Held root;
  IValue* inner = root->Member("inner");
  inner->Member("x")->SetInt(4);
  inner->Member("y")->AddElement(-1)->SetString("t");
  {
    Held other;
    other->SetArray();
    // The insertion points the link at `other`, and the end of the scope cuts it, while `root`
    // still holds `inner` as a member.
    other->InsertElement(inner, 0);
  }
  ASSERT_TRUE(inner->GetParent()->IsInvalid());
  EXPECT_EQ(root->CopyFrom(inner), 0u);
  EXPECT_EQ(root->MemberCount(), 2);
  EXPECT_EQ(root->Member("x")->GetInt(0), 4);
  EXPECT_STREQ(root->Member("y")->Element(0)->GetString(""), "t");
}

TEST(ValueTest, CopyIntoADescendantThatTheLinksDoNotShowStops) {
  Held source;
  IValue* inside = source->AddElement(-1);
  inside->AddElement(-1)->SetInt(1);
  Held elsewhere;
  elsewhere->SetArray();
  elsewhere->InsertElement(inside, 0);  // its link now names `elsewhere`
  // Going up the links from `inside` leads to `elsewhere` and never to `source`, although `source`
  // contains `inside`. The copy would add to the very tree it is reading, and still has to end
  // with 16.
  EXPECT_EQ(inside->CopyFrom(source.get()), 16u);
}

TEST(ValueTest, EqualComparesKindsScalarsKeysAndOrder) {
  Held a, b;
  a->Member("k")->SetInt(1);
  b->Member("k")->SetInt(1);
  EXPECT_TRUE(Value::Equal(a.get(), b.get()));
  b->Member("k")->SetDouble(1);
  EXPECT_FALSE(Value::Equal(a.get(), b.get()));
  b->SetObject();
  b->Member("j")->SetInt(1);
  // Keys count in a comparison though they are left out of the hash, so equal hashes do not prove
  // equal values.
  EXPECT_FALSE(Value::Equal(a.get(), b.get()));

  Held x, y;
  x->AddElement(-1)->SetDouble(0.0);
  y->AddElement(-1)->SetDouble(-0.0);
  // In C++ 0.0 == -0.0 holds, so this result shows that the comparison does not rest on == for
  // doubles.
  EXPECT_FALSE(Value::Equal(x.get(), y.get()));
  y->Element(0)->SetDouble(0.0);
  y->AddElement(-1);
  EXPECT_FALSE(Value::Equal(x.get(), y.get()));
}

TEST(ValueTest, AHundredThousandLevelsCopyCompareHashAndReleaseWithoutRecursion) {
  // Taken before the trees are built and compared after the inner scope has released them, so a
  // node left over from any step shows up as a difference.
  const int32_t before = Z::LiveObjectBytes();
  {
    Held deep(DeepChain(100000));
    Held copy;
    ASSERT_EQ(copy->CopyFrom(deep.get()), 0u);
    EXPECT_TRUE(Value::Equal(deep.get(), copy.get()));
    EXPECT_EQ(HashOf(deep.get()), HashOf(copy.get()));

    IValue* v = copy.get();
    while (v->IsArray()) v = v->Element(0);
    // The loop above has reached the innermost value. A change at the very bottom has to be
    // noticed by both the comparison and the hash.
    v->SetInt(8);
    EXPECT_FALSE(Value::Equal(deep.get(), copy.get()));
    EXPECT_NE(HashOf(deep.get()), HashOf(copy.get()));

    // Objects too, and a replacement of the deep part.
    Held objects;
    IValue* o = objects.get();
    for (int i = 0; i < 100000; ++i) o = o->Member("m");
    // Setting an integer on the top object lets go of the whole chain below it at once, so this
    // path too must manage without recursion.
    objects->SetInt(1);
  }
  EXPECT_EQ(Z::LiveObjectBytes(), before);
}

TEST(ValueTest, ReleasingATreeReleasesEveryValue) {
  const int32_t before = Z::LiveObjectBytes();
  {
    Held v;
    for (int i = 0; i < 50; ++i) {
      IValue* row = v->Member(("row" + std::to_string(i)).c_str());
      for (int j = 0; j < 20; ++j) row->AddElement(-1)->Member("x")->SetString("text");
    }
    // One row is removed and another emptied first, so the final count covers partial removals as
    // well as the release of the whole tree.
    v->RemoveMember("row3");
    v->Member("row4")->ClearElements();
  }
  EXPECT_EQ(Z::LiveObjectBytes(), before);
}

}  // namespace
