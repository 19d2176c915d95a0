/*
 * Runs the emulated registry and the emulated volume journal under several writing threads and
 * then counts what was kept. Each thread uses names that no other thread uses, so a lost or
 * doubled entry shows in the totals. The threads are joined before anything is read back, from a
 * new store object in the first test and from the volume's own records in the second.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/emu/Registry.h"
#include "platform/emu/Volumes.h"
#include "tests/support/TempFolder.h"

namespace Platform {
namespace {

// Two copies of the store (a test program and the library it loads) writing at the same time:
// every write survives, because each change is made on the newest file under the hive's lock.
TEST(RegistryConcurrency, TwoCopiesLoseNoWrite) {
  TestSupport::TempFolder root;
  // Two separate objects on the same folder, standing in for two copies of the store.
  Emu::Registry first(root.Path().string()), second(root.Path().string());
  constexpr int kThreads = 4, kValues = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest may be
    // captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      // Odd threads write through the second copy and even ones through the first, so each copy
      // also has two writers of its own.
      Emu::Registry& store = t % 2 ? second : first;
      for (int i = 0; i < kValues; ++i) {
        const uint32_t value = static_cast<uint32_t>(t * 1000 + i);
        // Thread 1 with i = 2 writes vbC; 25 values use the letters A to Y.
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                              std::u16string(1, static_cast<char16_t>(u'A' + i));
        EXPECT_EQ(store.SetValue(Emu::Hive::LocalMachine, u"", name, kRegDword,
                                 reinterpret_cast<const uint8_t*>(&value), 4), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A third copy, which took no part in the writing, has to find all 100 values.
  Emu::Registry fresh(root.Path().string());
  Emu::RegistryValue v;
  uint32_t count = 0;
  while (fresh.EnumValue(Emu::Hive::LocalMachine, u"", count, v) == 0) ++count;
  EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kValues));
}

// Threads changing files of one volume: every change is journalled once, under its own usn.
TEST(JournalConcurrency, ConcurrentWritersGetDistinctUsns) {
  TestSupport::TempFolder folder;
  Emu::VolumeConfig config;
  config.deviceName = u"\\Device\\HarddiskVolume3";
  config.driveLetter = u'C';
  config.hostFolder = folder.Path().string();
  config.journalId = 77;
  ASSERT_EQ(Emu::Volumes::Instance().Add(config), 0u);
  constexpr int kThreads = 4, kFiles = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::u16string path = u"C:\\f" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                                    std::u16string(1, static_cast<char16_t>(u'A' + i));
        HANDLE h = CreateFileW(path.c_str(), kGenericWrite, 0, nullptr, kCreateNew, 0, nullptr);
        ASSERT_NE(h, kInvalidHandleValue);
        uint32_t n;
        EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
        CloseHandle(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto records = Emu::Volumes::Instance().ByLetter(u'C')->Records();
  EXPECT_EQ(records.size(), static_cast<size_t>(kThreads * kFiles * 3));  // create, extend, close
  // A set keeps equal numbers once, so its size equals the record count only if no usn was given
  // twice.
  std::set<uint64_t> usns;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(records[i].usn, records[i - 1].usn);
    }
    usns.insert(records[i].usn);
  }
  EXPECT_EQ(usns.size(), records.size());
  // The namespace is one instance for the process, so the volume is taken out for the tests that
  // follow.
  Emu::Volumes::Instance().Clear();
}

}  // namespace
}  // namespace Platform
