/*
 * Checks the resizable byte buffer: its exact block sizes, the bytes it keeps, its behaviour
 * without memory and the return of its storage. The fixture makes one buffer through the factory,
 * uses it through its interface, and compares the count of live object bytes before and after. The
 * data block lives on a different heap from the object, so tests can starve either one alone and
 * can ask GENHEAP itself whether a block still exists.
 */
#include "sdk/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/Heap.h"
#include "platform/HeapFaults.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IBuffer.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "sdk/ZMem.h"

namespace {

using Z::Util::Buffer;
using Z::Util::IBuffer;

Platform::HANDLE GenHeap() { return Z::ZMem::Heap(Z::ZMem::kGenHeap).heap; }

// The size GENHEAP holds for a block of its own, or -1 when the block is not one of its.
int64_t GenHeapSize(const void* block) {
  // The callback captures nothing and reaches the search through its context pointer. Starting at
  // -1 matters because 0 is a real answer, given for a block of size zero.
  struct Search {
    const void* block;
    int64_t size;
  } search{block, -1};
  Z::ZMem::Heap(Z::ZMem::kGenHeap).Walk(
      [](const char*, uint32_t, void* busy, uint64_t size, void* context) {
        auto* s = static_cast<Search*>(context);
        if (busy != s->block) return true;
        s->size = static_cast<int64_t>(size);
        // Returning false ends the walk once the block is found.
        return false;
      },
      &search);
  return search.size;
}

// A buffer as its users make it: straight from the factory, used through the part that
// follows its object part.
class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the object is made, so that TearDown can expect exactly this value again.
    live_ = Z::LiveObjectBytes();
    object_ = Buffer::Create(nullptr);
    ASSERT_NE(object_, nullptr);
    // The cast goes through Buffer so that the compiler adjusts the pointer to the interface part;
    // reinterpreting the object pointer would miss it.
    buffer_ = static_cast<Buffer*>(object_);
  }
  void TearDown() override {
    // Faults are lifted first, since a failed ASSERT may have left a test while the heap was still
    // starved.
    Platform::HeapFaults::Reset();
    // A test that drops the last reference itself sets object_ to null, which skips this second
    // release.
    if (object_ != nullptr) {
      EXPECT_EQ(buffer_->Release(), 0u);
    }
    EXPECT_EQ(Z::LiveObjectBytes(), live_);
  }

  // Every GENHEAP allocation and reallocation fails from now on.
  static void StarveGenHeap() {
    // The handle is looked up once and captured, so only this heap fails and objects can still be
    // made on theirs.
    const Platform::HANDLE heap = GenHeap();
    Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  }

  Z::IObject* object_ = nullptr;
  IBuffer* buffer_ = nullptr;
  int32_t live_ = 0;
};

TEST_F(BufferTest, ANewBufferIsEmptyWithoutABlock) {
  const IBuffer* view = buffer_;
  EXPECT_EQ(buffer_->GetSize(), 0u);
  EXPECT_EQ(buffer_->GetData(), nullptr);
  EXPECT_EQ(view->GetData(), nullptr);
  // The growth is the object alone.
  EXPECT_EQ(Z::LiveObjectBytes() - live_, static_cast<int32_t>(sizeof(Buffer)));
  EXPECT_STREQ(object_->GetClassId(), "Z.Util.Buffer");
  EXPECT_STREQ(buffer_->GetInterfaceId(), "Z.Util.IBuffer");
}

TEST_F(BufferTest, EverySizeIsAnExactBlockOnGenHeapThatKeepsTheSharedBytes) {
  ASSERT_EQ(buffer_->Resize(16), 0u);
  ASSERT_NE(buffer_->GetData(), nullptr);
  EXPECT_EQ(GenHeapSize(buffer_->GetData()), 16);
  for (int i = 0; i < 16; ++i) buffer_->GetData()[i] = static_cast<uint8_t>(0xA0 + i);

  ASSERT_EQ(buffer_->Resize(8), 0u);
  EXPECT_EQ(buffer_->GetSize(), 8u);
  EXPECT_EQ(GenHeapSize(buffer_->GetData()), 8);
  // Growing from 8 promises only those 8 bytes. The old bytes 8 to 15 were given up by the shrink,
  // which is why the last loop stops at 8.
  ASSERT_EQ(buffer_->Resize(100000), 0u);
  EXPECT_EQ(buffer_->GetSize(), 100000u);
  EXPECT_EQ(GenHeapSize(buffer_->GetData()), 100000);
  const IBuffer* view = buffer_;
  EXPECT_EQ(view->GetData(), buffer_->GetData());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(view->GetData()[i], 0xA0 + i) << i;
}

TEST_F(BufferTest, SizeZeroStillGivesABlock) {
  ASSERT_EQ(buffer_->Resize(0), 0u);
  EXPECT_EQ(buffer_->GetSize(), 0u);
  ASSERT_NE(buffer_->GetData(), nullptr);
  EXPECT_EQ(GenHeapSize(buffer_->GetData()), 0);

  // Shrinking a block in use to zero must also leave a pointer that is not null, just as a first
  // Resize(0) does.
  ASSERT_EQ(buffer_->Resize(4), 0u);
  std::memcpy(buffer_->GetData(), "abcd", 4);
  ASSERT_EQ(buffer_->Resize(0), 0u);
  EXPECT_EQ(buffer_->GetSize(), 0u);
  EXPECT_NE(buffer_->GetData(), nullptr);
}

TEST_F(BufferTest, WithoutMemoryAResizeGives22AndChangesNothing) {
  StarveGenHeap();
  EXPECT_EQ(buffer_->Resize(16), 22u);
  EXPECT_EQ(buffer_->GetData(), nullptr);
  EXPECT_EQ(buffer_->GetSize(), 0u);
  Platform::HeapFaults::Reset();

  ASSERT_EQ(buffer_->Resize(4), 0u);
  std::memcpy(buffer_->GetData(), "kept", 4);
  uint8_t* const block = buffer_->GetData();
  StarveGenHeap();
  // The sizes cover zero, a shrink, the present size and a growth. Even the present size of 4 goes
  // to the heap and gives 22, and the old pointer, size and bytes must survive each time.
  for (uint64_t size : {0ull, 2ull, 4ull, 1ull << 20}) {
    EXPECT_EQ(buffer_->Resize(size), 22u) << size;
    EXPECT_EQ(buffer_->GetData(), block);
    EXPECT_EQ(buffer_->GetSize(), 4u);
  }
  Platform::HeapFaults::Reset();
  EXPECT_EQ(std::memcmp(buffer_->GetData(), "kept", 4), 0);
  EXPECT_EQ(GenHeapSize(block), 4);
}

TEST_F(BufferTest, TheLastReleaseGivesTheBlockBack) {
  ASSERT_EQ(buffer_->Resize(64), 0u);
  const void* block = buffer_->GetData();
  ASSERT_EQ(GenHeapSize(block), 64);
  // The query adds a reference, so two are held and the first Release returns 1.
  auto* queried = Z::QueryInterface<IBuffer>(object_);
  ASSERT_EQ(queried, buffer_);
  EXPECT_EQ(queried->Release(), 1u);
  EXPECT_EQ(buffer_->Release(), 0u);
  object_ = nullptr;
  // The pointer is only compared with the addresses the heap reports, never read, so using it
  // after the release is sound.
  EXPECT_EQ(GenHeapSize(block), -1);
}

// Components that make buffers by class id find the class in the registry.
TEST(BufferClass, IsMadeByClassId) {
  const int32_t live = Z::LiveObjectBytes();
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Util.Buffer");
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.Util.Buffer");
  auto* buffer = Z::QueryInterface<IBuffer>(object);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Resize(3), 0u);
  EXPECT_EQ(buffer->GetSize(), 3u);
  // The object and its queried interface each hold one reference, so the object goes only with the
  // second Release.
  EXPECT_EQ(buffer->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

// Without room for the object the factory answers null.
TEST(BufferClass, FactoryWithoutMemoryGivesNull) {
  const int32_t live = Z::LiveObjectBytes();
  // This starves the object heap instead of GENHEAP, so the object itself cannot be made. The
  // faults are lifted before the checks, so none can outlast the test.
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Z::ZMem::Heap(Z::ZMem::kObjMgr).heap; });
  Z::IObject* object = Buffer::Create(nullptr);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

}  // namespace
