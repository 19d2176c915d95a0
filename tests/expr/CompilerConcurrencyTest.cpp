#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/expr/ExprTestSupport.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"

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
  std::vector<std::string> bytesOf, messageOf;
  for (const std::string& text : texts) {
    bytesOf.push_back("the bytes of " + text);
    messageOf.push_back("the message of " + text);
  }
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int) {
    ZTest::NanoEnv env;
    for (int round = 0; round < 200; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        const ZTest::Compiled compiled = ZTest::CompileText(texts[i], env.get());
        checks.Check(compiled.bytes == expected[i].bytes, bytesOf[i].c_str());
        checks.Check(compiled.message == expected[i].message, messageOf[i].c_str());
      }
    }
  });
  EXPECT_EQ(checks.Summary(), "");
}

}  // namespace
