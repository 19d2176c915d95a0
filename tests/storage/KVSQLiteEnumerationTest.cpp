// The property cache's cursors, non-PE list and cleaning, over the emulated volume K: (its
// letter is what patterns match).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "paths/IVolumeDesignators.h"
#include "platform/emu/Volumes.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/QueryInterface.h"
#include "storage/KVSQLite.h"
#include "storage/PropsCacheTask.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/FakeExecutor.h"
#include "tests/storage/PropsCacheFixture.h"
#include "tests/support/QuietPlugin.h"

namespace ZTest {
namespace {

// Another cached volume, which the emulated system does not have.
inline constexpr uint8_t kOtherGuid[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                           0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
// The same volume as kVolumeGuidBytes, written as the cache's cursors print it. The files saved
// under "K:\" belong to it by default, so it is the volume listed with letter K.
inline constexpr char kVolumeGuidText[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
// kOtherGuid as a device name. The text takes the bytes in their stored order, F0 E1 D2 C3 giving
// "F0E1D2C3", and not with the first three groups byte-swapped as a Windows GUID structure would
// print them. A name built the other way would not be found in FakeVolumes.
inline constexpr char16_t kOtherDevice[] = u"\\??\\Volume{F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F}";

// The volume table as the cache's clean asks it: the journal id of each mounted volume by its
// "\??\Volume{...}" name.
class FakeVolumes final : public TestSupport::QuietPlugin<FakeVolumes, Z::Paths::IVolumeDesignators> {
 public:
  static constexpr const char* kClassId = "Z.Test.FakeVolumes";
  std::map<std::u16string, uint64_t> journals;

  // Answers from the journals map by exact, case-sensitive name, so a test must enter the name
  // with the same upper-case digits the cache builds. An unlisted name gives 3 and leaves out
  // untouched; a listed one fills just the name and the journal id.
  uint32_t GetVolumeInfoByVGName(const Z::WChar* guidName, Z::Paths::VolumeInfo& out) override {
    const auto found = journals.find(guidName);
    if (found == journals.end()) return 3;
    out.guidName = guidName;
    out.journalId = found->second;
    return 0;
  }
  // This and the other lookups below fail with 20, which differs from the 3 of an unlisted volume,
  // so a clean that asked by path, letter or mount point would get no volume from here.
  uint32_t GetDosPathFromNTPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetDosPathFromNTPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetNTPathFromDosPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetNTPathFromDosPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t NormalizeToNTPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetDriveLetterFromVGName(const Z::WChar*, Z::WChar&) override { return 20; }
  uint32_t GetVolumeInfoByNTPath(const Z::WChar*, Z::Paths::VolumeInfo&) override { return 20; }
  uint32_t GetVolumeInfoByDriveLetter(Z::WChar, Z::Paths::VolumeInfo&) override { return 20; }
  uint32_t GetVolumeInfoByScanID(int32_t, Z::Paths::VolumeInfo&) override { return 20; }
  uint32_t GetDosPathFromVGPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetDosPathFromVGPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetVGPathFromDosPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetVGPathFromDosPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetVolumeInfoByMountPoint(const Z::WChar*, Z::Paths::VolumeInfo&) override { return 20; }
  uint32_t GetVolumeInfoForPath(const Z::WChar*, Z::Paths::VolumeInfo&) override { return 20; }
};

using TestSupport::FakeExecutor;

class PropsCacheCursorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host.Start(), 0u); }

  // Saves one file whose one flagged property is the product name, so two saves that differ in
  // product carry different properties. Callers flush before they read, since a save may still be
  // waiting to be written. The assertion inside ends this helper and not the calling test.
  void Save(int64_t fileId, const std::string& path, const uint8_t* guid = kVolumeGuidBytes,
            const char* product = "P", uint64_t journalId = kJournalId) {
    FileProps file(fileId, path, 0x1100, guid, static_cast<int64_t>(journalId));
    file.Flagged("version.product_name", product);
    file.Props().SetUInt32("volume.type", 1);
    ASSERT_EQ(host.Cache().Save(file.Object()), 0u);
  }
  // "id path" of every file a cursor lists, in order.
  std::vector<std::string> Files(void* cursor) {
    std::vector<std::string> files;
    uint32_t status = 0;
    for (;;) {
      // A new object for each step keeps the properties of one file from showing up in the next.
      auto* target = Z::Props::PropsV1::Create();
      status = host.Cache().NextFile(cursor, target);
      if (status == 0) {
        // The view belongs to target, so its characters are copied into the string before target
        // is released. The length is passed along, so the copy doesn't depend on a terminator.
        const Z::Props::View* path = target->GetString("file.path", nullptr, nullptr);
        files.push_back(std::to_string(target->GetInt64("file.ntfs_id", nullptr, -1)) + " " +
                        std::string(path->Chars(), path->length));
      }
      // Released before the loop is left, so the object handed to the last, unsuccessful call is
      // freed too.
      target->Release();
      if (status != 0) break;
    }
    // 31 is the answer of a cursor with nothing left. The loop stops at any other failure as well,
    // and this check tells the two apart.
    EXPECT_EQ(status, 31u);
    EXPECT_EQ(host.Cache().EndFileEnumeration(cursor), 0u);
    // Sorting frees the tests from the cursor's order. It compares text, so "1 Other" comes before
    // "1 Windows", and an id of 10 would come before 2.
    std::sort(files.begin(), files.end());
    return files;
  }
  // Opens a cursor for the pattern and lets Files walk and close it. The check is an EXPECT
  // because a gtest ASSERT can't be used in a function that returns a value; a null cursor
  // therefore gives an empty list instead of being walked.
  std::vector<std::string> Matching(const char* pattern) {
    void* cursor = nullptr;
    EXPECT_EQ(host.Cache().BeginFileEnumeration(&cursor, pattern), 0u);
    return cursor != nullptr ? Files(cursor) : std::vector<std::string>{};
  }
  // Every cached volume as "guid-text letter journal".
  std::vector<std::string> Volumes() {
    void* cursor = nullptr;
    EXPECT_EQ(host.Cache().BeginVolumeEnumeration(&cursor), 0u);
    std::vector<std::string> volumes;
    uint64_t journal = 0;
    // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39.
    char text[39];
    char letter = 0;
    while (host.Cache().NextVolume(cursor, &journal, nullptr, text, &letter, nullptr, nullptr) == 0) {
      volumes.push_back(std::string(text) + " " + (letter != 0 ? std::string(1, letter) : "") + " " +
                        std::to_string(journal));
    }
    EXPECT_EQ(host.Cache().EndEnumeration(cursor), 0u);
    std::sort(volumes.begin(), volumes.end());
    return volumes;
  }

  CacheHost host;
};

TEST_F(PropsCacheCursorTest, AnEmptyCacheEndsEveryCursorAtOnce) {
  void* volumes = nullptr;
  ASSERT_EQ(host.Cache().BeginVolumeEnumeration(&volumes), 0u);
  // The cast picks the narrow overload, as a bare nullptr would fit the char16_t one equally well.
  // The call is made twice to show that a finished cursor keeps answering 31.
  EXPECT_EQ(host.Cache().NextVolume(volumes, nullptr, nullptr, static_cast<char*>(nullptr), nullptr, nullptr, nullptr),
            31u);
  EXPECT_EQ(host.Cache().NextVolume(volumes, nullptr, nullptr, static_cast<char*>(nullptr), nullptr, nullptr, nullptr),
            31u);
  EXPECT_EQ(host.Cache().EndEnumeration(volumes), 0u);
  void* files = nullptr;
  // Asking for a volume the cache doesn't know is no error: the cursor opens and ends at its first
  // step.
  ASSERT_EQ(host.Cache().BeginFileEnumeration(&files, kOtherGuid), 0u);
  EXPECT_TRUE(Files(files).empty());

  auto* target = Z::Props::PropsV1::Create();
  // A null cursor gives 16, not the 31 of a finished one. The target is a real object, so the
  // cursor is the one thing wrong with the call.
  EXPECT_EQ(host.Cache().NextFile(nullptr, target), 16u);
  target->Release();
  EXPECT_EQ(host.Cache().EndEnumeration(nullptr), 16u);
  EXPECT_EQ(host.Cache().EndFileEnumeration(nullptr), 16u);
}

TEST_F(PropsCacheCursorTest, VolumesAreListedWithTheirFactsBothWays) {
  Save(1, "K:\\a.exe");
  Save(2, "K:\\b.exe");
  // Files 1 and 2 share a volume, so three files make two volume rows. This path names its volume
  // without a drive letter, and the row then lists '?' as its letter.
  Save(3, "\\\\?\\Volume{F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F}\\c.exe", kOtherGuid, "P", 5);
  host.Flush();
  EXPECT_EQ(Volumes(), (std::vector<std::string>{
                           std::string(kVolumeGuidText) + " K " + std::to_string(kJournalId),
                           "{F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F} ? 5",
                       }));

  void* cursor = nullptr;
  ASSERT_EQ(host.Cache().BeginVolumeEnumeration(&cursor), 0u);
  uint64_t journal = 0;
  uint8_t guid[16] = {};
  char16_t text[39] = {};
  char16_t letter = 0;
  uint32_t fileSystem = 0, type = 0;
  // The loop skips the other volume and would check nothing if K were missing, so the flag proves
  // that its checks ran.
  bool sawK = false;
  while (host.Cache().NextVolume(cursor, &journal, guid, text, &letter, &fileSystem, &type) == 0) {
    if (letter != u'K') continue;
    sawK = true;
    EXPECT_EQ(std::memcmp(guid, kVolumeGuidBytes, 16), 0);
    EXPECT_EQ(std::u16string(text), kVolumeGuid);
    EXPECT_EQ(journal, kJournalId);
    EXPECT_EQ(fileSystem, 2u);
    EXPECT_EQ(type, 1u);
  }
  EXPECT_TRUE(sawK);
  EXPECT_EQ(host.Cache().EndEnumeration(cursor), 0u);
}

TEST_F(PropsCacheCursorTest, AVolumeRowWithAShortGuidIsSkipped) {
  Save(1, "K:\\a.exe");
  host.Flush();
  // The blob holds 15 bytes, 00 to 0E, one short of a GUID. The row is written straight into the
  // table, and the walk has to step over it and still list K.
  ASSERT_EQ(host.Edit("INSERT INTO [volumes] ([guid], [ntfs_journal_id], [filesystem], [letter], [type]) "
                      "VALUES (X'000102030405060708090A0B0C0D0E', 9, 2, 'Z', 0);"),
            SQLITE_OK);
  EXPECT_EQ(Volumes(), std::vector<std::string>{std::string(kVolumeGuidText) + " K " + std::to_string(kJournalId)});
}

TEST_F(PropsCacheCursorTest, PatternsMatchLetterAndPathWithoutCaseAndStayInTheirFolder) {
  Save(1, "K:\\Windows\\a.dll");
  Save(2, "K:\\Windows\\System32\\b.dll");
  Save(3, "K:\\Windows\\c.exe");
  host.Flush();
  // One star stays within a folder, so b.dll in System32 is left out; two stars in the next
  // pattern reach below it. The listed path keeps the case it was saved with, whatever the case of
  // the pattern.
  EXPECT_EQ(Matching("k:\\windows\\*.dll"), std::vector<std::string>{"1 Windows\\a.dll"});
  EXPECT_EQ(Matching("k:\\windows\\**.dll"),
            (std::vector<std::string>{"1 Windows\\a.dll", "2 Windows\\System32\\b.dll"}));
  // The letter takes part in the match although the listed paths don't show it: the same folder
  // pattern under c: finds nothing.
  EXPECT_TRUE(Matching("c:\\windows\\*.dll").empty());

  void* wide = nullptr;
  ASSERT_EQ(host.Cache().BeginFileEnumeration(&wide, u"K:\\WINDOWS\\C.*"), 0u);
  EXPECT_EQ(Files(wide), std::vector<std::string>{"3 Windows\\c.exe"});
}

TEST_F(PropsCacheCursorTest, AFileIsListedOncePerPathAndWithoutABlobOnlyByVolume) {
  Save(1, "K:\\Windows\\a.dll");
  // The same file id under a second path, like a hard link. The first path stays, so the file is
  // listed twice.
  Save(1, "K:\\Other\\a-link.dll");
  Save(2, "K:\\Windows\\blobless.dll", kVolumeGuidBytes, "Q");
  host.Flush();
  // Takes the blob away from file 2 and leaves its row and path. The pattern cursor then passes
  // over the file, while the cursor by volume still lists it.
  ASSERT_EQ(host.Edit("UPDATE [files] SET [object_id] = NULL WHERE [ntfs_id] = 2;"), SQLITE_OK);
  EXPECT_EQ(Matching("K:\\**"), (std::vector<std::string>{"1 Other\\a-link.dll", "1 Windows\\a.dll"}));
  void* cursor = nullptr;
  ASSERT_EQ(host.Cache().BeginFileEnumeration(&cursor, kVolumeGuidBytes), 0u);
  EXPECT_EQ(Files(cursor), (std::vector<std::string>{"1 Other\\a-link.dll", "1 Windows\\a.dll",
                                                     "2 Windows\\blobless.dll"}));
}

TEST_F(PropsCacheCursorTest, AListedFileCarriesItsPropertiesAndKeys) {
  Save(7, "K:\\Windows\\a.dll", kVolumeGuidBytes, "Product");
  host.Flush();
  void* cursor = nullptr;
  ASSERT_EQ(host.Cache().BeginFileEnumeration(&cursor, kVolumeGuidBytes), 0u);
  auto* target = Z::Props::PropsV1::Create();
  ASSERT_EQ(host.Cache().NextFile(cursor, target), 0u);
  // The finished steps reuse the filled target and must not change it: the checks below still find
  // the first file's properties, and find them after the cursor is closed.
  EXPECT_EQ(host.Cache().NextFile(cursor, target), 31u);
  EXPECT_EQ(host.Cache().NextFile(cursor, target), 31u);
  EXPECT_EQ(host.Cache().EndFileEnumeration(cursor), 0u);

  // The product name, three file values (id, USN, path) and four volume values (GUID, journal id,
  // file system, type) make 8.
  EXPECT_EQ(target->Count(), 8u);
  const Z::Props::View* product = target->GetString("version.product_name", nullptr, nullptr);
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(std::string(product->Chars(), product->length), "Product");
  EXPECT_EQ(target->GetInt64("file.ntfs_id", nullptr, 0), 7);
  EXPECT_EQ(target->GetInt64("file.ntfs_usn", nullptr, 0), 0x1100);
  EXPECT_EQ(target->GetInt64("volume.ntfs_journal_id", nullptr, 0), static_cast<int64_t>(kJournalId));
  EXPECT_EQ(target->GetUInt32("volume.filesystem", nullptr, 0), 2u);
  EXPECT_EQ(target->GetUInt32("volume.type", nullptr, 0), 1u);
  const Z::Props::View* guid = target->GetBlob("volume.guid", nullptr, nullptr);
  ASSERT_NE(guid, nullptr);
  EXPECT_EQ(std::memcmp(guid->data, kVolumeGuidBytes, 16), 0);
  for (const char* key : {"file.ntfs_id", "file.path", "volume.guid", "volume.type"}) {
    EXPECT_EQ(target->GetFlag(key, nullptr), 0) << key;
  }
  target->Release();
}

TEST_F(PropsCacheCursorTest, TheNonPEListHoldsEachPairOnce) {
  bool found = false;
  EXPECT_EQ(host.Cache().Add(5, 70), 0u);
  // A second Add of the same pair is refused with 23, whereas removing a pair that isn't there, as
  // with 5 and 99 below, succeeds.
  EXPECT_EQ(host.Cache().Add(5, 70), 23u);
  EXPECT_EQ(host.Cache().Add(5, 71), 0u);
  EXPECT_EQ(host.Cache().Add(6, 70), 0u);
  ASSERT_EQ(host.Cache().Contains(5, 70, &found), 0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(host.Cache().Remove(5, 99), 0u);
  EXPECT_EQ(host.Cache().Remove(5, 71), 0u);
  ASSERT_EQ(host.Cache().Contains(5, 71, &found), 0u);
  EXPECT_FALSE(found);
  // Pair 5/71 is gone by now, so this takes 5/70. Pair 6/70 has the same file number under another
  // journal and has to stay.
  EXPECT_EQ(host.Cache().RemoveJournal(5), 0u);
  ASSERT_EQ(host.Cache().Contains(5, 70, &found), 0u);
  EXPECT_FALSE(found);
  ASSERT_EQ(host.Cache().Contains(6, 70, &found), 0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(host.Cache().Clear(), 0u);
  ASSERT_EQ(host.Cache().Contains(6, 70, &found), 0u);
  EXPECT_FALSE(found);

  host.Stop();
  // Set to true beforehand because the last lookup left it false; that it is still true after the
  // refused call shows that a stopped cache doesn't write the result.
  found = true;
  EXPECT_EQ(host.Cache().Add(1, 1), 23u);
  EXPECT_EQ(host.Cache().Contains(1, 1, &found), 23u);
  EXPECT_TRUE(found);
  EXPECT_EQ(host.Cache().RemoveJournal(1), 23u);
  EXPECT_EQ(host.Cache().Clear(), 23u);
  void* cursor = nullptr;
  EXPECT_EQ(host.Cache().BeginVolumeEnumeration(&cursor), 23u);
  EXPECT_EQ(host.Cache().BeginFileEnumeration(&cursor, "K:\\*"), 23u);
}

// Volumes K: (journal as cached), the other (journal made anew), and a third cached volume that
// is not mounted; the first save's blob of file 1 is used by no file after its second save.
class PropsCacheCleanTest : public PropsCacheCursorTest {
 protected:
  void SetUp() override {
    // The base starts the cache, which has to happen before the first Save. The four saves then
    // leave three volumes, three files and four blobs: "Old", "New", "B" and "C".
    PropsCacheCursorTest::SetUp();
    Save(1, "K:\\a.exe", kVolumeGuidBytes, "Old");
    Save(1, "K:\\a.exe", kVolumeGuidBytes, "New");
    Save(2, "\\\\?\\Volume{F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F}\\b.exe", kOtherGuid, "B", 5);
    Save(3, "\\\\?\\Volume{00000000-0000-0000-0000-0000000000AA}\\c.exe", kAbsentGuid, "C", 6);
    host.Flush();
  }
  // K keeps its cached journal id, the other volume now reports 77 where the cache holds 5, and
  // the third is left out so that its lookup gives 3. The reference from Make is kept for
  // TearDown.
  void WithVolumes() {
    volumes_ = FakeVolumes::Make(nullptr);
    volumes_->journals[std::u16string(u"\\??\\Volume") + kVolumeGuid] = kJournalId;
    volumes_->journals[kOtherDevice] = 77;
    host.Manager().AddObject(volumes_);
  }
  void TearDown() override {
    if (volumes_ != nullptr) volumes_->Release();
  }
  // Counts rows in the file itself, with the cache stopped meanwhile. The Peek is a temporary that
  // is gone at the end of its statement, so the file is closed again before the cache restarts.
  int64_t Count(const char* table) {
    host.Stop();
    const int64_t count = Peek(host.FilePath()).Integer(std::string("SELECT COUNT(*) FROM [") + table + "];");
    EXPECT_EQ(host.Start(), 0u);
    return count;
  }

  static constexpr uint8_t kAbsentGuid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA};
  FakeVolumes* volumes_ = nullptr;
};

TEST_F(PropsCacheCleanTest, AJournalMadeAnewDropsItsVolumeAndUnusedBlobsGo) {
  WithVolumes();
  EXPECT_EQ(Count("objects"), 4);
  LogCapture log;
  EXPECT_EQ(host.Cache().Clean(), 0u);
  host.Flush();
  const std::vector<std::string> messages = log.Messages();
  // The volume that isn't mounted is looked up once and its failure is logged below error level.
  // Its rows are kept, as a failed lookup doesn't show that its journal changed.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "GetVolumeInfoFromVolumeGUID \\??\\Volume{00000000-0000-0000-0000-0000000000AA} 3"),
            1);
  EXPECT_TRUE(log.Errors().empty());
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"{00000000-0000-0000-0000-0000000000AA} ? 6",
                                                 std::string(kVolumeGuidText) + " K " + std::to_string(kJournalId)}));
  // Files 1 and 3 are left; file 2 and its path went with the volume whose journal was 5 and is
  // now 77.
  EXPECT_EQ(Count("files"), 2);
  EXPECT_EQ(Count("paths"), 2);
  // The blob of "Old" went with no file left; that of file 2 went by cascade of its file.
  EXPECT_EQ(Count("objects"), 2);
}

TEST_F(PropsCacheCleanTest, WithoutTheVolumeTableOnlyUnusedBlobsGo) {
  LogCapture log;
  // The missing table is logged as an error, yet the clean goes on and succeeds: of the four blobs
  // just "Old" goes, and the three volumes and files stay.
  EXPECT_EQ(host.Cache().Clean(), 0u);
  host.Flush();
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Failed to get interface 'Z.Paths.IVolumeDesignators'"});
  EXPECT_EQ(Volumes().size(), 3u);
  EXPECT_EQ(Count("files"), 3);
  EXPECT_EQ(Count("objects"), 3);
}

TEST_F(PropsCacheCleanTest, TheDailyTaskAndTheStopClean) {
  WithVolumes();
  auto* executor = FakeExecutor::Make(nullptr);
  host.Manager().AddObject(executor);
  ASSERT_EQ(host.Cache().PostStart(), 0u);
  ASSERT_EQ(executor->tasks.size(), 1u);
  Z::IObject* added = executor->tasks[0];
  EXPECT_STREQ(added->GetClassId(), "Z.KVSQLite.Task");
  auto* task = Z::QueryInterface<Z::TaskExecutor::ITask>(added);
  ASSERT_NE(task, nullptr);
  // 24 * 60 * 60 * 1000 milliseconds. The due time equals the period, so the first run comes a day
  // after the start and not at once.
  EXPECT_EQ(task->GetDueTime(), 86400000u);
  EXPECT_EQ(task->GetPeriod(), 86400000u);
  EXPECT_EQ(task->GetWindowLength(), 0u);
  EXPECT_EQ(task->GetPriority(), 0u);
  EXPECT_FALSE(task->IsLongRunning());
  {
    LogCapture log;
    // The test runs the task by hand instead of waiting a day. Its log lines carry the tag
    // "Z.PropsCache.Task", which isn't the class id checked above.
    EXPECT_EQ(task->Run(), 0u);
    const std::vector<std::string> messages = log.Messages();
    EXPECT_TRUE(std::find(messages.begin(), messages.end(), "Cleaning cache done") != messages.end());
    const std::vector<std::string> tags = log.Tags();
    EXPECT_TRUE(std::find(tags.begin(), tags.end(), "Z.PropsCache.Task") != tags.end());
  }
  host.Flush();
  EXPECT_EQ(Count("files"), 2);
  {
    LogCapture log;
    EXPECT_EQ(host.Cache().PreStop(), 0u);
    const std::vector<std::string> messages = log.Messages();
    EXPECT_TRUE(std::find(messages.begin(), messages.end(), "Cleaning cache on prestop done") != messages.end());
  }
  // A run after the cache left the manager finds nothing to clean.
  host.Manager().RemoveObject(Z::PropsCache::KVSQLite::kClassId);
  // The task looks the cache up in the manager when it runs, so it succeeds without one. The cache
  // is then put back, leaving the manager as the fixture set it up.
  EXPECT_EQ(task->Run(), 0u);
  host.Manager().AddObject(&host.Cache());
  task->Release();
  host.Manager().RemoveObject(FakeExecutor::kClassId);
  executor->Release();
}

TEST_F(PropsCacheCleanTest, WithoutAnExecutorPostStartOnlyWarns) {
  LogCapture log;
  EXPECT_EQ(host.Cache().PostStart(), 0u);
  const std::vector<std::string> messages = log.Messages();
  const auto warning =
      std::find(messages.begin(), messages.end(), "Failed to get interface 'Z.TaskExecutor.ITaskExecutor'");
  // Has to stop the test here: with no such message the index below would lie past the end of the
  // levels, which run parallel to the messages.
  ASSERT_NE(warning, messages.end());
  EXPECT_EQ(log.Levels()[static_cast<size_t>(warning - messages.begin())], 2u);
}

}  // namespace
}  // namespace ZTest
