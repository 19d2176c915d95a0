/*
 * Exercises the short-name store, which keeps two separate lists: a set of names in memory, fed by
 * AddName and AddPath, and pairs of long and short names that SetShortName queues for a database
 * file. WriteToRegistry builds one list from them, hands it to the driver and then puts it
 * enciphered into the registry; the helpers here fetch both copies and split them into names.
 * Pairs reach the file through the writer's queue, so tests flush it before they look at rows. The
 * fixture runs on started services, while tests of the set alone make a store without a manager.
 */
#include "paths/ShortNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hub/NanoAes.h"
#include "hub/Operation.h"
#include "platform/CallFaults.h"
#include "platform/Registry.h"
#include "platform/emu/Text.h"
#include "sdk/ClassRegistry.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/PathServices.h"
#include "tests/support/RecordBuilder.h"

namespace {

using NameList = std::vector<std::u16string>;
using Strings = std::vector<std::string>;
using TestSupport::PathServices;
using TestSupport::TypedValue;
using Z::Paths::ShortNames;

NameList Listed(ShortNames& names) {
  NameList out;
  for (const Z::WString& name : names.Names()) out.emplace_back(name.data(), name.size());
  return out;
}

// A list's names in order; "<bad>" when it is not a sequence of names ended by one more NUL.
NameList Parse(const std::vector<uint8_t>& bytes) {
  // An empty list is a single NUL, two bytes, so anything shorter or of odd length cannot be a
  // list.
  if (bytes.size() % 2 != 0 || bytes.size() < 2) return {u"<bad>"};
  // Copied into a string of units because the bytes of a vector cannot simply be read as 16-bit
  // units.
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), bytes.size());
  if (units.back() != 0) return {u"<bad>"};
  NameList out;
  size_t at = 0;
  // For "A", NUL, "B", NUL, NUL there are 5 units: the names start at 0 and 2, then at is 4 and
  // the loop ends with the closing NUL left over. The last unit is known to be NUL, so find always
  // has a hit.
  while (at + 1 < units.size()) {
    const size_t end = units.find(u'\0', at);
    // An empty name inside the list would look like its end to a reader, so it counts as bad.
    if (end == at) return {u"<bad>"};
    out.push_back(units.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The "sxsn" value deciphered; "<missing>" when there is none.
std::vector<uint8_t> StoredList() {
  // A value larger than this buffer makes the read fail and is then answered like a missing one.
  uint8_t sealed[4096];
  uint32_t size = sizeof sealed;
  uint32_t type = 0;
  if (Platform::RegGetValueW(Platform::kHKeyLocalMachine, ShortNames::kParametersKey, ShortNames::kValueName,
                             Platform::kRrfRtRegBinary, &type, sealed, &size) != 0) {
    // These two bytes form one unit that is not NUL, which Parse turns into "<bad>". A value that
    // is missing or does not decipher therefore cannot pass for an empty list, which is two zero
    // bytes.
    return {'<', 0};
  }
  void* plain = nullptr;
  uint64_t plainSize = 0;
  if (Z::Nano::AesDecryptBuffer(nullptr, sealed, size, &plain, &plainSize) != 0) return {'<', 0};
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(plain), static_cast<uint8_t*>(plain) + plainSize);
  // The deciphered buffer is the caller's to free, so it is copied into the vector first.
  Z::Nano::Free(nullptr, plain);
  return bytes;
}

uint32_t StoredSize() {
  uint32_t size = 0;
  uint32_t type = 0;
  // With no buffer given, RegGetValueW reports only the size. 0 stands for a value that cannot be
  // read.
  return Platform::RegGetValueW(Platform::kHKeyLocalMachine, ShortNames::kParametersKey, ShortNames::kValueName,
                                Platform::kRrfRtRegBinary, &type, nullptr, &size) == 0
             ? size
             : 0;
}

TEST(ShortNames, IsMadeByClassIdAndLogsItsLife) {
  // Has to exist before the object is created, or the constructor's message would be missed.
  // Release drops the only reference, which brings the destructor's message.
  ZTest::LogCapture log;
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Paths.ShortNames");
  ASSERT_NE(object, nullptr);
  for (const char* id : {"Z.IPlugin", "Z.Paths.IShortNames", "Z.QB.INotificationHandler"}) {
    EXPECT_TRUE(object->Supports(id)) << id;
  }
  object->Release();
  EXPECT_EQ(log.Messages(), (Strings{"ShortNames::ShortNames", "ShortNames::~ShortNames"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
}

TEST(ShortNames, ANameIsKeptOnceWithoutCaseAndCountedOnce) {
  ShortNames* names = ShortNames::Make(nullptr);
  EXPECT_EQ(names->AddName(u"\\Program Files\\"), 0u);
  // 15 characters and a NUL make 16 units of two bytes, so 32. The total counts the bytes a name
  // takes in the written list, without the list's closing NUL.
  EXPECT_EQ(names->ByteTotal(), 32u);
  // The second spelling is found to be the same name: the first one stays and the total does not
  // grow. A null name also succeeds and adds nothing.
  EXPECT_EQ(names->AddName(u"\\PROGRAM FILES\\"), 0u);
  EXPECT_EQ(names->AddName(nullptr), 0u);
  EXPECT_EQ(Listed(*names), NameList{u"\\Program Files\\"});
  EXPECT_EQ(names->ByteTotal(), 32u);
  // The order is the C library's: letters folded down, so "_" (0x5F) sorts before them.
  names->AddName(u"\\b");
  names->AddName(u"\\_");
  names->AddName(u"\\A");
  EXPECT_EQ(Listed(*names), (NameList{u"\\_", u"\\A", u"\\b", u"\\Program Files\\"}));
  names->Release();
}

// Patterns over the emulated C: of PathServices, whose "Program Files" has the 8.3 name PROGRA~1.
TEST(ShortNames, APathGivesTheFormsOfItsLastExistingFolderOrItsFragments) {
  PathServices services;
  // Names are expected in the order of the set, not as found in the pattern: "\Program Files\"
  // precedes "\PROGRA~1\" because "m" sorts before "~". With a wildcard, the last existing folder
  // before it gives its long form and, if it has one, its 8.3 form. Text that follows a separator
  // and stops at a "*" gives a fragment, such as "\Fo" from "Fo*", while the "r" of "ba*r" is
  // dropped. "~" appears in the rows where no folder below the root is found.
  const struct {
    const char16_t* pattern;
    NameList names;
  } cases[] = {
      {u"C:\\Program Files\\*.exe", {u"\\Program Files\\", u"\\PROGRA~1\\"}},
      {u"c:/program files/app/*", {u"\\app\\"}},  // the pattern's spelling; App has no 8.3 name
      {u"C:\\Program Files\\App\\tool.exe", {u"\\tool.exe"}},
      {u"C:\\Program Files\\Fo*\\x", {u"\\Fo", u"\\Program Files\\", u"\\PROGRA~1\\"}},
      {u"C:\\Program Files\\Missing\\*.txt", {u"\\Program Files\\", u"\\PROGRA~1\\"}},
      {u"*\\foo\\ba*r\\baz", {u"\\ba", u"\\baz", u"\\foo\\", u"~"}},
      {u"X:\\Missing\\ab*c\\*\\d", {u"\\ab", u"\\d", u"~"}},
      {u"C:\\nothere\\deeper", {u"~"}},
      {u"C:\\Program Files\\*\\deeper\\*", {u"\\Program Files\\", u"\\PROGRA~1\\"}},
      {u"", {u"~"}},
  };
  for (const auto& c : cases) {
    // A new store for each pattern, so that names from one row cannot show up in the next.
    ShortNames* names = ShortNames::Make(nullptr);
    EXPECT_EQ(names->AddPath(c.pattern), 0u);
    NameList expected = c.names;
    NameList got = Listed(*names);
    EXPECT_EQ(got, expected) << Platform::Emu::ToUtf8(c.pattern);
    names->Release();
  }
  ShortNames* names = ShortNames::Make(nullptr);
  // The two UTF-8 bytes become the single unit U+00E9, and the fragment before the "*" is kept
  // although the folder has nothing of that name to offer.
  EXPECT_EQ(names->AddPathA("C:\\Program Files\\\xc3\xa9*"), 0u);
  EXPECT_EQ(Listed(*names), (NameList{u"\\Program Files\\", u"\\PROGRA~1\\", u"\\\u00e9"}));
  EXPECT_EQ(names->AddPathA(nullptr), 0u);
  EXPECT_EQ(names->AddPath(nullptr), 0u);
  names->Release();
}

// The test framework builds a new fixture for each test, so services, set and file are not shared
// between tests.
class ShortNamesStore : public ::testing::Test {
 protected:
  ShortNames& Names() { return *services.Names(); }
  // The database's rows as "long=short", after the writer wrote what was queued.
  Strings Rows() {
    EXPECT_EQ(services.Writer()->FlushAll(), 0u);
    ZTest::Peek peek(services.Data() / "zsnames.db");
    // Sorted by the long name, so the expected rows do not depend on the order of writing.
    return peek.Texts("SELECT [longname] || '=' || [shortname] FROM [shortnames] ORDER BY [longname];");
  }
  NameList Sent() {
    // "<nothing>" tells a driver that was sent no data from one that was sent an empty list.
    const auto sent = services.Driver().SentData();
    return sent ? Parse(*sent) : NameList{u"<nothing>"};
  }

  PathServices services;
};

TEST_F(ShortNamesStore, ExplicitShortNamesGoToTheFileThroughTheWriter) {
  // A name with "~" and a digit has the form the system generates itself. It is answered with
  // success but not stored.
  EXPECT_EQ(Names().SetShortName(u"C:\\Program Files\\LongName.txt", u"LONGNA~1.TXT"), 0u) << "made up: ignored";
  EXPECT_EQ(Names().SetShortName(u"C:\\A\\Report 2024.docx", u"REPORT.DOC"), 0u);
  EXPECT_EQ(Names().SetShortName(u"C:\\A\\Other.docx", u"OTHER.DOC"), 0u);
  EXPECT_EQ(Names().SetShortName(nullptr, u"NOLONG.TXT"), 0u);
  EXPECT_EQ(Rows(), (Strings{"C:\\A\\Other.docx=OTHER.DOC", "C:\\A\\Report 2024.docx=REPORT.DOC"}));
  // Ignoring differs from forgetting: REPORT.DOC stays in place here, while the next call replaces
  // it with REPO.DOC in the same row.
  EXPECT_EQ(Names().SetShortName(u"C:\\A\\Report 2024.docx", u"REPORT~2.DOC"), 0u) << "ignored, the row stays";
  EXPECT_EQ(Names().SetShortName(u"C:\\A\\Report 2024.docx", u"REPO.DOC"), 0u);
  // A null short name removes the row, and so does the empty one further down.
  EXPECT_EQ(Names().SetShortName(u"C:\\A\\Other.docx", nullptr), 0u);
  EXPECT_EQ(Rows(), Strings{"C:\\A\\Report 2024.docx=REPO.DOC"});
  EXPECT_EQ(Names().SetShortName(u"C:\\A\\Report 2024.docx", u""), 0u);
  EXPECT_EQ(Rows(), Strings{});
  EXPECT_TRUE(Listed(Names()).empty()) << "the name set is another list";
}

TEST_F(ShortNamesStore, TheListGoesToTheDriverAndEncipheredToTheRegistry) {
  // true writes the set alone; false adds the short names from the file.
  EXPECT_EQ(Names().WriteToRegistry(true), 0u);
  EXPECT_EQ(services.Driver().SentData(), std::vector<uint8_t>(2, 0)) << "an empty list is one NUL";
  EXPECT_EQ(StoredList(), std::vector<uint8_t>(2, 0));
  // The two plain bytes are padded to one AES block of 16 bytes.
  EXPECT_EQ(StoredSize(), 16u);

  Names().AddPath(u"C:\\Program Files\\*.exe");
  Names().SetShortName(u"C:\\A\\Report 2024.docx", u"REPO.DOC");
  // Uses a short name that is also in the set, to show that joining the two lists does not remove
  // duplicates.
  Names().SetShortName(u"C:\\B\\x", u"\\Program Files\\");
  // The file's part of the list is read from the database, so the queued pairs have to be written
  // before the list is built.
  ASSERT_EQ(services.Writer()->FlushAll(), 0u);
  EXPECT_EQ(Names().WriteToRegistry(true), 0u);
  EXPECT_EQ(Sent(), (NameList{u"\\Program Files\\", u"\\PROGRA~1\\"}));
  EXPECT_EQ(Names().WriteToRegistry(false), 0u);
  // The set, then the file's names in the same order; a name in both stands twice.
  const NameList both = {u"\\Program Files\\", u"\\PROGRA~1\\", u"\\Program Files\\", u"REPO.DOC"};
  EXPECT_EQ(Sent(), both);
  EXPECT_EQ(Parse(StoredList()), both);
  uint8_t* list = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(Names().BuildList(false, &list, &size), 0u);
  // The set takes 32 bytes for "\Program Files\" and 22 for "\PROGRA~1\", so 54. The file adds 32
  // for its own "\Program Files\" and 18 for "REPO.DOC", and the closing NUL adds 2: 106 in all.
  EXPECT_EQ(size, Names().ByteTotal() + 32 + 18 + 2);
  // BuildList hands the block over to the caller, who returns it to the same heap tag.
  Z::ZMem::Free(Z::ZMem::kPaths, list);
}

TEST_F(ShortNamesStore, RegistryFailuresAreLoggedAndAnsweredWithSuccess) {
  ZTest::LogCapture log;
  Names().AddName(u"\\one\\");
  // Failing the creation of the key stops the registry part before any value is written, so the
  // stored size stays 0.
  Platform::CallFaults::Fail("RegCreateKeyExW", 5);
  EXPECT_EQ(Names().WriteToRegistry(true), 0u);
  EXPECT_EQ(Sent(), NameList{u"\\one\\"}) << "the driver got it first";
  EXPECT_EQ(StoredSize(), 0u);
  // This time the key is created and the failure comes one step later, when the value is set; the
  // answer is still success.
  Platform::CallFaults::Fail("RegSetKeyValueW", 1015);
  EXPECT_EQ(Names().WriteToRegistry(true), 0u);
  EXPECT_EQ(StoredSize(), 0u);
  EXPECT_EQ(log.Messages(), (Strings{"Error RegCreateKeyExW 5", "Error RegSetKeyValueW 1015"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{1, 1}));
  // Clears the faults so that none is left for a later test.
  Platform::CallFaults::Reset();
}

TEST_F(ShortNamesStore, TheDriversNotificationsSetAndForgetShortNames) {
  // Builds the record the driver would send: a post-operation with the long name as value 2 and
  // the short name as value 3. The view works on the record's memory, so the record has to live
  // until OnNotification returns.
  const auto notify = [&](uint64_t id, uint64_t actions, const std::u16string& longName, const std::u16string& shortName,
                          const char* name = "Z.QB.ShortName") {
    TestSupport::BuiltRecord record = TestSupport::RecordBuilder()
                                          .Post()
                                          .Id(id)
                                          .Actions(actions)
                                          .ValueAt(2, TypedValue::WString(longName))
                                          .ValueAt(3, TypedValue::WString(shortName))
                                          .Build();
    Z::QB::Operation view(record.Record(), record.Size());
    return Names().OnNotification(name, name, &view, 0);
  };
  EXPECT_EQ(notify(2, 2, u"C:\\Data\\Long File.txt", u"LONGFI.TXT"), 0u);
  // Action bit 2 is enough whatever other bits are set, so 3 is accepted. Id 3, or actions without
  // that bit, answers 16 and stores nothing.
  EXPECT_EQ(notify(2, 2 | 1, u"C:\\Data\\Second.txt", u"SECOND.TXT"), 0u);
  EXPECT_EQ(notify(3, 2, u"C:\\Data\\Id3.txt", u"ID3.TXT"), 16u);
  EXPECT_EQ(notify(2, 1, u"C:\\Data\\NoBit.txt", u"NOBIT.TXT"), 16u);
  // A notification of another name is answered with success and ignored, even though its record
  // would otherwise be accepted.
  EXPECT_EQ(notify(2, 2, u"C:\\Data\\Other.txt", u"OTHER.TXT", "Z.QB.Volume"), 0u);
  EXPECT_EQ(Rows(), (Strings{"C:\\Data\\Long File.txt=LONGFI.TXT", "C:\\Data\\Second.txt=SECOND.TXT"}));
  EXPECT_EQ(notify(2, 2, u"C:\\Data\\Second.txt", u""), 0u) << "no short name: forget it";
  EXPECT_EQ(notify(2, 2, u"", u"ORPHAN.TXT"), 0u) << "no long name: nothing";
  EXPECT_EQ(Rows(), Strings{"C:\\Data\\Long File.txt=LONGFI.TXT"});
}

TEST_F(ShortNamesStore, RegistersForItsNotificationAndAfterStopHasNoDriver) {
  EXPECT_EQ(services.SDK()->Registrations().back(), "+ Z.Paths.ShortNames Z.QB.ShortName");
  Names().AddName(u"\\kept\\");
  Names().SetShortName(u"C:\\x", u"X.TXT");
  // PreStop takes back the registration while the store is still open; Stop then closes it.
  EXPECT_EQ(Names().PreStop(), 0u);
  EXPECT_EQ(services.SDK()->Registrations().back(), "- Z.Paths.ShortNames Z.QB.ShortName");
  EXPECT_EQ(Names().Stop(), 0u);
  // Stopping gives up the driver link, so there is nobody to send the list to. The set itself
  // stays, as the names listed below show.
  EXPECT_EQ(Names().WriteToRegistry(true), 18u);
  EXPECT_EQ(Names().SetShortName(u"C:\\y", u"Y.TXT"), 0u) << "closed: nothing to do";
  EXPECT_EQ(Listed(Names()), NameList{u"\\kept\\"});
  // The next run finds the file's names, not the set.
  ShortNames* next = ShortNames::Make(nullptr);
  // The old store leaves the manager before the new one joins, so that only one object of this
  // class id is registered.
  services.Manager()->RemoveObject(ShortNames::kClassId);
  services.Manager()->AddObject(next);
  ASSERT_EQ(next->Start(), 0u);
  EXPECT_EQ(next->WriteToRegistry(false), 0u);
  // The pair set before the stop has reached the file without an explicit flush, while "\kept\"
  // lived only in the first object's set.
  EXPECT_EQ(Sent(), NameList{u"X.TXT"});
  EXPECT_EQ(next->Stop(), 0u);
  next->Release();
}

// Adds one requirement at a time and starts the same object again after each failure, so a failed
// Start must leave it in a state from which it can be started.
TEST(ShortNamesStart, NeedsTheSDKAndTheWriterButNotTheDriver) {
  ZTest::LogCapture log;
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  ShortNames* names = ShortNames::Make(nullptr);
  manager->AddObject(names);
  EXPECT_EQ(names->Start(), 3u);
  EXPECT_EQ(log.Messages().back(), "Failed to get interface 'Z.SDK.ISDK'");
  auto* sdk = TestSupport::StandInSDK::Make(nullptr);
  sdk->folder = TestSupport::Wide(folder.Path().string());
  manager->AddObject(sdk);
  EXPECT_EQ(names->Start(), 3u);
  EXPECT_EQ(log.Messages().back(), "Failed to get interface 'Z.DBSQLite.IDBAsyncMgr'");
  auto* writer = Z::DBSQLite::DBAsyncMgr::Make(nullptr);
  ASSERT_EQ(writer->Start(), 0u);
  manager->AddObject(writer);
  // With both interfaces present, a folder that does not exist is the next obstacle: the database
  // cannot be opened there, and the answer is 13 instead of 3.
  sdk->folder = u"/nonexistent/zsdk-folder";
  EXPECT_EQ(names->Start(), 13u);
  sdk->folder = TestSupport::Wide(folder.Path().string());
  EXPECT_EQ(names->Start(), 0u);
  EXPECT_TRUE(folder.Exists("zsnames.db"));
  // Start succeeds without a driver; its absence shows only when a list is to be sent.
  EXPECT_EQ(names->WriteToRegistry(false), 18u) << "no driver link";
  EXPECT_EQ(names->Abort(0, "x", 1), 0u);
  EXPECT_EQ(names->PostStart(), 0u);
  // Exactly one registration after four calls of Start: the three that failed left none behind.
  EXPECT_EQ(sdk->Registrations(), Strings{"+ Z.Paths.ShortNames Z.QB.ShortName"});
  writer->Stop();
  manager->RemoveAll();
  manager->Release();
  // Gives back the references the test got from Make, after the manager has let go of its objects.
  for (Z::IObject* object : std::initializer_list<Z::IObject*>{names, sdk, writer}) object->Release();
}

}  // namespace
