/*
 * Six threads leave a latch together and race the setters of one shared log configuration, in
 * sixty trials. After each race a single line is logged, and the number of copies the debugger
 * capture holds shows how many debugger outputs the logger was left with.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cx/Logger.h"
#include "platform/DebugOutput.h"
#include "sdk/Exports.h"
#include "sdk/ILogConfig.h"
#include "sdk/QueryInterface.h"
#include "tests/support/Latch.h"
#include "tests/sdk/LogConfigSupport.h"

namespace {

// Hosts' threads that reconfigure at once never leave the logger with the outputs of two
// applications: after each race a line reaches the debugger once.
TEST(LogConfigConcurrency, SettersRacingLeaveOneSetOfOutputs) {
  constexpr int kThreads = 6;
  constexpr int kTrials = 60;
  ZTest::TestRegistry registry;
  Platform::DebugOutputCapture debugger;
  Z::IObject* object = Z_GetObject("Z.SDK.LogConfig");
  ASSERT_NE(object, nullptr);
  auto* config = Z::QueryInterface<Z::SDK::ILogConfig>(object);
  ASSERT_NE(config, nullptr);
  CX::Log::Logger& logger = CX::Log::Logger::Instance();

  for (int trial = 0; trial < kTrials; ++trial) {
    TestSupport::Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        config->SetOutput(1);
        // Each thread sets a different level from 0 to 5, so the level left by the race depends on
        // timing; the test sets its own before it logs.
        config->SetLevel(static_cast<uint32_t>(t));
        (void)config->GetOutput();
        config->SetOutput(1);
      });
    }
    for (std::thread& thread : threads) thread.join();

    // Drops whatever the race itself wrote, so that only the counted line remains.
    debugger.Clear();
    logger.level = CX::Log::kDebug;
    EXPECT_EQ(logger.Log(CX::Log::kError, "LogConfigTest", "{1}", "counted").code, 0u);
    ASSERT_EQ(debugger.Lines().size(), 1u) << "trial " << trial;
  }

  config->Release();
  // The interface pointer went first, so this is the last reference and must answer 0.
  EXPECT_EQ(object->Release(), 0u);
  logger.level = CX::Log::kInformation;
}

}  // namespace
