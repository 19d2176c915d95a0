/*
 * Exercises heap creation, allocation, resizing, walking, locking and destruction from one thread,
 * together with injected failures. Most tests work on a private heap that a fixture makes
 * beforehand and destroys afterwards, so blocks they leave allocated go with it. Where a test sets
 * the last error to zero before a call that should fail, the code read next must come from that
 * call. Fault settings are reached through static calls rather than through a heap, so the fixture
 * clears them on both sides of a test. The process heap also has a test without the fixture.
 */
#include "platform/Heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "platform/HeapFaults.h"
#include "platform/LastError.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

// Every busy block a walk yields, address to size.
std::map<void*, uint32_t> WalkAll(HANDLE heap) {
  std::map<void*, uint32_t> seen;
  // A zeroed entry starts a walk from the beginning; later calls use the same entry to find their
  // place.
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) {
    EXPECT_EQ(entry.flags & kProcessHeapEntryBusy, kProcessHeapEntryBusy);
    EXPECT_TRUE(seen.emplace(entry.data, entry.size).second) << "block shown twice";
  }
  // HeapWalk returns false both at the end and on failure, so the last error is what tells a
  // complete walk from a broken one.
  EXPECT_EQ(GetLastError(), kErrorNoMoreItems);
  return seen;
}

// Gives each test an empty growable heap and no pending faults. A test that locks heap_ must
// release it fully, or the destroy in TearDown is refused.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before HeapCreate, since a leftover creation fault could make that call fail.
    HeapFaults::Reset();
    heap_ = HeapCreate(0, 0, 0);
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    HeapFaults::Reset();
    // Still null when creation failed in SetUp, as TearDown runs even after a fatal failure there.
    if (heap_ != nullptr) {
      EXPECT_TRUE(HeapDestroy(heap_));
    }
  }

  HANDLE heap_ = nullptr;
};

TEST_F(HeapTest, BlocksAreAlignedAndSizedExactly) {
  // Size 0 must still give a real block that reports size 0; 15, 16 and 17 straddle the 16-byte
  // alignment, so a size rounded up to it would show.
  for (size_t size : {0, 1, 3, 15, 16, 17, 100, 4095, 65537}) {
    SCOPED_TRACE(size);
    void* block = HeapAlloc(heap_, 0, size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(HeapSize(heap_, 0, block), size);
    std::memset(block, 0xAB, size);  // the whole size is usable (ASan checks the edge)
    EXPECT_TRUE(HeapFree(heap_, 0, block));
  }
}

TEST_F(HeapTest, ZeroMemoryClearsTheBlock) {
  // Dirty memory first so that a reused chunk would show through.
  void* dirty = HeapAlloc(heap_, 0, 256);
  std::memset(dirty, 0xFF, 256);
  ASSERT_TRUE(HeapFree(heap_, 0, dirty));
  auto* block = static_cast<uint8_t*>(HeapAlloc(heap_, kHeapZeroMemory | kHeapNoSerialize, 256));
  ASSERT_NE(block, nullptr);
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(block[i], 0) << i;
  HeapFree(heap_, 0, block);
}

TEST_F(HeapTest, WalkSeesExactlyTheLiveBlocks) {
  EXPECT_TRUE(WalkAll(heap_).empty());
  std::map<void*, uint32_t> live;
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < 20; ++i) blocks.push_back(HeapAlloc(heap_, 0, 10 + i));
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Frees indices 0, 3, 6 up to 18, seven of the twenty, which leaves holes among the thirteen
    // live blocks. Sizes run from 10 to 29, all different, so a walk that pairs an address with
    // the wrong size fails the comparison.
    if (i % 3 == 0) {
      ASSERT_TRUE(HeapFree(heap_, 0, blocks[i]));
    } else {
      live[blocks[i]] = static_cast<uint32_t>(10 + i);
    }
  }
  EXPECT_EQ(WalkAll(heap_), live);
}

TEST_F(HeapTest, WalkKeepsItsPlaceWhenBlocksChangeBetweenSteps) {
  ZSDK_SKIP_ON_WINDOWS("the system's heap walk goes in address order and may show freed blocks' places anew");
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(HeapAlloc(heap_, 0, 8));
  std::vector<void*> extras;  // enough changes to run past what a heap remembers
  for (int i = 0; i < 100; ++i) extras.push_back(HeapAlloc(heap_, 0, 8));
  PROCESS_HEAP_ENTRY entry{};
  ASSERT_TRUE(HeapWalk(heap_, &entry));
  ASSERT_EQ(entry.data, blocks[0]);
  // A change elsewhere: the walk goes on from its block.
  ASSERT_TRUE(HeapFree(heap_, 0, blocks[2]));
  ASSERT_TRUE(HeapWalk(heap_, &entry));
  ASSERT_EQ(entry.data, blocks[1]);
  // Free the block the walk stands on and the next one, grow a later one (it moves), add one.
  ASSERT_TRUE(HeapFree(heap_, 0, blocks[1]));
  ASSERT_TRUE(HeapFree(heap_, 0, blocks[3]));
  blocks[5] = HeapReAlloc(heap_, 0, blocks[5], 5000);
  ASSERT_NE(blocks[5], nullptr);
  void* added = HeapAlloc(heap_, 0, 8);
  ASSERT_TRUE(HeapWalk(heap_, &entry));
  // The walk stood on blocks[1], now freed, and blocks[2] and blocks[3] are gone too, so blocks[4]
  // is the next live one in creation order.
  EXPECT_EQ(entry.data, blocks[4]);
  // Many changes elsewhere.
  for (void* extra : extras) ASSERT_TRUE(HeapFree(heap_, 0, extra));
  std::vector<void*> rest;
  while (HeapWalk(heap_, &entry)) rest.push_back(entry.data);
  // The grown block keeps its old place ahead of blocks[6] although it was reallocated, while the
  // new block comes last. The extras, made between blocks[7] and added, were all freed before the
  // walk reached them.
  EXPECT_EQ(rest, (std::vector<void*>{blocks[5], blocks[6], blocks[7], added}));
}

TEST_F(HeapTest, ReAllocKeepsContents) {
  auto* block = static_cast<uint8_t*>(HeapAlloc(heap_, 0, 100));
  for (int i = 0; i < 100; ++i) block[i] = static_cast<uint8_t>(i);
  // The zero flag applies to the added bytes, 100 to 9999; the first 100 must survive. Once this
  // succeeds, block must not be used again.
  auto* grown = static_cast<uint8_t*>(HeapReAlloc(heap_, kHeapZeroMemory, block, 10000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(HeapSize(heap_, 0, grown), 10000u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], i);
  for (int i = 100; i < 10000; ++i) ASSERT_EQ(grown[i], 0) << i;
  auto* shrunk = static_cast<uint8_t*>(HeapReAlloc(heap_, 0, grown, 40));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(HeapSize(heap_, 0, shrunk), 40u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(shrunk[i], i);
  // One entry means that neither resize left its old block behind in the heap.
  EXPECT_EQ(WalkAll(heap_), (std::map<void*, uint32_t>{{shrunk, 40}}));
  HeapFree(heap_, 0, shrunk);
}

TEST_F(HeapTest, BlocksOfAnotherHeapAreRefused) {
  HANDLE other = HeapCreate(0, 0, 0);
  void* foreign = HeapAlloc(other, 0, 32);
  SetLastError(0);
  EXPECT_FALSE(HeapFree(heap_, 0, foreign));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // HeapSize reports failure as the largest size_t, because 0 is a valid size.
  EXPECT_EQ(HeapSize(heap_, 0, foreign), static_cast<size_t>(-1));
  EXPECT_EQ(HeapReAlloc(heap_, 0, foreign, 64), nullptr);
  EXPECT_EQ(HeapSize(other, 0, foreign), 32u);  // still live on its own heap
  // Freeing null counts as success, unlike HeapReAlloc or HeapSize on null, which fail with an
  // invalid parameter.
  EXPECT_TRUE(HeapFree(heap_, 0, nullptr));
  EXPECT_TRUE(HeapDestroy(other));
}

TEST_F(HeapTest, BadArgumentsGiveWindowsErrors) {
  ZSDK_SKIP_ON_WINDOWS("a block foreign to a system heap corrupts it instead of failing the call");
  alignas(64) uint64_t local[8] = {};  // memory that is no heap
  HANDLE heap = heap_;
  struct Case {
    const char* what;
    // Results are turned into a plain success flag, since the calls signal failure differently:
    // null, false or the largest size_t.
    std::function<bool()> call;  // true when the call succeeded
    uint32_t error;
  };
  const Case cases[] = {
      {"unknown alloc flag", [&] { return HeapAlloc(heap, 0x4, 8) != nullptr; }, kErrorInvalidParameter},
      {"alloc on a non-heap", [&] { return HeapAlloc(local, 0, 8) != nullptr; }, kErrorInvalidHandle},
      {"alloc on null", [&] { return HeapAlloc(nullptr, 0, 8) != nullptr; }, kErrorInvalidHandle},
      {"unknown create option", [&] { return HeapCreate(0x4, 0, 0) != nullptr; }, kErrorInvalidParameter},
      {"initial above maximum", [&] { return HeapCreate(0, 4096, 1024) != nullptr; }, kErrorInvalidParameter},
      {"realloc of null", [&] { return HeapReAlloc(heap, 0, nullptr, 8) != nullptr; }, kErrorInvalidParameter},
      {"size of null", [&] { return HeapSize(heap, 0, nullptr) != static_cast<size_t>(-1); }, kErrorInvalidParameter},
      {"walk without entry", [&] { return HeapWalk(heap, nullptr); }, kErrorInvalidParameter},
      {"unlock not held", [&] { return HeapUnlock(heap); }, kErrorNotOwner},
      {"destroy process heap", [&] { return HeapDestroy(GetProcessHeap()); }, kErrorInvalidParameter},
      {"destroy non-heap", [&] { return HeapDestroy(local); }, kErrorInvalidHandle},
      {"huge block", [&] { return HeapAlloc(heap, 0, size_t{1} << 41) != nullptr; }, kErrorNotEnoughMemory},
      {"huge process block", [&] { return HeapAlloc(GetProcessHeap(), 0, size_t{1} << 41) != nullptr; },
       kErrorNotEnoughMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neighbouring cases often expect the same code, so without this reset a call that set no
    // error could pass on the previous case's value.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(HeapTest, DestroyFreesWhatIsLeftAndFailsTheSecondTime) {
  ZSDK_SKIP_ON_WINDOWS("destroying a system heap twice faults instead of failing");
  // A heap of its own, because TearDown expects its destroy of heap_ to succeed and would fail on
  // one already destroyed.
  HANDLE heap = HeapCreate(0, 0, 0);
  for (int i = 0; i < 100; ++i) ASSERT_NE(HeapAlloc(heap, 0, 1000), nullptr);  // LSan reports them if destroy keeps them
  EXPECT_TRUE(HeapDestroy(heap));
  SetLastError(0);
  EXPECT_FALSE(HeapDestroy(heap));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(HeapTest, DestroyRefusesAHeapThisThreadHolds) {
  ZSDK_SKIP_ON_WINDOWS("the system destroys a heap that the calling thread holds locked");
  ASSERT_TRUE(HeapLock(heap_));
  ASSERT_TRUE(HeapLock(heap_));  // nested
  EXPECT_FALSE(HeapDestroy(heap_));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // Also shows that the refused destroy left the heap working.
  void* block = HeapAlloc(heap_, 0, 8);  // the holder itself may still use the heap
  EXPECT_EQ(WalkAll(heap_).size(), 1u);
  EXPECT_TRUE(HeapFree(heap_, 0, block));
  EXPECT_TRUE(HeapUnlock(heap_));
  EXPECT_TRUE(HeapUnlock(heap_));
  // Two locks take two unlocks; the third finds no hold left and fails.
  EXPECT_FALSE(HeapUnlock(heap_));
}

TEST_F(HeapTest, FixedHeapRefusesWhatExceedsItsMaximum) {
  ZSDK_SKIP_ON_WINDOWS("the system rounds a fixed heap's maximum up to whole pages");
  HANDLE fixed = HeapCreate(0, 0, 1000);
  void* a = HeapAlloc(fixed, 0, 600);
  ASSERT_NE(a, nullptr);
  SetLastError(0);
  // 600 + 401 is 1001, one byte over the maximum of 1000, whereas the 400 asked for below fills it
  // exactly. The limit therefore counts requested bytes, with no overhead added.
  EXPECT_EQ(HeapAlloc(fixed, 0, 401), nullptr);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  EXPECT_EQ(HeapReAlloc(fixed, 0, a, 1001), nullptr);
  EXPECT_EQ(HeapSize(fixed, 0, a), 600u);  // the failed growth left the block alone
  void* b = HeapAlloc(fixed, 0, 400);
  EXPECT_NE(b, nullptr);
  ASSERT_TRUE(HeapFree(fixed, 0, a));
  // Fits only if the free gave its 600 bytes back, since b still takes 400.
  EXPECT_NE(HeapAlloc(fixed, 0, 600), nullptr);
  EXPECT_TRUE(HeapDestroy(fixed));
}

TEST_F(HeapTest, CreateFailsAtTheChosenIndex) {
  // The index is zero-based and counts from this call, so the heap made in SetUp is not included:
  // creations 0 to 3 succeed, the fifth fails and the sixth succeeds.
  HeapFaults::FailCreateAt(4);
  std::vector<HANDLE> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(HeapCreate(0, 0, 0));
    ASSERT_NE(made.back(), nullptr) << i;
  }
  SetLastError(0);
  EXPECT_EQ(HeapCreate(0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  HANDLE after = HeapCreate(0, 0, 0);  // one failure only
  EXPECT_NE(after, nullptr);
  made.push_back(after);
  EXPECT_EQ(HeapFaults::Injected(), 1u);
  for (HANDLE heap : made) EXPECT_TRUE(HeapDestroy(heap));
}

TEST_F(HeapTest, CountedAllocationFaultsFailTheChosenCalls) {
  void* keep = HeapAlloc(heap_, 0, 16);
  // Lets two calls pass, then fails two. Counting starts here, so keep is not included, and frees
  // do not count: calls 0 and 1 succeed, 2 and 3 fail, and the allocation after them succeeds
  // again.
  HeapFaults::FailAllocations(2, 2);
  std::vector<bool> results;
  for (int i = 0; i < 3; ++i) {
    void* block = HeapAlloc(heap_, 0, 16);
    results.push_back(block != nullptr);
    if (block) HeapFree(heap_, 0, block);
  }
  // The fourth counted call is a reallocation: it fails and keeps the block.
  EXPECT_EQ(HeapReAlloc(heap_, 0, keep, 4096), nullptr);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  EXPECT_EQ(HeapSize(heap_, 0, keep), 16u);
  EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
  EXPECT_NE(HeapAlloc(heap_, 0, 16), nullptr);
  EXPECT_EQ(HeapFaults::Injected(), 2u);
}

TEST_F(HeapTest, PredicateFaultsChooseByHeapAndSize) {
  HANDLE target = heap_;
  // Both conditions must hold; the allocations below miss by size or by heap, so one fault is
  // counted in the end.
  HeapFaults::FailAllocationsWhen([target](HANDLE heap, size_t bytes) {
    return heap == target && bytes == 777;
  });
  HANDLE other = HeapCreate(0, 0, 0);
  EXPECT_EQ(HeapAlloc(heap_, 0, 777), nullptr);
  EXPECT_NE(HeapAlloc(heap_, 0, 778), nullptr);
  EXPECT_NE(HeapAlloc(other, 0, 777), nullptr);
  void* elsewhere = HeapAlloc(GetProcessHeap(), 0, 777);
  EXPECT_NE(elsewhere, nullptr);
  // Freed by hand, since the process heap cannot be destroyed to clean up after the test.
  HeapFree(GetProcessHeap(), 0, elsewhere);
  EXPECT_EQ(HeapFaults::Injected(), 1u);
  HeapDestroy(other);
}

TEST_F(HeapTest, PredicateCanTargetTheProcessHeap) {
  HeapFaults::FailAllocationsWhen([](HANDLE heap, size_t) { return heap == GetProcessHeap(); });
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  void* block = HeapAlloc(heap_, 0, 8);
  EXPECT_NE(block, nullptr);
  HeapFaults::Reset();
  // Reset clears the count as well as the predicate, so read Injected before calling it.
  EXPECT_EQ(HeapFaults::Injected(), 0u);
}

TEST(ProcessHeap, IsTheRuntimeAllocator) {
  HANDLE heap = GetProcessHeap();
  auto* block = static_cast<uint8_t*>(HeapAlloc(heap, kHeapZeroMemory, 40));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(block[i], 0);
  // Twelve characters plus the terminator, which the string comparison after the resize relies on.
  std::memcpy(block, "process heap", 13);
  // At least 40 rather than exactly 40: unlike a private heap, this one may report more than was
  // asked for.
  EXPECT_GE(HeapSize(heap, 0, block), 40u);
  auto* grown = static_cast<uint8_t*>(HeapReAlloc(heap, kHeapZeroMemory, block, 4000));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(grown), "process heap");
  for (int i = 100; i < 4000; ++i) ASSERT_EQ(grown[i], 0) << i;
  EXPECT_TRUE(HeapLock(heap));
  EXPECT_TRUE(HeapUnlock(heap));
  PROCESS_HEAP_ENTRY entry{};
  // Locking works on the process heap but walking does not: the first step fails with its own
  // error instead of no more items.
  EXPECT_FALSE(HeapWalk(heap, &entry));
  EXPECT_EQ(GetLastError(), kErrorCallNotImplemented);
  // Takes the place of HeapFree, so grown must not be passed to both.
  std::free(grown);  // interchangeable with the C runtime
}

}  // namespace
}  // namespace Platform
