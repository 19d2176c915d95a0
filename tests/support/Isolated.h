#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Tests that detach and attach the library, or destroy its heaps, run their body in a child
// process: every block that other tests of the program still hold stays valid in the parent.
// The body returns an empty text when all is well, else what went wrong (shown on failure).
namespace TestSupport {

template <typename Body>
[[noreturn]] void RunAndExit(Body body) {
  const std::string problem = body();
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::fflush(stderr);
  // No exit handlers: the child must not run the library's detach or the leak checks twice.
  std::_Exit(problem.empty() ? 0 : 1);
}

}  // namespace TestSupport

#define EXPECT_ISOLATED(body) \
  EXPECT_EXIT(::TestSupport::RunAndExit(body), ::testing::ExitedWithCode(0), "")
