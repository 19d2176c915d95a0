/*
 * Exercises a SQLite store from open to close through TestStore, whose hooks, schema and recorded
 * calls let each case steer or observe a step. Opening first deletes a file that the corrupt list
 * names, then runs the schema, and a file the schema finds corrupt is recreated once. While open,
 * the store lends pooled statements, and a close is refused until they are back. Results are
 * checked from outside through Peek, a second connection to the same file. The corrupt list is
 * shared by the whole process, so cases that leave an entry in it take it out again.
 */
#include "storage/DBHelper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "storage/BindParams.h"
#include "storage/IDBHelperAsyncMgr.h"
#include "tests/support/TempFolder.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"

namespace {

using Z::DBSQLite::BindParam;
using Z::DBSQLite::BindParams;
using Z::DBSQLite::BorrowedStatement;
using Z::DBSQLite::ScopedTransaction;
using Z::DBSQLite::Statement;
using Z::DBSQLite::Transaction;
using ZTest::Peek;
using ZTest::TestStore;
using Strings = std::vector<std::string>;

const char* const kCompanions[] = {"-wal", "-shm", "-journal"};

// Member order matters here. The registry is in place before the constructor body first touches
// the corrupt list, and path_ is built from folder_, so folder_ has to be declared ahead of it.
class DBHelperTest : public ::testing::Test {
 protected:
  // The process's corrupt list loads once, before any test looks at the log.
  DBHelperTest() { Z::DBSQLite::RegHelper::Instance(); }
  // A case may have closed the store already; Close then just answers 18, which is ignored here.
  void TearDown() override { store_.Close(); }

  // The files of the store that exist now.
  Strings Present() const {
    Strings present;
    for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
      if (folder_.Exists("zstore.db" + suffix)) present.push_back("zstore.db" + suffix);
    }
    return present;
  }
  void WriteCompanions() const {
    for (const char* suffix : kCompanions) folder_.Write(std::string("zstore.db") + suffix, std::string(4096, 'w'));
  }
  // Inserts one row through a borrowed statement; the step's result.
  int Insert(int64_t id, const char* text) {
    // Failures before the step come back as -1 for no statement and -2 for a refused value.
    // SQLite's own result codes are not negative, so the caller can tell them apart from a step's
    // result.
    BorrowedStatement statement(store_);
    if (statement.Borrow(ZTest::kInsertRow) != 0) return -1;
    BindParams* params = BindParams::New();
    params->Add(BindParam::Int64(id));
    params->AddText(text);
    const uint32_t bound = statement->BindAll(params);
    // The list is freed before the step, which is fine because BindAll has handed its values over
    // to SQLite by then.
    BindParams::Free(params);
    return bound == 0 ? statement->Step() : -2;
  }
  void List() { ASSERT_EQ(Z::DBSQLite::RegHelper::Instance().Add(TestSupport::Wide(path_).c_str()), 0u); }

  ZTest::TempRegistry registry_;
  TestSupport::TempFolder folder_;
  const std::string path_ = folder_ / "zstore.db";
  TestStore store_;
};

TEST_F(DBHelperTest, OpensTheFileWithItsSchemaAndServesStatements) {
  ZTest::LogCapture log;
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  EXPECT_EQ(store_.calls, (Strings{"before open", "after open"}));
  EXPECT_EQ(store_.schemaRuns, 1);
  EXPECT_EQ(std::u16string(store_.GetPath().c_str()), TestSupport::Wide(path_));
  ASSERT_NE(store_.GetWriter(), nullptr);
  EXPECT_TRUE(store_.GetWriter()->IsStarted());
  EXPECT_EQ(log.Messages(), Strings{"Opened db(" + path_ + ")"});
  EXPECT_EQ(log.Tags(), Strings{"DB"});

  EXPECT_EQ(Insert(7, "seven"), SQLITE_DONE);
  BorrowedStatement select(store_);
  ASSERT_EQ(select.Borrow(ZTest::kSelectRow), 0u);
  // nextIndex is the 1-based number of the next parameter to bind, so on a fresh borrow this binds
  // the first one.
  ASSERT_EQ(sqlite3_bind_int64(select->handle, static_cast<int>(select->nextIndex), 7), SQLITE_OK);
  ASSERT_EQ(select->Step(), SQLITE_ROW);
  // Starts at a value that is not a success code, so the 0 checked below must have been written by
  // ColumnText16.
  uint32_t error = 99;
  EXPECT_EQ(std::u16string(select->ColumnText16(0, &error)), u"seven");
  EXPECT_EQ(error, 0u);
  select.Release();

  Peek peek(path_);
  EXPECT_EQ(peek.Texts("PRAGMA journal_mode;"), Strings{"wal"});
  EXPECT_EQ(peek.Rows(), 1);
}

TEST_F(DBHelperTest, PoolHandsOutOneStatementPerBorrowerAndServesIdleOnesInOrder) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  Statement* first = nullptr;
  Statement* second = nullptr;
  ASSERT_EQ(store_.GetStatement(ZTest::kInsertTyped, &first), 0u);
  ASSERT_EQ(store_.GetStatement(ZTest::kInsertTyped, &second), 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(first->handle, second->handle);
  EXPECT_EQ(first->owner, &store_.GetConnection());

  EXPECT_EQ(store_.ReleaseStatement(first), 0u);
  // A second release of the same statement answers 3 and does not queue it twice; otherwise two
  // later borrowers could be given the same one.
  EXPECT_EQ(store_.ReleaseStatement(first), 3u);
  EXPECT_EQ(store_.ReleaseStatement(second), 0u);
  Statement* again = nullptr;
  ASSERT_EQ(store_.GetStatement(ZTest::kInsertTyped, &again), 0u);
  // Idle statements are served first in, first out: first was released before second, so it comes
  // back first. With both out again, the next request has to prepare a new one.
  EXPECT_EQ(again, first);
  ASSERT_EQ(store_.GetStatement(ZTest::kInsertTyped, &again), 0u);
  EXPECT_EQ(again, second);
  Statement* fresh = nullptr;
  ASSERT_EQ(store_.GetStatement(ZTest::kInsertTyped, &fresh), 0u);
  EXPECT_NE(fresh, first);
  EXPECT_NE(fresh, second);
  for (Statement* statement : {first, second, fresh}) EXPECT_EQ(store_.ReleaseStatement(statement), 0u);

  // Preset to a real pointer, so that the null seen after each failed call proves the output was
  // cleared. An id equal to kStatementCount is one past the end and answers 16, while SQL that
  // does not prepare answers 13.
  Statement* none = first;
  EXPECT_EQ(store_.GetStatement(ZTest::kStatementCount, &none), 16u);
  EXPECT_EQ(none, nullptr);
  none = first;
  EXPECT_EQ(store_.GetStatement(ZTest::kBadStatement, &none), 13u);
  EXPECT_EQ(none, nullptr);
  Statement stranger;
  EXPECT_EQ(store_.ReleaseStatement(&stranger), 3u);
  // Nothing is left borrowed: the helper closes.
  EXPECT_EQ(store_.Close(), 0u);
  // On a closed store both calls answer 18, even for a statement that was handed out by this store
  // earlier.
  EXPECT_EQ(store_.GetStatement(ZTest::kSelectOne, &none), 18u);
  EXPECT_EQ(store_.ReleaseStatement(first), 18u);
}

TEST_F(DBHelperTest, CloseWaitsForBorrowedStatementsAndRunsItsHooks) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  Statement* statement = nullptr;
  ASSERT_EQ(store_.GetStatement(ZTest::kSelectOne, &statement), 0u);
  // The refused close is not without effect: the file stays open, but the writer is already let
  // go, so GetWriter answers null from here on.
  EXPECT_EQ(store_.Close(), 28u);
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_EQ(store_.GetWriter(), nullptr);
  ASSERT_EQ(store_.ReleaseStatement(statement), 0u);
  // Drops what the open and the refused close recorded, leaving only the hooks of the close that
  // succeeds.
  store_.calls.clear();
  EXPECT_EQ(store_.Close(), 0u);
  EXPECT_EQ(store_.calls, (Strings{"before close", "after close"}));
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_EQ(store_.Close(), 18u);

  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  // A non-zero answer from the hook before closing becomes Close's own result and stops it early
  // enough that the writer is kept. The hook after closing comes too late for that: its 42 is
  // dropped and Close answers 0.
  store_.beforeClose = 41;
  EXPECT_EQ(store_.Close(), 41u);
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_NE(store_.GetWriter(), nullptr);
  store_.beforeClose = 0;
  store_.afterClose = 42;
  EXPECT_EQ(store_.Close(), 0u);
  EXPECT_FALSE(store_.IsOpen());
}

TEST_F(DBHelperTest, OpenHooksCanStopIt) {
  // This hook runs before SQLite touches the path, so its refusal leaves neither a file nor a
  // companion on disk.
  store_.beforeOpen = 51;
  EXPECT_EQ(store_.Open(path_.c_str(), nullptr), 51u);
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_EQ(store_.schemaRuns, 0);
  EXPECT_TRUE(Present().empty());

  store_.beforeOpen = 0;
  // By the time this hook runs the file is open, so its refusal has to undo that: handle and
  // writer are both gone afterwards.
  store_.afterOpen = 52;
  EXPECT_EQ(store_.Open(path_.c_str(), nullptr), 52u);
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_EQ(store_.GetWriter(), nullptr);
  EXPECT_EQ(store_.Open(nullptr, nullptr), 16u);

  store_.afterOpen = 0;
  ZTest::LogCapture log;
  // SQLite creates a missing file but not a missing folder. Its SQLITE_CANTOPEN, 14, shows up in
  // the log, while the caller gets 13.
  const std::string nowhere = folder_ / "missing-folder/zstore.db";
  EXPECT_EQ(store_.Open(nowhere.c_str(), nullptr), 13u);
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_EQ(log.Messages(), Strings{"Open error(14) db(" + nowhere + ")"});
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{1});
}

// The three states a listed file can be found in at the next open.
TEST_F(DBHelperTest, ListedFileIsDeletedWithItsCompanionsBeforeItOpens) {
  // One state of the disk before the open and what should follow. presentAtOpen lists the files
  // left when the hook before opening runs, which is after the deletion and before SQLite creates
  // anything.
  struct Case {
    const char* name;
    bool mainFile;
    bool locked;
    Strings presentAtOpen;
    bool listedAfter;
    int64_t rowsAfter;
    std::string logged;  // the _unlink line, with its errno
  };
  // Only the held file survives: deleting it fails with errno 13, so it keeps its three rows and
  // its entry in the list, and a later open can try again. A missing main file fails with errno 2,
  // yet its companions are still deleted and the entry is dropped.
  const Case cases[] = {
      {"exists", true, false, {}, false, 0, ""},
      {"missing, companions left", false, false, {}, false, 0, "_unlink error(2)"},
      {"held without delete sharing", true, true,
       {"zstore.db", "zstore.db-wal", "zstore.db-shm", "zstore.db-journal"}, true, 3, "_unlink error(13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempFolder folder;
    const std::string path = folder / "zstore.db";
    if (c.mainFile) ZTest::MakeStoreFile(path, 3);
    for (const char* suffix : kCompanions) folder.Write(std::string("zstore.db") + suffix, std::string(4096, 'w'));
    ASSERT_EQ(Z::DBSQLite::RegHelper::Instance().Add(TestSupport::Wide(path).c_str()), 0u);
    Platform::HANDLE holder = Platform::kInvalidHandleValue;
    // The sharing flags leave out delete sharing, which is what makes the deletion of the main
    // file fail while this handle is open.
    if (c.locked) {
      holder = Platform::CreateFileW(TestSupport::Wide(path).c_str(), Platform::kGenericRead,
                                     Platform::kFileShareRead | Platform::kFileShareWrite, nullptr,
                                     Platform::kOpenExisting, 0, nullptr);
      ASSERT_NE(holder, Platform::kInvalidHandleValue);
    }
    Strings presentAtOpen;
    TestStore store;
    store.onBeforeOpen = [&] {
      for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
        if (folder.Exists("zstore.db" + suffix)) presentAtOpen.push_back("zstore.db" + suffix);
      }
    };
    ZTest::LogCapture log;
    if (c.locked) {
      // The stale companions of a file that stays would be its own: they are left alone, and the
      // test removes the garbage it wrote before SQLite reads it.
      store.onBeforeOpen = [&] {
        for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
          if (folder.Exists("zstore.db" + suffix)) presentAtOpen.push_back("zstore.db" + suffix);
        }
        // Without this SQLite would open the surviving file next to a -wal and a -journal full of
        // filler bytes.
        for (const char* suffix : kCompanions) std::filesystem::remove(path + suffix);
      };
    }
    EXPECT_EQ(store.Open(path.c_str(), nullptr), 0u);
    EXPECT_EQ(presentAtOpen, c.presentAtOpen);
    EXPECT_EQ(ZTest::Listed(path), c.listedAfter);
    const Strings messages = log.Messages();
    // With no line expected, the comparison text is just the path part, which the first message
    // should not equal, so logged is false, as the check below wants.
    const bool logged = !messages.empty() && messages[0] == c.logged + " path(" + path + ")";
    EXPECT_EQ(logged, !c.logged.empty()) << (messages.empty() ? "" : messages[0]);
    EXPECT_EQ(store.Close(), 0u);
    if (holder != Platform::kInvalidHandleValue) Platform::CloseHandle(holder);
    Peek peek(path);
    EXPECT_EQ(peek.Rows(), c.rowsAfter);
    EXPECT_TRUE(peek.IntegrityOk());
    // The held file is still listed at this point, and the list outlives the loop, so the entry is
    // removed by hand.
    Z::DBSQLite::RegHelper::Instance().Remove(TestSupport::Wide(path).c_str());
  }
}

// Damaged files that the schema run finds: each is deleted with its companions and made anew,
// once, and not entered in the corrupt list.
TEST_F(DBHelperTest, FileTheSchemaFindsCorruptIsRecreatedOnce) {
  struct Case {
    const char* name;
    void (*write)(const TestSupport::TempFolder& folder, const std::string& path);
  };
  // The first file has no SQLite header at all. The second starts with a valid one but lacks the
  // later half of its pages. The third adds a log that is well formed but belongs to a different
  // database, which must not be replayed into the new file.
  const Case cases[] = {
      {"garbage", [](const TestSupport::TempFolder& folder, const std::string&) {
         folder.Write("zstore.db", std::string(8192, 'g'));
       }},
      {"half written", [](const TestSupport::TempFolder& folder, const std::string& path) {
         ZTest::MakeStoreFile(path, 2000);
         const std::string whole = folder.Read("zstore.db");
         folder.Write("zstore.db", whole.substr(0, whole.size() / 2));
       }},
      {"garbage with a stale log of another file", [](const TestSupport::TempFolder& folder, const std::string&) {
         TestSupport::TempFolder other;
         const std::string otherPath = other / "other.db";
         ZTest::MakeStoreFile(otherPath, 5);
         {
           // Leaves committed pages in the other file's -wal.
           Peek writer(otherPath);
           // With automatic checkpoints off, the inserted row stays in the -wal instead of moving
           // into the main file.
           sqlite3_exec(writer.Handle(), "PRAGMA wal_autocheckpoint=0; INSERT INTO [rows] VALUES (99, 'stale');",
                        nullptr, nullptr, nullptr);
           // Copied while the writer is still open, because closing the last connection to a
           // database checkpoints its log and deletes it.
           folder.Write("zstore.db-wal", other.Read("other.db-wal"));
           folder.Write("zstore.db-shm", other.Read("other.db-shm"));
         }
         folder.Write("zstore.db", std::string(8192, 'g'));
         folder.Write("zstore.db-journal", std::string(4096, 'j'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempFolder folder;
    const std::string path = folder / "zstore.db";
    c.write(folder, path);
    TestStore store;
    // SQLite makes the new main file empty at its open; nothing of the old one may remain.
    Strings presentAtSecondRun;
    // The second run is the one on the recreated file. The snapshot is taken before the schema has
    // written anything, so content or a companion found now could only come from the old file.
    store.onSchema = [&](int run) {
      if (run != 2) return;
      if (!folder.Read("zstore.db").empty()) presentAtSecondRun.push_back("zstore.db");
      for (const char* suffix : kCompanions) {
        if (folder.Exists(std::string("zstore.db") + suffix)) presentAtSecondRun.push_back(std::string("zstore.db") + suffix);
      }
    };
    ZTest::LogCapture log;
    ASSERT_EQ(store.Open(path.c_str(), nullptr), 0u);
    // One run that finds the damage and one that builds the new file.
    EXPECT_EQ(store.schemaRuns, 2);
    EXPECT_EQ(presentAtSecondRun, Strings{});
    const Strings messages = log.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Recreated db(" + path + ")"), messages.end());
    EXPECT_FALSE(ZTest::Listed(path));
    EXPECT_EQ(store.Close(), 0u);
    Peek peek(path);
    EXPECT_EQ(peek.Rows(), 0);
    EXPECT_TRUE(peek.IntegrityOk());
  }
}

TEST_F(DBHelperTest, SchemaFailuresCloseTheHandle) {
  // Corrupt again on the new file: final.
  store_.schema =
      "PRAGMA writable_schema=ON;"
      "INSERT INTO sqlite_master VALUES ('table', 'x', 'x', 0, 'garbage');"
      "PRAGMA schema_version=100;"
      "PRAGMA writable_schema=OFF;"
      "CREATE TABLE IF NOT EXISTS [y] ([a]);";
  // This schema plants a garbage row in sqlite_master, so it damages whatever file it runs on. The
  // first run leads to a new file, the second damages that one as well, and Open gives up with 36
  // instead of looping.
  EXPECT_EQ(store_.Open(path_.c_str(), nullptr), 36u);
  EXPECT_EQ(store_.schemaRuns, 2);
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_EQ(store_.GetWriter(), nullptr);

  store_.schemaRuns = 0;
  // A syntax error is not corruption, so the file is not recreated: the schema runs once and Open
  // answers 23.
  store_.schema = "CREATE TABLE IF NOT EXISTS;";
  EXPECT_EQ(store_.Open(path_.c_str(), nullptr), 23u);
  EXPECT_EQ(store_.schemaRuns, 1);
  EXPECT_FALSE(store_.IsOpen());
}

// A step that meets a damaged page lists the file once; the next open starts from the schema.
TEST_F(DBHelperTest, CorruptStepListsTheFileAndTheNextOpenStartsAfresh) {
  ZTest::MakeStoreFile(path_, 50);
  int64_t root = 0;
  {
    Peek peek(path_);
    // rows_text has a root page of its own, which can be damaged without touching the rest. Page 1
    // holds the file header and the schema table; damage there would be met during the open and
    // not by a later step, hence the check that root is greater than 1.
    root = peek.Integer("SELECT rootpage FROM sqlite_master WHERE name = 'rows_text';");
    ASSERT_GT(root, 1);
  }
  std::string bytes = folder_.Read("zstore.db");
  // Pages are numbered from 1 and are 4096 bytes long here, so root page 3 would cover bytes 8192
  // to 12287. The replacement has the same length, which keeps the other pages in place.
  bytes.replace(static_cast<size_t>(root - 1) * 4096, 4096, std::string(4096, '\xA5'));
  folder_.Write("zstore.db", bytes);

  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  // The open above succeeded because it did not read the damaged page. This insert has to, and so
  // it is the step that reports the file.
  EXPECT_EQ(Insert(1000, "row 1 a"), SQLITE_CORRUPT);
  EXPECT_TRUE(ZTest::Listed(path_));
  // Reported once in the helper's life: a second report does not list it again.
  ASSERT_EQ(Z::DBSQLite::RegHelper::Instance().Remove(TestSupport::Wide(path_).c_str()), 0u);
  EXPECT_EQ(Insert(1001, "row 2 a"), SQLITE_CORRUPT);
  EXPECT_FALSE(ZTest::Listed(path_));
  ASSERT_EQ(store_.Close(), 0u);

  // The entry was removed above to test the second report, so it is put back by hand for the next
  // open to find.
  List();
  TestStore next;
  ASSERT_EQ(next.Open(path_.c_str(), nullptr), 0u);
  EXPECT_FALSE(ZTest::Listed(path_));
  EXPECT_EQ(Insert(1, "fresh"), -1);  // the fixture's store is closed
  ASSERT_EQ(next.Close(), 0u);
  Peek peek(path_);
  EXPECT_EQ(peek.Rows(), 0);
  EXPECT_TRUE(peek.IntegrityOk());
}

TEST_F(DBHelperTest, QueryPragmaReadsTheFirstColumnOrLeavesTheOutput) {
  // 77 marks the output as untouched. A closed connection answers 18.
  int64_t value = 77;
  EXPECT_EQ(store_.GetConnection().QueryPragma("page_count", &value), 18u);
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  EXPECT_EQ(store_.GetConnection().QueryPragma("page_count", &value), 0u);
  EXPECT_GE(value, 4);
  value = 77;
  // foreign_key_check returns a row per violation, so here it returns none: the call succeeds and
  // the output keeps its 77. A caller that needs to tell this from a real value has to preset the
  // output.
  EXPECT_EQ(store_.GetConnection().QueryPragma("foreign_key_check", &value), 0u);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(store_.GetConnection().QueryPragma("(", &value), 13u);
}

// Each kind through its own SQLite call, read back by type and value.
TEST_F(DBHelperTest, BindAllBindsEveryKindInOrder) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  const char text[] = "text, then more";
  const char16_t wide[] = u"abcdef";
  const uint8_t blob[] = {0, 1, 2, 0xFF};
  BindParams* params = BindParams::New();
  ASSERT_NE(params, nullptr);
  params->Add(BindParam::Null());
  // Minus two to the 40th, -1099511627776, does not fit in 32 bits, so a value cut short on the
  // way would show in the read-back.
  params->Add(BindParam::Int64(-(int64_t{1} << 40)));
  params->Add(BindParam::Double(2.5));
  params->Add(BindParam::Text(text, Z::DBSQLite::kToTerminator, Z::DBSQLite::kCopyStatic));
  // The length counts characters, not bytes: 3 of the six are stored, read back as abc.
  params->Add(BindParam::Text16(wide, 3, Z::DBSQLite::kCopyTransient));
  // The first byte is zero, so only the explicit length can carry the whole blob.
  params->Add(BindParam::Blob(blob, sizeof(blob), Z::DBSQLite::kCopyTransient));
  params->Add(BindParam::Int32(-7));
  {
    BorrowedStatement insert(store_);
    ASSERT_EQ(insert.Borrow(ZTest::kInsertTyped), 0u);
    ASSERT_EQ(insert->BindAll(params), 0u);
    // Seven values were bound from parameter 1 on, so the next one is 8.
    EXPECT_EQ(insert->nextIndex, 8u);
    // What was bound is no longer the list's.
    EXPECT_EQ((*params)[3].value.pointer, nullptr);
    EXPECT_EQ(insert->Step(), SQLITE_DONE);
  }
  BindParams::Free(params);
  Peek peek(path_);
  EXPECT_EQ(peek.Texts("SELECT typeof(a) || ' ' || typeof(b) || ' ' || typeof(c) || ' ' || typeof(d) || ' ' || "
                       "typeof(e) || ' ' || typeof(f) || ' ' || typeof(g) FROM [typed];"),
            Strings{"null integer real text text blob integer"});
  EXPECT_EQ(peek.Texts("SELECT b || '|' || c || '|' || d || '|' || e || '|' || hex(f) || '|' || g FROM [typed];"),
            Strings{"-1099511627776|2.5|text, then more|abc|000102FF|-7"});
}

TEST_F(DBHelperTest, BindAllStopsAtABadValueWithTheEarlierOnesBound) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  BorrowedStatement insert(store_);
  ASSERT_EQ(insert.Borrow(ZTest::kInsertTyped), 0u);
  struct Case {
    const char* name;
    BindParam third;
  };
  // Made as a valid integer first, then given a kind that BindAll does not accept.
  BindParam unknown = BindParam::Int64(3);
  unknown.kind = 7;
  const Case cases[] = {
      {"kind 7", unknown},
      {"copy mode 0", BindParam::Text("x", 1, 0)},
      {"copy mode 4", BindParam::Blob("x", 1, 4)},
      {"blob of negative length", BindParam::Blob("x", Z::DBSQLite::kToTerminator, Z::DBSQLite::kCopyStatic)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindParams* params = BindParams::New();
    params->Add(BindParam::Int64(1));
    params->Add(BindParam::Int64(2));
    params->Add(c.third);
    params->Add(BindParam::Int64(4));
    EXPECT_EQ(insert->BindAll(params), 16u);
    // Values 1 and 2 are bound, the third is refused and the fourth is not tried, so nextIndex
    // stays at the parameter that failed. The same statement serves each case and gives 3 each
    // time, so BindAll starts again from parameter 1 and does not carry on where it stopped.
    EXPECT_EQ(insert->nextIndex, 3u);
    BindParams::Free(params);
  }
}

// Counts the frees of owned values, so that a value freed twice, or never, shows.
struct FreeCounter {
  static void Free(void* value) {
    ++frees;
    std::free(value);
  }
  // Static because the free function is passed as a plain pointer and gets only the value, so it
  // has no object to count in. Cases reset it to 0 before they count.
  static inline int frees = 0;
};

// Makes a text that the receiver must free. It is allocated with malloc to match the std::free in
// FreeCounter::Free, and the length passed along leaves out the terminator.
BindParam OwnedText(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return BindParam::Text(copy, std::strlen(text), Z::DBSQLite::kCopyOwned, &FreeCounter::Free);
}

// An owned value is freed exactly once, by SQLite once it was handed over (even when SQLite
// refused it), else by the list.
TEST_F(DBHelperTest, OwnedValuesAreFreedOnceWhoeverEndsUpWithThem) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  struct Case {
    const char* name;
    uint64_t statement;
    uint32_t bound;
    int freesAfterBind;  // SQLite took it over and may already have freed it
  };
  // In the first case SQLite accepts the text and keeps it, so nothing is freed yet. In the second
  // the statement has no parameter to bind to; SQLite still calls the destructor for a text it
  // refuses, so the count is 1 already when BindAll answers 23.
  const Case cases[] = {
      {"taken", ZTest::kInsertRow, 0, 0},
      {"refused: no such parameter", ZTest::kSelectOne, 23, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeCounter::frees = 0;
    {
      BorrowedStatement statement(store_);
      ASSERT_EQ(statement.Borrow(c.statement), 0u);
      BindParams* params = BindParams::New();
      params->Add(c.statement == ZTest::kInsertRow ? BindParam::Int64(1) : OwnedText("extra"));
      if (c.statement == ZTest::kInsertRow) params->Add(OwnedText("owned"));
      EXPECT_EQ(statement->BindAll(params), c.bound);
      // The owned text is last in both lists. Its pointer is cleared whether or not SQLite
      // accepted it, and that is what keeps BindParams::Free below from freeing it a second time.
      EXPECT_EQ((*params)[params->Size() - 1].value.pointer, nullptr);
      EXPECT_EQ(FreeCounter::frees, c.freesAfterBind);
      BindParams::Free(params);
      EXPECT_EQ(FreeCounter::frees, c.freesAfterBind);
      if (c.bound == 0) {
        EXPECT_EQ(statement->Step(), SQLITE_DONE);
      }
    }
    // A statement frees what it holds when it is bound anew.
    BorrowedStatement again(store_);
    // The statement used above went back to the pool when its scope ended, so this borrow can
    // reach it and clear what it still holds. In the refused case the count was 1 before and must
    // not rise.
    ASSERT_EQ(again.Borrow(c.statement), 0u);
    again->ClearBindings();
    EXPECT_EQ(FreeCounter::frees, 1);
  }
  // A list freed before binding frees its values itself.
  FreeCounter::frees = 0;
  BindParams* unbound = BindParams::New();
  unbound->Add(OwnedText("never bound"));
  BindParams::Free(unbound);
  EXPECT_EQ(FreeCounter::frees, 1);
}

TEST_F(DBHelperTest, ListsCopyTextsAndGrowPastTheirInlineValues) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  char narrow[] = "narrow";
  char16_t wide[] = u"wide text";
  BindParams* params = BindParams::New();
  params->Add(BindParam::Int64(5));
  ASSERT_EQ(params->AddText(narrow), 0u);
  ASSERT_EQ(params->AddText16(wide), 0u);
  // Lengths are in characters without the terminator: 6 for narrow and 9 for the wide text.
  EXPECT_EQ((*params)[1].length, 6u);
  EXPECT_EQ((*params)[2].kind, Z::DBSQLite::kBindText16);
  EXPECT_EQ((*params)[2].length, 9u);
  EXPECT_EQ(params->AddText(nullptr), 16u);
  // Changing the sources after adding them shows that the list holds copies and not the caller's
  // pointers.
  narrow[0] = 'X';
  wide[0] = u'X';
  EXPECT_EQ(std::string(static_cast<const char*>((*params)[1].value.pointer)), "narrow");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>((*params)[2].value.pointer)), u"wide text");
  // Three values plus these 20 make 23, so the last one sits at index 22 and holds 100 + 19 = 119.
  // The text checked afterwards shows that growing the list keeps the earlier values intact.
  for (int64_t i = 0; i < 20; ++i) ASSERT_EQ(params->Add(BindParam::Int64(100 + i)), 0u);
  ASSERT_EQ(params->Size(), 23u);
  EXPECT_EQ((*params)[22].value.int64, 119);
  EXPECT_EQ(std::string(static_cast<const char*>((*params)[1].value.pointer)), "narrow");
  BindParams::Free(params);
}

TEST_F(DBHelperTest, TransactionsCommitRollBackAndTakeTheWriteLockWhenImmediate) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  {
    // Leaving the scope commits, unless Rollback was called: rows 1 and 2 are found later, row 3
    // is not.
    ScopedTransaction transaction(store_.GetConnection(), Transaction::kDeferred);
    EXPECT_EQ(transaction.Status(), 0u);
    EXPECT_EQ(Insert(1, "kept"), SQLITE_DONE);
    {
      // A second BEGIN on the connection fails and ends nothing.
      ZTest::LogCapture log;
      ScopedTransaction nested(store_.GetConnection(), Transaction::kImmediate);
      // Since its BEGIN failed, the inner object must leave the outer transaction alone when it is
      // destroyed. Row 2, inserted after that, still commits together with row 1.
      EXPECT_EQ(nested.Status(), 23u);
    }
    EXPECT_EQ(Insert(2, "kept"), SQLITE_DONE);
  }
  {
    ScopedTransaction transaction(store_.GetConnection(), Transaction::kDeferred);
    EXPECT_EQ(Insert(3, "undone"), SQLITE_DONE);
    transaction.Rollback();
  }
  Peek peek(path_);
  EXPECT_EQ(peek.Texts("SELECT [id] FROM [rows] ORDER BY [id];"), (Strings{"1", "2"}));
  {
    ScopedTransaction immediate(store_.GetConnection(), Transaction::kImmediate);
    ASSERT_EQ(immediate.Status(), 0u);
    // BEGIN IMMEDIATE takes the write lock at once, so the second connection is turned away
    // although nothing has been written yet.
    EXPECT_EQ(sqlite3_exec(peek.Handle(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_BUSY);
  }
  {
    ScopedTransaction deferred(store_.GetConnection(), Transaction::kDeferred);
    ASSERT_EQ(deferred.Status(), 0u);
    // A deferred transaction takes no lock until its first statement, so the other connection can
    // get the write lock now. The ROLLBACK gives it back straight away.
    EXPECT_EQ(sqlite3_exec(peek.Handle(), "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
}

TEST_F(DBHelperTest, StoredProgressCallbackInterruptsAStatement) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  Z::DBSQLite::Connection& connection = store_.GetConnection();
  // With no callback stored the answer is 0, which tells SQLite to carry on.
  EXPECT_EQ(Z::DBSQLite::Connection::InvokeCallback(&connection), 0);
  int calls = 0;
  // Answers 1 on the third call. A non-zero answer makes SQLite interrupt the statement, so there
  // is no fourth call and the count checked below is exactly 3.
  connection.progress = [](void* argument) { return ++*static_cast<int*>(argument) >= 3 ? 1 : 0; };
  connection.progressArgument = &calls;
  // SQLite calls the handler about every 100 virtual machine instructions. The million-row
  // recursion below runs far past the 300 or so needed for three calls.
  sqlite3_progress_handler(connection.handle, 100, &Z::DBSQLite::Connection::InvokeCallback, &connection);
  ZTest::LogCapture log;
  EXPECT_EQ(connection.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                            "SELECT COUNT(*) FROM n;"),
            23u);
  EXPECT_EQ(calls, 3);
  // The callback's argument points at the local counter, which is gone by the time TearDown closes
  // the store, so the handler is taken off first.
  sqlite3_progress_handler(connection.handle, 0, nullptr, nullptr);
}

// A store destroyed with a statement still out: the helper frees it with everything else.
TEST_F(DBHelperTest, DestructionFreesWhatCloseLeft) {
  // Allocated with new so that it can be destroyed before Peek looks at the file.
  auto* store = new TestStore;
  ASSERT_EQ(store->Open(path_.c_str(), nullptr), 0u);
  Statement* statement = nullptr;
  ASSERT_EQ(store->GetStatement(ZTest::kSelectOne, &statement), 0u);
  // No Close comes first, and with the statement still out it would have been refused with 28, so
  // the destructor has to release everything by itself.
  delete store;
  Peek peek(path_);
  EXPECT_TRUE(peek.IntegrityOk());
}

}  // namespace
