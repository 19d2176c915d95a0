/*
 * Exercises the library's function table against an emulated driver, checking both the error code
 * a caller gets and the requests the driver saw. A test usually takes a user of the control side
 * with Start(), arranges an answer or failure in the emulator, calls an entry and then reads the
 * recorded commands back. Requests made without a control user are refused, so that start has to
 * come first and be matched by Stop(). The volume and file handle tests run on the emulated
 * namespace only and are left out on Windows.
 */
#include "hub/PortLibrary.h"

#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <string>
#include <vector>

#include "hub/IQB.h"
#include "hub/PortClientState.h"
#include "platform/CallFaults.h"
#include "platform/FilterManager.h"
#include "tests/support/DriverScope.h"
#include "tests/support/TempFolder.h"
#if !defined(_WIN32)
#  include "platform/emu/HandleTable.h"
#  include "platform/emu/ProcessToken.h"
#  include "platform/emu/SystemModules.h"
#  include "platform/emu/Volumes.h"
#endif

namespace {

using Platform::Emu::DriverEmulator;
using Platform::Emu::DriverPort;
using Z::QB::kServiceControl;
using Z::QB::PortLibrary;

// Asked of the emulated process token after a control start, to show that the start enabled this
// privilege before loading the driver.
constexpr uint32_t kLoadDriverPrivilege = 10;

// The call's parentheses keep the commas of a braced list together, which a bare list inside an
// EXPECT_EQ would not, and both sides then compare as vectors.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }

// Copies the value's bytes as they lie in memory, so T must be trivially copyable and the result
// follows the machine's byte order: uint64_t{5} gives 5 and seven zeros on a little-endian one.
template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

class PortLibraryTest : public ::testing::Test {
 protected:
  // Declared first because the two members below are initialised from it, and members are built in
  // declaration order. GoogleTest makes a new fixture object for each test, so each has its own
  // scope.
  TestSupport::DriverScope scope;
  const PortLibrary* ports = scope.Ports();
  DriverEmulator& driver = scope.Driver();

  // Takes one user of the control side, which Stop() gives back. A failed assertion here leaves
  // only this helper; the calling test runs on.
  void Start() { ASSERT_EQ(ports->Init(kServiceControl), 0u); }
  void Stop() { ports->Uninit(kServiceControl); }
  // The requests the driver saw with that command.
  std::vector<DriverEmulator::Command> CommandsFor(uint32_t command) const {
    // Collects copies in the order the driver recorded them, so a result already taken does not
    // grow with later requests.
    std::vector<DriverEmulator::Command> found;
    for (const auto& entry : driver.Commands()) {
      if (entry.command == command) found.push_back(entry);
    }
    return found;
  }
};

TEST_F(PortLibraryTest, ModuleEntryHandsOutTheTable) {
  // A null place for the table is refused with 87. The allocation entries below are used without a
  // Start(): they do not depend on the control side.
  EXPECT_EQ(Z::QB::module_init(nullptr), 87u);
  const PortLibrary* table = nullptr;
  ASSERT_EQ(Z::QB::module_init(&table), 0u);
  EXPECT_EQ(table, ports);
  EXPECT_EQ(table->Tag, 112u);
  EXPECT_EQ(table->Version, 1u);
  void* block = table->Alloc(64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(table->Free(block), 0u);
  // Unlike the C library's free, a null block is an error here and not a silent success.
  EXPECT_EQ(table->Free(nullptr), 87u);
}

TEST_F(PortLibraryTest, EveryRequestNeedsTheControlSide) {
  uint64_t value = 0;
  uint8_t out[8] = {};
  uint64_t id[2] = {};
  uint8_t answer[32] = {};
  char16_t* name = nullptr;
  char16_t dos[8] = {};
  uint8_t request[24] = {};
  // A lambda, so that the same eleven calls can be made in both idle states: before a first start
  // and after the last stop.
  const auto requests = [&] {
    return std::vector<uint32_t>{
        ports->GetOption(70, &value),
        ports->SetOption(70, 1),
        ports->SendData(8220, out, sizeof out),
        ports->QueryDriverInfo(1, nullptr, 0, out, sizeof out),
        ports->GetScanObjectHandle(id, 0, 0, answer),
        ports->ReleaseScanObjectHandle(0, 0, answer),
        ports->QueryScanObjectName(id, &name),
        ports->SendFileHandle(u"C:\\a.txt", 0, 1),
        ports->GetDosName(u"\\Device\\HarddiskVolume3", dos, 8),
        ports->SetCallback(1, nullptr, nullptr),
        ports->QuerySetDriverInfo(8216, request, sizeof request, out, sizeof out),
    };
  };
  EXPECT_EQ(requests(), std::vector<uint32_t>(11, 21u)) << "before the first Init(0)";
  Start();
  Stop();
  EXPECT_EQ(requests(), std::vector<uint32_t>(11, 21u)) << "after the last Uninit(0)";
  // The refusals happen inside the library, and the start and stop between them sent no command
  // either, so the list is still empty.
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(PortLibraryTest, UnknownKindsChangeNothing) {
  EXPECT_EQ(ports->Init(5), 1616u);
  ports->Uninit(5);
  EXPECT_FALSE(driver.Loaded());
  Start();
  // An unknown kind must not take a user away from the running control side; the local option read
  // below still succeeds only if the side is up.
  ports->Uninit(5);
  uint64_t value = 0;
  EXPECT_EQ(ports->GetOption(Z::QB::kLocalLowWorkers, &value), 0u);
  Stop();
}

// The control start loads the driver with the privilege enabled and connects its control port;
// the port closes only when every Init(0) has had its Uninit(0).
TEST_F(PortLibraryTest, ControlSideCountsItsUsers) {
  Start();
  EXPECT_TRUE(driver.Loaded());
#if !defined(_WIN32)
  EXPECT_TRUE(Platform::Emu::ProcessToken::Instance().IsEnabled(kLoadDriverPrivilege));
#endif
  EXPECT_EQ(driver.Connections(DriverPort::Control), 1u);
  Start();
  EXPECT_EQ(driver.Connections(DriverPort::Control), 1u) << "a second start only counts";
  Stop();
  EXPECT_EQ(driver.Connections(DriverPort::Control), 1u);
  Stop();
  EXPECT_EQ(driver.Connections(DriverPort::Control), 0u);
  Stop();  // one too many changes nothing
  // The count has run 1, 2, 1, 0 and stayed at 0 through the extra stop. Had that gone below zero,
  // this start would not be the one that brings it to 1.
  Start();
  EXPECT_EQ(driver.Connections(DriverPort::Control), 1u) << "started again from idle";
  Stop();
}

TEST_F(PortLibraryTest, DriverAlreadyRunningIsNoFailure) {
  // The start's own attempt to load then meets a loaded driver, which it must take as success and
  // go on to connect the port.
  driver.Load();
  Start();
  EXPECT_EQ(driver.Connections(DriverPort::Control), 1u);
  Stop();
}

// Each step of the control start that fails gives its own error, leaves the control side idle,
// and takes the caller's count back: one later Init/Uninit pair opens and closes the port.
TEST_F(PortLibraryTest, FailedStartsLeaveNoUser) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint32_t expected;
  };
  // The driver's failures are HRESULTs, and the two steps report them differently: a load failure
  // comes back whole, even 0x80070005 which wraps a Win32 code, while the same value from the
  // connect is reduced to its low part, 5.
  const std::vector<Case> cases = {
      {"token", [] { Platform::CallFaults::Fail("OpenProcessToken", 5); }, 5},
      {"privilege name", [] { Platform::CallFaults::Fail("LookupPrivilegeValueW", 1313); }, 1313},
      {"privilege", [] { Platform::CallFaults::Fail("AdjustTokenPrivileges", 1300); }, 1300},
      {"load, untranslated", [&] { driver.FailLoad(static_cast<int32_t>(0x80070005u)); }, 0x80070005u},
      {"load, other facility", [&] { driver.FailLoad(static_cast<int32_t>(0x801F0001u)); }, 0x801F0001u},
      {"connect, translated", [&] { driver.FailConnect(DriverPort::Control, static_cast<int32_t>(0x80070005u)); }, 5},
#if !defined(_WIN32)
      {"ntdll", [] { Platform::Emu::SystemModules::Instance().RemoveProcedure(u"ntdll.dll", "NtClose"); }, 127},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(ports->Init(kServiceControl), c.expected);
#if !defined(_WIN32)
    // The removed procedure stays away until it is restored; without this the Start() below would
    // fail as well.
    Platform::Emu::SystemModules::Instance().Restore();
#endif
    // A local option needs no request to the driver, so its result shows the state alone: 21 while
    // idle, 0 while running.
    uint64_t value = 0;
    EXPECT_EQ(ports->GetOption(Z::QB::kLocalLowWorkers, &value), 21u) << "idle after the failure";
    EXPECT_EQ(driver.Connections(DriverPort::Control), 0u);
    // If the failed start had kept its user, this pair would take the count from 1 to 2 and back
    // to 1, and the port would still be open at the check below.
    Start();
    Stop();
    EXPECT_EQ(driver.Connections(DriverPort::Control), 0u) << "the failed start kept a user";
  }
}

// A request still running when the last Uninit(0) comes completes the stop itself.
TEST_F(PortLibraryTest, RequestOutlivingTheLastUninitStopsTheControlSide) {
  Start();
  bool connectedDuring = false;
  // QueryDriverInfo(1) below sends this command, so the hook runs with that request under way.
  // Uninit has to return while the request is still open, because the port is looked at right
  // after it, within the same hook.
  driver.SetCommandHook(Z::QB::kCommandDriverVersion, [&] {
    ports->Uninit(kServiceControl);
    connectedDuring = driver.Connections(DriverPort::Control) == 1;
  });
  uint8_t version[8] = {};
  EXPECT_EQ(ports->QueryDriverInfo(1, nullptr, 0, version, sizeof version), 0u);
  EXPECT_TRUE(connectedDuring) << "the running request keeps the port";
  EXPECT_EQ(driver.Connections(DriverPort::Control), 0u) << "the request's end closed it";
  uint64_t value = 0;
  EXPECT_EQ(ports->GetOption(Z::QB::kLocalLowWorkers, &value), 21u);
  Start();  // and the state is idle again, not stuck in a transition
  Stop();
}

TEST_F(PortLibraryTest, WorkerNumbersFollowTheProcessors) {
  // The expected numbers fit twice the processors plus 2, held between 8 and 64: 3 gives 8, 4
  // gives 10, 20 gives 42, 31 gives exactly 64, and 40 would give 82 but stays at 64.
  const struct {
    uint32_t processors;
    uint64_t workers;
  } cases[] = {{1, 8}, {2, 8}, {3, 8}, {4, 10}, {20, 42}, {31, 64}, {40, 64}};
  for (const auto& c : cases) {
    Platform::TestHooks::OverrideActiveProcessors(c.processors);
    Start();
    uint64_t value = 0;
    EXPECT_EQ(ports->GetOption(Z::QB::kLocalNormalWorkers, &value), 0u);
    EXPECT_EQ(value, c.workers) << c.processors << " processors";
    Stop();
  }
}

TEST_F(PortLibraryTest, OptionsGoToTheDriverUnlessLocal) {
  Start();
  // Starts at a value no check expects, so the 2 below must have been written by the call.
  uint64_t value = 99;
  EXPECT_EQ(ports->GetOption(Z::QB::kLocalLowWorkers, &value), 0u);
  EXPECT_EQ(value, 2u);
  // Local numbers that cannot be read give 87, and a local number that cannot be set gives 1413.
  EXPECT_EQ(ports->GetOption(Z::QB::kLocalFirst, &value), 87u);
  EXPECT_EQ(ports->GetOption(30000, &value), 87u);
  EXPECT_EQ(ports->SetOption(24581, 1), 1413u);
  EXPECT_TRUE(driver.Commands().empty()) << "local numbers never leave the library";

  driver.SetOption(70, 0x1122334455667788);
  EXPECT_EQ(ports->GetOption(70, &value), 0u);
  EXPECT_EQ(value, 0x1122334455667788u);
  EXPECT_EQ(ports->SetOption(71, 5), 0u);
  EXPECT_EQ(driver.Option(71), 5u);
  const auto reads = CommandsFor(70);
  ASSERT_EQ(reads.size(), 1u);
  // A read sends the 16-byte request header alone and makes room for the header plus the 8-byte
  // value, 24 in all.
  EXPECT_EQ(reads[0].inSize, 16u);
  EXPECT_EQ(reads[0].outSize, 24u);
  const auto writes = CommandsFor(71);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].payload, BytesOf(uint64_t{5}));

  driver.FailCommand(70, static_cast<int32_t>(0x80070005u));
  // Set to something other than 0 first, so the check can tell that the library cleared it.
  value = 7;
  EXPECT_EQ(ports->GetOption(70, &value), 5u);
  EXPECT_EQ(value, 0u) << "a failed read leaves 0";
  Stop();
}

TEST_F(PortLibraryTest, SendDataSendsOnlyItsCommand) {
  Start();
  const uint8_t names[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(ports->SendData(8221, names, sizeof names), 0u);
  // Any number but 8220 tried here is refused before the driver sees it, a local one included.
  EXPECT_EQ(ports->SendData(Z::QB::kLocalDisconnect, names, sizeof names), 1413u);
  EXPECT_TRUE(driver.Commands().empty());
  EXPECT_EQ(ports->SendData(8220, names, sizeof names), 0u);
  EXPECT_EQ(driver.SentData(), Bytes({1, 2, 3, 4, 5}));
  ASSERT_EQ(CommandsFor(8220).size(), 1u);
  // Five bytes of data travel with 20 bytes of framing, four more than the 16-byte header that an
  // option read sends.
  EXPECT_EQ(CommandsFor(8220)[0].inSize, 25u);
  Stop();
}

TEST_F(PortLibraryTest, QueryDriverInfoCopiesWhatCameBack) {
  Start();
  uint32_t words[2] = {};
  // Answered by the library itself with the two words that also open its request headers, as the
  // QuerySetDriverInfo test reads them back. They take 8 bytes: a buffer of 4 gives 1816, a null
  // one 87.
  EXPECT_EQ(ports->QueryDriverInfo(Z::QB::kLocalRequestHeader, nullptr, 0, words, 8), 0u);
  EXPECT_EQ(words[0], 208u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(ports->QueryDriverInfo(Z::QB::kLocalRequestHeader, nullptr, 0, words, 4), 1816u);
  EXPECT_EQ(ports->QueryDriverInfo(Z::QB::kLocalRequestHeader, nullptr, 0, nullptr, 8), 87u);
  EXPECT_EQ(ports->QueryDriverInfo(24600, nullptr, 0, words, 8), 1413u);

  driver.SetVersion(2, 5);
  uint32_t version[2] = {};
  EXPECT_EQ(ports->QueryDriverInfo(1, nullptr, 0, version, sizeof version), 0u);
  // The driver's second number comes first in the answer, so SetVersion(2, 5) reads back as 5, 2.
  EXPECT_EQ(version[0], 5u);
  EXPECT_EQ(version[1], 2u);

  // More data: what fits is copied, so the caller reads the size hint.
  driver.SetAnswer(150, Bytes({0x40, 0x9C, 0, 0, 3, 0, 0, 0, 9, 9, 9, 9}), 1);
  // The answer has 12 bytes and this has room for 8: the call reports 234, the first 8 are still
  // copied and the four nines are dropped.
  uint8_t list[8] = {};
  EXPECT_EQ(ports->QueryDriverInfo(150, nullptr, 0, list, sizeof list), 234u);
  EXPECT_EQ(std::vector<uint8_t>(list, list + 8), Bytes({0x40, 0x9C, 0, 0, 3, 0, 0, 0}));

  // An answer of the header alone copies nothing.
  driver.SetAnswer(159, {}, 1);
  uint8_t untouched[4] = {7, 7, 7, 7};
  EXPECT_EQ(ports->QueryDriverInfo(159, nullptr, 0, untouched, sizeof untouched), 0u);
  EXPECT_EQ(std::vector<uint8_t>(untouched, untouched + 4), Bytes({7, 7, 7, 7}));

  const uint8_t in[3] = {1, 2, 3};
  // The failure reaches the caller as the low part of the HRESULT, 0x32 or 50, and the request
  // with its input has still gone out.
  driver.FailCommand(160, static_cast<int32_t>(0x80070032u));
  EXPECT_EQ(ports->QueryDriverInfo(160, in, sizeof in, untouched, sizeof untouched), 50u);
  ASSERT_EQ(CommandsFor(160).size(), 1u);
  EXPECT_EQ(CommandsFor(160)[0].payload, Bytes({1, 2, 3}));
  EXPECT_EQ(CommandsFor(160)[0].outSize, 20u) << "the reply buffer is the answer plus its header";
  Stop();
}

TEST_F(PortLibraryTest, QuerySetDriverInfoSendsTheCallersBuffer) {
  Start();
  uint32_t words[2] = {};
  EXPECT_EQ(ports->QuerySetDriverInfo(Z::QB::kLocalRequestHeader, nullptr, 0, words, 8), 0u);
  EXPECT_EQ(words[0], 208u);
  EXPECT_EQ(ports->QuerySetDriverInfo(24600, nullptr, 0, nullptr, 0), 0u) << "other local numbers do nothing";

  // The first 16 bytes are room for the header, which the library writes itself, so the caller's
  // own fields start at offset 16.
  uint8_t request[40] = {};
  const uint32_t pid = 1234, key = 0xABCD;
  std::memcpy(request + 16, &pid, 4);
  std::memcpy(request + 36, &key, 4);
  uint8_t reply[20] = {};
  EXPECT_EQ(ports->QuerySetDriverInfo(8223, request, sizeof request, reply, sizeof reply), 0u);
  // The call changed the caller's buffer in place: after the two fixed words come the whole
  // request's size, 40, and the command.
  uint32_t header[4];
  std::memcpy(header, request, sizeof header);
  EXPECT_EQ(header[0], 208u);
  EXPECT_EQ(header[1], 1u);
  EXPECT_EQ(header[2], 40u);
  EXPECT_EQ(header[3], 8223u);
  uint32_t missing = 0;
  std::memcpy(&missing, reply + 16, 4);
  EXPECT_EQ(missing, 1u) << "the driver holds no block with that key; the answer keeps its header";
  // Eight bytes cannot hold the 16-byte header, so the request is refused instead of being written
  // past its end.
  EXPECT_EQ(ports->QuerySetDriverInfo(8223, request, 8, reply, sizeof reply), 87u);
  Stop();
}

class ScanObjectNameTest : public PortLibraryTest {
 protected:
  static constexpr uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The id as the entries take it, two u64 words.
  struct Id {
    // Copying bytes keeps the id identical to kId, the form given to the emulator, whatever values
    // the two words then have.
    Id() { std::memcpy(words, kId, 16); }
    uint64_t words[2];
  };
};

TEST_F(ScanObjectNameTest, ShortAndLongNames) {
  const std::u16string shortName = u"\\Device\\HarddiskVolume3\\a.exe";
  const std::u16string longName(300, u'x');
  for (const std::u16string& expected : {shortName, longName}) {
    SCOPED_TRACE(expected.size());
    // Starts the record of commands afresh, so the count below covers this name alone.
    driver.Reset();
    Start();
    driver.AddScanObject(kId, expected);
    const Id id;
    char16_t* name = nullptr;
    ASSERT_EQ(ports->QueryScanObjectName(id.words, &name), 0u);
    EXPECT_EQ(std::u16string(name), expected);
    // The name is a block the library allocated; the caller owns it and gives it back through the
    // table.
    EXPECT_EQ(ports->Free(name), 0u);
    const auto requests = CommandsFor(4);
    // An answer is a 16-byte header, a 2-byte length and the name, and the first request has room
    // for 538 bytes. The short name needs 29 * 2 + 18 = 76 and fits; the long one needs 300 * 2 +
    // 18 = 618, so a second request of exactly that size follows.
    ASSERT_EQ(requests.size(), expected.size() * 2 + 18 > 538 ? 2u : 1u);
    EXPECT_EQ(requests[0].inSize, 40u);
    EXPECT_EQ(requests[0].outSize, 538u);
    if (requests.size() == 2) {
      EXPECT_EQ(requests[1].outSize, expected.size() * 2 + 18);
    }
    Stop();
  }
}

// The name's length must lie inside what the driver returned: a driver that claims more hands
// out no name.
TEST_F(ScanObjectNameTest, LengthBeyondTheAnswerIsRefused) {
  Start();
  const Id id;
  char16_t* name = nullptr;
  // The length says 200 bytes but only 4 follow it.
  driver.SetAnswer(4, Bytes({200, 0, 'a', 0, 'b', 0}), 1);
  EXPECT_EQ(ports->QueryScanObjectName(id.words, &name), 13u);
  EXPECT_EQ(name, nullptr);

  // "More data" with the name's length, then a second answer shorter than the length it claims.
  driver.AddScanObject(kId, std::u16string(400, u'y'));
  int requests = 0;
  driver.SetCommandHook(4, [&] {
    // 0x0320 is 800, the true length of 400 characters, yet only one character comes with it. The
    // length must therefore be checked again on the second answer, not just on the first.
    if (++requests == 2) driver.SetAnswer(4, Bytes({0x20, 0x03, 'a', 0}), 1);
  });
  EXPECT_EQ(ports->QueryScanObjectName(id.words, &name), 13u);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(name, nullptr);
  // Ends the hook before the next query, which would otherwise still count and could swap the
  // answer.
  driver.SetCommandHook(4, nullptr);

  driver.FailCommand(4, static_cast<int32_t>(0x80070002u));
  EXPECT_EQ(ports->QueryScanObjectName(id.words, &name), 2u);
  Stop();
}

TEST_F(ScanObjectNameTest, HandlesOutsideAWorkerAreNotKept) {
  Start();
  driver.AddScanObject(kId, u"x");
  const Id id;
  Z::QB::ScanObjectAnswer answer{};
  auto* bytes = reinterpret_cast<uint8_t*>(&answer);
  EXPECT_EQ(ports->GetScanObjectHandle(nullptr, 0, 0, bytes), 12u);
  EXPECT_EQ(ports->GetScanObjectHandle(id.words, 0, 0, nullptr), 12u);
  EXPECT_EQ(ports->ReleaseScanObjectHandle(0, 0, nullptr), 12u);
  ASSERT_EQ(ports->GetScanObjectHandle(id.words, 0, 0, bytes), 0u);
  EXPECT_NE(answer.Words[1], 0u);
  Z::QB::ScanObjectAnswer again{};
  ASSERT_EQ(ports->GetScanObjectHandle(id.words, 0, 0, reinterpret_cast<uint8_t*>(&again)), 0u);
  EXPECT_EQ(CommandsFor(8194).size(), 2u) << "without the scan service there is no slot to keep it in";
  // Nothing was kept, so there is nothing to release: 1168. The handles in Words[1] belong to the
  // caller, who closes both below.
  EXPECT_EQ(ports->ReleaseScanObjectHandle(0, 0, bytes), 1168u);
  EXPECT_EQ(Platform::CloseHandle(reinterpret_cast<Platform::HANDLE>(answer.Words[1])), true);
  EXPECT_EQ(Platform::CloseHandle(reinterpret_cast<Platform::HANDLE>(again.Words[1])), true);
  Stop();
}

// Over a volume of the emulated namespace; on Windows the files and the Filter Manager's
// volume names are the system's.
#if !defined(_WIN32)
class SendFileHandleTest : public PortLibraryTest {
 protected:
  void SetUp() override {
    folder.Write("notes.txt", "hello");
    Platform::Emu::VolumeConfig volume;
    volume.deviceName = u"\\Device\\HarddiskVolume9";
    volume.driveLetter = u'Q';
    volume.hostFolder = folder.Path().string();
    ASSERT_EQ(Platform::Emu::Volumes::Instance().Add(volume), 0u);
  }
  // The volumes are shared by the whole process, so the name must be free again for the next
  // test's Add. This runs before the folder member is destroyed.
  void TearDown() override { Platform::Emu::Volumes::Instance().Remove(u"\\Device\\HarddiskVolume9"); }

  TestSupport::TempFolder folder;
};

TEST_F(SendFileHandleTest, SendsAHandleTheDriverCanUse) {
  Start();
  // Counted after Start(), so handles the control side holds are already in it and only one left
  // over from sending would show.
  const size_t before = Platform::Emu::HandleTable::Instance().Count();
  EXPECT_EQ(ports->SendFileHandle(u"Q:\\notes.txt", 0, 7), 0u);
  EXPECT_EQ(ports->SendFileHandle(u"\\Device\\HarddiskVolume9\\notes.txt", 1, 8), 0u);
  const auto sent = driver.SentFileHandles();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, 7u);
  EXPECT_EQ(sent[1].second, 8u);
  EXPECT_EQ(Platform::Emu::HandleTable::Instance().Count(), before) << "the library closes its handle";
  ASSERT_EQ(CommandsFor(14).size(), 2u);
  EXPECT_EQ(CommandsFor(14)[0].inSize, 40u);
  Stop();
}

// A path that does not open sends nothing and says why, whichever road it took.
TEST_F(SendFileHandleTest, PathThatDoesNotOpenSendsNothing) {
  Start();
  // The code tells what was missing: 2 for the file, 3 for a folder on the way, and 123 for a name
  // that is not a device path.
  EXPECT_EQ(ports->SendFileHandle(u"Q:\\missing.txt", 0, 1), 2u);
  EXPECT_EQ(ports->SendFileHandle(u"\\Device\\HarddiskVolume9\\missing.txt", 1, 1), 2u);
  EXPECT_EQ(ports->SendFileHandle(u"\\Device\\HarddiskVolume9\\no\\such\\folder.txt", 1, 1), 3u);
  EXPECT_EQ(ports->SendFileHandle(u"relative.txt", 1, 1), 123u);
  EXPECT_TRUE(CommandsFor(14).empty());
  Stop();
}

TEST_F(SendFileHandleTest, DosNamesOfVolumes) {
  Start();
  char16_t dos[4] = {};
  EXPECT_EQ(ports->GetDosName(u"\\Device\\HarddiskVolume9", dos, 4), 0u);
  EXPECT_EQ(std::u16string(dos), u"Q:");
  // "Q:" needs three characters with its terminator, so a buffer of two is refused with 122.
  EXPECT_EQ(ports->GetDosName(u"\\Device\\HarddiskVolume9", dos, 2), 122u);
  EXPECT_EQ(ports->GetDosName(u"\\Device\\HarddiskVolume77", dos, 4), 2u);
  Stop();
}
#endif

// Only the addresses of these two matter: the test sends no message that would call them.
void First(const Z::QB::PortMessageInfo*, Z::QB::PortReplyInfo*) {}
void Second(const Z::QB::PortMessageInfo*, Z::QB::PortReplyInfo*) {}

TEST_F(PortLibraryTest, CallbackSlotsTakeOneFunctionEach) {
  Start();
  int context = 0;
  EXPECT_EQ(ports->SetCallback(0, Z::QB::AsPortCallback(&First), &context), 87u);
  EXPECT_EQ(ports->SetCallback(4, Z::QB::AsPortCallback(&First), &context), 87u);
  EXPECT_EQ(ports->SetCallback(1, Z::QB::AsPortCallback(&First), &context), 0u);
  // A taken slot is not overwritten, even by another function; it has to be removed first.
  EXPECT_EQ(ports->SetCallback(1, Z::QB::AsPortCallback(&Second), &context), 183u);
  EXPECT_EQ(ports->SetCallback(2, Z::QB::AsPortCallback(&First), &context), 0u) << "each kind has its slot";
  ports->RemoveCallback(1);
  Z::QB::CallbackSlot& slot = Z::QB::PortClientState::Instance().Callback(1);
  EXPECT_EQ(slot.function.load(), nullptr);
  EXPECT_EQ(slot.context.load(), &context) << "removing keeps the context";
  // The old context is still in the slot, so whether a slot is free is judged by its function
  // alone.
  EXPECT_EQ(ports->SetCallback(1, Z::QB::AsPortCallback(&Second), nullptr), 0u);
  ports->RemoveCallback(1);
  ports->RemoveCallback(2);
  // A kind without a slot is ignored.
  ports->RemoveCallback(9);
  Stop();
}

}  // namespace
