/*
 * Checks how a rules document becomes the entries of a store layer and how a layer is written
 * back, as a value and as a file. The tests load JSON, then compare the status, the logged errors
 * or the provider's recorded calls, and read the layer back through GetRules. That reading passes
 * through the writer, so results come grouped by plug-in and provider name, not in the layer's own
 * provider order. A successful load replaces the categories it names and leaves the others; a
 * failed one leaves the layer as it was.
 */
#include "process/RulesDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/HeapFaults.h"
#include "process/AllRules.h"
#include "sdk/ZMem.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/TempFolder.h"
#include "tests/values/ValueTestSupport.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace {

using TestSupport::Lines;
using TestSupport::ProviderCall;
using TestSupport::RulesStore;
using Trail = std::vector<std::string>;

const char* const kP = "Z.Test.P";

// The manager finds this object by its class id, but it does not serve as a rule provider. A load
// that names it therefore fails with 16 at the interface step, while an unknown name fails with 3
// at the lookup.
class NotAProvider final : public TestSupport::QuietPlugin<NotAProvider> {
 public:
  static constexpr const char* kClassId = "Z.Test.NotAProvider";
};

// A store with provider P (which refuses the data of any rule named "refused" with 7) and an
// object that is no provider; layer 3 holds one own rule that every failed load must leave.
class RulesDocumentTest : public ::testing::Test {
 protected:
  RulesDocumentTest() {
    // The 7 differs from the statuses the store gives for malformed or duplicate entries here (5,
    // 16, 33), so a 7 coming out of a load shows that the provider's own status was passed on.
    rules_.Provider(kP)->answer = [](const ProviderCall& call) {
      return call.call == "ParseRuleData" && call.rule == "refused" ? 7u : 0u;
    };
    NotAProvider* other = NotAProvider::Make(nullptr);
    rules_.manager->AddObject(other);
    // Gives up the reference from Make; the manager's own reference keeps the object alive from
    // here on.
    other->Release();
  }

  // The parsed value belongs to rules_ and lives until the fixture is destroyed, so callers have
  // nothing to release.
  uint32_t Load(uint32_t layer, const std::string& json) {
    return rules_.store->SetRules(layer, rules_.Data(json.c_str()));
  }

  // The layer's document as JSON text.
  std::string Text(uint32_t layer) {
    Z::IValue* document = nullptr;
    if (rules_.store->GetRules(layer, &document) != 0) return "<none>";
    ZTest::TextTarget target;
    Z::JSONValueWriter::WriteTo(document, target, 0);
    // GetRules hands its caller a reference to the document, which has to be released after the
    // text is taken.
    document->Release();
    return target.text;
  }

  RulesStore rules_;
};

// Places an entry at index 1 of its list, after a valid entry, so the messages show the indexes.
std::string AtPlugin(const std::string& plugin) { return R"({"plugins": [{"name": "first"}, )" + plugin + "]}"; }
// The helpers nest: AtRule(x) puts x into rules[1] of categories[1] of providers[1] of plugins[1],
// and everything before x is valid. The load thus gets past index 0 at each level before it meets
// the entry under test.
std::string AtProvider(const std::string& provider) {
  return AtPlugin(R"({"name": "plug", "rules": {"providers": [{"name": "Z.Test.P", "categories": []}, )" + provider +
                  "]}}");
}
// Z.Test.P already stands at index 0 of this provider list. Naming it again is allowed, because
// only category names must differ within one provider.
std::string AtCategory(const std::string& category) {
  return AtProvider(R"({"name": "Z.Test.P", "categories": [{"name": "c0", "rules": []}, )" + category + "]}");
}
std::string AtRule(const std::string& rule) {
  return AtCategory(R"({"name": "c", "rules": [{"name": "r0", "data": {}}, )" + rule + "]}");
}

// These paths mirror the nesting of the helpers above. If a helper places its entry at another
// index, the matching path has to change with it.
const std::string kPlugin = "Process plugins[1]";
const std::string kProvider = kPlugin + ".rules.providers[1]";
const std::string kCategory = kProvider + ".categories[1]";
const std::string kRule = kCategory + ".rules[1]";

TEST_F(RulesDocumentTest, EveryMalformedMemberIsNamedAndLeavesTheLayerAsItWas) {
  // The errors must match in full and in order, so an extra message fails a case just as a missing
  // one does.
  struct Case {
    std::string document;
    uint32_t status;
    Trail errors;
  };
  // A wrong root gives 5, a malformed entry 16 and a duplicate 33; failures around the provider
  // pass on their own status. Those log two messages, first the cause and then the path of the
  // rule. Mode names are compared by case, so "Test" is refused, while the type "FILTER" is
  // recognised just as "filter" is.
  const Case cases[] = {
      {"{}", 5, {"Rules must have a root array called plugins"}},
      {R"({"plugins": {}})", 5, {"Rules must have a root array called plugins"}},
      {AtPlugin("1"), 16, {kPlugin + " must be an object"}},
      {AtPlugin(R"({"name": ""})"), 16, {kPlugin + ".name must be a non empty string"}},
      {AtPlugin(R"({"name": 3, "rules": {}})"), 16, {kPlugin + ".name must be a non empty string"}},
      {AtPlugin(R"({"name": "x", "rules": []})"), 16, {kPlugin + ".rules must be an bject"}},
      {AtPlugin(R"({"name": "x", "rules": {}})"), 16, {kPlugin + ".rules.providers must be an array"}},
      {AtProvider(R"("x")"), 16, {kProvider + " must be an object"}},
      {AtProvider(R"({"categories": []})"), 16, {kProvider + ".name must be a non empty string"}},
      {AtProvider(R"({"name": "Z.Test.P"})"), 16, {kProvider + ".categories must be an array"}},
      {AtCategory("[]"), 16, {kCategory + " must be an array"}},
      {AtCategory(R"({"rules": []})"), 16, {kCategory + ".name must be a non empty string"}},
      {AtCategory(R"({"name": "c0", "rules": []})"), 33, {kCategory + ".name is duplicate"}},
      {AtCategory(R"({"name": "c"})"), 16, {kCategory + ".rules must be an array"}},
      {AtRule("null"), 16, {kRule + " must be an object"}},
      {AtRule(R"({"name": "", "data": {}})"), 16, {kRule + ".name must be a non empty string"}},
      {AtRule(R"({"name": "r", "mode": "Test", "data": {}})"), 16,
       {kRule + ".mode must be 'disable', 'test' or 'production'"}},
      {AtRule(R"({"name": "r", "mode": "disable", "data": {}})"), 16,
       {kRule + ".mode must be 'disable', 'test' or 'production'"}},
      {AtRule(R"({"name": "r", "mode": "test", "data": {"type": "FILTER"}})"), 16,
       {kRule + ".mode must be 'disable', or 'production' for non rules"}},
      {AtRule(R"({"name": "r", "mode": "test", "data": {"type": "SyncNotification"}})"), 16,
       {kRule + ".mode must be 'disable', or 'production' for non rules"}},
      {AtRule(R"({"name": "r", "mode": "disabled"})"), 16, {kRule + ".data must be an object "}},
      {AtRule(R"({"name": "r", "data": []})"), 16, {kRule + ".data must be an object "}},
      {AtRule(R"({"name": "r0", "data": {}})"), 33, {kRule + " is duplicate"}},
      {AtRule(R"({"name": "refused", "data": {}})"), 7,
       {"Failed to get rule data for rule plug.Z.Test.P.c.refused with error 7",
        kRule + " failed to get rule data : 7"}},
      {AtProvider(R"({"name": "Z.Test.Missing", "categories": [{"name": "c", "rules": [{"name": "r", "data": {}}]}]})"),
       3,
       {"Failed to acquire rule provider 'Z.Test.Missing'",
        kProvider + ".categories[0].rules[0] failed to get rule data : 3"}},
      {AtProvider(
           R"({"name": "Z.Test.NotAProvider", "categories": [{"name": "c", "rules": [{"name": "r", "data": {}}]}]})"),
       16,
       {"Failed to acquire rule provider interface for 'Z.Test.NotAProvider'",
        kProvider + ".categories[0].rules[0] failed to get rule data : 16"}},
  };
  // Without a rule of its own the layer would be empty before and after, and the comparison below
  // could not show that a failed load keeps existing content.
  ASSERT_EQ(rules_.Own(3, kP, "keep", "mine"), 0u);
  const std::string before = Text(3);
  for (const Case& c : cases) {
    // A new capture for each case keeps the errors of earlier documents out of this one's list.
    ZTest::LogCapture capture;
    EXPECT_EQ(Load(3, c.document), c.status) << c.document;
    EXPECT_EQ(capture.Errors(), c.errors) << c.document;
    for (size_t i = 0; i < capture.Levels().size(); ++i) {
      if (capture.Levels()[i] == 1) {
        EXPECT_EQ(capture.Tags()[i], "Z.Process.AllRules") << c.document;
      }
    }
    // Compared inside the loop, so the document that changed the layer is the one reported.
    EXPECT_EQ(Text(3), before) << c.document;
  }
}

TEST_F(RulesDocumentTest, AnEntryWithoutRulesIsSkippedAndADisabledRuleIsParsedButNotKept) {
  // The mode is valid by itself and the type is too; it is the pair of "test" and "filter" that is
  // refused. The second load differs only in the mode and succeeds.
  EXPECT_EQ(Load(0, R"({"plugins": [{"name": "empty"}, {"name": "plug", "rules": {"providers": [
      {"name": "Z.Test.P", "categories": [{"name": "c", "priority": 3, "rules": [
        {"name": "off", "mode": "disabled", "data": {}},
        {"name": "on", "mode": "test", "priority": 1, "data": {"type": "filter"}}]}]}]}}]})"),
            16u)
      << "a filter cannot be tried out in test mode";
  // Drops whatever calls the refused load made, so that the trail below belongs to the second load
  // alone.
  rules_.log.Clear();
  EXPECT_EQ(Load(0, R"({"plugins": [{"name": "empty"}, {"name": "plug", "rules": {"providers": [
      {"name": "Z.Test.P", "categories": [{"name": "c", "priority": 3, "rules": [
        {"name": "off", "mode": "disabled", "data": {}},
        {"name": "on", "mode": "production", "priority": 1, "data": {"type": "filter"}}]}]}]}}]})"),
            0u);
  EXPECT_EQ(rules_.log.Trail(), (Trail{"Z.Test.P ParseRuleData 0 c off", "Z.Test.P ParseRuleData 0 c on"}))
      << "loaded rules are parsed and not announced";
  const std::vector<ProviderCall> calls = rules_.log.Calls();
  // Disabled reaches the provider as mode 0. The AddRule calls in these tests use 1 for test and 2
  // for production.
  EXPECT_EQ(calls[0].mode, 0u);
  EXPECT_EQ(calls[0].plugin, "plug");
  EXPECT_EQ(calls[0].categoryPriority, 3);
  EXPECT_EQ(calls[1].priority, 1);
  EXPECT_EQ(rules_.Outline(0), (Lines{"plug Z.Test.P c@3 on@1:production"}));
}

TEST_F(RulesDocumentTest, PrioritiesAndModesReadAsTheDocumentsSpellThem) {
  // Fractions are cut toward zero, so 2.9 reads as 2 and -2.9 as -2. An int64 ends near 9.22e18,
  // so 1e19 and -1e19 do not fit, and both read as INT64_MIN. A missing priority, a string or a
  // boolean reads as INT64_MAX, which sorts behind every smaller number.
  struct Case {
    const char* priority;  // as written in the document, or null for none
    int64_t read;
  } const priorities[] = {{"5", 5},
                          {"-12", -12},
                          {"2.9", 2},
                          {"-2.9", -2},
                          {"1e19", INT64_MIN},
                          {"-1e19", INT64_MIN},
                          {nullptr, INT64_MAX},
                          {"\"7\"", INT64_MAX},
                          {"true", INT64_MAX}};
  for (const Case& c : priorities) {
    // The same text goes into the category and into the rule, so one case covers both readers. For
    // "5" it is the member with its trailing comma; for null it is empty and the member is absent.
    const std::string member = c.priority != nullptr ? std::string(R"("priority": )") + c.priority + ", " : "";
    const std::string document = R"({"plugins": [{"name": "plug", "rules": {"providers": [{"name": "Z.Test.P",
        "categories": [{"name": "c", )" + member + R"("rules": [{"name": "r", )" + member + R"("data": {}}]}]}]}}]})";
    // Each round loads into layer 1 again. Category c is replaced each time, so the outline has
    // one line and nothing from the round before.
    ASSERT_EQ(Load(1, document), 0u) << document;
    const std::string read = std::to_string(c.read);
    EXPECT_EQ(rules_.Outline(1), (Lines{"plug Z.Test.P c@" + read + " r@" + read + ":production"})) << document;
  }
  ASSERT_EQ(Load(1, R"({"plugins": [{"name": "plug", "rules": {"providers": [{"name": "Z.Test.P", "categories": [
      {"name": "c", "priority": 1, "rules": [{"name": "none", "data": {}}, {"name": "number", "mode": 1, "data": {}},
      {"name": "test", "mode": "test", "data": {}},
      {"name": "production", "mode": "production", "data": {}}]}]}]}}]})"),
            0u);
  // The long number is INT64_MAX, the priority of a rule that gives none. A mode that is no
  // string, here 1, counts as production just like a missing one. With equal priorities the rules
  // stay in document order.
  EXPECT_EQ(rules_.Outline(1),
            (Lines{"plug Z.Test.P c@1 none@9223372036854775807:production",
                   "plug Z.Test.P c@1 number@9223372036854775807:production",
                   "plug Z.Test.P c@1 test@9223372036854775807:test",
                   "plug Z.Test.P c@1 production@9223372036854775807:production"}));
}

TEST_F(RulesDocumentTest, OneProviderAcrossPlugInsSharesAnEntryAndIsWrittenBackApart) {
  ZTest::LogCapture capture;
  // Both plug-ins name the same provider, so their categories meet in one entry and the second x
  // collides with the first. The error names the later place, plugins[1].
  EXPECT_EQ(Load(2, R"({"plugins": [
      {"name": "one", "rules": {"providers": [{"name": "Z.Test.P", "categories": [{"name": "x", "rules": []}]}]}},
      {"name": "two", "rules": {"providers": [{"name": "Z.Test.P", "categories": [{"name": "x", "rules": []}]}]}}]})"),
            33u);
  EXPECT_EQ(capture.Errors(), (Trail{"Process plugins[1].rules.providers[0].categories[0].name is duplicate"}));

  ASSERT_EQ(Load(2, R"({"plugins": [
      {"name": "one", "rules": {"providers": [{"name": "Z.Test.P", "categories": [
        {"name": "x", "priority": 2, "rules": [{"name": "r", "data": {}}]}]}]}},
      {"name": "two", "rules": {"providers": [{"name": "Z.Test.P", "categories": [
        {"name": "y", "priority": 1, "rules": [{"name": "s", "data": {}}]}]}]}}]})"),
            0u);
  EXPECT_EQ(rules_.store->AddProvider(2, kP), 33u);
  // Category names are unique per provider, not per plug-in: x belongs to "one", yet adding it for
  // "two" is refused as well.
  EXPECT_EQ(rules_.store->AddCategory(2, kP, "x", "two", 0), 33u) << "one provider entry holds both categories";
  // y has the lower priority but comes second, because the writer groups by plug-in first and
  // "one" sorts before "two".
  EXPECT_EQ(rules_.Outline(2), (Lines{"one Z.Test.P x@2 r@9223372036854775807:production",
                                      "two Z.Test.P y@1 s@9223372036854775807:production"}));
}

// The layer holds P {x: old rules, y} and Q; the document names P's x and a new provider R.
TEST_F(RulesDocumentTest, ALoadReplacesTheCategoriesItNamesAndKeepsTheRest) {
  rules_.Provider("Z.Test.Q");
  // R has to be in the manager before the load, since parsing its rule goes through the provider;
  // an unknown name would end the load with 3.
  rules_.Provider("Z.Test.R");
  ASSERT_EQ(rules_.Shared(4, kP, "x", "shared"), 0u);
  ASSERT_EQ(rules_.Own(4, kP, "x", "own"), 0u);
  // Sets y's priority to 5 before Own adds a rule to it. Own passes INT64_MAX as the category
  // priority, but the outline still shows y@5, so a category that exists keeps the priority it
  // has.
  ASSERT_EQ(rules_.store->AddCategory(4, kP, "y", "plug", 5), 0u);
  ASSERT_EQ(rules_.Own(4, kP, "y", "kept"), 0u);
  ASSERT_EQ(rules_.Own(4, "Z.Test.Q", "z", "other"), 0u);
  ASSERT_EQ(Load(4, R"({"plugins": [{"name": "plug", "rules": {"providers": [
      {"name": "Z.Test.R", "categories": [{"name": "w", "rules": [{"name": "new", "data": {}}]}]},
      {"name": "Z.Test.P", "categories": [{"name": "x", "priority": 7, "rules": [{"name": "fresh", "data": {}}]},
                                          {"name": "v", "priority": 9, "rules": []}]}]}}]})"),
            0u);
  // Within P the order is by category priority, 5, 7, 9. The providers appear as P, Q, R because
  // the writer sorts them by name, so this outline cannot show their order in the layer.
  EXPECT_EQ(rules_.Outline(4), (Lines{"plug Z.Test.P y@5 kept@0:production",
                                      "plug Z.Test.P x@7 fresh@9223372036854775807:production", "plug Z.Test.P v@9",
                                      "plug Z.Test.Q z@9223372036854775807 other@0:production",
                                      "plug Z.Test.R w@9223372036854775807 new@9223372036854775807:production"}))
      << "x is replaced whole, own rule too; y joins by its priority; Q stays";

  // The providers' order in the layer: the document's first, then those it did not name.
  rules_.log.Clear();
  // ApplyAll walks the layer in its own order, which makes the recorded calls the way to see the
  // provider order that the outline hides.
  ASSERT_EQ(rules_.store->ApplyAll(false), 0u);
  Trail begins;
  for (const ProviderCall& call : rules_.log.Calls()) {
    if (call.call == "BeginCategory") begins.push_back(call.provider + " " + call.category);
  }
  // R leads because the document names it first, and Q comes last because the document does not
  // name it. v has no rules and still gets its BeginCategory.
  EXPECT_EQ(begins, (Trail{"Z.Test.R w", "Z.Test.P y", "Z.Test.P x", "Z.Test.P v", "Z.Test.Q z"}));
}

TEST_F(RulesDocumentTest, TheWriterGroupsByPlugInThenProviderInByteOrder) {
  // One value serves four of the rules, and the writer has to put its full content into each of
  // them.
  Z::IValue* data = rules_.Data(R"({"action": "deny", "list": [1, 2]})");
  // Plug-in and provider names added out of order; categories and rules keep the layer's order.
  ASSERT_EQ(rules_.store->AddRule(0, "Z.Test.Q", "c", "b", "q", 2, data, nullptr, -4, false, false, 1), 0u);
  // The last argument is the category's priority. d has 2 and is added before c, which has 1, so
  // the expected document lists c first.
  ASSERT_EQ(rules_.store->AddRule(0, "Z.Test.P", "d", "b", "p2", 1, data, nullptr, 3, false, false, 2), 0u);
  // A rule added without data is written with an empty object, so the document can be loaded
  // again, where data must be an object.
  ASSERT_EQ(rules_.store->AddRule(0, "Z.Test.P", "c", "b", "p1", 2, nullptr, nullptr, 0, false, true, 1), 0u);
  ASSERT_EQ(rules_.store->AddRule(0, "Z.Test.P", "e", "ab", "p3", 2, data, nullptr, 0, false, false, 0), 0u);
  // By bytes "B" (0x42) sorts before "ab" (0x61 first) and "b" (0x62); an order that ignores case
  // would put "ab" first.
  ASSERT_EQ(rules_.store->AddRule(0, "Z.Test.P", "f", "B", "p4", 2, data, nullptr, 0, false, false, 0), 0u);
  // A provider without categories belongs to no plug-in, so it has no place in the document and is
  // missing from the expected text.
  ASSERT_EQ(rules_.store->AddProvider(0, "Z.Test.Empty"), 0u);

  ZTest::Held target;
  // The target is not empty: "keep" must survive, and the stale plug-in must be replaced rather
  // than joined by the new ones.
  ASSERT_EQ(target->ReadJSON(R"({"keep": 1, "plugins": [{"name": "stale"}]})"), 0u);
  ASSERT_EQ(rules_.store->ToValue(0, target.get()), 0u);
  ZTest::Held expected;
  ASSERT_EQ(expected->ReadJSON(R"({"keep": 1, "plugins": [
      {"name": "B", "rules": {"providers": [{"name": "Z.Test.P", "categories": [
        {"name": "f", "priority": 0, "rules": [{"name": "p4", "mode": "production", "priority": 0,
          "data": {"action": "deny", "list": [1, 2]}}]}]}]}},
      {"name": "ab", "rules": {"providers": [{"name": "Z.Test.P", "categories": [
        {"name": "e", "priority": 0, "rules": [{"name": "p3", "mode": "production", "priority": 0,
          "data": {"action": "deny", "list": [1, 2]}}]}]}]}},
      {"name": "b", "rules": {"providers": [
        {"name": "Z.Test.P", "categories": [
          {"name": "c", "priority": 1, "rules": [{"name": "p1", "mode": "production", "priority": 0, "data": {}}]},
          {"name": "d", "priority": 2, "rules": [{"name": "p2", "mode": "test", "priority": 3,
            "data": {"action": "deny", "list": [1, 2]}}]}]},
        {"name": "Z.Test.Q", "categories": [
          {"name": "c", "priority": 1, "rules": [{"name": "q", "mode": "production", "priority": -4,
            "data": {"action": "deny", "list": [1, 2]}}]}]}]}}]})"),
            0u);
  EXPECT_TRUE(Z::Value::Equal(target.get(), expected.get())) << Text(0);

  Z::IValue* empty = nullptr;
  ASSERT_EQ(rules_.store->GetRules(1, &empty), 0u);
  ZTest::Held none;
  ASSERT_EQ(none->ReadJSON(R"({"plugins": []})"), 0u);
  EXPECT_TRUE(Z::Value::Equal(empty, none.get())) << "an empty layer still has its array";
  empty->Release();
}

TEST_F(RulesDocumentTest, ALayerWrittenAndReadBackHoldsTheSameRules) {
  const char* document = R"({"plugins": [
      {"name": "z", "rules": {"providers": [{"name": "Z.Test.P", "categories": [
        {"name": "c", "priority": -1, "rules": [
          {"name": "a", "mode": "test", "priority": 4, "data": {"n": [1, {"m": null}]}},
                                                {"name": "off", "mode": "disabled", "data": {}}]}]}]}},
      {"name": "a", "rules": {"providers": [{"name": "Z.Test.P", "categories": [
        {"name": "d", "rules": [{"name": "b", "data": {"s": "text"}}]}]}]}}]})";
  ASSERT_EQ(Load(1, document), 0u);
  const std::string written = Text(1);
  // Reading back into a second store and another layer shows that the text carries all that is
  // needed and depends on nothing left in the first store.
  RulesStore other;
  other.Provider(kP);
  ASSERT_EQ(other.store->SetRules(2, other.Data(written.c_str())), 0u);
  Z::IValue* again = nullptr;
  ASSERT_EQ(other.store->GetRules(2, &again), 0u);
  ZTest::TextTarget text;
  Z::JSONValueWriter::WriteTo(again, text, 0);
  again->Release();
  // Compared with the first written text, not with the source document, since writing sorts the
  // plug-ins, drops the disabled rule and fills in modes and priorities the source left out.
  EXPECT_EQ(text.text, written);
  EXPECT_EQ(other.Outline(2), (Lines{"a Z.Test.P d@9223372036854775807 b@9223372036854775807:production",
                                     "z Z.Test.P c@-1 a@4:test"}))
      << "sorted by plug-in, the disabled rule gone";
}

// Entries that cannot be made: a provider entry is skipped, a category or a rule ends the load.
TEST_F(RulesDocumentTest, EntriesWithoutMemoryAreReportedByTheirIndexes) {
  // The size of the allocation decides which kind of entry fails, so the test relies on the three
  // entry types having different sizes.
  struct Case {
    size_t bytes;
    uint32_t status;
    Trail errors;
    Lines left;
  };
  // Without Q's entry the load goes on and P is still loaded, with status 0. In the other two
  // cases the status is 22 and nothing of the document stays, not even the valid part for P.
  const Case cases[] = {
      {sizeof(Z::Process::ProviderEntry), 0,
       {"Process plugins[0].rules.providers[0] : error 22 adding provider"},
       {"plug Z.Test.P c@9223372036854775807 r@9223372036854775807:production"}},
      {sizeof(Z::Process::CategoryEntry), 22,
       {"Process plugins[0].rules.providers[0].categories[0] : error 22 adding category"},
       {}},
      {sizeof(Z::Process::RuleEntry), 22,
       {"Process plugins[0].rules.providers[0].categories[0].rules[0] : error 22 adding rule"},
       {}},
  };
  rules_.Provider("Z.Test.Q");
  // The fault is tied to the policy heap, so a block of the same size from another heap is not
  // refused.
  void* policy = Z::ZMem::Heap(Z::ZMem::kPolicy).heap;
  uint32_t layer = 0;
  for (const Case& c : cases) {
    ZTest::LogCapture capture;
    // The flag is shared by all copies of the callable, so the fault fires once however often it
    // is copied.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    Platform::HeapFaults::FailAllocationsWhen([=, bytes = c.bytes](Platform::HANDLE heap, size_t size) {
      // The heap and size are tested before the exchange, so other allocations do not use up the
      // fault. The first match finds false, sets true and fails; the next finds true and goes
      // through.
      return heap == policy && size == bytes && !failed->exchange(true);
    });
    const uint32_t status = Load(layer, R"({"plugins": [{"name": "plug", "rules": {"providers": [
        {"name": "Z.Test.Q", "categories": [{"name": "c", "rules": [{"name": "q", "data": {}}]}]},
        {"name": "Z.Test.P", "categories": [{"name": "c", "rules": [{"name": "r", "data": {}}]}]}]}}]})");
    // Comes before the checks because Outline allocates too and should run without the fault hook.
    Platform::HeapFaults::Reset();
    EXPECT_EQ(status, c.status) << c.bytes;
    EXPECT_EQ(capture.Errors(), c.errors) << c.bytes;
    // Each case gets its own layer, 0 to 2, so entries left by one case cannot appear in the next
    // outline.
    EXPECT_EQ(rules_.Outline(layer++), c.left) << c.bytes;
  }
}

// ---- Files ------------------------------------------------------------------------------------

TEST_F(RulesDocumentTest, FilesLoadByEitherPathFormAndAFailedLoadChangesNothing) {
  TestSupport::TempFolder folder;
  folder.Write("rules.json", R"({"plugins": [{"name": "plug", "rules": {"providers": [{"name": "Z.Test.P",
      "categories": [{"name": "c", "priority": 1, "rules": [{"name": "r", "data": {}}]}]}]}}]})");
  folder.Write("broken.json", R"({"plugins": [)");
  // This is valid JSON with a wrong root, while the file before it does not parse at all. Both
  // give 5, so the status does not tell the two apart.
  folder.Write("refused.json", R"({"plugins": 1})");
  // Deeper than the writer could write again: refused by the reader, before the parse.
  const std::string deep(1100, '[');
  // The closing brackets match the opening ones, so the nesting depth alone is what makes this
  // file fail.
  folder.Write("deep.json", R"({"plugins": [{"name": "plug", "rules": {"providers": [{"name": "Z.Test.P",
      "categories": [{"name": "c", "rules": [{"name": "r", "data": {"d": )" + deep + std::string(1100, ']') +
                                "}}]}]}]}}]}");
  ASSERT_EQ(rules_.Own(2, kP, "keep", "mine"), 0u);
  const Lines before = rules_.Outline(2);

  // A missing file gives 13, as does saving into a folder that does not exist, and so differs from
  // a file with bad content.
  EXPECT_EQ(rules_.store->LoadFromFile(2, (folder / "missing.json").c_str()), 13u);
  EXPECT_EQ(rules_.store->LoadFromFile(2, (folder / "broken.json").c_str()), 5u);
  EXPECT_EQ(rules_.store->LoadFromFile(2, TestSupport::Wide(folder / "refused.json").c_str()), 5u);
  EXPECT_EQ(rules_.store->LoadFromFile(2, (folder / "deep.json").c_str()), 5u);
  EXPECT_EQ(rules_.Outline(2), before);

  EXPECT_EQ(rules_.store->LoadFromFile(2, (folder / "rules.json").c_str()), 0u);
  EXPECT_EQ(rules_.store->LoadFromFile(3, TestSupport::Wide(folder / "rules.json").c_str()), 0u);
  EXPECT_EQ(rules_.Outline(3), (Lines{"plug Z.Test.P c@1 r@9223372036854775807:production"}));
  // Layer 2 keeps its earlier category, because the file does not name it; c comes first with
  // priority 1 against INT64_MAX. Layer 3 was empty and holds only the rule from the file.
  EXPECT_EQ(rules_.Outline(2), (Lines{"plug Z.Test.P c@1 r@9223372036854775807:production",
                                      "plug Z.Test.P keep@9223372036854775807 mine@0:production"}));
}

TEST_F(RulesDocumentTest, ASaveWritesTheDocumentAndAFailedOneKeepsTheFileSavedBefore) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "rules.json";
  ASSERT_EQ(rules_.Own(1, kP, "c", "r"), 0u);
  ASSERT_EQ(rules_.store->SaveToFile(1, path.c_str()), 0u);
  // Taken before the failing saves below, so the comparison at the end covers them all.
  const std::string saved = folder.Read("rules.json");
  EXPECT_EQ(saved, Text(1));
  ASSERT_EQ(rules_.store->SaveToFile(0, TestSupport::Wide(folder / "empty.json").c_str()), 0u);
  EXPECT_EQ(folder.Read("empty.json"), Text(0));

  // There is no layer 7. The path names the existing file on purpose, since the refusal must come
  // before that file is touched.
  EXPECT_EQ(rules_.store->SaveToFile(7, path.c_str()), 3u);
  EXPECT_EQ(rules_.store->SaveToFile(7, TestSupport::Wide(path).c_str()), 3u);
  EXPECT_EQ(rules_.store->SaveToFile(7, (folder / "seven.json").c_str()), 3u);
  EXPECT_FALSE(folder.Exists("seven.json")) << "a bad layer makes no file";
  EXPECT_EQ(rules_.store->SaveToFile(1, (folder / "no/such/rules.json").c_str()), 13u);
  // A text that is not UTF-8 cannot be written as JSON.
  Z::IValue* bad = rules_.Data("{}");
  // The byte 0xff occurs nowhere in UTF-8. The value accepts the string and AddRule accepts the
  // value, so the failure comes at the save, with 21.
  ASSERT_EQ(bad->Member("text")->SetString("\xff\xfe"), 0u);
  ASSERT_EQ(rules_.store->AddRule(1, kP, "c", "plug", "bad", 2, bad, nullptr, 0, false, false, 0), 0u);
  EXPECT_EQ(rules_.store->SaveToFile(1, path.c_str()), 21u);
  EXPECT_EQ(folder.Read("rules.json"), saved);
  // The failed save must leave no temporary file beside the old one.
  EXPECT_FALSE(folder.Exists("rules.json.tmp"));
}

}  // namespace
