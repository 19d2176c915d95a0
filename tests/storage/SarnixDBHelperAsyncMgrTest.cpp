/*
 * Puts the background writer through its life: starting and stopping, queuing statements for
 * attached stores, and getting them written by a full batch, a timed wake-up, a flush, a close or
 * a stop. A queued list of values belongs to the writer once it is accepted, while a refused one
 * stays with the caller. Most checks look at the results from outside, counting rows by the file's
 * path or reading what a completion was told. Status codes are compared as plain numbers, with 0
 * for success.
 */
#include "storage/SarnixDBHelperAsyncMgr.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "cx/Wpp.h"
#include "storage/IAsyncCompletion.h"
#include "tests/support/KitTrace.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"

namespace {

using Z::DBSQLite::AsyncOperation;
using Z::DBSQLite::BindParams;
using Z::DBSQLite::IDBHelperAsyncMgr;
using Z::DBSQLite::SarnixDBHelperAsyncMgr;
using ZTest::Peek;
using ZTest::QueueRow;
using ZTest::RowParams;
using ZTest::TestStore;
using Strings = std::vector<std::string>;

// 60 * 60 * 1000 milliseconds. As the wake-up interval it is longer than a test runs, so rows that
// appear were written for another reason than the timer.
constexpr uint32_t kHour = 3600000;

// Notes every result it is told and how often it was released.
class Completion final : public Z::DBSQLite::IAsyncCompletion {
 public:
  // Kept as a list rather than a last value, so that a result reported twice fails a test just as
  // a missing one does.
  void OnComplete(const uint32_t* result) override { results.push_back(*result); }
  void Release() override { ++releases; }
  std::vector<uint32_t> results;
  int releases = 0;
};

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() { Z::DBSQLite::RegHelper::Instance(); }
  // The stores close while the writer can still serve them. The results are not looked at, because
  // a test may have closed a store, stopped the writer or never opened either.
  ~WriterTest() override {
    store_.Close();
    other_.Close();
    writer_.Stop();
  }
  // Starts the writer and opens the test's stores on it.
  void Open(uint64_t maxItems, uint32_t intervalMs) {
    // A failed ASSERT leaves only this function; the calling test still runs on.
    ASSERT_EQ(writer_.Start(maxItems, intervalMs), 0u);
    ASSERT_EQ(store_.Open(path_.c_str(), &writer_), 0u);
    ASSERT_EQ(other_.Open(otherPath_.c_str(), &writer_), 0u);
  }
  // Makes a new Peek for each call, so polling it sees the file as it is now.
  int64_t Rows(const std::string& path) const { return Peek(path).Rows(); }

  // Members are destroyed from the last to the first: the stores go before the writer they were
  // opened on, and all of them before the folder that holds their files.
  ZTest::TempRegistry registry_;
  TestSupport::TempFolder folder_;
  const std::string path_ = folder_ / "zstore.db";
  const std::string otherPath_ = folder_ / "zother.db";
  SarnixDBHelperAsyncMgr writer_;
  TestStore store_;
  TestStore other_;
};

TEST_F(WriterTest, StartsOnceAndStopsOnce) {
  EXPECT_FALSE(writer_.IsStarted());
  EXPECT_EQ(writer_.Stop(), 17u);
  EXPECT_EQ(writer_.Start(10, kHour), 0u);
  EXPECT_TRUE(writer_.IsStarted());
  // A second start is refused with 28 and leaves the first one running, as the successful Stop
  // after it shows.
  EXPECT_EQ(writer_.Start(10, kHour), 28u);
  EXPECT_EQ(writer_.Stop(), 0u);
  EXPECT_FALSE(writer_.IsStarted());
  EXPECT_EQ(writer_.Stop(), 17u);
  EXPECT_EQ(writer_.Start(10, kHour), 0u);
  EXPECT_EQ(writer_.Stop(), 0u);
}

// A refusal leaves the list with the caller, who may still use and free it.
TEST_F(WriterTest, RefusesItemsBeforeStartForDetachedHelpersAndEmptyLists) {
  // Opening works on a writer that has not started; only queuing is refused until then.
  ASSERT_EQ(store_.Open(path_.c_str(), &writer_), 0u);
  BindParams* params = RowParams(writer_, 1);
  EXPECT_EQ(writer_.AddAsyncOperation(&store_, ZTest::kInsertRow, params, nullptr), 17u);
  // Writing to the list after the refusal shows that the writer has neither freed nor kept it.
  EXPECT_EQ(params->AddText("still mine"), 0u);

  ASSERT_EQ(writer_.Start(10, kHour), 0u);
  TestStore stranger;
  // The writer runs now, so this 17 can only come from the helper, which was never opened on it.
  EXPECT_EQ(writer_.AddAsyncOperation(&stranger, ZTest::kInsertRow, params, nullptr), 17u);
  const AsyncOperation item{ZTest::kInsertRow, params};
  EXPECT_EQ(writer_.AddAsyncOperations(&store_, &item, 0, nullptr), 16u);
  EXPECT_EQ(writer_.AddAsyncOperations(&store_, nullptr, 1, nullptr), 16u);
  // The list has been through three refusals and is freed here for the first time.
  writer_.FreeBindParams(params);

  // Opening the store has already attached it, so attaching it again gives 33.
  EXPECT_EQ(writer_.Attach(&store_), 33u);
  EXPECT_EQ(writer_.Detach(&stranger), 3u);
  EXPECT_EQ(writer_.Attach(nullptr), 16u);
}

// 9 of 10 items wait (nothing wakes the writer within the hour); the 10th sets it to work.
TEST_F(WriterTest, FullBatchIsWrittenAtOnce) {
  Open(10, kHour);
  for (int64_t id = 1; id <= 9; ++id) ASSERT_EQ(QueueRow(writer_, &store_, id), 0u);
  EXPECT_EQ(Rows(path_), 0);
  ASSERT_EQ(QueueRow(writer_, &store_, 10), 0u);
  // The writer works on its own thread, so the count is polled instead of read once.
  EXPECT_TRUE(ZTest::WaitUntil([&] { return Rows(path_) == 10; }));
}

TEST_F(WriterTest, OldBatchIsWrittenAtTheNextWakeUp) {
  // One item is far from 5000, which leaves the 20 ms interval as the reason for the write.
  Open(5000, 20);
  ASSERT_EQ(QueueRow(writer_, &store_, 1), 0u);
  EXPECT_TRUE(ZTest::WaitUntil([&] { return Rows(path_) == 1; }));
}

TEST_F(WriterTest, FlushForOneHelperWritesEveryBatch) {
  Open(5000, kHour);
  for (int64_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(QueueRow(writer_, &store_, id), 0u);
    ASSERT_EQ(QueueRow(writer_, &other_, id), 0u);
  }
  // The flush names one store, yet the rows of the other are written too. It returns after the
  // write, so the counts need no polling.
  EXPECT_EQ(writer_.FlushAsyncOperations(&store_), 0u);
  EXPECT_EQ(Rows(path_), 3);
  EXPECT_EQ(Rows(otherPath_), 3);
}

// Returning 0 lets the commit go on; another value would make SQLite roll it back. The counter is
// atomic because the hook runs on whichever thread commits.
int CountCommit(void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 0;
}

TEST_F(WriterTest, StopWritesEveryDatabaseInOneTransactionEach) {
  Open(5000, kHour);
  std::atomic<int> commits[2] = {0, 0};
  // Hooked after Open, so commits made while opening the stores are not counted.
  sqlite3_commit_hook(store_.GetConnection().handle, &CountCommit, &commits[0]);
  sqlite3_commit_hook(other_.GetConnection().handle, &CountCommit, &commits[1]);
  // The two stores take turns in the queue. A writer that committed at every change of store would
  // count 100 commits for each instead of 1.
  for (int64_t id = 1; id <= 100; ++id) {
    ASSERT_EQ(QueueRow(writer_, &store_, id), 0u);
    ASSERT_EQ(QueueRow(writer_, &other_, id), 0u);
  }
  EXPECT_EQ(writer_.Stop(), 0u);
  EXPECT_EQ(commits[0].load(), 1);
  EXPECT_EQ(commits[1].load(), 1);
  EXPECT_EQ(Rows(path_), 100);
  EXPECT_EQ(Rows(otherPath_), 100);
  // Stopped: queuing is refused and a flush does not wait.
  EXPECT_EQ(QueueRow(writer_, &store_, 101), 17u);
  EXPECT_EQ(writer_.FlushAll(), 0u);
  // The counters are locals of this test, while the stores are closed later by the fixture, so the
  // hooks must go first.
  sqlite3_commit_hook(store_.GetConnection().handle, nullptr, nullptr);
  sqlite3_commit_hook(other_.GetConnection().handle, nullptr, nullptr);
}

// Each entry hears the status of its last failed item; the batch commits whatever failed.
TEST_F(WriterTest, FailedItemsSpoilOnlyThemselves) {
  Open(5000, kHour);
  struct Case {
    const char* name;
    // A function, because the lists have to come from the running test's writer and are made just
    // before they are queued.
    std::vector<AsyncOperation> (*items)(IDBHelperAsyncMgr& writer);
    uint32_t result;
  };
  // The cases share one database and run in order: the first leaves rows 1 and 2, and the later
  // ones must add nothing.
  const Case cases[] = {
      {"a duplicate key between two good rows",
       [](IDBHelperAsyncMgr& w) {
         // The second item fails on the key of the first, the third still succeeds, and the entry
         // reports 23 all the same.
         return std::vector<AsyncOperation>{{ZTest::kInsertRow, RowParams(w, 1)},
                                            {ZTest::kInsertRow, RowParams(w, 1)},
                                            {ZTest::kInsertRow, RowParams(w, 2)}};
       },
       23},
      {"a statement that returns a row",
       [](IDBHelperAsyncMgr&) { return std::vector<AsyncOperation>{{ZTest::kSelectOne, nullptr}}; }, 0},
      {"a statement number past the table",
       [](IDBHelperAsyncMgr& w) { return std::vector<AsyncOperation>{{ZTest::kStatementCount, RowParams(w, 3)}}; },
       23},
      {"a statement that does not compile",
       [](IDBHelperAsyncMgr&) { return std::vector<AsyncOperation>{{ZTest::kBadStatement, nullptr}}; }, 23},
      {"an owned value SQLite refuses",
       [](IDBHelperAsyncMgr& w) {
         // The same statement gives 0 without values in an earlier case, so the extra text is what
         // fails here.
         BindParams* params = w.NewBindParams();
         params->AddText("one too many");
         return std::vector<AsyncOperation>{{ZTest::kSelectOne, params}};
       },
       23},
      {"a bad parameter kind",
       [](IDBHelperAsyncMgr& w) {
         // Starts as a good row and is spoiled in one field, so the answer 16 can be put down to
         // the kind alone.
         BindParams* params = RowParams(w, 4);
         (*params)[0].kind = 9;
         return std::vector<AsyncOperation>{{ZTest::kInsertRow, params}};
       },
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives on the stack, so the flush below has to finish with it before the round ends.
    Completion completion;
    const auto items = c.items(writer_);
    ASSERT_EQ(writer_.AddAsyncOperations(&store_, items.data(), items.size(), &completion), 0u);
    ASSERT_EQ(writer_.FlushAll(), 0u);
    EXPECT_EQ(completion.results, std::vector<uint32_t>{c.result});
    EXPECT_EQ(completion.releases, 1);
  }
  EXPECT_EQ(Peek(path_).Texts("SELECT [id] FROM [rows] ORDER BY [id];"), (Strings{"1", "2"}));
}

TEST_F(WriterTest, FailedItemsGoToTheTrace) {
  Open(5000, kHour);
  TestSupport::KitTrace trace(Z::Wpp::kLevelError, Z::Wpp::kAreaComponents);
  ASSERT_EQ(QueueRow(writer_, &store_, 1), 0u);
  ASSERT_EQ(QueueRow(writer_, &store_, 1), 0u);
  ASSERT_EQ(writer_.FlushAll(), 0u);
  int failures = 0;
  for (const auto& record : trace.Records()) {
    // Records of another shape or about another file are skipped. Those that count carry the path,
    // the statement number and the status.
    if (record.data.size() != 3 || TestSupport::DataText(record.data[0]) != path_) continue;
    ++failures;
    EXPECT_EQ(TestSupport::DataAs<uint64_t>(record.data[1]), ZTest::kInsertRow);
    EXPECT_EQ(TestSupport::DataAs<uint32_t>(record.data[2]), 23u);
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(WriterTest, CorruptFileMetInAPassIsListed) {
  ZTest::MakeStoreFile(path_, 50);
  const int64_t root = Peek(path_).Integer("SELECT rootpage FROM sqlite_master WHERE name = 'rows_text';");
  std::string bytes = folder_.Read("zstore.db");
  // SQLite numbers pages from 1, so with pages of 4096 bytes root page 3 would start at byte 8192.
  // Only that page is overwritten, and the file still opens.
  bytes.replace(static_cast<size_t>(root - 1) * 4096, 4096, std::string(4096, '\xA5'));
  folder_.Write("zstore.db", bytes);
  Open(5000, kHour);
  ASSERT_EQ(QueueRow(writer_, &store_, 1000), 0u);
  // The flush itself reports 0 although the pass met the damage; the listing is what shows it.
  ASSERT_EQ(writer_.FlushAll(), 0u);
  EXPECT_TRUE(ZTest::Listed(path_));
}

// Close writes what was queued before it; nothing queued for a closed helper runs.
TEST_F(WriterTest, ItemsOfAClosedHelperNeverRun) {
  Open(5000, kHour);
  for (int64_t id = 1; id <= 5; ++id) ASSERT_EQ(QueueRow(writer_, &store_, id), 0u);
  ASSERT_EQ(store_.Close(), 0u);
  EXPECT_EQ(Rows(path_), 5);
  EXPECT_EQ(QueueRow(writer_, &store_, 6), 17u);

  // What is queued after the flush and before the end of the detach is dropped unrun.
  ASSERT_EQ(store_.Open(path_.c_str(), &writer_), 0u);
  Completion completion;
  ASSERT_EQ(QueueRow(writer_, &store_, 7, &completion), 0u);
  // Detached directly, because Close would write row 7 first. The completion hears 17 and is still
  // released once.
  EXPECT_EQ(writer_.Detach(&store_), 0u);
  EXPECT_EQ(completion.results, std::vector<uint32_t>{17});
  EXPECT_EQ(completion.releases, 1);
  EXPECT_EQ(QueueRow(writer_, &store_, 8), 17u);
  ASSERT_EQ(writer_.FlushAll(), 0u);
  EXPECT_EQ(Rows(path_), 5);
  EXPECT_EQ(store_.Close(), 0u);
}

TEST_F(WriterTest, HelperOpenedWithoutAWriterRunsItsOwn) {
  ASSERT_EQ(store_.Open(path_.c_str(), nullptr), 0u);
  // Belongs to the store, so it is not used after Close. The fixture's own writer is never started
  // in this test.
  IDBHelperAsyncMgr* own = store_.GetWriter();
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(own->IsStarted());
  for (int64_t id = 1; id <= 3; ++id) ASSERT_EQ(QueueRow(*own, &store_, id), 0u);
  ASSERT_EQ(store_.Close(), 0u);
  EXPECT_EQ(Rows(path_), 3);
}

// A list given back is emptied at once, its owned values freed, whether it is kept for reuse
// or not; a reused one comes back empty.
TEST_F(WriterTest, ListsGivenBackAreEmptiedAndComeBackEmpty) {
  // Static, so that the freeing function can count without capturing anything and still pass as a
  // plain function pointer.
  static int frees = 0;
  const auto owned = [] {
    return Z::DBSQLite::BindParam::Blob(std::malloc(8), 8, Z::DBSQLite::kCopyOwned, [](void* value) {
      ++frees;
      std::free(value);
    });
  };
  BindParams* small = writer_.NewBindParams();
  small->Add(owned());
  BindParams* large = writer_.NewBindParams();
  // The bound is inclusive: this adds one value more than fits inline, which makes the list grow.
  for (uint64_t i = 0; i <= BindParams::kInlineValues; ++i) large->Add(owned());
  writer_.FreeBindParams(small);
  writer_.FreeBindParams(large);
  EXPECT_EQ(frees, 1 + static_cast<int>(BindParams::kInlineValues) + 1);
  BindParams* again = writer_.NewBindParams();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Size(), 0u);
  // Whichever list comes back, it does not bring the grown storage with it.
  EXPECT_EQ(again->Capacity(), BindParams::kInlineValues);
  writer_.FreeBindParams(again);
  // Null is accepted, and the unchanged count below shows that nothing was freed twice.
  writer_.FreeBindParams(nullptr);
  EXPECT_EQ(frees, 1 + static_cast<int>(BindParams::kInlineValues) + 1);
}

// The lists of a pass hand their owned values to SQLite and then serve later items, as many as a
// full batch holds: a batch of the maximum size makes no new lists.
TEST_F(WriterTest, ThePassesListsServeTheNextBatch) {
  static int frees = 0;
  // A static keeps its value when the test is repeated in one process.
  frees = 0;
  constexpr uint64_t kBatch = 3;
  Open(kBatch, kHour);
  // Addresses from the round before, compared but never followed, since the writer owns the lists
  // by then.
  std::vector<BindParams*> queued;
  for (int round = 0; round < 2; ++round) {
    std::vector<BindParams*> made;
    for (uint64_t id = 1; id <= kBatch + 1; ++id) {
      BindParams* params = writer_.NewBindParams();
      ASSERT_NE(params, nullptr);
      EXPECT_EQ(params->Size(), 0u);
      // Gives ids 1 to 4 and then 11 to 14, so no insert fails on a duplicate key.
      params->Add(Z::DBSQLite::BindParam::Int64(static_cast<int64_t>(round * 10 + id)));
      params->Add(Z::DBSQLite::BindParam::Text(static_cast<char*>(std::malloc(4)), 0, Z::DBSQLite::kCopyOwned,
                                               [](void* value) {
                                                 ++frees;
                                                 std::free(value);
                                               }));
      made.push_back(params);
      ASSERT_EQ(writer_.AddAsyncOperation(&store_, ZTest::kInsertRow, params, nullptr), 0u);
    }
    ASSERT_EQ(writer_.FlushAll(), 0u);
    if (round == 1) {
      // The three lists the store kept came back first, in the order the store returns them.
      size_t reused = 0;
      for (BindParams* list : made) reused += std::count(queued.begin(), queued.end(), list);
      // At least three, not exactly: the fourth list may have an earlier address as well.
      EXPECT_GE(reused, kBatch);
    }
    queued = made;
  }
  ASSERT_EQ(store_.Close(), 0u);
  EXPECT_EQ(frees, static_cast<int>(2 * (kBatch + 1))) << "every owned value, once";
  EXPECT_EQ(Rows(path_), static_cast<int64_t>(2 * (kBatch + 1)));
}

TEST_F(WriterTest, FlushWithoutAThreadReturnsAtOnce) {
  // Holds both for a writer that never started and, below, for one that was stopped.
  EXPECT_EQ(writer_.FlushAll(), 0u);
  ASSERT_EQ(writer_.Start(5000, kHour), 0u);
  ASSERT_EQ(writer_.Stop(), 0u);
  EXPECT_EQ(writer_.FlushAsyncOperations(&store_), 0u);
}

}  // namespace
