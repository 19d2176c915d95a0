/*
 * Checks the log configuration object through its interfaces and through its effects on the
 * process-wide logger. Each test makes the object from the exported entry, changes settings or
 * registry values, and then sends marked lines that are looked for in the captured debugger text
 * or in log files. The registry is read when the object is made, so override values have to be
 * written before that, and a new reading needs the old object fully released. File contents are
 * checked only after the outputs were replaced or dropped, which drains them to disk.
 */
#include "sdk/LogConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cx/Logger.h"
#include "platform/DebugOutput.h"
#include "sdk/Exports.h"
#include "sdk/ILogConfig.h"
#include "sdk/ILogConfigInternal.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogConfigSupport.h"
#include "tests/support/TempFolder.h"

namespace {

using TestSupport::Wide;
using ZTest::kDebugKey;
using ZTest::kDebugLogKey;
using ZTest::TestRegistry;

// Counts overlapping matches too, since the search resumes one character further on: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The log configuration as a host holds it, over a registry and a debugger of the test's own.
// The logger is left as the other tests expect it: level 3, no outputs.
class LogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CX::Log::Logger::Instance().RemoveOutputs();
    // Baseline for the leak check in `TearDown`, taken before the test makes any object.
    live_ = Z::LiveObjectBytes();
  }
  // Runs even when an ASSERT has ended the test early, so tests need not release the configuration
  // on such paths. The release must precede the comparison, or a live object would count as a
  // leak.
  void TearDown() override {
    ReleaseConfig();
    EXPECT_EQ(Z::LiveObjectBytes(), live_);
    CX::Log::Logger::Instance().RemoveOutputs();
    CX::Log::Logger::Instance().level = CX::Log::kInformation;
  }

  // Takes two references, one in `object_` and one in `config_`. Call `ReleaseConfig` before
  // making another: the pointers are overwritten here, and while the old object lives the entry
  // hands out that same one.
  Z::SDK::ILogConfig* MakeConfig() {
    object_ = Z_GetObject("Z.SDK.LogConfig");
    if (object_ == nullptr) return nullptr;
    config_ = Z::QueryInterface<Z::SDK::ILogConfig>(object_);
    return config_;
  }
  // Needs `object_` from `MakeConfig` and takes a further reference. Call it once per
  // configuration, as a second call would overwrite the pointer and lose a reference.
  Z::SDK::ILogConfigInternal* Internal() {
    internal_ = Z::QueryInterface<Z::SDK::ILogConfigInternal>(object_);
    return internal_;
  }
  // Clearing the pointers makes a second call do nothing, which matters because `TearDown` calls
  // this again after tests that released the object themselves.
  void ReleaseConfig() {
    if (internal_ != nullptr) internal_->Release();
    if (config_ != nullptr) config_->Release();
    if (object_ != nullptr) object_->Release();
    internal_ = nullptr;
    config_ = nullptr;
    object_ = nullptr;
  }

  static uint32_t LoggerLevel() { return CX::Log::Logger::Instance().level; }

  // Writes one error line whatever the logger's level, which is then put back. The logger's
  // answer: 0 while it has outputs, 18 without.
  static uint32_t Probe(const std::string& marker) {
    CX::Log::Logger& logger = CX::Log::Logger::Instance();
    const uint32_t saved = logger.level;
    logger.level = CX::Log::kDebug;
    // Calls the logger directly to get its answer code, which the tests use to tell whether any
    // output is installed.
    const uint32_t code = logger.Log(CX::Log::kError, "LogConfigTest", "{1}", marker.c_str()).code;
    logger.level = saved;
    return code;
  }
  // Searches everything captured since the last clear, so a marker should be unique within its
  // test.
  size_t DebuggerLines(const std::string& marker) const { return Count(debugger_.Text(), marker); }

  std::u16string FileIn(const std::string& name) const { return Wide(files_ / name); }

  // Fixture members are destroyed after `TearDown`, so the registry store, the debugger capture
  // and the folder are still there when the configuration is released and its outputs drain.
  TestRegistry registry_;
  Platform::DebugOutputCapture debugger_;
  TestSupport::TempFolder files_;
  Z::IObject* object_ = nullptr;
  Z::SDK::ILogConfig* config_ = nullptr;
  Z::SDK::ILogConfigInternal* internal_ = nullptr;

 private:
  int32_t live_ = 0;
};

TEST_F(LogConfigTest, MakingItSilencesTheLoggerAndKeepsTheDebuggerOnly) {
  // Starts from the debug level so that the 0 expected further down is clearly the work of making
  // the object.
  CX::Log::Logger::Instance().level = CX::Log::kDebug;
  EXPECT_EQ(Probe("before"), 18u);
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(object_->GetClassId(), "Z.SDK.LogConfig");
  EXPECT_TRUE(object_->Supports("Z.SDK.ILogConfig"));
  EXPECT_TRUE(object_->Supports("Z.SDK.ILogConfigInternal"));
  EXPECT_NE(Internal(), nullptr);

  EXPECT_EQ(config->GetLevel(), 0u);
  EXPECT_EQ(config->GetOutput(), 1u);
  // 16777216 bytes is 16 MiB, the limit when neither the host nor an override has set one.
  EXPECT_EQ(config->GetMaxFileSize(), 16777216u);
  EXPECT_FALSE(config->IsFullPath());
  EXPECT_EQ(std::u16string(config->GetFile()), u"<not_supported>");
  EXPECT_EQ(LoggerLevel(), 0u);
  // The logger is at level 0 here; the probe gets through because it raises the level for its one
  // line and then puts 0 back.
  EXPECT_EQ(Probe("one line"), 0u);
  EXPECT_EQ(DebuggerLines("one line"), 1u);
  // A log call at the silenced level writes nothing.
  CX_LOG(CX::Log::kError, "LogConfigTest", "{1}", "silenced");
  EXPECT_EQ(DebuggerLines("silenced"), 0u);
}

TEST_F(LogConfigTest, SetLevelStoresTheValueAndTheLoggerGetsAKnownLevel) {
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  // Levels 0 to 5 reach the logger unchanged and larger values become 3, while the getter returns
  // what was set. Since 6 follows 1 and 0xFFFFFFFF follows 5, the 3 expected there cannot be left
  // over from the case before.
  const struct {
    uint32_t set;
    uint32_t applied;
  } cases[] = {{4, 4}, {3, 3}, {7, 3}, {1, 1}, {6, 3}, {5, 5}, {0xFFFFFFFF, 3}, {2, 2}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(config->SetLevel(c.set), 0u);
    EXPECT_EQ(config->GetLevel(), c.set);
    EXPECT_EQ(LoggerLevel(), c.applied) << c.set;
  }
}

TEST_F(LogConfigTest, TheMaskChoosesTheOutputs) {
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->SetFile(FileIn("mask.log").c_str(), true), 0u);
  EXPECT_TRUE(config->IsFullPath());
  EXPECT_FALSE(files_.Exists("mask.log")) << "the file waits for an output mask with bit 1";

  // Bit 0 selects the debugger and bit 1 the file; higher bits are stored but add no output. So 4
  // gives none, 5 (4 + 1) gives the debugger, and 0xFFFFFFFE, with bit 0 clear, gives the file
  // alone.
  const struct {
    uint32_t mask;
    bool debugger;
    bool file;
  } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true},
               {4, false, false}, {5, true, false}, {0xFFFFFFFE, false, true}};
  for (const auto& c : cases) {
    // The semicolon ends the number, so the marker for 4 cannot also match the one for 4294967294.
    const std::string marker = "mask " + std::to_string(c.mask) + ";";
    EXPECT_EQ(config->SetOutput(c.mask), 0u);
    EXPECT_EQ(config->GetOutput(), c.mask);
    EXPECT_EQ(Probe(marker), c.debugger || c.file ? 0u : 18u) << c.mask;
    EXPECT_EQ(DebuggerLines(marker), c.debugger ? 1u : 0u) << c.mask;
    // Replacing the outputs drains the file output into the file.
    ASSERT_EQ(config->SetOutput(0), 0u);
    EXPECT_EQ(Count(files_.Read("mask.log"), marker), c.file ? 1u : 0u) << c.mask;
  }
}

TEST_F(LogConfigTest, ANewFileNameMovesAnOpenFileOutputAtOnceAndOtherwiseWaits) {
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  // Without the file output the name is only stored.
  ASSERT_EQ(config->SetFile(FileIn("first.log").c_str(), true), 0u);
  EXPECT_FALSE(files_.Exists("first.log"));
  ASSERT_EQ(config->SetOutput(2), 0u);
  EXPECT_TRUE(files_.Exists("first.log"));
  EXPECT_EQ(Probe("into the first"), 0u);

  ASSERT_EQ(config->SetFile(FileIn("second.log").c_str(), true), 0u);
  EXPECT_TRUE(files_.Exists("second.log"));
  // No release is needed before this read: moving to the second file has already drained the
  // first.
  EXPECT_EQ(Count(files_.Read("first.log"), "into the first"), 1u);
  EXPECT_EQ(Probe("into the second"), 0u);

  // Drops the file output, so the next name is only stored until a mask with bit 1 comes.
  ASSERT_EQ(config->SetOutput(1), 0u);
  ASSERT_EQ(config->SetFile(FileIn("third.log").c_str(), true), 0u);
  EXPECT_FALSE(files_.Exists("third.log"));
  ASSERT_EQ(config->SetOutput(3), 0u);
  EXPECT_TRUE(files_.Exists("third.log"));
  EXPECT_EQ(Probe("into the third"), 0u);
  // Drains the open file output; the reads below depend on it.
  ReleaseConfig();
  EXPECT_EQ(Count(files_.Read("second.log"), "into the second"), 1u);
  EXPECT_EQ(Count(files_.Read("third.log"), "into the third"), 1u);
  EXPECT_EQ(Count(files_.Read("third.log"), "into the second"), 0u);
}

// The limit shows in rotation: past half of it the file is renamed to ".old".
TEST_F(LogConfigTest, TheMaximumSizeReachesTheFileOutput) {
  // 700 lines of 1000 characters make at least 700000 bytes. That passes half of 1048576 (524288),
  // so those files rotate, but stays well below half of 4194304 (2097152) and half of the 16 MiB
  // default (8388608).
  const std::string line(1000, 'x');
  const struct {
    const char* name;
    bool setBeforeOutput;
    uint64_t maximum;
    bool rotates;
  } cases[] = {{"default.log", false, 0, false},
               {"before.log", true, 1048576, true},
               {"after.log", false, 1048576, true},
               {"large.log", false, 4194304, false}};
  for (const auto& c : cases) {
    Z::SDK::ILogConfig* config = MakeConfig();
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->SetFile(FileIn(c.name).c_str(), true), 0u);
    if (c.maximum != 0 && c.setBeforeOutput) {
      ASSERT_EQ(config->SetMaxFileSize(c.maximum), 0u);
    }
    ASSERT_EQ(config->SetOutput(2), 0u);
    // Sets the limit while the file output is already open, to show that it reaches that output
    // and not just later ones.
    if (c.maximum != 0 && !c.setBeforeOutput) {
      ASSERT_EQ(config->SetMaxFileSize(c.maximum), 0u);
    }
    EXPECT_EQ(config->GetMaxFileSize(), c.maximum != 0 ? c.maximum : 16777216u);
    // A new configuration holds the logger at level 0, where `CX_LOG` writes nothing, so the level
    // must be raised before the loop.
    ASSERT_EQ(config->SetLevel(5), 0u);
    for (int i = 0; i < 700; ++i) CX_LOG(CX::Log::kError, "LogConfigTest", "{1}", line.c_str());
    // Drains the output before the files are looked for, and lets the next case start with a new
    // object and default settings.
    ReleaseConfig();
    EXPECT_EQ(files_.Exists(std::string(c.name) + ".old"), c.rotates) << c.name;
    EXPECT_TRUE(files_.Exists(c.name)) << c.name;
  }
}

TEST_F(LogConfigTest, DestroyingItDrainsAndDropsTheOutputsButKeepsTheLevel) {
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->SetFile(FileIn("end.log").c_str(), true), 0u);
  ASSERT_EQ(config->SetOutput(3), 0u);
  ASSERT_EQ(config->SetLevel(4), 0u);
  CX_LOG(CX::Log::kVerbose, "LogConfigTest", "{1}", "last words");
  ReleaseConfig();
  // The level outlives the object although its outputs do not, hence 4 here and the answer 18
  // below.
  EXPECT_EQ(LoggerLevel(), 4u);
  EXPECT_EQ(Probe("after the end"), 18u);
  EXPECT_EQ(Count(files_.Read("end.log"), "last words"), 1u);
  EXPECT_EQ(DebuggerLines("last words"), 1u);
}

TEST_F(LogConfigTest, TheEntryHandsOutOneObjectAndANewOneReadsTheRegistryAgain) {
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  // While the object lives, a second request returns the same pointer with a reference of its own,
  // which is given back at once.
  Z::IObject* again = Z_GetObject("Z.SDK.LogConfig");
  EXPECT_EQ(again, object_);
  again->Release();
  // Leaves level 5 and output 0 behind, both unlike the override written next, so the values read
  // later cannot have been carried over.
  ASSERT_EQ(config->SetLevel(5), 0u);
  ASSERT_EQ(config->SetOutput(0), 0u);
  ReleaseConfig();

  TestRegistry::SetOverride(2, 1, 1048576);
  config = MakeConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetLevel(), 2u);
  EXPECT_EQ(LoggerLevel(), 2u);
  EXPECT_EQ(Probe("new object"), 0u);
  EXPECT_EQ(DebuggerLines("new object"), 1u);
}

// Which registry contents give the override. Each case changes an override that holds
// (level 4, output 1, 2 MiB); when it still holds the settings are the ones given.
struct RegistryCase {
  const char* name;
  // Applied on top of the complete override, before the object is made. The table's lambdas
  // capture nothing and so convert to this plain function pointer.
  void (*change)();
  bool holds;
  // This and the next two fields are read only when `holds` is true; rows that do not hold fill
  // them with 0.
  uint32_t level;
  uint32_t output;
  uint64_t maxFileSize;
};

// Both ends of the size range count as inside: 1048576 and 2147483648 hold, one less and one more
// do not. Type matters as well as value, since a QWORD size or a text "1" fails even though its
// number would fit. One bad value discards the whole override, not just that setting.
const RegistryCase kRegistryCases[] = {
    {"all five in range", [] {}, true, 4, 1, 2097152},
    {"largest size", [] { TestRegistry::SetDword(kDebugLogKey, u"maxfilesize", 2147483648u); }, true, 4, 1, 2147483648u},
    {"smallest size", [] { TestRegistry::SetDword(kDebugLogKey, u"maxfilesize", 1048576); }, true, 4, 1, 1048576},
    {"level 0", [] { TestRegistry::SetDword(kDebugLogKey, u"level", 0); }, true, 0, 1, 2097152},
    {"level 5", [] { TestRegistry::SetDword(kDebugLogKey, u"level", 5); }, true, 5, 1, 2097152},
    {"output 0", [] { TestRegistry::SetDword(kDebugLogKey, u"output", 0); }, true, 4, 0, 2097152},
    {"size below 1 MiB", [] { TestRegistry::SetDword(kDebugLogKey, u"maxfilesize", 1048575); }, false, 0, 0, 0},
    {"size above 2 GiB", [] { TestRegistry::SetDword(kDebugLogKey, u"maxfilesize", 2147483649u); }, false, 0, 0, 0},
    {"size as a QWORD", [] { TestRegistry::SetQword(kDebugLogKey, u"maxfilesize", 1048576); }, false, 0, 0, 0},
    {"output 3", [] { TestRegistry::SetDword(kDebugLogKey, u"output", 3); }, false, 0, 0, 0},
    {"level 6", [] { TestRegistry::SetDword(kDebugLogKey, u"level", 6); }, false, 0, 0, 0},
    {"debug enabled 0", [] { TestRegistry::SetDword(kDebugKey, u"enabled", 0); }, false, 0, 0, 0},
    {"debug enabled 2", [] { TestRegistry::SetDword(kDebugKey, u"enabled", 2); }, false, 0, 0, 0},
    {"debug enabled as text", [] { TestRegistry::SetString(kDebugKey, u"enabled", u"1"); }, false, 0, 0, 0},
    {"debug enabled missing", [] { TestRegistry::Delete(kDebugKey, u"enabled"); }, false, 0, 0, 0},
    {"log enabled 0", [] { TestRegistry::SetDword(kDebugLogKey, u"enabled", 0); }, false, 0, 0, 0},
    {"log enabled as text", [] { TestRegistry::SetString(kDebugLogKey, u"enabled", u"1"); }, false, 0, 0, 0},
    {"level missing", [] { TestRegistry::Delete(kDebugLogKey, u"level"); }, false, 0, 0, 0},
    {"output missing", [] { TestRegistry::Delete(kDebugLogKey, u"output"); }, false, 0, 0, 0},
    {"size missing", [] { TestRegistry::Delete(kDebugLogKey, u"maxfilesize"); }, false, 0, 0, 0},
};

TEST_F(LogConfigTest, TheOverrideNeedsFiveReadableValuesInRange) {
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.name);
    // Rewrites all five values, which undoes the previous row's change, be it another number,
    // another type or a deletion.
    TestRegistry::SetOverride(4, 1, 2097152);
    c.change();
    // The marker "held" is used again in each row that holds, so earlier lines must go for the
    // count to be 1.
    debugger_.Clear();
    Z::SDK::ILogConfig* config = MakeConfig();
    ASSERT_NE(config, nullptr);
    if (c.holds) {
      EXPECT_EQ(config->GetLevel(), c.level);
      EXPECT_EQ(config->GetOutput(), c.output);
      EXPECT_EQ(config->GetMaxFileSize(), c.maxFileSize);
      EXPECT_EQ(LoggerLevel(), c.level);
      // The host's setters answer 0 and change nothing.
      EXPECT_EQ(config->SetLevel(1), 0u);
      EXPECT_EQ(config->SetOutput(3), 0u);
      EXPECT_EQ(config->SetMaxFileSize(5), 0u);
      EXPECT_EQ(config->SetFile(FileIn("never.log").c_str(), true), 0u);
      EXPECT_EQ(config->GetLevel(), c.level);
      EXPECT_EQ(config->GetOutput(), c.output);
      EXPECT_EQ(config->GetMaxFileSize(), c.maxFileSize);
      EXPECT_FALSE(config->IsFullPath());
      EXPECT_EQ(std::u16string(config->GetFile()), u"<not_supported>");
      EXPECT_EQ(LoggerLevel(), c.level);
      EXPECT_FALSE(files_.Exists("never.log"));
      // With output 0 the override leaves the logger without outputs, so the probe answers 18 and
      // nothing reaches the debugger.
      EXPECT_EQ(Probe("held"), c.output == 1 ? 0u : 18u);
      EXPECT_EQ(DebuggerLines("held"), c.output == 1 ? 1u : 0u);
    } else {
      EXPECT_EQ(config->GetLevel(), 0u);
      EXPECT_EQ(config->GetOutput(), 1u);
      EXPECT_EQ(config->GetMaxFileSize(), 16777216u);
      EXPECT_EQ(LoggerLevel(), 0u);
      // A setter that takes effect shows that no override is in force, which default values alone
      // would not prove.
      EXPECT_EQ(config->SetLevel(4), 0u);
      EXPECT_EQ(config->GetLevel(), 4u);
      EXPECT_EQ(LoggerLevel(), 4u);
    }
    // Nothing about the registry is ever logged.
    EXPECT_EQ(debugger_.Text().find("egistry"), std::string::npos);
    // The next row must get a new object; one still alive would be handed out again with the
    // settings of this row.
    ReleaseConfig();
  }
}

TEST_F(LogConfigTest, ClearingTheOverrideKeepsItsOutputsUntilTheNextSetter) {
  TestRegistry::SetOverride(4, 1, 1048576);
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  Z::SDK::ILogConfigInternal* internal = Internal();
  ASSERT_NE(internal, nullptr);
  // Clearing lifts the lock on the setters but applies nothing: level 4 and the debugger output
  // remain in the logger until a setter replaces them.
  EXPECT_EQ(internal->ClearRegistryOverride(), 0u);
  EXPECT_EQ(LoggerLevel(), 4u);
  EXPECT_EQ(Probe("kept"), 0u);
  EXPECT_EQ(DebuggerLines("kept"), 1u);
  EXPECT_EQ(config->SetLevel(1), 0u);
  EXPECT_EQ(config->GetLevel(), 1u);
  EXPECT_EQ(LoggerLevel(), 1u);
  EXPECT_EQ(config->SetOutput(0), 0u);
  EXPECT_EQ(Probe("dropped"), 18u);
}

TEST_F(LogConfigTest, SettingTheOverrideTakesOverAndResetsTheFile) {
  Z::SDK::ILogConfig* config = MakeConfig();
  ASSERT_NE(config, nullptr);
  // Turns the full-path flag on, so that the false expected after the override shows a reset and
  // not the initial state.
  ASSERT_EQ(config->SetFile(FileIn("host.log").c_str(), true), 0u);
  Z::SDK::ILogConfigInternal* internal = Internal();
  ASSERT_NE(internal, nullptr);
  // Takes effect on the live object, unlike values written straight into the registry, which are
  // read when an object is made.
  EXPECT_EQ(internal->SetRegistryOverride(5, 1, 1048576), 0u);
  EXPECT_EQ(config->GetLevel(), 5u);
  EXPECT_EQ(config->GetOutput(), 1u);
  EXPECT_EQ(config->GetMaxFileSize(), 1048576u);
  EXPECT_FALSE(config->IsFullPath());
  EXPECT_EQ(LoggerLevel(), 5u);
  // Under the override the setter still answers 0, so the unchanged logger level is the sign that
  // it was ignored.
  EXPECT_EQ(config->SetLevel(2), 0u);
  EXPECT_EQ(LoggerLevel(), 5u);
  // Cleared, the host's setters work again, from what the override left.
  EXPECT_EQ(internal->ClearRegistryOverride(), 0u);
  EXPECT_EQ(config->SetLevel(2), 0u);
  EXPECT_EQ(config->GetLevel(), 2u);
  EXPECT_EQ(LoggerLevel(), 2u);
  // The host's file setting does not come back with the cleared override; a host has to call
  // `SetFile` again.
  EXPECT_FALSE(config->IsFullPath());
}

}  // namespace
