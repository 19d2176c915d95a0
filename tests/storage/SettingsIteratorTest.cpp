/*
 * Fills a settings store with multi-valued entries and walks them with iterators, then lists
 * groups and entries through callbacks. An iterator is made for one group, key and type; Next
 * moves it to a row, Get reads that row, Reset takes it back to before the first one, and Release
 * ends it. Text and blob getters hand out objects that the caller releases separately from the
 * iterator.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/Settings.h"
#include "tests/storage/SettingsFixtures.h"

namespace {

using Z::Settings::ISettings;
using ZTest::Collect;
using ZTest::Take;
using Strings = std::vector<std::string>;

class SettingsIterator : public ZTest::SettingsTest {
 protected:
  // Looks only in group "g". The caller releases the iterator and has to check it for null first.
  ISettings::IIterator* Iterate(const char* key, uint32_t type) {
    // Neither expected outcome is 99, so a call that leaves the error unwritten fails the check
    // below.
    uint32_t error = 99;
    ISettings::IIterator* iterator = store_->NewIterator("g", -1, key, -1, type, &error);
    EXPECT_EQ(error, iterator != nullptr ? 0u : 23u);
    return iterator;
  }
};

// Three values, the end, and after a Reset the same three again; a value added twice comes
// twice.
TEST_F(SettingsIterator, WalksTheValuesOfOneEntryAndStartsAgainAfterReset) {
  for (int32_t value : {4, -9, 4}) ASSERT_EQ(store_->Add("g", -1, "ints", -1, value), 0u);
  // A neighbour of the same group and type, whose 77 must not turn up in the walk.
  ASSERT_EQ(store_->Add("g", -1, "other", -1, int32_t{77}), 0u);
  ISettings::IIterator* iterator = Iterate("ints", Z::Settings::kInt32);
  ASSERT_NE(iterator, nullptr);
  EXPECT_EQ(iterator->GetType(), Z::Settings::kInt32);
  EXPECT_EQ(Collect<int32_t>(iterator), (std::vector<int32_t>{4, -9, 4}));
  // Collect has already met the end once; asking again gives the same answer.
  EXPECT_EQ(iterator->Next(), 31u);
  ASSERT_EQ(iterator->Reset(), 0u);
  EXPECT_EQ(Collect<int32_t>(iterator), (std::vector<int32_t>{4, -9, 4}));
  iterator->Release();

  ASSERT_EQ(store_->Add("g", -1, "reals", -1, 2.5), 0u);
  iterator = Iterate("reals", Z::Settings::kDouble);
  ASSERT_NE(iterator, nullptr);
  // 2.5 is exact in binary, so comparing doubles for equality holds.
  EXPECT_EQ(Collect<double>(iterator), std::vector<double>{2.5});
  iterator->Release();
}

// Only multi-valued entries of the iterator's type are walked.
TEST_F(SettingsIterator, FindsNothingForASingleValuedOrMissingEntry) {
  ASSERT_EQ(store_->Set("g", -1, "single", -1, int32_t{1}), 0u);
  ASSERT_EQ(store_->Add("g", -1, "many", -1, int32_t{1}), 0u);
  struct Case {
    const char* key;
    uint32_t type;
  };
  // The first entry was Set rather than added, the second does not exist, and the third holds
  // 32-bit values but is asked for 64-bit ones.
  for (const Case c : {Case{"single", Z::Settings::kInt32}, Case{"none", Z::Settings::kInt32},
                       Case{"many", Z::Settings::kInt64}}) {
    SCOPED_TRACE(c.key);
    ISettings::IIterator* iterator = Iterate(c.key, c.type);
    // Finding nothing is no error when the iterator is made; it shows only at the first Next.
    ASSERT_NE(iterator, nullptr);
    EXPECT_EQ(iterator->Next(), 31u);
    iterator->Release();
  }
  uint32_t error = 0;
  // An unknown type is refused at once with 16, unlike a known type that matches no value. Called
  // directly, because Iterate expects 23 beside a null.
  EXPECT_EQ(store_->NewIterator("g", -1, "many", -1, 16, &error), nullptr);
  EXPECT_EQ(error, 16u);
  EXPECT_EQ(store_->NewIterator("g", -1, "many", -1, 16, nullptr), nullptr);
}

// The getters read the current row only: 23 before the first value and after a Reset, 17 for
// another type or once the walk has ended.
TEST_F(SettingsIterator, GettersAnswerForTheIteratorsStateAndType) {
  ASSERT_EQ(store_->Add("g", -1, "ints", -1, int32_t{5}), 0u);
  ISettings::IIterator* iterator = Iterate("ints", Z::Settings::kInt32);
  ASSERT_NE(iterator, nullptr);
  uint32_t error = 0;
  // On an error the getter hands back the caller's default, so -1 means nothing without the error
  // code.
  EXPECT_EQ(iterator->Get(int32_t{-1}, &error), -1);
  EXPECT_EQ(error, 23u);
  ASSERT_EQ(iterator->Next(), 0u);
  // The stored 5 would also read as true, so only the 17 shows that it was not converted.
  EXPECT_EQ(iterator->Get(true, &error), true);
  EXPECT_EQ(error, 17u);
  // Even a refused text getter returns an object, holding the default, and Take releases it.
  EXPECT_EQ(Take(iterator->Get("text", &error)), "text");
  EXPECT_EQ(error, 17u);
  // The getters of the wrong type have not moved the iterator or spoiled its row.
  EXPECT_EQ(iterator->Get(int32_t{-1}, &error), 5);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(iterator->Get(int32_t{-1}, nullptr), 5);
  ASSERT_EQ(iterator->Reset(), 0u);
  EXPECT_EQ(iterator->Get(int32_t{-1}, &error), -1);
  EXPECT_EQ(error, 23u);
  ASSERT_EQ(iterator->Next(), 0u);
  // The entry has a single value, so the second Next already ends the walk.
  ASSERT_EQ(iterator->Next(), 31u);
  EXPECT_EQ(iterator->Get(int32_t{-1}, &error), -1);
  EXPECT_EQ(error, 17u);
  iterator->Release();
}

// Empty values are values: an empty text is a terminator, an empty blob has no data.
TEST_F(SettingsIterator, ValueObjectsCopyWhatTheyCarry) {
  ASSERT_EQ(store_->Add("g", -1, "texts", -1, ""), 0u);
  // Five bytes for four characters, as the accented letter takes two in UTF-8.
  ASSERT_EQ(store_->Add("g", -1, "texts", -1, "t\xC3\xA9xt"), 0u);
  ASSERT_EQ(store_->Add("g", -1, "wides", -1, u"w\u00EFde"), 0u);
  ASSERT_EQ(store_->Add("g", -1, "blobs", -1, "", 0), 0u);
  // The explicit length keeps a value that begins with a zero byte.
  ASSERT_EQ(store_->Add("g", -1, "blobs", -1, "\0\1", 2), 0u);
  uint32_t error = 99;

  ISettings::IIterator* texts = Iterate("texts", Z::Settings::kString);
  ASSERT_NE(texts, nullptr);
  ASSERT_EQ(texts->Next(), 0u);
  ISettings::IString* empty = texts->Get("default", &error);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(error, 0u);
  ASSERT_NE(empty->Data(), nullptr);
  EXPECT_EQ(empty->Data()[0], '\0');
  EXPECT_EQ(empty->Size(), 0u);
  ASSERT_EQ(texts->Next(), 0u);
  ISettings::IString* text = texts->Get("default", &error);
  // Released before the text is read, and the other iterators likewise, so the checks at the end
  // cannot lean on a live row.
  texts->Release();

  ISettings::IIterator* blobs = Iterate("blobs", Z::Settings::kBlob);
  ASSERT_NE(blobs, nullptr);
  ASSERT_EQ(blobs->Next(), 0u);
  // The pointer's type picks the blob getter; the bare literal would pick the one for text.
  const void* noDefault = "";
  ISettings::IBLOB* none = blobs->Get(noDefault, &error);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Data(), nullptr);
  EXPECT_EQ(none->Size(), 0u);
  none->Release();
  ASSERT_EQ(blobs->Next(), 0u);
  ISettings::IBLOB* blob = blobs->Get(noDefault, &error);
  blobs->Release();

  ISettings::IIterator* wides = Iterate("wides", Z::Settings::kWString);
  ASSERT_NE(wides, nullptr);
  ASSERT_EQ(wides->Next(), 0u);
  ISettings::IWString* wide = wides->Get(u"", &error);
  wides->Release();

  // The copies outlive their iterators and the store.
  store_->Release();
  // Keeps TearDown from releasing the store a second time.
  store_ = nullptr;
  EXPECT_STREQ(text->Data(), "t\xC3\xA9xt");
  EXPECT_EQ(Take(text), "t\xC3\xA9xt");
  // Built with its length, since a string made from the literal alone would stop at the leading
  // zero.
  EXPECT_EQ(Take(blob), std::string("\0\1", 2));
  EXPECT_EQ(Take(wide), u"w\u00EFde");
  empty->Release();
}

// Iterators of one store, even over the same statement, walk on their own.
TEST_F(SettingsIterator, SeveralIteratorsWalkAtOnce) {
  for (const char* text : {"a", "b", "c"}) ASSERT_EQ(store_->Add("g", -1, "one", -1, text), 0u);
  for (const char* text : {"x", "y"}) ASSERT_EQ(store_->Add("g", -1, "two", -1, text), 0u);
  // The first and third iterators walk the same entry, so a position shared between them would
  // skip values.
  ISettings::IIterator* first = Iterate("one", Z::Settings::kString);
  ISettings::IIterator* second = Iterate("two", Z::Settings::kString);
  ISettings::IIterator* again = Iterate("one", Z::Settings::kString);
  ASSERT_TRUE(first != nullptr && second != nullptr && again != nullptr);
  std::string walked;
  uint32_t error = 0;
  for (int round = 0; round < 3; ++round) {
    for (ISettings::IIterator* iterator : {first, second, again}) {
      walked += iterator->Next() == 0 ? Take(iterator->Get("", &error)) : "-";
    }
  }
  // The rounds give "axa", "byb" and "c-c": the second entry has only two values and shows a dash
  // in the third.
  EXPECT_EQ(walked, "axabybc-c");
  for (ISettings::IIterator* iterator : {first, second, again}) iterator->Release();
}

TEST_F(SettingsIterator, EnumerationsVisitExactlyWhatIsStoredAndStopWhenAsked) {
  EXPECT_EQ(Groups(), Strings{});
  ASSERT_EQ(store_->Set("general", -1, "a", -1, int32_t{1}), 0u);
  ASSERT_EQ(store_->Add("general", -1, "b", -1, "text"), 0u);
  ASSERT_EQ(store_->Set("other", 5, "c", 1, 1.0), 0u);
  // A name given with length -1 is stored with its terminator, 8 bytes for "general", while one
  // given as 5 bytes stays 5 bytes.
  EXPECT_EQ(Groups(), (Strings{std::string("general\0", 8), "other"}));
  // The last number is 0 for an entry that was Set and 1 for one that was added to.
  EXPECT_EQ(Entries("general", -1), (Strings{std::string("a\0 5 0", 6), std::string("b\0 13 1", 7)}));
  EXPECT_EQ(Entries("other", 5), Strings{"c 10 0"});
  EXPECT_EQ(Entries("missing", -1), Strings{});

  // The group has two entries, so a callback whose false was ignored would count 2. Stopping early
  // still returns 0.
  int calls = 0;
  EXPECT_EQ(store_->EnumEntries(
                "general", -1,
                [](const void*, int32_t, uint32_t, uint32_t, void* context) {
                  ++*static_cast<int*>(context);
                  return false;
                },
                &calls),
            0u);
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_EQ(store_->EnumGroups(
                [](const void*, int32_t, void* context) {
                  ++*static_cast<int*>(context);
                  return false;
                },
                &calls),
            0u);
  EXPECT_EQ(calls, 1);
}

}  // namespace
