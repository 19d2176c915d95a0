/*
 * Tests the catalog database from its single steps up to whole folder passes. Catalogs built by
 * the tests are parsed, their records and hashes go through callbacks into a pending list, and the
 * writer stores that list in the SQLite file. Results are read back through the database's own
 * lookup or, once it is closed, with separate SQL on the same file. The folder tests run on an
 * emulated system volume, whose catalogs, folder time and journal they change between two
 * openings, so they are built only where that emulation exists.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cx/Logger.h"
#include "platform/Runtime.h"
#include "platform/Time.h"
#include "providers/CatalogDatabase.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/CatalogBuilder.h"
#include "tests/support/RecordingOutput.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WindowsSkip.h"
#if !defined(_WIN32)
#  include <sys/stat.h>

#  include "platform/emu/Volumes.h"
#endif

namespace {

using Z::PropsProvider::CatalogDatabase;
using TestSupport::Bytes;
using TestSupport::Catalog;
using TestSupport::Hash;

// Keeps the kit's log lines (all levels) for the test's life.
class LogCapture {
 public:
  // Saves the logger's level before raising it to debug, because the lines the tests count may be
  // below the usual level. The logger owns the output and deletes it through the function passed
  // along with it.
  LogCapture() : saved_(CX::Log::Logger::Instance().level.load()) {
    output_ = new TestSupport::RecordingOutput();
    CX::Log::Logger::Instance().AddOutput(output_, [](CX::Log::IOutput* o) { delete o; });
    CX::Log::Logger::Instance().level = CX::Log::kDebug;
  }
  ~LogCapture() {
    // This deletes the recording output, so its lines can be read only while the capture lives.
    CX::Log::Logger::Instance().RemoveOutputs();
    CX::Log::Logger::Instance().level = saved_;
  }
  // Lines that hold `text`.
  size_t Count(const std::string& text) const {
    size_t count = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const std::string& line : output_->Lines()) count += line.find(text) != std::string::npos;
    return count;
  }

 private:
  uint32_t saved_;
  // Owned by the logger, not by this class.
  TestSupport::RecordingOutput* output_;
};

// Member hashes handed to a recording hash function.
struct Recorded {
  std::vector<Bytes> hashes;
  // The returned function refers to this object, which must therefore outlive the parse that calls
  // it.
  CatalogDatabase::HashFunction Function() {
    return [this](const Z::WChar*, const uint8_t* hash, uint32_t length) {
      // Copies the bytes, so the later comparison does not depend on the parser's memory.
      // Answering 0 lets the walk go on to the next member.
      hashes.emplace_back(hash, hash + length);
      return 0u;
    };
  }
};

// Each text becomes the single member of a catalog that names its members in hex. Two digits make
// a byte in either case, so "0a1b" gives 0A 1B. One bad digit drops the whole member but does not
// fail the parse.
TEST(CatalogDatabaseTest, ParseBufferDecodesHexMembersInEitherCaseAndSkipsBadDigits) {
  ZSDK_SKIP_ON_WINDOWS("Wine's crypt32 does not read the test's unsigned catalogs");
  struct Case {
    std::u16string text;
    Bytes expected;  // empty: the member is skipped
  } cases[] = {
      {u"0A1B", {0x0A, 0x1B}},
      {u"0a1b", {0x0A, 0x1B}},
      {u"Ff00", {0xFF, 0x00}},
      {u"0G1B", {}},
      {u"0A1", {0x0A}},  // a trailing half digit is not read
  };
  CatalogDatabase db;
  for (const Case& c : cases) {
    // A new recorder for each case keeps hashes of an earlier text out of the comparison.
    Recorded recorded;
    CatalogDatabase::Buffer buffer;
    const Bytes bytes = Catalog({TestSupport::HexText(c.text)}, {.algorithm = TestSupport::kHexMembers});
    EXPECT_EQ(db.ParseBuffer(u"x.cat", bytes.data(), bytes.size(), buffer, recorded.Function()), 0u);
    if (c.expected.empty()) {
      EXPECT_TRUE(recorded.hashes.empty());
    } else {
      ASSERT_EQ(recorded.hashes.size(), 1u);
      EXPECT_EQ(recorded.hashes[0], c.expected);
    }
  }
}

TEST(CatalogDatabaseTest, ParseBufferAnswersForOtherContent) {
  ZSDK_SKIP_ON_WINDOWS("Wine's crypt32 does not read the test's unsigned catalogs");
  CatalogDatabase db;
  CatalogDatabase::Buffer buffer;
  Recorded recorded;
  // Raw members are passed on unchanged and in their order, and hashes of different lengths may
  // share a catalog.
  const Bytes raw = Catalog({Hash(1), Hash(2, 32)});
  EXPECT_EQ(db.ParseBuffer(u"x.cat", raw.data(), raw.size(), buffer, recorded.Function()), 0u);
  EXPECT_EQ(recorded.hashes, (std::vector<Bytes>{Hash(1), Hash(2, 32)}));

  // The same member under another algorithm identifier gives a well-formed list of the wrong kind,
  // answered with 16; bytes that do not decode at all give 23.
  const Bytes other = Catalog({Hash(1)}, {.algorithm = "1.3.6.1.4.1.311.12.1.9"});
  EXPECT_EQ(db.ParseBuffer(u"x.cat", other.data(), other.size(), buffer, recorded.Function()), 16u);
  const Bytes junk = {0x30, 0x03, 0x01, 0x02};
  EXPECT_EQ(db.ParseBuffer(u"x.cat", junk.data(), junk.size(), buffer, recorded.Function()), 23u);
  // A failing hash function ends the walk with its status.
  size_t calls = 0;
  // Fails on the first call only. A walk that went on to the second member would raise the count
  // to 2, so the count proves that it stopped.
  auto failing = [&calls](const Z::WChar*, const uint8_t*, uint32_t) { return ++calls == 1 ? 22u : 0u; };
  EXPECT_EQ(db.ParseBuffer(u"x.cat", raw.data(), raw.size(), buffer, failing), 22u);
  EXPECT_EQ(calls, 1u);
}

TEST(CatalogDatabaseTest, FileDrivesOfEveryPathForm) {
  struct Case {
    const char16_t* path;
    const char16_t* drive;  // null: 23
  } cases[] = {
      {u"C:\\Windows\\x.cat", u"\\??\\C:"},
      {u"\\\\?\\d:\\x", u"\\??\\d:"},
      {u"\\\\.\\E:\\x", u"\\??\\E:"},
      {u"\\??\\F:", u"\\??\\F:"},
      {u"\\Device\\HarddiskVolume3\\Windows\\x.cat", u"\\Device\\HarddiskVolume3"},
      {u"\\device\\HarddiskVolume3", u"\\device\\HarddiskVolume3"},
      {u"\\Device\\", nullptr},
      {u"relative\\x.cat", nullptr},
      {u"1:\\x", nullptr},
      {u"\\\\server\\share\\x", nullptr},
  };
  for (const Case& c : cases) {
    Z::WString drive;
    const uint32_t status = CatalogDatabase::GetFileDrive(c.path, drive);
    if (c.drive == nullptr) {
      EXPECT_EQ(status, 23u);
    } else {
      EXPECT_EQ(status, 0u);
      EXPECT_TRUE(drive == c.drive);
    }
  }
}

// Fills the pending list to one below its limit, then adds a hash whose two items straddle that
// limit.
TEST(CatalogDatabaseTest, ThePendingListIsHandedOverAtItsLimitAndAtClose) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder data;
  const std::string file = (data.Path() / "zcerts.db").string();
  {
    CatalogDatabase db;
    ASSERT_EQ(db.Open(file.c_str(), nullptr), 0u);
    EXPECT_EQ(db.UpdateCatalogRecord(u"C:\\a.cat", 1, 2, u"\\\\?\\Volume{v}\\", 3), 0u);
    // The catalog record is the first item and each hash adds two, its row and its link, so the
    // count stays odd. With a limit of 50000 it goes 1, 3, 5 and so on, and the loop ends at 49999
    // after 24999 hashes.
    for (uint32_t n = 1; db.PendingCount() < CatalogDatabase::kHandOverSize - 2; ++n) {
      // The counter spread over the bytes makes each hash distinct, and the final 1 keeps it apart
      // from the all-0xFF hash added last.
      const uint8_t hash[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 1};
      ASSERT_EQ(db.AddCatalogHash(u"C:\\a.cat", hash, sizeof hash), 0u);
    }
    EXPECT_EQ(db.PendingCount(), CatalogDatabase::kHandOverSize - 1);
    const uint8_t last[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The hash row is item 50000 and triggers the hand-over; its link is appended after that.
    EXPECT_EQ(db.AddCatalogHash(u"C:\\a.cat", last, sizeof last), 0u);
    EXPECT_EQ(db.PendingCount(), 1u);  // 50000 went to the writer, the link of the last hash waits
  }
  // Closing handed over what was left.
  ZTest::Peek peek(file);
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [hashes]"), 25000);
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [catalogs_hashes]"), 25000);
}

TEST(CatalogDatabaseTest, AVacuumIsDueWhenTheClockWentBackTheIntervalPassedOrPagesAreFree) {
  constexpr int64_t kDay = 86400;
  // Fourteen days in seconds.
  constexpr int64_t kInterval = 1209600;
  struct Case {
    int64_t now, last, pages, freePages;
    bool due;
  } cases[] = {
      {100 * kDay, 99 * kDay, 1000, 200, true},   // 20.0 percent
      {100 * kDay, 99 * kDay, 1000, 199, false},
      {100 * kDay, 101 * kDay, 1000, 0, true},    // the clock went back
      {100 * kDay, 100 * kDay, 1000, 0, true},
      {100 * kDay, 100 * kDay - kInterval, 1000, 0, true},
      {100 * kDay, 100 * kDay - kInterval + 1, 1000, 0, false},
      {100 * kDay, 99 * kDay, 0, 0, false},       // an empty file
  };
  // The limits are inclusive: 200 free pages of 1000 are exactly 20.0 percent and due, 199 are
  // not. A full interval is due, one second less is not. A last vacuum at or after the present
  // time is due as well, while a file with no pages has no free share to measure.
  for (const Case& c : cases)
    EXPECT_EQ(CatalogDatabase::IsVacuumDue(c.now, c.last, kInterval, c.pages, c.freePages, 20.0), c.due)
        << c.now - c.last << " " << c.freePages;
}

// Calls the stop routine with three settings in turn, reading the log and the registry after each,
// and then tries the progress check by itself.
TEST(CatalogDatabaseTest, TheVacuumAtStopIsRecordedUnlessDisabledOrInterrupted) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder data;
  Z::DBSQLite::RegHelper reg;
  // An hour ahead of the clock makes a vacuum due by time alone, whatever the pages say. It also
  // leaves a value that can be recognised if nothing overwrites it.
  ASSERT_EQ(reg.SetLastVacuum(Platform::_time64(nullptr) + 3600), 0u);  // in the future: due
  LogCapture log;
  CatalogDatabase db;
  ASSERT_EQ(db.Open((data.Path() / "zcerts.db").string().c_str(), nullptr), 0u);
  EXPECT_EQ(db.UpdateCatalogRecord(u"C:\\a.cat", 1, 2, u"v", 3), 0u);

  CatalogDatabase::VacuumRecord disabled;
  // A timeout of 0 switches the vacuum off. The pending record must still reach the writer, and
  // the stored time must not move.
  disabled.timeout = 0;
  const int64_t future = reg.LastVacuum();
  db.VacuumAtStop(disabled, reg);
  EXPECT_EQ(log.Count("VACUUM disabled"), 1u);
  EXPECT_EQ(db.PendingCount(), 0u);  // flushed all the same
  EXPECT_EQ(reg.LastVacuum(), future);

  CatalogDatabase::VacuumRecord unbounded;
  // A timeout of -1 lets the vacuum run without a limit. The "error(0)" line reports success, and
  // the stored time falls from the future to the present.
  unbounded.timeout = -1;
  db.VacuumAtStop(unbounded, reg);
  EXPECT_EQ(log.Count("VACUUM w/o timeout"), 1u);
  EXPECT_EQ(log.Count("VACUUM error(0)"), 1u);
  EXPECT_LE(reg.LastVacuum(), Platform::_time64(nullptr));
  EXPECT_GT(reg.LastVacuum(), 0);

  // Vacuumed a minute ago, nothing free: not needed.
  ASSERT_EQ(reg.SetLastVacuum(Platform::_time64(nullptr) - 60), 0u);
  CatalogDatabase::VacuumRecord bounded;
  db.VacuumAtStop(bounded, reg);
  EXPECT_EQ(log.Count("VACUUM not needed"), 1u);

  // The progress check interrupts once the timeout has passed, and then nothing is recorded.
  CatalogDatabase::VacuumRecord record;
  record.timeout = 1000;
  record.store = true;
  // The record starts now with a timeout of 1000, so the first check has to let the vacuum go on.
  Platform::QueryPerformanceCounter(&record.started);
  EXPECT_EQ(CatalogDatabase::OnVacuumProgress(&record), 0);
  EXPECT_TRUE(record.store);
  int64_t frequency = 0;
  Platform::QueryPerformanceFrequency(&frequency);
  // Moves the start back by two seconds' worth of counter ticks, which passes the timeout without
  // any waiting. The answer 1 is what makes SQLite interrupt a running statement.
  record.started -= 2 * frequency;
  EXPECT_EQ(CatalogDatabase::OnVacuumProgress(&record), 1);
  // Clearing this flag is what keeps an interrupted vacuum from being recorded as done.
  EXPECT_FALSE(record.store);
  EXPECT_EQ(log.Count("VACUUM timeout time("), 1u);
}

#if !defined(_WIN32)

// The key under which the volume is added, looked up and removed; these uses have to agree.
constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume61";
// The catalog folder as Windows paths spell it; the fixture's host folder is the same place on
// disk.
constexpr char16_t kCatalogs[] = u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";

// The system volume C: with its catalog folder, and zcerts.db in a data folder of its own.
class CatalogFolder : public ::testing::Test {
 protected:
  void SetUp() override { AddVolume(0x77AA0001); }
  // Closes the database while its volume is still mounted, and only then takes the volume away.
  void TearDown() override {
    db_.reset();
    Platform::Emu::Volumes::Instance().Remove(kDevice);
  }

  // Also called by a test that swaps the volume for one with another journal id. The folder may
  // exist by then, which create_directories accepts.
  void AddVolume(uint64_t journalId) {
    std::filesystem::create_directories(folder_);
    Platform::Emu::VolumeConfig volume;
    volume.deviceName = kDevice;
    volume.driveLetter = u'C';
    volume.hostFolder = volume_.Path().string();
    volume.journalId = journalId;
    volume.firstUsn = 0x100;
    ASSERT_EQ(Platform::Emu::Volumes::Instance().Add(volume), 0u);
  }

  // Writes a catalog in place (its file id stays) and moves the folder's time stamp.
  void Write(const std::string& name, const Bytes& bytes) {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the folder's time is moved.
    std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Touch();
  }
  void Remove(const std::string& name) {
    std::filesystem::remove(folder_ / name);
    Touch();
  }
  void Touch() {
    // The counter is shared by the tests of the process and grows with each call. Two changes in
    // quick succession therefore get different times, even where the clock or the file system is
    // coarse.
    static int tick = 0;
    std::filesystem::last_write_time(folder_, std::filesystem::file_time_type::clock::now() +
                                                  std::chrono::seconds(++tick));
  }
  // A change journal record of the catalog, so that its USN moves.
  void Journal(const std::string& name) {
    struct stat st;
    ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0);
    Platform::Emu::JournalRecord record;
    // The emulated volume uses the inode number as the file id, so the record has to carry it to
    // count for this file.
    record.fileId = st.st_ino;
    record.reason = Platform::Emu::kUsnReasonDataOverwrite;
    Platform::Emu::Volumes::Instance().ByDevice(kDevice)->AppendRecord(record);
  }

  CatalogDatabase& Open() {
    // The new object is made first, then the assignment destroys the old one, which closes the
    // file before it is opened again. A reference from an earlier call is no longer valid after
    // this. The data folder stays the same, so what a previous pass stored is found again.
    db_ = std::make_unique<CatalogDatabase>();
    EXPECT_EQ(db_->Open((data_.Path() / "zcerts.db").string().c_str(), nullptr), 0u);
    return *db_;
  }
  // Closes the database (its writes done) and counts rows with SQL of the test's own.
  int64_t Rows(const std::string& sql) {
    // The database is gone after this, so lookups have to come before the first row count, or
    // after another Open.
    db_.reset();
    ZTest::Peek peek((data_.Path() / "zcerts.db").string());
    return peek.Integer(sql);
  }
  static std::u16string PathOf(const std::string& name) {
    // Widens character by character, which is enough for the plain ASCII names used here.
    return std::u16string(kCatalogs) + u"\\" + std::u16string(name.begin(), name.end());
  }
  std::u16string Find(const Bytes& hash) {
    Z::WString path;
    const uint32_t status = db_->FindCatalogInDatabase(hash.data(), static_cast<uint32_t>(hash.size()), path);
    // Turns a failure into text that cannot equal a path: status 3, the answer for an unknown
    // hash, reads "<3>".
    return status == 0 ? std::u16string(path.begin(), path.end()) : u"<" + std::u16string(1, u'0' + status) + u">";
  }

  ZTest::TempRegistry registry_;
  TestSupport::TempFolder volume_;
  TestSupport::TempFolder data_;
  // Built from the volume's folder, which is why it is declared after it.
  std::filesystem::path folder_ = volume_.Path() / "Windows" / "System32" / "CatRoot" /
                                  "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
  std::unique_ptr<CatalogDatabase> db_;
};

// One catalog lists its members in hex and the other in raw form, and both contain the same
// 32-byte hash. The text file must be passed over, so two catalogs are reported as new and not
// three.
TEST_F(CatalogFolder, FirstPassMirrorsTheFolderAndAnswersLookups) {
  Write("a.cat", Catalog({TestSupport::HexIdentifier(Hash(1)), TestSupport::HexIdentifier(Hash(2, 32))},
                         {.algorithm = TestSupport::kHexMembers}));
  Write("b.cat", Catalog({Hash(3), Hash(2, 32)}));
  Write("notes.txt", {1, 2, 3});
  LogCapture log;
  CatalogDatabase& db = Open();
  EXPECT_FALSE(db.IsReady());
  EXPECT_EQ(db.UpdateCatalogs(), 0u);
  EXPECT_TRUE(db.IsReady());
  EXPECT_EQ(log.Count("Catalog folder NOT found path("), 1u);
  EXPECT_EQ(log.Count("Catalog NOT found in db path("), 2u);
  EXPECT_EQ(log.Count("UpdateCATDB finished"), 1u);

  EXPECT_EQ(Find(Hash(1)), PathOf("a.cat"));
  EXPECT_EQ(Find(Hash(3)), PathOf("b.cat"));
  const std::u16string shared = Find(Hash(2, 32));
  // Both catalogs contain this hash, and the lookup may name either.
  EXPECT_TRUE(shared == PathOf("a.cat") || shared == PathOf("b.cat"));
  EXPECT_EQ(Find(Hash(9)), u"<3>");
  // Three distinct hashes are stored once each, while the shared one is linked to both catalogs,
  // which makes four links.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [hashes]"), 3);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [catalogs_hashes]"), 4);
  // The journal id is 0x77AA0001 from the fixture in decimal, since SQL compares it as a number.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [catalogs] WHERE [ntfs_journal_id]=2007629825 AND [volume_guid] LIKE "
                 "'\\\\?\\Volume{%}\\'"),
            2);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [lwts_folders] WHERE [processed]=1"), 1);
}

TEST_F(CatalogFolder, AnUnchangedFolderIsNotWalkedAgain) {
  Write("a.cat", Catalog({Hash(1)}));
  EXPECT_EQ(Open().UpdateCatalogs(), 0u);
  // Starts after the first pass, so its lines come from the second one only.
  LogCapture log;
  CatalogDatabase& db = Open();
  EXPECT_EQ(db.UpdateCatalogs(), 0u);
  EXPECT_TRUE(db.IsReady());
  // An equal time stamp on the folder ends the pass before any catalog is looked at, and the
  // database still becomes ready with the rows it has.
  EXPECT_EQ(log.Count("Catalog folder NOT CHANGED path("), 1u);
  EXPECT_EQ(log.Count("Catalog NOT found in db"), 0u);
  EXPECT_EQ(log.Count("UpdateCATDB finished"), 0u);
  EXPECT_EQ(Find(Hash(1)), PathOf("a.cat"));
}

TEST_F(CatalogFolder, AChangedCatalogIsRewrittenAndAGoneOneLeavesWithItsHashes) {
  Write("a.cat", Catalog({Hash(1), Hash(2)}));
  Write("b.cat", Catalog({Hash(3), Hash(2)}));
  Write("c.cat", Catalog({Hash(4)}));
  EXPECT_EQ(Open().UpdateCatalogs(), 0u);

  Write("a.cat", Catalog({Hash(5), Hash(2)}));
  // Rewriting in place keeps the file id, so the moved USN is what marks this catalog as changed.
  Journal("a.cat");
  Remove("c.cat");
  LogCapture log;
  CatalogDatabase& db = Open();
  EXPECT_EQ(db.UpdateCatalogs(), 0u);
  EXPECT_EQ(log.Count("Catalog folder CHANGED path("), 1u);
  EXPECT_EQ(log.Count("Catalog CHANGED path("), 1u);
  // The rewritten catalog is matched to its old row, not taken for a new one.
  EXPECT_EQ(log.Count("Catalog NOT found in db"), 0u);
  EXPECT_EQ(Find(Hash(5)), PathOf("a.cat"));
  EXPECT_EQ(Find(Hash(3)), PathOf("b.cat"));
  EXPECT_EQ(Find(Hash(1)), u"<3>");
  EXPECT_EQ(Find(Hash(4)), u"<3>");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [catalogs]"), 2);
  // Hash 1 and hash 4 are listed by no catalog any more.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [hashes]"), 3);
  // Two catalogs remain with two members each, {5, 2} and {3, 2}: four links to the three hashes
  // 2, 3 and 5.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [catalogs_hashes]"), 4);
}

TEST_F(CatalogFolder, BadCatalogsAreSkippedAndTheRestIsRead) {
  Write("a.cat", Catalog({Hash(1)}));
  Write("other.cat", Catalog({Hash(2)}, {.algorithm = "1.3.6.1.4.1.311.12.1.9"}));
  Write("junk.cat", {0x30, 0x82, 0xFF, 0xFF});
  LogCapture log;
  CatalogDatabase& db = Open();
  EXPECT_EQ(db.UpdateCatalogs(), 0u);
  // The statuses are those of the parser: 16 for the foreign algorithm and 23 for the undecodable
  // bytes. Neither ends the pass.
  EXPECT_EQ(log.Count("error(16)"), 1u);
  EXPECT_EQ(log.Count("error(23)"), 1u);
  EXPECT_EQ(Find(Hash(1)), PathOf("a.cat"));
  EXPECT_EQ(Find(Hash(2)), u"<3>");
  // Their rows stay, without hashes, so that they are not parsed again while unchanged.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [catalogs]"), 3);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [hashes]"), 1);
}

TEST_F(CatalogFolder, AStoppedPassIsRepeatedInFullNextTime) {
  Write("a.cat", Catalog({Hash(1)}));
  LogCapture log;
  {
    CatalogDatabase& db = Open();
    // The stop is requested before the update begins, so the pass ends with 29 and never declares
    // the database ready.
    db.StopUpdate();
    EXPECT_EQ(db.UpdateCatalogs(), 29u);
    EXPECT_FALSE(db.IsReady());
    EXPECT_EQ(log.Count("UpdateCATDB stopped"), 1u);
  }
  // No folder row may be left by a stopped pass. With the time stamp stored, the next pass would
  // take the folder for unchanged and skip its catalogs.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [lwts_folders]"), 0);
  CatalogDatabase& db = Open();
  EXPECT_EQ(db.UpdateCatalogs(), 0u);
  // The capture spans both passes, and each of them found the folder unknown.
  EXPECT_EQ(log.Count("Catalog folder NOT found path("), 2u);
  EXPECT_EQ(Find(Hash(1)), PathOf("a.cat"));
}

TEST_F(CatalogFolder, AnEmptyFolderCompletesThePassAndDropsEveryRow) {
  Write("a.cat", Catalog({Hash(1)}));
  EXPECT_EQ(Open().UpdateCatalogs(), 0u);
  // This also moves the folder's time stamp, without which the pass would end as unchanged and
  // keep the old rows.
  Remove("a.cat");
  CatalogDatabase& db = Open();
  EXPECT_EQ(db.UpdateCatalogs(), 0u);
  // Having no catalogs is a complete result, so lookups are answered and report the hash as
  // unknown.
  EXPECT_TRUE(db.IsReady());
  EXPECT_EQ(Find(Hash(1)), u"<3>");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [catalogs]"), 0);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [hashes]"), 0);
}

TEST_F(CatalogFolder, AVolumeWithoutJournalRecordsJournalZeroAndStaysUnchanged) {
  // Replaces the fixture's volume with one whose journal id is 0; the host folder stays the same.
  Platform::Emu::Volumes::Instance().Remove(kDevice);
  AddVolume(0);
  Write("a.cat", Catalog({Hash(1)}));
  Write("b.cat", Catalog({Hash(2)}));
  EXPECT_EQ(Open().UpdateCatalogs(), 0u);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM [catalogs] WHERE [ntfs_journal_id]=0"), 2);
  // Moves the folder's time but no catalog, so the second pass has to walk the folder and compare
  // each file. Without a journal, both must still compare as unchanged.
  Touch();
  LogCapture log;
  EXPECT_EQ(Open().UpdateCatalogs(), 0u);
  EXPECT_EQ(log.Count("Catalog folder CHANGED path("), 1u);
  EXPECT_EQ(log.Count("Catalog CHANGED"), 0u);
  EXPECT_EQ(Find(Hash(2)), PathOf("b.cat"));
}

TEST_F(CatalogFolder, AMissingCatalogFolderFailsTheUpdate) {
  // Takes the folder away but leaves the volume mounted, so it is the path below it that fails
  // with 13.
  std::filesystem::remove_all(folder_);
  LogCapture log;
  CatalogDatabase& db = Open();
  EXPECT_EQ(db.UpdateCatalogs(), 13u);
  EXPECT_FALSE(db.IsReady());
  EXPECT_EQ(log.Count("ProcessCatalogPathEx error(13)"), 1u);
}

// Registers a catalog from bytes alone, as no file of that name is written, and then offers the
// same bytes again with the same and with a different identity.
TEST_F(CatalogFolder, ACatalogInMemoryIsRegisteredOnceAndThenFoundUnchanged) {
  CatalogDatabase& db = Open();
  const Bytes bytes = Catalog({Hash(7)});
  const std::u16string path = PathOf("mem.cat");
  auto registerFn = [&db](const Z::WChar* p, int64_t f, int64_t u, const Z::WChar* g, int64_t j) {
    return db.UpdateCatalogRecord(p, f, u, g, j);
  };
  auto hashFn = [&db](const Z::WChar* p, const uint8_t* h, uint32_t l) { return db.AddCatalogHash(p, h, l); };
  EXPECT_EQ(db.ProcessCatalogData(path.c_str(), bytes.data(), bytes.size(), u"\\\\?\\Volume{x}\\", 5, 11, 12,
                                  registerFn, hashFn),
            0u);
  // The callbacks merely queue their rows. They have to be handed over and flushed before the
  // lookup, and before the second call can compare with a stored row.
  EXPECT_EQ(db.AddAsyncOperations(), 0u);
  EXPECT_EQ(db.PendingCount(), 0u);
  EXPECT_EQ(db.GetWriter()->FlushAsyncOperations(&db), 0u);
  EXPECT_EQ(Find(Hash(7)), path);
  // The same path, volume name and numbers are answered with kUnchanged, so the catalog is not
  // registered a second time.
  EXPECT_EQ(db.ProcessCatalogData(path.c_str(), bytes.data(), bytes.size(), u"\\\\?\\Volume{x}\\", 5, 11, 12,
                                  registerFn, hashFn),
            CatalogDatabase::kUnchanged);
  // Another volume name is a change.
  EXPECT_EQ(db.ProcessCatalogData(path.c_str(), bytes.data(), bytes.size(), u"\\\\?\\Volume{y}\\", 5, 11, 12,
                                  registerFn, hashFn),
            0u);
}

#endif

}  // namespace
