// One store used from several threads at once, as the store allows: each statement on its own
// pooled statement over the one serialized connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "storage/Settings.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/RunTogether.h"
#include "tests/support/TempFolder.h"

namespace {

using Z::Settings::ISettings;

// Every thread writes, reads, searches and walks entries of its own group, while its
// neighbours do the same and walk the groups; nothing of one reaches another.
TEST(SettingsConcurrency, ThreadsWorkingOnTheirOwnEntriesSeeTheirOwnValues) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  ASSERT_EQ(store->OpenWithWriter((folder / "zsettings.db").c_str(), nullptr, true), 0u);

  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  TestSupport::RunTogether(kThreads, [&](int t) {
    const std::string group = "thread " + std::to_string(t);
    for (int i = 0; i < kRounds; ++i) {
      if (store->Set(group.c_str(), -1, "last", -1, int32_t{i}) != 0) ++wrong;
      if (store->Add(group.c_str(), -1, "all", -1, (group + " " + std::to_string(i)).c_str()) != 0) ++wrong;
      uint32_t error = 99;
      if (store->Get(group.c_str(), -1, "last", -1, int32_t{-1}, &error) != i || error != 0) ++wrong;
      if (!store->Contains(group.c_str(), -1, "all", -1, false, (group + " " + std::to_string(i)).c_str())) ++wrong;
      ISettings::IIterator* iterator = store->NewIterator(group.c_str(), -1, "all", -1, Z::Settings::kString, &error);
      int seen = 0;
      while (iterator != nullptr && iterator->Next() == 0) {
        ISettings::IString* value = iterator->Get("", &error);
        if (std::string(value->Data()).rfind(group + " ", 0) != 0) ++wrong;
        value->Release();
        ++seen;
      }
      if (iterator != nullptr) iterator->Release();
      if (seen != i + 1) ++wrong;
      store->EnumGroups([](const void*, int32_t, void*) { return true; }, nullptr);
    }
    if (store->DeleteEntry(group.c_str(), -1, "all", -1) != 0) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(store->Close(), 0u);
  store->Release();
}

}  // namespace
