// The property cache over the emulated volume: its letter, and the change check through the
// volume's change journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/emu/Volumes.h"
#include "storage/KVSQLite.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/PropsCacheFixture.h"
#include "tests/storage/StoreFixtures.h"

namespace ZTest {
namespace {

using Platform::Emu::kUsnReasonBasicInfoChange;
using Platform::Emu::kUsnReasonDataExtend;
using Platform::Emu::kUsnReasonRenameNewName;

bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

class PropsCacheJournalTest : public CacheTest {};

TEST_F(PropsCacheJournalTest, TheVolumeRowKeepsTheDriveLetterOfItsMountPoint) {
  SaveFile(7, "K:\\Windows\\notepad.exe", 0x1100);
  host.Flush();
  host.Stop();
  EXPECT_EQ(Peek(host.FilePath()).Texts("SELECT [letter] FROM [volumes];"), std::vector<std::string>{"K"});
}

// The change check reads the journal from the cached USN: records outside the reasons it looks
// for do not count, and a record past the file's current USN ends the check.
TEST_F(PropsCacheJournalTest, AMovedUsnWithoutADataChangeKeepsTheEntryAndMovesItsUsn) {
  const int64_t saved = host.Change(7, kUsnReasonBasicInfoChange);
  SaveFile(7, "K:\\Windows\\a.exe", saved);
  host.Flush();
  const int64_t renamed = host.Change(7, kUsnReasonRenameNewName);
  // This record belongs to file 99 and lies past `renamed`, so its data change must not count
  // against file 7.
  host.Change(99, kUsnReasonDataExtend);

  LogCapture log;
  EXPECT_EQ(LoadedProduct(7, renamed), "Notepad");
  // The message carries the path of the collection being loaded, K:\any, and not the path that was
  // saved.
  EXPECT_TRUE(Contains(log.Messages(), "NOT CHANGED 7 " + std::to_string(saved) + " " + std::to_string(renamed) +
                                           " K:\\any"));
  host.Flush();
  host.Stop();
  // The row has taken over the newer USN, so a later load at `renamed` matches it directly.
  EXPECT_EQ(Peek(host.FilePath()).Integer("SELECT [ntfs_usn] FROM [files];"), renamed);
}

TEST_F(PropsCacheJournalTest, ADataChangeDropsTheEntryUntilTheNextSave) {
  const int64_t saved = host.Change(7, kUsnReasonBasicInfoChange);
  SaveFile(7, "K:\\Windows\\a.exe", saved);
  host.Flush();
  const int64_t written = host.Change(7, kUsnReasonDataExtend);
  host.Change(99, kUsnReasonDataExtend);

  EXPECT_EQ(LoadedProduct(7, written), "<none>");
  host.Flush();
  // The row was saved under this older USN, so it would match here if the load above had merely
  // skipped it. Getting nothing shows that the row was deleted, which the flush lets the writer
  // finish first.
  EXPECT_EQ(LoadedProduct(7, saved), "<none>");
  SaveFile(7, "K:\\Windows\\a.exe", written, "Rewritten");
  host.Flush();
  EXPECT_EQ(LoadedProduct(7, written), "Rewritten");
  host.Stop();
  Peek peek(host.FilePath());
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [files];"), 1);
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [paths];"), 1);
}

TEST(PropsCacheWithoutLetterTest, AVolumeWithoutALetterCannotCheckAMovedUsn) {
  CacheHost host(0);
  ASSERT_EQ(host.Start(), 0u);
  {
    FileProps file(7, "\\\\?\\Volume{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\\a.exe", 0x1100);
    file.Flagged("version.product_name", "A");
    ASSERT_EQ(host.Cache().Save(file.Object()), 0u);
  }
  host.Flush();
  // With the USN unchanged there is nothing to check, so the missing letter does no harm.
  FileProps same(7, "x", 0x1100);
  ASSERT_EQ(host.Cache().Load(same.Object()), 0u);
  EXPECT_EQ(same.Text("version.product_name"), "A");

  LogCapture log;
  FileProps moved(7, "x", 0x1200);
  ASSERT_EQ(host.Cache().Load(moved.Object()), 0u);
  EXPECT_EQ(moved.Text("version.product_name"), "<none>");
  ASSERT_EQ(log.Errors().size(), 1u);
  // The USNs are logged in decimal: 0x1100 is 4352 and 0x1200 is 4608. The empty letter leaves a
  // bare colon before \x. Only the start of the message is compared.
  EXPECT_EQ(log.Errors()[0].rfind("Error checking file changed 7 4352 4608 :\\x ", 0), 0u) << log.Errors()[0];
  host.Flush();
  host.Stop();
  Peek peek(host.FilePath());
  EXPECT_EQ(peek.Texts("SELECT [letter] FROM [volumes];"), std::vector<std::string>{""});
  // A failed check yields no properties, yet Load still returns 0 and the row stays, unlike after
  // a data change found in the journal.
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [files];"), 1);
}

}  // namespace
}  // namespace ZTest
