#pragma once
// The read side of the settings store: value copies, the iterator, and how a value row's
// columns read as each type. Shared by the store's Get and the iterator's getters.
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "sdk/ZMem.h"
#include "storage/DBHelper.h"
#include "storage/ISettings.h"
#include "storage/Settings.h"

struct sqlite3_stmt;

namespace Z::Settings {

// A copy of bytes or of a text in one block with the object, on the general heap. A text
// keeps a terminating zero; an empty blob has no data.
template <typename Interface, typename Unit, bool kText>
class ValueCopy final : public Interface {
 public:
  // Null when memory runs out.
  static ValueCopy* New(const Unit* data, uint64_t count) {
    const uint64_t units = count + (kText ? 1 : 0);
    if (units > (std::numeric_limits<uint64_t>::max() - sizeof(ValueCopy)) / sizeof(Unit)) return nullptr;
    void* block = ZMem::Allocate(ZMem::kGenHeap, sizeof(ValueCopy) + units * sizeof(Unit));
    if (block == nullptr) return nullptr;
    auto* copy = new (block) ValueCopy(count);
    if (count != 0) std::memcpy(copy->Units(), data, count * sizeof(Unit));
    if constexpr (kText) copy->Units()[count] = 0;
    return copy;
  }

  uint32_t Release() override {
    this->~ValueCopy();
    ZMem::Free(ZMem::kGenHeap, this);
    return 0;
  }
  const Unit* Data() override { return kText || count_ != 0 ? Units() : nullptr; }
  uint64_t Size() override { return count_; }

 private:
  explicit ValueCopy(uint64_t count) : count_(count) {}
  ~ValueCopy() override = default;
  Unit* Units() { return reinterpret_cast<Unit*>(this + 1); }

  uint64_t count_;
};

namespace Detail {

// Whether the current row's columns 1 and 2 name an entry of `type` with that aggregate flag.
bool RowIs(sqlite3_stmt* statement, uint32_t type, int64_t aggregate);

// Column 0 of the current row as the store keeps each type: integers cut to the type, bool
// true for non-zero, float narrowed from the REAL, uint64 from exactly 8 bytes (else 23).
// 0 or 23; `out` is written only on success.
uint32_t ReadColumn(sqlite3_stmt* statement, bool& out);
uint32_t ReadColumn(sqlite3_stmt* statement, int8_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, uint8_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, int16_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, uint16_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, int32_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, uint32_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, int64_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, uint64_t& out);
uint32_t ReadColumn(sqlite3_stmt* statement, float& out);
uint32_t ReadColumn(sqlite3_stmt* statement, double& out);
uint32_t ReadColumn(sqlite3_stmt* statement, char& out);
uint32_t ReadColumn(sqlite3_stmt* statement, char16_t& out);
// New copies of column 0; null when memory runs out.
ISettings::IString* ReadColumnString(sqlite3_stmt* statement);
ISettings::IWString* ReadColumnWString(sqlite3_stmt* statement);
ISettings::IBLOB* ReadColumnBlob(sqlite3_stmt* statement);

// What a failed read of an object type gives: a copy of the default (a blob default is a
// NUL-terminated byte string, copied without its terminator); empty for a null default.
ISettings::IString* CopyDefault(const char* value);
ISettings::IWString* CopyDefault(const char16_t* value);
ISettings::IBLOB* CopyDefault(const void* value);

// Column 0 as a new object of the kind the default names.
inline ISettings::IString* ReadColumnObject(sqlite3_stmt* statement, const char*) {
  return ReadColumnString(statement);
}
inline ISettings::IWString* ReadColumnObject(sqlite3_stmt* statement, const char16_t*) {
  return ReadColumnWString(statement);
}
inline ISettings::IBLOB* ReadColumnObject(sqlite3_stmt* statement, const void*) { return ReadColumnBlob(statement); }

}  // namespace Detail

// The cursor of NewIterator over one borrowed statement, bound to an entry's names, its type
// and the aggregate flag 1.
class Settings::Iterator final : public ISettings::IIterator {
 public:
  // Null when memory runs out (the statement is then still the caller's).
  static Iterator* New(DBSQLite::DBHelper& store, DBSQLite::Statement* statement, uint32_t type);

  uint32_t Release() override;
  uint32_t GetType() override { return type_; }
  uint32_t Reset() override;
  uint32_t Next() override;

  bool Get(bool defaultValue, uint32_t* error) override;
  int8_t Get(int8_t defaultValue, uint32_t* error) override;
  uint8_t Get(uint8_t defaultValue, uint32_t* error) override;
  int16_t Get(int16_t defaultValue, uint32_t* error) override;
  uint16_t Get(uint16_t defaultValue, uint32_t* error) override;
  int32_t Get(int32_t defaultValue, uint32_t* error) override;
  uint32_t Get(uint32_t defaultValue, uint32_t* error) override;
  int64_t Get(int64_t defaultValue, uint32_t* error) override;
  uint64_t Get(uint64_t defaultValue, uint32_t* error) override;
  float Get(float defaultValue, uint32_t* error) override;
  double Get(double defaultValue, uint32_t* error) override;
  char Get(char defaultValue, uint32_t* error) override;
  char16_t Get(char16_t defaultValue, uint32_t* error) override;
  IString* Get(const char* defaultValue, uint32_t* error) override;
  IWString* Get(const char16_t* defaultValue, uint32_t* error) override;
  IBLOB* Get(const void* defaultValue, uint32_t* error) override;

 private:
  Iterator(DBSQLite::DBHelper& store, DBSQLite::Statement* statement, uint32_t type)
      : type_(type), store_(store), statement_(statement) {}
  ~Iterator() override;

  // 0 when a getter of `type` may read the current row; else 17 or 23.
  uint32_t Readable(uint32_t type) const;
  template <typename T>
  T Scalar(uint32_t type, T defaultValue, uint32_t* error);
  template <typename Default>
  auto Object(uint32_t type, Default defaultValue, uint32_t* error) -> decltype(Detail::CopyDefault(defaultValue));

  bool live_ = true;
  // SQLite leaves column reads undefined off a row, so the getters ask this instead.
  bool onRow_ = false;
  uint32_t type_;
  DBSQLite::DBHelper& store_;
  DBSQLite::Statement* statement_;
};

}  // namespace Z::Settings
