/*
 * Exercises the SQLite cache of file properties through a host that can start, restart and stop
 * it. A save queues its rows on a writer, so the tests flush before they load the entry back, and
 * they stop the host before they read the tables directly. Load finds an entry by volume, file id
 * and USN, while two other calls find it by path or by file id alone. Property names are kept
 * apart from the values, in a dictionary of 16-bit ids that the stored blobs depend on, so the ids
 * have to survive restarts and an import from an older file.
 */
#include "storage/KVSQLite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/Settings.h"
#include "tests/storage/PropsCacheFixture.h"
#include "tests/storage/StoreFixtures.h"

namespace ZTest {
namespace {

class PropsCacheTest : public CacheTest {};

TEST_F(PropsCacheTest, SavedPropertiesComeBackInALaterRunWithoutThePath) {
  {
    FileProps file(7, "K:\\Windows\\notepad.exe", 0x1100);
    file.Flagged("version.product_name", "Notepad").Flagged("file.type", 2u);
    // Set without a flag, so it must stay out of the cache; only flagged properties are written to
    // the blob.
    file.Props().SetString("unflagged.note", "transient");
    ASSERT_EQ(host.Cache().Save(file.Object()), 0u);
  }
  host.Flush();
  ASSERT_EQ(host.Restart(), 0u);

  // The path differs from the saved one on purpose: volume, file id and USN make up the key, and
  // the collection keeps its own path after the load.
  FileProps loaded(7, "K:\\elsewhere.exe", 0x1100);
  const uint64_t before = loaded.Props().Count();
  ASSERT_EQ(host.Cache().Load(loaded.Object()), 0u);
  // The two additions are the flagged product name and file type.
  EXPECT_EQ(loaded.Props().Count(), before + 2);
  EXPECT_EQ(loaded.Text("version.product_name"), "Notepad");
  EXPECT_EQ(loaded.Props().GetUInt32("file.type", nullptr, 0), 2u);
  EXPECT_EQ(loaded.Props().GetFlag("version.product_name", nullptr), 1);
  EXPECT_EQ(loaded.Text("file.path"), "K:\\elsewhere.exe");
  EXPECT_FALSE(loaded.Props().Has("unflagged.note"));

  host.Stop();
  Peek peek(host.FilePath());
  EXPECT_EQ(peek.Texts("SELECT [path] FROM [paths];"), std::vector<std::string>{"Windows\\notepad.exe"});
  EXPECT_EQ(peek.Integer("SELECT [filetype] FROM [files];"), 2);
  EXPECT_EQ(peek.Integer("SELECT [filesystem] FROM [volumes];"), 2);
}

TEST_F(PropsCacheTest, CollectionsWithoutAKeyAreRefusedAndTouchNothing) {
  struct Case {
    const char* what;
    void (*spoil)(Z::Props::PropsV1&);
  };
  // Each case spoils one property that Save and Load need, by removing it, giving it an
  // unsupported value or storing it under another type. The file id case keeps the number 7 and
  // changes only its type, which is enough for a refusal.
  const Case cases[] = {
      {"no usn", [](Z::Props::PropsV1& p) { p.Remove("file.ntfs_usn"); }},
      {"FAT volume", [](Z::Props::PropsV1& p) { p.SetUInt32("volume.filesystem", 3); }},
      {"file id of another type", [](Z::Props::PropsV1& p) { p.SetUInt64("file.ntfs_id", 7); }},
      {"no path", [](Z::Props::PropsV1& p) { p.Remove("file.path"); }},
      {"guid as text", [](Z::Props::PropsV1& p) { p.SetString("volume.guid", "{...}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileProps file(7, "K:\\a.exe", 0x1100);
    file.Flagged("version.product_name", "A");
    c.spoil(file.Props());
    EXPECT_EQ(host.Cache().Save(file.Object()), 16u);
    // Counted after the spoiling, so the comparison below shows only what the refused Load did.
    const uint64_t count = file.Props().Count();
    EXPECT_EQ(host.Cache().Load(file.Object()), 16u);
    EXPECT_EQ(file.Props().Count(), count);
  }
  EXPECT_EQ(host.Cache().Load(nullptr), 16u);
  host.Flush();
  host.Stop();
  EXPECT_EQ(Peek(host.FilePath()).Integer("SELECT COUNT(*) FROM [files];"), 0);
}

TEST_F(PropsCacheTest, AFileNeverSavedLoadsNothing) {
  // Starts at 99 so that the 0 expected below must have been written by the load.
  uint32_t status = 99;
  EXPECT_EQ(LoadedProduct(7, 0x1100, &status), "<none>");
  EXPECT_EQ(status, 0u);
  auto target = Z::Props::PropsV1::Create();
  const std::u16string volume = std::u16string(u"\\\\?\\Volume") + kVolumeGuid + u"\\";
  // An unknown path is reported as 3, but an unknown file id gives 0 and an untouched collection,
  // so a caller of LoadByFileID has to look at the count to tell a miss from a hit.
  EXPECT_EQ(host.Cache().LoadByPath(volume.c_str(), u"K:\\Windows\\notepad.exe", target), 3u);
  EXPECT_EQ(host.Cache().LoadByFileID(volume.c_str(), 7, target), 0u);
  EXPECT_EQ(target->Count(), 0u);
  target->Release();
}

TEST_F(PropsCacheTest, EqualPropertiesShareOneBlobAndASecondPathAddsARow) {
  SaveFile(7, "K:\\Windows\\a.exe", 0x1100);
  SaveFile(8, "K:\\Windows\\b.exe", 0x1100);
  SaveFile(8, "K:\\Other\\b-link.exe", 0x1100);
  host.Flush();

  const std::u16string volume = std::u16string(u"Volume") + kVolumeGuid;
  for (const char16_t* path : {u"K:\\Windows\\b.exe", u"K:\\OTHER\\B-LINK.EXE", u"\\\\?\\K:\\windows\\A.exe"}) {
    auto target = Z::Props::PropsV1::Create();
    EXPECT_EQ(host.Cache().LoadByPath(volume.c_str(), path, target), 0u);
    EXPECT_EQ(target->Count(), 1u);
    target->Release();
  }
  auto byId = Z::Props::PropsV1::Create();
  EXPECT_EQ(host.Cache().LoadByFileID(volume.c_str(), 8, byId), 0u);
  EXPECT_EQ(byId->Count(), 1u);
  byId->Release();

  host.Stop();
  Peek peek(host.FilePath());
  // All three saves carry the same flagged properties, so they share one object row. Ids 7 and 8
  // make two file rows, and file 8 keeps a path row for each of its two names.
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [objects];"), 1);
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [files];"), 2);
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [paths] WHERE [file_id] = (SELECT [id] FROM [files] WHERE "
                         "[ntfs_id] = 8);"),
            2);
}

TEST_F(PropsCacheTest, VolumeTextsWithoutAGuidAreRefused) {
  auto target = Z::Props::PropsV1::Create();
  const std::u16string volume = std::u16string(u"Volume") + kVolumeGuid;
  // Three volume texts fail here: one without braces, one with a GUID cut short and, in the last
  // call, one with X in place of a hexadecimal digit. The relative path is refused although its
  // volume is valid.
  EXPECT_EQ(host.Cache().LoadByPath(u"C:", u"K:\\a.exe", target), 16u);
  EXPECT_EQ(host.Cache().LoadByPath(u"{0A1B2C3D}", u"K:\\a.exe", target), 16u);
  EXPECT_EQ(host.Cache().LoadByPath(volume.c_str(), u"relative\\a.exe", target), 16u);
  EXPECT_EQ(host.Cache().LoadByFileID(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FX}", 7, target), 16u);
  target->Release();
}

TEST_F(PropsCacheTest, ASaveReplacesTheFilesRowInPlace) {
  SaveFile(7, "K:\\a.exe", 0x1100, "First");
  // Both saves are queued before the single flush, so they must be applied in order. The row is
  // matched by file id and not by USN, otherwise the second save would add another row.
  SaveFile(7, "K:\\a.exe", 0x1200, "Second");
  host.Flush();
  EXPECT_EQ(LoadedProduct(7, 0x1200), "Second");
  host.Stop();
  Peek peek(host.FilePath());
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [files];"), 1);
  EXPECT_EQ(peek.Integer("SELECT [ntfs_usn] FROM [files];"), 0x1200);
}

TEST_F(PropsCacheTest, AFileWithNothingFlaggedIsStillKnown) {
  FileProps file(7, "K:\\data.bin", 0x1100);
  file.Props().SetUInt32("file.type", 0);
  ASSERT_EQ(host.Cache().Save(file.Object()), 0u);
  host.Flush();
  FileProps loaded(7, "K:\\data.bin", 0x1100);
  ASSERT_EQ(host.Cache().Load(loaded.Object()), 0u);
  // The default of 99 would show if nothing had been loaded. The type comes back although it was
  // never flagged, because the file row has a column for it.
  EXPECT_EQ(loaded.Props().GetUInt32("file.type", nullptr, 99), 0u);
  host.Stop();
  EXPECT_EQ(Peek(host.FilePath()).Integer("SELECT COUNT(*) FROM [files];"), 1);
}

TEST_F(PropsCacheTest, ARowWithoutABlobGivesOnlyTheFileType) {
  FileProps file(7, "K:\\a.txt", 0x1100);
  file.Flagged("file.type", 4u).Flagged("version.product_name", "A");
  ASSERT_EQ(host.Cache().Save(file.Object()), 0u);
  host.Flush();
  // Cuts the link to the blob, which held the product name. The file type has its own column in
  // the row, so it survives, and it comes back flagged.
  ASSERT_EQ(host.Edit("UPDATE [files] SET [object_id] = NULL;"), SQLITE_OK);
  FileProps loaded(7, "K:\\a.txt", 0x1100);
  ASSERT_EQ(host.Cache().Load(loaded.Object()), 0u);
  EXPECT_FALSE(loaded.Props().Has("version.product_name"));
  EXPECT_EQ(loaded.Props().GetUInt32("file.type", nullptr, 0), 4u);
  EXPECT_EQ(loaded.Props().GetFlag("file.type", nullptr), 1);
}

TEST_F(PropsCacheTest, DictionaryIdsIgnoreAsciiCaseAndGrowByOne) {
  uint16_t first = 0, again = 0, next = 0;
  ASSERT_EQ(host.Cache().GetID("signature.issued_to", &first), 0u);
  EXPECT_EQ(first, 1);
  ASSERT_EQ(host.Cache().GetID("Signature.Issued_To", &again), 0u);
  EXPECT_EQ(again, first);
  // These four names take ids 2 to 5, so the next new name gets 6.
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(host.Cache().GetID(name, &next), 0u);
  ASSERT_EQ(host.Cache().GetID("file.size", &next), 0u);
  EXPECT_EQ(next, 6);
  const char* name = nullptr;
  ASSERT_EQ(host.Cache().GetName(6, &name), 0u);
  EXPECT_STREQ(name, "file.size");
  EXPECT_EQ(host.Cache().GetName(7, &name), 3u);

  ASSERT_EQ(host.Restart(), 0u);
  ASSERT_EQ(host.Cache().GetID("FILE.SIZE", &again), 0u);
  EXPECT_EQ(again, 6);
  host.Stop();
  Peek peek(host.FilePath());
  // This name is stored with version 2 while ordinary names get 1; the version lets a start
  // recognise an outdated id for it.
  EXPECT_EQ(peek.Integer("SELECT [prop_version] FROM [props] WHERE [prop_name] = 'signature.issued_to';"), 2);
  EXPECT_EQ(peek.Integer("SELECT [prop_version] FROM [props] WHERE [prop_name] = 'file.size';"), 1);
}

TEST_F(PropsCacheTest, AFullDictionaryRefusesNewNamesAndKeepsOldOnes) {
  ASSERT_EQ(host.Edit("INSERT INTO [props] ([prop_name], [prop_id], [prop_version]) VALUES ('last', 65535, 1);"),
            SQLITE_OK);
  uint16_t id = 0;
  // 65535 is the largest value a uint16_t holds, so there is no next id to give. The refused name
  // is not added either: the dictionary still has one entry.
  EXPECT_EQ(host.Cache().GetID("one.more", &id), 10u);
  EXPECT_EQ(host.Cache().GetID("LAST", &id), 0u);
  EXPECT_EQ(id, 65535);
  EXPECT_EQ(host.Cache().DictionarySize(), 1u);
  // A property whose name cannot have an id is left out of the blob; the rest is saved.
  FileProps file(7, "K:\\a.exe", 0x1100);
  file.Flagged("version.product_name", "A").Flagged("last", "kept");
  EXPECT_EQ(host.Cache().Save(file.Object()), 0u);
  host.Flush();
  FileProps loaded(7, "K:\\a.exe", 0x1100);
  EXPECT_EQ(host.Cache().Load(loaded.Object()), 0u);
  EXPECT_EQ(loaded.Text("last"), "kept");
  EXPECT_FALSE(loaded.Props().Has("version.product_name"));
}

TEST_F(PropsCacheTest, AnOutdatedIssuedToIdIsDroppedAtStart) {
  // The row for signature.issued_to carries version 1, where the cache now writes 2, so the start
  // discards it and keeps file.size.
  ASSERT_EQ(host.Edit("INSERT INTO [props] ([prop_name], [prop_id], [prop_version]) VALUES "
                      "('signature.issued_to', 12, 1), ('file.size', 3, 1);"),
            SQLITE_OK);
  const char* name = nullptr;
  EXPECT_EQ(host.Cache().GetName(12, &name), 3u);
  uint16_t id = 0;
  ASSERT_EQ(host.Cache().GetID("signature.issued_to", &id), 0u);
  // The next id follows the highest one left after the drop: 3 + 1 = 4, and not 12 + 1 = 13.
  EXPECT_EQ(id, 4);
  host.Stop();
  Peek peek(host.FilePath());
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [props] WHERE [prop_name] = 'signature.issued_to';"), 1);
  EXPECT_EQ(peek.Integer("SELECT [prop_version] FROM [props] WHERE [prop_id] = 4;"), 2);
}

// The legacy file: a settings store whose group "props" holds each name's id as a uint16.
void MakeLegacyFile(CacheHost& host) {
  Z::Settings::Settings* store = Z::Settings::Settings::Create(nullptr);
  ASSERT_EQ(store->OpenWithWriter(host.LegacyPath().c_str(), &host.Writer(), true), 0u);
  EXPECT_EQ(store->Set("props", -1, "file.path", -1, uint16_t{7}), 0u);
  EXPECT_EQ(store->Set("props", -1, "version.product_name", -1, uint16_t{9}), 0u);
  // Shares id 9 with the name above; an id can stand for one name only, so just one of the two is
  // imported.
  EXPECT_EQ(store->Set("props", -1, "duplicate.id", -1, uint16_t{9}), 0u);
  // Skipped by the import, as its value is an int32 and ids are uint16. The entry below is skipped
  // because it is in another group.
  EXPECT_EQ(store->Set("props", -1, "not.an.id", -1, int32_t{5}), 0u);
  EXPECT_EQ(store->Set("other", -1, "other.group", -1, uint16_t{11}), 0u);
  store->Close();
  store->Release();
}

TEST_F(PropsCacheTest, ALegacyIdFileIsImportedOnceAndDeleted) {
  host.Stop();
  // With the cache file gone, the next start has to build a new one, and the legacy file is the
  // only source of ids.
  std::filesystem::remove(host.FilePath());
  MakeLegacyFile(host);
  ASSERT_EQ(host.Start(), 0u);
  EXPECT_FALSE(std::filesystem::exists(host.LegacyPath()));
  const char* name = nullptr;
  ASSERT_EQ(host.Cache().GetName(7, &name), 0u);
  EXPECT_STREQ(name, "file.path");
  ASSERT_EQ(host.Cache().GetName(9, &name), 0u);
  EXPECT_EQ(host.Cache().DictionarySize(), 2u);
  EXPECT_EQ(host.Cache().DictionaryIDs(), (std::vector<uint16_t>{7, 9}));
  uint16_t id = 0;
  ASSERT_EQ(host.Cache().GetID("new.name", &id), 0u);
  // New ids continue after the highest imported one: 9 + 1 = 10.
  EXPECT_EQ(id, 10);
  host.Stop();
  Peek peek(host.FilePath());
  EXPECT_EQ(peek.Integer("SELECT [prop_id] FROM [props] WHERE [prop_name] = 'file.path';"), 7);
  EXPECT_EQ(peek.Integer("SELECT [prop_version] FROM [props] WHERE [prop_name] = 'file.path';"), 1);
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [props];"), 3);
}

TEST_F(PropsCacheTest, ALegacyFileThatIsNoStoreIsDeletedAsWell) {
  host.Stop();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // start reads it.
  std::ofstream(host.LegacyPath()) << "not a database, not at all";
  ASSERT_EQ(host.Start(), 0u);
  EXPECT_FALSE(std::filesystem::exists(host.LegacyPath()));
  EXPECT_EQ(host.Cache().DictionarySize(), 0u);
}

TEST(PropsCacheUnstartedTest, AnUnstartedCacheAnswersWithoutTouchingAFile) {
  CacheHost host;
  FileProps file(7, "K:\\a.exe", 0x1100);
  file.Flagged("version.product_name", "A");
  // The status depends on the call: 23 from most of them, 22 from Save, 3 from GetName as for any
  // unknown id, and 0 from LoadByFileID, just as for a file that was never saved.
  EXPECT_EQ(host.Cache().Load(file.Object()), 23u);
  EXPECT_EQ(host.Cache().Save(file.Object()), 22u);
  uint16_t id = 0;
  EXPECT_EQ(host.Cache().GetID("x", &id), 23u);
  const char* name = nullptr;
  EXPECT_EQ(host.Cache().GetName(1, &name), 3u);
  auto target = Z::Props::PropsV1::Create();
  const std::u16string volume = std::u16string(u"Volume") + kVolumeGuid;
  EXPECT_EQ(host.Cache().LoadByPath(volume.c_str(), u"K:\\a.exe", target), 23u);
  EXPECT_EQ(host.Cache().LoadByFileID(volume.c_str(), 7, target), 0u);
  target->Release();
  EXPECT_EQ(host.Cache().FlushAsyncOperations(), 23u);
  EXPECT_EQ(host.Cache().GetOption(), 2u);
  EXPECT_FALSE(std::filesystem::exists(host.FilePath()));
}

TEST_F(PropsCacheTest, TheFileHasItsSchemaAndPaths) {
  host.Stop();
  Peek peek(host.FilePath());
  EXPECT_EQ(peek.Integer("PRAGMA page_size;"), 16384);
  const std::vector<std::string> index =
      peek.Texts("SELECT [sql] FROM [sqlite_master] WHERE [name] = 'paths_file_id_path_idx';");
  ASSERT_EQ(index.size(), 1u);
  // SQLite keeps the text of a CREATE statement as it was written, so the tab after the comma is
  // part of what is compared.
  EXPECT_NE(index[0].find("([file_id],\t[path])"), std::string::npos);
  EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [sqlite_master] WHERE [type] = 'table';"), 6);
}

TEST_F(PropsCacheTest, PathsCompareWithoutUnicodeCase) {
  SaveFile(7, "K:\\Ünïcode\\Ärger.exe", 0x1100);
  host.Flush();
  auto target = Z::Props::PropsV1::Create();
  const std::u16string volume = std::u16string(u"Volume") + kVolumeGuid;
  // Letters outside ASCII must match in either case too, such as Ü with ü and Ä with ä. SQLite's
  // built-in NOCASE folds only the ASCII letters.
  EXPECT_EQ(host.Cache().LoadByPath(volume.c_str(), u"K:\\üNÏCODE\\äRGER.EXE", target), 0u);
  EXPECT_EQ(target->Count(), 1u);
  target->Release();
}

TEST_F(PropsCacheTest, TheConnectionMatchesWildcardsOfAnyCallShape) {
  struct Case {
    const char* call;
    int64_t expected;
  };
  // The third argument turns case folding on with 1 and off with 0. A call with two or four
  // arguments, or with a NULL text or pattern, answers 0 and does not fail the statement, even
  // where the texts would match.
  const Case cases[] = {
      {"wildmat('C:\\Windows\\a.dll', 'c:\\windows\\*.dll', 1)", 1},
      {"wildmat('C:\\Windows\\a.dll', 'c:\\windows\\*.dll', 0)", 0},
      {"wildmat('C:\\Windows\\a.dll', 'C:\\Windows\\*.dll', 0)", 1},
      {"wildmat('a', 'a')", 0},
      {"wildmat('a', 'a', 1, 1)", 0},
      {"wildmat(NULL, '*', 1)", 0},
      {"wildmat('a', NULL, 1)", 0},
  };
  for (const Case& c : cases) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT ") + c.call + ";";
    // The function is registered on the cache's own connection, so the query has to run there and
    // not on a separate one.
    ASSERT_EQ(sqlite3_prepare_v2(host.Cache().GetConnection().handle, sql.c_str(), -1, &statement, nullptr),
              SQLITE_OK)
        << c.call;
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << c.call;
    EXPECT_EQ(sqlite3_column_int64(statement, 0), c.expected) << c.call;
    // A statement left open would keep sqlite3_close from closing the connection.
    sqlite3_finalize(statement);
  }
}

}  // namespace
}  // namespace ZTest
