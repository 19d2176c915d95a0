/*
 * Turns SQLite rows into typed values and walks the values of one entry. The iterator steps a
 * borrowed statement, checks that the row carries the expected type and aggregate flag, and then
 * reads column 0 through the ReadColumn family; a failed check or read gives the caller's default
 * instead. Scalars are returned by value, while texts and blobs are copied into new heap objects,
 * since SQLite's column pointers last only until the statement moves on. A walk calls Next before
 * each read, may call Reset to start over, and ends with Release, which gives the statement back
 * to the store.
 */
#include "storage/SettingsValues.h"

#include <sqlite3.h>

#include <string>

namespace Z::Settings {
namespace Detail {
namespace {

template <typename T>
uint32_t ReadInteger(sqlite3_stmt* statement, T& out) {
  // SQLite converts a column of another kind, and NULL reads as 0, so this cannot fail. The cast
  // keeps the low bits: a stored 300 reads as 44 in uint8_t, and 200 as -56 in int8_t.
  out = static_cast<T>(sqlite3_column_int64(statement, 0));
  return 0;
}

}  // namespace

// The type is widened to 64 bits before comparing, so a stored number beyond 32 bits cannot match
// by its low half.
bool RowIs(sqlite3_stmt* statement, uint32_t type, int64_t aggregate) {
  return sqlite3_column_int64(statement, 1) == static_cast<int64_t>(type) &&
         sqlite3_column_int64(statement, 2) == aggregate;
}

uint32_t ReadColumn(sqlite3_stmt* statement, bool& out) {
  out = sqlite3_column_int64(statement, 0) != 0;
  return 0;
}
uint32_t ReadColumn(sqlite3_stmt* statement, int8_t& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, uint8_t& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, int16_t& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, uint16_t& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, int32_t& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, uint32_t& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, int64_t& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, char& out) { return ReadInteger(statement, out); }
uint32_t ReadColumn(sqlite3_stmt* statement, char16_t& out) { return ReadInteger(statement, out); }

uint32_t ReadColumn(sqlite3_stmt* statement, uint64_t& out) {
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
  // An empty blob also comes back as a null pointer, so it ends here with 23 like one of the wrong
  // size.
  if (bytes == nullptr || sqlite3_column_bytes(statement, 0) != 8) return 23;
  uint64_t value = 0;
  // Runs from the last byte to the first, so byte 0 ends up lowest whatever the machine's byte
  // order: 01 02 followed by six zeros gives 0x0201, or 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  out = value;
  return 0;
}

uint32_t ReadColumn(sqlite3_stmt* statement, float& out) {
  // A float widened to double and narrowed again is unchanged, so a value stored from a float
  // comes back exactly.
  out = static_cast<float>(sqlite3_column_double(statement, 0));
  return 0;
}

uint32_t ReadColumn(sqlite3_stmt* statement, double& out) {
  out = sqlite3_column_double(statement, 0);
  return 0;
}

ISettings::IString* ReadColumnString(sqlite3_stmt* statement) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  // Asked for after the text on purpose: sqlite3_column_text may convert the column to UTF-8, and
  // the byte count has to describe the converted form.
  const int bytes = sqlite3_column_bytes(statement, 0);
  // A NULL column gives an empty text object rather than a null pointer; null is left to mean that
  // memory ran out.
  return Settings::String::New(text, text != nullptr ? static_cast<uint64_t>(bytes) : 0);
}

ISettings::IWString* ReadColumnWString(sqlite3_stmt* statement) {
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, 0));
  const int bytes = sqlite3_column_bytes16(statement, 0);
  // SQLite counts bytes and the object counts code units: "abc" is 6 bytes, so 3 units.
  return Settings::WString::New(text, text != nullptr ? static_cast<uint64_t>(bytes) / 2 : 0);
}

ISettings::IBLOB* ReadColumnBlob(sqlite3_stmt* statement) {
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
  const int size = sqlite3_column_bytes(statement, 0);
  // SQLite returns a null pointer for a zero-length blob, so that and NULL both become an object
  // with size 0 and null data.
  return Settings::BLOB::New(bytes, bytes != nullptr ? static_cast<uint64_t>(size) : 0);
}

ISettings::IString* CopyDefault(const char* value) {
  return Settings::String::New(value, value != nullptr ? std::char_traits<char>::length(value) : 0);
}

ISettings::IWString* CopyDefault(const char16_t* value) {
  return Settings::WString::New(value, value != nullptr ? std::char_traits<char16_t>::length(value) : 0);
}

ISettings::IBLOB* CopyDefault(const void* value) {
  const auto* bytes = static_cast<const uint8_t*>(value);
  // The default comes without a size, so it is measured up to its first zero byte: 41 42 00 43 is
  // copied as the two bytes 41 42.
  return Settings::BLOB::New(bytes, bytes != nullptr ? std::char_traits<char>::length(static_cast<const char*>(value)) : 0);
}

}  // namespace Detail

Settings::Iterator* Settings::Iterator::New(DBSQLite::DBHelper& store, DBSQLite::Statement* statement,
                                            uint32_t type) {
  void* block = ZMem::Allocate(ZMem::kGenHeap, sizeof(Iterator));
  return block != nullptr ? new (block) Iterator(store, statement, type) : nullptr;
}

// The statement belongs to the store's pool, so it is given back here, not finalized. The store
// must therefore still exist.
Settings::Iterator::~Iterator() { store_.ReleaseStatement(statement_); }

uint32_t Settings::Iterator::Release() {
  // The destructor runs before the block is freed because it reads store_ and statement_ from it.
  // New used placement on this same heap, so plain delete would not fit.
  this->~Iterator();
  ZMem::Free(ZMem::kGenHeap, this);
  return 0;
}

// Its bindings stay, so the walk starts again from the first value.
uint32_t Settings::Iterator::Reset() {
  onRow_ = false;
  // sqlite3_reset repeats the error of a failed last step, so a Reset after such a step answers 23
  // and leaves the walk ended.
  live_ = sqlite3_reset(statement_->handle) == SQLITE_OK;
  return live_ ? 0 : 23;
}

// An ended walk stays ended until a Reset: SQLite would start a done statement again.
uint32_t Settings::Iterator::Next() {
  // With two values the answers run 0, 0, 31, and then 31 again without another step.
  if (live_ && statement_->Step() == SQLITE_ROW) {
    onRow_ = true;
    return 0;
  }
  // A step error ends the walk with the same 31 as running out of rows; the statement's lastResult
  // keeps the difference.
  live_ = false;
  onRow_ = false;
  return 31;
}

uint32_t Settings::Iterator::Readable(uint32_t type) const {
  // Checked before the row, so an ended walk answers 17, while a fresh one of the right type that
  // has not been stepped answers 23.
  if (!live_ || type != type_) return 17;
  // onRow_ has to come first: RowIs reads columns, which is allowed only while a row is current.
  if (!onRow_ || !Detail::RowIs(statement_->handle, type, 1)) return 23;
  return 0;
}

template <typename T>
T Settings::Iterator::Scalar(uint32_t type, T defaultValue, uint32_t* error) {
  T value = defaultValue;
  uint32_t status = Readable(type);
  if (status == 0) status = Detail::ReadColumn(statement_->handle, value);
  if (error != nullptr) *error = status;
  return status == 0 ? value : defaultValue;
}

// The static type of the default selects both the reader and the result type, so a typed null
// pointer works as a default too.
template <typename Default>
auto Settings::Iterator::Object(uint32_t type, Default defaultValue, uint32_t* error)
    -> decltype(Detail::CopyDefault(defaultValue)) {
  uint32_t status = Readable(type);
  decltype(Detail::CopyDefault(defaultValue)) value = nullptr;
  if (status == 0) {
    value = Detail::ReadColumnObject(statement_->handle, defaultValue);
    // A null copy means that memory ran out. The default is then copied instead, which can fail as
    // well, so the caller may receive null together with 23.
    if (value == nullptr) status = 23;
  }
  if (error != nullptr) *error = status;
  return status == 0 ? value : Detail::CopyDefault(defaultValue);
}

// In these getters the type constant and the C++ type must stay paired: Readable compares the
// constant with the iterator's type, while the C++ type chooses how the column is read.
bool Settings::Iterator::Get(bool d, uint32_t* e) { return Scalar(kBool, d, e); }
int8_t Settings::Iterator::Get(int8_t d, uint32_t* e) { return Scalar(kInt8, d, e); }
uint8_t Settings::Iterator::Get(uint8_t d, uint32_t* e) { return Scalar(kUInt8, d, e); }
int16_t Settings::Iterator::Get(int16_t d, uint32_t* e) { return Scalar(kInt16, d, e); }
uint16_t Settings::Iterator::Get(uint16_t d, uint32_t* e) { return Scalar(kUInt16, d, e); }
int32_t Settings::Iterator::Get(int32_t d, uint32_t* e) { return Scalar(kInt32, d, e); }
uint32_t Settings::Iterator::Get(uint32_t d, uint32_t* e) { return Scalar(kUInt32, d, e); }
int64_t Settings::Iterator::Get(int64_t d, uint32_t* e) { return Scalar(kInt64, d, e); }
uint64_t Settings::Iterator::Get(uint64_t d, uint32_t* e) { return Scalar(kUInt64, d, e); }
float Settings::Iterator::Get(float d, uint32_t* e) { return Scalar(kFloat, d, e); }
double Settings::Iterator::Get(double d, uint32_t* e) { return Scalar(kDouble, d, e); }
char Settings::Iterator::Get(char d, uint32_t* e) { return Scalar(kChar, d, e); }
char16_t Settings::Iterator::Get(char16_t d, uint32_t* e) { return Scalar(kWChar, d, e); }
ISettings::IString* Settings::Iterator::Get(const char* d, uint32_t* e) { return Object(kString, d, e); }
ISettings::IWString* Settings::Iterator::Get(const char16_t* d, uint32_t* e) { return Object(kWString, d, e); }
ISettings::IBLOB* Settings::Iterator::Get(const void* d, uint32_t* e) { return Object(kBlob, d, e); }

}  // namespace Z::Settings
