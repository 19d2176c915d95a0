#include "storage/IDGen.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#if !defined(_WIN32)
#  include "platform/emu/BootTime.h"
#endif
#include "sdk/ClassRegistry.h"
#include "sdk/InterfaceList.h"
#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/IDGenFixture.h"

namespace {

using Strings = std::vector<std::string>;
using ZTest::IDGenHost;
using ZTest::kDriverStart;

bool Contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(IDGen, IsMadeByClassIdWithItsTwoInterfaces) {
  ZTest::LogCapture log;
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Util.IDGen");
  ASSERT_NE(object, nullptr);
  Z::InterfaceList ids;
  object->EnumInterfaces(&ids);
  EXPECT_EQ(ids.Count(), 2u);
  EXPECT_TRUE(object->Supports("Z.Util.IIDGen"));
  EXPECT_TRUE(object->Supports("Z.IPlugin"));
  object->Release();
  EXPECT_EQ(log.Messages(), (Strings{"IDGen::IDGen", "IDGen::~IDGen"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
}

TEST(IDGen, APairKeepsItsIdentifierAndAnyOtherPairGetsANewOne) {
  IDGenHost host;
  ASSERT_EQ(host.Start(), 0u);
  EXPECT_EQ(host.Gen().DriverStartTime(), kDriverStart);
  const uint64_t a = host.Id("files", "C:\\a.exe");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(host.Gen().CachedCount(), 1u);
  EXPECT_EQ(host.Id("files", "C:\\a.exe"), a);
  EXPECT_EQ(host.Gen().CachedCount(), 1u) << "answered from memory";
  const uint64_t b = host.Id("files", "C:\\b.exe");
  const uint64_t other = host.Id("users", "C:\\a.exe");
  EXPECT_GT(b, a);
  EXPECT_GT(other, b) << "equal bytes in another domain are another pair";
  // Bytes of different lengths never match, also when one is the other's beginning.
  EXPECT_NE(host.Id("files", std::string("C:\\a.exe\0", 9)), a);
  EXPECT_EQ(host.Data("files", a), "C:\\a.exe");
  EXPECT_EQ(host.Data("users", other), "C:\\a.exe");
  EXPECT_EQ(host.Data("users", a), "<3>") << "an identifier of another domain";
  EXPECT_EQ(host.Data("nobody", a), "<3>");
}

TEST(IDGen, IdentifiersLastAcrossRunsWhileTheDriverKeepsRunning) {
  IDGenHost host;
  ASSERT_EQ(host.Start(), 0u);
  const uint64_t a = host.Id("files", "one");
  const uint64_t b = host.Id("events", "two");
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Gen().CachedCount(), 2u) << "the cache is loaded from the file";
  EXPECT_EQ(host.Id("files", "one"), a);
  EXPECT_EQ(host.Id("events", "two"), b);

  host.SetDriverStart(kDriverStart + 1);  // the driver was restarted
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Gen().CachedCount(), 0u);
  EXPECT_EQ(host.Data("files", a), "<3>");
  const uint64_t again = host.Id("files", "one");
  EXPECT_GT(again, b) << "a new, larger identifier";
}

TEST(IDGen, DeletedIdentifiersAreNeverHandedOutAgain) {
  IDGenHost host;
  ASSERT_EQ(host.Start(), 0u);
  const uint64_t a = host.Id("files", "one");
  const uint64_t b = host.Id("files", "two");
  EXPECT_EQ(host.Gen().DeleteID("files", b + 100), 0u) << "no such identifier";
  EXPECT_EQ(host.Gen().DeleteID("files", b), 0u);
  EXPECT_EQ(host.Data("files", b), "<3>");
  const uint64_t b2 = host.Id("files", "two");
  EXPECT_GT(b2, b) << "the same pair, a new identifier";

  const uint64_t c = host.Id("events", "three");
  EXPECT_EQ(host.Gen().DeleteDomain("files"), 0u);
  EXPECT_EQ(host.Data("files", a), "<3>");
  EXPECT_EQ(host.Data("events", c), "three") << "other domains stay";
  EXPECT_GT(host.Id("files", "one"), c);
  EXPECT_EQ(host.Gen().DeleteDomain("never there"), 0u);

  const uint64_t last = host.Id("events", "four");
  EXPECT_EQ(host.Gen().Clear(), 0u);
  EXPECT_EQ(host.Gen().CachedCount(), 0u);
  EXPECT_EQ(host.Data("events", c), "<3>");
  EXPECT_GT(host.Id("events", "three"), last);
  // Only memory forgot nothing the file still has: a restart finds exactly what is left.
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Gen().CachedCount(), 1u);
}

// The driver simulator answers 0: identifiers then need not outlive the run, but those of
// a real driver run must not survive a run without one.
TEST(IDGen, WithoutADriverStartTimeStartKeepsAndStopDeletesTheOthers) {
  IDGenHost host;
  ASSERT_EQ(host.Start(), 0u);
  const uint64_t real = host.Id("files", "real");
  host.SetDriverStart(0);
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Gen().DriverStartTime(), 0u);
  EXPECT_EQ(host.Id("files", "real"), real) << "Start did not clean";
  const uint64_t replayed = host.Id("files", "replayed");
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Data("files", real), "<3>") << "the last Stop deleted it";
  EXPECT_EQ(host.Id("files", "replayed"), replayed) << "made under start time 0, kept";
}

TEST(IDGen, EmptyAndBinaryBytesAreIdentifiersToo) {
  IDGenHost host;
  ASSERT_EQ(host.Start(), 0u);
  uint64_t empty = 0, none = 0;
  ASSERT_EQ(host.Gen().GetID(&empty, "d", "", 0), 0u);
  ASSERT_EQ(host.Gen().GetID(&none, "d", nullptr, 0), 0u);
  EXPECT_EQ(none, empty) << "no bytes are the empty string";
  const std::string binary("\0\xff\0", 3);
  const uint64_t id = host.Id("d", binary);
  EXPECT_EQ(host.Data("d", id), binary);
  uint64_t out = 0;
  EXPECT_EQ(host.Gen().GetID(&out, nullptr, "x", 1), 23u);
  EXPECT_EQ(host.Gen().GetID(&out, "d", nullptr, 1), 23u);
  EXPECT_EQ(host.Gen().GetID(nullptr, "d", "x", 1), 23u);
  Z::Util::IIDGen::IData* data = reinterpret_cast<Z::Util::IIDGen::IData*>(&out);
  EXPECT_EQ(host.Gen().GetData("d", id + 1, &data), 3u);
  EXPECT_EQ(data, nullptr);

  // The cache loads no empty bytes: the next run finds that pair in the file, and that answer
  // does not fill the cache either.
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Gen().CachedCount(), 1u);
  uint64_t again = 0;
  ASSERT_EQ(host.Gen().GetID(&again, "d", "", 0), 0u);
  EXPECT_EQ(again, empty);
  EXPECT_EQ(host.Gen().CachedCount(), 1u);
}

#if !defined(_WIN32)
// Not whole seconds, unlike what the clocks give.
constexpr uint64_t kBoot = 0x01DA111122223330;

// Sets the emulated machine's boot time for the scope (the System process's creation time).
class BootedAt {
 public:
  explicit BootedAt(uint64_t fileTime) { Platform::Emu::SetBootFileTime(fileTime); }
  ~BootedAt() { Platform::Emu::SetBootFileTime(0); }
  BootedAt(const BootedAt&) = delete;
  BootedAt& operator=(const BootedAt&) = delete;
};

// Without the driver's start time the boot time stands in: identifiers last while the machine
// runs and go with its next boot. The clocks moved by a second between runs, so a restart used
// to delete every identifier (a pair's id 1 became 2).
TEST(IDGen, WithoutTheDriversStartTimeIdentifiersLastUntilTheNextBoot) {
  struct Case {
    const char* what;
    bool withLink;
    const char* warning;
  };
  const Case cases[] = {
      {"no driver link", false, "Failed to get interface 'Z.QB.IQB'"},
      {"the driver refuses option 152", true, "Failed to get sxflt start time 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BootedAt booted(kBoot);
    ZTest::LogCapture log;
    IDGenHost host(c.withLink);
    if (c.withLink) host.Driver().FailCommand(152, static_cast<int32_t>(0x80070015), 100);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_EQ(host.Gen().DriverStartTime(), kBoot);
    EXPECT_TRUE(Contains(log.Messages(), c.warning));
    const uint64_t id = host.Id("files", "C:\\a.exe");
    ASSERT_EQ(host.Restart(), 0u);
    EXPECT_EQ(host.Id("files", "C:\\a.exe"), id) << "a restart within one boot";

    Platform::Emu::SetBootFileTime(kBoot + 600000000);
    ASSERT_EQ(host.Restart(), 0u);
    EXPECT_EQ(host.Data("files", id), "<3>") << "a new boot cleans";
    EXPECT_GT(host.Id("files", "C:\\a.exe"), id);
  }
}

// Only when the System process cannot be read do the clocks give the boot time, in whole
// seconds; it is never 0, which would keep identifiers across boots.
TEST(IDGen, WithoutTheSystemProcessTheClocksGiveTheBootTime) {
  BootedAt booted(kBoot);
  IDGenHost host(false);
  Platform::CallFaults::Fail("OpenProcess", 5);
  ASSERT_EQ(host.Start(), 0u);
  EXPECT_EQ(Platform::CallFaults::Injected(), 1u);
  Platform::CallFaults::Reset();
  const uint64_t boot = host.Gen().DriverStartTime();
  EXPECT_NE(boot, 0u);
  EXPECT_NE(boot, kBoot);
  EXPECT_EQ(boot % 10000000, 0u) << "whole seconds";
}
#endif

TEST(IDGen, StartNeedsTheWriterTheSDKAndAFileItCanOpen) {
  ZTest::LogCapture log;
  {
    Z::ObjectManager* alone = Z::ObjectManager::Make(nullptr);
    Z::Util::IDGen* gen = Z::Util::IDGen::Make(nullptr);
    alone->AddObject(gen);
    EXPECT_EQ(gen->Start(), 3u);
    EXPECT_TRUE(Contains(log.Messages(), "Failed to get interface 'Z.DBSQLite.IDBAsyncMgr'"));
    auto* writer = Z::DBSQLite::DBAsyncMgr::Make(nullptr);
    alone->AddObject(writer);
    EXPECT_EQ(gen->Start(), 3u);
    EXPECT_TRUE(Contains(log.Messages(), "Failed to get interface 'Z.SDK.ISDK'"));
    EXPECT_EQ(gen->Abort(3, Z::Util::IDGen::kClassId, 2), 0u);
    alone->RemoveAll();
    alone->Release();
    gen->Release();
    writer->Release();
  }
  IDGenHost host;
  host.SDK().folder = u"/nonexistent/zsdk-folder";
  EXPECT_EQ(host.Start(), 13u);
  EXPECT_TRUE(Contains(log.Messages(), "Failed to open /nonexistent/zsdk-folder/zids.db 13"));
  uint64_t id = 0;
  EXPECT_EQ(host.Gen().GetID(&id, "d", "x", 1), 23u) << "closed";
}

TEST(IDGen, TheFileHasTheSchemaAndKeepsRowsForItsStartTime) {
  std::string path;
  uint64_t id = 0;
  {
    IDGenHost host;
    ASSERT_EQ(host.Start(), 0u);
    id = host.Id("files", "one");
    host.Id("files", "two");
    ASSERT_EQ(host.Gen().Stop(), 0u);
    ZTest::Peek peek(host.FilePath());
    EXPECT_EQ(peek.Integer("PRAGMA page_size;"), 16384);
    EXPECT_EQ(peek.Texts("PRAGMA journal_mode;"), Strings{"wal"});
    EXPECT_EQ(peek.Texts("SELECT [name] FROM [domains];"), Strings{"files"});
    EXPECT_EQ(peek.Integer("SELECT COUNT(*) FROM [ids] WHERE [flt_start_time] = " + std::to_string(kDriverStart) +
                           ";"),
              2);
    EXPECT_EQ(peek.Integer("SELECT [id] FROM [ids] WHERE [data] = CAST('one' AS BLOB);"), static_cast<int64_t>(id));
    EXPECT_TRUE(peek.IntegrityOk());
  }
}

}  // namespace

// Identifiers whose bytes share a long beginning, some a prefix of another: each pair keeps the
// identifier the file gave it, from memory as after a reload, and a deleted pair comes back new.
TEST(IDGen, KnownPairsAmongManyAlikeAnswerTheirOwnIdentifier) {
  IDGenHost host;
  ASSERT_EQ(host.Start(), 0u);
  std::vector<std::string> data;
  for (int i = 0; i < 300; ++i) data.push_back("C:\\Windows\\System32\\drivers\\module-" + std::to_string(i));
  data.push_back(data[7] + std::string(1, '\0'));
  data.push_back(data[7].substr(0, data[7].size() - 1));
  std::vector<uint64_t> ids;
  for (const std::string& bytes : data) ids.push_back(host.Id("modules", bytes));
  ASSERT_EQ(host.Gen().CachedCount(), data.size());
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(host.Id("modules", data[i]), ids[i]) << i;

  ASSERT_EQ(host.Gen().DeleteID("modules", ids[7]), 0u);
  const uint64_t again = host.Id("modules", data[7]);
  EXPECT_GT(again, ids.back()) << "a deleted identifier is not handed out again";
  ids[7] = again;
  ASSERT_EQ(host.Restart(), 0u);
  EXPECT_EQ(host.Gen().CachedCount(), data.size());
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(host.Id("modules", data[i]), ids[i]) << i;
  EXPECT_EQ(host.Gen().CachedCount(), data.size()) << "every answer came from memory";
  EXPECT_EQ(host.Id("files", data[0]), ids.back() + 2) << "the same bytes in another domain";
}

// The file's unique index keeps bytes to one identifier; should the memory hold two, the walk in
// identifier order answers the smaller, and the other once that one is gone.
TEST(IDGenCacheDomain, TheSmallestIdentifierOfTheBytesAnswers) {
  using Z::Util::IDGenCache::Bytes;
  using Z::Util::IDGenCache::Domain;
  Domain domain;
  const std::string a = "C:\\same", b = "C:\\other";
  domain.Add(9, 0, Bytes(a.data(), a.size()));
  domain.Add(4, 0, Bytes(a.data(), a.size()));
  domain.Add(6, 0, Bytes(b.data(), b.size()));
  domain.Add(2, 0, Bytes(a.data(), a.size()));
  domain.Add(4, 0, Bytes(b.data(), b.size()));  // held already: nothing changes
  int64_t id = 0;
  const auto find = [&](const std::string& bytes) {
    id = 0;
    return domain.Find(bytes.data(), bytes.size(), id) ? id : -1;
  };
  EXPECT_EQ(domain.Count(), 4u);
  EXPECT_EQ(find(a), 2);
  EXPECT_EQ(find(b), 6);
  domain.Erase(9);
  EXPECT_EQ(find(a), 2);
  domain.Erase(2);
  EXPECT_EQ(find(a), 4);
  domain.Erase(4);
  EXPECT_EQ(find(a), -1);
  EXPECT_EQ(find(b), 6);
  domain.Erase(6);
  EXPECT_EQ(find(b), -1);
  EXPECT_EQ(domain.Count(), 0u);
}

// Bytes of every length around the word size, and ones that differ from them in the first or
// the last byte only: each answers its own identifier, found through a copy of exactly its
// length, and a change in a middle byte is not known.
TEST(IDGenCacheDomain, BytesOfEveryLengthAnswerTheirOwnIdentifier) {
  using Z::Util::IDGenCache::Bytes;
  using Z::Util::IDGenCache::Domain;
  const auto bytesOf = [](size_t size, size_t changed) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    if (changed < size) bytes[changed] = '#';
    return bytes;
  };
  constexpr size_t kNone = ~size_t{0};
  Domain domain;
  std::vector<std::vector<char>> known;
  for (size_t size = 0; size <= 24; ++size) {
    for (const size_t changed : {kNone, size_t{0}, size - 1}) {
      std::vector<char> bytes = bytesOf(size, changed);
      if (std::find(known.begin(), known.end(), bytes) != known.end()) continue;
      domain.Add(static_cast<int64_t>(known.size() + 1), 0, Bytes(bytes.data(), bytes.size()));
      known.push_back(std::move(bytes));
    }
  }
  ASSERT_EQ(domain.Count(), known.size());
  for (size_t i = 0; i < known.size(); ++i) {
    const std::vector<char> copy = known[i];
    int64_t id = 0;
    EXPECT_TRUE(domain.Find(copy.data(), copy.size(), id)) << i;
    EXPECT_EQ(id, static_cast<int64_t>(i + 1)) << i;
  }
  for (size_t size = 3; size <= 24; ++size) {
    const std::vector<char> bytes = bytesOf(size, size / 2);
    int64_t id = 0;
    EXPECT_FALSE(domain.Find(bytes.data(), bytes.size(), id)) << size;
  }
}
