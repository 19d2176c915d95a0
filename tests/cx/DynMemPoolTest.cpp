/*
 * Checks DynMemPool's growth, its size limit, the hand-over of its block and its behaviour when
 * allocation fails. Size and capacity are followed separately: a resize within the capacity keeps
 * the block, and one beyond it reallocates with the contents kept. Refused calls must leave block,
 * size and capacity as they were. The fault cases use a fixture that makes allocations fail from
 * FailAll until Heal.
 */
#include "cx/DynMemPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/ProcessHeapFaults.h"

namespace CX::Util {
namespace {

TEST(DynMemPool, GrowsByHalfItsCapacityAndNeverShrinks) {
  DynMemPool pool;
  EXPECT_EQ(pool.GetData(), nullptr);
  EXPECT_EQ(pool.GetMaxSize(), ~uint64_t{0});
  ASSERT_EQ(pool.Resize(0).code, 0u);  // nothing to allocate yet
  EXPECT_EQ(pool.GetData(), nullptr);

  struct Step {
    uint64_t size;
    uint64_t capacity;
  };
  // The first allocation is exact; later ones take at least half again.
  for (const Step& step : {Step{100, 100}, Step{101, 150}, Step{150, 150}, Step{40, 150}, Step{151, 225},
                           Step{1000, 1000}, Step{0, 1000}}) {
    // Each step builds on the one before: 101 exceeds 100 and gives 100 + 50 = 150, 151 gives 150
    // + 75 = 225, and 1000 is more than half again of 225, so it is taken exactly.
    ASSERT_EQ(pool.Resize(step.size).code, 0u) << step.size;
    EXPECT_EQ(pool.GetSize(), step.size);
    EXPECT_EQ(pool.GetCapacity(), step.capacity) << step.size;
    EXPECT_NE(pool.GetData(), nullptr);
  }
}

TEST(DynMemPool, KeepsContentsWhenItReallocatesOrShrinks) {
  DynMemPool pool;
  ASSERT_EQ(pool.Append("abcdef", 6).code, 0u);
  ASSERT_EQ(pool.Resize(3).code, 0u);
  const uint8_t* before = pool.GetData();
  ASSERT_EQ(pool.Resize(6).code, 0u);
  EXPECT_EQ(pool.GetData(), before);  // within the capacity: same block
  for (int i = 0; i < 200; ++i) ASSERT_EQ(pool.Append("0123456789", 10).code, 0u);
  // 6 + 200 * 10 = 2006, so the last ten-byte piece starts at 1996.
  EXPECT_EQ(pool.GetSize(), 2006u);
  const std::string data(reinterpret_cast<const char*>(pool.GetData()), pool.GetSize());
  EXPECT_EQ(data.substr(0, 16), "abcdef0123456789");
  EXPECT_EQ(data.substr(1996), "0123456789");
  ASSERT_EQ(pool.Grow(4).code, 0u);
  EXPECT_EQ(pool.GetSize(), 2010u);
  ASSERT_EQ(pool.Append(nullptr, 0).code, 0u);
  EXPECT_EQ(pool.GetSize(), 2010u);
}

TEST(DynMemPool, MaximumBoundsTheSizeNotTheCapacity) {
  DynMemPool pool(100);
  ASSERT_EQ(pool.Resize(80).code, 0u);
  ASSERT_EQ(pool.Resize(100).code, 0u);
  // Half again of 80 is 120, and the capacity keeps that value although the maximum is 100.
  EXPECT_EQ(pool.GetCapacity(), 120u);
  // Within the capacity but above the maximum still fails: the size may never pass it.
  for (uint64_t size : {uint64_t{101}, uint64_t{1} << 40}) {
    const Result r = pool.Resize(size);
    EXPECT_EQ(r.code, 7u);
    EXPECT_STREQ(r.message, "Dynamic mem pool max size will be exceeded");
    EXPECT_EQ(pool.GetSize(), 100u);
    EXPECT_EQ(pool.GetCapacity(), 120u);
  }
  // A failed append changes nothing, the copy included.
  ASSERT_EQ(pool.Resize(98).code, 0u);
  pool.GetData()[97] = 'z';
  EXPECT_EQ(pool.Append("abc", 3).code, 7u);
  EXPECT_EQ(pool.GetSize(), 98u);
  EXPECT_EQ(pool.GetData()[97], 'z');
  // 98 + 3 = 101, one past the maximum, so Grow is held to the same limit as Resize.
  EXPECT_EQ(pool.Grow(3).code, 7u);
}

TEST(DynMemPool, DetachedBlockOutlivesThePool) {
  uint8_t* block = nullptr;
  {
    DynMemPool pool;
    // Five bytes take in the terminating zero, which the string comparison after the pool is gone
    // relies on.
    ASSERT_EQ(pool.Append("kept", 5).code, 0u);
    block = pool.GetData();
    ASSERT_EQ(pool.Detach().code, 0u);
    EXPECT_EQ(pool.GetData(), nullptr);
    EXPECT_EQ(pool.GetSize(), 0u);
    EXPECT_EQ(pool.GetCapacity(), 0u);
    // The pool starts afresh with a new block.
    ASSERT_EQ(pool.Append("new", 3).code, 0u);
    EXPECT_NE(pool.GetData(), block);
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(block), "kept");
  DynMemPool other;
  // The block is freed through a pool that never held it, so Free must not depend on the pool's
  // own block.
  EXPECT_EQ(other.Free(block).code, 0u);
  EXPECT_EQ(other.Free(nullptr).code, 0u);
}

using DynMemPoolFaults = TestSupport::ProcessHeapFaults;

TEST_F(DynMemPoolFaults, FailedAllocationChangesNothing) {
  DynMemPool pool;
  FailAll();
  Result r = pool.Resize(10);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate memory");
  EXPECT_EQ(pool.GetData(), nullptr);
  EXPECT_EQ(pool.GetCapacity(), 0u);
  Heal();
  ASSERT_EQ(pool.Append("abcdef", 6).code, 0u);
  const uint8_t* block = pool.GetData();
  FailAll();
  r = pool.Append(std::string(100, 'x').data(), 100);  // a reallocation this time
  EXPECT_EQ(r.code, 22u);
  EXPECT_EQ(pool.GetData(), block);
  EXPECT_EQ(pool.GetSize(), 6u);
  EXPECT_EQ(pool.GetCapacity(), 6u);
  EXPECT_EQ(std::memcmp(pool.GetData(), "abcdef", 6), 0);
  // Within the capacity nothing is allocated.
  ASSERT_EQ(pool.Resize(2).code, 0u);
  // Faults are still switched on here, so a resize that tried to allocate would fail.
  ASSERT_EQ(pool.Resize(6).code, 0u);
  EXPECT_EQ(Injected(), 1u);  // only the reallocation since Heal
}

}  // namespace
}  // namespace CX::Util
