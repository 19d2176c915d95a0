/*
 * Checks a log output that queues lines and lets a background writer append them to a file. Write
 * only queues, Flush wakes the writer, and destruction waits for the last pass, so a test either
 * polls the file or destroys the output before reading it. Before a batch is appended, the file is
 * renamed to ".old" if the batch would take it past half of the maximum size. The fixture gives
 * each test its own temporary folder and a helper that pushes one batch through at a time.
 */
#include "cx/OptimizedStreamOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Files.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

namespace CX::Log {
namespace {

class OptimizedStreamOutputTest : public ::testing::Test {
 protected:
  // Owned through a pointer so that a test can destroy the output midway and look at the drained
  // file. The limit that matters is half of the size given here.
  std::unique_ptr<OptimizedStreamOutput> Open(uint64_t maximumSize) {
    return std::make_unique<OptimizedStreamOutput>(TestSupport::Wide(folder / "zsdk.log").c_str(), maximumSize);
  }
  std::string Live() const { return Read("zsdk.log"); }
  std::string Old() const { return Read("zsdk.log.old"); }

  // The file's bytes ("" when it is missing), read without standing in the way of the writer's
  // rename: on Windows a reader that does not share deletion makes the rotation fail.
  std::string Read(const std::string& name) const {
    using namespace Platform;
    const HANDLE file = CreateFileW(TestSupport::Wide(folder / name).c_str(), kGenericRead,
                                    kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr, kOpenExisting,
                                    kFileAttributeNormal, nullptr);
    // A missing file reads as empty because it can vanish for a moment during a rotation, and Pass
    // simply polls again.
    if (file == kInvalidHandleValue) return {};
    std::string bytes;
    char buffer[4096];
    uint32_t read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
    // Closed on every poll, so that the reader holds the file only briefly while the writer works.
    CloseHandle(file);
    return bytes;
  }
  bool HasOld() const { return folder.Exists("zsdk.log.old"); }

  // One writer pass over one batch: queues the text, wakes the writer and waits until the
  // live file ends with it.
  void Pass(OptimizedStreamOutput& output, const std::string& text) {
    ASSERT_EQ(output.Write(3, "T", text.data(), text.size()).code, 0u);
    // Write alone only queues the text. Waking the writer now keeps each call of Pass a batch of
    // its own, which the rotation sums below depend on.
    ASSERT_EQ(output.Flush().code, 0u);
    ASSERT_TRUE(ZTest::WaitUntil([&] {
      const std::string live = Live();
      // The size test comes first, because the subtraction would wrap around on a shorter file.
      // The wait ends at once if the file already ends with the text, so successive texts have to
      // differ in their ending.
      return live.size() >= text.size() && live.compare(live.size() - text.size(), text.size(), text) == 0;
    })) << "the writer never wrote '" << text.substr(0, 20) << "'";
  }

  TestSupport::TempFolder folder;
};

TEST_F(OptimizedStreamOutputTest, AppendsToTheFileAndDrainsEverythingWhenDestroyed) {
  folder.Write("zsdk.log", "earlier run\n");
  // A maximum of 0 switches rotation off, so the 1000 lines stay in one file however the writer
  // groups them.
  auto output = Open(0);
  std::string expected = "earlier run\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(output->Write(3, "T", line.data(), line.size()).code, 0u);
    expected += line;
  }
  EXPECT_EQ(output->Write(3, "T", nullptr, 5).code, 0u);  // nothing to queue
  EXPECT_EQ(output->Write(3, "T", "ignored", 0).code, 0u);
  output.reset();  // returns only after the writer's last pass
  // Comparing the whole file covers order, loss and duplication at once, as well as the text kept
  // from the earlier run.
  EXPECT_EQ(Live(), expected);
  EXPECT_FALSE(HasOld());
}

TEST_F(OptimizedStreamOutputTest, CreatesAMissingFile) {
  auto output = Open(1 << 20);
  EXPECT_TRUE(folder.Exists("zsdk.log"));
  Pass(*output, "first\n");
  output.reset();
  EXPECT_EQ(Live(), "first\n");
}

TEST_F(OptimizedStreamOutputTest, FileThatCannotBeOpenedLeavesTheOutputInert) {
  // The parent folder does not exist and is not created, so opening the file fails.
  const std::string path = folder / "missing/zsdk.log";
  auto output = std::make_unique<OptimizedStreamOutput>(TestSupport::Wide(path).c_str(), 100);
  // Write and Flush still answer 0: a log that cannot be opened must not disturb the program that
  // logs.
  EXPECT_EQ(output->Write(3, "T", "dropped\n", 8).code, 0u);
  EXPECT_EQ(output->Flush().code, 0u);
  output.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(OptimizedStreamOutputTest, RotatesOnlyWhenTheBatchWouldPassHalfTheMaximum) {
  // The earlier file has 40 bytes, 39 letters and the line feed.
  const std::string earlier = std::string(39, 'e') + "\n";
  folder.Write("zsdk.log", earlier);
  auto output = Open(100);  // limit 50
  const std::string ten(10, 'a');
  Pass(*output, ten);  // 40 + 10 is not above 50
  EXPECT_FALSE(HasOld());
  EXPECT_EQ(Live(), earlier + ten);
  Pass(*output, "b");  // 51 would be
  EXPECT_EQ(Old(), earlier + ten);
  EXPECT_EQ(Live(), "b");
  // The count starts again with the new file: 1 + 49 is 50, which is not above the limit, so the
  // rotated file stays as it was.
  Pass(*output, std::string(49, 'c'));  // exactly 50 again
  EXPECT_EQ(Old(), earlier + ten);
  EXPECT_EQ(Live(), "b" + std::string(49, 'c'));
}

TEST_F(OptimizedStreamOutputTest, FileAlreadyPastTheLimitIsRotatedByTheFirstPass) {
  const std::string earlier = std::string(79, 'e') + "\n";
  folder.Write("zsdk.log", earlier);
  folder.Write("zsdk.log.old", "an older rotation");
  auto output = Open(100);
  // The size found on opening counts: 80 + 4 is above 50, so the old content moves away before the
  // first line is written.
  Pass(*output, "new\n");
  EXPECT_EQ(Old(), earlier);  // replaced the older one
  EXPECT_EQ(Live(), "new\n");
}

TEST_F(OptimizedStreamOutputTest, BatchLargerThanTheLimitGoesWholeIntoTheNewFile) {
  folder.Write("zsdk.log", "small\n");
  auto output = Open(100);
  // 6 + 300 is above 50, so "small" is rotated away, and the 300 bytes are then written whole
  // although they alone exceed the limit. One further byte rotates them in turn.
  const std::string big(300, 'x');
  Pass(*output, big);
  EXPECT_EQ(Old(), "small\n");
  EXPECT_EQ(Live(), big);
  Pass(*output, "y");
  EXPECT_EQ(Old(), big);
  EXPECT_EQ(Live(), "y");
}

TEST_F(OptimizedStreamOutputTest, MaximumOfZeroOrOneNeverRotates) {
  // Half of 1 is 0 in whole numbers, so a maximum of 1 behaves like 0. A limit of 0 has to mean no
  // rotation, or each batch would start a new file.
  for (const uint64_t maximum : {uint64_t{0}, uint64_t{1}}) {
    const std::string earlier = std::string(4999, 'e') + "\n";
    folder.Write("zsdk.log", earlier);
    auto output = Open(maximum);
    Pass(*output, std::string(3000, 'x'));
    Pass(*output, "tail");
    // Closes the file before the next round replaces its content.
    output.reset();
    EXPECT_FALSE(HasOld()) << maximum;
    EXPECT_EQ(Live(), earlier + std::string(3000, 'x') + "tail") << maximum;
  }
}

TEST_F(OptimizedStreamOutputTest, FailedRenameKeepsTheLiveLogAndRotatesLater) {
  const std::string earlier = std::string(79, 'e') + "\n";
  folder.Write("zsdk.log", earlier);
  // Writing a file below that name turns "zsdk.log.old" into a folder with content, which a rename
  // cannot replace.
  folder.Write("zsdk.log.old/in-the-way", "a folder where the rotated file should go");
  auto output = Open(100);
  // 80 + 5 is above 50, so a rotation is due and fails. The writer has to go on with the live file
  // instead of dropping the batch.
  Pass(*output, "kept\n");
  EXPECT_EQ(Live(), earlier + "kept\n");  // appended, nothing lost
  Pass(*output, "still\n");
  EXPECT_EQ(Live(), earlier + "kept\nstill\n");
  // Clears the way while the output stays open, so the next batch shows that earlier failures did
  // not switch rotation off.
  std::filesystem::remove_all(folder.Path() / "zsdk.log.old");
  Pass(*output, "after\n");  // the rotation is tried again and now works
  EXPECT_EQ(Old(), earlier + "kept\nstill\n");
  EXPECT_EQ(Live(), "after\n");
  output.reset();
  EXPECT_EQ(Live(), "after\n");
}

// A crash that cut the last line of the earlier run must not glue this run's first line to it.
TEST_F(OptimizedStreamOutputTest, AReopenedLogStartsOnANewLineWhenItsLastLineWasCut) {
  // A line feed is added only when the file has content that does not end with one, so the
  // complete and the empty file gain no blank line.
  const struct {
    const char* earlier;
    const char* expected;
  } cases[] = {{"first\ncut li", "first\ncut li\nnext\n"},
               {"first\n", "first\nnext\n"},
               {"", "next\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.earlier);
    folder.Write("zsdk.log", c.earlier);
    auto output = Open(1 << 20);
    Pass(*output, "next\n");
    output.reset();
    EXPECT_EQ(Live(), c.expected);
  }
  // The line feed counts towards the rotation limit.
  folder.Write("zsdk.log", std::string(45, 'e'));
  auto output = Open(100);
  // 45 letters, the added line feed and these 4 make exactly 50, so nothing rotates yet. One more
  // byte makes 51.
  Pass(*output, std::string(4, 'x'));
  EXPECT_FALSE(HasOld());
  Pass(*output, "y");
  EXPECT_EQ(Old(), std::string(45, 'e') + "\n" + std::string(4, 'x'));
}

}  // namespace
}  // namespace CX::Log
