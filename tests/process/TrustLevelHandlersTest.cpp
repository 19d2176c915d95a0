// The trust-level manager's handler records: their checks and order, the internal rules they
// become at PostStart and lose at PreStop, and the dispatch of the hub's calls to them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hub/Operation.h"
#include "policy/ILayerRules.h"
#include "sdk/IBuffer.h"
#include "tests/process/TrustLevelFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/FakeDriverLink.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordBuilder.h"
#include "values/PropsV1.h"

namespace TrustLevelTests {
namespace {

// The JSON text of a value, in the kit's writer's layout.
std::string Json(const Z::IValue* value) {
  // The caller of WriteJSON owns the buffer it gets and must release it. GetSize supplies the
  // length, so the text needs no terminating zero. A failed write or a null buffer leaves the text
  // empty.
  Z::Util::IBuffer* buffer = nullptr;
  std::string text;
  if (value->WriteJSON(&buffer) == 0 && buffer != nullptr) {
    text.assign(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
    buffer->Release();
  }
  return text;
}

// One policy layer that writes down each rule added in the expression form and each removal;
// like the store, it refuses a second rule of one name with 33.
constexpr const char* kLayerClassIds[] = {"Z.Test.Layer0", "Z.Test.Layer1", "Z.Test.Layer2", "Z.Test.Layer3",
                                          "Z.Test.Layer4"};

// Layer is the policy interface to stand in for, so one body serves five interfaces. N tells the
// instances apart, both in the class id and in the name that Add gives them.
template <typename Layer, int N>
class RecordingLayer final : public Z::Object<RecordingLayer<Layer, N>, Layer> {
 public:
  // N indexes the array at compile time, so it must stay within 0 to 4; a sixth layer needs a
  // sixth entry above.
  static constexpr const char* kClassId = kLayerClassIds[N];
  // Borrowed, not owned. AddRule and RemoveRule use it without a null check, so it has to be set
  // before the layer is handed on, as Add does.
  std::vector<std::string>* trail = nullptr;
  std::string name;

  // The line is written before the name is tested, so a refused rule leaves a trace too; the
  // PostStart test relies on this for its second "h2". The unnamed value argument is not recorded.
  uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule, uint32_t mode,
                   const char* expression, const Z::IValue*, int64_t priority, bool replace,
                   int64_t categoryPriority) override {
    trail->push_back(name + " add " + provider + " " + category + " " + plugin + " " + rule + " " +
                     std::to_string(mode) + " " + expression + " " + std::to_string(priority) + " " +
                     (replace ? "replace" : "keep") + " " + std::to_string(categoryPriority));
    // The set is keyed by the rule name alone, so the same name under another provider or category
    // would also be refused.
    return names_.insert(rule).second ? 0 : 33;
  }
  // Erasing from a set returns 0 or 1, so an unknown name answers 3. A removed name is free to be
  // added again.
  uint32_t RemoveRule(const char* provider, const char* category, const char* rule) override {
    trail->push_back(name + " remove " + provider + " " + category + " " + rule);
    return names_.erase(rule) == 1 ? 0 : 3;
  }
  // The rest of the interface answers 20 and writes nothing, so a manager that took another route
  // would show up as a failed status and a missing line in the trail.
  uint32_t AddProvider(const char*) override { return 20; }
  uint32_t RemoveProvider(const char*) override { return 20; }
  uint32_t ClearLayer() override { return 20; }
  uint32_t AddCategory(const char*, const char*, const char*, int64_t) override { return 20; }
  uint32_t RemoveCategory(const char*, const char*) override { return 20; }
  uint32_t ClearProvider(const char*) override { return 20; }
  // This overload takes the expression as a value instead of text. Refusing it pins the manager to
  // the text form above.
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*, const Z::IValue*,
                   int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*,
                       const Z::IValue*, int64_t, bool) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const char*, const Z::IValue*,
                       int64_t, bool) override {
    return 20;
  }
  uint32_t ClearCategory(const char*, const char*) override { return 20; }
  uint32_t LoadFromFile(const Z::WChar*) override { return 20; }
  uint32_t LoadFromFile(const char*) override { return 20; }
  uint32_t SetRules(const Z::IValue*) override { return 20; }
  uint32_t SaveToFile(const Z::WChar*) override { return 20; }
  uint32_t SaveToFile(const char*) override { return 20; }
  uint32_t GetRules(Z::IValue**) override { return 20; }
  uint32_t ApplyRules(bool, bool) override { return 20; }
  uint32_t Dump(const char*, const char*) override { return 20; }

 private:
  // Rule names now held by this layer; each instance has its own set, so layers do not see each
  // other's names.
  std::set<std::string> names_;
};

// Keeps two separate trails, calls_ for what the handlers hear and rules_ for what the layers are
// told, so a test can show that one happened without the other.
class TrustLevelHandlers : public TrustLevelFixture {
 protected:
  // The fixture keeps the creation reference and gives it up in TearDown, so a test may write
  // Handler("x") inline and must not release the result. The label is what tells handlers apart in
  // calls_.
  TestHandler* Handler(const std::string& label) {
    TestHandler* handler = TestHandler::Make(nullptr);
    handler->label = label;
    handler->trail = &calls_;
    handlers_.push_back(handler);
    return handler;
  }
  // Both steps run while calls_ still exists, since members die only with the fixture; the
  // handlers hold a pointer into it.
  void TearDown() override {
    for (TestHandler* handler : handlers_) handler->Release();
    TrustLevelFixture::TearDown();
  }

  // The five layers (all but `missing`, -1 none) and, when asked, the driver link.
  void AddPolicy(bool withDriverLink, int missing = -1) {
    // The second template argument is also the layer number given to AddHandler: a record for
    // layer 0 ends up in IHighPriorityRules and is written down as "L0", one for layer 4 in
    // ILowPriorityRules as "L4".
    Add<Z::Policy::IHighPriorityRules, 0>(missing);
    Add<Z::Policy::IPersistentRules, 1>(missing);
    Add<Z::Policy::ISDKRules, 2>(missing);
    Add<Z::Policy::IIntegratorRules, 3>(missing);
    Add<Z::Policy::ILowPriorityRules, 4>(missing);
    // Left out by the test that checks that PostStart adds no rules when it cannot get this
    // interface.
    if (withDriverLink) {
      auto* link = TestSupport::FakeDriverLink::Make(nullptr);
      // A fatal assertion leaves only this helper, not the test that called it, and needs a
      // function returning void.
      ASSERT_EQ(objects_->AddObject(link), 0u);
      link->Release();
    }
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // The bound matters: an index past the end yields a null id, which must not be turned into a
    // std::string.
    for (uint64_t i = 0; i < trust_->GetHandlerCount(); ++i) out.push_back(trust_->GetHandlerId(i));
    return out;
  }

  // One entry per handler call, the handler's label and the record's id, such as "first:f".
  std::vector<std::string> calls_;
  // Shared by all the layers, so it also shows the order in which different layers were reached.
  std::vector<std::string> rules_;

 private:
  template <typename Layer, int N>
  void Add(int missing) {
    // The default of -1 equals none of the numbers 0 to 4, so then nothing is skipped.
    if (N == missing) return;
    auto* made = RecordingLayer<Layer, N>::Make(nullptr);
    // Trail and name are set before the object is published, because the first rule would use
    // both.
    made->trail = &rules_;
    made->name = "L" + std::to_string(N);
    ASSERT_EQ(objects_->AddObject(made), 0u);
    made->Release();
  }

  // Holds one reference for each handler made by Handler.
  std::vector<TestHandler*> handlers_;
};

TEST_F(TrustLevelHandlers, AddHandlerChecksItsArguments) {
  // A real object that does not offer the handler interface, for the case where the type numbers
  // are right but the object is not.
  Z::Props::PropsV1* notAHandler = Z::Props::PropsV1::Create();
  struct Case {
    uint32_t operationType;
    uint32_t handlerType;
    bool withHandler;
    std::string error;
  };
  // Each case breaks one argument and leaves the others valid. Operation types 0 and 3 sit just
  // outside the accepted 1 and 2, and handler type 3 is the first above the accepted 0 to 2.
  const std::vector<Case> cases = {
      {0, 0, true, "Invalid operation type 0 for hander id 'h'"},
      {3, 0, true, "Invalid operation type 3 for hander id 'h'"},
      {1, 3, true, "Invalid handler type 3 for hander id 'h'"},
      {1, 0, false, "Invalid handler object for hander id 'h'"},
  };
  for (const Case& c : cases) {
    ZTest::LogCapture capture;
    // The two branches have unrelated pointer types, so one is cast to the common base to give the
    // conditional a type.
    Z::IObject* handler = c.withHandler ? static_cast<Z::IObject*>(Handler("x")) : notAHandler;
    EXPECT_EQ(trust_->AddHandler("h", "true", 2, 1, 1, c.operationType, 0, "true", c.handlerType, handler), 16u);
    // The capture is new in each round, so exactly one error per refusal is proved, not a running
    // total.
    EXPECT_EQ(capture.Errors(), std::vector<std::string>{c.error});
  }
  // Layer 7 is accepted here although no such layer exists; a record like it fails later, in
  // PostStart. The count of 1 below also shows that the four refused calls left no record behind.
  EXPECT_EQ(trust_->AddHandler("h", "", 7, 1, 1, 2, 0, "", 2, Handler("x")), 0u) << "layer unchecked, empty texts";
  EXPECT_EQ(trust_->GetHandlerCount(), 1u);
  notAHandler->Release();
}

// The class sorts first, as an unsigned number, then the operation id. As (class, id) pairs the
// result reads d (3, 9), c (5, 1), a (5, 2), e (5, 2), b (0xFFFFFFFF, 0); a and e tie, so a stays
// ahead because it was added first.
TEST_F(TrustLevelHandlers, RecordsKeepClassThenOperationThenInsertionOrder) {
  TestHandler* handler = Handler("x");
  ASSERT_EQ(trust_->AddHandler("a", "pa", 0, 5, 2, 1, 3, "ea", 0, handler), 0u);
  ASSERT_EQ(trust_->AddHandler("b", "pb", 0, -1, 0, 2, 0, "eb", 1, handler), 0u);
  ASSERT_EQ(trust_->AddHandler("c", "pc", 0, 5, 1, 1, 0, "ec", 0, handler), 0u);
  ASSERT_EQ(trust_->AddHandler("d", "pd", 0, 3, 9, 2, 0, "ed", 2, handler), 0u);
  ASSERT_EQ(trust_->AddHandler("e", "pe", 0, 5, 2, 2, 0, "ee", 1, handler), 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"d", "c", "a", "e", "b"}));
  // Class -1 is kept as the unsigned 4294967295, which is why "b" comes last and not first.
  EXPECT_EQ(trust_->GetHandlerOperationClass(4), 0xFFFFFFFFu);
  EXPECT_EQ(trust_->GetHandlerOperationId(0), 9u);
  EXPECT_STREQ(trust_->GetHandlerProcessMatch(2), "pa");
  EXPECT_STREQ(trust_->GetHandlerExpr(2), "ea");
  EXPECT_EQ(trust_->GetHandlerActions(2), 3u);
  EXPECT_EQ(trust_->GetHandlerOperationType(3), 2u);
  EXPECT_EQ(trust_->GetHandlerType(0), 2u);
  EXPECT_EQ(trust_->GetHandlerObject(1), static_cast<Z::TrustLevels::IHandler*>(handler));
  // Five records end at index 4. Past the end the text getter gives null and the number getter 0,
  // so a 0 alone does not prove that a record is missing.
  EXPECT_EQ(trust_->GetHandlerId(5), nullptr);
  EXPECT_EQ(trust_->GetHandlerActions(5), 0u);

  // Removal goes by id and leaves the others in order; a second try finds nothing and answers 3.
  EXPECT_EQ(trust_->RemoveHandler("a"), 0u);
  EXPECT_EQ(trust_->RemoveHandler("a"), 3u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"d", "c", "e", "b"}));
  EXPECT_EQ(trust_->RemoveAllHandlers(), 0u);
  EXPECT_EQ(trust_->GetHandlerCount(), 0u);
}

TEST_F(TrustLevelHandlers, RuleDocumentOfARecord) {
  struct Case {
    int32_t classId;
    uint32_t operationType;
    uint64_t actions;
    uint32_t handlerType;
    std::string expected;
  };
  // Operation type 1 becomes "pre" and 2 "post"; the handler type picks the "type" text and
  // whether the name goes under "filter_name" or "notification_name". Actions are a bit mask split
  // into its set bits: 5 gives [1, 4], while 0 drops the member altogether. The top bit of the
  // last mask comes out negative because the numbers are written as signed 64-bit values.
  const std::vector<Case> cases = {
      {-1, 1, 5, 0,
       R"({"conditions": [{"filter_name": "Z.TrustLevels.Manager#h", "operation_type": "pre", "name": "h",
           "status": "production", "operationclass_id": -1, "operation_id": 7, "expr": "oprval(1) == 2",
           "actions": [1, 4]}], "type": "filter"})"},
      {4, 2, 0, 1,
       R"({"conditions": [{"notification_name": "Z.TrustLevels.Manager#h", "operation_type": "post", "name": "h",
           "status": "production", "operationclass_id": 4, "operation_id": 7, "expr": "oprval(1) == 2"}],
           "type": "notification"})"},
      {4, 2, 0x8000000000000008u, 2,
       R"({"conditions": [{"notification_name": "Z.TrustLevels.Manager#h", "operation_type": "post", "name": "h",
           "status": "production", "operationclass_id": 4, "operation_id": 7, "expr": "oprval(1) == 2",
           "actions": [8, -9223372036854775808]}], "type": "syncnotification"})"},
  };
  for (const Case& c : cases) {
    // The class goes in as unsigned but is written as -1. The handler is null here, so building
    // the document must not depend on one.
    Z::TrustLevels::Manager::HandlerRecord record{"h",      "true", 2, static_cast<uint32_t>(c.classId), 7,
                                                  c.operationType, c.actions, c.handlerType, "oprval(1) == 2",
                                                  nullptr, false};
    Z::IValue* document = Z::Value::New();
    ASSERT_TRUE(Z::TrustLevels::Manager::FillRuleDocument(record, document));
    // The expected text is parsed and written again by the same writer, so the line breaks and
    // spaces in the literals do not count.
    TestSupport::JsonValue expected(c.expected);
    EXPECT_EQ(Json(document), Json(expected.get()));
    document->Release();
  }
}

TEST_F(TrustLevelHandlers, PostStartAddsARulePerRecordAndPreStopRemovesThem) {
  AddPolicy(true);
  // The operation id equals the layer number, which makes the record order, and with it the order
  // of the added rules, run from layer 0 to layer 4. Ids 9 and 10 below put the two failing
  // records last.
  for (uint32_t layer = 0; layer < 5; ++layer) {
    ASSERT_EQ(trust_->AddHandler(("h" + std::to_string(layer)).c_str(), "prop(\"pid\") > 4", layer, 1,
                                 static_cast<uint64_t>(layer), 1, 0, "true", 0, Handler("x")),
              0u);
  }
  // These two fail in different ways. "far" names a layer that does not exist, so no layer hears
  // of it; "h2" reaches layer 2 and is refused there as a duplicate.
  ASSERT_EQ(trust_->AddHandler("far", "true", 7, 1, 9, 1, 0, "true", 0, Handler("x")), 0u);
  ASSERT_EQ(trust_->AddHandler("h2", "true", 2, 1, 10, 1, 0, "true", 0, Handler("x")), 0u);
  StartAll();
  {
    ZTest::LogCapture capture;
    // One record's failure is logged and the next is tried, and the start as a whole still
    // succeeds.
    ASSERT_EQ(trust_->PostStart(), 0u);
    EXPECT_EQ(capture.Errors(), (std::vector<std::string>{"Failed to add internal handler rule 'far'",
                                                           "Failed to add internal handler rule 'h2'"}));
  }
  // Provider, category and plugin, with the blanks that join them to the words before and after.
  const std::string tail = " Z.QB.OperationManager Z.TrustLevels.Manager Z.TrustLevels.Manager ";
  // Both priorities are the largest signed 64-bit number. "keep" means that the replace flag is
  // false, so a rule of the same name is refused and not overwritten.
  const std::string priorities = " 9223372036854775807 keep 9223372036854775807";
  std::vector<std::string> added;
  for (uint32_t layer = 0; layer < 5; ++layer) {
    // The rule's expression is the record's process match, not its own expression, which is "true"
    // in these five records.
    added.push_back("L" + std::to_string(layer) + " add" + tail + "h" + std::to_string(layer) +
                    " 2 prop(\"pid\") > 4" + priorities);
  }
  added.push_back("L2 add" + tail + "h2 2 true" + priorities);  // the second of that name
  EXPECT_EQ(rules_, added);
  // Once PostStart has run the set of records is frozen, and all three ways to change it answer
  // 17.
  EXPECT_EQ(trust_->AddHandler("late", "true", 2, 1, 1, 1, 0, "true", 0, Handler("x")), 17u);
  EXPECT_EQ(trust_->RemoveHandler("h0"), 17u);
  EXPECT_EQ(trust_->RemoveAllHandlers(), 17u);
  EXPECT_EQ(trust_->GetHandlerCount(), 7u) << "getters answer";

  // Forget the additions, so that what follows holds removals alone.
  rules_.clear();
  ASSERT_EQ(trust_->PreStop(), 0u);
  std::vector<std::string> removed;
  for (uint32_t layer = 0; layer < 5; ++layer) {
    // "h2" is removed once although two records carry the name, because the second was never
    // added; removing per record would have dropped the first one's rule and then asked again.
    removed.push_back("L" + std::to_string(layer) + " remove Z.QB.OperationManager Z.TrustLevels.Manager h" +
                      std::to_string(layer));
  }
  EXPECT_EQ(rules_, removed) << "only the rules that were added";
  // PreStop drops the records as well as the rules, including the two whose rules failed.
  EXPECT_EQ(trust_->GetHandlerCount(), 0u);
  EXPECT_EQ(trust_->GetHandlerId(0), nullptr);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(TrustLevelHandlers, WithoutDriverLinkNoRuleIsAdded) {
  // All five layers are there, so the missing rules can only come from the missing driver link.
  AddPolicy(false);
  ASSERT_EQ(trust_->AddHandler("h", "true", 2, 1, 1, 1, 0, "true", 0, Handler("x")), 0u);
  StartAll();
  ZTest::LogCapture capture;
  ASSERT_EQ(trust_->PostStart(), 0u);
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(capture.Messages().empty());
  EXPECT_EQ(capture.Messages().back(), "Failed to get interface 'Z.QB.IQB'");
  // Logged at level 2 and absent from Errors(), so the missing link is reported but does not count
  // as an error.
  EXPECT_EQ(capture.Levels().back(), 2u);
  EXPECT_TRUE(capture.Errors().empty());
  EXPECT_TRUE(rules_.empty());
  EXPECT_EQ(trust_->AddHandler("late", "true", 2, 1, 1, 1, 0, "true", 0, Handler("x")), 17u) << "started anyway";
  ASSERT_EQ(trust_->PreStop(), 0u);
  EXPECT_TRUE(rules_.empty());
}

// "gone" comes first in record order and its layer 3 is absent; "kept" still reaches layer 4, so
// the loop goes on after a failure.
TEST_F(TrustLevelHandlers, AMissingLayerSkipsItsRecordOnly) {
  AddPolicy(true, 3);
  ASSERT_EQ(trust_->AddHandler("gone", "true", 3, 1, 1, 1, 0, "true", 0, Handler("x")), 0u);
  ASSERT_EQ(trust_->AddHandler("kept", "true", 4, 1, 2, 1, 0, "true", 0, Handler("x")), 0u);
  StartAll();
  ZTest::LogCapture capture;
  ASSERT_EQ(trust_->PostStart(), 0u);
  EXPECT_EQ(capture.Errors(), std::vector<std::string>{"Failed to add internal handler rule 'gone'"});
  ASSERT_EQ(rules_.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(rules_[0].rfind("L4 add", 0), 0u);
}

// Only the first record with the name, the operation's class, id and type and a fitting
// handler type hears the operation.
TEST_F(TrustLevelHandlers, DispatchReachesTheFirstFittingRecord) {
  // Neither StartAll nor PostStart is called: dispatch works from the records alone, whether or
  // not rules were added for them. The twin "f" records differ only in their handler, so the label
  // in the trail shows which one was chosen.
  ASSERT_EQ(trust_->AddHandler("f", "true", 2, 2, 1, 1, 0, "true", 0, Handler("first")), 0u);
  ASSERT_EQ(trust_->AddHandler("f", "true", 2, 2, 1, 1, 0, "true", 0, Handler("second")), 0u);
  ASSERT_EQ(trust_->AddHandler("n", "true", 2, 2, 1, 2, 0, "true", 1, Handler("notify")), 0u);
  ASSERT_EQ(trust_->AddHandler("s", "true", 2, 2, 1, 2, 0, "true", 2, Handler("sync")), 0u);
  ASSERT_EQ(trust_->AddHandler("m", "true", 2, -1, 1, 1, 0, "true", 0, Handler("minus")), 0u);
  using TestSupport::RecordBuilder;
  // The records are declared before the operations that take their pointers, so they outlive them.
  const auto pre = RecordBuilder().Class(2).Id(1).Pre().Build();
  const auto post = RecordBuilder().Class(2).Id(1).Post().Build();
  const auto allBits = RecordBuilder().Class(UINT64_MAX).Id(1).Pre().Build();
  const auto lowBits = RecordBuilder().Class(0xFFFFFFFFu).Id(1).Pre().Build();
  const auto otherId = RecordBuilder().Class(2).Id(3).Pre().Build();
  Z::QB::Operation preOp(pre.Record(), pre.Size());
  Z::QB::Operation postOp(post.Record(), post.Size());
  Z::QB::Operation allBitsOp(allBits.Record(), allBits.Size());
  Z::QB::Operation lowBitsOp(lowBits.Record(), lowBits.Size());
  Z::QB::Operation otherIdOp(otherId.Record(), otherId.Size());
  // Marker values: if dispatch wrote any of the outputs, even a zero, the checks at the end would
  // notice.
  uint32_t result = 7;
  uint32_t state = 7;
  uint64_t flags = 7;
  // The status is 0 whether or not a record fits, so only calls_ can tell if a handler was
  // reached.
  const auto filter = [&](const char* name, Z::QB::IOperation* operation) {
    return trust_->OnFilter(name, "condition", operation, true, 0, false, 1, 1, 2, &result, &state, &flags);
  };
  EXPECT_EQ(filter("f", &preOp), 0u);
  EXPECT_EQ(filter("f", &postOp), 0u);     // the type differs
  EXPECT_EQ(filter("n", &preOp), 0u);      // a notification record
  EXPECT_EQ(filter("f", &otherIdOp), 0u);  // no record of that id
  EXPECT_EQ(filter("F", &preOp), 0u);      // names compare exactly
  // Handler types 1 and 2 both arrive through OnNotification; type 0 arrives through OnFilter
  // alone.
  EXPECT_EQ(trust_->OnNotification("n", "condition", &postOp, 0), 0u);
  EXPECT_EQ(trust_->OnNotification("s", "condition", &postOp, 0), 0u);
  EXPECT_EQ(trust_->OnNotification("f", "condition", &preOp, 0), 0u);  // a filter record
  // The final list holds "minus:m" once, so only one of these two class values fits a record of
  // class -1. Comparing just the low 32 bits would have let both through.
  EXPECT_EQ(filter("m", &lowBitsOp), 0u);
  EXPECT_EQ(filter("m", &allBitsOp), 0u);
  // Ten calls, four heard. The list also fixes the order and shows that "second" was never called.
  EXPECT_EQ(calls_, (std::vector<std::string>{"first:f", "notify:n", "sync:s", "minus:m"}));
  EXPECT_EQ(result, 7u);
  EXPECT_EQ(state, 7u);
  EXPECT_EQ(flags, 7u) << "no output written";
}

}  // namespace
}  // namespace TrustLevelTests
