// The operation hub's expression helper: the services and function objects it takes at Init and
// gives back at Uninit, the function set a condition may use, and its log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/BytecodeWriter.h"
#include "expr/OperationFunction.h"
#include "hub/ExprHelper.h"
#include "platform/HeapFaults.h"
#include "sdk/ObjectManager.h"
#include "sdk/ZMem.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/FakePathServices.h"

namespace {

using TestSupport::FakeEnvVars;
using TestSupport::FakePaths;
using TestSupport::FakeShortNames;
using Z::QB::ExprHelper;

// An object manager holding the services the helper asks for, each left out on request.
class Services {
 public:
  // The flags decide only what the manager is given. All three services are made either way, so
  // the destructor can release each one without knowing which were added.
  explicit Services(bool envVars = true, bool paths = true, bool shortNames = true)
      : manager_(Z::ObjectManager::Make(nullptr)),
        envVars_(FakeEnvVars::Make(nullptr)),
        paths_(FakePaths::Make(nullptr)),
        shortNames_(FakeShortNames::Make(nullptr)) {
    // The value that senv puts in place of %SystemRoot% in the path condition below, so the
    // short-name service is expected to see C:\Windows\*.
    envVars_->Set("SystemRoot", "C:\\Windows");
    if (envVars) manager_->AddObject(envVars_);
    if (paths) manager_->AddObject(paths_);
    if (shortNames) manager_->AddObject(shortNames_);
  }
  // RemoveAll drops the manager's references first; the releases after it give up the manager and
  // the test's own reference on each service.
  ~Services() {
    manager_->RemoveAll();
    manager_->Release();
    envVars_->Release();
    paths_->Release();
    shortNames_->Release();
  }

  Z::IObjectManager* Manager() const { return manager_; }
  FakeShortNames* ShortNames() const { return shortNames_; }
  // References held on each service besides the test's own and the manager's.
  std::vector<uint32_t> Held(bool envVars = true, bool paths = true, bool shortNames = true) const {
    return {Extra(envVars_, envVars), Extra(paths_, paths), Extra(shortNames_, shortNames)};
  }

 private:
  // AddRef reports the count including the reference it just took, so one is subtracted and
  // Release puts the count back. With the test, the manager and the helper each holding one,
  // AddRef gives 4, count is 3, and 3 - 1 - 1 leaves 1 for the helper. The flag has to match what
  // the constructor was told: claiming an unregistered service was added would wrap the unsigned
  // result.
  static uint32_t Extra(Z::IObject* object, bool added) {
    const uint32_t count = object->AddRef() - 1;
    object->Release();
    return count - 1 - (added ? 1 : 0);
  }

  Z::ObjectManager* manager_;
  FakeEnvVars* envVars_;
  FakePaths* paths_;
  FakeShortNames* shortNames_;
};

// The error lines (level 1) a capture holds: the helper's; the object manager adds debug lines.
std::vector<std::string> Errors(const ZTest::LogCapture& log) {
  std::vector<std::string> errors;
  // The capture keeps messages, levels and tags as parallel lists, and one index joins them into
  // "tag: message".
  const auto messages = log.Messages();
  const auto levels = log.Levels();
  const auto tags = log.Tags();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (levels[i] == CX::Log::kError) errors.push_back(tags[i] + ": " + messages[i]);
  }
  return errors;
}

// The expected list has exactly one entry, so comparing it with Errors also proves that no second
// error line was written.
std::vector<std::string> Logged(const std::string& message) { return {"Z.QB.ExprHelper: " + message}; }

// Reads the allocation count of the helper's own environment. It needs that environment to exist,
// so it cannot be used after Teardown, when Environment() is null.
uint64_t LiveBlocks(const ExprHelper& helper) { return helper.Environment()->Snapshot().liveBlocks; }

// Compile, then write and check the bytecode as the rule provider does.
uint32_t CompileCondition(ExprHelper& helper, const char* text, Z::Expr::UsageRecord* usage = nullptr) {
  Z::Expr::Program program{};
  uint64_t size = 0;
  // The usage record travels as an integer, 0 when the caller wants none. On success size is the
  // number of bytes the bytecode takes, which the buffer below is made to fit exactly.
  const uint32_t status = helper.Compile(text, &program, reinterpret_cast<uintptr_t>(usage), &size);
  if (status == 0) {
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(Z::Expr::Compile(nullptr, &program, 0, bytes.data(), size), 0u) << text;
    EXPECT_EQ(Z::Expr::VerifyBytecode(bytes.data(), size), 0u) << text;
  } else {
    // A failed compile must leave the size at 0, so that a caller cannot take it for a buffer
    // length.
    EXPECT_EQ(size, 0u) << text;
  }
  // Done after success and failure alike: program nodes left behind would show up in the
  // LiveBlocks counts the tests make afterwards.
  Z::Expr::ClearProgram(&program);
  return status;
}

TEST(ExprHelper, CompilesConditionsWithTheHubsFunctionSet) {
  Services services;
  ExprHelper helper(Z::Nano::Environment::Create());
  ASSERT_EQ(helper.Init(services.Manager()), 0u);
  // One reference on each service: what Init takes is held for as long as the helper stays
  // initialised, and Uninit below brings each back to 0.
  EXPECT_EQ(services.Held(), (std::vector<uint32_t>{1, 1, 1}));

  Z::Expr::UsageRecord usage{0, 0};
  // After C++ unescaping the condition holds two backslashes before the star, and the condition's
  // own string escape turns them into one.
  EXPECT_EQ(CompileCondition(helper, "oprvalpath(12) ### dos2nt(path(senv(L\"%SystemRoot%\\\\*\")))", &usage), 0u);
  EXPECT_EQ(usage.flags, Z::Expr::kUsesPath);
  // The operation value id used in the condition picks the bit: id 12 sets bit 12, which is 4096.
  EXPECT_EQ(usage.valueMask, uint64_t{1} << 12);
  // Nothing here evaluates the condition, so the path reaching the short-name service shows that
  // the constant argument is already worked out while compiling.
  EXPECT_EQ(services.ShortNames()->Paths(), std::vector<std::u16string>{u"C:\\Windows\\*"});
  for (const char* text : {"intersect_ci(oprval(5), [\"a.exe\", \"b.exe\"])", "uint8(oprval(2)) == 3",
                           "oprval_count() > 4 && intersect_wildmat(oprvalext(3), [\"*.dll\"])"}) {
    EXPECT_EQ(CompileCondition(helper, text), 0u) << text;
  }
  EXPECT_EQ(LiveBlocks(helper), 5u) << "the five function objects, no program node";
  EXPECT_EQ(helper.Uninit(), 0u);
  EXPECT_EQ(services.Held(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(LiveBlocks(helper), 0u);
}

TEST(ExprHelper, ConditionsReadTheOperationAlone) {
  Services services;
  ExprHelper helper(Z::Nano::Environment::Create());
  ASSERT_EQ(helper.Init(services.Manager()), 0u);
  struct Case {
    const char* text;
    const char* logged;
  };
  // The column is one past the last character read: 5 after the four letters of prop, 11 after the
  // ten characters of the unclosed oprval call. The number before the parenthesis is the parser's
  // own code, 22 or 5, while the helper returns 5 for each of these cases.
  const Case cases[] = {
      {"prop(\"pid\") == 4", "Failed to parse prop(\"pid\") == 4 : 22 (Unknown identifier 'prop' at line 1, column 5)"},
      {"env(\"%Temp%\") == oprval(1)",
       "Failed to parse env(\"%Temp%\") == oprval(1) : 22 (Unknown identifier 'env' at line 1, column 4)"},
      {"(oprval(1)", "Failed to parse (oprval(1) : 5 (Mismatched '(' or ')' at line 1, column 11)"},
      {"dos2nt(\"Q:\\\\x\")",
       "Failed to parse dos2nt(\"Q:\\\\x\") : 5 (Internal error for function with id 97 at line 1, column 16)"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so the single expected line cannot come from the case before.
    ZTest::LogCapture log;
    EXPECT_EQ(CompileCondition(helper, c.text), 5u) << c.text;
    EXPECT_EQ(Errors(log), Logged(c.logged)) << c.text;
  }
}

// Each case leaves out exactly one service, so the other two are there to be taken and must be
// given back when Init fails.
TEST(ExprHelper, AMissingServiceFailsInitAndLeavesNothingHeld) {
  struct Case {
    bool envVars, paths, shortNames;
    const char* id;
  };
  const Case cases[] = {
      {false, true, true, "Z.Path.IEnvVars"},
      {true, false, true, "Z.Path.IPaths"},
      {true, true, false, "Z.Paths.IShortNames"},
  };
  for (const Case& c : cases) {
    Services services(c.envVars, c.paths, c.shortNames);
    ExprHelper helper(Z::Nano::Environment::Create());
    ZTest::LogCapture log;
    EXPECT_EQ(helper.Init(services.Manager()), 3u) << c.id;
    EXPECT_EQ(Errors(log), Logged(std::string("Failed to get interface '") + c.id + "'"));
    // The same flags go to Held as to the constructor, because the manager holds no reference on
    // the service that was left out.
    EXPECT_EQ(services.Held(c.envVars, c.paths, c.shortNames), (std::vector<uint32_t>{0, 0, 0})) << c.id;
    EXPECT_EQ(LiveBlocks(helper), 0u);
    // Without functions nothing but literals compiles.
    EXPECT_EQ(CompileCondition(helper, "oprval(1) == 2"), 5u);
    // The compiler itself still works after a failed Init; only conditions that call a function
    // are refused.
    EXPECT_EQ(CompileCondition(helper, "1 == 2"), 0u);
  }
}

TEST(ExprHelper, FunctionObjectsThatCannotBeMadeFailInitInOrder) {
  const char* const messages[] = {"Failed to create cast function", "Failed to create zpath function",
                                  "Failed to create operation function", "Failed to create zstatic envvars function",
                                  "Failed to create intersect function"};
  // The messages stand in the order Init makes the objects, so the index of the failing allocation
  // is also the index of the expected line.
  for (int failing = 0; failing < 5; ++failing) {
    Services services;
    ExprHelper helper(Z::Nano::Environment::Create());
    ZTest::LogCapture log;
    int seen = 0;
    Platform::HeapFaults::FailAllocationsWhen([&](Platform::HANDLE heap, size_t) {
      // The heap is compared first, so allocations from other heaps do not advance the counter.
      // With failing at 2, the first two function objects are made and the third allocation is
      // refused.
      return heap == Z::ZMem::Heap(Z::ZMem::kNano).heap && seen++ == failing;
    });
    EXPECT_EQ(helper.Init(services.Manager()), 23u) << failing;
    // The predicate refers to locals of this round, so it is removed before they go out of scope
    // and before the checks below allocate.
    Platform::HeapFaults::Reset();
    EXPECT_EQ(Errors(log), Logged(messages[failing]));
    EXPECT_EQ(services.Held(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(LiveBlocks(helper), 0u) << "the objects made before are released";
  }
}

TEST(ExprHelper, UninitTwiceIsHarmlessAndInitMayFollow) {
  Services services;
  ExprHelper helper(Z::Nano::Environment::Create());
  // Uninit before any Init also succeeds and has nothing to give back.
  EXPECT_EQ(helper.Uninit(), 0u);
  ASSERT_EQ(helper.Init(services.Manager()), 0u);
  EXPECT_EQ(helper.Uninit(), 0u);
  EXPECT_EQ(helper.Uninit(), 0u);
  ASSERT_EQ(helper.Init(services.Manager()), 0u);
  EXPECT_EQ(CompileCondition(helper, "intersect(oprval(1), [1, 2])"), 0u);
  // A second Init gives back what the first took.
  ASSERT_EQ(helper.Init(services.Manager()), 0u);
  EXPECT_EQ(services.Held(), (std::vector<uint32_t>{1, 1, 1}));
  // Teardown without a preceding Uninit gives back the services as well as the environment.
  helper.Teardown();
  EXPECT_EQ(helper.Environment(), nullptr);
  EXPECT_EQ(services.Held(), (std::vector<uint32_t>{0, 0, 0}));
}

// The manager has all three services, so the missing environment is the one cause of the failure,
// and no service reference may remain afterwards.
TEST(ExprHelper, WithoutAnEnvironmentInitFails) {
  Services services;
  ExprHelper helper(nullptr);
  ZTest::LogCapture log;
  EXPECT_EQ(helper.Init(services.Manager()), 22u);
  EXPECT_EQ(Errors(log), Logged("Failed to create environment"));
  EXPECT_EQ(services.Held(), (std::vector<uint32_t>{0, 0, 0}));
}

}  // namespace
