/*
 * Declares a typed key-value store kept in SQLite, in which a value is addressed by a group name
 * and a key name, both passed as pointer and length. The C++ type of the argument picks an
 * overload of Set, Add, Get or Contains, and the private templates carry that choice on as a
 * numeric type beside the value. The base helper takes the schema and the statement list from the
 * hooks and lends prepared statements by number. Text, blob and iterator results are separate heap
 * objects that the caller gives back with Release; an iterator also holds a statement of the
 * store, so it has to be released before the store goes away.
 */
#pragma once
#include <cstdint>

#include "hub/NanoEnvironment.h"
#include "sdk/Object.h"
#include "storage/DBHelper.h"
#include "storage/IDBAsyncMgr.h"
#include "storage/ISettings.h"

// Declared by name so that users of this header need not include sqlite3.h.
struct sqlite3_stmt;

namespace Z::Settings {

// Declared ahead because SettingsValues.h, which defines it, includes this header. The aliases
// below need just the name; code that calls New or Release on them has to include
// SettingsValues.h.
template <typename Interface, typename Unit, bool kText>
class ValueCopy;

// The settings store (ISettings.h) over the SQLite helper: a schema of groups, entries and one
// value table per storage class, and fifty numbered statements. Every operation runs its few
// statements at once on the caller's thread, none through the batched writer. It logs nothing
// itself; the helper logs opening, re-creation and statement failures.
class Settings final : public Object<Settings, ISettings>, public DBSQLite::DBHelper {
 public:
  static constexpr const char* kClassId = "Z.Settings.Settings";

  // A name as the operations bind it: its length normalised.
  struct Name {
    // Borrowed: a Name copies nothing, so the caller's bytes must stay valid for as long as the
    // Name is in use.
    const void* bytes;
    int64_t length;
  };

  // Defined in SettingsValues.h. It keeps a reference to the store and hands its statement back
  // from its destructor.
  class Iterator;
  // The value objects that Get and the iterator's getters hand out (SettingsValues.h).
  using BLOB = ValueCopy<IBLOB, uint8_t, false>;
  using String = ValueCopy<IString, char, true>;
  using WString = ValueCopy<IWString, char16_t, true>;

  // A new store holding one reference, or null when memory runs out.
  static Settings* Create(IObject* outer = nullptr) { return Make(outer); }

  Settings();
  ~Settings() override;

  // Open with the writer given (null: the helper runs one of its own) instead of the one the
  // store's owner offers. The store keeps its own reference to the writer while open.
  uint32_t OpenWithWriter(const char* path, DBSQLite::IDBAsyncMgr* writer, bool fullPath);

  uint32_t Open(const char* path, bool fullPath) override;
  // Release iterators before closing: their Reset, Next and getters work directly on a prepared
  // statement of this store.
  uint32_t Close() override;

  // Overload choice decides the stored type, so cast where it matters: a literal 5 is an int and
  // lands on int32_t. A pointer that is neither char nor char16_t, passed without a size, converts
  // to bool and selects this overload; a blob needs the two-argument form with its size.
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, bool value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, int8_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, int16_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, int32_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, int64_t value) override;
  // The reader takes this type from a blob of exactly 8 bytes, low byte first (see ReadColumn),
  // because an SQLite integer is signed and cannot hold the upper half of the range. The written
  // form has to match.
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, float value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, double value) override;
  // In C++ char is a type of its own, apart from int8_t and uint8_t, and has its own type number
  // (kChar). A value meant to be read as int8_t must be written as int8_t.
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, char value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, char16_t value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, const char* value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, const char16_t* value) override;
  uint32_t Set(const void* g, int64_t gl, const void* k, int64_t kl, const void* data, uint64_t size) override;

  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, bool value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, int8_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, int16_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, int32_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, int64_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, float value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, double value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, char value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, char16_t value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, const char* value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, const char16_t* value) override;
  uint32_t Add(const void* g, int64_t gl, const void* k, int64_t kl, const void* data, uint64_t size) override;

  // A result equal to the default does not show whether the entry exists; pass `error` to tell a
  // stored value from a fallback.
  bool Get(const void* g, int64_t gl, const void* k, int64_t kl, bool defaultValue, uint32_t* error) override;
  int8_t Get(const void* g, int64_t gl, const void* k, int64_t kl, int8_t defaultValue, uint32_t* error) override;
  uint8_t Get(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t defaultValue, uint32_t* error) override;
  int16_t Get(const void* g, int64_t gl, const void* k, int64_t kl, int16_t defaultValue, uint32_t* error) override;
  uint16_t Get(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t defaultValue,
               uint32_t* error) override;
  int32_t Get(const void* g, int64_t gl, const void* k, int64_t kl, int32_t defaultValue, uint32_t* error) override;
  uint32_t Get(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t defaultValue,
               uint32_t* error) override;
  int64_t Get(const void* g, int64_t gl, const void* k, int64_t kl, int64_t defaultValue, uint32_t* error) override;
  uint64_t Get(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t defaultValue,
               uint32_t* error) override;
  float Get(const void* g, int64_t gl, const void* k, int64_t kl, float defaultValue, uint32_t* error) override;
  double Get(const void* g, int64_t gl, const void* k, int64_t kl, double defaultValue, uint32_t* error) override;
  char Get(const void* g, int64_t gl, const void* k, int64_t kl, char defaultValue, uint32_t* error) override;
  char16_t Get(const void* g, int64_t gl, const void* k, int64_t kl, char16_t defaultValue,
               uint32_t* error) override;
  // The result is a copy in a block of its own, so it stays usable after the entry changes. Its
  // Release is not counted: the first call destroys the object, so call it exactly once. A bare
  // nullptr default is ambiguous among the three pointer overloads; cast it to the wanted pointer
  // type.
  IString* Get(const void* g, int64_t gl, const void* k, int64_t kl, const char* defaultValue,
               uint32_t* error) override;
  IWString* Get(const void* g, int64_t gl, const void* k, int64_t kl, const char16_t* defaultValue,
                uint32_t* error) override;
  IBLOB* Get(const void* g, int64_t gl, const void* k, int64_t kl, const void* defaultValue,
             uint32_t* error) override;

  // The iterator starts before the first value, so call Next before a getter. `type` is fixed for
  // its lifetime, and a getter of another type answers 17. The caller owns the result and must
  // release it while the store is alive.
  IIterator* NewIterator(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t type,
                         uint32_t* error) override;

  // There is no overload for a lone bool, char or char16_t. Such an argument promotes to int and
  // selects the int32_t search; the character searches are reached by passing the flag as well.
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, int8_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, int16_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, int32_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, int64_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, float value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, double value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool noCase, char value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool noCase, char16_t value) override;
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool noCase, const char* value) override;
  // This flag is declared as `exact`, where the overloads above declare `noCase`. Both are plain
  // bool, so the compiler cannot catch a call that mixes them up.
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool exact, const char16_t* value) override;
  // Needs a name of its own: its parameter types are the same as those of the Contains overload
  // that takes a flag and a text, so the two could not be overloads of one name.
  bool ContainsMatch(const void* g, int64_t gl, const void* k, int64_t kl, bool wildcard,
                     const char* value) override;
  bool ContainsMatch(const void* g, int64_t gl, const void* k, int64_t kl, bool wildcard,
                     const char16_t* value) override;
  // The size is 32 bits wide here but 64 bits in Set and Add, so a larger size would be cut on the
  // way in.
  bool Contains(const void* g, int64_t gl, const void* k, int64_t kl, const void* data, uint32_t size) override;

  uint32_t DeleteEntry(const void* g, int64_t gl, const void* k, int64_t kl) override;
  uint32_t ClearGroup(const void* g, int64_t gl) override;
  uint32_t DeleteGroup(const void* g, int64_t gl) override;
  uint32_t ClearAll() override;

  uint32_t EnumGroups(GroupCallback callback, void* context) override;
  uint32_t EnumEntries(const void* g, int64_t gl, EntryCallback callback, void* context) override;

  // The helper's hooks.
  const char* GetSchema() override;
  // Statements are borrowed by number, so the order of this list is part of the contract with the
  // code that asks for them; inserting or moving an entry shifts the numbers.
  const char* const* GetStatements() override;
  // The list is a bare pointer without a length, so this count has to change together with it.
  uint64_t GetStatementCount() override;
  // Registers "NOCASE", "wildmat", "chrnocase" and "wchrnocase" on the connection; their
  // failures are ignored.
  uint32_t OnAfterOpen() override;

  // The case routines "wchrnocase" folds with.
  const Nano::Environment* CaseConverter() const { return caseConverter_; }

 private:
  // These member templates are only declared here, so a source file can instantiate them only
  // where their definitions are visible. `type` travels beside T because the type number is what a
  // row is checked against when it is read.
  template <typename T>
  uint32_t Write(Name group, Name key, uint32_t type, T value, bool add);
  template <typename T>
  T ReadScalar(Name group, Name key, uint32_t type, T defaultValue, uint32_t* error);
  // Within this declaration `Object` is the template parameter and hides the base class template
  // of the same name.
  template <typename Object, typename Default>
  Object* ReadObject(Name group, Name key, uint32_t type, Default defaultValue, uint32_t* error);
  // The statement number is passed in because T alone does not settle the search: texts, for
  // example, can be compared with or without regard to case.
  template <typename T>
  bool Find(Name group, Name key, uint32_t type, uint64_t statement, T value);
  // Runs each statement with the names bound, in order; 23 at the first that cannot be had or
  // does not end with SQLITE_DONE.
  uint32_t RunDeletes(const uint64_t* statements, uint64_t count, const Name* names, uint64_t nameCount);

  // Starts out null, and CaseConverter() returns it as it is, so its callers have to allow for
  // null.
  Nano::Environment* caseConverter_ = nullptr;
  // The reference described at OpenWithWriter; null until a writer is taken.
  DBSQLite::IDBAsyncMgr* asyncMgr_ = nullptr;
};

}  // namespace Z::Settings
