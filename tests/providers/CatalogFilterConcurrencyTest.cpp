// Catalogs closed on several driver threads at once, while the shared writer commits their rows
// on the same connection: each filter call keeps to its own view and hands its rows to the
// writer, and no call opens a transaction that another's statements could fall into.
#include "tests/providers/CatalogFilterFixture.h"
#include "tests/support/RunTogether.h"

namespace CertificateTests {
namespace {

TEST_F(CatalogFilter, CatalogsClosedTogetherAreAllRegistered) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  std::vector<Close> closes;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    const std::string name = "c" + std::to_string(i) + ".cat";
    WriteCatalog(name, TestSupport::Catalog({TestSupport::Hash(static_cast<uint8_t>(100 + i))}));
    Close close;
    close.ntPath = std::u16string(kFolderNt) + u"\\" + std::u16string(name.begin(), name.end());
    close.idLow = 0x1000 + static_cast<uint64_t>(i);
    close.fileId = 0x500 + static_cast<uint64_t>(i);
    Known(close, std::u16string(kFolderDos) + u"\\" + std::u16string(name.begin(), name.end()));
    closes.push_back(close);
  }
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(Filter(closes[static_cast<size_t>(t * kPerThread + i)], Certificate::kRuleName, false), 0u);
    }
  });
  ReleaseSections();
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    const std::string name = "c" + std::to_string(i) + ".cat";
    EXPECT_EQ(Find(TestSupport::Hash(static_cast<uint8_t>(100 + i))),
              std::u16string(kFolderDos) + u"\\" + std::u16string(name.begin(), name.end()));
  }
}

}  // namespace
}  // namespace CertificateTests
