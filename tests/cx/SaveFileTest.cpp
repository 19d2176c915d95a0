/*
 * Checks that a save either puts the new content in place whole or leaves the old file as it was.
 * A save creates a temporary file beside the target, writes and flushes it, then renames it over
 * the target. The tests block one of these steps at a time, by an injected fault or by an obstacle
 * in the folder, and then look at the files, the result and the log.
 */
#include "cx/SaveFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace CX::IO {
namespace {

using Platform::FileFaults;
using TestSupport::TempFolder;
using TestSupport::Wide;

struct SaveFileTest : ::testing::Test {
  // Runs after a failed assertion as well, so a fault set in one test cannot reach the next.
  void TearDown() override { FileFaults::Reset(); }

  Result Save(const std::string& name, const std::string& bytes) {
    return SaveFile(Wide(folder / name).c_str(), bytes.data(), bytes.size());
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
      names.push_back(entry.path().filename().string());
    // The folder iterator promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder folder;
};

TEST_F(SaveFileTest, ReplacesTheTargetAndLeavesNothingElse) {
  ASSERT_EQ(Save("doc.json", "first").code, 0u);
  EXPECT_EQ(folder.Read("doc.json"), "first");
  ASSERT_EQ(Save("doc.json", "second, longer").code, 0u);
  EXPECT_EQ(folder.Read("doc.json"), "second, longer");
  ASSERT_EQ(Save("doc.json", "").code, 0u);
  EXPECT_EQ(folder.Read("doc.json"), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.json"});
  EXPECT_EQ(SaveTemporaryPath(u"/a/doc.json"), u"/a/doc.json.tmp");
}

// What a crash inside a save leaves: the temporary file, whole or cut short.
TEST_F(SaveFileTest, TheNextSaveReusesAndRemovesATemporaryFileLeftBehind) {
  folder.Write("doc.json", "old");
  // Longer than the new content, so that a reused file that was not emptied first would show its
  // tail.
  folder.Write("doc.json.tmp", "a much longer partial content that a crash cut");
  ASSERT_EQ(Save("doc.json", "new").code, 0u);
  EXPECT_EQ(folder.Read("doc.json"), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.json"});
}

TEST_F(SaveFileTest, AFailingStepKeepsTheOldFileRemovesTheTemporaryAndAnswersItsStatus) {
  struct Case {
    const char* what;
    // Called once the old file exists, to block one step of the save that follows.
    std::function<void(const std::filesystem::path& target)> arrange;
    uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"write", [](const auto&) { FileFaults::Fail(FileFaults::kWriteFile, Platform::kErrorDiskFull); }, 13,
       "WriteFile failed with error 112"},
      {"flush", [](const auto&) { FileFaults::Fail(FileFaults::kFlushFileBuffers, Platform::kErrorGenFailure); }, 23,
       "FlushFileBuffers failed with error 31"},
      // A file cannot replace a folder.
      {"rename",
       [](const auto& target) {
         std::filesystem::remove(target);
         std::filesystem::create_directory(target);
       },
       13, "MoveFileExW failed with error 5"},
      {"create", [](const auto& target) { std::filesystem::create_directory(target.string() + ".tmp/"); }, 13,
       "CreateFileW failed with error 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works in its own folder, so what one leaves behind does not disturb the next.
    const std::string name = std::string(c.what) + "/doc.json";
    folder.Write(name, "old");
    const std::filesystem::path target = folder.Path() / name;
    c.arrange(target);
    const ZTest::LogCapture log;
    const Result result = Save(name, "new content");
    FileFaults::Reset();
    EXPECT_EQ(result.code, c.code);
    EXPECT_STREQ(result.message, c.message);
    // In the rename case the target is now a folder and has no old content to compare.
    if (std::filesystem::is_regular_file(target)) {
      EXPECT_EQ(folder.Read(name), "old");
    }
    // In the create case the folder that blocks the temporary path was there first and must stay:
    // a save removes its own temporary file, not what it found.
    EXPECT_EQ(std::filesystem::is_directory(target.string() + ".tmp"), std::string(c.what) == "create");
    EXPECT_FALSE(std::filesystem::is_regular_file(target.string() + ".tmp"));
    // There is one message, and it names the target, not the temporary file.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to save file '" + target.string() + "': " + c.message});
    EXPECT_EQ(log.Tags(), std::vector<std::string>{"IOFOS"});
  }
}

TEST_F(SaveFileTest, AMissingFolderIs13AndCreatesNothing) {
  EXPECT_EQ(Save("no/such/doc.json", "x").code, 13u);
  EXPECT_TRUE(Names().empty());
}

// Within one process the emulated kernel enforces share modes as Windows does between processes.
TEST_F(SaveFileTest, ASaverThatFindsAnotherSaversTemporaryFileOpenLeavesBothAlone) {
  folder.Write("doc.json", "old");
  const std::u16string temporary = Wide(folder / "doc.json.tmp");
  // This handle does not share writing, so the save cannot open the file and gets error 32, a
  // sharing violation. It does share deletion, so a clean-up by the failed save would succeed and
  // be noticed below.
  const Platform::HANDLE other =
      Platform::CreateFileW(temporary.c_str(), Platform::kGenericWrite,
                            Platform::kFileShareRead | Platform::kFileShareDelete, nullptr, Platform::kCreateAlways,
                            0, nullptr);
  ASSERT_NE(other, Platform::kInvalidHandleValue);
  uint32_t written = 0;
  ASSERT_TRUE(Platform::WriteFile(other, "theirs", 6, &written, nullptr));
  const Result result = Save("doc.json", "mine");
  Platform::CloseHandle(other);
  EXPECT_EQ(result.code, 13u);
  EXPECT_STREQ(result.message, "CreateFileW failed with error 32");
  EXPECT_EQ(folder.Read("doc.json"), "old");
  EXPECT_EQ(folder.Read("doc.json.tmp"), "theirs");
}

}  // namespace
}  // namespace CX::IO
