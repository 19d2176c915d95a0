/*
 * Feeds one catalog database from four threads, each registering 25 catalogs with one hash apiece,
 * while a fifth thread keeps handing the pending list to the writer. Once the threads are joined,
 * a last hand-over and a flush bring the remaining items into the file. Each of the 100 hashes
 * must then be found by lookup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "providers/CatalogDatabase.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/CatalogBuilder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WindowsSkip.h"

namespace {

using Z::PropsProvider::CatalogDatabase;

// The catalog-change filter appends from driver threads while the update appends and hands over:
// no item may be lost or handed over twice.
TEST(CatalogDatabaseConcurrencyTest, AppendsAndHandOversFromSeveralThreadsLoseNothing) {
  ZSDK_SKIP_ON_WINDOWS("Wine's crypt32 does not read the test's unsigned catalogs");
  ZTest::TempRegistry registry;
  TestSupport::TempFolder data;
  CatalogDatabase db;
  ASSERT_EQ(db.Open((data.Path() / "zcerts.db").string().c_str(), nullptr), 0u);
  auto registerFn = [&db](const Z::WChar* p, int64_t f, int64_t u, const Z::WChar* g, int64_t j) {
    return db.UpdateCatalogRecord(p, f, u, g, j);
  };
  auto hashFn = [&db](const Z::WChar* p, const uint8_t* h, uint32_t l) { return db.AddCatalogHash(p, h, l); };

  constexpr int kThreads = 4;
  constexpr int kCatalogs = 25;
  std::atomic<bool> done{false};
  std::thread handOver([&] {
    while (!done.load()) db.AddAsyncOperations();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCatalogs; ++c) {
        // Runs from 0 to 99 without repeats, for example 3 * 25 + 24 = 99, so it fits the one-byte
        // seed and gives each catalog its own hash.
        const int n = t * kCatalogs + c;
        const std::u16string path = u"C:\\cat\\" + std::u16string(1, u'a' + t) + std::u16string(1, u'a' + c) + u".cat";
        const TestSupport::Bytes bytes = TestSupport::Catalog({TestSupport::Hash(static_cast<uint8_t>(n))});
        EXPECT_EQ(db.ProcessCatalogData(path.c_str(), bytes.data(), bytes.size(), u"\\\\?\\Volume{v}\\", 1, n, n,
                                        registerFn, hashFn),
                  0u);
      }
    });
  }
  // The appending threads end first and the hand-over loop is stopped afterwards, so the two sides
  // overlap for the whole run.
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  handOver.join();
  // Takes what was appended after the loop's last round; the flush then has the writer store it
  // before the lookups read the file.
  EXPECT_EQ(db.AddAsyncOperations(), 0u);
  EXPECT_EQ(db.GetWriter()->FlushAsyncOperations(&db), 0u);
  for (int n = 0; n < kThreads * kCatalogs; ++n) {
    const TestSupport::Bytes hash = TestSupport::Hash(static_cast<uint8_t>(n));
    Z::WString path;
    EXPECT_EQ(db.FindCatalogInDatabase(hash.data(), static_cast<uint32_t>(hash.size()), path), 0u) << n;
  }
}

}  // namespace
