// The trust-level manager's operations on processes: the initial level, setting, stepping,
// translating, applying and the dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/Operation.h"
#include "process/IRules.h"
#include "tests/process/TrustLevelFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/RecordBuilder.h"
#include "values/PropsV1.h"

namespace TrustLevelTests {
namespace {

using TrustLevelOperations = TrustLevelFixture;

// A process's "sdk" layer that answers SetRules and Apply as told and writes them down.
class FakeLayer final : public Z::Process::IRules {
 public:
  // The two answers are set apart so that a test can let the first step pass and the second fail.
  uint32_t setAnswer = 0;
  uint32_t applyAnswer = 0;
  std::vector<std::string> trail;

  // The call is written down even when it is then refused. The "marker" member shows that the
  // document came from the level's own rules; a null document is written down as a plain
  // "SetRules".
  uint32_t SetRules(const Z::IValue* document) override {
    trail.push_back(document != nullptr && document->HasMember("marker") ? "SetRules marked" : "SetRules");
    return setAnswer;
  }
  // The flag is part of the entry, so a test can pin which value the manager passes.
  uint32_t Apply(bool flag) override {
    trail.push_back(flag ? "Apply true" : "Apply false");
    return applyAnswer;
  }
  // The remaining members answer 20 and leave no trace; applying a level is expected to need
  // SetRules and Apply alone.
  uint32_t AddProvider(const char*) override { return 20; }
  uint32_t RemoveProvider(const char*) override { return 20; }
  uint32_t ClearLayer() override { return 20; }
  uint32_t AddCategory(const char*, const char*, const char*, int64_t) override { return 20; }
  uint32_t RemoveCategory(const char*, const char*) override { return 20; }
  uint32_t ClearProvider(const char*) override { return 20; }
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, Z::IValue*, Z::IObject*, int64_t,
                   bool, bool, int64_t) override {
    return 20;
  }
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, Z::IValue*, int64_t, bool, bool,
                   int64_t) override {
    return 20;
  }
  uint32_t AddOrReplaceRule(const char*, const char*, const char*, const char*, uint32_t, Z::IValue*, Z::IObject*,
                            int64_t, bool, bool) override {
    return 20;
  }
  uint32_t AddOrReplaceRule(const char*, const char*, const char*, const char*, uint32_t, Z::IValue*, int64_t, bool,
                            bool) override {
    return 20;
  }
  uint32_t RemoveRule(const char*, const char*, const char*) override { return 20; }
  uint32_t ClearCategory(const char*, const char*) override { return 20; }
  uint32_t LoadFromFile(const Z::WChar*) override { return 20; }
  uint32_t LoadFromFile(const char*) override { return 20; }
  uint32_t SaveToFile(const Z::WChar*) override { return 20; }
  uint32_t SaveToFile(const char*) override { return 20; }
  uint32_t GetRules(Z::IValue**) override { return 20; }
};

// A process's props outside the table, released at the end of the scope.
class LoneProps {
 public:
  // Create hands over one reference, which the destructor gives back.
  LoneProps() : props_(Z::Props::PropsV1::Create()) { props_->SetUInt32("pid", 77); }
  ~LoneProps() { props_->Release(); }
  // A copy would share the pointer and release it a second time.
  LoneProps(const LoneProps&) = delete;
  LoneProps& operator=(const LoneProps&) = delete;
  // Borrowed: the pointer is good only while this object lives, and the caller must not release
  // it.
  Z::Props::IProps* get() const { return props_; }
  Z::Props::IProps* operator->() const { return props_; }
  // Gives -1 when the level is missing or cannot be read as an unsigned 32-bit number. The wider
  // return type keeps -1 apart from every real level, and the status check keeps a stored 0 apart
  // from the fallback 0.
  int64_t Level() const {
    uint32_t status = 0;
    const uint32_t level = props_->GetUInt32("trust_level", &status, 0);
    return status == 0 ? int64_t{level} : -1;
  }
  // Three answers: -1 for a flag that is missing or unreadable, 0 for false and 1 for true.
  int Applied() const {
    uint32_t status = 0;
    const bool applied = props_->GetBool(".applied", &status, false);
    return status != 0 ? -1 : applied ? 1 : 0;
  }

 private:
  Z::Props::PropsV1* props_;
};

TEST_F(TrustLevelOperations, InitialLevelIsTheFirstAcceptingOneAndNeverAsksTheDefault) {
  StartAll();
  bool acceptAll = true;
  // Captured by reference, so flipping acceptAll later changes the answer of all three
  // initializers at once.
  const auto accepts = [&acceptAll](Z::Props::ITree*) { return acceptAll; };
  TestInitializer* ten = Initializer(accepts);
  TestInitializer* twenty = Initializer(accepts);
  TestInitializer* thirty = Initializer(accepts);
  ASSERT_EQ(trust_->AddTrustLevel(10, ten, Rules(), UINT64_MAX), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(20, twenty, Rules(), UINT64_MAX), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(30, thirty, Rules(), UINT64_MAX), 0u);
  // The default is the middle level, so the test can tell it from both the first and the last one
  // asked.
  ASSERT_EQ(trust_->SetDefaultTrustLevel(20), 0u);

  // Level 10 accepts, so the walk ends there, and the applied flag is written as false along with
  // the level.
  LoneProps accepted;
  EXPECT_EQ(trust_->InitTrustLevel(accepted.get()), 0u);
  EXPECT_EQ(accepted.Level(), 10);
  EXPECT_EQ(accepted.Applied(), 0);
  EXPECT_EQ(thirty->calls, 0) << "the walk stops at the first match";

  // Now nobody accepts: 10 fails with a status and 30 says no. The result is the default 20, whose
  // own initializer has not been called in either run.
  acceptAll = false;
  thirty->answer = 0;
  ten->answer = 5;  // a failing initializer counts as a refusal
  LoneProps refused;
  EXPECT_EQ(trust_->InitTrustLevel(refused.get()), 0u);
  EXPECT_EQ(refused.Level(), 20);
  EXPECT_EQ(twenty->calls, 0);
}

// A level already on the process is kept only if it is configured and stored as an unsigned
// number; the three cases below keep both conditions, break the first and break the second.
TEST_F(TrustLevelOperations, ConfiguredLevelsAreKeptOthersAreChosenAnew) {
  StartAll();
  AddLevels({10, 20, 30});
  ASSERT_EQ(trust_->SetDefaultTrustLevel(20), 0u);

  LoneProps kept;
  kept->SetUInt32("trust_level", 30);
  // Choosing a level would reset this flag to false, so finding it still true proves that the
  // props were left alone.
  kept->SetBool(".applied", true);
  EXPECT_EQ(trust_->InitTrustLevel(kept.get()), 0u);
  EXPECT_EQ(kept.Level(), 30);
  EXPECT_EQ(kept.Applied(), 1) << "nothing written";

  // 99 is not among 10, 20 and 30, so it is treated as if no level were set and the default
  // replaces it.
  LoneProps unknown;
  unknown->SetUInt32("trust_level", 99);
  EXPECT_EQ(trust_->InitTrustLevel(unknown.get()), 0u);
  EXPECT_EQ(unknown.Level(), 20);

  // The text "30" is not converted, although a level 30 exists. Level() can read the result, so
  // the text was replaced by a number.
  LoneProps text;
  text->SetString("trust_level", "30");
  EXPECT_EQ(trust_->InitTrustLevel(text.get()), 0u);
  EXPECT_EQ(text.Level(), 20) << "retyped to u32";
}

TEST_F(TrustLevelOperations, SteppingAndSetting) {
  AddLevels({10, 20, 30});
  // Unscoped on purpose of use: the value converts to an integer and can be printed in the failure
  // messages below.
  enum Op { kLower, kRaise, kSet99, kSet30 };
  struct Case {
    int64_t start;  // -1: no "trust_level"
    Op op;
    uint32_t status;
    int64_t after;
    std::vector<std::string> errors;
  };
  // Stepping moves to the neighbour in 10, 20, 30 and answers 23 at either end. An unknown level
  // such as 99 is not rounded to a neighbour but fails with 3. Without any level both directions
  // answer 3, yet only raising logs an error.
  const std::vector<Case> cases = {
      {20, kLower, 0, 10, {}},
      {10, kLower, 23, 10, {"Already at the lowest trust level"}},
      {20, kRaise, 0, 30, {}},
      {30, kRaise, 23, 30, {"Already at the highest trust level"}},
      {99, kRaise, 3, 99, {"Unknown trust level '99'"}},
      {99, kLower, 3, 99, {"Unknown trust level '99'"}},
      {-1, kRaise, 3, -1, {"Failed to get trust level"}},
      {-1, kLower, 3, -1, {}},  // silent
      {10, kSet99, 3, 10, {"Unknown trust level '99'"}},
      {10, kSet30, 0, 30, {}},
  };
  for (const Case& c : cases) {
    LoneProps props;
    // A start of -1 leaves the property out, which is a different case from a stored 0.
    if (c.start >= 0) props->SetUInt32("trust_level", static_cast<uint32_t>(c.start));
    // Set beforehand so that the reset done by a successful change can be seen, and so that a
    // failed one can be shown to leave it alone.
    props->SetBool(".applied", true);
    ZTest::LogCapture capture;
    uint32_t status = 0;
    switch (c.op) {
      case kLower: status = trust_->LowerTrustLevel(props.get()); break;
      case kRaise: status = trust_->RaiseTrustLevel(props.get()); break;
      case kSet99: status = trust_->SetTrustLevel(99, props.get()); break;
      case kSet30: status = trust_->SetTrustLevel(30, props.get()); break;
    }
    EXPECT_EQ(status, c.status) << c.start << " op " << c.op;
    EXPECT_EQ(props.Level(), c.after) << c.start << " op " << c.op;
    EXPECT_EQ(props.Applied(), c.status == 0 ? 0 : 1) << "cleared only by a setting";
    EXPECT_EQ(capture.Errors(), c.errors) << c.start << " op " << c.op;
  }
  // A level of the wrong type answers 17, apart from the 3 for a missing one.
  LoneProps text;
  text->SetString("trust_level", "x");
  EXPECT_EQ(trust_->LowerTrustLevel(text.get()), 17u);
}

TEST_F(TrustLevelOperations, NothingWorksWithoutLevelsAndWalksNeedAStart) {
  LoneProps props;
  FakeLayer layer;
  {
    // No level exists yet. Each of the five calls logs the same error once, hence five equal
    // entries.
    ZTest::LogCapture capture;
    EXPECT_EQ(trust_->InitTrustLevel(props.get()), 18u);
    EXPECT_EQ(trust_->SetTrustLevel(1, props.get()), 18u);
    EXPECT_EQ(trust_->LowerTrustLevel(props.get()), 18u);
    EXPECT_EQ(trust_->RaiseTrustLevel(props.get()), 18u);
    EXPECT_EQ(trust_->ApplyTrustLevel(props.get(), &layer), 18u);
    EXPECT_EQ(capture.Errors(), std::vector<std::string>(5, "No trust levels configured"));
  }
  // With a level present the obstacle is now the missing start: the calls that work on the process
  // table still answer 18.
  AddLevels({10});
  EXPECT_EQ(trust_->InitAllTrustLevels(), 18u);
  // The explicit type selects the overload that takes a pid, not the one that takes props.
  EXPECT_EQ(trust_->InitTrustLevel(uint32_t{1}), 18u);
  EXPECT_EQ(trust_->TranslateAllTrustLevels(), 18u);
  EXPECT_EQ(trust_->ApplyAllTrustLevels(), 18u);
  EXPECT_EQ(trust_->ReloadAndSaveAllProps(), 18u);
  EXPECT_EQ(trust_->Dump(3), 18u);
  StartAll();
  // After the start the same call gets as far as the lookup and answers 16, which separates an
  // unknown pid from a manager that is not running.
  EXPECT_EQ(trust_->InitTrustLevel(uint32_t{1}), 16u) << "not in the table";
  ASSERT_EQ(trust_->Stop(), 0u);
  EXPECT_EQ(trust_->InitAllTrustLevels(), 18u) << "after Stop";
  // Translating one given pair needs no running manager, and with no translator registered it
  // succeeds without doing anything.
  EXPECT_EQ(trust_->Translate(props.get(), props.get()), 0u) << "no translator";
}

TEST_F(TrustLevelOperations, ApplyingPutsTheRulesIntoTheLayer) {
  // The member "marker" lets FakeLayer recognise this document when it arrives.
  ASSERT_EQ(trust_->AddTrustLevel(10, Initializer(), Rules("{\"marker\": 1}"), 0), 0u);
  LoneProps props;
  props->SetUInt32("trust_level", 10);
  props->SetBool(".applied", false);
  // Three layers take the call one step further each: refused by SetRules, failed in Apply,
  // accepted by both. The layer's status comes back unchanged, and the applied flag turns true
  // only after both steps succeed.
  FakeLayer refusing;
  refusing.setAnswer = 16;
  EXPECT_EQ(trust_->ApplyTrustLevel(props.get(), &refusing), 16u);
  EXPECT_EQ(props.Applied(), 0);
  FakeLayer failing;
  failing.applyAnswer = 22;
  EXPECT_EQ(trust_->ApplyTrustLevel(props.get(), &failing), 22u);
  EXPECT_EQ(props.Applied(), 0);
  FakeLayer layer;
  EXPECT_EQ(trust_->ApplyTrustLevel(props.get(), &layer), 0u);
  // The rules must be in the layer before it is applied, so the order of the two entries matters.
  EXPECT_EQ(layer.trail, (std::vector<std::string>{"SetRules marked", "Apply false"}));
  EXPECT_EQ(props.Applied(), 1);

  // An unknown level answers 3 without logging, unlike stepping from one, so the capture stays
  // empty until the next call.
  LoneProps unknown;
  unknown->SetUInt32("trust_level", 99);
  ZTest::LogCapture capture;
  EXPECT_EQ(trust_->ApplyTrustLevel(unknown.get(), &layer), 3u);
  EXPECT_TRUE(capture.Errors().empty());
  Z::IObject* notAProcess = Z::Props::PropsV1::Create();
  // The overload with one argument has to find the rules through the object itself; plain props
  // offer none, so it logs and answers 16.
  EXPECT_EQ(trust_->ApplyTrustLevel(notAProcess), 16u);
  EXPECT_EQ(capture.Errors(), std::vector<std::string>{"Failed to get rules"});
  notAProcess->Release();
}

// Parents before children; an ended parent still links its child; ended processes are skipped.
TEST_F(TrustLevelOperations, WalksVisitActiveProcessesOnly) {
  StartAll();
  // The second argument is the pid and the third the parent's pid: 1 is the root, 2 and 4 are its
  // children, and 3 is the child of 2.
  ASSERT_EQ(Add("01", 1, 0, 100), 0u);
  ASSERT_EQ(Add("02", 2, 1, 200), 0u);
  ASSERT_EQ(Add("03", 3, 2, 300), 0u);
  ASSERT_EQ(Add("04", 4, 1, 400), 0u);
  ASSERT_EQ(manager_->RemoveProcess("02"), 0u);  // ended, kept for its child

  ASSERT_EQ(trust_->AddTrustLevel(20, Initializer(), Rules(), UINT64_MAX), 0u);
  // Of the active processes only 4 has parent 1, so the expression picks out 4 and leaves 1 and 3
  // to the default.
  ASSERT_EQ(trust_->AddTrustLevel(10, "prop(\"parent.pid\") == 1", Rules()), 0u);
  ASSERT_EQ(trust_->SetDefaultTrustLevel(20), 0u);
  auto* translator = TestTranslator::Make(nullptr);
  ASSERT_EQ(trust_->AddTranslator(translator), 0u);

  EXPECT_EQ(trust_->InitAllTrustLevels(), 0u);
  EXPECT_EQ(LevelOf(1), 20);
  EXPECT_EQ(LevelOf(3), 20) << "its parent is 2";
  EXPECT_EQ(LevelOf(4), 10) << "chosen by the expression over its parent";

  EXPECT_EQ(trust_->TranslateAllTrustLevels(), 0u);
  // Each entry is parent>child. There is no "1>2" because 2 has ended, but "2>3" remains: an ended
  // process is no longer visited, though it still serves as the parent of its child.
  EXPECT_EQ(translator->Calls(), (std::vector<std::string>{"1>4", "2>3"}));

  {
    ZTest::LogCapture capture;
    // The argument is the log level of the dump. The whole table goes out as one message, with 4
    // before 3 because the walk does not follow pid order.
    EXPECT_EQ(trust_->Dump(2), 0u);
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_EQ(capture.Levels()[0], 2u);
    EXPECT_EQ(capture.Messages()[0],
              "TRUST LEVELS = \n1 : C:\\01.exe => 20, not applied\n4 : C:\\04.exe => 10, not applied\n"
              "3 : C:\\03.exe => 20, not applied");
  }
  {
    ZTest::LogCapture capture;
    // Log levels 0 and 6 are quietly ignored: the status is still 0, but nothing is written.
    EXPECT_EQ(trust_->Dump(0), 0u);
    EXPECT_EQ(trust_->Dump(6), 0u);
    EXPECT_TRUE(capture.Messages().empty());
  }
  EXPECT_EQ(trust_->ApplyAllTrustLevels(), 0u);
  EXPECT_EQ(trust_->ReloadAndSaveAllProps(), 0u);
  translator->Release();
}

// A level's rules are checked only when it is applied: a document without "plugins" fails then
// and leaves the process not applied.
TEST_F(TrustLevelOperations, ApplyingEveryProcessThroughItsOwnRuleStore) {
  StartAll();
  // The first document has the "plugins" member and the second lacks it; both are accepted here,
  // and the difference shows only in the dump.
  ASSERT_EQ(trust_->AddTrustLevel(10, Initializer(), Rules("{\"plugins\": []}"), UINT64_MAX), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(20, Initializer(), Rules("{\"not\": \"rules\"}"), UINT64_MAX), 0u);
  ASSERT_EQ(Add("01", 1, 0, 100), 0u);
  ASSERT_EQ(Add("02", 2, 0, 200), 0u);
  ASSERT_EQ(Add("03", 3, 0, 300), 0u);
  // Process 3 is deliberately left without a level.
  const std::pair<uint32_t, uint32_t> levels[] = {{1, 10}, {2, 20}};
  for (const auto& [pid, level] : levels) {
    Z::Process::IWriter* writer = manager_->GetWriterByPid(pid);
    ASSERT_EQ(trust_->SetTrustLevel(level, writer->GetObject()), 0u);
    // GetWriterByPid returns a reference that the caller has to give back.
    writer->Release();
  }
  // Process 2 fails on its rules and 3 has no level, yet the walk carries on and answers 0; the
  // dump is what tells the outcomes apart.
  EXPECT_EQ(trust_->ApplyAllTrustLevels(), 0u);
  ZTest::LogCapture capture;
  EXPECT_EQ(trust_->Dump(3), 0u);
  // A process without a level is shown as 0 and without the applied part, while a level whose
  // rules failed is shown as not applied.
  EXPECT_EQ(capture.Messages().back(),
            "TRUST LEVELS = \n1 : C:\\01.exe => 10, applied\n2 : C:\\02.exe => 20, not applied\n"
            "3 : C:\\03.exe => 0");
}

TEST_F(TrustLevelOperations, DumpOfAnEmptyTableAndOfUnreadableLevels) {
  StartAll();
  AddLevels({10});
  {
    ZTest::LogCapture capture;
    EXPECT_EQ(trust_->Dump(3), 0u);
    // Each process line brings its own line break in front, so an empty table leaves just the
    // heading with its trailing blank.
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"TRUST LEVELS = "});
  }
  ASSERT_EQ(Add("01", 1, 0, 100), 0u);
  Z::Process::IWriter* writer = manager_->GetWriterByPid(1);
  auto* props = Z::QueryInterface<Z::Props::IProps>(writer->GetObject());
  // A level that is not a number is dumped as 0, the same as a missing one, and the applied flag
  // is then left out even though it is true.
  props->SetString("trust_level", "high");
  props->SetBool(".applied", true);
  // The queried interface carries its own reference, released separately from the writer's.
  props->Release();
  writer->Release();
  ZTest::LogCapture capture;
  EXPECT_EQ(trust_->Dump(3), 0u);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"TRUST LEVELS = \n1 : C:\\01.exe => 0"});
}

TEST_F(TrustLevelOperations, ProcessStartHandlerGivesTheInitialLevel) {
  StartAll();
  AddLevels({10, 20});
  ASSERT_EQ(trust_->SetDefaultTrustLevel(20), 0u);
  ASSERT_EQ(Add("05", 5, 0, 100), 0u);
  using TestSupport::RecordBuilder;
  using TestSupport::TypedValue;
  // The handler takes the pid from value 1 of the operation, here 5, the process added above.
  const auto start = RecordBuilder().Class(2).Id(1).Pre().ValueAt(1, TypedValue::UInt32(5)).Build();
  Z::QB::Operation operation(start.Record(), start.Size());
  // The id has one character too many and is ignored with status 0. The -1 also shows that adding
  // the process did not give it a level by itself.
  EXPECT_EQ(trust_->OnHandlerEvent("internal.process_start_", &operation), 0u);
  EXPECT_EQ(LevelOf(5), -1) << "only the exact id";
  EXPECT_EQ(trust_->OnHandlerEvent("internal.process_start", &operation), 0u);
  // The result is the default 20, not 10, so the handler goes through the same choice as
  // InitTrustLevel.
  EXPECT_EQ(LevelOf(5), 20);

  // The number is still 5 but stored as a signed value, so it is not accepted as a pid, and no
  // conversion is attempted.
  const auto wrongType = RecordBuilder().Class(2).Id(1).Pre().ValueAt(1, TypedValue::Int32(5)).Build();
  Z::QB::Operation other(wrongType.Record(), wrongType.Size());
  EXPECT_EQ(trust_->OnHandlerEvent("internal.process_start", &other), 0u) << "pid 0: no process, ignored";
}

}  // namespace
}  // namespace TrustLevelTests
