// The operation hub's rule provider: rule data compiled into condition records (every refusal
// with its exact message), the records' layout, condition ids, Init and Uninit, the block cache.
#include "hub/RuleProvider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expr/Bytecode.h"
#include "expr/OperationFunction.h"
#include "policy/PropConvRules.h"
#include "sdk/IBuffer.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/HubRuleProvider.h"
#include "tests/support/JsonValue.h"

namespace {

using Z::QB::ConditionRecord;
using Z::QB::RuleProvider;

constexpr const char* kProvider = "Z.QB.OperationManager";

// One rule's data parsed as the policy store would, with the rule data it gave.
struct Parsed {
  uint32_t status = 0;
  // Stays null when the parse is refused; otherwise it holds a reference that the destructor
  // releases.
  Z::IObject* data = nullptr;
  ~Parsed() {
    if (data != nullptr) data->Release();
  }
  // Gives null for no data or for data of another provider, and Record follows the pointer
  // unchecked. A test must therefore assert status 0 before it reads a record.
  const RuleProvider::RuleData* Rule() const { return RuleProvider::RuleData::From(data); }
  const ConditionRecord& Record(size_t i = 0) const { return *Rule()->Conditions().at(i); }
};

// Calls the provider directly with fixed plugin and category names, so the rule name and the
// condition names are what vary in the condition ids. Layer 1 is the persistent slot, which takes
// plain rules only; the default 3 accepts the other types too.
void Parse(RuleProvider* provider, const std::string& json, Parsed* out, uint32_t layer = 3, uint32_t mode = 2,
           const char* rule = "r1") {
  TestSupport::JsonValue data(json);
  out->status =
      provider->ParseRuleData(layer, data.get(), kProvider, "plug", "cat", 7, rule, 9, mode, &out->data);
}

std::vector<std::string> ProviderErrors(const ZTest::LogCapture& log) {
  std::vector<std::string> errors;
  const auto messages = log.Messages();
  const auto levels = log.Levels();
  const auto tags = log.Tags();
  for (size_t i = 0; i < messages.size(); ++i) {
    // Both level and tag must match, so errors of other components and the provider's own
    // informational lines do not disturb the exact comparisons.
    if (levels[i] == CX::Log::kError && tags[i] == RuleProvider::kTag) errors.push_back(messages[i]);
  }
  return errors;
}

// A condition of type "filter" with every required member. `extra` holds members as JSON text
// ("key": value, ...) that replace those of the same key or are added.
std::string FilterCondition(const std::string& extra = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"name", R"("c1")"},           {"operationclass_id", "2"}, {"operation_id", "1"},
      {"operation_type", R"("pre")"}, {"actions", "[1]"},         {"expr", R"("oprval(1) == 5")"},
      {"filter_name", R"("my.filter")"}};
  // The braces turn the member list into an object the parser accepts; an empty extra becomes "{}"
  // and changes nothing.
  TestSupport::JsonValue overrides("{" + extra + "}");
  for (int32_t i = 0; i < overrides.get()->MemberCount(); ++i) {
    const std::string key = overrides.get()->MemberName(i);
    Z::Util::IBuffer* text = nullptr;
    // Values are written back as JSON text, so a string keeps its quotes and can be pasted into
    // the output as it is. An override of operation_id with 1.5 thus swaps "1" for "1.5" and
    // leaves the other members alone.
    EXPECT_EQ(overrides.get()->MemberValue(i)->WriteJSON(&text), 0u);
    const std::string value(reinterpret_cast<const char*>(text->GetData()), text->GetSize());
    // The text was copied into value first, because the buffer may be gone after this release.
    text->Release();
    bool replaced = false;
    for (auto& member : members) {
      if (member.first == key) member.second = value, replaced = true;
    }
    if (!replaced) members.emplace_back(key, value);
  }
  std::string out = "{";
  // At the first member out holds just the opening brace, so its size is 1 and no comma is
  // written; later members get one in front.
  for (const auto& [key, value] : members) out += (out.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
  return out + "}";
}

// The conditions are pasted in as raw JSON, which lets a test pass an object, an empty array or a
// malformed element where a list of conditions belongs.
std::string Rule(const std::string& type, const std::string& conditions) {
  return R"({"type": ")" + type + R"(", "conditions": )" + conditions + "}";
}

TEST(RuleProvider, RefusesRuleDataWithItsMessage) {
  TestSupport::HubRuleProvider hub;
  struct Case {
    uint32_t layer;
    std::string data;
    uint32_t status;
    std::string message;
  };
  const std::string ok = FilterCondition();
  // Left without its closing brace on purpose: a case either closes it, which leaves
  // verdict_result out, or appends a verdict first.
  const std::string ruleCondition =
      R"({"name": "c", "operationclass_id": 2, "operation_id": 1, "operation_type": "post", "actions": [1], "expr": "true")";
  // Shape errors give status 16 and an expression that does not compile gives 5. The index in a
  // message is that of the offending element: a sound condition followed by 5 is reported as
  // conditions[1]. Where type and conditions are both wrong, the type is reported. The two
  // expression cases use the R"x( delimiter because their text contains a bracket followed by a
  // quote, which would end a plain raw string.
  const Case cases[] = {
      {3, R"({"conditions": []})", 16, "rule type must be a non empty string"},
      {3, Rule("", "[" + ok + "]"), 16, "rule type must be a non empty string"},
      {3, R"({"type": 1, "conditions": [1]})", 16, "rule type must be a non empty string"},
      {3, Rule("Rule", "[" + ok + "]"), 16,
       "rule type must be a 'rule', 'filter', 'notification' or 'syncnotification'"},
      {1, Rule("filter", "[" + ok + "]"), 16, "rule type must be a 'rule' for the persistent slot"},
      {3, Rule("filter", "{}"), 16, "conditions must be an array"},
      {3, Rule("filter", "[]"), 16, "conditions must be a non empty array"},
      {3, Rule("filter", "[" + ok + ", 5]"), 16, "conditions[1] must be an object"},
      {3, Rule("filter", "[" + ok + R"(, {"name": ""}])"), 16, "conditions[1].name must be a non empty string"},
      {3, Rule("filter", "[" + FilterCondition(R"("operationclass_id": "2")") + "]"), 16,
       "conditions[0].operationclass_id must be an int"},
      {3, Rule("filter", "[" + FilterCondition(R"("operation_id": 1.5)") + "]"), 16,
       "conditions[0].operation_id must be an int"},
      {3, Rule("filter", "[" + FilterCondition(R"("operation_type": "")") + "]"), 16,
       "conditions[0].operation_type must be a non empty string"},
      {3, Rule("filter", "[" + FilterCondition(R"("operation_type": "PRE")") + "]"), 16,
       "conditions[0].operation_type must 'pre' or 'post'"},
      {3, Rule("rule", "[" + ruleCondition + "}]"), 16, "conditions[0].verdict_result must be a non empty string"},
      {3, Rule("rule", "[" + ruleCondition + R"(, "verdict_result": "Deny"}])"), 16,
       "conditions[0].verdict_result must 'deny' or 'allow'"},
      {3, Rule("filter", "[" + FilterCondition(R"("actions": 1)") + "]"), 16, "conditions[0].actions must be an array"},
      {3, Rule("filter", "[" + FilterCondition(R"("actions": [])") + "]"), 16,
       "conditions[0].actions must be a non empty array"},
      {3, Rule("filter", "[" + FilterCondition(R"("actions": [1, 1.5])") + "]"), 16,
       "conditions[0].actions[1] must be an int"},
      {3, Rule("filter", "[" + FilterCondition(R"("expr": "")") + "]"), 16,
       "conditions[0].expr must be a non empty string"},
      {3, Rule("asyncfilter", "[" + FilterCondition(R"("filter_name": 3)") + "]"), 16,
       "conditions[0].filter_name must be a non empty string"},
      {3, Rule("notification", "[" + ok + "]"), 16, "conditions[0].notification_name must be a non empty string"},
      {3, Rule("syncnotification", "[" + ok + "]"), 16, "conditions[0].notification_name must be a non empty string"},
      {3, Rule("filter", "[" + FilterCondition(R"x("expr": "(oprval(1)")x") + "]"), 5,
       "conditions[0].expr failed to parse"},
      {3, Rule("filter", "[" + FilterCondition(R"x("expr": "prop(\"pid\") == 4")x") + "]"), 5,
       "conditions[0].expr failed to parse"},
  };
  for (const Case& c : cases) {
    ZTest::LogCapture log;
    Parsed parsed;
    Parse(hub.Provider(), c.data, &parsed, c.layer);
    EXPECT_EQ(parsed.status, c.status) << c.data;
    EXPECT_EQ(parsed.data, nullptr) << c.data;
    // Exactly one message is expected, so parsing has to stop at the first fault it reports.
    EXPECT_EQ(ProviderErrors(log), std::vector<std::string>{c.message}) << c.data;
  }
}

TEST(RuleProvider, AcceptsEveryTypeWithItsHandlerName) {
  TestSupport::HubRuleProvider hub;
  struct Case {
    std::string type;
    std::string condition;
    uint32_t ruleType;
    const char* handler;
  };
  // All five conditions start from the filter form and so contain filter_name. The two
  // notification types must take notification_name instead, and the plain rule must ignore the
  // filter name altogether.
  const Case cases[] = {
      {"filter", FilterCondition(), 1, "my.filter"},
      {"asyncfilter", FilterCondition(), 4, "my.filter"},
      {"notification", FilterCondition(R"("notification_name": "note")"), 2, "note"},
      {"syncnotification", FilterCondition(R"("notification_name": "note")"), 3, "note"},
      {"rule", FilterCondition(R"("verdict_result": "allow")"), 0, nullptr},
  };
  for (const Case& c : cases) {
    Parsed parsed;
    Parse(hub.Provider(), Rule(c.type, "[" + c.condition + "]"), &parsed);
    // A refused parse leaves no data, and Record would then follow a null pointer.
    ASSERT_EQ(parsed.status, 0u) << c.type;
    const ConditionRecord& record = parsed.Record();
    EXPECT_EQ(record.ruleType, c.ruleType) << c.type;
    if (c.handler == nullptr) {
      EXPECT_EQ(record.HandlerName(), nullptr) << "a plain rule names no handler";
      // In the record "allow" is 1 and "deny" is 2, while 0 means that the type has no verdict.
      EXPECT_EQ(record.verdict, 1u);
    } else {
      EXPECT_STREQ(record.HandlerName(), c.handler) << c.type;
      EXPECT_EQ(record.verdict, 0u) << "only plain rules carry a verdict";
    }
  }
}

TEST(RuleProvider, LaysTheRecordOutForTheDriver) {
  TestSupport::HubRuleProvider hub;
  Parsed parsed;
  // The last two arguments are layer 4 and mode 1, different from the helper's defaults, so the
  // checks on r.layer and r.mode show that the values were passed through.
  Parse(hub.Provider(),
        Rule("filter", "[" +
                           FilterCondition(R"("operationclass_id": 8, "operation_id": 4, "operation_type": "post",
                               "actions": [1, 4], "match_values": 1, "um_values": 6, "trigger_log_event": 4294967303,
                               "expr": "oprval(3) == 1 && oprvalpath(12) ## \"*.exe\" && oprvalext(3) == \"dll\"")") +
                           "]"),
        &parsed, 4, 1);
  ASSERT_EQ(parsed.status, 0u);
  const ConditionRecord& r = parsed.Record();
  EXPECT_EQ(r.operationClass, 8);
  EXPECT_EQ(r.operation, 4);
  EXPECT_EQ(r.operationType, 2u);
  // Using oprvalpath and oprvalext in the expression sets one flag each; the plain oprval adds
  // none.
  EXPECT_EQ(r.valueFlags, Z::Expr::kUsesPath | Z::Expr::kUsesExtension);
  // The expression reads indexes 3, 12 and 3 again, giving 8 + 4096, and match_values adds 1, for
  // 4105 in total. Reading index 3 twice still sets a single bit.
  EXPECT_EQ(r.valueMask, (uint64_t{1} << 12) | (uint64_t{1} << 3) | 1) << "match_values with the constant indexes read";
  EXPECT_EQ(r.umValues, 6u);
  EXPECT_EQ(r.ruleType, 1u);
  EXPECT_EQ(r.mode, 1u);
  // The input 4294967303 is 2^32 + 7, so cutting it to 32 bits leaves 7.
  EXPECT_EQ(r.triggerLogEvent, 7u) << "low 32 bits";
  // The list [1, 4] is folded into one word: 1 + 4 = 5.
  EXPECT_EQ(r.actions, 5u);
  EXPECT_EQ(r.layer, 4u);
  // The length of "my.filter" without its zero byte. The size check below counts that byte as
  // well, which is why it adds 10 to the 112 fixed bytes and the bytecode.
  EXPECT_EQ(r.handlerNameLength, 9u);
  EXPECT_EQ(r.size, 112u + 10u + r.bytecodeSize);
  EXPECT_EQ(Z::Expr::VerifyBytecode(r.Bytecode(), r.bytecodeSize), 0u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  // Read through memcpy at byte offsets, so the test pins the layout the driver sees and does not
  // depend on how the struct names these gaps.
  for (size_t at : {4, 28, 44, 76, 80, 84}) {
    uint32_t word = 0;
    std::memcpy(&word, bytes + at, 4);
    EXPECT_EQ(word, 0u) << "reserved word at " << at;
  }
  EXPECT_EQ(bytes[112 + 9], 0) << "the handler name's zero byte";
}

// A required integer of the wrong kind is refused, but an optional one given as a string, a
// boolean or a fraction is treated as if it were absent.
TEST(RuleProvider, OptionalIntegersOfAnotherKindKeepTheirDefaults) {
  TestSupport::HubRuleProvider hub;
  Parsed parsed;
  Parse(hub.Provider(),
        Rule("rule", "[" +
                         FilterCondition(R"("verdict_result": "deny", "match_values": "7", "um_values": true,
                                            "trigger_log_event": 1.5, "expr": "true")") +
                         "]"),
        &parsed);
  ASSERT_EQ(parsed.status, 0u);
  const ConditionRecord& r = parsed.Record();
  // The expression is just "true" and reads no index, so nothing but match_values could have set a
  // bit here, and its string "7" was not taken.
  EXPECT_EQ(r.valueMask, 0u);
  EXPECT_EQ(r.umValues, ~uint64_t{1}) << "-2: every bit but bit 0";
  EXPECT_EQ(r.triggerLogEvent, 0u);
  EXPECT_EQ(r.verdict, 2u);
  // The condition does contain a filter_name, but a plain rule adds no bytes for it.
  EXPECT_EQ(r.size, 112u + r.bytecodeSize) << "no handler name";
}

TEST(RuleProvider, ConditionIdsComeFromTheFourNames) {
  TestSupport::HubRuleProvider hub;
  // The two conditions are alike except for their names, so a difference between their ids can
  // come from the name alone.
  const std::string data = Rule("filter", "[" + FilterCondition() + ", " + FilterCondition(R"("name": "c2")") + "]");
  Parsed first;
  Parsed again;
  Parsed other;
  Parse(hub.Provider(), data, &first);
  Parse(hub.Provider(), data, &again);
  Parse(hub.Provider(), data, &other, 3, 2, "r2");
  ASSERT_EQ(first.status, 0u);
  ASSERT_EQ(first.Rule()->Conditions().size(), 2u);
  const uint64_t id = first.Record(0).conditionId;
  EXPECT_NE(id, 0u);
  EXPECT_NE(first.Record(1).conditionId, id);
  EXPECT_EQ(again.Record(0).conditionId, id) << "the same names give the same id";
  EXPECT_NE(other.Record(0).conditionId, id);
  // The id is made from plugin, category, rule and condition name, each ended by a zero byte, with
  // one more zero at the end: 5 + 4 + 3 + 3 + 1 = 16. The length is passed because the text
  // contains zero bytes.
  EXPECT_EQ(hub.Ids()->Bytes(kProvider, id), std::string("plug\0cat\0r1\0c1\0\0", 16));

  // Without an id to give the compile goes on, and the record says "no condition".
  hub.Ids()->FailGetID(23);
  Parsed failed;
  // Uses a rule name this test has not asked an id for yet, so the provider has to go to the
  // failing generator.
  Parse(hub.Provider(), data, &failed, 3, 2, "r3");
  ASSERT_EQ(failed.status, 0u);
  EXPECT_EQ(failed.Record(0).conditionId, 0u);
}

TEST(RuleProvider, RuleDataOfAnotherProviderIsNeverTakenForItsOwn) {
  TestSupport::HubRuleProvider hub;
  Z::IObject* foreign = Z::PropsProvider::PropConvRules::Create();
  EXPECT_EQ(RuleProvider::RuleData::From(foreign), nullptr);
  EXPECT_EQ(RuleProvider::RuleData::From(nullptr), nullptr);
  uint64_t context = 0;
  // Begin accepts a null process and gives out the context the later calls need. End is called at
  // the close of the test to finish that walk.
  ASSERT_EQ(hub.Provider()->OnApplyRulesBegin(nullptr, &context, nullptr), 0u);
  // Rule data of another provider is skipped with status 0, so it does not fail the walk for the
  // process.
  EXPECT_EQ(hub.Provider()->OnApplyRulesRule(nullptr, context, 3, "cat", "plug", 0, "r", 0, 2, nullptr, foreign), 0u);
  EXPECT_EQ(hub.Provider()->OnApplyRulesEnd(nullptr, context, 0), 0u);
  foreign->Release();
}

TEST(RuleProvider, ProcessWalkCallbacksWithoutAContextRefuse) {
  TestSupport::HubRuleProvider hub;
  RuleProvider* provider = hub.Provider();
  ZTest::LogCapture log;
  // Context 0 is never a running walk here, and each of these callbacks answers 17 to it.
  EXPECT_EQ(provider->OnApplyRulesBeginSlot(nullptr, 0, 2), 17u);
  EXPECT_EQ(provider->OnApplyRulesEndCategory(nullptr, 0, 2), 17u);
  EXPECT_TRUE(ProviderErrors(log).empty()) << "the slot callbacks refuse silently";
  EXPECT_EQ(provider->OnApplyRulesRule(nullptr, 0, 2, "cat", "plug", 0, "r", 0, 2, nullptr, nullptr), 17u);
  EXPECT_EQ(ProviderErrors(log), std::vector<std::string>{"Invalid context for category cat, rule r"});
  EXPECT_EQ(provider->GetOrder(), 2000);
  EXPECT_EQ(provider->GetPassFlags(), 1u);
}

TEST(RuleProvider, InitNeedsTheIdentifierServiceAndStartsClean) {
  {
    // The second false leaves the identifier service out, so Init fails with 3 when it looks for
    // it.
    TestSupport::HubRuleProvider hub(false, false);
    ZTest::LogCapture log;
    EXPECT_EQ(hub.Provider()->Init(hub.Manager()), 3u);
    EXPECT_EQ(ProviderErrors(log), std::vector<std::string>{"Failed to get interface 'Z.Util.IIDGen'"});
  }
  TestSupport::HubRuleProvider hub(false);
  const auto extra = [&] {
    // AddRef returns the count including the reference just taken, hence the minus 1. With the
    // provider holding one, the count is 3, AddRef gives 4, and 4 - 1 - 2 = 1.
    const uint32_t count = hub.Ids()->AddRef() - 1;
    hub.Ids()->Release();
    return count - 2;  // the test's and the manager's
  };
  ASSERT_EQ(hub.Provider()->Init(hub.Manager()), 0u);
  ASSERT_EQ(hub.Provider()->Init(hub.Manager()), 0u);
  EXPECT_EQ(extra(), 1u) << "a second Init gives back what the first took";
  EXPECT_EQ(hub.Provider()->Uninit(), 0u);
  EXPECT_EQ(extra(), 0u);
  // Uninit may be repeated; the second call has nothing left to give back.
  EXPECT_EQ(hub.Provider()->Uninit(), 0u);
}

TEST(RuleProvider, ReachedThroughTheOperationManagersName) {
  TestSupport::HubRuleProvider hub;
  Z::IObject* named = hub.Manager()->GetObject(kProvider);
  ASSERT_NE(named, nullptr);
  auto* provider = Z::QueryInterface<Z::Policy::IRuleProvider>(named);
  // The cast gives the address of the interface part within the provider, which may differ from
  // the address of the whole object, so the two pointers can be compared.
  EXPECT_EQ(provider, static_cast<Z::Policy::IRuleProvider*>(hub.Provider()));
  provider->Release();
  named->Release();
}

// ---- The block cache --------------------------------------------------------------------------

uint64_t gNow = 0;
// Reads a global, so a test moves time by changing gNow and never has to wait.
uint64_t TestClock() { return gNow; }

class BufferCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time is global and keeps the value the previous test left, so it is set again before the
    // provider starts to use it.
    gNow = 1000;
    provider()->SetClock(&TestClock);
  }
  RuleProvider* provider() { return hub_.Provider(); }
  // Blocks must come from the provider's own allocator, because the cache frees them when their
  // last hold goes.
  void* Block(uint64_t size = 64) { return provider()->Alloc(size); }
  // Counts the blocks not yet freed. The tests end with 0 here, which shows a leak that an empty
  // cache would not.
  uint64_t Live() { return provider()->Environment()->Snapshot().liveBlocks; }

  TestSupport::HubRuleProvider hub_;
};

TEST_F(BufferCacheTest, InsertOfACachedKeyHandsOutTheCachedBlock) {
  void* first = Block();
  void* out = nullptr;
  uint64_t size = 0;
  // A new entry starts with two holds, one for the cache and one for the walk that inserted it,
  // and the cache now owns the block.
  ASSERT_EQ(provider()->Insert(7, first, 64, &out, &size), 0u);
  EXPECT_EQ(out, nullptr) << "a new entry leaves the outputs as they were";
  void* second = Block(32);
  // The key decides, not the contents: the caller gets the cached block with its size of 64, not
  // the 32 it brought, and a third hold is counted for it.
  ASSERT_EQ(provider()->Insert(7, second, 32, &out, &size), 0u);
  EXPECT_EQ(out, first);
  EXPECT_EQ(size, 64u);
  provider()->Free(second);  // still the caller's
  // Holds: cache, first walk, second walk.
  EXPECT_EQ(provider()->Release(7), 0u);
  EXPECT_EQ(provider()->Release(7), 0u);
  EXPECT_EQ(provider()->CachedBuffers(), 1u) << "the cache's own hold keeps it";
  // Raises the holds from one to two. The two releases that follow therefore give up the cache's
  // own hold as well, and the block is freed.
  EXPECT_EQ(provider()->Acquire(7, &out, &size), 0u);
  EXPECT_EQ(out, first);
  EXPECT_EQ(provider()->Release(7), 0u);
  EXPECT_EQ(provider()->Release(7), 0u);
  EXPECT_EQ(provider()->CachedBuffers(), 0u);
  EXPECT_EQ(Live(), 0u);
  EXPECT_EQ(provider()->Release(7), 3u);
  // A miss returns 3 and clears both outputs, so an old pointer from an earlier call cannot be
  // mistaken for a block.
  EXPECT_EQ(provider()->Acquire(7, &out, &size), 3u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(BufferCacheTest, CleaningFreesUnusedBlocksAfterTenMinutes) {
  void* out = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(provider()->Insert(1, Block(), 64, &out, &size), 0u);
  ASSERT_EQ(provider()->Insert(2, Block(), 64, &out, &size), 0u);
  ASSERT_EQ(provider()->Release(1), 0u) << "key 1: only the cache holds it";
  // The blocks went in at 1000, so the time is now 600999 and their age 599999 ms, one short of
  // the limit.
  gNow += 600000 - 1;
  provider()->CleanBuffers();
  EXPECT_EQ(provider()->CachedBuffers(), 2u) << "not before 600000 ms";
  // At 601000 the age is exactly 600000, which is already enough to be cleaned.
  gNow += 1;
  provider()->CleanBuffers();
  EXPECT_EQ(provider()->CachedBuffers(), 1u) << "key 2 is still held by its walk";
  // A use renews the time.
  gNow += 600000;
  ASSERT_EQ(provider()->Acquire(2, &out, &size), 0u);
  // The first release pairs with the Acquire above and the second with the Insert, leaving the
  // cache's own hold. Cleaning at once must still spare the block, because its age counts from
  // this use.
  ASSERT_EQ(provider()->Release(2), 0u);
  ASSERT_EQ(provider()->Release(2), 0u);
  provider()->CleanBuffers();
  EXPECT_EQ(provider()->CachedBuffers(), 1u);
  gNow += 600000;
  provider()->CleanBuffers();
  EXPECT_EQ(provider()->CachedBuffers(), 0u);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(BufferCacheTest, UninitKeepsBlocksAWalkStillHolds) {
  void* out = nullptr;
  uint64_t size = 0;
  void* held = Block();
  ASSERT_EQ(provider()->Insert(1, held, 64, &out, &size), 0u);
  ASSERT_EQ(provider()->Insert(2, Block(), 64, &out, &size), 0u);
  // Key 2 is left with the cache's hold alone, so Uninit can free it, while key 1 keeps its walk's
  // hold.
  ASSERT_EQ(provider()->Release(2), 0u);
  {
    ZTest::LogCapture log;
    // Uninit succeeds even though a block remains. It gives up the cache's holds and logs how many
    // blocks are still in use, here 1.
    EXPECT_EQ(provider()->Uninit(), 0u);
    EXPECT_EQ(ProviderErrors(log), std::vector<std::string>{"conditions buffers : 1 !!!"});
  }
  EXPECT_EQ(provider()->CachedBuffers(), 1u);
  // A second Uninit must not take the walk's hold as well, nor may cleaning free its block.
  EXPECT_EQ(provider()->Uninit(), 0u);
  // With the cache's hold gone, the block has one hold, the same count as an idle cached block.
  // Cleaning must tell the two apart, since this one belongs to the walk, however old it is.
  gNow += 10 * 600000;
  provider()->CleanBuffers();
  ASSERT_EQ(provider()->Acquire(1, &out, &size), 0u);
  EXPECT_EQ(out, held);
  // Acquire made the holds two; this release and the next bring them to zero, and the last one
  // frees the block without any further Uninit.
  EXPECT_EQ(provider()->Release(1), 0u);
  EXPECT_EQ(provider()->Release(1), 0u) << "the walk's hold was the last";
  EXPECT_EQ(provider()->CachedBuffers(), 0u);
  EXPECT_EQ(Live(), 0u);
}

}  // namespace
