/*
 * Checks the SDK's start and stop cycle: how the entry list is built, the order of the phases, the
 * counting of starts, the abort after a failure, the leak report, and the answers given before any
 * start. Most tests name recording plug-ins by class id, let the SDK create and run them, and
 * compare the journal they write with the captured log and GetState. Failures are scripted in the
 * journal after it is cleared and before the call that should meet them. The SDK is one object for
 * the whole process, so the fixture stops it fully after each test.
 */
#include "sdk/SDK.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cx/WideString.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ObjectBlock.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/OutputModules.h"
#include "zsdk/Version.h"

namespace {

using namespace ZTest;
using Z::SDK::PluginEntry;
using Z::SDK::StartOptions;

// These registrations let the SDK create the plug-ins from entries that hold just a class id.
const Z::SDK::ClassRegistration kRegisterA{kA, &PluginA::Factory};
const Z::SDK::ClassRegistration kRegisterB{kB, &PluginB::Factory};
const Z::SDK::ClassRegistration kRegisterC{kC, &PluginC::Factory};
const Z::SDK::ClassRegistration kRegisterConfigured{kConfigured, &Configured::Factory};
const Z::SDK::ClassRegistration kRegisterConfigOnly{ConfigOnly::kClassId, &ConfigOnly::Factory};

// Notes the SDK's state, as an unlocked reader sees it, in each start and stop phase.
class StateProbe final : public Recording<StateProbe> {
 public:
  static constexpr const char* kClassId = "Z.Test.StateProbe";
  // The four overrides replace the recording ones, so these phases write "state ..." lines and
  // ignore scripted failures. Start, Stop and Abort keep the behaviour of Recording.
  uint32_t PreStart() override { return Probe("PreStart"); }
  uint32_t PostStart() override { return Probe("PostStart"); }
  uint32_t PreStop() override { return Probe("PreStop"); }
  uint32_t PostStop() override { return Probe("PostStop"); }

 private:
  // Fetches the SDK afresh from inside the phase, as a plug-in would, and gives back both
  // references before returning.
  uint32_t Probe(const char* phase) {
    Z::IObject* object = Z_GetObject("Z.SDK.SDK");
    auto* internal = Z::QueryInterface<Z::SDK::ISDKInternal>(object);
    Journal::Get().Add(std::string("state ") + phase + " " + std::to_string(internal->GetState()));
    internal->Release();
    object->Release();
    return 0;
  }
};
const Z::SDK::ClassRegistration kRegisterProbe{StateProbe::kClassId, &StateProbe::Factory};

std::string StartBanner() {
  // Adding 0 keeps each argument a valid expression even if a version macro is defined as empty.
  return "=== START SDK ver. " + std::to_string(ZSDK_VERSION_MAJOR + 0) + "." +
         std::to_string(ZSDK_VERSION_MINOR + 0) + "." + std::to_string(ZSDK_VERSION_PATCH + 0) + "." +
         std::to_string(ZSDK_VERSION_TWEAK + 0) +
         ". =================================================================";
}
const std::string kStopBanner =
    "=== STOP ============================================================================================";

class SDKTest : public ::testing::Test {
 protected:
  // The journal is cleared first, so that scripted failures of an earlier test cannot hit this
  // one.
  void SetUp() override {
    Journal::Get().Clear();
    sdk_ = GetSDK();
    ASSERT_NE(sdk_, nullptr);
    internal_ = As<Z::SDK::ISDKInternal>(sdk_);
  }
  void TearDown() override {
    // A single Stop may only lower the start count, so it is repeated until it answers nonzero. A
    // test that already stopped the SDK gets 17 at once.
    while (sdk_->Stop() == 0) {
    }
    internal_->Release();
    sdk_->Release();
  }

  // The entries hold raw name pointers; the local vector keeps the array alive until StartList
  // returns.
  uint32_t StartNamed(std::initializer_list<const char*> names) {
    const std::vector<PluginEntry> entries = Named(names);
    return sdk_->StartList(entries.data(), entries.size());
  }

  // Compares whole messages; a test that looks for a fragment has to search the messages itself.
  bool Logged(const std::string& message) const {
    const auto messages = log_.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  LogCapture log_;
  Z::SDK::ISDK* sdk_ = nullptr;
  // A second interface of the same object as sdk_, with its own reference to release.
  Z::SDK::ISDKInternal* internal_ = nullptr;
};

// What each option bit makes of the start list.
TEST(SDKStartList, OptionBitsShapeTheList) {
  using Z::SDK::SDK;
  // The host names Z.QB.FLTUM itself, so a list that also has the default one shows it twice,
  // before and after Z.Host.One.
  const PluginEntry host[] = {{nullptr, "Z.Host.One", nullptr}, {nullptr, "Z.QB.FLTUM", nullptr}};
  struct Case {
    bool withOptions;
    uint32_t flags;
    std::vector<std::string> tail;  // after the 27 defaults; "-" for a list without defaults
  };
  // Null options act like flags 0. Bit 1 drops the default Z.QB.FLTUM; 2, 4 and 8 together put
  // three more entries between it and the host's. 0x80000000 puts Z.QB.FLTUMSIM in its place,
  // unless bit 1 drops it as well. 32 leaves a list of one entry, with or without 0x80000000, but
  // together with bit 1 it has no effect: 33 gives the same list as 1.
  const Case cases[] = {
      {false, 0, {"Z.QB.FLTUM", "Z.Host.One", "Z.QB.FLTUM"}},
      {true, 0, {"Z.QB.FLTUM", "Z.Host.One", "Z.QB.FLTUM"}},
      {true, 1, {"Z.Host.One", "Z.QB.FLTUM"}},
      {true, 2 | 4 | 8, {"Z.QB.FLTUM", "Z.Util.Tester", "Z.Process.WBList", "Z.DLL.WBList", "Z.Host.One", "Z.QB.FLTUM"}},
      {true, 0x80000000u, {"Z.QB.FLTUMSIM", "Z.Host.One", "Z.QB.FLTUM"}},
      {true, 0x80000001u, {"Z.Host.One", "Z.QB.FLTUM"}},
      {true, 32, {"-", "Z.QB.FLTUM"}},
      {true, 32 | 0x80000000u, {"-", "Z.QB.FLTUM"}},
      {true, 32 | 1, {"Z.Host.One", "Z.QB.FLTUM"}},
  };
  uint64_t defaultCount = 0;
  // Needed only to read the default list. It is released after the loop, because defaults is still
  // read there.
  Z::SDK::SDK* sdk = Z::SDK::SDK::Make(nullptr);
  const PluginEntry* defaults = sdk->GetDefaultPlugins(&defaultCount);
  // A fatal check, since the lines below index up to entry 26, the last of the 27.
  ASSERT_EQ(defaultCount, 27u);
  EXPECT_STREQ(defaults[0].name, "Z.DBSQLite.DBAsyncMgr");
  EXPECT_STREQ(defaults[23].name, "Z.TaskExecutor.TaskExecutor");
  EXPECT_STREQ(defaults[26].name, "Z.QB.OperationManager");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const StartOptions options{c.flags, nullptr};
    SDK::EntryList list;
    SDK::BuildStartList(host, 2, c.withOptions ? &options : nullptr, list);
    std::vector<std::string> names;
    for (const PluginEntry& entry : list) names.emplace_back(entry.name);
    std::vector<std::string> expected;
    // With "-" the rest of the tail is the whole expected list; otherwise the defaults come first
    // and the tail follows.
    if (c.tail.front() == "-") {
      expected.assign(c.tail.begin() + 1, c.tail.end());
    } else {
      for (uint64_t i = 0; i < defaultCount; ++i) expected.emplace_back(defaults[i].name);
      expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    }
    EXPECT_EQ(names, expected);
  }
  sdk->Release();
}

TEST_F(SDKTest, PhasesRunInInsertionOrderAndStopInReverse) {
  // No configuration text is given, so Configured is called through its Start with a configuration
  // and receives null.
  ASSERT_EQ(StartNamed({kA, kB, kConfigured}), 0u);
  EXPECT_TRUE(sdk_->IsStarted());
  EXPECT_EQ(internal_->GetState(), 2u);
  ASSERT_EQ(sdk_->Stop(), 0u);
  EXPECT_FALSE(sdk_->IsStarted());
  EXPECT_EQ(internal_->GetState(), 0u);
  // Three plug-ins times six phases. A phase finishes for all plug-ins before the next one begins,
  // so A may rely on B's PreStart being done when its own Start runs.
  const std::vector<std::string> expected = {
      "Z.Test.A PreStart",  "Z.Test.B PreStart",  "Z.Test.Configured PreStart",
      "Z.Test.A Start",     "Z.Test.B Start",     "Z.Test.Configured Start config null",
      "Z.Test.A PostStart", "Z.Test.B PostStart", "Z.Test.Configured PostStart",
      "Z.Test.Configured PreStop", "Z.Test.B PreStop", "Z.Test.A PreStop",
      "Z.Test.Configured Stop",    "Z.Test.B Stop",    "Z.Test.A Stop",
      "Z.Test.Configured PostStop", "Z.Test.B PostStop", "Z.Test.A PostStop",
  };
  EXPECT_EQ(JournalLines(), expected);
  const auto messages = log_.Messages();
  // Fatal if empty, because back() is called on the vector further down.
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(Logged(StartBanner()));
  EXPECT_TRUE(Logged("Stopping..."));
  EXPECT_TRUE(Logged("Stopping for real..."));
  EXPECT_EQ(messages.back(), kStopBanner);
  // A start without a configuration text logs no configuration error.
  for (const std::string& message : messages) EXPECT_EQ(message.find("error("), std::string::npos) << message;
}

// The state each phase sees, read without the lock.
TEST_F(SDKTest, StateMovesThroughStartingStartedStopping) {
  // The states are 0 stopped, 1 starting, 2 started and 3 stopping. The probe reports from four
  // phases and the "state" prefix leaves out its plain Start and Stop lines.
  ASSERT_EQ(StartNamed({StateProbe::kClassId}), 0u);
  ASSERT_EQ(sdk_->Stop(), 0u);
  const std::vector<std::string> expected = {"state PreStart 1", "state PostStart 1", "state PreStop 3",
                                             "state PostStop 3"};
  EXPECT_EQ(JournalLines("state"), expected);
}

TEST_F(SDKTest, StartsAreCountedAndOnlyTheLastStopStops) {
  ASSERT_EQ(StartNamed({kA}), 0u);
  // Answers 0 like a real start but ignores its list; it only raises the count to two. The first
  // Stop below brings it back to one, the second runs the stop phases, and the third finds nothing
  // started and gets 17.
  ASSERT_EQ(StartNamed({kB}), 0u);
  EXPECT_EQ(sdk_->Stop(), 0u);
  EXPECT_TRUE(sdk_->IsStarted());
  EXPECT_EQ(internal_->GetState(), 2u);
  EXPECT_TRUE(JournalLines("Z.Test.A Stop").empty());
  EXPECT_TRUE(JournalLines("Z.Test.B").empty());  // the counted start made nothing
  EXPECT_EQ(sdk_->Stop(), 0u);
  EXPECT_FALSE(sdk_->IsStarted());
  EXPECT_EQ(JournalLines("Z.Test.A Stop").size(), 1u);
  EXPECT_EQ(sdk_->Stop(), 17u);
  EXPECT_EQ(internal_->GetState(), 0u);
}

TEST_F(SDKTest, StopWithoutStartAnswers17) {
  EXPECT_EQ(sdk_->Stop(), 17u);
  EXPECT_EQ(internal_->GetState(), 0u);
  // The first line is logged even when nothing is started; the second marks that the stop phases
  // really run.
  EXPECT_TRUE(Logged("Stopping..."));
  EXPECT_FALSE(Logged("Stopping for real..."));
}

TEST_F(SDKTest, EmptyListStartsWithTheSDKAndTheFactoryAlone) {
  // A null array is accepted with a count of zero, and the start still needs its matching Stop.
  ASSERT_EQ(sdk_->StartList(nullptr, 0), 0u);
  EXPECT_TRUE(sdk_->IsStarted());
  EXPECT_EQ(sdk_->Stop(), 0u);
}

// A failing start phase: every plug-in hears Abort, the last added first, and nothing stays.
TEST_F(SDKTest, FailingStartPhaseAbortsEveryPluginInReverse) {
  // number is what Abort receives as its phase: 1 PreStart, 2 Start, 3 PostStart. Other tests here
  // see 4 for PreStop and 0 for a failure while adding.
  struct Case {
    const char* phase;
    uint32_t number;
    uint32_t status;
    const char* line;
  };
  const Case cases[] = {
      {"PreStart", 1, 5, "Failed to pre start plugin 'Z.Test.B' with error 5"},
      {"Start", 2, 7, "Failed to start plugin 'Z.Test.B' with error 7"},
      {"PostStart", 3, 9, "Failed to post start plugin 'Z.Test.B' with error 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    Journal::Get().Clear();
    // Must follow Clear, which erases scripted failures along with the lines.
    Journal::Get().FailAt(kB, c.phase, c.status);
    EXPECT_EQ(StartNamed({kA, kB, kC}), c.status);
    EXPECT_FALSE(sdk_->IsStarted());
    EXPECT_EQ(internal_->GetState(), 0u);
    EXPECT_TRUE(Logged(c.line));
    // For the Start case this is " 7 Z.Test.B 2", so C's line reads "Z.Test.C Abort 7 Z.Test.B 2":
    // status, culprit, phase. The culprit itself hears Abort too.
    const std::string tail = " " + std::to_string(c.status) + " Z.Test.B " + std::to_string(c.number);
    const std::vector<std::string> aborts = {"Z.Test.C Abort" + tail, "Z.Test.B Abort" + tail,
                                             "Z.Test.A Abort" + tail};
    std::vector<std::string> seen;
    for (const std::string& line : JournalLines()) {
      if (line.find(" Abort ") != std::string::npos) seen.push_back(line);
    }
    EXPECT_EQ(seen, aborts);
    // C never reached the failing phase.
    EXPECT_TRUE(JournalLines(std::string("Z.Test.C ") + c.phase).empty());
    Journal::Get().Clear();
    EXPECT_EQ(StartNamed({kA}), 0u) << "a new start is possible";
    EXPECT_EQ(sdk_->Stop(), 0u);
  }
}

TEST_F(SDKTest, FailingPreStopStillReleasesEverything) {
  ASSERT_EQ(StartNamed({kA, kB, kC}), 0u);
  // PreStop runs in reverse, so C passes, B fails with 6 and A is not reached. All three then get
  // Abort with phase 4, and Stop returns the 6 although the SDK ends up stopped.
  Journal::Get().FailAt(kB, "PreStop", 6);
  EXPECT_EQ(sdk_->Stop(), 6u);
  EXPECT_FALSE(sdk_->IsStarted());
  EXPECT_EQ(internal_->GetState(), 0u);
  EXPECT_TRUE(Logged("Failed to pre stop plugin 'Z.Test.B' with error 6"));
  EXPECT_EQ(log_.Messages().back(), kStopBanner);
  EXPECT_TRUE(JournalLines("Z.Test.A PreStop").empty());
  EXPECT_TRUE(JournalLines("Z.Test.C Stop").empty()) << "the later stop phases are skipped";
  const std::vector<std::string> aborts = {"Z.Test.C Abort 6 Z.Test.B 4", "Z.Test.B Abort 6 Z.Test.B 4",
                                           "Z.Test.A Abort 6 Z.Test.B 4"};
  std::vector<std::string> seen;
  for (const std::string& line : JournalLines()) {
    if (line.find(" Abort ") != std::string::npos) seen.push_back(line);
  }
  EXPECT_EQ(seen, aborts);
}

// An entry that cannot be added ends the adding and fails the start with its status.
TEST_F(SDKTest, EntryThatCannotBeAddedFailsTheStart) {
  // Has to outlive the cases, whose entries keep only a raw pointer into it.
  const std::u16string missing = u"/nonexistent/libzsdk_missing.so";
  struct Case {
    PluginEntry entry;
    uint32_t status;
    std::string line;
  };
  // An entry holds an object, a class id and a module path, in that order. With a module the log
  // names both as "path:class".
  const Case cases[] = {
      {{nullptr, "Z.No.Such", nullptr}, 3, "Failed to add plugin 'Z.No.Such'"},
      {{nullptr, nullptr, nullptr}, 16, "NULL object name"},
      {{nullptr, "Z.TestPlugin.Greeter", missing.c_str()}, 13,
       "Failed to add plugin '/nonexistent/libzsdk_missing.so:Z.TestPlugin.Greeter'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Journal::Get().Clear();
    // The bad entry sits between two good ones: A is already added and must be aborted, B comes
    // too late to be created.
    const PluginEntry entries[] = {{nullptr, kA, nullptr}, c.entry, {nullptr, kB, nullptr}};
    EXPECT_EQ(sdk_->StartList(entries, 3), c.status);
    EXPECT_FALSE(sdk_->IsStarted());
    EXPECT_TRUE(Logged(c.line));
    // For the entry without a name the expected line is "Z.Test.A Abort 16  0" with two spaces:
    // Abort is handed an empty string, since a null would have been noted as "(null)".
    const std::string name = c.entry.name != nullptr ? c.entry.name : "";
    const std::vector<std::string> expected = {"Z.Test.A Abort " + std::to_string(c.status) + " " + name + " 0"};
    EXPECT_EQ(JournalLines(), expected) << "no phase ran and B was never made";
  }
}

TEST_F(SDKTest, ModuleEntriesAndObjectEntriesAreAdded) {
  // The entry takes a UTF-16 path, and the string must stay alive as long as the entry points into
  // it.
  const std::u16string path = TestSupport::Wide(TestSupport::PluginPath("zsdk_testplugin"));
  PluginB* own = PluginB::Make(nullptr);
  const PluginEntry entries[] = {{nullptr, "Z.TestPlugin.Greeter", path.c_str()}, {own, nullptr, nullptr}};
  ASSERT_EQ(sdk_->StartList(entries, 2), 0u);
  EXPECT_EQ(JournalLines("Z.Test.B Start").size(), 1u);
  ASSERT_EQ(sdk_->Stop(), 0u);
  // Zero shows that only the test's reference from Make was left after the stop.
  EXPECT_EQ(own->Release(), 0u) << "the SDK gave back the reference its object manager took";
}

// The object manager refuses a second object of the same name without failing the start.
TEST_F(SDKTest, DuplicateEntryIsStartedOnce) {
  ASSERT_EQ(StartNamed({kA, kA}), 0u);
  EXPECT_EQ(JournalLines("Z.Test.A Start").size(), 1u);
  EXPECT_EQ(sdk_->Stop(), 0u);
}

TEST_F(SDKTest, StartWithConfigWithoutPluginInterfaceFailsWith16) {
  // ConfigOnly can be created but has no IPlugin. Its Start would have written a line, so the
  // empty journal below shows that it was not called, while A, added before it, hears Abort.
  EXPECT_EQ(StartNamed({kA, ConfigOnly::kClassId}), 16u);
  EXPECT_TRUE(JournalLines("Z.Test.ConfigOnly").empty());
  EXPECT_EQ(JournalLines("Z.Test.A Abort").size(), 1u);
  EXPECT_FALSE(sdk_->IsStarted());
}

// Objects still alive after the last stop are reported, less the SDK and the other singletons.
TEST_F(SDKTest, LeakReportCountsWhatOutlivesTheStop) {
  // Taken after SetUp, so the SDK object is already counted in it.
  const int32_t before = Z::LiveObjectBytes();
  ASSERT_EQ(StartNamed({kA}), 0u);
  ASSERT_EQ(sdk_->Stop(), 0u);
  EXPECT_EQ(Z::LiveObjectBytes(), before);
  for (const std::string& message : log_.Messages()) {
    EXPECT_EQ(message.find("Objects memory leak"), std::string::npos) << message;
  }

  // Nothing of other tests is alive here: the singletons are all there is.
  const int64_t baseline = int64_t{before} - static_cast<int64_t>(Z::SDK::LiveSingletonBytes(nullptr));
  // Must be zero, or the byte count in the leak line below would include more than the one
  // PluginC.
  ASSERT_EQ(baseline, 0);
  // The reference held here keeps the object alive across the stop, which makes it the reported
  // leak of exactly sizeof(PluginC).
  PluginC* kept = PluginC::Make(nullptr);
  const PluginEntry entries[] = {{kept, nullptr, nullptr}};
  ASSERT_EQ(sdk_->StartList(entries, 1), 0u);
  ASSERT_EQ(sdk_->Stop(), 0u);
  EXPECT_TRUE(Logged("Objects memory leak : " + std::to_string(sizeof(PluginC)) + " bytes"));
  // The stop banner is the last line and the leak report the one before it, hence size minus 2.
  // The levels run parallel to the messages.
  EXPECT_EQ(log_.Levels()[log_.Messages().size() - 2], CX::Log::kWarning);
  kept->Release();
}

// Before any start: the identity is empty and the forwards answer their missing-service codes.
TEST_F(SDKTest, ServicesBeforeAnyStart) {
  EXPECT_EQ(sdk_->GetSessionIDSize(), 0u);
  EXPECT_STREQ(sdk_->GetSessionIDString(), "");
  EXPECT_STREQ(sdk_->GetMachineIDString(), "");
  EXPECT_EQ(sdk_->GetMachineIDSize(), 0u);
  EXPECT_EQ(sdk_->GetBootTime(), 0u);
  // Handler registration of filters and notifications answers 18 here, while interceptors and
  // external plug-ins answer 17.
  EXPECT_EQ(sdk_->RegisterFilterHandler("Z.Host.Handler", "*"), 18u);
  EXPECT_EQ(sdk_->UnregisterNotificationHandler("Z.Host.Handler", "*"), 18u);
  EXPECT_EQ(sdk_->RegisterProcessInterceptorHandler("Z.Host.Handler"), 17u);
  EXPECT_EQ(sdk_->UnregisterDLLInterceptorHandler("Z.Host.Handler"), 17u);
  External1* plugin = External1::Make(nullptr);
  EXPECT_EQ(sdk_->AddExternalPlugin(plugin), 17u);
  EXPECT_EQ(sdk_->RemoveExternalPlugin(kExt1), 17u);
  // The refused plug-in still belongs to the test, which has to release it.
  plugin->Release();
  uint8_t md5[16];
  EXPECT_EQ(sdk_->GetFileHash("/etc/hostname", 1, md5, nullptr), 23u);
  // As ignores its argument and looks the singleton up again; the pointer it returns carries its
  // own reference.
  auto* updater = As<Z::Policy::IConfigUpdater>(sdk_);
  // Unlike the calls above, an update without a configuration is no error even before a start.
  EXPECT_EQ(updater->UpdateConfig(nullptr), 0u);
  updater->Release();
}

}  // namespace
