#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"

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
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int t) {
    const std::vector<Z::SDK::PluginEntry> entries = Named({kA, kB});
    for (int round = 0; round < kRounds; ++round) {
      if (!checks.Check(sdk->StartList(entries.data(), entries.size()) == 0, "StartList")) continue;
      // Another host's counted stop must not show this one a stopping SDK.
      checks.Check(sdk->IsStarted(), "IsStarted after the own start");
      checks.Check(internal->GetState() == 2, "state started after the own start");
      if ((round + t) % 3 == 0) {
        // An external plug-in call meanwhile sees a started SDK.
        checks.Check(sdk->RemoveExternalPlugin("Z.Test.None") == 3, "RemoveExternalPlugin finds a started SDK");
      }
      checks.Check(sdk->Stop() == 0, "Stop");
    }
  });
  EXPECT_EQ(checks.Summary(), "");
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
