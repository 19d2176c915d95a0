#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "expr/ExprTestSupport.h"

namespace {

constexpr int kThreads = 8;

// Parses may run at once on many threads, each with its own program and environment; the
// operator table and the function table's objects are shared and only read.
TEST(CompilerConcurrency, ThreadsCompilingTheSameTextsWriteTheSameBytes) {
  const std::vector<std::string> texts = {
      "(oprval(14) & 240) != 0",
      "oprval(10) === L\"cat\" && oprval(9) ### \"C:\\\\Windows\\\\*\"",
      "f([\"b\", \"a\", \"c\"], [3, 1, 2]) || !g(1 + 2 * 3)",
      "1 ==-2",
      "[1, 'a']",
  };
  std::vector<ZTest::Compiled> expected;
  {
    ZTest::NanoEnv env;
    for (const std::string& text : texts) expected.push_back(ZTest::CompileText(text, env.get()));
  }
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ZTest::NanoEnv env;
      start.arrive_and_wait();
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          const ZTest::Compiled compiled = ZTest::CompileText(texts[i], env.get());
          if (compiled.bytes != expected[i].bytes || compiled.message != expected[i].message) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
