#include "cx/SaveFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"
#include "tests/support/TempFolder.h"

namespace CX::IO {
namespace {

// Each content names its saver and is long enough that saves overlap.
std::string Content(int thread, int round) {
  const std::string mark = "saver " + std::to_string(thread) + " round " + std::to_string(round) + "\n";
  std::string content;
  while (content.size() < 8192) content += mark;
  return content;
}

// Savers of one path take turns instead of failing on each other's temporary file.
TEST(SaveFileConcurrency, SaversOfOnePathAllSucceedAndLeaveOneWholeContent) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  TestSupport::TempFolder folder;
  const std::u16string shared = TestSupport::Wide(folder / "shared.bin");
  const std::u16string own = TestSupport::Wide(folder / "own.bin");
  TestSupport::FailedChecks checks;
  // The last thread saves another path meanwhile.
  TestSupport::RunTogether(kThreads + 1, [&](int t) {
    const std::u16string& path = t == kThreads ? own : shared;
    for (int round = 0; round < kRounds; ++round) {
      const std::string content = Content(t, round);
      checks.Check(SaveFile(path.c_str(), content.data(), content.size()).code == 0,
                   t == kThreads ? "a save of another path" : "a save of the shared path");
    }
  });

  EXPECT_EQ(checks.Summary(), "");
  std::set<std::string> finals;
  for (int t = 0; t < kThreads; ++t) finals.insert(Content(t, kRounds - 1));
  EXPECT_EQ(finals.count(folder.Read("shared.bin")), 1u);
  EXPECT_EQ(folder.Read("own.bin"), Content(kThreads, kRounds - 1));
  EXPECT_FALSE(folder.Exists("shared.bin.tmp"));
  EXPECT_FALSE(folder.Exists("own.bin.tmp"));
}

}  // namespace
}  // namespace CX::IO
