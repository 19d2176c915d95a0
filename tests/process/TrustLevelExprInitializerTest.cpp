// The expression initializer of a trust level: compiled once at the first evaluation, run over
// the props of a process and its ancestors, accepting only the bool true.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process/Manager.h"
#include "process/Tree.h"
#include "process/TrustLevelExprInitializer.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ObjectBlock.h"
#include "sdk/ObjectManager.h"
#include "tests/sdk/LogCapture.h"
#include "tests/process/TrustLevelFixture.h"
#include "values/PropsV1.h"

namespace {

using Z::TrustLevels::ExprInitializer;

// Runs expression initializers over chains of one or two props levels and checks decision, status
// and log. SetUp puts a process table and a fixed environment table into one object manager, where
// Evaluate looks up its services when it first compiles. The outcome of that compile, good or bad,
// stays with the initializer, so each case makes a new one through Made(), and Chain() supplies
// the tree. TearDown compares the live object bytes with the figure taken before anything was
// made, so a forgotten Release fails the test.
std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

class ExprInitializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    objects_ = Z::ObjectManager::Make(nullptr);
    processes_ = Z::Process::Manager::Make(nullptr);
    envVars_ = TrustLevelTests::FixedEnvVars::Make(nullptr);
    // The key must be in lower case, because FixedEnvVars lowers the name between the percent
    // signs before it looks it up; that is how "%WINDIR%" finds it.
    envVars_->variables["windir"] = "C:\\Windows";
    ASSERT_EQ(objects_->AddObject(processes_), 0u);
    ASSERT_EQ(objects_->AddObject(envVars_), 0u);
    process_ = Z::Props::PropsV1::Create();
    parent_ = Z::Props::PropsV1::Create();
    process_->SetString("file.name", "child.exe");
    process_->SetUInt32("pid", 20);
    parent_->SetString("file.name", "explorer.exe");
  }
  void TearDown() override {
    process_->Release();
    parent_->Release();
    envVars_->Release();
    processes_->Release();
    objects_->Release();
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  // A prepared initializer of level 10 with the text; one reference.
  static ExprInitializer* Made(const std::string& text, uint32_t id = 10) {
    ExprInitializer* initializer = ExprInitializer::Create();
    EXPECT_EQ(initializer->Prepare(), 0u);
    EXPECT_EQ(initializer->SetLevelId(id), 0u);
    // Setting the text succeeds even when it cannot compile, such as "oprval(1) == 2" below; the
    // error appears only at the first Evaluate.
    EXPECT_EQ(initializer->SetExpression(text.c_str()), 0u);
    return initializer;
  }

  // The process alone, or with its parent behind it.
  Z::Props::Tree& Chain(bool withParent) {
    // Replaces the tree of the previous call, so a reference returned earlier is invalid from here
    // on. The process must be appended first to be level 0, with the parent behind it as level 1.
    tree_ = std::make_unique<Z::Props::Tree>();
    tree_->Append(process_);
    if (withParent) tree_->Append(parent_);
    return *tree_;
  }

  Z::ObjectManager* objects_ = nullptr;
  Z::Process::Manager* processes_ = nullptr;
  TrustLevelTests::FixedEnvVars* envVars_ = nullptr;
  Z::Props::PropsV1* process_ = nullptr;
  Z::Props::PropsV1* parent_ = nullptr;
  std::unique_ptr<Z::Props::Tree> tree_;
  int32_t liveBefore_ = 0;
};

TEST_F(ExprInitializerTest, AcceptsOnlyTheBoolTrue) {
  struct Case {
    std::string text;
    bool withParent;
    bool accepted;
  };
  // Backslashes are escaped twice, for C++ and for the expression: four in the source are two in
  // the text and one in the string compared, giving C:\Windows.
  const std::vector<Case> cases = {
      {"true", false, true},
      {"false", false, false},
      {"1", false, false},  // an integer is no decision
      {"prop(\"file.name\") == \"child.exe\"", false, true},
      {"prop(\"parent.file.name\") == \"explorer.exe\"", true, true},
      {"prop(\"parent.file.name\") == \"explorer.exe\"", false, false},  // one level: no parent
      {"prop_parents_count() == 2", true, true},  // the levels, the process included
      {"intersect_ci(prop(\"file.name\"), [\"A.EXE\", \"CHILD.EXE\"])", false, true},
      {"env(\"%WINDIR%\") == \"C:\\\\Windows\"", false, true},
      {"senv(\"%windir%\\\\x\") == \"C:\\\\Windows\\\\x\"", false, true},
      {"uint8(prop(\"pid\")) == uint8(20)", false, true},
      // Overflows the value stack: the run fails, which only means "not this level".
      {Repeat("(1 + ", 1023) + "1" + Repeat(")", 1023) + " == 1", false, false},
  };
  for (const Case& c : cases) {
    ExprInitializer* initializer = Made(c.text);
    // Starts as the opposite of the expected answer, so an Evaluate that returned 0 without
    // writing the result would fail.
    bool match = !c.accepted;
    // The status is 0 for rejected cases too, even for the one whose run fails; only the match
    // tells them apart.
    EXPECT_EQ(initializer->Evaluate(objects_, &Chain(c.withParent), &match), 0u) << c.text;
    EXPECT_EQ(match, c.accepted) << c.text;
    initializer->Release();
  }
}

TEST_F(ExprInitializerTest, CompilesOnceAndKeepsTheBytecode) {
  ExprInitializer* initializer = Made("prop(\"file.name\") == \"child.exe\"");
  bool match = false;
  ASSERT_EQ(initializer->Evaluate(objects_, &Chain(false), &match), 0u);
  EXPECT_TRUE(match);
  // Without an object manager a second compile could not find its services.
  process_->SetString("file.name", "other.exe");
  // Set back to true so that the false below must have been written by the second run, over the
  // changed file name.
  match = true;
  EXPECT_EQ(initializer->Evaluate(nullptr, &Chain(false), &match), 0u);
  EXPECT_FALSE(match);
  initializer->Release();
}

TEST_F(ExprInitializerTest, FailedCompilesAreKeptAndNeverRun) {
  struct Case {
    std::string text;
    bool withServices;
    uint32_t status;
    std::string message;
  };
  // The column in the first message is the one just after the name: "oprval" fills columns 1 to 6,
  // so 7 is reported.
  const std::vector<Case> cases = {
      {"oprval(1) == 2", true, 5u, "Unknown identifier 'oprval' at line 1, column 7"},
      {"path(\"C:\\\\x\") == \"y\"", true, 5u, "Unknown identifier 'path'"},
      {"true", false, 3u, "Failed to get interface 'Z.Process.IManager'"},
  };
  for (const Case& c : cases) {
    ExprInitializer* initializer = Made(c.text);
    // The case without services gets an empty object manager, not null, so the lookup itself runs
    // and finds nothing.
    Z::ObjectManager* objects = c.withServices ? objects_ : Z::ObjectManager::Make(nullptr);
    ZTest::LogCapture capture;
    bool match = true;
    EXPECT_EQ(initializer->Evaluate(objects, &Chain(false), &match), c.status) << c.text;
    EXPECT_TRUE(match) << "untouched on failure";
    ASSERT_EQ(capture.Errors().size(), 1u) << c.text;
    EXPECT_NE(capture.Errors()[0].find(c.message), std::string::npos) << capture.Errors()[0];
    // Kept: the same status again, nothing compiled or logged anew.
    EXPECT_EQ(initializer->Evaluate(objects_, &Chain(false), &match), c.status);
    // The second call was given the complete object manager, yet the third case still answers 3: a
    // service that turns up later does not revive an initializer that has failed.
    EXPECT_EQ(capture.Errors().size(), 1u);
    if (!c.withServices) objects->Release();
    initializer->Release();
  }
}

TEST_F(ExprInitializerTest, MissingEnvironmentServiceRefuses) {
  Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
  Z::Process::Manager* processes = Z::Process::Manager::Make(nullptr);
  // With the process table present the first lookup succeeds, so the failure is that of the
  // environment service. Both services are required even for "true", which uses neither.
  ASSERT_EQ(objects->AddObject(processes), 0u);
  ExprInitializer* initializer = Made("true");
  ZTest::LogCapture capture;
  bool match = false;
  EXPECT_EQ(initializer->Evaluate(objects, &Chain(false), &match), 3u);
  EXPECT_EQ(capture.Errors(), std::vector<std::string>{"Failed to get interface 'Z.Path.IEnvVars'"});
  initializer->Release();
  processes->Release();
  objects->Release();
}

TEST_F(ExprInitializerTest, LevelZeroAndUnpreparedInitializersRefuse) {
  // The text alone would accept every process, so the refusal comes from id 0. The manager takes
  // such a level into its list, and it is refused here, at evaluation.
  ExprInitializer* zero = Made("true", 0);
  bool match = true;
  EXPECT_EQ(zero->Evaluate(objects_, &Chain(false), &match), 18u);
  EXPECT_TRUE(match) << "untouched";
  zero->Release();

  // Made through the class registry: no functions, no text.
  Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create(ExprInitializer::kClassId);
  ASSERT_NE(made, nullptr);
  auto* bare = static_cast<ExprInitializer*>(made);
  EXPECT_STREQ(bare->GetClassId(), "Z.TrustLevels.ExprInitializer");
  // A nonzero id rules out the refusal for level 0, so the failure below has to come from the
  // missing functions and text.
  bare->SetLevelId(7);
  EXPECT_EQ(bare->GetLevelId(), 7u);
  EXPECT_NE(bare->Evaluate(objects_, &Chain(false), &match), 0u);
  bare->Release();
}

}  // namespace
