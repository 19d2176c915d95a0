/*
 * Drives the settings store through its typed calls and checks both what those calls return and
 * which rows they leave in the SQLite tables behind them. A value travels from Set or Add, under a
 * group and a key, into one of four value tables, and comes back through Get, an iterator or
 * Contains. The tests lean on a few statuses: 0 for success, 3 when no entry of that name, type
 * and kind can be read, 23 for a refusal or failure, and 31 when an iterator has run out. Each
 * fixture test starts with store_ already open on path_; those that look at or rewrite the raw
 * file close the store first.
 */
#include "storage/Settings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cx/FSHelper.h"
#include "platform/Threads.h"
#include "sdk/ClassRegistry.h"
#include "sdk/InterfaceList.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "storage/DBAsyncMgr.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/SettingsFixtures.h"

namespace {

using Z::Settings::ISettings;
using ZTest::Collect;
using ZTest::kTerminated;
using ZTest::Peek;
using ZTest::Take;
using Strings = std::vector<std::string>;

// Adds the round-trip helpers to the shared fixture. They all write into the group "types", so
// each call needs a key of its own: an entry keeps the type and kind it was made with, and a
// reused key would be refused or would add no new row to the count.
class Settings : public ZTest::SettingsTest {
 protected:
  // Set twice replaces in place; Add appends every value, equal ones included.
  template <typename T>
  void RoundTrip(const char* key, uint32_t type, T first, T second) {
    // Names the key in every failure below, since one test body runs this helper for a dozen
    // types.
    SCOPED_TRACE(key);
    // 99 is a value the store is not expected to report, so a later 0 shows that Get really wrote
    // the status.
    uint32_t error = 99;
    // Summing all four value tables lets the helper check for one new row without knowing which
    // table the type is kept in.
    const int64_t before = Count("SELECT (SELECT COUNT(*) FROM [numvals]) + (SELECT COUNT(*) FROM [realvals]) + "
                                 "(SELECT COUNT(*) FROM [strvals]) + (SELECT COUNT(*) FROM [blobvals]);");
    ASSERT_EQ(store_->Set("types", kTerminated, key, kTerminated, first), 0u);
    // The default passed is the other value, so a Get that merely fell back to its default would
    // fail the comparison. This needs first and second to differ.
    EXPECT_EQ(store_->Get("types", kTerminated, key, kTerminated, second, &error), first);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(store_->Set("types", kTerminated, key, kTerminated, second), 0u);
    EXPECT_EQ(store_->Get("types", kTerminated, key, kTerminated, first, &error), second);
    EXPECT_EQ(error, 0u);
    // Two Sets on one key must leave one row: starting from 10 rows the sum is 11, where a second
    // insert would make it 12.
    EXPECT_EQ(Count("SELECT (SELECT COUNT(*) FROM [numvals]) + (SELECT COUNT(*) FROM [realvals]) + "
                    "(SELECT COUNT(*) FROM [strvals]) + (SELECT COUNT(*) FROM [blobvals]);"),
              before + 1);

    // The multi-valued half needs a second key, because the entry made by Set above is
    // single-valued and refuses Add.
    const std::string many = std::string(key) + " many";
    // The first value comes round again at the end, so the list read back shows both that
    // duplicates are kept and that the order of insertion holds.
    for (T value : {first, second, first}) {
      ASSERT_EQ(store_->Add("types", kTerminated, many.c_str(), kTerminated, value), 0u);
    }
    ISettings::IIterator* iterator = store_->NewIterator("types", kTerminated, many.c_str(), kTerminated, type, &error);
    ASSERT_NE(iterator, nullptr);
    EXPECT_EQ(Collect<T>(iterator), (std::vector<T>{first, second, first}));
    iterator->Release();
  }

  // The same round trip for types whose Get returns an object. Default is the raw pointer type
  // that selects the overload, and Text is the owning string that the result is compared with. The
  // caller's pick turns a Text into a Default, so the iterator's Get can be given a default of the
  // right pointer type.
  template <typename Default, typename Text>
  void RoundTripObject(const char* key, uint32_t type, Default first, Default second, const Text& firstText,
                       const Text& secondText, Default (*pick)(const Text&)) {
    SCOPED_TRACE(key);
    uint32_t error = 99;
    ASSERT_EQ(Put(key, first, false), 0u);
    EXPECT_EQ(Take(store_->Get("types", kTerminated, key, kTerminated, second, &error)), firstText);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(Put(key, second, false), 0u);
    // The second value is empty in the calls below while the default here is not, so an empty
    // result can only be the stored one.
    EXPECT_EQ(Take(store_->Get("types", kTerminated, key, kTerminated, first, &error)), secondText);
    EXPECT_EQ(error, 0u);

    const std::string many = std::string(key) + " many";
    for (Default value : {first, second, first}) ASSERT_EQ(Put(many.c_str(), value, true), 0u);
    ISettings::IIterator* iterator = store_->NewIterator("types", kTerminated, many.c_str(), kTerminated, type, &error);
    ASSERT_NE(iterator, nullptr);
    std::vector<Text> values;
    while (iterator->Next() == 0) {
      // The temporary Text lives until the end of this full expression, so the pointer that pick
      // takes from it stays valid for the whole Get call. The default is empty, like one of the
      // stored values, which is why the status is checked for each element too.
      values.push_back(Take(iterator->Get(pick(Text()), &error)));
      EXPECT_EQ(error, 0u);
    }
    EXPECT_EQ(values, (std::vector<Text>{firstText, secondText, firstText}));
    iterator->Release();
  }

  // The Put overloads let the template above write a text, a wide text or a blob under one name;
  // the static pointer type decides which one is called.
  uint32_t Put(const char* key, const char* value, bool add) {
    return add ? store_->Add("types", kTerminated, key, kTerminated, value)
               : store_->Set("types", kTerminated, key, kTerminated, value);
  }
  uint32_t Put(const char* key, const char16_t* value, bool add) {
    return add ? store_->Add("types", kTerminated, key, kTerminated, value)
               : store_->Set("types", kTerminated, key, kTerminated, value);
  }
  // Blob values in these tests are texts, stored without their terminator.
  uint32_t Put(const char* key, const void* value, bool add) {
    // Measuring by strlen cuts a value at its first zero byte: "\x01\xFF" gives 2 bytes, while {0,
    // 1, 0, 0xFF} would give none. Blobs with zeros inside therefore have to go to Set directly
    // with their size.
    const size_t size = std::strlen(static_cast<const char*>(value));
    return add ? store_->Add("types", kTerminated, key, kTerminated, value, size)
               : store_->Set("types", kTerminated, key, kTerminated, value, size);
  }
};

// The pairs favour the ends of each range, where a wrong width or a lost sign shows. UINT32_MAX,
// for instance, would come back changed if it were narrowed to a signed 32-bit value on the way.
TEST_F(Settings, EveryTypeRoundTripsSingleAndMultiValued) {
  RoundTrip<bool>("bool", Z::Settings::kBool, true, false);
  RoundTrip<int8_t>("int8", Z::Settings::kInt8, INT8_MIN, INT8_MAX);
  RoundTrip<uint8_t>("uint8", Z::Settings::kUInt8, UINT8_MAX, 1);
  RoundTrip<int16_t>("int16", Z::Settings::kInt16, INT16_MIN, -2);
  RoundTrip<uint16_t>("uint16", Z::Settings::kUInt16, UINT16_MAX, 7);
  RoundTrip<int32_t>("int32", Z::Settings::kInt32, INT32_MIN, INT32_MAX);
  RoundTrip<uint32_t>("uint32", Z::Settings::kUInt32, UINT32_MAX, 0);
  RoundTrip<int64_t>("int64", Z::Settings::kInt64, INT64_MIN, INT64_MAX);
  // 0.1f has no exact binary form, but widening a float to double and narrowing it again gives the
  // same float, so an exact comparison is right here.
  RoundTrip<float>("float", Z::Settings::kFloat, 0.1f, -3.4e38f);
  RoundTrip<double>("double", Z::Settings::kDouble, 2.5, -1e300);
  RoundTrip<char>("char", Z::Settings::kChar, '\xE9', 'a');
  RoundTrip<char16_t>("wchar", Z::Settings::kWChar, u'\xFFFF', u'\x416');

  // These lambdas capture nothing and so convert to the plain function pointer that
  // RoundTripObject takes. That conversion works because the calls spell out both template
  // arguments, leaving nothing to deduce from the lambda.
  auto text = [](const std::string& t) -> const char* { return t.c_str(); };
  auto wide = [](const std::u16string& t) -> const char16_t* { return t.c_str(); };
  auto bytes = [](const std::string& t) -> const void* { return t.c_str(); };
  // The samples go beyond ASCII on purpose: two-byte and three-byte sequences in the UTF-8 text,
  // and in the UTF-16 text a character above U+FFFF, which takes two char16_t units.
  const std::string utf8 = "\xC3\xBCn\xC3\xAF \xE2\x9C\x93";
  const std::u16string utf16 = u"w\u00EFde \U0001F600";
  RoundTripObject<const char*, std::string>("string", Z::Settings::kString, utf8.c_str(), "", utf8, "", text);
  RoundTripObject<const char16_t*, std::u16string>("wstring", Z::Settings::kWString, utf16.c_str(), u"", utf16, u"",
                                                   wide);
  RoundTripObject<const void*, std::string>("blob", Z::Settings::kBlob, "\x01\xFF", "", "\x01\xFF", "", bytes);
  // Bytes past a zero, and an empty blob, which is no value missing.
  const uint8_t zeros[] = {0, 1, 0, 0xFF};
  ASSERT_EQ(store_->Set("types", kTerminated, "zeros", kTerminated, zeros, sizeof(zeros)), 0u);
  ASSERT_EQ(store_->Set("types", kTerminated, "empty", kTerminated, zeros, 0), 0u);
  uint32_t error = 99;
  // Typed as const void* so that Get picks the blob overload; the bare literal would pick the text
  // one. Getting "" rather than "fallback" for the empty blob shows that it counts as stored.
  const void* fallback = "fallback";
  EXPECT_EQ(Take(store_->Get("types", kTerminated, "zeros", kTerminated, fallback, &error)),
            std::string("\0\1\0\xFF", 4));
  EXPECT_EQ(Take(store_->Get("types", kTerminated, "empty", kTerminated, fallback, &error)), "");
  EXPECT_EQ(error, 0u);
}

// A uint64 is kept as eight bytes, and its Add is a Set: the entry stays single-valued.
TEST_F(Settings, UInt64IsAnEightByteBlobThatAddReplaces) {
  uint32_t error = 99;
  const uint64_t largest = std::numeric_limits<uint64_t>::max();
  ASSERT_EQ(store_->Set("n", kTerminated, "max", kTerminated, largest), 0u);
  EXPECT_EQ(store_->Get("n", kTerminated, "max", kTerminated, uint64_t{1}, &error), largest);
  EXPECT_EQ(error, 0u);
  ASSERT_EQ(store_->Add("n", kTerminated, "added", kTerminated, uint64_t{5}), 0u);
  // The second Add replaces the 5. Had it appended, the entry would be multi-valued and the Get
  // below would report 3 with its default.
  ASSERT_EQ(store_->Add("n", kTerminated, "added", kTerminated, uint64_t{0x0102030405060708}), 0u);
  EXPECT_EQ(store_->Get("n", kTerminated, "added", kTerminated, uint64_t{1}, &error), 0x0102030405060708u);
  // One row for "max" and one for "added", although three values were written.
  EXPECT_EQ(Rows("blobvals"), 2);
  ISettings::IIterator* iterator = store_->NewIterator("n", kTerminated, "added", kTerminated, Z::Settings::kUInt64, &error);
  ASSERT_NE(iterator, nullptr);
  // An iterator is handed out for the single-valued entry, but its first Next already reports the
  // end. Contains passes over the entry for the same reason, as it searches multi-valued ones.
  EXPECT_EQ(iterator->Next(), 31u);
  iterator->Release();
  EXPECT_FALSE(store_->Contains("n", kTerminated, "added", kTerminated, uint64_t{0x0102030405060708}));

  // A blob of another size under a uint64 entry does not read as one.
  ASSERT_EQ(sqlite3_exec(store_->GetConnection().handle,
                         "UPDATE [blobvals] SET [value] = X'0102' WHERE [value] = X'0807060504030201';", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // The entry still exists with the right type, yet its two bytes cannot fill eight. The status is
  // therefore 23 and not the 3 of a missing entry, and the caller gets the default.
  EXPECT_EQ(store_->Get("n", kTerminated, "added", kTerminated, uint64_t{9}, &error), 9u);
  EXPECT_EQ(error, 23u);
}

// A size is bound as 32 bits: a larger one is refused, not cut to its low bits.
TEST_F(Settings, ABlobBeyondThirtyOneBitsIsRefused) {
  const char bytes[] = "x";
  // The low 32 bits of this size are 1, which would fit the array, so a cut size would quietly
  // store one byte and report success.
  EXPECT_EQ(store_->Set("g", -1, "big", -1, bytes, (uint64_t{1} << 32) + 1), 23u);
  // 2147483648 is one more than a signed 32-bit size can hold. The array has just two bytes, so
  // the refusal must come before anything is read from it.
  EXPECT_EQ(store_->Add("g", -1, "bigs", -1, bytes, uint64_t{1} << 31), 23u);
  EXPECT_EQ(Rows("blobvals"), 0);
  EXPECT_EQ(store_->Set("g", -1, "small", -1, bytes, 1), 0u);
  EXPECT_EQ(Rows("blobvals"), 1);
}

// What the file holds for each type: the format other readers of the file rely on.
TEST_F(Settings, ValuesAreStoredInTheFileFormat) {
  ASSERT_EQ(store_->Set("f", kTerminated, "bool", kTerminated, true), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "int8", kTerminated, int8_t{-1}), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "uint8", kTerminated, uint8_t{255}), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "uint32", kTerminated, UINT32_MAX), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "uint64", kTerminated, uint64_t{0x0102030405060708}), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "max64", kTerminated, UINT64_MAX), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "float", kTerminated, 0.5f), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "char", kTerminated, '\xE9'), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "wchar", kTerminated, u'\xFFFF'), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "string", kTerminated, "t\xC3\xA9xt"), 0u);
  ASSERT_EQ(store_->Set("f", kTerminated, "wstring", kTerminated, u"t\u00E9xt"), 0u);
  ASSERT_EQ(store_->Add("f", kTerminated, "blob", kTerminated, "\x00\x01", 2), 0u);
  // Closing first means that Peek examines the file as the store leaves it, with no writer at work
  // beside it.
  ASSERT_EQ(store_->Close(), 0u);

  Peek peek(path_);
  // Each result line reads key, type number, aggregate flag, SQLite storage class and quoted
  // value. The flag is 0 for an entry made by Set and 1 for one made by Add, so the blob line has
  // "15 1". The four value tables are joined through UNION ALL, so the storage class shows the
  // form each value took: a uint64 appears as a blob with its lowest byte first, and
  // 0x0102030405060708 becomes 0807060504030201.
  const char* const kQuery =
      "SELECT CAST(substr([entries].[key], 1, length([entries].[key]) - 1) AS TEXT) || ' ' || [type] || ' ' || [aggregate] || ' ' || typeof([value]) || ' ' "
      "|| quote([value]) FROM [entries] JOIN (SELECT [entry_id], [value] FROM [numvals] UNION ALL SELECT "
      "[entry_id], [value] FROM [realvals] UNION ALL SELECT [entry_id], [value] FROM [strvals] UNION ALL SELECT "
      "[entry_id], [value] FROM [blobvals]) ON [entry_id] = [entries].[id] ORDER BY [entries].[id];";
  // The keys were given with their terminator, which the query cuts off.
  EXPECT_EQ(peek.Texts(kQuery), (Strings{
                                    "bool 0 0 integer 1",
                                    "int8 1 0 integer -1",
                                    "uint8 2 0 integer 255",
                                    "uint32 6 0 integer 4294967295",
                                    "uint64 8 0 blob X'0807060504030201'",
                                    "max64 8 0 blob X'FFFFFFFFFFFFFFFF'",
                                    "float 9 0 real 0.5",
                                    "char 11 0 integer -23",
                                    "wchar 12 0 integer 65535",
                                    "string 13 0 text 't\xC3\xA9xt'",
                                    "wstring 14 0 text 't\xC3\xA9xt'",
                                    "blob 15 1 blob X'0001'",
                                }));
  // 66 is the letter f and 00 its terminator, which belongs to the stored name.
  EXPECT_EQ(peek.Texts("SELECT hex([key]) FROM [groups];"), Strings{"6600"});
  EXPECT_EQ(peek.Texts("SELECT hex([key]) FROM [entries] WHERE [type] = 0;"), Strings{"626F6F6C00"});
  // The corruption test below computes page offsets with this same size, so the two have to change
  // together.
  EXPECT_EQ(peek.Texts("PRAGMA page_size;"), Strings{"16384"});
  EXPECT_EQ(peek.Texts("PRAGMA encoding;"), Strings{"UTF-8"});
  // WAL mode is recorded in the database file itself, which is why a separate connection can see
  // it after the store has closed.
  EXPECT_EQ(peek.Texts("PRAGMA journal_mode;"), Strings{"wal"});
}

// A name is its bytes: a terminator counts, case counts, and a zero inside is just a byte.
TEST_F(Settings, NamesAreByteStrings) {
  // With kTerminated this name is eight bytes long, its zero included, while a length of 7 leaves
  // the zero out. The two are different groups, and each can hold its own "k".
  ASSERT_EQ(store_->Set("general", kTerminated, "k", kTerminated, int32_t{1}), 0u);
  ASSERT_EQ(store_->Set("general", 7, "k", kTerminated, int32_t{2}), 0u);
  ASSERT_EQ(store_->Set("General", 7, "k", kTerminated, int32_t{3}), 0u);
  ASSERT_EQ(store_->Set("general", 7, "a\0b", 3, int32_t{4}), 0u);
  ASSERT_EQ(store_->Set("general", 7, "a\0c", 3, int32_t{5}), 0u);
  // The names come in byte order, not in the order they were made: G (0x47) sorts before g (0x67),
  // and a name sorts before a longer one that begins with it.
  EXPECT_EQ(Groups(), (Strings{"General", "general", std::string("general\0", 8)}));
  uint32_t error = 99;
  EXPECT_EQ(store_->Get("general", kTerminated, "k", kTerminated, int32_t{0}, &error), 1);
  EXPECT_EQ(store_->Get("general", 7, "k", kTerminated, int32_t{0}, &error), 2);
  EXPECT_EQ(store_->Get("General", 7, "k", kTerminated, int32_t{0}, &error), 3);
  EXPECT_EQ(store_->Get("general", 7, "a\0c", 3, int32_t{0}, &error), 5);
  // This looks for the two bytes a and zero, which is neither of the three-byte keys that start
  // the same way.
  EXPECT_EQ(store_->Get("general", 7, "a", kTerminated, int32_t{0}, &error), 0);
  EXPECT_EQ(error, 3u);
  // Each line is the key, the type number and the aggregate flag. The explicit lengths are needed
  // because of the zeros inside: a, zero, b and " 5 0" make 7 characters.
  EXPECT_EQ(Entries("general", 7), (Strings{std::string("a\0b 5 0", 7), std::string("a\0c 5 0", 7),
                                            std::string("k\0 5 0", 6)}));
}

// Type and kind are fixed when the entry is made; other writes change nothing and other reads
// find nothing.
TEST_F(Settings, AnEntryKeepsItsTypeAndKind) {
  // Add makes "many" multi-valued and Set makes "one" single-valued. The cases below then try the
  // wrong kind or the wrong type on each.
  ASSERT_EQ(store_->Add("g", kTerminated, "many", kTerminated, int32_t{1}), 0u);
  ASSERT_EQ(store_->Set("g", kTerminated, "one", kTerminated, int32_t{2}), 0u);
  struct Case {
    const char* what;
    uint32_t (*write)(ISettings*);
  };
  // A length of -1 names the same entries that kTerminated made above. If it did not, these writes
  // would create new entries and succeed.
  const Case cases[] = {
      {"Set on a multi-valued entry", [](ISettings* s) { return s->Set("g", -1, "many", -1, int32_t{9}); }},
      {"Add on a single-valued entry", [](ISettings* s) { return s->Add("g", -1, "one", -1, int32_t{9}); }},
      {"Set of another type", [](ISettings* s) { return s->Set("g", -1, "one", -1, int64_t{9}); }},
      {"Set of a text", [](ISettings* s) { return s->Set("g", -1, "one", -1, "nine"); }},
      {"Add of another type", [](ISettings* s) { return s->Add("g", -1, "many", -1, 9.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.write(store_), 23u);
  }
  uint32_t error = 99;
  EXPECT_EQ(store_->Get("g", kTerminated, "one", kTerminated, int32_t{0}, &error), 2);
  ISettings::IIterator* iterator = store_->NewIterator("g", kTerminated, "many", kTerminated, Z::Settings::kInt32, &error);
  ASSERT_NE(iterator, nullptr);
  EXPECT_EQ(Collect<int32_t>(iterator), std::vector<int32_t>{1});
  iterator->Release();
  // Still the two rows from the start, so the refused integer writes left nothing behind; the
  // empty strvals shows the same for the refused text.
  EXPECT_EQ(Rows("numvals"), 2);
  EXPECT_EQ(Rows("strvals"), 0);

  // A read with another type, or a single read of a multi-valued entry, is reported as 3 like a
  // missing entry, whereas a write with the same mismatch gives 23.
  EXPECT_EQ(store_->Get("g", kTerminated, "one", kTerminated, int64_t{-4}, &error), -4);
  EXPECT_EQ(error, 3u);
  EXPECT_EQ(store_->Get("g", kTerminated, "many", kTerminated, int32_t{-5}, &error), -5);
  EXPECT_EQ(error, 3u);
  EXPECT_EQ(Take(store_->Get("g", kTerminated, "one", kTerminated, "text default", &error)), "text default");
  EXPECT_EQ(error, 3u);
}

// A failed read gives the default, or a copy of it; the error place may be null.
TEST_F(Settings, GetGivesTheDefaultWhenNothingIsStored) {
  uint32_t error = 99;
  EXPECT_EQ(store_->Get("none", kTerminated, "k", kTerminated, int16_t{-7}, &error), -7);
  EXPECT_EQ(error, 3u);
  EXPECT_EQ(store_->Get("none", kTerminated, "k", kTerminated, 1.5f, nullptr), 1.5f);
  EXPECT_EQ(Take(store_->Get("none", kTerminated, "k", kTerminated, "dflt", &error)), "dflt");
  EXPECT_EQ(Take(store_->Get("none", kTerminated, "k", kTerminated, u"w\u00EF", &error)), u"w\u00EF");
  // A blob default comes without a length, so the copy ends at the first zero: of "ab", zero, "cd"
  // only "ab" is returned.
  const void* blobDefault = "ab\0cd";
  EXPECT_EQ(Take(store_->Get("none", kTerminated, "k", kTerminated, blobDefault, &error)), "ab");

  // Null defaults give empty objects: a text still ends with its zero, a blob has no data.
  ISettings::IString* text = store_->Get("none", kTerminated, "k", kTerminated, static_cast<const char*>(nullptr), &error);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text->Data(), "");
  EXPECT_EQ(text->Size(), 0u);
  text->Release();
  // The cast selects the blob overload, since a bare nullptr would fit several pointer types. The
  // object is returned even on status 3, and the caller has to release it.
  ISettings::IBLOB* blob = store_->Get("none", kTerminated, "k", kTerminated, static_cast<const void*>(nullptr), &error);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->Data(), nullptr);
  EXPECT_EQ(blob->Size(), 0u);
  EXPECT_EQ(error, 3u);
  blob->Release();
}

// Each search slot against the entries it looks at; only multi-valued ones are searched.
TEST_F(Settings, ContainsSearchesMultiValuedEntries) {
  // The literal is split before the e because a hex escape takes in every hex digit that follows,
  // and \x9Fe would not fit a char.
  for (const char* text : {"abc", "Stra\xC3\x9F" "e", "x\\y"}) ASSERT_EQ(store_->Add("c", -1, "texts", -1, text), 0u);
  ASSERT_EQ(store_->Add("c", -1, "wide", -1, u"abc"), 0u);
  ASSERT_EQ(store_->Set("c", -1, "single", -1, "abc"), 0u);
  ASSERT_EQ(store_->Add("c", -1, "chars", -1, 'A'), 0u);
  ASSERT_EQ(store_->Add("c", -1, "chars", -1, '\xC9'), 0u);
  // 0x416 is a Cyrillic capital and 0x436 its small letter, so the nocase probe below needs case
  // folding beyond ASCII.
  ASSERT_EQ(store_->Add("c", -1, "wchars", -1, u'\x416'), 0u);
  ASSERT_EQ(store_->Add("c", -1, "int8", -1, int8_t{-1}), 0u);
  ASSERT_EQ(store_->Add("c", -1, "uint8", -1, uint8_t{255}), 0u);
  // Widened to double, 0.1f is about 0.10000000149 and not 0.1, so the float and double entries
  // hold different numbers as well as different types.
  ASSERT_EQ(store_->Add("c", -1, "float", -1, 0.1f), 0u);
  ASSERT_EQ(store_->Add("c", -1, "double", -1, 0.1), 0u);
  const uint8_t bytes[] = {0, 1, 2};
  ASSERT_EQ(store_->Add("c", -1, "blob", -1, bytes, sizeof(bytes)), 0u);

  struct Case {
    const char* what;
    bool (*probe)(ISettings*);
    bool found;
  };
  // The flag before the text changes its sense with the overload. For a UTF-8 text or a character,
  // true ignores case; for a UTF-16 text, true demands the exact case; for ContainsMatch, true
  // turns wildcards on and false compares the whole text without regard to case. Swapping text
  // types in a call without turning the flag round changes what is found.
  const Case cases[] = {
      {"utf-8 exact", [](ISettings* s) { return s->Contains("c", -1, "texts", -1, false, "abc"); }, true},
      {"utf-8 exact, other case", [](ISettings* s) { return s->Contains("c", -1, "texts", -1, false, "ABC"); }, false},
      {"utf-8 nocase", [](ISettings* s) { return s->Contains("c", -1, "texts", -1, true, "ABC"); }, true},
      {"utf-8 nocase, beyond ASCII",
       [](ISettings* s) { return s->Contains("c", -1, "texts", -1, true, "STRA\xC3\x9F" "E"); }, true},
      {"utf-16 nocase by default", [](ISettings* s) { return s->Contains("c", -1, "texts", -1, false, u"ABC"); }, true},
      {"utf-16 exact", [](ISettings* s) { return s->Contains("c", -1, "texts", -1, true, u"ABC"); }, false},
      {"utf-16 exact, same case", [](ISettings* s) { return s->Contains("c", -1, "texts", -1, true, u"abc"); }, true},
      {"utf-16 does not search wide strings",
       [](ISettings* s) { return s->Contains("c", -1, "wide", -1, true, u"abc"); }, false},
      {"wildcard", [](ISettings* s) { return s->ContainsMatch("c", -1, "texts", -1, true, "a*"); }, true},
      {"wildcard keeps case", [](ISettings* s) { return s->ContainsMatch("c", -1, "texts", -1, true, "A*"); }, false},
      {"wildcard star stops at a backslash",
       [](ISettings* s) { return s->ContainsMatch("c", -1, "texts", -1, true, "x*"); }, false},
      {"wildcard off: nocase", [](ISettings* s) { return s->ContainsMatch("c", -1, "texts", -1, false, "ABC"); }, true},
      {"utf-16 wildcard", [](ISettings* s) { return s->ContainsMatch("c", -1, "texts", -1, true, u"S*e"); }, true},
      {"single-valued entries are not searched",
       [](ISettings* s) { return s->Contains("c", -1, "single", -1, false, "abc"); }, false},
      {"char exact", [](ISettings* s) { return s->Contains("c", -1, "chars", -1, false, 'a'); }, false},
      {"char nocase", [](ISettings* s) { return s->Contains("c", -1, "chars", -1, true, 'a'); }, true},
      {"char nocase in the ANSI code page",
       [](ISettings* s) { return s->Contains("c", -1, "chars", -1, true, '\xE9'); }, true},
      {"wchar exact", [](ISettings* s) { return s->Contains("c", -1, "wchars", -1, false, u'\x436'); }, false},
      {"wchar nocase", [](ISettings* s) { return s->Contains("c", -1, "wchars", -1, true, u'\x436'); }, true},
      {"int8 widened with sign", [](ISettings* s) { return s->Contains("c", -1, "int8", -1, int8_t{-1}); }, true},
      {"uint8 is another type", [](ISettings* s) { return s->Contains("c", -1, "int8", -1, uint8_t{255}); }, false},
      {"uint8 widened without sign",
       [](ISettings* s) { return s->Contains("c", -1, "uint8", -1, uint8_t{255}); }, true},
      {"float widened", [](ISettings* s) { return s->Contains("c", -1, "float", -1, 0.1f); }, true},
      {"double is another type", [](ISettings* s) { return s->Contains("c", -1, "float", -1, 0.1); }, false},
      {"double", [](ISettings* s) { return s->Contains("c", -1, "double", -1, 0.1); }, true},
      {"blob", [](ISettings* s) { return s->Contains("c", -1, "blob", -1, "\0\1\2", 3u); }, true},
      {"blob, shorter", [](ISettings* s) { return s->Contains("c", -1, "blob", -1, "\0\1", 2u); }, false},
      {"missing key", [](ISettings* s) { return s->Contains("c", -1, "none", -1, int32_t{0}); }, false},
  };
  // The probes just read, so their order does not matter, and a failing row is named by its text.
  for (const Case& c : cases) EXPECT_EQ(c.probe(store_), c.found) << c.what;
}

// Deletes reach every value table; ClearGroup removes the values of all the group's entries.
TEST_F(Settings, DeletesRemoveEntriesWithTheirValues) {
  // One fill stores three integers, one real, two texts and one blob. ASSERT_EQ returns from the
  // function it stands in, here the lambda, so after a failure the test itself goes on to the
  // counts below.
  auto fill = [this](const char* group) {
    ASSERT_EQ(store_->Set(group, -1, "int", -1, int32_t{1}), 0u);
    ASSERT_EQ(store_->Add(group, -1, "ints", -1, int32_t{2}), 0u);
    ASSERT_EQ(store_->Add(group, -1, "ints", -1, int32_t{3}), 0u);
    ASSERT_EQ(store_->Set(group, -1, "real", -1, 1.5), 0u);
    ASSERT_EQ(store_->Add(group, -1, "texts", -1, "a"), 0u);
    ASSERT_EQ(store_->Add(group, -1, "texts", -1, "b"), 0u);
    ASSERT_EQ(store_->Set(group, -1, "blob", -1, "b", 1), 0u);
  };
  fill("g");
  fill("kept");
  auto values = [this] {
    return std::to_string(Rows("numvals")) + " " + std::to_string(Rows("realvals")) + " " +
           std::to_string(Rows("strvals")) + " " + std::to_string(Rows("blobvals"));
  };
  EXPECT_EQ(values(), "6 2 4 2");

  // Both integers under "ints" go with their entry, taking numvals from 6 to 4, and the two texts
  // take strvals from 4 to 2.
  EXPECT_EQ(store_->DeleteEntry("g", -1, "ints", -1), 0u);
  EXPECT_EQ(store_->DeleteEntry("g", -1, "texts", -1), 0u);
  EXPECT_EQ(values(), "4 2 2 2");
  EXPECT_EQ(Entries("g", -1), (Strings{std::string("blob\0 15 0", 10), std::string("int\0 5 0", 8),
                                       std::string("real\0 10 0", 10)}));
  // Deleting something that is not there counts as success, whether the key or the whole group is
  // missing.
  EXPECT_EQ(store_->DeleteEntry("g", -1, "ints", -1), 0u);
  EXPECT_EQ(store_->DeleteEntry("nowhere", -1, "ints", -1), 0u);

  // What remains is one fill's worth, that of "kept". The group's own row outlives the clearing,
  // so "g" is still listed.
  EXPECT_EQ(store_->ClearGroup("g", -1), 0u);
  EXPECT_EQ(values(), "3 1 2 1");
  EXPECT_EQ(Entries("g", -1), Strings{});
  EXPECT_EQ(Groups(), (Strings{std::string("g\0", 2), std::string("kept\0", 5)}));
  // Filled again so that ClearGroup also meets multi-valued entries, which were deleted one by one
  // before the first clearing.
  fill("g");
  EXPECT_EQ(store_->ClearGroup("g", -1), 0u);
  EXPECT_EQ(values(), "3 1 2 1");

  EXPECT_EQ(store_->DeleteGroup("g", -1), 0u);
  EXPECT_EQ(Groups(), Strings{std::string("kept\0", 5)});
  EXPECT_EQ(store_->DeleteGroup("g", -1), 0u);
  // Four bytes leave out the terminator, so this names a group that does not exist; the call
  // succeeds and the five-byte "kept" stays.
  EXPECT_EQ(store_->DeleteGroup("kept", 4), 0u);
  EXPECT_EQ(Groups(), Strings{std::string("kept\0", 5)});

  EXPECT_EQ(store_->ClearAll(), 0u);
  EXPECT_EQ(values(), "0 0 0 0");
  EXPECT_EQ(Groups(), Strings{});
  EXPECT_EQ(Rows("entries"), 0);
}

// A delete that the engine refuses is reported, and the statements after it are not run.
TEST_F(Settings, AFailedDeleteIsReported) {
  struct Case {
    const char* refusing;
    uint32_t (*erase)(ISettings*);
    const char* left;  // values, entries, groups afterwards
  };
  // Each case starts from 5 values, 4 entries and 1 group, and the remainder shows how far the
  // delete got. ClearGroup refused at blobvals leaves "1 4 1": the other three value tables were
  // already emptied, while the blob, the entries and the group remain. What earlier statements
  // removed stays removed; nothing is rolled back.
  const Case cases[] = {
      {"strvals", [](ISettings* s) { return s->DeleteEntry("g", -1, "texts", -1); }, "5 4 1"},
      {"entries", [](ISettings* s) { return s->DeleteEntry("g", -1, "texts", -1); }, "3 4 1"},
      {"blobvals", [](ISettings* s) { return s->ClearGroup("g", -1); }, "1 4 1"},
      {"entries", [](ISettings* s) { return s->ClearGroup("g", -1); }, "0 4 1"},
      {"numvals", [](ISettings* s) { return s->DeleteGroup("g", -1); }, "5 4 1"},
      {"groups", [](ISettings* s) { return s->DeleteGroup("g", -1); }, "0 0 1"},
      {"realvals", [](ISettings* s) { return s->ClearAll(); }, "4 4 1"},
      {"groups", [](ISettings* s) { return s->ClearAll(); }, "0 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refusing) + " refuses");
    ASSERT_EQ(store_->ClearAll(), 0u);
    // Every value table needs at least one row, because the trigger fires per deleted row and
    // would not refuse a delete that matches none.
    ASSERT_EQ(store_->Add("g", -1, "texts", -1, "a"), 0u);
    ASSERT_EQ(store_->Add("g", -1, "texts", -1, "b"), 0u);
    ASSERT_EQ(store_->Set("g", -1, "n", -1, int32_t{1}), 0u);
    ASSERT_EQ(store_->Set("g", -1, "r", -1, 1.5), 0u);
    ASSERT_EQ(store_->Set("g", -1, "bytes", -1, "x", 1), 0u);
    // RAISE(ABORT) fails the statement and undoes that statement's own changes, so the refusing
    // table keeps all its rows.
    const std::string trigger = std::string("CREATE TRIGGER [refuse] BEFORE DELETE ON [") + c.refusing +
                                "] BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    ASSERT_EQ(sqlite3_exec(store_->GetConnection().handle, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(c.erase(store_), 23u);
    const int64_t values = Rows("numvals") + Rows("realvals") + Rows("strvals") + Rows("blobvals");
    EXPECT_EQ(std::to_string(values) + " " + std::to_string(Rows("entries")) + " " + std::to_string(Rows("groups")),
              c.left);
    // The trigger has to go before the next round, whose opening ClearAll it would otherwise
    // refuse.
    ASSERT_EQ(sqlite3_exec(store_->GetConnection().handle, "DROP TRIGGER [refuse];", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
}

// A step that finds the file damaged lists it; the next open deletes it and starts afresh.
TEST_F(Settings, ACorruptFileIsListedAndMadeAnewAtTheNextOpen) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(store_->Add("g", -1, "texts", -1, ("value " + std::to_string(i) + std::string(300, 'x')).c_str()), 0u);
  }
  ASSERT_EQ(store_->Close(), 0u);
  int64_t root = 0;
  {
    // The scope closes this connection before the file's bytes are read and replaced.
    Peek peek(path_);
    // The index on the text values is the target because opening does not need it but adding a
    // text does, so the damage comes to light in a later step.
    root = peek.Integer("SELECT rootpage FROM sqlite_master WHERE name = 'strvals_value_idx';");
    // Page 1 holds the file header and the schema table. Damage there would be a different case,
    // closer to the one at the end of this test.
    ASSERT_GT(root, 1);
  }
  std::string bytes = folder_.Read("zsettings.db");
  ASSERT_GE(bytes.size(), static_cast<size_t>(root) * 16384);
  // Pages count from 1, so page 5, for example, begins at byte 4 * 16384 = 65536. Replacing
  // exactly one page's length keeps the rest of the file in place.
  bytes.replace(static_cast<size_t>(root - 1) * 16384, 16384, std::string(16384, '\xA5'));
  folder_.Write("zsettings.db", bytes);

  // Created before the opens so that it catches the message logged when the database is made anew.
  ZTest::LogCapture log;
  ASSERT_EQ(store_->OpenWithWriter(path_.c_str(), nullptr, true), 0u);
  // The insert must update the overwritten index page. It fails with 23 and puts the path on the
  // corrupt list, but the file is left as it is until the next open.
  EXPECT_EQ(store_->Add("g", -1, "texts", -1, "one more"), 23u);
  EXPECT_TRUE(ZTest::Listed(path_));
  ASSERT_EQ(store_->Close(), 0u);

  ASSERT_EQ(store_->OpenWithWriter(path_.c_str(), nullptr, true), 0u);
  // The open has used up the listing by starting a new file. A path still listed would have its
  // new data thrown away at the following open.
  EXPECT_FALSE(ZTest::Listed(path_));
  EXPECT_EQ(Groups(), Strings{});
  EXPECT_EQ(store_->Set("g", -1, "n", -1, int32_t{7}), 0u);
  uint32_t error = 99;
  EXPECT_EQ(store_->Get("g", -1, "n", -1, int32_t{0}, &error), 7);
  ASSERT_EQ(store_->Close(), 0u);
  EXPECT_TRUE(Peek(path_).IntegrityOk());

  // A file that is no database at all is made anew by the open itself.
  folder_.Write("zsettings.db", std::string(40000, 'g'));
  // Here the open cannot even recognise a database, so a single open recovers, with no failed step
  // and no listing in between.
  ASSERT_EQ(store_->OpenWithWriter(path_.c_str(), nullptr, true), 0u);
  EXPECT_EQ(store_->Set("g", -1, "n", -1, int32_t{8}), 0u);
  const Strings messages = log.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Recreated db(" + path_ + ")"), messages.end());
}

// Before its open and after its close every operation fails, as the store documents.
TEST_F(Settings, AStoreThatIsNotOpenRefusesEverything) {
  ASSERT_EQ(store_->Close(), 0u);
  // Never opened, while store_ has been open and closed; both states must answer alike.
  Z::Settings::Settings* fresh = Z::Settings::Settings::Create();
  ASSERT_NE(fresh, nullptr);
  // The casts give both pointers one type, which the braced list needs for its element type to be
  // deduced.
  for (ISettings* store : {static_cast<ISettings*>(store_), static_cast<ISettings*>(fresh)}) {
    uint32_t error = 99;
    EXPECT_EQ(store->Set("g", -1, "k", -1, int32_t{1}), 23u);
    EXPECT_EQ(store->Add("g", -1, "k", -1, "text"), 23u);
    EXPECT_EQ(store->Get("g", -1, "k", -1, int32_t{-3}, &error), -3);
    // 23 and not 3, so a caller can tell a store that is not open from a value that is not stored.
    EXPECT_EQ(error, 23u);
    EXPECT_EQ(Take(store->Get("g", -1, "k", -1, "d", &error)), "d");
    EXPECT_FALSE(store->Contains("g", -1, "k", -1, int32_t{1}));
    EXPECT_EQ(store->NewIterator("g", -1, "k", -1, Z::Settings::kInt32, &error), nullptr);
    EXPECT_EQ(error, 23u);
    EXPECT_EQ(store->DeleteEntry("g", -1, "k", -1), 23u);
    EXPECT_EQ(store->ClearGroup("g", -1), 23u);
    EXPECT_EQ(store->DeleteGroup("g", -1), 23u);
    EXPECT_EQ(store->ClearAll(), 23u);
    EXPECT_EQ(store->EnumGroups([](const void*, int32_t, void*) { return true; }, nullptr), 23u);
    EXPECT_EQ(store->EnumEntries("g", -1, [](const void*, int32_t, uint32_t, uint32_t, void*) { return true; }, nullptr),
              23u);
    // Close also reports 23 when there is nothing to close, so it is not a silent no-op.
    EXPECT_EQ(store->Close(), 23u);
  }
  fresh->Release();
}

// Open takes the shared writer its owner offers, keeping a reference while open; without an
// owner, or with OpenWithWriter and none, the helper runs a writer of its own.
TEST_F(Settings, OpenUsesTheOwnersSharedWriter) {
  // The fixture opened the store before it had this owner, so it is closed first and the next Open
  // can look for the owner's writer.
  ASSERT_EQ(store_->Close(), 0u);
  Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
  Z::DBSQLite::DBAsyncMgr* shared = Z::DBSQLite::DBAsyncMgr::Make(nullptr);
  ASSERT_EQ(shared->Start(), 0u);
  ASSERT_EQ(objects->AddObject(shared), 0u);
  ASSERT_EQ(objects->AddObject(store_), 0u);

  ASSERT_EQ(store_->Open(path_.c_str(), true), 0u);
  EXPECT_EQ(store_->GetWriter(), shared->GetHelperAsyncMgr());
  // AddRef returns the count after adding, so one less is the count as it stood: with 3 references
  // it returns 4 and held is 3. The Release that follows restores the count.
  const uint32_t held = shared->AddRef() - 1;
  shared->Release();
  // Opening again closes first: the reference is not taken twice.
  ASSERT_EQ(store_->Open(path_.c_str(), true), 0u);
  EXPECT_EQ(shared->AddRef() - 1, held);
  shared->Release();
  ASSERT_EQ(store_->Close(), 0u);
  // One fewer than while open, so Close gave back exactly the reference that Open took.
  EXPECT_EQ(shared->AddRef() - 1, held - 1);
  shared->Release();

  // A null writer passed here is not filled in from the owner, although the store still belongs to
  // it; the store ends up with a different writer.
  ASSERT_EQ(store_->OpenWithWriter(path_.c_str(), nullptr, true), 0u);
  ASSERT_NE(store_->GetWriter(), nullptr);
  EXPECT_NE(store_->GetWriter(), shared->GetHelperAsyncMgr());
  ASSERT_EQ(store_->Close(), 0u);

  // Stopped once the store has closed and no longer uses it. The manager is released next, and the
  // reference from Make is dropped last.
  shared->Stop();
  objects->Release();
  shared->Release();
}

// Without fullPath the name is a file beside the host program.
TEST_F(Settings, ANameAloneOpensBesideTheHostProgram) {
  Z::String folder;
  ASSERT_TRUE(Z::Util::FSHelper::Get().GetModuleDirectoryA(folder).IsOk());
  // The process id keeps test programs running at the same time from opening each other's file, as
  // they may share one program folder.
  const std::string name = "zsettings-test-" + std::to_string(Platform::GetCurrentProcessId()) + ".db";
  const std::string beside = std::string(folder.c_str()) + "/" + name;
  ASSERT_EQ(store_->Open(name.c_str(), false), 0u);
  // The store keeps its path as UTF-16, so the expected path is widened for the comparison.
  EXPECT_EQ(std::u16string(store_->GetPath().c_str()), TestSupport::Wide(beside));
  ASSERT_EQ(store_->Close(), 0u);
  EXPECT_TRUE(std::filesystem::exists(beside));
  // The file lies in the program's folder and not in the fixture's, so the test removes it itself,
  // after the close has let go of it.
  std::filesystem::remove(beside);
}

// Needs no open store and so no fixture: it goes from the class id through the registry to the one
// interface the object lists.
TEST(SettingsClass, IsMadeByClassIdWithItsOneInterface) {
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Settings.Settings");
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.Settings.Settings");
  Z::InterfaceList ids;
  object->EnumInterfaces(&ids);
  ASSERT_EQ(ids.Count(), 1u);
  const char* id = nullptr;
  ids.Get(0, &id);
  EXPECT_STREQ(id, "Z.Settings.ISettings");
  auto* settings = Z::QueryInterface<ISettings>(object);
  ASSERT_NE(settings, nullptr);
  settings->Release();
  // A count of 0 shows that the references balance: Create gave one, QueryInterface added one that
  // was released just above, and this call drops the last.
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
