#pragma once
// Shared by the settings tests: a store on a file of the test's own, counts read through the
// store's own connection (its file is locked for others while it is open), and names.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/ISettings.h"
#include "storage/Settings.h"
#include "tests/storage/StoreFixtures.h"

namespace ZTest {

using Z::Settings::ISettings;

// NUL-terminated names, as most callers give them.
inline constexpr int64_t kTerminated = -1;

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { Z::DBSQLite::RegHelper::Instance(); }
  void SetUp() override {
    store_ = Z::Settings::Settings::Create();
    ASSERT_NE(store_, nullptr);
    ASSERT_EQ(store_->OpenWithWriter(path_.c_str(), nullptr, true), 0u);
  }
  void TearDown() override {
    if (store_ != nullptr) store_->Release();
  }

  // The first column of the first row of a query on the store's connection; -1 when it fails.
  int64_t Count(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(store_->GetConnection().handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  }
  int64_t Rows(const std::string& table) const { return Count("SELECT COUNT(*) FROM [" + table + "];"); }

  // The groups EnumGroups reports, each as its bytes.
  std::vector<std::string> Groups() const {
    std::vector<std::string> names;
    store_->EnumGroups(
        [](const void* name, int32_t length, void* context) {
          static_cast<std::vector<std::string>*>(context)->emplace_back(static_cast<const char*>(name), length);
          return true;
        },
        &names);
    std::sort(names.begin(), names.end());
    return names;
  }
  // The entries of a group as "key type aggregate", the key's bytes as they are.
  std::vector<std::string> Entries(const void* group, int64_t length) const {
    std::vector<std::string> entries;
    store_->EnumEntries(
        group, length,
        [](const void* key, int32_t keyLength, uint32_t type, uint32_t aggregate, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(
              std::string(static_cast<const char*>(key), keyLength) + " " + std::to_string(type) + " " +
              std::to_string(aggregate));
          return true;
        },
        &entries);
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  ZTest::TempRegistry registry_;
  TestSupport::TempFolder folder_;
  const std::string path_ = folder_ / "zsettings.db";
  Z::Settings::Settings* store_ = nullptr;
};

// Every value an iterator yields, read with the getter of T.
template <typename T>
std::vector<T> Collect(ISettings::IIterator* iterator) {
  std::vector<T> values;
  while (iterator->Next() == 0) {
    uint32_t error = 99;
    values.push_back(iterator->Get(T{}, &error));
    EXPECT_EQ(error, 0u);
  }
  return values;
}

// The texts of value objects, each released.
inline std::string Take(ISettings::IString* value) {
  if (value == nullptr) return "<null>";
  std::string text(value->Data(), value->Size());
  value->Release();
  return text;
}
inline std::u16string Take(ISettings::IWString* value) {
  if (value == nullptr) return u"<null>";
  std::u16string text(value->Data(), value->Size());
  value->Release();
  return text;
}
inline std::string Take(ISettings::IBLOB* value) {
  if (value == nullptr) return "<null>";
  const uint8_t* data = value->Data();
  std::string bytes = data != nullptr ? std::string(reinterpret_cast<const char*>(data), value->Size()) : "";
  value->Release();
  return bytes;
}

}  // namespace ZTest
