// The batched writer under many threads: flushes that must see their own items written, and
// queuing while helpers open and close.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/IAsyncCompletion.h"
#include "storage/RegHelper.h"
#include "storage/SarnixDBHelperAsyncMgr.h"
#include "tests/support/RunTogether.h"
#include "tests/support/TempFolder.h"
#include "tests/storage/StoreFixtures.h"

namespace {

using Z::DBSQLite::SarnixDBHelperAsyncMgr;
using ZTest::Peek;
using ZTest::QueueRow;
using ZTest::TestStore;

// A flush returns only once everything its caller queued before it is committed: a connection of
// the thread's own must see every row at once. Short intervals keep passes running all along.
TEST(WriterConcurrency, FlushSeesEverythingQueuedBeforeIt) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  const std::string path = folder / "zstore.db";
  SarnixDBHelperAsyncMgr writer;
  ASSERT_EQ(writer.Start(7, 1), 0u);
  TestStore store;
  ASSERT_EQ(store.Open(path.c_str(), &writer), 0u);

  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> missing{0};
  TestSupport::RunTogether(kThreads, [&](int t) {
    Peek peek(path);
    int64_t id = int64_t{t} * 1000000;
    for (int round = 1; round <= kRounds; ++round) {
      for (int k = 0; k < 1 + round % 5; ++k) ASSERT_EQ(QueueRow(writer, &store, ++id), 0u);
      ASSERT_EQ(writer.FlushAll(), 0u);
      const int64_t last =
          peek.Integer("SELECT MAX([id]) FROM [rows] WHERE [id] / 1000000 = " + std::to_string(t) + ";");
      if (last != id) ++missing;
    }
  });
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(store.Close(), 0u);
  EXPECT_EQ(writer.Stop(), 0u);
}

// Counts how each queued entry ended.
struct Outcomes {
  std::atomic<int> written{0};
  std::atomic<int> dropped{0};
  std::atomic<int> wrong{0};  // anything else: an item ran against a closed helper
};

class CountingCompletion final : public Z::DBSQLite::IAsyncCompletion {
 public:
  explicit CountingCompletion(Outcomes& outcomes) : outcomes_(outcomes) {}
  void OnComplete(const uint32_t* result) override {
    if (*result == 0) {
      ++outcomes_.written;
    } else if (*result == 17) {
      ++outcomes_.dropped;
    } else {
      ++outcomes_.wrong;
    }
  }
  void Release() override { delete this; }

 private:
  Outcomes& outcomes_;
};

// Producers queue for helpers that other threads keep opening and closing. Every accepted item
// is either written while its helper is open or dropped unrun; none fails against a closed one.
TEST(WriterConcurrency, QueuingWhileHelpersOpenAndClose) {
  ZTest::TempRegistry registry;
  Z::DBSQLite::RegHelper::Instance();
  TestSupport::TempFolder folder;
  SarnixDBHelperAsyncMgr writer;
  ASSERT_EQ(writer.Start(20, 2), 0u);
  constexpr int kHelpers = 3;
  TestStore stores[kHelpers];
  std::string paths[kHelpers];
  for (int i = 0; i < kHelpers; ++i) paths[i] = folder / ("zstore" + std::to_string(i) + ".db");

  Outcomes outcomes;
  std::atomic<int64_t> nextId{0};
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHelpers; ++i) {
    threads.emplace_back([&, i] {
      for (int cycle = 0; cycle < 15; ++cycle) {
        ASSERT_EQ(stores[i].Open(paths[i].c_str(), &writer), 0u);
        std::this_thread::yield();
        ASSERT_EQ(stores[i].Close(), 0u);
      }
    });
  }
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; !done.load(); ++n) {
        auto* completion = new CountingCompletion(outcomes);
        const uint32_t status = QueueRow(writer, &stores[(p + n) % kHelpers], ++nextId, completion);
        if (status == 0) {
          ++accepted;
        } else {
          EXPECT_EQ(status, 17u);
          delete completion;
        }
        if (n % 64 == 0) writer.FlushAll();
      }
    });
  }
  for (int i = 0; i < kHelpers; ++i) threads[i].join();
  done = true;
  for (size_t i = kHelpers; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(writer.Stop(), 0u);

  EXPECT_EQ(outcomes.wrong.load(), 0);
  EXPECT_EQ(outcomes.written.load() + outcomes.dropped.load(), accepted.load());
  int64_t rows = 0;
  for (const std::string& path : paths) rows += Peek(path).Rows();
  EXPECT_EQ(rows, outcomes.written.load());
}

// Changes from many threads reach the registry in the order they were made in memory.
TEST(WriterConcurrency, CorruptListChangesFromManyThreadsEndAlike) {
  ZTest::TempRegistry registry;
  const auto pathOf = [](int thread, int k) {
    return u"/t" + std::u16string(1, static_cast<char16_t>(u'0' + thread)) + u"/" +
           std::u16string(1, static_cast<char16_t>(u'a' + k)) + u".db";
  };
  Z::DBSQLite::RegHelper list;
  TestSupport::RunTogether(4, [&](int t) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(list.Add(pathOf(t, k).c_str()), 0u);
      if (k % 2 == 1) {
        EXPECT_EQ(list.Remove(pathOf(t, k).c_str()), 0u);
      }
    }
  });
  Z::DBSQLite::RegHelper reloaded;
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(reloaded.IsCorrupt(pathOf(t, k).c_str()), k % 2 == 0);
      EXPECT_EQ(list.IsCorrupt(pathOf(t, k).c_str()), k % 2 == 0);
    }
  }
}

}  // namespace
