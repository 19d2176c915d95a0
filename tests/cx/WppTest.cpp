/*
 * Checks the trace provider from its control block, through the sending of single messages and
 * scope pairs, to registration and the statements inside `CX_LOG`. A `KitTrace` enables the
 * provider with a level and area flags while it lives and gives back the records that arrived. A
 * message passes when its level is no higher than the enabled one and its area is among the flags.
 * Provider, counters and logger level are shared by the whole program, so tests compare against
 * counts saved beforehand, and those that unregister the provider must register it again before
 * they end.
 */
#include "cx/Wpp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cx/Logger.h"
#include "cx/String.h"
#include "cx/WideString.h"
#include "platform/LastError.h"
#include "platform/TraceController.h"
#include "tests/support/KitTrace.h"

namespace {

using Platform::TraceRecord;
using TestSupport::DataAs;
using TestSupport::DataText;
using TestSupport::KitTrace;
namespace Wpp = Z::Wpp;

// Identifies the messages that a test sends by calling the functions directly, without a trace
// statement that would supply an identifier.
constexpr Platform::GUID kProbe{0x13EC7ECF, 0x3415, 0x4A46, {0xAE, 0x84, 0x25, 0x93, 0x7C, 0x3C, 0xE9, 0x54}};

// The provider is registered for the whole program by the library's attach.
TEST(WppControl, EnableAndDisableReachTheControlBlock) {
  ASSERT_TRUE(Wpp::IsRegistered());
  {
    KitTrace trace(Wpp::kLevelError, Wpp::kAreaComponents);
    EXPECT_TRUE(Wpp::IsEnabled(Wpp::kLevelCritical, Wpp::kAreaComponents));
    EXPECT_TRUE(Wpp::IsEnabled(Wpp::kLevelError, Wpp::kAreaComponents));
    EXPECT_FALSE(Wpp::IsEnabled(Wpp::kLevelWarning, Wpp::kAreaComponents));
    // The level alone would pass here; the area is missing from the flags. Both conditions have to
    // hold.
    EXPECT_FALSE(Wpp::IsEnabled(Wpp::kLevelError, Wpp::kAreaHeaps));
    EXPECT_FALSE(Wpp::IsEnabled(Wpp::kLevelVerbose, Wpp::kAreaScopes));
    // Enabling again changes level and flags.
    Platform::TraceController::Enable(Wpp::kControlGuid, Wpp::kLevelVerbose, Wpp::kAreaScopes);
    EXPECT_TRUE(Wpp::IsEnabled(Wpp::kLevelVerbose, Wpp::kAreaScopes));
    // The second enable replaces the flags and does not add to them, so the component area is off
    // even at the most urgent level.
    EXPECT_FALSE(Wpp::IsEnabled(Wpp::kLevelCritical, Wpp::kAreaComponents));
  }
  // The `KitTrace` has ended and switched the provider off. Asking with all flag bits set shows
  // that no area stayed enabled.
  EXPECT_FALSE(Wpp::IsEnabled(Wpp::kLevelCritical, ~0u));
}

TEST(WppControl, CallbackRefusesWhatItDoesNotKnow) {
  // A block of the test's own lets the callback be driven by hand without touching the provider
  // that the program has registered.
  Wpp::ControlBlock block;
  block.level = 5;
  block.flags = 4;
  uint32_t size = 0;
  EXPECT_EQ(Wpp::ControlCallback(Platform::kWmiEnableEvents, nullptr, &size, nullptr),
            Platform::kErrorInvalidParameter);
  EXPECT_EQ(Wpp::ControlCallback(7, &block, &size, nullptr), Platform::kErrorInvalidParameter);
  // An unknown request leaves the block as it was. The disable request that follows needs no
  // buffer and clears logger, level and flags together.
  EXPECT_EQ(block.level.load(), 5);
  EXPECT_EQ(Wpp::ControlCallback(Platform::kWmiDisableEvents, &block, &size, nullptr),
            Platform::kErrorSuccess);
  EXPECT_EQ(block.logger.load(), 0u);
  EXPECT_EQ(block.level.load(), 0);
  EXPECT_EQ(block.flags.load(), 0u);
}

TEST(WppSend, NothingIsSentOrCountedWhileDisabled) {
  // Removes records left by earlier tests, which the check for an empty list would otherwise find.
  Platform::TraceController::Clear();
  const uint64_t sent = Wpp::SentCount();
  const uint64_t failed = Wpp::FailedCount();
  Z_WPP_LOG_TRACE(1, "text", 7u);
  Z_WPP_TRACE(Wpp::kAreaHeaps, Wpp::kLevelCritical);
  // The scope is still open when the checks run, so they cover its entry message; the exit comes
  // at the end of the test.
  Wpp::ScopeTrace scope("Z::SDK::SDK::Start");
  EXPECT_TRUE(Platform::TraceController::Records(Wpp::kControlGuid).empty());
  EXPECT_EQ(Wpp::SentCount(), sent);
  EXPECT_EQ(Wpp::FailedCount(), failed);
}

// Texts carry their NUL: narrow ones length + 1 bytes, wide ones 2 x length + 2.
TEST(WppSend, ArgumentsBecomePairsOfTheirOwnSize) {
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaComponents);
  const char* narrow = "abc";
  const char16_t* wide = u"abc";
  const CX::String cxText = "four";
  const Z::WString kitWide = u"wide text";
  const char* absent = nullptr;
  const int marker = 0;
  // One argument makes one data item, so twelve arguments must give twelve items in the same
  // order, whatever their types.
  Z_WPP_LOG_TRACE(3, narrow, wide, uint32_t{0xA1B2C3D4}, int32_t{-5}, int64_t{-6}, uint64_t{7},
                  2.5, &marker, cxText, kitWide, absent, u'x');

  const std::vector<TraceRecord> records = trace.Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& data = records[0].data;
  ASSERT_EQ(data.size(), 12u);
  EXPECT_EQ(records[0].flags, 43u);
  EXPECT_EQ(records[0].number, 10);
  EXPECT_EQ(data[0], (std::vector<uint8_t>{'a', 'b', 'c', 0}));
  // Three characters take 2 x 3 + 2 = 8 bytes, low byte first.
  EXPECT_EQ(data[1], (std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  EXPECT_EQ(DataAs<uint32_t>(data[2]), 0xA1B2C3D4u);
  EXPECT_EQ(DataAs<int32_t>(data[3]), -5);
  EXPECT_EQ(DataAs<int64_t>(data[4]), -6);
  EXPECT_EQ(DataAs<uint64_t>(data[5]), 7u);
  EXPECT_EQ(DataAs<double>(data[6]), 2.5);
  // A pointer that is not text travels as the address itself; the integer behind it is not sent.
  EXPECT_EQ(DataAs<const int*>(data[7]), &marker);
  EXPECT_EQ(DataText(data[8]), "four");
  EXPECT_EQ(data[9].size(), 2 * kitWide.size() + 2);
  EXPECT_EQ(data[9][0], 'w');
  EXPECT_EQ(data[9].back(), 0);
  // A null text is sent as an empty one, a lone NUL byte. The item is not left out, so the
  // arguments after it keep their positions.
  EXPECT_EQ(data[10], (std::vector<uint8_t>{0}));
  EXPECT_EQ(DataAs<char16_t>(data[11]), u'x');
}

TEST(WppSend, EmptyTextsStillSendTheirTerminator) {
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaComponents);
  Z_WPP_LOG_TRACE(3, "", u"");
  const auto records = trace.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data[0].size(), 1u);
  EXPECT_EQ(records[0].data[1].size(), 2u);
}

// The statement beside a log call traces at the level the log level maps to.
TEST(WppSend, LogLevelsMapToTraceLevels) {
  struct Case {
    uint8_t enabledLevel;
    bool sent[5];  // log levels 1 (error) to 5 (debug)
  };
  // Log level 1 maps to the error level, so enabling critical alone sends nothing. Levels 4 and 5
  // both map to verbose, which is why the information row stops after level 3 and no row separates
  // the last two.
  const Case cases[] = {
      {Wpp::kLevelCritical, {false, false, false, false, false}},
      {Wpp::kLevelError, {true, false, false, false, false}},
      {Wpp::kLevelWarning, {true, true, false, false, false}},
      {Wpp::kLevelInformation, {true, true, true, false, false}},
      {Wpp::kLevelVerbose, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    KitTrace trace(c.enabledLevel, Wpp::kAreaComponents);
    for (uint32_t logLevel = 1; logLevel <= 5; ++logLevel) {
      // Empties the record list for each log level, so the count below belongs to one statement.
      // Clearing does not disable the provider.
      Platform::TraceController::Clear();
      Z_WPP_LOG_TRACE(logLevel, logLevel);
      EXPECT_EQ(trace.Records().size(), c.sent[logLevel - 1] ? 1u : 0u)
          << "enabled " << int(c.enabledLevel) << ", log level " << logLevel;
    }
  }
}

// Each statement has its own identifier, the same on every run of it.
TEST(WppSend, StatementsKeepTheirOwnIdentifiers) {
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaComponents);
  // Two rounds give the order first, second, first, second: records 0 and 2 come from one
  // statement, 1 and 3 from the other.
  for (int i = 0; i < 2; ++i) {
    Z_WPP_LOG_TRACE(1, "first");
    Z_WPP_LOG_TRACE(1, "second");
  }
  const auto records = trace.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, records[2].message);
  EXPECT_EQ(records[1].message, records[3].message);
  EXPECT_NE(records[0].message, records[1].message);
  EXPECT_NE(records[0].message, Wpp::kScopeEntryMessage);
  EXPECT_TRUE(records[2].data.size() == 1 && DataText(records[2].data[0]) == "first");
}

TEST(WppSend, RefusedMessagesAreCountedAsFailed) {
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaComponents);
  const uint64_t sent = Wpp::SentCount();
  const uint64_t failed = Wpp::FailedCount();
  // The controller turns away the next two messages and accepts the third. Of the three calls
  // below two therefore return false and raise the failed count by 2, and one raises the sent
  // count by 1.
  Platform::TraceController::Refuse(2);
  uint32_t a = 1, b = 2, c = 3;
  EXPECT_FALSE(Wpp::SendValues32(kProbe, &a, &b, &c));
  EXPECT_FALSE(Wpp::Send(kProbe));
  EXPECT_TRUE(Wpp::SendValues32(kProbe, &a, &b, &c));
  EXPECT_EQ(Wpp::SentCount(), sent + 1);
  EXPECT_EQ(Wpp::FailedCount(), failed + 2);
  const auto records = trace.Records(kProbe);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].data.size(), 3u);
  EXPECT_EQ(DataAs<uint32_t>(records[0].data[2]), 3u);
}

// Pads a 13-character prefix to `length`. The letter depends on the position, index 13 giving 'n',
// so a cut at the wrong place changes the text. A length below 13 would return the whole prefix,
// longer than asked for.
std::string ScopeName(size_t length) {
  std::string name = "Z::SDK::SDK::";
  while (name.size() < length) name += static_cast<char>('a' + name.size() % 26);
  return name;
}

// Leaves the scope by an exception, so the exit message can come only from a destructor that runs
// while the stack unwinds.
void ThrowingOperation(const std::string& name) {
  Z_WPP_SCOPE(name.c_str());
  throw std::runtime_error("leaves by an exception");
}

TEST(WppScope, TracesEntryAndExitAlsoThroughAnException) {
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaScopes);
  const std::string name = "Z::SDK::SDK::RemoveExternalPlugin";
  EXPECT_THROW(ThrowingOperation(name), std::runtime_error);
  const auto records = trace.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, Wpp::kScopeEntryMessage);
  EXPECT_EQ(records[1].message, Wpp::kScopeExitMessage);
  for (const auto& record : records) {
    ASSERT_EQ(record.data.size(), 1u);
    EXPECT_EQ(DataText(record.data[0]), name);
  }
}

TEST(WppScope, CutsNamesTo63Characters) {
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaScopes);
  // Names of 62 and 63 characters stay whole; those of 64 and 70 lose their end.
  for (const size_t length : {62u, 63u, 64u, 70u}) {
    Platform::TraceController::Clear();
    const std::string name = ScopeName(length);
    // Room for 63 characters and the NUL. `TraceString64` sends the entry message and leaves the
    // cut name here, and `TraceString` sends its message from the buffer, so both records must
    // show the same text.
    char buffer[64];
    EXPECT_EQ(Wpp::TraceString64(buffer, name.c_str()), buffer);
    Wpp::TraceString(buffer);
    const auto records = trace.Records();
    ASSERT_EQ(records.size(), 2u);
    const std::string expected = name.substr(0, 63);
    // The sent size includes the NUL: 63 bytes for a name of 62 characters, 64 bytes for the three
    // longer ones.
    EXPECT_EQ(records[0].data.at(0).size(), expected.size() + 1) << length;
    EXPECT_EQ(DataText(records[0].data.at(0)), expected);
    EXPECT_EQ(DataText(records[1].data.at(0)), expected);
  }
}

// Scope traces need area 16 at level 5; component statements do not bring them.
TEST(WppScope, NeedsTheScopeAreaAtVerboseLevel) {
  // The first pair has the right area at too low a level, the second the right level without the
  // scope area.
  for (const auto& [level, flags] : {std::pair<uint8_t, uint32_t>{Wpp::kLevelInformation, Wpp::kAreaScopes},
                                     {Wpp::kLevelVerbose, Wpp::kAreaComponents | Wpp::kAreaHeaps}}) {
    KitTrace trace(level, flags);
    Wpp::ScopeTrace scope("Z::SDK::SDK::Stop");
    EXPECT_TRUE(trace.Records().empty());
  }
}

// Unregistering sends the statistics; registering again sends the start message, which the
// controller sees because it enabled the provider before the registration.
TEST(WppRegistration, StatisticsAtUnregisterAndStartAtRegister) {
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaComponents);
  Z_WPP_LOG_TRACE(1, "counted");
  // Both counts are read before unregistering, because the statistics message has to report these
  // same values.
  const uint64_t sent = Wpp::SentCount();
  const uint64_t failed = Wpp::FailedCount();

  Wpp::Unregister();
  EXPECT_FALSE(Wpp::IsRegistered());
  EXPECT_FALSE(Wpp::IsEnabled(Wpp::kLevelCritical, Wpp::kAreaComponents));
  Wpp::Unregister();  // nothing the second time
  Wpp::Register();
  ASSERT_TRUE(Wpp::IsRegistered());
  EXPECT_TRUE(Wpp::IsEnabled(Wpp::kLevelVerbose, Wpp::kAreaComponents));

  const auto records = trace.Records();
  // The counted statement, the statistics and the start message. A second statistics message from
  // the repeated `Unregister` would make it four.
  ASSERT_EQ(records.size(), 3u);
  const TraceRecord& statistics = records[1];
  EXPECT_EQ(statistics.message, Wpp::kStatisticsMessage);
  ASSERT_EQ(statistics.data.size(), 2u);
  EXPECT_EQ(DataAs<uint64_t>(statistics.data[0]), sent);
  EXPECT_EQ(DataAs<uint64_t>(statistics.data[1]), failed);
  const TraceRecord& start = records[2];
  EXPECT_EQ(start.message, Wpp::kStartMessage);
  ASSERT_EQ(start.data.size(), 3u);
  // Two GUIDs of 16 bytes and one 32-bit number: 16 + 16 + 4 = 36, with no padding sent between
  // them.
  EXPECT_EQ(start.data[0].size() + start.data[1].size() + start.data[2].size(), 36u);
  EXPECT_EQ(DataAs<Platform::GUID>(start.data[0]), Wpp::kControlGuid);
  EXPECT_EQ(DataAs<Platform::GUID>(start.data[1]), Wpp::kBuildGuid);
  EXPECT_EQ(DataAs<uint32_t>(start.data[2]), 8u);
  // Neither message is counted.
  EXPECT_EQ(Wpp::SentCount(), sent);
  EXPECT_EQ(Wpp::FailedCount(), failed);
}

// A failed registration leaves tracing off and sends neither start nor statistics.
TEST(WppRegistration, FailedRegistrationLeavesTracingOff) {
  // Frees the control GUID so that the foreign registration below can take it. While that one
  // holds it, `Register` fails.
  Wpp::Unregister();
  struct Squatter {
    static uint32_t Callback(uint32_t, void*, uint32_t*, void*) { return 0; }
  };
  Platform::TRACE_GUID_REGISTRATION guid{&Wpp::kControlGuid, nullptr};
  Platform::TRACEHANDLE squatter = 0;
  ASSERT_EQ(Platform::RegisterTraceGuidsW(&Squatter::Callback, nullptr, &Wpp::kControlGuid, 1,
                                          &guid, nullptr, nullptr, &squatter),
            0u);
  {
    // Enables every area, so a start or statistics message sent in spite of the failure would be
    // recorded.
    KitTrace trace(Wpp::kLevelVerbose, ~0u);
    Wpp::Register();
    EXPECT_FALSE(Wpp::IsRegistered());
    EXPECT_FALSE(Wpp::IsEnabled(Wpp::kLevelCritical, Wpp::kAreaComponents));
    Wpp::Unregister();
    EXPECT_TRUE(trace.Records().empty());
  }
  // The foreign registration must go first, or the `Register` after it would fail too and later
  // tests would run without a provider.
  Platform::UnregisterTraceGuids(squatter);
  Wpp::Register();
  EXPECT_TRUE(Wpp::IsRegistered());
}

// Every log call also emits its trace statement, tested apart from the logger's level.
class WppBesideLog : public testing::Test {
 protected:
  // The logger and its level outlive the test, so the level is saved here and put back in
  // `TearDown`, even after a failed assertion.
  void SetUp() override { saved_ = CX::Log::Logger::Instance().level.load(); }
  void TearDown() override { CX::Log::Logger::Instance().level = saved_; }

 private:
  uint32_t saved_ = 0;
};

TEST_F(WppBesideLog, TracesALogCallTheLoggerSkips) {
  // At level 0 the logger skips the verbose call below, yet the record must arrive: the trace
  // statement may not sit behind the logger's level check.
  CX::Log::Logger::Instance().level = 0;
  KitTrace trace(Wpp::kLevelVerbose, Wpp::kAreaComponents);
  CX_LOG(CX::Log::kVerbose, "Z.SDK.SDK", "Plug-in {1} started with {2}", 7u, "abc");
  const auto records = trace.Records();
  ASSERT_EQ(records.size(), 1u);
  // Only the arguments travel: neither the tag nor the format text.
  ASSERT_EQ(records[0].data.size(), 2u);
  EXPECT_EQ(DataAs<uint32_t>(records[0].data[0]), 7u);
  EXPECT_EQ(DataText(records[0].data[1]), "abc");
}

TEST_F(WppBesideLog, SendsOnlyWhatTheControllerEnabled) {
  CX::Log::Logger::Instance().level = CX::Log::kDebug;
  // No `KitTrace` is alive yet, so the provider is off while the logger accepts everything, the
  // reverse of the test above.
  Platform::TraceController::Clear();
  CX_LOG(CX::Log::kError, "T", "written but not traced");
  EXPECT_TRUE(Platform::TraceController::Records(Wpp::kControlGuid).empty());

  KitTrace trace(Wpp::kLevelError, Wpp::kAreaComponents);
  CX_LOG(CX::Log::kError, "T", "error {1}", int32_t{-1});
  CX_LOG(CX::Log::kWarning, "T", "warning");
  CX_LOG(CX::Log::kError, "T", "no arguments");
  const auto records = trace.Records();
  // The warning is held back by the enabled level. The two errors arrive, the one without
  // arguments as a record with no data, and each log call has an identifier of its own.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data.size(), 1u);
  EXPECT_TRUE(records[1].data.empty());
  EXPECT_NE(records[0].message, records[1].message);
}

}  // namespace
