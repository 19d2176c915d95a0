/*
 * Fills arrays up to their limit and checks how the capacity grows, what a full array answers and
 * what a refused allocation leaves behind. The template numbers are the first capacity and the
 * largest count. Append either hands out a slot to write or copies an element in, and returns 7 at
 * the limit or 22 without memory. The array lives in an environment, and its last Release must
 * return the elements too, which TearDown checks through the live block count.
 */
#include "hub/NanoDynArray.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"

namespace {

using Z::Nano::Environment;

struct Entry {
  uint64_t key;
  uint32_t value;
};

class NanoDynArray : public testing::Test {
 protected:
  void SetUp() override { env_ = Environment::Create(); }
  void TearDown() override {
    Platform::HeapFaults::Reset();
    EXPECT_EQ(env_->Snapshot().liveBlocks, 0u) << "the array freed its elements";
    Environment::Destroy(env_);
  }
  Environment* env_ = nullptr;
};

// The limit the policy writer's arrays use, with byte elements so the test stays quick.
TEST_F(NanoDynArray, DoublesToHalfTheLimitThenGrowsByOneUpToIt) {
  using Array = Z::Nano::Util::DynArray<uint8_t, 10, 100000>;
  Array* array = Array::Create(env_);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->Capacity(), 0u);
  std::vector<uint64_t> capacities;
  for (uint64_t i = 0; i < 100000; ++i) {
    uint8_t* slot = nullptr;
    ASSERT_EQ(array->Append(&slot), 0u) << i;
    *slot = static_cast<uint8_t>(i);
    // Records a capacity only when it changes, so the vector lists the growth steps in order.
    if (capacities.empty() || capacities.back() != array->Capacity()) capacities.push_back(array->Capacity());
  }
  const std::vector<uint64_t> doubling = {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 20480, 40960, 81920};
  ASSERT_GE(capacities.size(), doubling.size() + 2);
  EXPECT_EQ(std::vector<uint64_t>(capacities.begin(), capacities.begin() + doubling.size()), doubling);
  // 40960 is below half the limit, 50000, and still doubles. 81920 is past it, so the next step
  // adds one.
  EXPECT_EQ(capacities[doubling.size()], 81921u);
  EXPECT_EQ(capacities.back(), 100000u);
  // 14 doubled sizes and 18080 single steps make 18094 entries.
  EXPECT_EQ(capacities.size(), doubling.size() + (100000 - 81920));

  EXPECT_EQ(array->Count(), 100000u);
  uint8_t* slot = nullptr;
  EXPECT_EQ(array->Append(&slot), 7u) << "the 100001st element";
  EXPECT_EQ(array->Count(), 100000u);
  EXPECT_EQ((*array)[99999], static_cast<uint8_t>(99999));
  EXPECT_EQ((*array)[12345], static_cast<uint8_t>(12345));
  EXPECT_EQ(array->Release(), 0u);
}

TEST_F(NanoDynArray, KeepsElementsAcrossGrowthAndRefusesWithoutMemory) {
  using Array = Z::Nano::Util::DynArray<Entry, 2, 7>;
  Array* array = Array::Create(env_);
  ASSERT_NE(array, nullptr);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(array->Append(Entry{i * 10ull, i}), 0u);
  EXPECT_EQ(array->Capacity(), 4u) << "2 doubled; 4 is half the limit or more from here";

  const void* heap = Z::ZMem::Heap(Z::ZMem::kNano).heap;
  ASSERT_EQ(array->Append(Entry{30, 3}), 0u) << "fits without growing";
  // Matching on the heap handle refuses the array's memory but leaves the test framework's own
  // allocations alone.
  Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  // The fifth element needs a larger buffer. The refusal must leave count and capacity as they
  // were, so that appending can go on later.
  EXPECT_EQ(array->Append(Entry{40, 4}), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(array->Count(), 4u);
  EXPECT_EQ(array->Capacity(), 4u);

  for (uint32_t i = 4; i < 7; ++i) ASSERT_EQ(array->Append(Entry{i * 10ull, i}), 0u);
  EXPECT_EQ(array->Capacity(), 7u);
  EXPECT_EQ(array->Append(Entry{70, 7}), 7u);
  uint32_t sum = 0;
  for (const Entry& e : *array) {
    EXPECT_EQ(e.key, e.value * 10ull);
    sum += e.value;
  }
  // 0 + 1 + ... + 6, so no element was lost or doubled while the buffer grew from 2 to 7.
  EXPECT_EQ(sum, 21u);
  array->Release();
}

}  // namespace
