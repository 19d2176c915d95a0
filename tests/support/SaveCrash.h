#pragma once
// The crash case of a file that one saver replaces again and again through the kit's save path:
// a kill at any moment must leave the old or the new content, whole, and at most the one
// temporary file beside it, which the next save reuses and removes.
//
//   TestSupport::SavedFile saved;
//   saved.whole = [&](int64_t& generation) { ...; return ""; };   // or what is wrong
//   saved.saver = [&] { auto store = ...; return [store](int64_t generation) { ... }; };
//   TestSupport::RunSaveCrashCase("configuration saves", folder, "configs.json", saved);
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/CrashTest.h"
#include "tests/support/TempFolder.h"

namespace TestSupport {

// A long text that its generation and index alone make, so that kills land inside writes as
// well as flushes, and a torn or mixed file shows.
inline std::string GenerationBlock(int64_t generation, int index, size_t size = 200000) {
  std::string block(size, 'a');
  for (size_t k = 0; k < block.size(); k += 97) block[k] = static_cast<char>('a' + (generation * 7 + index + k) % 26);
  return block;
}

struct SavedFile {
  // "" when the file holds one whole generation, which goes to `generation`; else what is wrong.
  std::function<std::string(int64_t& generation)> whole;
  // A new saver, made once by each killed child and each check: every call replaces the file
  // with that generation and answers the save's status.
  std::function<std::function<uint32_t(int64_t generation)>()> saver;
};

// Saves generation 1, then runs the trials: each child goes on from the generation it finds.
inline void RunSaveCrashCase(const std::string& name, const TempFolder& folder, const std::string& file,
                             const SavedFile& saved) {
  const std::string temporary = file + ".tmp";
  ASSERT_EQ(saved.saver()(1), 0u);
  CrashTest crash(name);
  // A save flushes to the disk more than once: long delays let several finish before the kill.
  crash.Delays(std::chrono::milliseconds(1), std::chrono::milliseconds(60));
  crash.Run(
      [&](const CrashTrial&) {
        int64_t generation = 0;
        (void)saved.whole(generation);
        const auto save = saved.saver();
        for (;;) {
          if (const uint32_t status = save(++generation); status != 0) {
            std::fprintf(stderr, "a save failed with %u\n", status);
            return;
          }
        }
      },
      [&](const CrashTrial&) -> std::string {
        int64_t generation = 0;
        if (std::string problem = saved.whole(generation); !problem.empty()) return problem;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
          const std::string found = entry.path().filename().string();
          if (found != file && found != temporary) return "unexpected file " + found;
        }
        if (saved.saver()(generation + 1) != 0) return "the next save failed";
        if (folder.Exists(temporary)) return "the next save left the temporary file";
        int64_t next = 0;
        if (std::string problem = saved.whole(next); !problem.empty() || next != generation + 1) {
          return "the next save is not what was saved";
        }
        return "";
      });
  int64_t generation = 0;
  EXPECT_EQ(saved.whole(generation), "");
  if (!::testing::Test::HasFailure() && generation <= static_cast<int64_t>(crash.Trials()) + 1) {
    GTEST_SKIP() << "no save finished before its kill: the delays are too short for this machine";
  }
}

}  // namespace TestSupport
