// The filter road through the operation manager: the driver's own verdicts, the interceptors
// of process starts and image loads, rule conditions and filter handlers, the write-back into
// the record and the switches that keep a record as it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "hub/DriverRecord.h"
#include "sdk/HandlerLists.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordBuilder.h"

namespace {

using HubTests::Handler;
using HubTests::OtherHandler;
using Strings = std::vector<std::string>;
using TestSupport::BuiltRecord;
using TestSupport::ConditionItem;
using TestSupport::RecordBuilder;
using TestSupport::VerdictItem;
using namespace Z::QB;

// A verdict item as (result, type, mode, condition).
struct Answer {
  // In these tests result 1 allows, 2 denies and 0 is undecided; type is 1 when a rule condition
  // decided and 2 when a handler or interceptor did.
  uint32_t result, type, mode;
  uint64_t condition;
  bool operator==(const Answer&) const = default;
};
// Google Test finds this by argument-dependent lookup, so it has to stay in Answer's namespace;
// failures then show the four numbers instead of raw bytes.
void PrintTo(const Answer& a, std::ostream* out) {
  *out << "{" << a.result << ", " << a.type << ", " << a.mode << ", " << a.condition << "}";
}

// Starts the hub with two handlers present but registered for nothing. A test registers global_ by
// pattern or as an interceptor, while component_ can also be reached by a condition that names its
// class id.
class OperationManagerFilterTest : public HubTests::OperationManagerFixture {
 protected:
  void SetUp() override {
    // Has to run first: it makes the object manager and the hub that Add and Start use.
    OperationManagerFixture::SetUp();
    global_ = Add<Handler>("global");
    component_ = Add<OtherHandler>("component");
    ASSERT_EQ(hub_->Start(), 0u);
    ASSERT_EQ(hub_->PostStart(), 0u);
  }

  // Replaces the switches rather than adding to them: a key missing from the new text counts as on
  // again, which the table of start and load switches below relies on.
  void Configure(const char* json) {
    TestSupport::JsonValue config(json);
    ASSERT_EQ(hub_->UpdateConfig(config.get()), 0u);
  }
  // The hub answers by changing the record in place, so a test reads the outcome from the same
  // record afterwards with At.
  uint32_t Filter(BuiltRecord& record, uint64_t* flags) {
    return hub_->OnFilter(record.Record(), record.Size(), true, 3, false, flags);
  }
  static Answer At(const BuiltRecord& record, size_t i) {
    const VerdictItem item = record.VerdictAt(i);
    return {item.result, item.resultType, item.mode, item.condition};
  }

  // A file operation asking about actions 1, 2 and 4.
  static RecordBuilder FileOperation() {
    // 7 is 1 + 2 + 4, and each action gets its own verdict item: index 0 holds action 1, index 1
    // action 2 and index 2 action 4.
    return RecordBuilder().Class(1).Id(1).Pre().Process(20).Actions(7).VerdictPerAction();
  }

  Handler* global_ = nullptr;
  OtherHandler* component_ = nullptr;
};

TEST_F(OperationManagerFilterTest, WithProcessingOffTheRecordGoesBackAsItCame) {
  // The pattern fits every name, so an empty call list can only be due to the switch.
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "*"), 0u);
  global_->answer = {2, 1};
  for (const char* config : {R"({"status": 0})", R"({"status_filters": 0})"}) {
    SCOPED_TRACE(config);
    Configure(config);
    BuiltRecord record = FileOperation().Condition({.name = "block", .actions = 7, .type = kConditionFilter}).Unread(0x5A).Build();
    // The whole record is compared later, so even resetting an undecided verdict item would be
    // noticed.
    const std::vector<uint8_t> sent = record.bytes;
    // Starts at a value other than 0 to prove that the hub clears the word even when it does
    // nothing else.
    uint64_t flags = 99;
    EXPECT_EQ(Filter(record, &flags), 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(record.bytes, sent);
    EXPECT_EQ(calls_.Get(), Strings{});
  }
}

TEST_F(OperationManagerFilterTest, RuleConditionsDecideOpenActionsAndTheFirstOneHolds) {
  // r1 covers actions 1 and 2 (3 = 1 + 2), but action 1 already has the driver's result, so r1
  // decides only action 2. r2 then finds action 2 taken. No condition covers action 4, whose item
  // has a type, a mode and a condition but the result 0, and so counts as open.
  BuiltRecord record = RecordBuilder()
                           .Class(1)
                           .Pre()
                           .Actions(7)
                           .Verdict({.action = 1, .result = 1, .resultType = 5, .mode = 1, .condition = 70})
                           .Verdict({.action = 2})
                           .Verdict({.action = 4, .result = 0, .resultType = 9, .mode = 1, .condition = 71})
                           .Condition({.name = "r1", .actions = 3, .mode = 1, .verdict = 2, .id = 11})
                           .Condition({.name = "r2", .actions = 2, .verdict = 1, .id = 12})
                           .Build();
  uint64_t flags = 5;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(At(record, 0), (Answer{1, 5, 1, 70})) << "the driver's own verdict stays";
  EXPECT_EQ(At(record, 1), (Answer{2, 1, 1, 11})) << "the first rule condition decides";
  EXPECT_EQ(At(record, 2), (Answer{0, 0, 2, 0})) << "an open item goes back reset";
}

TEST_F(OperationManagerFilterTest, FilterHandlersDecideWhatTheirConditionLeavesOpen) {
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "load*"), 0u);
  // One character short of the condition's name: a pattern has to fit the whole name, so this
  // registration brings no call.
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "LoadImag"), 0u);
  global_->answer = {2, 0, 2, 0xF0};  // deny, but open
  component_->answer = {1, 1};        // allow, final
  // The rule settles action 4 first, so LoadImage asks about 7 without 4, which is 3. The global
  // handler denies both actions but leaves them open, so the async condition may still ask about
  // them, and its final allow replaces the deny along with the condition id, 40 by 41.
  BuiltRecord record = FileOperation()
                           .Condition({.name = "r", .actions = 4, .verdict = 2, .id = 9})
                           .Condition({.name = "LoadImage", .actions = 7, .mode = 1, .type = kConditionFilter, .id = 40})
                           .Condition({.name = "Z.Test.OtherHubHandler#pick", .actions = 3, .type = kConditionAsyncFilter,
                                       .id = 41})
                           .Build();
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  // For a component the text before the # is the class id to call and the text after it is the
  // custom name passed along.
  EXPECT_EQ(calls_.Get(), (Strings{"global filter load* LoadImage", "component filter pick Z.Test.OtherHubHandler#pick"}));
  EXPECT_EQ(global_->lastActions.load(), 3u) << "action 4 was decided by the rule";
  // The component answers no flags, so the word set by the global handler survives the second
  // call.
  EXPECT_EQ(flags, 0xF0u);
  EXPECT_EQ(At(record, 0), (Answer{1, 2, 2, 41})) << "the open deny was changed by the later allow";
  EXPECT_EQ(At(record, 1), (Answer{1, 2, 2, 41}));
  EXPECT_EQ(At(record, 2), (Answer{2, 1, 2, 9}));
}

TEST_F(OperationManagerFilterTest, ComponentsAreCalledOnlyWhileTheSDKRuns) {
  component_->answer = {2, 1};
  // In state 1 neither condition may reach a component; state 2 below is the running one.
  sdkInternal_->state = 1;
  BuiltRecord record =
      FileOperation()
          .Condition({.name = "Z.Test.OtherHubHandler#pick", .actions = 1, .type = kConditionFilter})
          .Condition({.name = "#pick", .actions = 1, .type = kConditionFilter})
          .Build();
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(calls_.Get(), Strings{});
  sdkInternal_->state = 2;
  // The same record can be sent again because the first pass left its actions undecided.
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(calls_.Get(), Strings{"component filter pick Z.Test.OtherHubHandler#pick"});
  EXPECT_EQ(At(record, 0).result, 2u);
}

TEST_F(OperationManagerFilterTest, AConditionWithEveryActionDecidedCallsNoHandler) {
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "*"), 0u);
  // The rule takes all of 7, so nothing remains for the condition named late and its handler is
  // skipped although the pattern fits.
  BuiltRecord record = FileOperation()
                           .Condition({.name = "r", .actions = 7, .verdict = 1})
                           .Condition({.name = "late", .actions = 7, .type = kConditionFilter})
                           .Build();
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(calls_.Get(), Strings{});
}

// Only ten items fit the verdict table; the driver's further items keep their bytes.
TEST_F(OperationManagerFilterTest, ItemsPastTheTenthGoBackAsTheDriverSentThem) {
  // (1 << 11) - 1 is 2047, eleven actions from 1 to 1024, one more than the table holds.
  RecordBuilder builder = RecordBuilder().Class(1).Pre().Actions((uint64_t{1} << 11) - 1);
  // Mode 1 tells written items from untouched ones: a decided item comes back with mode 2, while
  // the eleventh keeps its 1.
  for (int bit = 0; bit < 11; ++bit) builder.Verdict({.action = uint64_t{1} << bit, .mode = 1});
  BuiltRecord record = builder.Condition({.name = "all", .actions = ~uint64_t{0}, .verdict = 2, .id = 5}).Build();
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(At(record, 9), (Answer{2, 1, 2, 5}));
  EXPECT_EQ(At(record, 10), (Answer{0, 0, 1, 0}));
}

// The driver's parts may share bytes; a verdict written into an item that another part
// overlaps changes that part, here the process path's terminator, and the record is then read
// no further: no event, and a line that says why.
TEST_F(OperationManagerFilterTest, ARecordWhoseVerdictsOverlapItsTextsIsNotReadAgain) {
  // Makes the handler note events in calls_, which is how the test sees whether the record was
  // read again after the verdicts.
  ASSERT_EQ(events_->Register(Handler::kClassId, 0xFFFFFFFF, "*"), 0u);
  // Built twice from the same steps, so the moved path is the only difference between the control
  // record and the overlapping one.
  const auto build = [] {
    return RecordBuilder()
        .Class(1)
        .Id(1)
        .Pre()
        .Actions(2)
        .Trigger(2)
        .Verdict({.action = 2})
        .Condition({.name = "r", .actions = 2, .verdict = 2, .id = 6})
        .Build();
  };
  BuiltRecord plain = build();
  uint64_t flags = 0;
  EXPECT_EQ(Filter(plain, &flags), 0u);
  EXPECT_EQ(calls_.Get().size(), 1u) << "an ordinary record raises its event";

  // A path of two characters (the item's action) over the verdict, ended by the result type.
  BuiltRecord record = build();
  // The verdict items follow a RecordArray header, so this is the offset of the first item within
  // the record.
  const uint64_t item = record.at.verdicts + sizeof(RecordArray);
  record.Put<uint32_t>(offsetof(DriverRecord, ProcessPath), static_cast<uint32_t>(item + offsetof(RecordVerdict, ActionID)));
  // The record has to be valid before the call; otherwise it would be refused early and the
  // write-back never reached.
  ASSERT_TRUE(CheckDriverRecord(record.Record(), record.Size(), nullptr));
  // Drops the event of the control record, so an empty list afterwards speaks for this record
  // alone.
  calls_.Clear();
  ZTest::LogCapture log;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(At(record, 0), (Answer{2, 1, 2, 6})) << "the driver still gets its answer";
  EXPECT_EQ(calls_.Get(), Strings{});
  // Fatal on purpose: back() on an empty vector is undefined.
  ASSERT_FALSE(log.Errors().empty());
  // rfind with position 0 looks only at the start of the text, so 0 means the line begins with
  // these words and its ending is left free.
  EXPECT_EQ(log.Errors().back().rfind("Verdicts overwrote other parts of the record of operation", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Process starts and image loads

TEST_F(OperationManagerFilterTest, AProcessStartWithoutItsImageIsLeftUndecided) {
  // savePropsAnswer keeps its default here, unlike in the tests below that set it to 0. The hub
  // then stops before interceptors, rules and the process list, so not even the denying rule
  // changes a byte.
  ASSERT_EQ(hub_->RegisterProcessInterceptor(Handler::kClassId), 0u);
  BuiltRecord record = RecordBuilder::ProcessStart().Condition({.name = "r", .actions = 1, .verdict = 2}).Build();
  const std::vector<uint8_t> sent = record.bytes;
  ZTest::LogCapture log;
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(log.Errors().back(), "Failed to create process");
  EXPECT_EQ(record.bytes, sent);
  EXPECT_EQ(calls_.Get(), Strings{});
  EXPECT_EQ(internal_->added.Get(), Strings{});
}

TEST_F(OperationManagerFilterTest, TheLastInterceptorToAnswerDecidesAProcessStart) {
  processes_->savePropsAnswer = 0;
  ASSERT_EQ(hub_->RegisterProcessInterceptor(Handler::kClassId), 0u);
  ASSERT_EQ(hub_->RegisterProcessInterceptor(OtherHandler::kClassId), 0u);
  // Denies in mode 1 with state 0, which is open, so the next interceptor is still asked and may
  // replace all three values.
  global_->answer = {2, 0, 1};
  component_->answer = {2, 1, 2};
  BuiltRecord record = RecordBuilder::ProcessStart({.pid = 4321})
                           .Condition({.name = "r", .actions = 1, .verdict = 1, .id = 3})
                           .Build();
  ZTest::LogCapture log;
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  // The second interceptor sees what the first left; its final deny beats the rule.
  EXPECT_EQ(calls_.Get(), (Strings{"global start 0 0", "component start 2 0"}));
  // Mode 2 is the second interceptor's, and condition 0 says that no rule condition took part,
  // although rule 3 would have allowed the start.
  EXPECT_EQ(At(record, 0), (Answer{2, 2, 2, 0}));
  EXPECT_EQ(internal_->added.Get().size(), 1u) << "a denied process is still learnt";
  // One copy is kept so that begin and end in the search belong to the same vector.
  const Strings messages = log.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "DENY: 4321"), messages.end());
}

TEST_F(OperationManagerFilterTest, AnOpenInterceptorAnswerLeavesTheRuleItsSay) {
  processes_->savePropsAnswer = 0;
  // Makes learning the process fail. That failure is only logged; the decision still goes back to
  // the driver.
  internal_->addAnswer = 3;
  ASSERT_EQ(hub_->RegisterProcessInterceptor(Handler::kClassId), 0u);
  // Verdict 2 in state 0 is not final, so rule 3 overrides it and the item carries the rule's
  // allow, type and id.
  global_->answer = {2, 0};
  BuiltRecord record = RecordBuilder::ProcessStart().Condition({.name = "r", .actions = 1, .verdict = 1, .id = 3}).Build();
  ZTest::LogCapture log;
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(At(record, 0), (Answer{1, 1, 2, 3}));
  EXPECT_EQ(log.Errors().back(), "!!!!! FAILED TO ADD NEW PROCESS 4 !!!!!");
}

TEST_F(OperationManagerFilterTest, ProcessStartsAndImageLoadsHaveSwitchesOfTheirOwn) {
  processes_->savePropsAnswer = 0;
  ASSERT_EQ(hub_->RegisterProcessInterceptor(Handler::kClassId), 0u);
  ASSERT_EQ(hub_->RegisterDLLInterceptorHandler(Handler::kClassId), 0u);
  global_->answer = {2, 1};
  struct Case {
    const char* config;
    bool start;
    bool decided;
  };
  // Each switch is tried on both kinds of record. The last row also shows that the start switch
  // turned off in the first two rows is on again once the configuration no longer names it.
  const Case cases[] = {
      {R"({"status_filters_start_processes": 0})", true, false},
      {R"({"status_filters_start_processes": 0})", false, true},
      {R"({"status_filters_load_images": 0})", false, false},
      {R"({"status_filters_load_images": 0})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + (c.start ? " start" : " load"));
    Configure(c.config);
    // The records carry no condition, so a result of 2 can come only from the interceptor.
    BuiltRecord record = (c.start ? RecordBuilder::ProcessStart() : RecordBuilder::ImageLoad()).Build();
    uint64_t flags = 0;
    EXPECT_EQ(Filter(record, &flags), 0u);
    EXPECT_EQ(At(record, 0).result, c.decided ? 2u : 0u);
  }
  EXPECT_EQ(internal_->resolved.load(), 0) << "a denied image learns no parent";
}

TEST_F(OperationManagerFilterTest, AnAllowedImageLoadLearnsItsParent) {
  processes_->savePropsAnswer = 0;
  ASSERT_EQ(hub_->RegisterDLLInterceptorHandler(Handler::kClassId), 0u);
  // The handler keeps its default verdict of 0 and there is no condition, so the load stays
  // undecided, which counts as allowed for learning the parent.
  BuiltRecord record = RecordBuilder::ImageLoad().Build();
  uint64_t flags = 0;
  EXPECT_EQ(Filter(record, &flags), 0u);
  EXPECT_EQ(calls_.Get(), Strings{"global dll 0 0"});
  EXPECT_EQ(internal_->resolved.load(), 1);
  // Actions other than exactly 1 make an ordinary operation of it.
  BuiltRecord wider = RecordBuilder::ImageLoad().Actions(3).Build();
  EXPECT_EQ(Filter(wider, &flags), 0u);
  // Still the one call from the first record: the interceptor was not asked about the wider one.
  EXPECT_EQ(calls_.Get().size(), 1u);
}

}  // namespace
