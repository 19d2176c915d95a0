#include "cx/SaveFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.h"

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
  std::atomic<int> failures{0};
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string content = Content(t, round);
        if (SaveFile(shared.c_str(), content.data(), content.size()).code != 0) ++failures;
      }
    });
  }
  // A saver of another path meanwhile.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      const std::string content = Content(kThreads, round);
      if (SaveFile(own.c_str(), content.data(), content.size()).code != 0) ++failures;
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> finals;
  for (int t = 0; t < kThreads; ++t) finals.insert(Content(t, kRounds - 1));
  EXPECT_EQ(finals.count(folder.Read("shared.bin")), 1u);
  EXPECT_EQ(folder.Read("own.bin"), Content(kThreads, kRounds - 1));
  EXPECT_FALSE(folder.Exists("shared.bin.tmp"));
  EXPECT_FALSE(folder.Exists("own.bin.tmp"));
}

}  // namespace
}  // namespace CX::IO
