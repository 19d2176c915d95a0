#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/Exports.h"
#include "sdk/IObject.h"
#include "sdk/IProfilerTime.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/support/Latch.h"

namespace {

constexpr const char* kTime = "Z.Profiler.Time";

// Many threads take and drop the singleton so that its count keeps reaching 0 while others ask
// for it. Whoever holds a reference must get that same object from the entry, and every object
// handed out must be alive; the sanitizer builds see any use of one that is gone.
TEST(ExportsConcurrency, SingletonReleasedToZeroIsNeverHandedOutDead) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  const int32_t live = Z::LiveObjectBytes();
  TestSupport::Latch start(kThreads);
  std::atomic<int> nulls{0};
  std::atomic<int> strangers{0};
  std::atomic<int> deadAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        Z::IObject* held = Z_GetObject(kTime);
        if (held == nullptr) {
          nulls.fetch_add(1);
          continue;
        }
        Z::IObject* again = Z_GetObject(kTime);
        if (again != held) strangers.fetch_add(1);
        auto* time = Z::QueryInterface<Z::Profiler::ITime>(held);
        if (time == nullptr || time->Fetch1(nullptr, nullptr) != 20) deadAnswers.fetch_add(1);
        if (time != nullptr) time->Release();
        if (again != nullptr) again->Release();
        held->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(nulls.load(), 0);
  EXPECT_EQ(strangers.load(), 0);
  EXPECT_EQ(deadAnswers.load(), 0);
  EXPECT_EQ(Z::LiveObjectBytes(), live);

  // The slot was left empty: the next request makes a new object, counted once.
  Z::IObject* last = Z_GetObject(kTime);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->AddRef(), 2u);
  last->Release();
  EXPECT_EQ(last->Release(), 0u);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

// Two callers asking at once receive the same object.
TEST(ExportsConcurrency, SimultaneousFirstRequestsShareOneObject) {
  constexpr int kThreads = 8;
  const int32_t live = Z::LiveObjectBytes();
  for (int round = 0; round < 200; ++round) {
    TestSupport::Latch start(kThreads);
    std::vector<Z::IObject*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = Z_GetObject(kTime);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (Z::IObject* object : got) EXPECT_EQ(object, got[0]);
    for (Z::IObject* object : got) object->Release();
    ASSERT_EQ(Z::LiveObjectBytes(), live);
  }
}

}  // namespace
