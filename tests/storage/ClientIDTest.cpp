/*
 * Exercises the machine and session ids of ClientID against real store files in temporary folders.
 * Most tests build a Host, which supplies the data folder and the running writer, call Start, and
 * compare the ids with each other, with the emulated boot time and with the rows in zclient.db. A
 * started identity holds that file, so a test stops it before reading the rows through Peek or
 * starting another Host on the same folder. Failures are injected through process-wide hooks that
 * have to be reset afterwards. The last tests go through the SDK itself in child processes,
 * because they replace entries in the class registry.
 */
#include "storage/ClientID.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/HeapFaults.h"
#include "platform/Uuid.h"
#include "platform/emu/BootTime.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ISDK.h"
#include "sdk/InterfaceList.h"
#include "sdk/ObjectManager.h"
#include "sdk/SDK.h"
#include "sdk/ZMem.h"
#include "storage/DBAsyncMgr.h"
#include "storage/Settings.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/Isolated.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/StandInSDK.h"
#include "tests/storage/StoreFixtures.h"

namespace {

using Z::Util::ClientID;
using ZTest::Peek;
using Strings = std::vector<std::string>;

constexpr uint64_t kMillisecondsFrom1601To1970 = 11644473600000;

// The SDK as the identity sees it: a data folder and nothing else.
using FolderSDK = TestSupport::StandInSDK;

// What the SDK's start holds when the identity starts: the SDK, the shared writer (started),
// then the identity itself.
class Host {
 public:
  // The writer is already running when the constructor returns, but the identity is not started:
  // each test calls Start itself, so it can arrange faults or a log capture first.
  explicit Host(const std::string& folder)
      : objects_(Z::ObjectManager::Make(nullptr)), sdk_(FolderSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)), client_(ClientID::Create()) {
    sdk_->folder = TestSupport::Wide(folder);
    writer_->Start();
    objects_->AddObject(sdk_);
    objects_->AddObject(writer_);
    objects_->AddObject(client_);
  }
  ~Host() {
    // Many tests have already stopped the identity, so this is often a second Stop and must be
    // harmless. The identity stops before the writer, the reverse of the order in which they
    // start.
    client_->Stop();
    writer_->Stop();
    objects_->Release();
    // The references from Make and Create stayed with the Host, so they are given up here, after
    // the object manager has been released.
    for (Z::IObject* object : {static_cast<Z::IObject*>(client_), static_cast<Z::IObject*>(writer_),
                               static_cast<Z::IObject*>(sdk_)}) {
      object->Release();
    }
  }
  // A copy would stop and release the same four objects a second time.
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ClientID& Client() { return *client_; }

 private:
  Z::ObjectManager* objects_;
  FolderSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  ClientID* client_;
};

// Writes the high half of each byte first, so 0x4F becomes "4F" and no bytes give an empty string.
// The upper-case digits match what SQLite's hex() returns, which lets the tests compare the two
// directly.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The boot time's eight bytes, least significant first.
std::string BootText(uint64_t boot) {
  uint8_t bytes[8];
  // For 258, which is 0x0102, the first byte is 02 and the second 01, so the text is
  // "0201000000000000".
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(boot >> (8 * i));
  return Hex(bytes, 8);
}

// File times count 100 ns steps from 1601. Dividing by 10000 gives whole milliseconds, and the
// subtraction moves the start to 1970. The arithmetic is unsigned, so a time before 1970 would
// wrap to a huge value.
uint64_t EmulatedBootTime() { return Platform::Emu::BootFileTime() / 10000 - kMillisecondsFrom1601To1970; }

bool IsUpperHex(const std::string& text) {
  for (const char c : text) {
    // isxdigit accepts both cases, so islower is what turns away a to f. The casts matter because
    // a negative char is undefined input for these functions. An empty text passes, so callers
    // check the length separately.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The messages the identity logged at the error level.
Strings Errors(const ZTest::LogCapture& log) {
  Strings errors;
  const Strings messages = log.Messages();
  const Strings tags = log.Tags();
  const std::vector<uint32_t> levels = log.Levels();
  // The three lists run in parallel: index i is the same log entry in each.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (tags[i] == "Z.Util.ClientID" && levels[i] == 1) errors.push_back(messages[i]);
  }
  return errors;
}

// Writes zclient.db as a store would hold a machine id of these bytes.
void StoreMachineId(const std::string& path, const std::string& bytes) {
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  ASSERT_EQ(store->OpenWithWriter(path.c_str(), nullptr, true), 0u);
  ASSERT_EQ(store->Set("general", -1, "machine_id", -1, bytes.data(), bytes.size()), 0u);
  ASSERT_EQ(store->Close(), 0u);
  store->Release();
}

class ClientIDTest : public ::testing::Test {
 protected:
  ClientIDTest() { Z::DBSQLite::RegHelper::Instance(); }
  // Runs even when an ASSERT ends a test early, so a fault or a boot time set there does not reach
  // the next test.
  ~ClientIDTest() override {
    Platform::CallFaults::Reset();
    Platform::Emu::SetBootFileTime(0);
  }

  ZTest::TempRegistry registry_;
  TestSupport::TempFolder folder_;
  // Built from folder_, so it must stay declared after it.
  const std::string path_ = folder_ / "zclient.db";
};

TEST_F(ClientIDTest, IsMadeByClassIdAndIsEmptyBeforeItStarts) {
  ZTest::LogCapture log;
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Util.ClientID");
  ASSERT_NE(object, nullptr);
  Z::InterfaceList ids;
  object->EnumInterfaces(&ids);
  ASSERT_EQ(ids.Count(), 2u);
  const char* id = nullptr;
  ids.Get(0, &id);
  EXPECT_STREQ(id, "Z.IPlugin");
  ids.Get(1, &id);
  EXPECT_STREQ(id, "Z.Util.IClientID");

  auto* client = Z::QueryInterface<Z::Util::IClientID>(object);
  ASSERT_NE(client, nullptr);
  EXPECT_STREQ(client->GetMachineIDString(), "");
  EXPECT_STREQ(client->GetSessionIDString(), "");
  // The byte buffers can be read before the start: 16 zero bytes show as 32 digits and 24 as 48.
  EXPECT_EQ(Hex(client->GetMachineID(), 16), std::string(32, '0'));
  EXPECT_EQ(Hex(client->GetSessionID(), 24), std::string(48, '0'));
  EXPECT_EQ(client->GetBootTime(), 0u);
  EXPECT_EQ(client->GetMachineIDSize(), 16u);
  EXPECT_EQ(client->GetSessionIDSize(), 24u);
  // The query added a reference of its own. Once it is returned, the next Release drops the last
  // one and answers 0, and the destructor's message is in the log by the time it is checked.
  client->Release();
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(log.Messages(), (Strings{"ClientID::ClientID", "ClientID::~ClientID"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(log.Tags(), (Strings{"Z.Util.ClientID", "Z.Util.ClientID"}));
}

// The first start makes a version-4 UUID and keeps it; a new object on the same file finds it.
TEST_F(ClientIDTest, TheFirstStartMakesTheMachineIdAndLaterStartsFindIt) {
  std::string machine;
  {
    Host host(folder_.Path().string());
    ASSERT_EQ(host.Client().Start(), 0u);
    machine = host.Client().GetMachineIDString();
    ASSERT_EQ(machine.size(), 32u);
    EXPECT_TRUE(IsUpperHex(machine)) << machine;
    // The third field of a UUID is little-endian in memory, so its high byte is byte 7 and the
    // version is digit 14 here, not digit 12 as in the usual written form. Byte 8 starts with the
    // bits 10, so digit 16 can be 8, 9, A or B.
    EXPECT_EQ(machine[14], '4') << machine;
    EXPECT_NE(std::string("89AB").find(machine[16]), std::string::npos) << machine;
    EXPECT_EQ(Hex(host.Client().GetMachineID(), 16), machine);
    // Started, the store holds the file: no one else opens it.
    EXPECT_EQ(Peek(path_).Integer("SELECT COUNT(*) FROM [groups];"), -1);
    // Started again, it lets go of the first store.
    ASSERT_EQ(host.Client().Start(), 0u);
    EXPECT_EQ(host.Client().GetMachineIDString(), machine);
    EXPECT_EQ(host.Client().Stop(), 0u);
    // One Stop after two Starts must free the file. A first store left open by the second Start
    // would show up here as -1 again.
    EXPECT_EQ(Peek(path_).Integer("SELECT COUNT(*) FROM [groups];"), 1);
    EXPECT_EQ(host.Client().GetMachineIDString(), machine);
  }
  {
    // The block closes this reader before the next Host opens the file.
    Peek peek(path_);
    // The keys are kept with their closing zero byte: "general" has seven letters and takes eight
    // bytes.
    EXPECT_EQ(peek.Texts("SELECT hex([key]) FROM [groups];"), Strings{"67656E6572616C00"});
    EXPECT_EQ(peek.Texts("SELECT hex([key]) || ' ' || [type] || ' ' || [aggregate] FROM [entries];"),
              Strings{"6D616368696E655F696400 15 0"});
    EXPECT_EQ(peek.Texts("SELECT hex([value]) FROM [blobvals];"), Strings{machine});
  }
  Host again(folder_.Path().string());
  ASSERT_EQ(again.Client().Start(), 0u);
  EXPECT_EQ(again.Client().GetMachineIDString(), machine);
}

// The session id is the machine id and the boot time, which holds until the next boot.
TEST_F(ClientIDTest, TheSessionIdJoinsTheMachineIdAndTheBootTime) {
  Host host(folder_.Path().string());
  ASSERT_EQ(host.Client().Start(), 0u);
  const std::string machine = host.Client().GetMachineIDString();
  const uint64_t boot = host.Client().GetBootTime();
  EXPECT_EQ(boot, EmulatedBootTime());
  EXPECT_GT(boot, 0u);
  const std::string session = host.Client().GetSessionIDString();
  EXPECT_EQ(session, machine + BootText(boot));
  EXPECT_EQ(Hex(host.Client().GetSessionID(), 24), session);
  // Frees the file for the next Host. This object lives on to the end of the test, where its
  // destructor stops it again.
  ASSERT_EQ(host.Client().Stop(), 0u);

  Host sameBoot(folder_.Path().string());
  ASSERT_EQ(sameBoot.Client().Start(), 0u);
  EXPECT_EQ(sameBoot.Client().GetSessionIDString(), session);
  ASSERT_EQ(sameBoot.Client().Stop(), 0u);

  // 1 ms after 1970 reads as the eight bytes 01 00 ... 00.
  Platform::Emu::SetBootFileTime((kMillisecondsFrom1601To1970 + 1) * 10000);
  Host rebooted(folder_.Path().string());
  ASSERT_EQ(rebooted.Client().Start(), 0u);
  EXPECT_EQ(rebooted.Client().GetBootTime(), 1u);
  EXPECT_EQ(rebooted.Client().GetMachineIDString(), machine);
  EXPECT_EQ(std::string(rebooted.Client().GetSessionIDString()), machine + "0100000000000000");
}

// A stored id of any length but zero is the machine id as it is; a file that is damaged or
// holds an empty id gives a new one.
TEST_F(ClientIDTest, AStoredMachineIdIsTakenAsItIs) {
  const std::string twenty = "0123456789abcdefghij";
  struct Case {
    const char* what;
    std::string stored;  // empty: the file holds garbage
    bool keep;
  };
  const Case cases[] = {
      {"twenty bytes", twenty, true},
      {"sixteen bytes", twenty.substr(0, 16), true},
      {"three bytes", "abc", true},
      {"zero bytes", std::string(), false},
      {"damaged file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempFolder folder;
    const std::string path = folder / "zclient.db";
    // Two cases have an empty stored value, so the label decides between a garbage file and a
    // proper store that holds an empty id.
    if (std::string(c.what) == "damaged file") {
      folder.Write("zclient.db", std::string(50000, 'x'));
    } else {
      StoreMachineId(path, c.stored);
    }
    Host host(folder.Path().string());
    ASSERT_EQ(host.Client().Start(), 0u);
    const std::string machine = host.Client().GetMachineIDString();
    const std::string session = host.Client().GetSessionIDString();
    if (c.keep) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(c.stored.data());
      EXPECT_EQ(machine, Hex(bytes, c.stored.size()));
      // The text form keeps the whole stored id, while the byte form is fixed at 16: longer ids
      // are cut and shorter ones filled with zeros. "abc" reads as "616263" in text and as 61 62
      // 63 followed by 13 zero bytes.
      std::string first16 = c.stored.substr(0, 16);
      first16.resize(16, '\0');
      EXPECT_EQ(Hex(host.Client().GetMachineID(), 16), Hex(reinterpret_cast<const uint8_t*>(first16.data()), 16));
      // The session text follows the full id, so its length varies: three bytes give 6 + 16 = 22
      // digits and twenty give 40 + 16 = 56.
      EXPECT_EQ(session, machine + BootText(host.Client().GetBootTime()));
      EXPECT_EQ(Hex(host.Client().GetSessionID(), 16), Hex(host.Client().GetMachineID(), 16));
    } else {
      EXPECT_EQ(machine.size(), 32u);
      EXPECT_EQ(session.size(), 48u);
      ASSERT_EQ(host.Client().Stop(), 0u);
      // Exactly one row is expected, so the new id has to take the place of the empty or damaged
      // one and not sit beside it.
      EXPECT_EQ(Peek(path).Texts("SELECT hex([value]) FROM [blobvals];"), Strings{machine});
    }
  }
}

// Every failure of the start is logged and leaves the store closed; an unknown boot time is no
// failure.
TEST_F(ClientIDTest, FailuresAreLoggedAndLeaveTheStoreClosed) {
  struct Case {
    const char* what;
    // Runs once the case's folder exists and before the Host is made, so it can prepare the file
    // or set a fault.
    void (*arrange)(const std::string& path);
    const char* folder;  // null: the test's own
    uint32_t status;
    Strings errors;
  };
  const Case cases[] = {
      {"no UUID",
       [](const std::string&) { Platform::CallFaults::Fail("UuidCreate", Platform::kRpcSUuidNoAddress); },
       nullptr, 23, {"Failed to generate machine id!", "Failed to setup machine id"}},
      {"the new id cannot be kept",
       [](const std::string& path) {
         // Storing an empty id first creates the tables. The row is then deleted and a trigger
         // refuses any insert, so the start can make a new id but not save it. The reader closes
         // when the function returns, before the Host opens the file.
         StoreMachineId(path, "");
         Peek peek(path);
         sqlite3_exec(peek.Handle(),
                      "DELETE FROM [blobvals]; CREATE TRIGGER [refuse] BEFORE INSERT ON [blobvals] BEGIN SELECT "
                      "RAISE(ABORT, 'refused'); END;",
                      nullptr, nullptr, nullptr);
       },
       nullptr, 23, {"Failed to setup machine id"}},
      {"no such folder", [](const std::string&) {}, "/nonexistent-zsdk-folder", 23,
       {"Failed to open '/nonexistent-zsdk-folder/zclient.db'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case depends on this folder being absent.
    ASSERT_EQ(std::filesystem::exists("/nonexistent-zsdk-folder"), false);
    TestSupport::TempFolder folder;
    const std::string path = folder / "zclient.db";
    c.arrange(path);
    ZTest::LogCapture log;
    Host host(c.folder != nullptr ? c.folder : folder.Path().string());
    EXPECT_EQ(host.Client().Start(), c.status);
    EXPECT_EQ(Errors(log), c.errors);
    Platform::CallFaults::Reset();
    if (c.folder == nullptr) {
      // A count of 0 shows two things: no id was saved, and the file is free, since a store still
      // open would give -1. That is why the check runs while the Host is alive.
      EXPECT_EQ(Peek(path).Integer("SELECT COUNT(*) FROM [blobvals];"), 0);
    }
  }
}

TEST_F(ClientIDTest, WithoutTheSystemProcessTheBootTimeIsZero) {
  for (const char* call : {"OpenProcess", "GetProcessTimes"}) {
    SCOPED_TRACE(call);
    Platform::CallFaults::Fail(call, 5);
    ZTest::LogCapture log;
    Host host(folder_.Path().string());
    ASSERT_EQ(host.Client().Start(), 0u);
    // Shows that the start really reached the failing call. The second round expects 1 as well, so
    // it relies on the Reset that ends the first.
    EXPECT_EQ(Platform::CallFaults::Injected(), 1u);
    EXPECT_EQ(host.Client().GetBootTime(), 0u);
    EXPECT_EQ(std::string(host.Client().GetSessionIDString()),
              std::string(host.Client().GetMachineIDString()) + std::string(16, '0'));
    EXPECT_EQ(Errors(log), Strings{});
    Platform::CallFaults::Reset();
  }
}

TEST_F(ClientIDTest, AStoreThatCannotBeMadeFailsTheStart) {
  Host host(folder_.Path().string());
  ZTest::LogCapture log;
  const Platform::HANDLE objectHeap = Z::ZMem::Heap(Z::ZMem::kObjMgr).heap;
  // The Host was built before this, so its own objects exist. Only allocations from the object
  // heap fail, and other heaps work as usual.
  Platform::HeapFaults::FailAllocationsWhen([objectHeap](Platform::HANDLE heap, size_t) { return heap == objectHeap; });
  const uint32_t status = host.Client().Start();
  // Lifted straight after the start, before the checks and the Host's destructor run.
  Platform::HeapFaults::Reset();
  EXPECT_EQ(status, 22u);
  EXPECT_EQ(Errors(log), Strings{"Failed to create client db"});
  EXPECT_FALSE(folder_.Exists("zclient.db"));
}

// Abort stops it as Stop does.
TEST_F(ClientIDTest, AbortClosesTheStore) {
  Host host(folder_.Path().string());
  ASSERT_EQ(host.Client().Start(), 0u);
  const std::string machine = host.Client().GetMachineIDString();
  EXPECT_EQ(host.Client().Abort(23, "Z.Test.Other", 2), 0u);
  EXPECT_EQ(Peek(path_).Texts("SELECT hex([value]) FROM [blobvals];"), Strings{machine});
  EXPECT_EQ(host.Client().GetMachineIDString(), machine);
  // The list makes the four calls in the order written before the loop checks any answer. They
  // come after an abort, and each must still answer 0.
  for (uint32_t phase : {host.Client().PreStart(), host.Client().PostStart(), host.Client().PreStop(),
                         host.Client().PostStop()}) {
    EXPECT_EQ(phase, 0u);
  }
}

// --- Through the SDK, as a host reaches it ---

// The kit's default list with the writer and the identity as they are and stand-ins for every
// other class, whose starts need services these tests do not give.
class StandIn final : public TestSupport::QuietPlugin<StandIn> {
 public:
  static constexpr const char* kClassId = "Z.Test.StandIn";
};

// Changes the class registry of the whole process, so it is called only in child processes, and
// before the SDK starts.
void StandInForOtherDefaults() {
  Z::SDK::SDK::EntryList list;
  Z::SDK::SDK::BuildStartList(nullptr, 0, nullptr, list);
  for (const Z::SDK::PluginEntry& entry : list) {
    const std::string_view name = entry.name;
    if (name == "Z.DBSQLite.DBAsyncMgr" || name == "Z.Util.ClientID") continue;
    Z::SDK::RegisterClass(entry.name, &StandIn::Factory);
  }
}

// Starts the SDK over the default list with the data folder given; the start's status.
uint32_t StartDefaults(Z::SDK::ISDK* sdk, const std::u16string& folder) {
  // The options only point at the folder's characters, so the string has to outlive the call to
  // Start.
  const Z::SDK::StartOptions options{Z::SDK::kNoDriver | Z::SDK::kUsePath, folder.c_str()};
  return sdk->Start(nullptr, 0, &options);
}

// Runs in a child, which may change the class registry: empty once all is well.
std::string SDKAnswersFromThePlugin(const std::string& folder) {
  StandInForOtherDefaults();
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  std::string problems;
  // Adds a line and carries on, so one run reports every mismatch. Only a failed first start
  // returns at once, since the later checks need its ids.
  auto check = [&problems](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  check(std::string(sdk->GetSessionIDString()).empty() && sdk->GetBootTime() == 0, "identity before the start");
  if (const uint32_t status = StartDefaults(sdk, TestSupport::Wide(folder)); status != 0) {
    return "the start answered " + std::to_string(status);
  }
  const std::string machine = sdk->GetMachineIDString();
  const std::string session = sdk->GetSessionIDString();
  check(machine.size() == 32 && IsUpperHex(machine), "machine id " + machine);
  check(sdk->GetBootTime() == EmulatedBootTime(), "boot time " + std::to_string(sdk->GetBootTime()));
  check(session == machine + BootText(sdk->GetBootTime()), "session id " + session);
  check(sdk->GetMachineIDSize() == 16 && sdk->GetSessionIDSize() == 24, "sizes");
  check(Hex(sdk->GetMachineID(), 16) == machine && Hex(sdk->GetSessionID(), 24) == session, "bytes");
  check(sdk->Stop() == 0, "stop");
  // The second start uses the same folder under the same boot time, so both the machine id and the
  // session id must come back unchanged.
  check(StartDefaults(sdk, TestSupport::Wide(folder)) == 0, "restart");
  check(sdk->GetMachineIDString() == machine && sdk->GetSessionIDString() == session, "ids after a restart");
  sdk->Stop();
  sdk->Release();
  return problems;
}

// Children are forked where the test stands, so that they see the test's folder.
class ClientIDThroughTheSDK : public ::testing::Test {
 protected:
  // The "fast" style forks from the current point. The "threadsafe" style would run the test again
  // from its beginning in a new process, with a different temporary folder. The old setting is put
  // back afterwards because the flag is global.
  ClientIDThroughTheSDK() : style_(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "fast"); }
  ~ClientIDThroughTheSDK() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(ClientIDThroughTheSDK, TheSDKAnswersWithThePluginsIdsOnceStarted) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  EXPECT_ISOLATED([&] { return SDKAnswersFromThePlugin(folder.Path().string()); });
}

// The id is in the file, so a new process finds the one the first made.
TEST_F(ClientIDThroughTheSDK, TheMachineIdSurvivesANewProcess) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  EXPECT_ISOLATED([&] { return SDKAnswersFromThePlugin(folder.Path().string()); });
  std::string machine;
  {
    // Memory changed in the child never reaches the parent, so the id is read from the file. The
    // block closes the reader before the second child opens the store.
    Peek peek(folder / "zclient.db");
    const Strings stored = peek.Texts("SELECT hex([value]) FROM [blobvals];");
    ASSERT_EQ(stored.size(), 1u);
    machine = stored[0];
  }
  EXPECT_ISOLATED([&]() -> std::string {
    StandInForOtherDefaults();
    Z::SDK::ISDK* sdk = ZTest::GetSDK();
    const uint32_t status = StartDefaults(sdk, TestSupport::Wide(folder.Path().string()));
    const std::string found = sdk->GetMachineIDString();
    sdk->Stop();
    sdk->Release();
    // Checked after Stop and Release, so the SDK is shut down whether or not the start worked.
    if (status != 0) return "the start answered " + std::to_string(status);
    return found == machine ? "" : "the new process found " + found + ", not " + machine;
  });
}

}  // namespace
