// Settings are written at once, statement by statement: a child that writes them until it is
// killed with SIGKILL leaves a file that the next process opens as it is, holding every value
// whose write had returned.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/Settings.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/CrashTest.h"
#include "tests/support/TempFolder.h"

namespace {

using Z::Settings::ISettings;

// The largest value of the multi-valued "log", or -1.
int64_t LastLogged(ISettings* store) {
  int64_t last = -1;
  ISettings::IIterator* iterator = store->NewIterator("g", -1, "log", -1, Z::Settings::kInt64, nullptr);
  if (iterator == nullptr) return -2;
  while (iterator->Next() == 0) last = std::max(last, iterator->Get(int64_t{-1}, nullptr));
  iterator->Release();
  return last;
}

// Each round sets "counter" to i, appends i to "log", rewrites a blob that spans pages and
// notes that i + 1 values are durable; so the file always holds a log 0..n and a counter of n
// or n + 1.
void WriteUntilKilled(const std::string& path, const std::string& acks) {
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  if (store->OpenWithWriter(path.c_str(), nullptr, true) != 0) {
    std::fprintf(stderr, "opening %s failed\n", path.c_str());
    return;
  }
  const std::string filler(40000, 'f');
  for (int64_t i = LastLogged(store) + 1;; ++i) {
    if (store->Set("g", -1, "counter", -1, i) != 0 || store->Add("g", -1, "log", -1, i) != 0 ||
        store->Set("g", -1, "filler", -1, filler.data(), filler.size() - static_cast<size_t>(i % 5000)) != 0) {
      std::fprintf(stderr, "a write failed at %lld\n", static_cast<long long>(i));
      return;
    }
    TestSupport::Acknowledge(acks, i + 1);
    if (i % 97 == 0) store->DeleteEntry("g", -1, "scratch", -1);
    if (i % 97 == 1) store->Add("g", -1, "scratch", -1, "scratch text");
  }
}

std::string Check(const std::string& path, int64_t acked) {
  ZTest::LogCapture log;
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  if (store->OpenWithWriter(path.c_str(), nullptr, true) != 0) return "the file does not open";
  std::string problem;
  std::vector<int64_t> logged;
  ISettings::IIterator* iterator = store->NewIterator("g", -1, "log", -1, Z::Settings::kInt64, nullptr);
  while (iterator != nullptr && iterator->Next() == 0) logged.push_back(iterator->Get(int64_t{-1}, nullptr));
  if (iterator != nullptr) iterator->Release();
  uint32_t error = 0;
  const int64_t counter = store->Get("g", -1, "counter", -1, int64_t{-1}, &error);
  const int64_t last = logged.empty() ? -1 : logged.back();
  for (size_t i = 0; i < logged.size() && problem.empty(); ++i) {
    if (logged[i] != static_cast<int64_t>(i)) problem = "the log skips or repeats at " + std::to_string(i);
  }
  if (problem.empty() && static_cast<int64_t>(logged.size()) < acked) {
    problem = "values whose writes had returned are lost (" + std::to_string(logged.size()) + " of " +
              std::to_string(acked) + " kept)";
  }
  if (problem.empty() && last >= 0 && counter != last && counter != last + 1) {
    problem = "counter " + std::to_string(counter) + " beside a log ending at " + std::to_string(last);
  }
  store->Close();
  store->Release();
  for (const std::string& message : log.Messages()) {
    if (problem.empty() && message.rfind("Recreated db", 0) == 0) problem = "the file was made anew: " + message;
  }
  if (problem.empty() && ZTest::ListedInRegistry(path)) problem = "the file was listed corrupt";
  if (problem.empty() && !ZTest::Peek(path).IntegrityOk()) problem = "the integrity check failed";
  return problem;
}

TEST(SettingsCrash, KilledWhileWritingTheStoreKeepsEveryReturnedWrite) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  const std::string path = folder / "zsettings.db";
  const std::string acks = folder / "zsettings.acked";
  TestSupport::CrashTest crash("settings writes", 12);
  crash.Delays(std::chrono::microseconds(0), std::chrono::milliseconds(120));
  crash.Run([&](const TestSupport::CrashTrial&) { WriteUntilKilled(path, acks); },
            [&](const TestSupport::CrashTrial&) { return Check(path, TestSupport::Acknowledged(acks)); });
}

}  // namespace
