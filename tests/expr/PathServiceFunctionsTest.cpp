// "path", the path conversions, "senv" and "env" over the kit's own services rather than
// stand-ins: the short names learn a rule's literal paths from the emulated volume, the
// conversions fold through the volume designators, and expansions follow the system
// environment, which the run-time function sees anew after each refresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/CastFunction.h"
#include "expr/EnvVarsFunction.h"
#include "expr/StaticEnvVarsFunction.h"
#include "expr/ZPathFunction.h"
#include "hub/ExprHelper.h"
#include "hub/Operation.h"
#include "tests/expr/FunctionsFixture.h"
#include "tests/support/PathServices.h"
#include "tests/support/RecordBuilder.h"

namespace {

using TestSupport::PathServices;

// Holds one set of services and the four functions built on them, so a test can change the system
// environment and then compile or run against the same objects. Compile and Run pass the same
// table, which keeps the functions that compiled a call available when its bytecode runs.
class PathServiceFunctions : public ::testing::Test {
 protected:
  PathServiceFunctions() {
    Z::Paths::Helper* helper = services.Helper();
    cast = Z::Expr::CastFunction::Create(env.get());
    zpath = Z::Expr::ZPathFunction::Create(env.get(), helper, services.Names());
    staticEnv = Z::Expr::StaticEnvVarsFunction::Create(env.get(), helper);
    envFunction = Z::Expr::EnvVarsFunction::Create(env.get(), helper);
  }
  ~PathServiceFunctions() override {
    // The destructor body runs before the members are destroyed, so the functions are released
    // while the environment and the helper they were created with still exist.
    for (Z::Expr::IFunction* f : Functions()) f->Release();
  }

  std::vector<Z::Expr::IFunction*> Functions() const { return {cast, zpath, staticEnv, envFunction}; }
  std::vector<Z::Expr::FunctionEntry> Table() const { return {{cast, 0}, {zpath, 0}, {staticEnv, 0}, {envFunction, 0}}; }
  ZTest::Compiled Compile(const std::string& text) {
    // The table is kept in a local because only a pointer to its elements is passed on, and they
    // must last until the compile returns.
    const auto table = Table();
    return ZTest::CompileText(text, env.get(), table.data(), static_cast<uint16_t>(table.size()));
  }
  // Prepares once and runs the same bytes again on each call, as the driver keeps a program.
  std::string Run(ZTest::Compiled& compiled) {
    // The flag belongs to the fixture, not to the program, so a test may pass just one compiled
    // program through Run. A second one would skip Prepare.
    if (!prepared_) {
      EXPECT_EQ(Z::Expr::Prepare(compiled.bytes.data(), compiled.bytes.size()), 0u);
      prepared_ = true;
    }
    const auto table = Table();
    // A fresh stack for each run, so values left by one run cannot affect the next.
    std::vector<Z::Expr::StackValue> stack(Z::Expr::kStackSlots);
    const Z::Expr::RunContext context{env.get(), table.data(), static_cast<uint16_t>(table.size())};
    Z::Expr::StackValue value{};
    const uint32_t status =
        Z::Expr::Run(stack.data(), stack.size(), compiled.bytes.data(), compiled.bytes.size(), &context, &value);
    // A failure comes back as text, so a comparison with the expected value shows the status.
    return status == 0 ? ZTest::Describe(value) : "status " + std::to_string(status);
  }
  // What the driver's change notification under the Environment key does.
  void ReportEnvironmentChange() {
    TestSupport::BuiltRecord record = TestSupport::RecordBuilder().Post().Class(4).Id(2).Build();
    Z::QB::Operation view(record.Record(), record.Size());
    ASSERT_EQ(services.Helper()->OnNotification("env_change", "Z.Paths.Helper#env_change", &view, 0), 0u);
  }

  // Declared before the environment and the functions: it is ready when the constructor asks for
  // the helper, and it is destroyed after them.
  PathServices services;
  ZTest::NanoEnv env;
  Z::Expr::CastFunction* cast = nullptr;
  Z::Expr::ZPathFunction* zpath = nullptr;
  Z::Expr::StaticEnvVarsFunction* staticEnv = nullptr;
  Z::Expr::EnvVarsFunction* envFunction = nullptr;

 private:
  bool prepared_ = false;
};

TEST_F(PathServiceFunctions, PathTeachesTheShortNamesTheRulesFolders) {
  // Two layers of escapes: the expression compiler receives doubled backslashes and reads them as
  // single ones. This path yields "\Program Files\" and its short form "\PROGRA~1\", the next one
  // "\Temp\" and the unfinished piece "\ab".
  ASSERT_EQ(Compile("path(\"C:\\\\Program Files\\\\*.exe\")").status, 0u);
  ASSERT_EQ(Compile("path(L\"*\\\\Temp\\\\ab*\")").status, 0u);
  std::vector<std::u16string> names;
  for (const Z::WString& name : services.Names()->Names()) names.emplace_back(name.data(), name.size());
  // The order is case-blind: "\ab" comes before "\Program Files\", and that before "\PROGRA~1\"
  // because "m" sorts below "~".
  EXPECT_EQ(names, (std::vector<std::u16string>{u"\\ab", u"\\Program Files\\", u"\\PROGRA~1\\", u"\\Temp\\", u"~"}));
  ASSERT_EQ(services.Names()->WriteToRegistry(true), 0u);
  ASSERT_TRUE(services.Driver().SentData().has_value());
  EXPECT_EQ(services.Driver().SentData()->size(), services.Names()->ByteTotal() + 2);
}

TEST_F(PathServiceFunctions, ConversionsFoldThroughTheVolumeDesignators) {
  // The backslashes are doubled once more because this text is pasted into a literal that the
  // expression compiler unescapes.
  const std::string guid = "\\\\??\\\\Volume" + Platform::Emu::ToUtf8(TestSupport::kSystemGuid);
  const struct {
    const char* text;
    std::string literal;
  } cases[] = {
      {"dos2nt(\"C:\\\\Windows\")", "L\"\\\\Device\\\\HarddiskVolume1\\\\Windows\""},
      {"nt2dos(L\"\\\\Device\\\\HarddiskVolume1\\\\Program Files\")", "L\"C:\\\\Program Files\""},
      {"dos2vg(\"C:\\\\x\")", "L\"" + guid + "\\\\x\""},
      {"vg2dos(\"\\\\??\\\\Volume{c0c0c0c0-0000-4000-8000-000000000001}\\\\y\")", "L\"C:\\\\y\""},
      {"dos2nt(\"Q:\\\\gone\", 1)", "L\"Q:\\\\gone\""},  // unknown, kept
  };
  for (const auto& c : cases) {
    const ZTest::Compiled compiled = Compile(c.text);
    ASSERT_EQ(compiled.status, 0u) << c.text << ": " << compiled.message;
    // Equal bytes prove that the call was replaced by a constant and left no call in the program.
    // The expected literals are wide even where the argument is narrow, so the conversions yield
    // wide text for both.
    EXPECT_EQ(compiled.bytes, Compile(c.literal).bytes) << c.text;
  }
  // The same unknown drive compiled above with 1 as the second argument, which keeps the text as
  // it is. Without that argument the failed conversion is an error.
  EXPECT_EQ(Compile("dos2nt(\"Q:\\\\gone\")").status, 5u) << "the designators' 3 ends the compile";
}

TEST_F(PathServiceFunctions, SenvFoldsTheSystemEnvironmentAtCompileTime) {
  // The value refers to another variable, so one replacement is not enough: "%Tools%" becomes
  // "%SystemDrive%\Tools" and then "C:\Tools".
  PathServices::SetSystemVariable(u"Tools", u"%SystemDrive%\\Tools");
  // A narrow argument folds to a narrow literal and a wide one to a wide literal. A variable that
  // is not set stays in the text with its percent signs.
  EXPECT_EQ(Compile("senv(\"%SystemRoot%\\\\System32\")").bytes, Compile("\"C:\\\\Windows\\\\System32\"").bytes);
  EXPECT_EQ(Compile("senv(L\"%Tools%\\\\bin\")").bytes, Compile("L\"C:\\\\Tools\\\\bin\"").bytes) << "two passes";
  EXPECT_EQ(Compile("senv(\"%NotSet%\")").bytes, Compile("\"%NotSet%\"").bytes);
}

// The run-time function expands again only when the counter moved: a registry change alone is
// not seen, the driver's change notification makes it seen.
TEST_F(PathServiceFunctions, EnvSeesTheNewValuesAfterARefresh) {
  PathServices::SetSystemVariable(u"Tools", u"C:\\Tools");
  ASSERT_EQ(services.Helper()->Refresh(), 0u);
  // Compiled once and run four times, so a changed result can come only from the function
  // expanding again, not from new bytecode.
  ZTest::Compiled narrow = Compile("env(\"%Tools%\\\\bin\")");
  ASSERT_EQ(narrow.status, 0u) << narrow.message;
  EXPECT_EQ(Run(narrow), "string \"C:\\Tools\\bin\"");

  PathServices::SetSystemVariable(u"Tools", u"D:\\Other");
  EXPECT_EQ(Run(narrow), "string \"C:\\Tools\\bin\"") << "the counter has not moved";
  const uint32_t version = services.Helper()->GetVersion();
  ReportEnvironmentChange();
  // One notification moves the counter by exactly one, and the next run of the same bytes then
  // picks up the new value.
  EXPECT_EQ(services.Helper()->GetVersion(), version + 1);
  EXPECT_EQ(Run(narrow), "string \"D:\\Other\\bin\"");

  // A value that refers to another variable is expanded fully at run time as well.
  PathServices::SetSystemVariable(u"Tools", u"%SystemRoot%\\Tools");
  ReportEnvironmentChange();
  EXPECT_EQ(Run(narrow), "string \"C:\\Windows\\Tools\\bin\"");
}

TEST_F(PathServiceFunctions, WideEnvAndSenvAgreeWithTheService) {
  PathServices::SetSystemVariable(u"Data", u"%ProgramData%\\Vendor");
  // The left side is computed at run time and the right side is folded at compile time. Comparing
  // them tests that both expand nested variables alike, without fixing the value of ProgramData.
  ZTest::Compiled wide = Compile("env(L\"%Data%\") == senv(L\"%Data%\")");
  ASSERT_EQ(wide.status, 0u) << wide.message;
  EXPECT_EQ(Run(wide), "bool true");
}

// The hub's expression helper finds the three services by their interface ids.
TEST_F(PathServiceFunctions, TheHubsExpressionHelperTakesTheRealServices) {
  // The helper gets an environment of its own, and the program below is bound to that one and not
  // to the fixture's.
  Z::QB::ExprHelper helper(Z::Nano::Environment::Create());
  ASSERT_EQ(helper.Init(services.Manager()), 0u);
  Z::Expr::Program program{helper.Environment(), nullptr, 0, 0};
  uint64_t size = 0;
  // "oprval" is not in the fixture's table, so this text compiles only with the functions that the
  // helper sets up itself.
  EXPECT_EQ(helper.Compile("oprval(1) ### senv(L\"%SystemRoot%\\\\*\") && path(L\"C:\\\\Windows\\\\*\")",
                           &program, 0, &size),
            0u);
  Z::Expr::ClearProgram(&program);
  EXPECT_GT(size, 0u);
  // The folder turns up in the fixture's own name list, which shows that the helper's "path" works
  // on the same service and not on a private copy.
  EXPECT_EQ(services.Names()->Names().count(Z::WString(u"\\Windows\\")), 1u);
  EXPECT_EQ(helper.Uninit(), 0u);
}

}  // namespace
