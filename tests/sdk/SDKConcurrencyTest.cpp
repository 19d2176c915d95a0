#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "tests/sdk/SDKTestPlugins.h"

namespace {

using namespace ZTest;

const Z::SDK::ClassRegistration kRegisterA{kA, &PluginA::Factory};
const Z::SDK::ClassRegistration kRegisterB{kB, &PluginB::Factory};

// Hosts that start and stop at once: every start is matched by a stop, a thread that started
// sees a started SDK until it stops, and at the end nothing is left running.
TEST(SDKConcurrency, StartsAndStopsFromManyThreads) {
  Journal::Get().Clear();
  Z::SDK::ISDK* sdk = GetSDK();
  ASSERT_NE(sdk, nullptr);
  auto* internal = As<Z::SDK::ISDKInternal>(sdk);
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::atomic<int> problems{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<Z::SDK::PluginEntry> entries = Named({kA, kB});
      for (int round = 0; round < kRounds; ++round) {
        if (sdk->StartList(entries.data(), entries.size()) != 0) {
          ++problems;
          continue;
        }
        // Another host's counted stop must not show this one a stopping SDK.
        if (!sdk->IsStarted() || internal->GetState() != 2) ++problems;
        if ((round + t) % 3 == 0) {
          // An external plug-in call meanwhile sees a started SDK.
          if (sdk->RemoveExternalPlugin("Z.Test.None") != 3) ++problems;
        }
        if (sdk->Stop() != 0) ++problems;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(problems.load(), 0);
  EXPECT_FALSE(sdk->IsStarted());
  EXPECT_EQ(internal->GetState(), 0u);
  EXPECT_EQ(sdk->Stop(), 17u);
  // Every real start of A was matched by its stop.
  EXPECT_EQ(JournalLines("Z.Test.A Start").size(), JournalLines("Z.Test.A Stop").size());
  EXPECT_FALSE(JournalLines("Z.Test.A Start").empty());
  internal->Release();
  sdk->Release();
}

}  // namespace
