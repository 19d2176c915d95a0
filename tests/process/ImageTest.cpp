/*
 * Checks how an image is put together, without opening a file through it: the inner objects it
 * creates, the interfaces they offer, the reference count they share, and what remains when memory
 * runs out. Most tests create an image, query interfaces from it and release them one by one,
 * reading the returned counts as they go. The memory tests install a filter on the objects heap
 * that fails chosen allocations while the image is made, and remove it before anything is checked.
 * A live-byte baseline around each test catches objects that were not released.
 */
#include "process/Image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/IProcessStartInfo.h"
#include "hub/IProcessStartInfoEx.h"
#include "hub/ProcessStartInfo.h"
#include "platform/HeapFaults.h"
#include "process/AllRules.h"
#include "process/CustomData.h"
#include "process/IAllRules.h"
#include "process/ICustomData.h"
#include "process/IInternal.h"
#include "process/ILayerRules.h"
#include "process/Internal.h"
#include "process/LayerRules.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IInterfaceList.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "sdk/ZMem.h"
#include "tests/support/RecordBuilder.h"
#include "values/IProps.h"
#include "values/PropsV1.h"

namespace {

using Z::IObject;
using Z::Image::IImage;

// Every test ends every object it made: the live-object byte count comes back.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore_ = Z::LiveObjectBytes(); }
  void TearDown() override {
    // A test stopped by a failed ASSERT may have left its allocation filter in place; it must not
    // reach the next test.
    Platform::HeapFaults::Reset();
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  // The ids in the order the object enumerates them (the kit's own list keeps them sorted).
  static std::vector<std::string> Ids(const IObject* object) {
    // A list that appends each id as it arrives, repeats included. Add does the work; the other
    // methods give fixed answers, apart from Count.
    struct InOrder final : Z::IInterfaceList {
      std::vector<std::string> ids;
      uint32_t Add(const char* id) override {
        ids.emplace_back(id);
        return 0;
      }
      bool Contains(const char*) const override { return false; }
      uint32_t Remove(const char*) override { return 3; }
      uint32_t Clear() override { return 0; }
      uint64_t Count() const override { return ids.size(); }
      uint32_t Get(uint64_t, const char**) const override { return 3; }
    } list;
    object->EnumInterfaces(&list);
    return list.ids;
  }

  int32_t liveBefore_ = 0;
};

TEST_F(ImageTest, IsMadeByItsClassIdWithTenInnerObjects) {
  IObject* image = Z::SDK::ClassRegistry::Instance().Create("Z.Image.Image");
  ASSERT_NE(image, nullptr);
  EXPECT_STREQ(image->GetClassId(), "Z.Image.Image");
  const int32_t size = Z::LiveObjectBytes() - liveBefore_;
  // Adds up the object sizes without block headers: properties, start information, five rule
  // facades, rule store, custom data and internal state make ten. Multiplying SDKRules by five
  // relies on the five facade classes having the same size.
  const int32_t expected =
      sizeof(Z::Image::Image) + sizeof(Z::Props::PropsV1) + sizeof(Z::QB::ProcessStartInfo) +
      5 * sizeof(Z::Process::SDKRules) + sizeof(Z::Process::AllRules) + sizeof(Z::Process::CustomData) +
      sizeof(Z::Process::Internal);
  EXPECT_EQ(size, expected) << "the image and its ten inner objects, nothing else";
  EXPECT_EQ(image->Release(), 0u);
}

// Objects-heap allocations while an image is made, with the first `failed` of them failing.
std::vector<size_t> ObjectBlocksOfAnImage(int failed, IObject** image) {
  // Allocations on other heaps pass through the filter unrecorded and are not failed.
  void* objects = Z::ZMem::Heap(Z::ZMem::kObjMgr).heap;
  // Shared, because the filter captures by value and has to write into the same list that is
  // returned here.
  auto sizes = std::make_shared<std::vector<size_t>>();
  Platform::HeapFaults::FailAllocationsWhen([=](Platform::HANDLE heap, size_t bytes) {
    if (heap != objects) return false;
    // Recorded before the decision, so the result counts attempts, including failed ones. With
    // failed = 1 the first attempt gives 1 <= 1 and fails, and the second gives 2 <= 1 and passes.
    sizes->push_back(bytes);
    return static_cast<int>(sizes->size()) <= failed;
  });
  *image = Z::Image::Image::Create(nullptr);
  Platform::HeapFaults::Reset();
  return *sizes;
}

// One block holds the image and its inner objects; without it the image and each inner object
// take blocks of their own, and the image is the same whole.
TEST_F(ImageTest, TakesOneBlockForItselfAndItsInnerObjectsOrOneEachWithoutIt) {
  for (const int failed : {0, 1}) {
    IObject* image = nullptr;
    const std::vector<size_t> blocks = ObjectBlocksOfAnImage(failed, &image);
    ASSERT_NE(image, nullptr) << failed;
    // With the common block: that block and the inner list, 2. Without it: the failed attempt, the
    // image, ten inner objects and the list, 13.
    EXPECT_EQ(blocks.size(), failed == 0 ? 2u : 13u) << "and the inner list: " << failed;
    // The image's own id and eleven from the ten inner objects, since the start information
    // answers to two.
    EXPECT_EQ(Ids(image).size(), 12u) << failed;
    auto* sdk = Z::QueryInterface<Z::Process::ISDKRules>(image);
    ASSERT_NE(sdk, nullptr);
    // An unlinked facade would answer 18, so 0 shows that the separately allocated parts were
    // joined as well.
    EXPECT_EQ(sdk->ClearLayer(), 0u) << "linked to the store: " << failed;
    sdk->Release();
    auto* props = Z::QueryInterface<Z::Props::IProps>(image);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->SetString("file.path", "C:\\a.exe"), 0u);
    props->Release();
    EXPECT_EQ(image->Release(), 0u) << failed;
  }
}

TEST_F(ImageTest, ListsItsOwnInterfaceThenThoseOfItsInnerObjectsInOrder) {
  IObject* image = Z::Image::Image::Create(nullptr);
  ASSERT_NE(image, nullptr);
  // The order matters here: the ids are compared as a sequence, with the image's own first.
  const std::vector<std::string> expected = {
      "Z.Image.IImage",           "Z.Props.Props",           "Z.QB.IProcessStartInfo",
      "Z.QB.IProcessStartInfoEx", "Z.Process.IHighPriorityRules", "Z.Process.IIntegratorRules",
      "Z.Process.ILowPriorityRules", "Z.Process.IPersistentRules", "Z.Process.ISDKRules",
      "Z.Process.IAllRules",      "Z.Process.ICustomData",   "Z.Process.IInternal"};
  EXPECT_EQ(Ids(image), expected);
  for (const std::string& id : expected) {
    EXPECT_TRUE(image->Supports(id.c_str())) << id;
    Z::IInterface* part = image->QueryInterface(id.c_str());
    ASSERT_NE(part, nullptr) << id;
    // The part must report the id it was asked for, even where one inner object serves two ids.
    EXPECT_STREQ(part->GetInterfaceId(), id.c_str());
    part->Release();
  }
  // Near misses: the image's class id, the common base of the rule interfaces, the C++ name of the
  // properties interface whose id is Z.Props.Props, and a lower-case spelling, which shows that
  // case counts.
  for (const char* id : {"Z.Image.Image", "Z.Process.IRules", "Z.Props.IProps", "z.image.iimage", ""}) {
    EXPECT_FALSE(image->Supports(id)) << id;
    EXPECT_EQ(image->QueryInterface(id), nullptr) << id;
  }
  EXPECT_EQ(image->Release(), 0u);
}

// The inner objects have no counts of their own: AddRef and Release on any of these interfaces
// move the image's single count. The pointer from Create therefore stays usable after its own
// reference is gone, as long as an interface is held.
TEST_F(ImageTest, EveryInnerInterfaceCountsOnTheImage) {
  IObject* image = Z::Image::Image::Create(nullptr);
  ASSERT_NE(image, nullptr);
  auto* info = Z::QueryInterface<Z::QB::IProcessStartInfo>(image);
  auto* infoEx = Z::QueryInterface<Z::QB::IProcessStartInfoEx>(image);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(infoEx, nullptr);
  const TestSupport::BuiltRecord start = TestSupport::RecordBuilder::ProcessStart().Build();
  ASSERT_EQ(infoEx->SetRecord(start.bytes.data(), start.Size(), 9), 0u);
  // The record went in through one interface with the timestamp 9 and is read back through the
  // other.
  EXPECT_EQ(info->GetOperation()->GetTimestamp(), 9u) << "one start information behind both";
  // One from Create, two from the queries and this one make 4; the four lines below walk it back
  // to 1.
  EXPECT_EQ(image->AddRef(), 4u) << "one reference of its own and one for each interface";
  EXPECT_EQ(image->Release(), 3u);
  EXPECT_EQ(info->Release(), 2u);
  EXPECT_EQ(infoEx->Release(), 1u);

  auto* props = Z::QueryInterface<Z::Props::IProps>(image);
  ASSERT_NE(props, nullptr);
  ASSERT_EQ(props->SetUInt32("pid", 1234), 0u);
  EXPECT_EQ(image->Release(), 1u) << "the props collection keeps the image alive";
  // Calling through image is still valid here just because props holds the remaining reference.
  auto* again = Z::QueryInterface<Z::Props::IProps>(image);
  EXPECT_EQ(again, props) << "the one inner collection";
  EXPECT_EQ(again->GetUInt32("pid", nullptr, 0), 1234u);
  again->Release();
  EXPECT_EQ(props->Release(), 0u) << "the last reference, held on an inner interface, ends the image";
}

TEST_F(ImageTest, FacadesComeLinkedToTheImagesRuleStore) {
  IObject* image = Z::Image::Image::Create(nullptr);
  ASSERT_NE(image, nullptr);
  auto* sdk = Z::QueryInterface<Z::Process::ISDKRules>(image);
  ASSERT_NE(sdk, nullptr);
  // An empty store answers; an unlinked facade would answer 18.
  EXPECT_EQ(sdk->ClearLayer(), 0u);
  // 3 means that nothing was found to remove, which again takes a linked store to say.
  EXPECT_EQ(sdk->RemoveRule("Z.QB.OperationManager", "filters", "rule"), 3u);
  EXPECT_EQ(sdk->Apply(false), 0u);
  auto* store = Z::QueryInterface<Z::Process::IAllRules>(image);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->CountRules(), 0u);
  // Layers are numbered from 0 to 4, so 5 is the first number out of range.
  EXPECT_EQ(store->ClearLayer(5, false), 3u) << "five layers";
  for (const char* id : {"Z.Process.IHighPriorityRules", "Z.Process.IIntegratorRules",
                         "Z.Process.ILowPriorityRules", "Z.Process.IPersistentRules"}) {
    Z::IInterface* part = image->QueryInterface(id);
    ASSERT_NE(part, nullptr);
    // The four facades have different interface types, and their common base cannot be queried by
    // its id, so the cast reaches ClearLayer for all of them in one loop.
    auto* rules = dynamic_cast<Z::Process::IRules*>(part);
    ASSERT_NE(rules, nullptr) << id;
    EXPECT_EQ(rules->ClearLayer(), 0u) << id;
    part->Release();
  }
  store->Release();
  sdk->Release();
  EXPECT_EQ(image->Release(), 0u);
}

TEST_F(ImageTest, PathTextsComeFromTheInternalState) {
  IObject* image = Z::Image::Image::Create(nullptr);
  ASSERT_NE(image, nullptr);
  auto* file = Z::QueryInterface<IImage>(image);
  ASSERT_NE(file, nullptr);
  // A null manager is accepted and reported as success.
  EXPECT_EQ(file->SetObjectManager(nullptr), 0u);
  ASSERT_NE(file->GetFirstString(), nullptr);
  // Before anything is set the text is empty but not null; null is the answer when the internal
  // state could not be made.
  EXPECT_EQ(file->GetFirstString()[0], u'\0');
  auto* internal = Z::QueryInterface<Z::Process::IInternal>(image);
  ASSERT_NE(internal, nullptr);
  // The image reads these texts from the inner object on demand, so a change made through
  // IInternal shows at once in GetFirstString and GetSecondString.
  internal->SetFirstString(u"C:\\a.exe");
  internal->SetSecondString(u"\\Device\\HarddiskVolume3\\a.exe");
  EXPECT_EQ(std::u16string(file->GetFirstString()), u"C:\\a.exe");
  EXPECT_EQ(std::u16string(file->GetSecondString()), u"\\Device\\HarddiskVolume3\\a.exe");
  internal->Release();
  file->Release();
  EXPECT_EQ(image->Release(), 0u);
}

// An inner object that cannot be made is left out; the image still answers for the others.
TEST_F(ImageTest, AnInnerObjectWithoutMemoryIsLeftOut) {
  // The object blocks the image takes, in the order it takes them.
  const uint64_t made[] = {sizeof(Z::Image::Image),          sizeof(Z::Props::PropsV1),
                           sizeof(Z::QB::ProcessStartInfo),  sizeof(Z::Process::HighPriorityRules),
                           sizeof(Z::Process::IntegratorRules), sizeof(Z::Process::LowPriorityRules),
                           sizeof(Z::Process::PersistentRules), sizeof(Z::Process::SDKRules),
                           sizeof(Z::Process::AllRules), sizeof(Z::Process::CustomData),
                           sizeof(Z::Process::Internal)};
  // Each row names the one inner object to go without, by its place in the table above, and the
  // interface that must then be missing.
  const struct {
    size_t position;  // in `made`
    const char* missing;
  } cases[] = {{1, "Z.Props.Props"}, {8, "Z.Process.IAllRules"}, {10, "Z.Process.IInternal"}};
  void* objects = Z::ZMem::Heap(Z::ZMem::kObjMgr).heap;
  for (const auto& c : cases) {
    // Fails the one block for the image and all its inner objects, the first taken, then the
    // block of that object: the n-th block of its size.
    const size_t block = sizeof(Z::ObjectBlock) + made[c.position];
    // Objects of equal size cannot be told apart by the filter, so earlier entries of the same
    // size are counted. If two came before, before is 2 and the third block of that size is the
    // one that fails.
    int before = 0;
    for (size_t i = 0; i < c.position; ++i) before += made[i] == made[c.position];
    // Shared for the same reason as the size list above: the filter needs state that lasts from
    // one allocation to the next.
    auto seen = std::make_shared<int>(0);
    auto first = std::make_shared<bool>(true);
    Platform::HeapFaults::FailAllocationsWhen([=](Platform::HANDLE heap, size_t bytes) {
      if (heap != objects) return false;
      // Clears the flag and returns true in one step, so the first block fails and the image has
      // to allocate part by part.
      if (*first) return !(*first = false);
      // seen moves on just when the size matches, because the right side of && is not evaluated
      // otherwise.
      return bytes == block && (*seen)++ == before;
    });
    IObject* image = Z::Image::Image::Create(nullptr);
    // Removed before the checks, whose own allocations must not be failed or counted.
    Platform::HeapFaults::Reset();
    ASSERT_NE(image, nullptr) << c.missing;
    EXPECT_EQ(image->QueryInterface(c.missing), nullptr) << c.missing;
    auto* file = Z::QueryInterface<IImage>(image);
    auto* sdk = Z::QueryInterface<Z::Process::ISDKRules>(image);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(sdk, nullptr);
    if (std::strcmp(c.missing, "Z.Props.Props") == 0) {
      // Open needs the properties for its path and answers 17 without them, and the Close that
      // follows still returns 0.
      EXPECT_EQ(file->Open(Z::Image::OpenFlags::UM), 17u) << "no properties to open by";
      EXPECT_EQ(file->Close(), 0u);
    } else if (std::strcmp(c.missing, "Z.Process.IAllRules") == 0) {
      EXPECT_EQ(sdk->ClearLayer(), 18u) << "facades stay unlinked";
    } else {
      // Without the internal state these return null rather than an empty text, so callers have to
      // allow for both.
      EXPECT_EQ(file->GetFirstString(), nullptr);
      EXPECT_EQ(file->GetSecondString(), nullptr);
    }
    sdk->Release();
    file->Release();
    EXPECT_EQ(image->Release(), 0u) << c.missing;
  }
}

// Neither the one block for all nor the image's own.
TEST_F(ImageTest, AnImageWithoutMemoryIsNotMade) {
  IObject* image = nullptr;
  // The common block fails, then the image's own. The two recorded attempts show that no inner
  // object was tried after that, and Create returns null.
  EXPECT_EQ(ObjectBlocksOfAnImage(2, &image).size(), 2u);
  EXPECT_EQ(image, nullptr);
}

}  // namespace
