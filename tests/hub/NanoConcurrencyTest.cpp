/*
 * Runs many threads against one environment and one shared object, then compares the statistics
 * with totals worked out by hand. Each thread allocates, reallocates and frees its own blocks
 * while it takes and drops references to the shared object. The snapshot is taken after the
 * threads are done, while the shared object is still alive.
 */
#include <gtest/gtest.h>

#include "hub/NanoEnvironment.h"
#include "hub/NanoObject.h"
#include "tests/support/RunTogether.h"

namespace {

using Z::Nano::Environment;

constexpr int kThreads = 8;
constexpr uint64_t kRounds = 2000;

class Shared : public Z::Nano::Object<Shared> {
 public:
  explicit Shared(Environment* env) : Object(env) {}
};

// One environment used by many threads at once, as the rule provider's is: every counter ends
// exact, and the peaks stay within what the threads could have held together.
TEST(NanoConcurrency, StatisticsOfASharedEnvironmentStayExact) {
  Environment* env = Environment::Create();
  ASSERT_NE(env, nullptr);
  Shared* shared = Z::Nano::New<Shared>(env);
  ASSERT_NE(shared, nullptr);
  TestSupport::RunTogether(kThreads, [&](int t) {
    const uint64_t size = 8 + 8 * static_cast<uint64_t>(t);
    for (uint64_t i = 0; i < kRounds; ++i) {
      shared->AddRef();
      void* block = Z::Nano::Alloc(env, size);
      block = Z::Nano::Realloc(env, block, 2 * size);
      Z::Nano::Free(env, block);
      shared->Release();
    }
  });

  const Z::Nano::Statistics s = env->Snapshot();
  uint64_t bytes = 0;
  // A round counts size for the allocation and 2 * size for the reallocation, so 3 * size in all.
  for (int t = 0; t < kThreads; ++t) bytes += kRounds * 3 * (8 + 8 * static_cast<uint64_t>(t));
  EXPECT_EQ(s.allocations, 1 + 2 * kRounds * kThreads);
  EXPECT_EQ(s.bytesAllocated, sizeof(Shared) + bytes);
  EXPECT_EQ(s.liveBlocks, 1u) << "only the shared object";
  EXPECT_EQ(s.liveBytes, sizeof(Shared));
  EXPECT_LE(s.peakBlocks, 1u + kThreads);
  // The bound is every thread's larger block at once: the sizes 8 to 64 add up to 288, doubled to
  // 576.
  EXPECT_LE(s.peakBytes, sizeof(Shared) + 2 * bytes / (3 * kRounds));
  EXPECT_EQ(s.largest, 2 * (8 + 8 * (kThreads - 1)));
  EXPECT_EQ(shared->Release(), 0u);
  EXPECT_EQ(env->Snapshot().liveBlocks, 0u);
  Environment::Destroy(env);
}

}  // namespace
