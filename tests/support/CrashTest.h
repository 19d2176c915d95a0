#pragma once
// Crash tests: is what a body leaves on disk sound after the process dies at any moment?
//
// Each trial forks a child that runs the body (saves in a loop, logs in a loop, writes a store in
// batches: anything that never ends by itself) and kills it with SIGKILL after a random delay.
// A second child, forked afresh from the test so that nothing of the killed process's memory
// survives, then runs the check over the files the body left. The trials of one case share
// their files, so every trial starts from what the kills before it left behind.
//
//   TestSupport::CrashTest crash("property saves");
//   crash.Run([&](const TestSupport::CrashTrial& trial) { for (;;) Save(trial.index); },
//             [&](const TestSupport::CrashTrial&) -> std::string {
//               return Sound() ? "" : "the target holds neither the old nor the new content";
//             });
//
// The body must not return: one that does fails the trial (print what went wrong to stderr
// first). The check returns "" when the files are sound, else what is wrong; the failure names
// the case, the trial, its delay and the seed. The first failing trial ends the case.
//
// From the environment:
//   ZSDK_CRASH_TRIALS  trials per case (default: the case's own, a few dozen, so that CI stays
//                      within seconds; ask for hundreds when hunting a fault)
//   ZSDK_CRASH_SEED    seed of the delays (default: drawn at random and named on failure, so a
//                      failing run can be repeated)
//
// The kill comes from a watchdog thread that the child starts beside the body, so the delay
// counts from the body's start and not from the fork; SIGKILL takes the whole process at once
// either way. Children are forked whatever death-test style the program has chosen: a forked
// child starts exactly where the test stands, so the trial loop is never run again inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "tests/support/Isolated.h"

namespace TestSupport {

// A body notes in an acknowledgement file what it knows is durable, one line per note, each
// written whole by one call, so that a kill leaves whole lines only.
inline void Acknowledge(const std::string& path, int64_t value) {
  const std::string line = std::to_string(value) + "\n";
  std::FILE* file = std::fopen(path.c_str(), "a");
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

// The last complete line of an acknowledgement file, 0 without one.
inline int64_t Acknowledged(const std::string& path) {
  std::ifstream in(path);
  int64_t acked = 0;
  for (std::string line; std::getline(in, line);) {
    if (!in.eof()) acked = std::stoll(line);
  }
  return acked;
}

// What a body and a check know of their trial.
struct CrashTrial {
  uint32_t index = 0;  // 0 for the first trial of the case
  uint32_t count = 0;  // trials of the case
  std::chrono::microseconds delay{0};
};

class CrashTest {
 public:
  using Body = std::function<void(const CrashTrial&)>;
  using Check = std::function<std::string(const CrashTrial&)>;

  // `defaultTrials` applies unless ZSDK_CRASH_TRIALS says otherwise.
  explicit CrashTest(std::string name, uint32_t defaultTrials = 30)
      : name_(std::move(name)), trials_(static_cast<uint32_t>(FromEnvironment("ZSDK_CRASH_TRIALS", defaultTrials))),
        seed_(FromEnvironment("ZSDK_CRASH_SEED", std::random_device{}() | uint64_t{std::random_device{}()} << 32)) {}

  // Delays are drawn evenly from [minimum, maximum]; the default is 0 to 20 ms.
  CrashTest& Delays(std::chrono::microseconds minimum, std::chrono::microseconds maximum) {
    minimum_ = minimum;
    maximum_ = maximum < minimum ? minimum : maximum;
    return *this;
  }

  uint32_t Trials() const { return trials_; }
  uint64_t Seed() const { return seed_; }

  // Runs every trial in turn; stops at the first failure.
  void Run(const Body& body, const Check& check) const {
#if GTEST_HAS_DEATH_TEST && defined(SIGKILL)
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    std::mt19937_64 random(seed_);
    std::uniform_int_distribution<int64_t> delays(minimum_.count(), maximum_.count());
    for (uint32_t i = 0; i < trials_ && !::testing::Test::HasFailure(); ++i) {
      const CrashTrial trial{i, trials_, std::chrono::microseconds(delays(random))};
      SCOPED_TRACE("crash case '" + name_ + "', trial " + std::to_string(i + 1) + " of " + std::to_string(trials_) +
                   ", killed after " + std::to_string(trial.delay.count()) + " us; repeat with ZSDK_CRASH_SEED=" +
                   std::to_string(seed_));
      EXPECT_EXIT(RunUntilKilled(body, trial), ::testing::KilledBySignal(SIGKILL), "");
      if (::testing::Test::HasFailure()) break;
      EXPECT_ISOLATED([&] { return check(trial); });
    }
    GTEST_FLAG_SET(death_test_style, style);
#else
    (void)body;
    (void)check;
    GTEST_SKIP() << "crash tests need fork and SIGKILL";
#endif
  }

 private:
  static uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    return end != nullptr && *end == '\0' ? value : fallback;
  }

#if GTEST_HAS_DEATH_TEST && defined(SIGKILL)
  [[noreturn]] static void RunUntilKilled(const Body& body, const CrashTrial& trial) {
    std::thread([delay = trial.delay] {
      std::this_thread::sleep_for(delay);
      std::raise(SIGKILL);
    }).detach();
    body(trial);
    std::fprintf(stderr, "the body returned before it was killed\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
#endif

  std::string name_;
  uint32_t trials_;
  uint64_t seed_;
  std::chrono::microseconds minimum_{0};
  std::chrono::microseconds maximum_{20000};
};

}  // namespace TestSupport
