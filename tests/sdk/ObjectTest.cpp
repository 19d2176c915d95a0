#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/InterfaceList.h"
#include "sdk/Object.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/TestObjects.h"

namespace {

using ZTest::endedObjects;
using ZTest::IAlpha;
using ZTest::IBeta;
using ZTest::IGamma;

// Every test must end every object it made: the live-object byte counter comes back to where it
// stood.
class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    endedBefore_ = endedObjects.load();
  }
  void TearDown() override { EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_); }

  int32_t Ended() const { return endedObjects.load() - endedBefore_; }
  int32_t LiveGrowth() const { return Z::LiveObjectBytes() - liveBefore_; }

  static std::vector<std::string> Ids(const Z::IObject* object) {
    Z::InterfaceList list;
    object->EnumInterfaces(&list);
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < list.Count(); ++i) {
      const char* id = nullptr;
      EXPECT_EQ(list.Get(i, &id), 0u);
      ids.emplace_back(id);
    }
    return ids;
  }

 private:
  int32_t liveBefore_ = 0;
  int32_t endedBefore_ = 0;
};

TEST_F(ObjectTest, CountStartsAtOneAndTheLastReleaseEndsTheObject) {
  Z::IObject* object = ZTest::Plain::Factory(nullptr);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(LiveGrowth(), static_cast<int32_t>(sizeof(ZTest::Plain)));
  EXPECT_STREQ(object->GetClassId(), "Z.Test.Plain");
  EXPECT_EQ(object->GetOuter(), nullptr);
  EXPECT_EQ(object->GetOwner(), nullptr);

  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(Ended(), 1);
  EXPECT_EQ(LiveGrowth(), 0);
}

// Both slots of each doubled operation behave the same.
TEST_F(ObjectTest, ConstantSlotsCountLikeTheOthers) {
  Z::IObject* object = ZTest::Plain::Factory(nullptr);
  const Z::IObject* constant = object;
  EXPECT_EQ(constant->AddRef(), 2u);
  Z::IInterface* alpha = constant->QueryInterface(IAlpha::kInterfaceId);
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(object->AddRef(), 4u);
  const Z::IInterface* constantAlpha = alpha;
  EXPECT_EQ(constantAlpha->Release(), 3u);
  EXPECT_EQ(alpha->Release(), 2u);
  EXPECT_EQ(constant->Release(), 1u);
  EXPECT_EQ(constant->GetOwner(), nullptr);
  EXPECT_EQ(constant->GetOuter(), nullptr);
  EXPECT_EQ(constant->Release(), 0u);
  EXPECT_EQ(Ended(), 1);
}

TEST_F(ObjectTest, QueryInterfaceHandsOutThePartWithAReference) {
  ZTest::Plain* object = ZTest::Plain::Make(nullptr);
  Z::IInterface* alpha = object->QueryInterface(IAlpha::kInterfaceId);
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha, static_cast<IAlpha*>(object));
  EXPECT_STREQ(alpha->GetInterfaceId(), "Z.Test.IAlpha");
  EXPECT_EQ(static_cast<IAlpha*>(alpha)->Alpha(), 1);
  // The interface counts on the object: AddRef through it gives the object's count.
  EXPECT_EQ(alpha->AddRef(), 3u);
  EXPECT_EQ(alpha->Release(), 2u);

  Z::IInterface* beta = object->QueryInterface(IBeta::kInterfaceId);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(static_cast<IBeta*>(beta)->Beta(), 2);
  EXPECT_EQ(beta->Release(), 2u);
  EXPECT_EQ(alpha->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(Ended(), 1);
}

// Only the exact bytes of an offered id match; a miss changes no count.
TEST_F(ObjectTest, QueryInterfaceMatchesTheExactIdOnly) {
  Z::IObject* object = ZTest::Plain::Factory(nullptr);
  for (const char* id : {"z.test.ialpha", "Z.Test.IAlph", "Z.Test.IAlphaX", "Z.Test.IAlpha ", "",
                         "Z.Test.IGamma", "Z.IPlugin"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(object->QueryInterface(id), nullptr);
    EXPECT_FALSE(object->Supports(id));
  }
  EXPECT_EQ(object->QueryInterface(nullptr), nullptr);
  EXPECT_FALSE(object->Supports(nullptr));
  EXPECT_TRUE(object->Supports(IAlpha::kInterfaceId));
  EXPECT_TRUE(object->Supports(IBeta::kInterfaceId));
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ObjectTest, EnumInterfacesAndSupportsLeaveTheCountAlone) {
  Z::IObject* object = ZTest::Plain::Factory(nullptr);
  EXPECT_EQ(Ids(object), (std::vector<std::string>{"Z.Test.IAlpha", "Z.Test.IBeta"}));
  EXPECT_TRUE(object->Supports(IBeta::kInterfaceId));
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(Ended(), 1);
}

TEST_F(ObjectTest, InnerObjectsCountOnTheirOuter) {
  ZTest::Outer* outer = ZTest::Outer::Make(nullptr);
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(outer->inner, nullptr);
  EXPECT_EQ(LiveGrowth(), static_cast<int32_t>(sizeof(ZTest::Outer) + sizeof(ZTest::Inner) +
                                               sizeof(ZTest::SecondInner)));
  EXPECT_EQ(outer->inner->GetOuter(), outer);

  // The inner's AddRef and Release are the outer's.
  EXPECT_EQ(outer->inner->AddRef(), 2u);
  EXPECT_EQ(outer->AddRef(), 3u);
  EXPECT_EQ(outer->inner->Release(), 2u);
  EXPECT_EQ(outer->Release(), 1u);

  // What only the inner offers comes from the inner's part, counted on the outer.
  Z::IInterface* gamma = outer->QueryInterface(IGamma::kInterfaceId);
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(static_cast<IGamma*>(gamma)->Gamma(), 3);
  EXPECT_EQ(outer->AddRef(), 3u);
  EXPECT_EQ(outer->Release(), 2u);

  // The outer's own part comes first; the inner answers only for itself.
  Z::IInterface* alpha = outer->QueryInterface(IAlpha::kInterfaceId);
  EXPECT_EQ(static_cast<IAlpha*>(alpha)->Alpha(), 10);
  EXPECT_EQ(alpha->Release(), 2u);
  EXPECT_EQ(outer->second->QueryInterface(IGamma::kInterfaceId), nullptr);
  EXPECT_EQ(outer->second->QueryInterface(IAlpha::kInterfaceId), nullptr);

  // An interface handed out by an inner keeps the whole aggregate alive.
  EXPECT_EQ(outer->Release(), 1u);
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(gamma->Release(), 0u);
  EXPECT_EQ(Ended(), 3);
  EXPECT_EQ(LiveGrowth(), 0);
}

TEST_F(ObjectTest, InnerObjectsFollowTheOuterInSupportsAndEnumInterfaces) {
  Z::IObject* outer = ZTest::Outer::Factory(nullptr);
  EXPECT_TRUE(outer->Supports(IGamma::kInterfaceId));
  EXPECT_TRUE(outer->Supports(IBeta::kInterfaceId));
  // The inner's IAlpha is a duplicate of the outer's; the list holds each id once.
  EXPECT_EQ(Ids(outer),
            (std::vector<std::string>{"Z.Test.IAlpha", "Z.Test.IBeta", "Z.Test.IGamma"}));
  Z::IInterface* beta = outer->QueryInterface(IBeta::kInterfaceId);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(static_cast<IBeta*>(beta)->Beta(), 4);
  EXPECT_EQ(beta->Release(), 1u);
  EXPECT_EQ(outer->Release(), 0u);
  EXPECT_EQ(Ended(), 3);
}

// An inner object that notes, in one list shared by all, its number when it ends.
class Numbered final : public Z::Object<Numbered, IGamma> {
 public:
  static constexpr const char* kClassId = "Z.Test.Numbered";
  static inline std::vector<int> ends;
  static inline int next = 0;
  Numbered() : number_(next++) {}
  ~Numbered() override { ends.push_back(number_); }
  int32_t Gamma() override { return number_; }

 private:
  int number_;
};

// Aggregates `count` Numbered objects, after reserving room for `reserved` of them.
class Many final : public Z::Object<Many, IAlpha> {
 public:
  static constexpr const char* kClassId = "Z.Test.Many";
  Many(int count, uint32_t reserved) {
    (void)ReserveInner(reserved);
    for (int i = 0; i < count; ++i) made += Aggregate(&Numbered::Factory) != nullptr ? 1 : 0;
  }
  int32_t Alpha() override { return 0; }
  using Object::FindInner;
  int made = 0;
};

// However many inner objects an outer holds, and however its list grew, the first one answers
// and they end in the order they were added; one for which the list cannot grow is not kept.
TEST_F(ObjectTest, ManyInnerObjectsKeepTheirOrder) {
  for (const uint32_t reserved : {0u, 3u, 9u}) {
    Numbered::ends.clear();
    Numbered::next = 0;
    Many* many = Many::Make(nullptr, 9, reserved);
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->made, 9) << reserved;
    Z::IInterface* gamma = many->QueryInterface(IGamma::kInterfaceId);
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(static_cast<IGamma*>(gamma)->Gamma(), 0) << "the first inner answers";
    EXPECT_EQ(gamma->Release(), 1u);
    EXPECT_EQ(many->FindInner(Numbered::kClassId), many->FindInner(Numbered::kClassId));
    EXPECT_EQ(static_cast<Numbered*>(many->FindInner(Numbered::kClassId))->Gamma(), 0);
    EXPECT_EQ(Ids(many), (std::vector<std::string>{"Z.Test.IAlpha", "Z.Test.IGamma"}));
    EXPECT_EQ(many->Release(), 0u);
    EXPECT_EQ(Numbered::ends, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8})) << reserved;
  }

  // Room for two, then no memory for more: the third and later are made and let go again.
  Numbered::ends.clear();
  Numbered::next = 0;
  const Platform::HANDLE objects = Z::ZMem::Heap(Z::ZMem::kObjMgr).heap;
  const uint64_t listBytes = 4 * sizeof(Z::IObject*);
  Platform::HeapFaults::FailAllocationsWhen(
      [=](Platform::HANDLE heap, size_t bytes) { return heap == objects && bytes == listBytes; });
  Many* many = Many::Make(nullptr, 4, 2);
  Platform::HeapFaults::Reset();
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->made, 2);
  EXPECT_EQ(Numbered::ends, (std::vector<int>{2, 3}));
  EXPECT_EQ(many->Release(), 0u);
  EXPECT_EQ(Numbered::ends, (std::vector<int>{2, 3, 0, 1}));
}

TEST_F(ObjectTest, FactoryWithAnOuterAggregates) {
  Z::IObject* outer = ZTest::Plain::Factory(nullptr);
  Z::IObject* inner = ZTest::Inner::Factory(outer);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetOuter(), outer);
  EXPECT_EQ(inner->AddRef(), 2u);
  EXPECT_EQ(outer->Release(), 1u);
  // Detached again, the inner counts for itself from its own 1.
  inner->SetOuter(nullptr);
  EXPECT_EQ(inner->AddRef(), 2u);
  EXPECT_EQ(inner->Release(), 1u);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(outer->Release(), 0u);
  EXPECT_EQ(Ended(), 2);
}

TEST_F(ObjectTest, OwnerIsStoredNotCounted) {
  Z::IObject* object = ZTest::Plain::Factory(nullptr);
  auto* owner = reinterpret_cast<Z::IObjectManager*>(0x1000);
  object->SetOwner(owner);
  EXPECT_EQ(object->GetOwner(), owner);
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ObjectTest, BlockThatCannotBeHadCountsNothing) {
  EXPECT_EQ(Z::AllocateObjectBlock(~uint64_t{0} - 4), nullptr);
  EXPECT_EQ(LiveGrowth(), 0);
}

TEST_F(ObjectTest, FailingConstructorCountsNothing) {
  EXPECT_EQ(ZTest::Failing::Factory(nullptr), nullptr);
  EXPECT_EQ(LiveGrowth(), 0);
}

TEST_F(ObjectTest, TypedQueryChecksTheIdOfWhatItGets) {
  Z::IObject* object = ZTest::Plain::Factory(nullptr);
  IAlpha* alpha = Z::QueryInterface<IAlpha>(object);
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->Alpha(), 1);
  EXPECT_EQ(Z::QueryInterface<IGamma>(object), nullptr);
  EXPECT_EQ(Z::QueryInterface<IAlpha>(nullptr), nullptr);
  EXPECT_EQ(alpha->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);

  // A part of another type is released and not converted.
  Z::IObject* liar = ZTest::Liar::Factory(nullptr);
  EXPECT_EQ(Z::QueryInterface<IAlpha>(liar), nullptr);
  EXPECT_EQ(liar->AddRef(), 2u);
  EXPECT_EQ(liar->Release(), 1u);
  IBeta* beta = Z::QueryInterface<IBeta>(liar);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->Beta(), 5);
  EXPECT_EQ(beta->Release(), 1u);
  EXPECT_EQ(liar->Release(), 0u);
}

TEST(InterfaceList, KeepsEachIdOnceInByteOrder) {
  Z::InterfaceList list;
  // Upper case sorts before lower case, and bytes above 0x7F after both.
  for (const char* id : {"Z.b", "Z.\xC3\xA9", "Z.a", "Z.B", "Z.a"}) EXPECT_EQ(list.Add(id), 0u);
  ASSERT_EQ(list.Count(), 4u);
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < list.Count(); ++i) {
    const char* id = nullptr;
    ASSERT_EQ(list.Get(i, &id), 0u);
    ids.emplace_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"Z.B", "Z.a", "Z.b", "Z.\xC3\xA9"}));
  EXPECT_TRUE(list.Contains("Z.a"));
  EXPECT_FALSE(list.Contains("Z.A"));
}

TEST(InterfaceList, MissingIdsAndIndexesGiveThree) {
  Z::InterfaceList list;
  const char* id = "untouched";
  EXPECT_EQ(list.Get(0, &id), 3u);
  EXPECT_STREQ(id, "untouched");
  EXPECT_EQ(list.Add("Z.IPlugin"), 0u);
  EXPECT_EQ(list.Get(list.Count(), &id), 3u);
  EXPECT_EQ(list.Remove("z.iplugin"), 3u);
  EXPECT_EQ(list.Remove("Z.IPlugin"), 0u);
  EXPECT_EQ(list.Remove("Z.IPlugin"), 3u);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Add("Z.IPlugin"), 0u);
  EXPECT_EQ(list.Add("Z.IObjectFactory"), 0u);
  EXPECT_EQ(list.Clear(), 0u);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(list.Contains("Z.IPlugin"));
}

}  // namespace
