// The policy store's documents: parsing with its messages, the merge into a layer, writing a
// layer back, and files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/policy/PolicyStoreFixture.h"
#include "tests/support/TempFolder.h"

namespace PolicyTests {
namespace {

// Offers three providers with the orders 1, 2 and 3 and the test matcher. Documents are put
// together by nesting the static helpers: Rule inside Category inside Providers inside Plugin
// inside Doc.
class PolicyDocument : public PolicyStore {
 protected:
  PolicyDocument() {
    Matcher();
    Provider("Z.A", 1);
    Provider("Z.B", 2);
    Provider("Z.C", 3);
  }

  // Hands the parsed text to SetRules and returns its status. kMatcher serves the rules whose
  // process match names no matcher.
  uint32_t Set(uint32_t layer, const std::string& json) {
    JsonValue document(json);
    return store_->SetRules(layer, document.get(), kMatcher);
  }
  // Each document rule has the test matcher's expression and data {"type": "rule"} unless
  // given.
  static std::string Rule(const std::string& name, const std::string& more = "") {
    // `more` is raw JSON put after the standard members: a second argument of "mode": "test" ends
    // the object with , "mode": "test"}. Names are pasted in unescaped, so they must hold no
    // quotes or backslashes.
    return R"({"name": ")" + name + R"(", "process_match": {"expr": "true"}, "data": {"type": "rule"})" +
           (more.empty() ? "" : ", " + more) + "}";
  }
  // `rules` is a list already joined with commas and may be empty; `more` works as in Rule and
  // usually carries a priority.
  static std::string Category(const std::string& name, const std::string& rules, const std::string& more = "") {
    return R"({"name": ")" + name + R"(", "rules": [)" + rules + "]" + (more.empty() ? "" : ", " + more) + "}";
  }
  // Writes a single provider entry; callers join several with ", " before they pass them to
  // Plugin.
  static std::string Providers(const std::string& name, const std::string& categories) {
    return R"({"name": ")" + name + R"(", "categories": [)" + categories + "]}";
  }
  static std::string Plugin(const std::string& name, const std::string& providers) {
    return R"({"name": ")" + name + R"(", "rules": {"providers": [)" + providers + "]}}";
  }
  static std::string Doc(const std::string& plugins) { return R"({"plugins": [)" + plugins + "]}"; }
};

// ---- Messages ------------------------------------------------------------------------------------

// Every malformed member ends the parse with its message, naming its place, and leaves the layer
// as it was. Each broken member stands second in its list, behind good ones.
TEST_F(PolicyDocument, EveryMalformedMemberIsNamedWithItsPlaceAndChangesNothing) {
  // Content under a provider that the documents below do not name, so a partial merge as well as
  // an unwanted clearing would alter `before`.
  ASSERT_EQ(Add(3, "Z.C", "old", "kept"), 0u);
  const std::string before = Document(3);
  const std::string good = Rule("good");
  // A document whose plug-in 1, provider 1, category 1 holds the given rules (after a good one).
  auto deep = [&](const std::string& rule) {
    return Doc(Plugin("p0", Providers("Z.A", Category("c0", good))) + ", " +
               Plugin("p1", Providers("Z.B", Category("c0", good)) + ", " +
                                Providers("Z.A", Category("c1", good) + ", " + Category("c2", good + ", " + rule))));
  };
  // This helper and the next two put the broken entry one level further out each time: as the
  // second category, the second provider and the second plug-in.
  auto category = [&](const std::string& entry) {
    return Doc(Plugin("p0", Providers("Z.A", Category("c0", good))) + ", " +
               Plugin("p1", Providers("Z.B", Category("c0", good)) + ", " +
                                Providers("Z.A", Category("c1", good) + ", " + entry)));
  };
  auto provider = [&](const std::string& entry) {
    return Doc(Plugin("p0", Providers("Z.A", Category("c0", good))) + ", " +
               Plugin("p1", Providers("Z.B", Category("c0", good)) + ", " + entry));
  };
  auto plugin = [&](const std::string& entry) {
    return Doc(Plugin("p0", Providers("Z.A", Category("c0", good))) + ", " + entry);
  };
  // Indices in messages count from zero, so the second entry of each list is [1]. This is the
  // place where `deep` puts its rule.
  const std::string at = "Policy plugins[1].rules.providers[1].categories[1].rules[1]";
  // 5 stands for a missing plugins array, 16 for a malformed member and 33 for a duplicate name.
  // In the last row the 5 comes from the matcher, which fails to compile "fail", and is passed on
  // with its number in the message. Texts are compared in full, down to a blank at the end, so a
  // change of wording in the parser has to be made here too.
  const struct {
    std::string document;
    uint32_t status;
    std::string message;
  } cases[] = {
      {"{}", 5, "Rules must have a root array called plugins"},
      {R"({"plugins": {}})", 5, "Rules must have a root array called plugins"},
      {plugin("7"), 16, "Policy plugins[1] must be an object"},
      {plugin(R"({"name": ""})"), 16, "Policy plugins[1].name must be a non empty string"},
      {plugin(R"({"name": 4, "rules": {}})"), 16, "Policy plugins[1].name must be a non empty string"},
      {plugin(R"({"name": "p1", "rules": []})"), 16, "Policy plugins[1].rules must be an bject"},
      {plugin(R"({"name": "p1", "rules": {"providers": {}}})"), 16,
       "Policy plugins[1].rules.providers must be an array"},
      {provider("[]"), 16, "Policy plugins[1].rules.providers[1] must be an object"},
      {provider(R"({"name": "", "categories": []})"), 16,
       "Policy plugins[1].rules.providers[1].name must be a non empty string"},
      {provider(R"({"name": "Z.A", "categories": {}})"), 16,
       "Policy plugins[1].rules.providers[1].categories must be an array"},
      {category("[]"), 16, "Policy plugins[1].rules.providers[1].categories[1] must be an array"},
      {category(R"({"name": true, "rules": []})"), 16,
       "Policy plugins[1].rules.providers[1].categories[1].name must be a non empty string"},
      {category(Category("c0", "")), 33, "Policy plugins[1].rules.providers[1].categories[1].name is duplicate"},
      {category(R"({"name": "c2", "rules": {}})"), 16,
       "Policy plugins[1].rules.providers[1].categories[1].rules must be an array"},
      {deep("5"), 16, at + " must be an object"},
      {deep(R"({"name": "", "process_match": {}, "data": {}})"), 16, at + ".name must be a non empty string"},
      {deep(Rule("r", R"("mode": "Test")")), 16, at + ".mode must be 'disable', 'test' or 'production'"},
      {deep(Rule("r", R"("mode": "")")), 16, at + ".mode must be 'disable', 'test' or 'production'"},
      {deep(R"({"name": "r", "mode": "test", "process_match": {"expr": "true"}, "data": {"type": "FILTER"}})"), 16,
       at + ".mode must be 'disable', or 'production' for non rules"},
      {deep(R"({"name": "r", "mode": "test", "process_match": 1, "data": {"type": "SyncNotification"}})"), 16,
       at + ".mode must be 'disable', or 'production' for non rules"},
      {deep(R"({"name": "r", "data": {}})"), 16, at + ".process_match must be an object "},
      {deep(R"({"name": "r", "process_match": {"expr": "true"}, "data": [1]})"), 16, at + ".data must be an object "},
      {deep(Rule("good")), 33, at + " is duplicate"},
      {deep(R"({"name": "r", "process_match": {"expr": "fail"}, "data": {}})"), 5, at + " : error 5 adding rule"},
  };
  // Exactly one error is expected for each document, since the parse ends at the first. The
  // SyncNotification row has a bad process_match as well and still reports its mode, so the mode
  // is checked earlier.
  for (const auto& c : cases) {
    ZTest::LogCapture capture;
    EXPECT_EQ(Set(3, c.document), c.status) << c.message;
    EXPECT_EQ(capture.Errors(), (Lines{c.message})) << c.document;
    EXPECT_EQ(Document(3), before) << c.message;
  }
  // A fresh capture, so that this one failure yields exactly one tag.
  ZTest::LogCapture capture;
  ASSERT_NE(Set(3, "{}"), 0u);
  EXPECT_EQ(capture.Tags(), (Lines{"Z.Policy.AllRules"}));
}

TEST_F(PolicyDocument, AProviderThatCannotBeAddedIsLeftOutAndTheRestLoads) {
  ZTest::LogCapture capture;
  // Z.Absent is not registered, so adding it fails with 16. Its categories member is 5, which for
  // a known provider would end the parse; here it is not looked at, because the whole entry is
  // skipped.
  EXPECT_EQ(Set(0, Doc(Plugin("p", Providers("Z.A", Category("a", Rule("r"))) + ", " +
                                       R"({"name": "Z.Absent", "categories": 5}, )" +
                                       Providers("Z.B", Category("b", Rule("s")))))),
            0u);
  // The message gives the entry's place, not the provider's name. It is logged as an error
  // although SetRules answers 0.
  EXPECT_EQ(capture.Errors(), (Lines{"Policy plugins[0].rules.providers[1] : error 16 adding provider"}));
  EXPECT_EQ(Outline(0), (Lines{"Z.A", "Z.A/a", "Z.A/a/r", "Z.B", "Z.B/b", "Z.B/b/s"}));
}

TEST_F(PolicyDocument, DocumentsWithoutRulesChangeNothing) {
  ASSERT_EQ(Add(2, "Z.A", "c", "r"), 0u);
  const std::string before = Document(2);
  // An empty list does not clear the layer: a document touches only the categories it names.
  EXPECT_EQ(Set(2, R"({"plugins": []})"), 0u);
  // A plug-in may leave out its rules, and a member the parser does not know is ignored.
  EXPECT_EQ(Set(2, R"({"plugins": [{"name": "a"}, {"name": "b", "other": 1}]})"), 0u);
  EXPECT_EQ(Document(2), before);
}

// ---- Merge ---------------------------------------------------------------------------------------

TEST_F(PolicyDocument, ADocumentReplacesOnlyTheCategoriesItNames) {
  ASSERT_EQ(Add(1, "Z.C", "gone", "r0"), 0u);
  // The last argument is the category's priority: one, two and three have 1, 2 and 3. The document
  // brings early with 0, late with 5 and its own two without a priority, which sorts last.
  // Together that gives early 0, one 1, three 3, late 5, two.
  ASSERT_EQ(Add(1, "Z.B", "one", "old1", 0, 1), 0u);
  ASSERT_EQ(Add(1, "Z.B", "two", "old2", 0, 2), 0u);
  ASSERT_EQ(Add(1, "Z.B", "three", "old3", 0, 3), 0u);
  ASSERT_EQ(Set(1, Doc(Plugin("doc", Providers("Z.B", Category("two", Rule("new2")) + ", " +
                                                          Category("late", Rule("new5"), R"("priority": 5)") + ", " +
                                                          Category("early", Rule("new0"), R"("priority": 0)")) +
                                         ", " + Providers("Z.A", Category("a", Rule("newA")))))),
            0u);
  // Under Z.B the document's categories, by priority, take the old ones that it does not name;
  // "two" is the document's alone. Z.C, which only the old layer had, follows the document's
  // providers, whatever its order.
  EXPECT_EQ(Outline(1), (Lines{"Z.A", "Z.A/a", "Z.A/a/newA", "Z.B", "Z.B/early", "Z.B/early/new0", "Z.B/one",
                               "Z.B/one/old1", "Z.B/three", "Z.B/three/old3", "Z.B/late", "Z.B/late/new5", "Z.B/two",
                               "Z.B/two/new2", "Z.C", "Z.C/gone", "Z.C/gone/r0"}));
}

TEST_F(PolicyDocument, PlugInsListingOneProviderShareItsEntry) {
  // The same provider under two plug-ins gives one entry with the categories of both. Each
  // category still remembers its own plug-in, which the dump shows.
  ASSERT_EQ(Set(0, Doc(Plugin("first", Providers("Z.A", Category("x", Rule("r")))) + ", " +
                       Plugin("second", Providers("Z.A", Category("y", Rule("r")))))),
            0u);
  EXPECT_EQ(Outline(0), (Lines{"Z.A", "Z.A/x", "Z.A/x/r", "Z.A/y", "Z.A/y/r"}));
  EXPECT_NE(DumpText(0).find("Category 'y', plugin 'second'"), std::string::npos);
  ZTest::LogCapture capture;
  // Category names must be unique within a provider, whichever plug-in lists them. The message
  // points at the second occurrence, in plugins[1], not at the first.
  EXPECT_EQ(Set(0, Doc(Plugin("first", Providers("Z.A", Category("x", Rule("r")))) + ", " +
                       Plugin("second", Providers("Z.A", Category("x", Rule("r")))))),
            33u);
  EXPECT_EQ(capture.Errors(), (Lines{"Policy plugins[1].rules.providers[0].categories[0].name is duplicate"}));
}

TEST_F(PolicyDocument, OneBadRuleAfterTenGoodOnesLeavesTheLayerAsItWas) {
  ASSERT_EQ(Add(4, "Z.A", "c", "before"), 0u);
  const std::string before = Document(4);
  std::string rules;
  // These are r0 to r9 at the indices 0 to 9, so the bad rule that follows is rules[10].
  for (int i = 0; i < 10; ++i) rules += Rule("r" + std::to_string(i)) + ", ";
  // The test matcher answers 16 to the expression "refuse", and both the status and the message
  // carry that number.
  rules += R"({"name": "bad", "process_match": {"expr": "refuse"}, "data": {}})";
  ZTest::LogCapture capture;
  EXPECT_EQ(Set(4, Doc(Plugin("p", Providers("Z.A", Category("c", rules))))), 16u);
  EXPECT_EQ(capture.Errors(),
            (Lines{"Policy plugins[0].rules.providers[0].categories[0].rules[10] : error 16 adding rule"}));
  // Ten rules had been accepted when the eleventh failed. None of them may show up, and the old
  // rule in the same category must still be there.
  EXPECT_EQ(Document(4), before);
}

TEST_F(PolicyDocument, AStoppedStoreOrABadLayerParsesTheDocumentAndKeepsNothing) {
  const std::string document = Doc(Plugin("p", Providers("Z.A", Category("c", Rule("r")))));
  // Drops the calls logged during set-up, so the trail below is that of this one document.
  log_.Clear();
  // Layers run from 0 to 4, so 7 is refused with 3. The trail shows that the provider was asked
  // for its order and parsed the rule's data first: the layer is checked only once the document
  // has been read.
  EXPECT_EQ(Set(7, document), 3u);
  EXPECT_EQ(log_.Trail(), (Lines{"Z.A GetOrder", "Z.A ParseRuleData 7 c r"}));
  ASSERT_EQ(store_->Stop(), 0u);
  log_.Clear();
  // The same sequence for a stopped store: the rule is parsed, and only then comes the 17.
  EXPECT_EQ(Set(0, document), 17u);
  EXPECT_EQ(log_.Trail(), (Lines{"Z.A GetOrder", "Z.A ParseRuleData 0 c r"}));
  // Rule data that the provider made for the two refused documents must be gone again, or each
  // failing call would leak it.
  EXPECT_EQ(TestSupport::RecordedRuleData::live, 0);
  ASSERT_EQ(store_->Start(), 0u);
  // The restart does not bring the document back, so it was not kept for later.
  EXPECT_TRUE(Outline(0).empty());
}

// ---- Modes and priorities ------------------------------------------------------------------------

TEST_F(PolicyDocument, ModesAndPrioritiesAreReadAsIntegratorsWriteThem) {
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, and 1e30, which does not fit
  // 64 bits, gives INT64_MIN. A priority that is missing or not a number becomes kNoPriority, and
  // a mode that is not a string counts as production.
  const struct {
    const char* members;
    const char* mode;  // as written back; null when the rule is not stored
    int64_t priority;
  } cases[] = {
      {R"("priority": 7)", "production", 7},
      {R"("priority": 2.9)", "production", 2},
      {R"("priority": -2.9)", "production", -2},
      {R"("priority": 1e30)", "production", INT64_MIN},
      {R"("priority": "5")", "production", kNoPriority},
      {R"("mode": 1)", "production", kNoPriority},
      {R"("mode": "production")", "production", kNoPriority},
      {R"("mode": "test")", "test", kNoPriority},
      {R"("mode": "disabled")", nullptr, 0},
  };
  std::string rules;
  // Each row becomes a rule named after its index, which is how its result is found again in the
  // dump.
  for (size_t i = 0; i < std::size(cases); ++i) {
    rules += (i ? ", " : "") + Rule("r" + std::to_string(i), cases[i].members);
  }
  // Test mode is refused only for rules that act on operations.
  rules += R"(, {"name": "other", "mode": "test", "process_match": {"expr": "true"}, "data": {"type": "event"}})";
  // A type that is not a string is no obstacle to test mode either.
  rules += R"(, {"name": "untyped", "mode": "test", "process_match": {"expr": "true"}, "data": {"type": 3}})";
  // The category "off" holds nothing but a disabled rule; the last check of this test looks at it.
  ASSERT_EQ(Set(0, Doc(Plugin("p", Providers("Z.A", Category("c", rules) + ", " +
                                                        Category("off", Rule("x", R"("mode": "disabled")")))))),
            0u);
  const std::string dump = DumpText(0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "Rule 'r" + std::to_string(i) + "'";
    // A disabled rule is dropped while the document is read, so even its name must be missing from
    // the dump.
    if (cases[i].mode == nullptr) {
      EXPECT_EQ(dump.find(name), std::string::npos) << cases[i].members;
      continue;
    }
    // The dump prints modes as numbers, 1 for test and 2 for production.
    const std::string mode = std::string(cases[i].mode) == "test" ? "1" : "2";
    // The line break at the end closes the number; without it an expected priority of 2 would also
    // be found in 25.
    EXPECT_NE(dump.find(name + ", mode " + mode + ", priority " + std::to_string(cases[i].priority) + "\n"),
              std::string::npos)
        << cases[i].members;
  }
  EXPECT_NE(dump.find("Rule 'other', mode 1"), std::string::npos);
  EXPECT_NE(dump.find("Rule 'untyped', mode 1"), std::string::npos);
  // A category of disabled rules alone is kept, and written back with no rules.
  EXPECT_NE(Document(0).find(R"({"name":"off","priority":9223372036854775807,"rules":[]})"), std::string::npos);
}

// ---- Writing -------------------------------------------------------------------------------------

TEST_F(PolicyDocument, ALayerIsWrittenByPlugInThenProviderNameWithEachGroupInLayerOrder) {
  JsonValue data(R"({"type": "rule"})");
  JsonValue named(R"({"expr": "true", "matcher": "Z.Test.Matcher"})");
  // ASSERT_EQ returns from the function it stands in, here the lambda, so a failure is recorded
  // but the test itself goes on.
  auto add = [&](const char* provider, const char* category, const char* plugin, int64_t priority) {
    ASSERT_EQ(store_->AddCategory(3, provider, category, plugin, priority), 0u);
  };
  // Added in mixed order, so that the order of the result is the writer's doing: alpha before
  // zeta, then Z.A before Z.B or Z.C, then a0 with priority 0 before a1 with 4.
  add("Z.B", "b1", "zeta", 1);
  add("Z.A", "a1", "zeta", 4);
  add("Z.A", "a0", "zeta", 0);
  add("Z.A", "a2", "alpha", kNoPriority);
  add("Z.C", "c1", "alpha", 1);
  // "second" goes in before "first" but has priority 5 against -1, so it is written after it. Its
  // expression was given as text and comes out as an object with expr alone: the default matcher
  // is not written, whereas "first" keeps the matcher it names.
  ASSERT_EQ(store_->AddRule(3, "Z.A", kMatcher, "a0", "zeta", "second", kTest, "1 == 1", data.get(), 5, false, 0), 0u);
  ASSERT_EQ(
      store_->AddRule(3, "Z.A", kMatcher, "a0", "zeta", "first", kProduction, named.get(), data.get(), -1, false, 0),
      0u);
  // Disabling through ReplaceRule keeps the rule in the layer, and it is written with its mode.
  // That differs from a document, where a disabled rule is left out on reading.
  ASSERT_EQ(store_->ReplaceRule(3, "Z.A", kMatcher, "a0", "zeta", "second", kDisabled, "1 == 1", data.get(), 5, false),
            0u);
  Provider("Z.D", 0);
  ASSERT_EQ(store_->AddProvider(3, "Z.D"), 0u) << "a provider without categories is not written";

  // The target is not empty: "keep" has to survive the call, and the string under "plugins" has to
  // give way to the array.
  JsonValue target(R"({"keep": 1, "plugins": "old"})");
  ASSERT_EQ(store_->ToValue(3, target.get()), 0u);
  EXPECT_EQ(
      Compact(target.get()),
      R"({"keep":1,"plugins":[)"
      R"({"name":"alpha","rules":{"providers":[)"
      R"({"name":"Z.A","categories":[{"name":"a2","priority":9223372036854775807,"rules":[]}]},)"
      R"({"name":"Z.C","categories":[{"name":"c1","priority":1,"rules":[]}]}]}},)"
      R"({"name":"zeta","rules":{"providers":[)"
      R"({"name":"Z.A","categories":[{"name":"a0","priority":0,"rules":[)"
      R"({"name":"first","mode":"production","priority":-1,"process_match":{"expr":"true","matcher":"Z.Test.Matcher"},"data":{"type":"rule"}},)"
      R"({"name":"second","mode":"disabled","priority":5,"process_match":{"expr":"1 == 1"},"data":{"type":"rule"}}]},)"
      R"({"name":"a1","priority":4,"rules":[]}]},)"
      R"({"name":"Z.B","categories":[{"name":"b1","priority":1,"rules":[]}]}]}}]})");

  // What is written reads back into the same layer, but for the disabled rule.
  const std::string written = Compact(target.get());
  // Begins with the comma that separates it from "first", so erasing this text leaves a valid
  // list.
  const std::string disabled =
      R"(,{"name":"second","mode":"disabled","priority":5,"process_match":{"expr":"1 == 1"},"data":{"type":"rule"}})";
  // Emptied first, so that nothing in the final comparison can be left over from before the
  // reading.
  ASSERT_EQ(store_->ClearLayer(3), 0u);
  ASSERT_EQ(Set(3, written), 0u);
  // The expected text is the written one less two pieces: the disabled rule, which reading drops,
  // and the nine characters of "keep":1, after the opening brace, which belonged to the target and
  // not to the layer.
  std::string expected = written;
  expected.erase(expected.find(disabled), disabled.size());
  expected.erase(1, std::string(R"("keep":1,)").size());
  EXPECT_EQ(Document(3), expected);
}

// ---- Files ----------------------------------------------------------------------------------------

TEST_F(PolicyDocument, FilesCarryALayerAndAFailingSaveLeavesTheFileBefore) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "policy.json";
  const std::u16string wide = TestSupport::Wide(folder / "wide.json");
  ASSERT_EQ(Add(1, "Z.A", "c", "r", 3, 2), 0u);
  ASSERT_EQ(store_->SaveToFile(1, path.c_str()), 0u);
  ASSERT_EQ(store_->SaveToFile(1, wide.c_str()), 0u);
  const std::string saved = folder.Read("policy.json");
  // Both path forms must lead to the same bytes.
  EXPECT_EQ(folder.Read("wide.json"), saved);
  EXPECT_NE(saved.find("\"name\": \"r\""), std::string::npos);

  // Layer 7 does not exist, so the save fails with 3. The file saved before must keep its content,
  // and no temporary file may stay beside it.
  EXPECT_EQ(store_->SaveToFile(7, path.c_str()), 3u);
  EXPECT_EQ(folder.Read("policy.json"), saved);
  EXPECT_FALSE(folder.Exists("policy.json.tmp"));

  // The file does not say which layer it came from, so what layer 1 saved can be loaded into 4 and
  // 2, once through each path form.
  ASSERT_EQ(store_->LoadFromFile(4, path.c_str(), kMatcher), 0u);
  ASSERT_EQ(store_->LoadFromFile(2, wide.c_str(), kMatcher), 0u);
  EXPECT_EQ(Document(4), Document(1));
  EXPECT_EQ(Document(2), Document(1));

  folder.Write("broken.json", R"({"plugins": [)");
  // Text that breaks off answers 5 and a missing file 13; in both cases layer 4 keeps what the
  // good load gave it.
  EXPECT_EQ(store_->LoadFromFile(4, (folder / "broken.json").c_str(), kMatcher), 5u);
  EXPECT_EQ(store_->LoadFromFile(4, (folder / "missing.json").c_str(), kMatcher), 13u);
  EXPECT_EQ(Document(4), Document(1));
}

// Nesting the JSON writer cannot write back: a file nested that deep is refused whole, without
// a crash, and a layer that holds such data (given as a value) fails to save and leaves the
// file saved before.
TEST_F(PolicyDocument, DocumentsNestedBeyondWhatTheWriterWritesNeitherLoadNorReplaceAFile) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "policy.json";
  ASSERT_EQ(Add(3, "Z.A", "c", "r"), 0u);
  ASSERT_EQ(store_->SaveToFile(3, path.c_str()), 0u);
  const std::string saved = folder.Read("policy.json");
  const std::string before = Document(3);

  std::string deep = R"({"plugins": [{"name": "p", "rules": {"providers": [{"name": "Z.A", "categories": [)"
                     R"({"name": "c", "rules": [{"name": "r", "process_match": {"expr": "true"}, "data": {"d": )";
  // As many brackets close as open, so the text is well-formed JSON and the refusal is owed to its
  // depth alone.
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  deep += "}}]}]}]}}]}";
  folder.Write("deep.json", deep);
  // The 5 is the same answer as for broken JSON, and it comes before anything is merged.
  EXPECT_EQ(store_->LoadFromFile(3, (folder / "deep.json").c_str(), kMatcher), 5u);
  EXPECT_EQ(Document(3), before);

  JsonValue data("{}");
  // Built through the value interface, which does not pass through the JSON reader and its limit.
  // Each of the 1100 steps puts a new element inside the one before.
  Z::IValue* inner = data.get()->Member("d");
  for (int i = 0; i < 1100; ++i) inner = inner->AddElement(-1);
  // Adding succeeds because the depth matters only when the data is written. The layer now holds a
  // rule that it cannot save, and SaveToFile answers 7.
  ASSERT_EQ(store_->AddRule(3, "Z.A", kMatcher, "c", "plug", "deep", kProduction, "true", data.get(), 0, false, 0), 0u);
  EXPECT_EQ(store_->SaveToFile(3, path.c_str()), 7u);
  // The failure comes in the middle of writing a document that began well, so the old content
  // survives only if the target is not touched before the writing has succeeded.
  EXPECT_EQ(folder.Read("policy.json"), saved);
  EXPECT_FALSE(folder.Exists("policy.json.tmp"));
}

}  // namespace
}  // namespace PolicyTests
