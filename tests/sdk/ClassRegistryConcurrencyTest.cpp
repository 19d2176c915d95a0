#include "sdk/ClassRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ObjectBlock.h"
#include "support/Latch.h"
#include "tests/sdk/TestObjects.h"

namespace {

// Any number of threads create through the registry while another keeps registering.
TEST(ClassRegistryConcurrency, CreatesWhileClassesRegister) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  const int32_t live = Z::LiveObjectBytes();
  Z::SDK::ClassRegistry registry;
  ASSERT_EQ(registry.Register("Z.Test.Plain", &ZTest::Plain::Factory), 0u);
  TestSupport::Latch start(kThreads + 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        Z::IObject* object = registry.Create("Z.Test.Plain");
        if (object == nullptr || object->Release() != 0) wrong.fetch_add(1);
        const uint64_t count = registry.GetCount();
        if (count == 0 || registry.GetName(count - 1) == nullptr) wrong.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int round = 0; round < 500; ++round) {
      registry.Register(("Z.Test.Class" + std::to_string(round)).c_str(), &ZTest::Inner::Factory);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(registry.GetCount(), 501u);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

}  // namespace
