// The identifier generator under many threads: identifiers asked for while domains, single
// identifiers and everything are deleted on other threads. The generator's transactions share
// one connection, so without their serialisation a ROLLBACK on one thread would take back an
// identifier another thread had handed out, and its number would come back for another pair.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/storage/IDGenFixture.h"
#include "tests/support/RunTogether.h"

namespace {

TEST(IDGenConcurrency, EveryIdentifierNamesOnePairWhileDomainsAreDeleted) {
  ZTest::IDGenHost host;
  ASSERT_EQ(host.Start(), 0u);
  constexpr int kAskers = 6;
  constexpr int kDeleters = 2;
  constexpr int kRounds = 150;

  std::mutex mutex;
  std::map<uint64_t, std::pair<std::string, std::string>> owners;
  std::atomic<int> failures{0};
  std::atomic<int> collisions{0};
  std::atomic<int> asking{kAskers};
  TestSupport::RunTogether(kAskers + kDeleters, [&](int t) {
    if (t >= kAskers) {
      // Deleters run until every asker is done.
      for (int round = 0; asking.load() > 0; ++round) {
        const std::string domain = "d" + std::to_string(round % 3);
        const uint32_t status = round % 7 == 6   ? host.Gen().Clear()
                                : round % 2 == 0 ? host.Gen().DeleteDomain(domain.c_str())
                                                 : host.Gen().DeleteID(domain.c_str(), static_cast<uint64_t>(round));
        if (status != 0) ++failures;
      }
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      const std::string domain = "d" + std::to_string((t + round) % 3);
      const std::string data = "data-" + std::to_string(round % 11);
      uint64_t id = 0;
      if (host.Gen().GetID(&id, domain.c_str(), data.data(), data.size()) != 0 || id == 0) {
        ++failures;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      const auto [at, added] = owners.emplace(id, std::make_pair(domain, data));
      if (!added && at->second != std::make_pair(domain, data)) ++collisions;
    }
    --asking;
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(collisions.load(), 0) << "an identifier was handed out for two pairs";

  // What the file keeps afterwards is what memory says, pair for pair.
  for (const auto& [id, pair] : owners) {
    const std::string bytes = host.Data(pair.first, id);
    if (bytes != "<3>") {
      EXPECT_EQ(bytes, pair.second) << id;
    }
  }
  const uint64_t cached = host.Gen().CachedCount();
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Gen().CachedCount(), cached);
}

}  // namespace
