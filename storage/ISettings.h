#pragma once
// Typed settings in one SQLite file, under a group and a key.
//
// Names are byte strings, compared byte for byte. Each takes a pointer and a length in bytes;
// a length of -1 means a NUL-terminated name whose terminator is part of it, so "general" with
// -1 and "general" with 7 are two names. Names and values are read during the call only,
// except by an iterator, which reads its names until it is released.
//
// An entry holds one type (EntryType) and is either single-valued (Set replaces its value) or
// multi-valued (each Add appends one, duplicates included); both are fixed when the entry is
// made, and a Set or Add of the other type or kind fails with 23. Add of a uint64 is a Set.
//
//   ISettings* settings = ...;  // "Z.Settings.Settings", opened
//   settings->Set("general", -1, "retries", -1, int32_t{3});
//   uint32_t error = 0;
//   int32_t retries = settings->Get("general", -1, "retries", -1, int32_t{1}, &error);
//   ISettings::IString* name = settings->Get("general", -1, "name", -1, "none", &error);
//   use(name->Data());
//   name->Release();
//
// Statuses: 0; 3 Get found no single-valued entry of that type; 16 a type outside 0-15; 17 an
// iterator getter of another type or on an iterator that is not live; 23 the store is not open,
// a statement failed or memory ran out; 31 an iterator's end.
//
// No operation of several statements is atomic: write one entry from one thread at a time.
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Settings {

enum EntryType : uint32_t {
  kBool = 0,
  kInt8 = 1,
  kUInt8 = 2,
  kInt16 = 3,
  kUInt16 = 4,
  kInt32 = 5,
  kUInt32 = 6,
  kInt64 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kChar = 11,
  kWChar = 12,
  kString = 13,
  kWString = 14,
  kBlob = 15,
  kEntryTypeCount = 16,
};

class ISettings : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Settings.ISettings";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The objects below have no id and no reference count: the caller of the operation that
  // made one owns it and ends it with one Release.

  // A copy of a blob; Data is null when it is empty.
  class IBLOB {
   public:
    virtual uint32_t Release() = 0;
    virtual const uint8_t* Data() = 0;
    virtual uint64_t Size() = 0;

   protected:
    virtual ~IBLOB() = default;
  };

  // A copy of a UTF-8 text; Data is never null and ends with a zero, which Size leaves out.
  class IString {
   public:
    virtual uint32_t Release() = 0;
    virtual const char* Data() = 0;
    virtual uint64_t Size() = 0;

   protected:
    virtual ~IString() = default;
  };

  // A copy of a UTF-16 text; Size counts code units.
  class IWString {
   public:
    virtual uint32_t Release() = 0;
    virtual const char16_t* Data() = 0;
    virtual uint64_t Size() = 0;

   protected:
    virtual ~IWString() = default;
  };

  // The values of one multi-valued entry, one at a time. Next brings the first value; Reset
  // starts again. A getter of the iterator's own type reads the current value: 17 (and the
  // default) when the iterator is not live or the type differs, 23 before the first Next or
  // after a Reset. The iterator holds a statement of its store until it is released: release
  // it before the store closes.
  class IIterator {
   public:
    virtual uint32_t Release() = 0;
    virtual uint32_t GetType() = 0;
    // 0, or 23 when the engine refuses (the iterator is then not live).
    virtual uint32_t Reset() = 0;
    // 0 on a value, 31 when there is none left (or the step failed).
    virtual uint32_t Next() = 0;

    virtual bool Get(bool defaultValue, uint32_t* error) = 0;
    virtual int8_t Get(int8_t defaultValue, uint32_t* error) = 0;
    virtual uint8_t Get(uint8_t defaultValue, uint32_t* error) = 0;
    virtual int16_t Get(int16_t defaultValue, uint32_t* error) = 0;
    virtual uint16_t Get(uint16_t defaultValue, uint32_t* error) = 0;
    virtual int32_t Get(int32_t defaultValue, uint32_t* error) = 0;
    virtual uint32_t Get(uint32_t defaultValue, uint32_t* error) = 0;
    virtual int64_t Get(int64_t defaultValue, uint32_t* error) = 0;
    virtual uint64_t Get(uint64_t defaultValue, uint32_t* error) = 0;
    virtual float Get(float defaultValue, uint32_t* error) = 0;
    virtual double Get(double defaultValue, uint32_t* error) = 0;
    virtual char Get(char defaultValue, uint32_t* error) = 0;
    virtual char16_t Get(char16_t defaultValue, uint32_t* error) = 0;
    // The object types give a new object: the value, or on failure a copy of the default (a
    // null default gives an empty one); null only when memory runs out.
    virtual IString* Get(const char* defaultValue, uint32_t* error) = 0;
    virtual IWString* Get(const char16_t* defaultValue, uint32_t* error) = 0;
    // The default is a NUL-terminated byte string; its copy leaves the terminator out.
    virtual IBLOB* Get(const void* defaultValue, uint32_t* error) = 0;

   protected:
    virtual ~IIterator() = default;
  };

  // Return false to stop the walk. The bytes belong to the store and live during the call.
  using GroupCallback = bool (*)(const void* name, int32_t nameLength, void* context);
  using EntryCallback = bool (*)(const void* key, int32_t keyLength, uint32_t type, uint32_t aggregate,
                                 void* context);

  // Opens (creating) the file: `path` as given when fullPath is set, else a file name in the
  // host program's folder. 0 or 23. Opening an open store closes it first.
  virtual uint32_t Open(const char* path, bool fullPath) = 0;
  // 0, or 23 when the store was not open or cannot close.
  virtual uint32_t Close() = 0;

  // One value for a single-valued entry, made when missing.
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, bool value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int8_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint8_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int16_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint16_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int32_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint32_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int64_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint64_t value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, float value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, double value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, char value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength, char16_t value) = 0;
  // NUL-terminated texts, stored without the terminator.
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       const char* value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       const char16_t* value) = 0;
  virtual uint32_t Set(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       const void* data, uint64_t size) = 0;

  // One more value of a multi-valued entry, made when missing.
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, bool value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int8_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint8_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int16_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint16_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int32_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint32_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, int64_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, uint64_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, float value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, double value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, char value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength, char16_t value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       const char* value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       const char16_t* value) = 0;
  virtual uint32_t Add(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       const void* data, uint64_t size) = 0;

  // The value of a single-valued entry of that type; on failure the default (error 3 when
  // there is none, 23 when the read fails). The error place may be null.
  virtual bool Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength, bool defaultValue,
                   uint32_t* error) = 0;
  virtual int8_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                     int8_t defaultValue, uint32_t* error) = 0;
  virtual uint8_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                      uint8_t defaultValue, uint32_t* error) = 0;
  virtual int16_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                      int16_t defaultValue, uint32_t* error) = 0;
  virtual uint16_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       uint16_t defaultValue, uint32_t* error) = 0;
  virtual int32_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                      int32_t defaultValue, uint32_t* error) = 0;
  virtual uint32_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       uint32_t defaultValue, uint32_t* error) = 0;
  virtual int64_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                      int64_t defaultValue, uint32_t* error) = 0;
  virtual uint64_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       uint64_t defaultValue, uint32_t* error) = 0;
  virtual float Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                    float defaultValue, uint32_t* error) = 0;
  virtual double Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                     double defaultValue, uint32_t* error) = 0;
  virtual char Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength, char defaultValue,
                   uint32_t* error) = 0;
  virtual char16_t Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       char16_t defaultValue, uint32_t* error) = 0;
  // New objects, as the iterator's getters give them.
  virtual IString* Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                       const char* defaultValue, uint32_t* error) = 0;
  virtual IWString* Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        const char16_t* defaultValue, uint32_t* error) = 0;
  virtual IBLOB* Get(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                     const void* defaultValue, uint32_t* error) = 0;

  // An iterator over the values of a multi-valued entry of `type` (a single-valued one yields
  // nothing); null with error 16 for a type outside 0-15, 23 when the store cannot serve one.
  // The names must stay valid and unchanged until the iterator is released.
  virtual IIterator* NewIterator(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                                 uint32_t type, uint32_t* error) = 0;

  // Whether a multi-valued entry holds the value (single-valued entries are not searched).
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        int8_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        uint8_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        int16_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        uint16_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        int32_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        uint32_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        int64_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        uint64_t value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        float value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        double value) = 0;
  // With noCase set, the characters compare after lower-casing (the ANSI code page for char).
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength, bool noCase,
                        char value) = 0;
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength, bool noCase,
                        char16_t value) = 0;
  // String entries: exact, or with noCase set under the NOCASE collation.
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength, bool noCase,
                        const char* value) = 0;
  // String entries (not wide-string ones) searched with a UTF-16 probe, in the opposite sense:
  // under NOCASE unless `exact` is set.
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength, bool exact,
                        const char16_t* value) = 0;
  // String entries: with `wildcard` set, the probe is a case-sensitive wildcard pattern
  // (cx/UTF8Wildcard.h); clear, the probe compares under NOCASE.
  virtual bool ContainsMatch(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                             bool wildcard, const char* value) = 0;
  virtual bool ContainsMatch(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                             bool wildcard, const char16_t* value) = 0;
  // Blob entries holding exactly these bytes.
  virtual bool Contains(const void* group, int64_t groupLength, const void* key, int64_t keyLength,
                        const void* data, uint32_t size) = 0;

  // Deleting what does not exist succeeds; a statement that fails gives 23 and stops there.
  virtual uint32_t DeleteEntry(const void* group, int64_t groupLength, const void* key, int64_t keyLength) = 0;
  // Every entry of the group; the group itself stays.
  virtual uint32_t ClearGroup(const void* group, int64_t groupLength) = 0;
  virtual uint32_t DeleteGroup(const void* group, int64_t groupLength) = 0;
  virtual uint32_t ClearAll() = 0;

  // Every group name, and every entry of one group with its type and aggregate flag (1 for a
  // multi-valued entry), in no set order. Names arrive as stored, a terminator counted. 0
  // however the walk ended; 23 when the store cannot serve the walk.
  virtual uint32_t EnumGroups(GroupCallback callback, void* context) = 0;
  virtual uint32_t EnumEntries(const void* group, int64_t groupLength, EntryCallback callback, void* context) = 0;
};

}  // namespace Z::Settings
