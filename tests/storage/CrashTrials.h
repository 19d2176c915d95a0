#pragma once
// Crash trials: a child process runs a body until the parent kills it with SIGKILL after a
// random delay; what it left behind is then checked in another child, which sees the files as a
// process started afresh would. ZSDK_CRASH_SEED and ZSDK_CRASH_TRIALS choose the seed and the
// number of trials; without them a random seed and a few trials, so that CI stays quick.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace ZTest::Crash {

struct Plan {
  uint64_t seed;
  int trials;
};

inline Plan FromEnvironment(int defaultTrials) {
  Plan plan{std::random_device{}(), defaultTrials};
  if (const char* seed = std::getenv("ZSDK_CRASH_SEED"); seed != nullptr && *seed != '\0') {
    plan.seed = std::strtoull(seed, nullptr, 0);
  }
  if (const char* trials = std::getenv("ZSDK_CRASH_TRIALS"); trials != nullptr && *trials != '\0') {
    plan.trials = std::atoi(trials);
  }
  return plan;
}

// Runs `body` in a child process and kills it after `delay`. True when the kill ended it; false
// when it ended on its own first.
template <typename Body>
bool RunAndKill(Body body, std::chrono::microseconds delay) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  if (child < 0) return false;
  std::this_thread::sleep_for(delay);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `check` (returning "" when all is well, else what is wrong) in a child process and
// answers what it said, or how it died.
template <typename Check>
std::string RunInChild(Check check) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string problem = check();
    size_t written = 0;
    while (written < problem.size()) {
      const ssize_t n = write(fds[1], problem.data() + written, problem.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (the check died)";
  return answer;
}

// Runs the plan's trials: each runs `body(seed)` in a child killed after a random delay below
// `maxDelay`, then `check()` in another child. "" when every check passed, else the first
// problem with its trial and the plan's seed, so that the run can be repeated.
template <typename Body, typename Check>
std::string RunTrials(const Plan& plan, std::chrono::milliseconds maxDelay, Body body, Check check) {
  std::mt19937_64 random(plan.seed);
  const uint64_t range = static_cast<uint64_t>(std::chrono::microseconds(maxDelay).count()) + 1;
  for (int trial = 0; trial < plan.trials; ++trial) {
    const uint64_t seed = random();
    const auto delay = std::chrono::microseconds(random() % range);
    RunAndKill([&] { body(seed); }, delay);
    const std::string problem = RunInChild(check);
    if (!problem.empty()) {
      return "trial " + std::to_string(trial) + ": " + problem + " (seed " + std::to_string(plan.seed) + ")";
    }
  }
  return "";
}

}  // namespace ZTest::Crash
