#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/expr/ExprTestSupport.h"
#include "tests/support/Latch.h"

namespace {

constexpr int kThreads = 8;

// One prepared buffer serves runs on many threads at once, each with its own stack: a run only
// reads the buffer, and the environment's case routines and the function objects are shared.
TEST(VirtualMachineConcurrency, ThreadsRunningOnePreparedBufferGetTheSameValue) {
  ZTest::NanoEnv env;
  ZTest::Compiled compiled = ZTest::CompileText(
      "u8(200) + i8(-1) == 199 && L\"C:\\\\Win\\\\x.exe\" ### L\"c:\\\\win\\\\*.EXE\" && "
      "[\"a\", \"b\"] != [\"c\"] || \"Ab\" === \"aB\"",
      env.get(), ZTest::ValueTable(), 1);
  ASSERT_EQ(compiled.status, 0u);
  ASSERT_EQ(Z::Expr::Prepare(compiled.bytes.data(), compiled.bytes.size()), 0u);
  const Z::Expr::RunContext context{env.get(), ZTest::ValueTable(), 1};

  TestSupport::Barrier start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Z::Expr::StackValue> stack(Z::Expr::kStackSlots);
      start.arrive_and_wait();
      for (int round = 0; round < 2000; ++round) {
        Z::Expr::StackValue result{};
        const uint32_t status = Z::Expr::Run(stack.data(), stack.size(), compiled.bytes.data(), compiled.bytes.size(),
                                             &context, &result);
        if (status != 0 || result.tag != Z::Expr::kOpBool || result.value != 1) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
