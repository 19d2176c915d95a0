#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "storage/KVSQLite.h"
#include "tests/storage/PropsCacheFixture.h"
#include "tests/support/RunTogether.h"

namespace ZTest {
namespace {

constexpr int kThreads = 8;
constexpr int kFilesPerThread = 12;

// Threads that start processes at once: each saves its own files with names some of which
// every thread shares and some its own, while others resolve ids, then all load back what they
// saved. Names must get one id each, and every file its own properties.
TEST(PropsCacheConcurrencyTest, SavesLoadsAndNewNamesFromManyThreadsAgree) {
  CacheHost host;
  ASSERT_EQ(host.Start(), 0u);
  std::atomic<int> failures{0};
  std::mutex idsLock;
  std::map<std::string, uint16_t> ids;

  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kFilesPerThread; ++i) {
      const int64_t fileId = t * 1000 + i;
      FileProps file(fileId, "K:\\dir" + std::to_string(t) + "\\f" + std::to_string(i) + ".exe", 0x1100 + i);
      const std::string own = "thread" + std::to_string(t) + ".p" + std::to_string(i % 3);
      const std::string shared = "shared.p" + std::to_string(i % 5);
      file.Flagged(own.c_str(), std::to_string(fileId).c_str()).Flagged(shared.c_str(), static_cast<uint32_t>(t));
      if (host.Cache().Save(file.Object()) != 0) failures.fetch_add(1);
      uint16_t id = 0;
      if (host.Cache().GetID(shared.c_str(), &id) != 0) failures.fetch_add(1);
      const char* name = nullptr;
      if (host.Cache().GetName(id, &name) != 0 || shared != name) failures.fetch_add(1);
      std::lock_guard<std::mutex> hold(idsLock);
      const auto [slot, added] = ids.emplace(shared, id);
      if (!added && slot->second != id) failures.fetch_add(1);
    }
    host.Cache().FlushAsyncOperations();
    for (int i = 0; i < kFilesPerThread; ++i) {
      const int64_t fileId = t * 1000 + i;
      FileProps file(fileId, "K:\\x", 0x1100 + i);
      if (host.Cache().Load(file.Object()) != 0) failures.fetch_add(1);
      const std::string own = "thread" + std::to_string(t) + ".p" + std::to_string(i % 3);
      if (file.Text(own.c_str()) != std::to_string(fileId)) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  // Five shared names and three of each thread's own.
  EXPECT_EQ(host.Cache().DictionarySize(), 5u + 3u * kThreads);
}


// The volume discovery marks non-PE files and hosts walk the cache while processes start: each
// thread keeps its own journal's pairs and walks the cursors between saves.
TEST(PropsCacheConcurrencyTest, TheNonPEListAndCursorsServeManyThreads) {
  CacheHost host;
  ASSERT_EQ(host.Start(), 0u);
  std::atomic<int> failures{0};
  TestSupport::RunTogether(kThreads, [&](int t) {
    const auto journal = static_cast<uint64_t>(100 + t);
    for (uint64_t file = 1; file <= 16; ++file) {
      if (host.Cache().Add(journal, file) != 0) failures.fetch_add(1);
      bool found = false;
      if (host.Cache().Contains(journal, file, &found) != 0 || !found) failures.fetch_add(1);
      if (file % 4 == 0) {
        FileProps props(t * 1000 + static_cast<int64_t>(file), "K:\\walk\\f.exe", 0x1100);
        props.Flagged("shared.walk", "x");
        if (host.Cache().Save(props.Object()) != 0) failures.fetch_add(1);
        void* cursor = nullptr;
        if (host.Cache().BeginFileEnumeration(&cursor, "K:\\walk\\*") != 0) {
          failures.fetch_add(1);
          continue;
        }
        auto* target = Z::Props::PropsV1::Create();
        while (host.Cache().NextFile(cursor, target) == 0) {
        }
        target->Release();
        if (host.Cache().EndFileEnumeration(cursor) != 0) failures.fetch_add(1);
      }
    }
    if (host.Cache().RemoveJournal(journal) != 0) failures.fetch_add(1);
    bool found = true;
    if (host.Cache().Contains(journal, 1, &found) != 0 || found) failures.fetch_add(1);
  });
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ZTest
