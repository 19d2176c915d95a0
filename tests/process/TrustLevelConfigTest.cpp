// Configuring the trust-level manager: levels in their places, expression levels, rules files,
// the default, translators, and the rule that nothing changes while it is started.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sdk/Entry.h"
#include "tests/process/TrustLevelFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "values/PropsV1.h"

namespace TrustLevelTests {
namespace {

using TrustLevelConfig = TrustLevelFixture;

// Drives the configuration calls of the trust-level manager and checks the status, the logged
// error and the state left behind. Levels are built from the fixture's Initializer() and Rules(),
// which keep their own references until teardown, and the outcome is read back through LevelIds().
// Where the log matters, a LogCapture is opened before the calls and its errors are compared in
// call order. Changes are refused once the manager has gone through Start and PostStart, and
// accepted again from PreStop on. The last test gets its managers from the library's entry
// function instead of the fixture.
TEST_F(TrustLevelConfig, PositionsInsertBeforeTheLevelAtThatPlaceAndExpressionsGoLast) {
  AddLevels({10, 20});
  ASSERT_EQ(trust_->AddTrustLevel(30, Initializer(), Rules(), 2), 0u);  // the count: appended
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{10, 20, 30}));
  ASSERT_EQ(trust_->AddTrustLevel(5, Initializer(), Rules(), 0), 0u);
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{5, 10, 20, 30}));
  // Place 2 of {5, 10, 20, 30} holds 20, so 15 goes in before it and 20 and 30 move up by one.
  ASSERT_EQ(trust_->AddTrustLevel(15, Initializer(), Rules(), 2), 0u);
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{5, 10, 15, 20, 30}));
  // This overload takes no position. Ids 1 and 0 landing behind 30 also show that the list is
  // never sorted by id.
  ASSERT_EQ(trust_->AddTrustLevel(1, "true", Rules()), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(0, "true", Rules()), 0u);  // accepted; it never evaluates
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{5, 10, 15, 20, 30, 1, 0}));

  // Index 5 is the level with id 1, the first expression level. Its initializer was made by the
  // manager, which must also have passed the id on to it.
  Z::TrustLevels::IInitializer* expression = trust_->GetTrustLevelInitializer(5);
  ASSERT_NE(expression, nullptr);
  EXPECT_EQ(expression->GetLevelId(), 1u);
  Z::IValue* rules = Rules("{\"x\": 1}");
  ASSERT_EQ(trust_->AddTrustLevel(2, Initializer(), rules, 0), 0u);
  // Compares pointers: the manager hands back the very document it was given, not a copy, and the
  // insert at 0 put it in front.
  EXPECT_EQ(trust_->GetTrustLevelRules(0), rules);
}

TEST_F(TrustLevelConfig, RefusalsChangeNothing) {
  AddLevels({10, 20});
  // An object like any other to the compiler, but without the initializer or translator interface,
  // so the refusal has to come from the interface query at run time.
  Z::Props::PropsV1* notAnInitializer = Z::Props::PropsV1::Create();
  struct Case {
    const char* what;
    // Held as a function so that the call runs inside the loop, after the case's own LogCapture is
    // open.
    std::function<uint32_t()> call;
    uint32_t status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"duplicate", [&] { return trust_->AddTrustLevel(20, Initializer(), Rules(), 0); }, 33,
       "Failed to add trust level (duplicate) '20'"},
      {"duplicate expression", [&] { return trust_->AddTrustLevel(20, "true", Rules()); }, 33,
       "Failed to add trust level (duplicate) '20'"},
      {"no initializer interface", [&] { return trust_->AddTrustLevel(30, notAnInitializer, Rules(), 0); }, 16,
       "Failed to add trust level (invalid initializer) '30'"},
      {"no initializer", [&] { return trust_->AddTrustLevel(30, static_cast<Z::IObject*>(nullptr), Rules(), 0); },
       16, "Failed to add trust level (invalid initializer) '30'"},
      {"remove unknown", [&] { return trust_->RemoveTrustLevel(99); }, 3,
       "Failed to remove trust level (not found) '99'"},
      {"default unknown", [&] { return trust_->SetDefaultTrustLevel(99); }, 3,
       "Failed to set default trust level (not found) '99'"},
      {"translator", [&] { return trust_->AddTranslator(notAnInitializer); }, 16, "Invalid transitin object"},
      {"no translator", [&] { return trust_->AddTranslator(nullptr); }, 16, "Invalid transitin object"},
  };
  for (const Case& c : cases) {
    ZTest::LogCapture capture;
    EXPECT_EQ(c.call(), c.status) << c.what;
    // Comparing the whole list demands exactly one error per refusal, so a second message from a
    // deeper layer would fail too.
    EXPECT_EQ(capture.Errors(), std::vector<std::string>{c.error}) << c.what;
    // State is checked after each case and not once at the end, so the case that changed something
    // is the one named.
    EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{10, 20})) << c.what;
    EXPECT_EQ(trust_->GetDefaultTrustLevel(), 0u) << c.what;
    EXPECT_EQ(trust_->GetTranslatorCount(), 0u) << c.what;
  }
  notAnInitializer->Release();
}

TEST_F(TrustLevelConfig, DefaultStaysWhenItsLevelGoes) {
  AddLevels({10, 20, 30});
  EXPECT_EQ(trust_->GetDefaultTrustLevel(), 0u) << "defined before it is set";
  ASSERT_EQ(trust_->SetDefaultTrustLevel(20), 0u);
  EXPECT_EQ(trust_->GetDefaultTrustLevel(), 20u);
  // The default is kept as an id of its own. Removing its level is allowed and leaves the id
  // alone, so the default can name a level that is no longer in the list.
  ASSERT_EQ(trust_->RemoveTrustLevel(20), 0u);
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{10, 30}));
  EXPECT_EQ(trust_->GetDefaultTrustLevel(), 20u);
  ASSERT_EQ(trust_->RemoveAllTrustLevels(), 0u);
  EXPECT_EQ(trust_->GetTrustLevelCount(), 0u);
  EXPECT_EQ(trust_->GetDefaultTrustLevel(), 20u);
}

TEST_F(TrustLevelConfig, GettersPastTheEnd) {
  AddLevels({10, 20, 30});
  ZTest::LogCapture capture;
  // Three levels make 0 to 2 the valid indexes, so 3 is the first one past the end. UINT64_MAX
  // checks the far end, and its message must print the index unsigned.
  EXPECT_EQ(trust_->GetTrustLevelId(3), 0u);
  EXPECT_EQ(trust_->GetTrustLevelInitializer(UINT64_MAX), nullptr);
  EXPECT_EQ(trust_->GetTrustLevelRules(3), nullptr);
  EXPECT_EQ(capture.Errors(), (std::vector<std::string>{"Invalid trust level index 3",
                                                        "Invalid trust level index 18446744073709551615",
                                                        "Invalid trust level index 3"}));
  // No translator was added, so index 0 is already past the end. Unlike the level getters, these
  // two calls log nothing, and the error count stays at 3.
  EXPECT_EQ(trust_->GetTranslator(0), nullptr);
  EXPECT_EQ(trust_->RemoveTranslator(0), 16u);
  EXPECT_EQ(capture.Errors().size(), 3u) << "silent past the end";
}

TEST_F(TrustLevelConfig, TranslatorsKeepTheirOrderAndMayRepeat) {
  auto* first = TestTranslator::Make(nullptr);
  auto* second = TestTranslator::Make(nullptr);
  ASSERT_EQ(trust_->AddTranslator(first), 0u);
  ASSERT_EQ(trust_->AddTranslator(second), 0u);
  // Unlike level ids, a repeated translator is no error: it takes a second slot. Removal goes by
  // index and not by object, so taking out slot 0 of {first, second, first} leaves {second,
  // first}.
  ASSERT_EQ(trust_->AddTranslator(first), 0u);
  ASSERT_EQ(trust_->GetTranslatorCount(), 3u);
  EXPECT_EQ(trust_->GetTranslator(1), static_cast<Z::TrustLevels::ITranslator*>(second));
  ASSERT_EQ(trust_->RemoveTranslator(0), 0u);
  EXPECT_EQ(trust_->GetTranslator(0), static_cast<Z::TrustLevels::ITranslator*>(second));
  EXPECT_EQ(trust_->GetTranslator(1), static_cast<Z::TrustLevels::ITranslator*>(first));
  ASSERT_EQ(trust_->RemoveAllTranslators(), 0u);
  EXPECT_EQ(trust_->GetTranslatorCount(), 0u);
  // RemoveAllTranslators gave up only the manager's references; the ones from Make are still the
  // test's to release.
  first->Release();
  second->Release();
}

TEST_F(TrustLevelConfig, RulesFilesAreReadBeforeAnyCheck) {
  TestSupport::TempFolder folder;
  const std::string valid = (folder.Path() / "valid.json").string();
  const std::string broken = (folder.Path() / "broken.json").string();
  const std::string missing = (folder.Path() / "missing.json").string();
  // Well-formed JSON that is no rules document. Adding a level asks only that the file parses, so
  // its content is not judged at this point.
  std::ofstream(valid) << "{\"not\": [\"a rules document\"]}";
  std::ofstream(broken) << "{\"rules\": [";
  const std::u16string wideValid = Widened(valid);

  // These four calls cover the overloads that take a file: narrow and wide path, each with a host
  // initializer and with an expression.
  ASSERT_EQ(trust_->AddTrustLevel(10, Initializer(), valid.c_str(), UINT64_MAX), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(20, Initializer(), wideValid.c_str(), UINT64_MAX), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(30, "true", valid.c_str()), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(40, "true", wideValid.c_str()), 0u);
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{10, 20, 30, 40}));
  // Index 2 is level 30, whose rules came from the file, so finding the member "not" proves that
  // the content was loaded.
  Z::IValue* read = trust_->GetTrustLevelRules(2);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->HasMember("not"));

  {
    ZTest::LogCapture capture;
    EXPECT_EQ(trust_->AddTrustLevel(50, Initializer(), missing.c_str(), 0), 13u);
    EXPECT_EQ(trust_->AddTrustLevel(50, "true", missing.c_str()), 13u);
    ASSERT_FALSE(capture.Errors().empty());
    // rfind with start 0 can match only at the beginning, which makes this a prefix test; the rest
    // of the message holds a path that differs from run to run.
    EXPECT_EQ(capture.Errors()[0].rfind("Failed to open file '", 0), 0u) << capture.Errors()[0];
    EXPECT_EQ(capture.Tags()[0], "IOFIS");
  }
  // Only a failure is required for broken JSON, not a particular status, unlike the fixed 13 for a
  // file that cannot be opened.
  EXPECT_NE(trust_->AddTrustLevel(50, Initializer(), broken.c_str(), 0), 0u);
  EXPECT_NE(trust_->AddTrustLevel(50, "true", broken.c_str()), 0u);
  // Read even when the id is a duplicate: the file's failure comes first.
  EXPECT_EQ(trust_->AddTrustLevel(10, Initializer(), missing.c_str(), 0), 13u);
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{10, 20, 30, 40}));
}

TEST_F(TrustLevelConfig, StartedManagerRefusesEveryChangeButAnswersGetters) {
  AddLevels({10, 20});
  ASSERT_EQ(trust_->SetDefaultTrustLevel(10), 0u);
  auto* translator = TestTranslator::Make(nullptr);
  ASSERT_EQ(trust_->AddTranslator(translator), 0u);
  StartAll();
  ASSERT_EQ(trust_->PostStart(), 0u);
  {
    ZTest::LogCapture capture;
    EXPECT_EQ(trust_->AddTrustLevel(30, Initializer(), Rules(), 0), 17u);
    EXPECT_EQ(trust_->AddTrustLevel(30, "true", Rules()), 17u);
    EXPECT_EQ(trust_->RemoveTrustLevel(10), 17u);
    EXPECT_EQ(trust_->RemoveAllTrustLevels(), 17u);
    EXPECT_EQ(trust_->SetDefaultTrustLevel(20), 17u);
    EXPECT_EQ(trust_->AddTranslator(translator), 17u);
    EXPECT_EQ(trust_->RemoveTranslator(0), 17u);
    EXPECT_EQ(trust_->RemoveAllTranslators(), 17u);
    // Eight calls must give eight errors, in call order, so errors[4] belongs to the fifth call,
    // SetDefaultTrustLevel. The translator messages carry no id.
    const std::vector<std::string> errors = capture.Errors();
    ASSERT_EQ(errors.size(), 8u);
    EXPECT_EQ(errors[0], "Failed to add trust level (plugin already started) '30'");
    EXPECT_EQ(errors[2], "Failed to remove trust level (plugin already started) '10'");
    EXPECT_EQ(errors[4], "Failed to set default trust level (plugin already started) '20'");
    EXPECT_EQ(errors[5], "Failed to add translator (plugin already started)");
  }
  EXPECT_EQ(LevelIds(), (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(trust_->GetDefaultTrustLevel(), 10u);
  EXPECT_EQ(trust_->GetTranslatorCount(), 1u);
  // PreStop alone lifts the refusal: the default is changed before Stop is called.
  ASSERT_EQ(trust_->PreStop(), 0u);
  EXPECT_EQ(trust_->SetDefaultTrustLevel(20), 0u) << "open again from PreStop on";
  ASSERT_EQ(trust_->Stop(), 0u);
  EXPECT_EQ(trust_->AddTrustLevel(30, Initializer(), Rules(), 0), 0u) << "and after Stop";
  translator->Release();
}

// Every object the manager was given goes with it, started or not (the fixture checks the
// live-object bytes at its end).
TEST_F(TrustLevelConfig, ReleasingAConfiguredManagerReleasesWhatItHolds) {
  for (const bool start : {false, true}) {
    // Each round has its own object manager and process table, apart from the fixture's, so the
    // whole set can be torn down inside the loop.
    Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
    Z::Process::Manager* processes = Z::Process::Manager::Make(nullptr);
    Z::TrustLevels::Manager* manager = Z::TrustLevels::Manager::Make(nullptr);
    ASSERT_EQ(objects->AddObject(processes), 0u);
    ASSERT_EQ(objects->AddObject(manager), 0u);
    auto* translator = TestTranslator::Make(nullptr);
    auto* handler = TestHandler::Make(nullptr);
    ASSERT_EQ(manager->AddTrustLevel(10, Initializer(), Rules(), 0), 0u);
    ASSERT_EQ(manager->AddTrustLevel(20, "true", Rules()), 0u);
    ASSERT_EQ(manager->AddTranslator(translator), 0u);
    ASSERT_EQ(manager->AddHandler("h", "true", 2, 1, 1, 1, 0, "true", 0, handler), 0u);
    if (start) {
      ASSERT_EQ(processes->Start(), 0u);
      ASSERT_EQ(manager->Start(), 0u);
      ASSERT_EQ(manager->PostStart(), 0u);
    }
    // The test gives up its translator and handler references first, which leaves them to the
    // manager. Initializers and rules still have the fixture's references, released in TearDown.
    translator->Release();
    handler->Release();
    // The test never calls PreStop or Stop on this manager, so in the started round, too, the
    // release has to let go of everything without an orderly stop.
    manager->Release();
    processes->Stop();
    processes->Release();
    objects->Release();
  }
}

TEST(TrustLevelEntry, EveryRequestMakesANewManager) {
  Z::IObject* first = Z_GetObject("Z.TrustLevel.Manager");
  Z::IObject* second = Z_GetObject("Z.TrustLevel.Manager");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // The name asked for and the class id differ by one letter, "TrustLevel" against "TrustLevels".
  // Callers may depend on either, so both spellings must stay.
  EXPECT_STREQ(first->GetClassId(), "Z.TrustLevels.Manager");
  auto* manager = Z::QueryInterface<Z::TrustLevels::IManager>(first);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->GetTrustLevelCount(), 0u);
  // The queried interface carries a reference of its own. It has to go first, or the release of
  // the same object below would not be the last and give 0.
  manager->Release();
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(second->Release(), 0u);
}

}  // namespace
}  // namespace TrustLevelTests
