/*
 * Runs the two rule process matchers end to end: an expression wrapped in a JSON process match is
 * compiled to a kept form, and that form or a compile made for a single call is run against a
 * process and its ancestor chain. The middle part drives the compile and run helpers directly with
 * small function tables, to reach failures that ordinary expressions do not produce. The last part
 * takes away services, memory or the environment and checks the start status, the log lines and
 * the reference counts. Injected heap faults are shared state, so they are armed just before the
 * call under test and reset right after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expr/Bytecode.h"
#include "expr/Program.h"
#include "platform/HeapFaults.h"
#include "policy/ExprMatch.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ZMem.h"
#include "tests/expr/ExprTestSupport.h"
#include "tests/policy/MatcherFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/PrivateHeapFaults.h"

namespace MatcherTests {
namespace {

using Z::Policy::IRuleProcessMatcher;

// Reads an object's reference count without changing it: AddRef takes one reference, and Release
// gives it back and returns what remains. An object held once goes from 1 to 2 and back, and the
// answer is 1.
uint32_t Refs(Z::IObject* object) {
  object->AddRef();
  return object->Release();
}

using TestSupport::FailPrivateHeap;

// The faults are reset before the fixture takes itself down, so a test that a failed ASSERT leaves
// early cannot make the teardown or the next test run out of memory.
class Matchers : public MatcherFixture {
 protected:
  void TearDown() override {
    Platform::HeapFaults::Reset();
    MatcherFixture::TearDown();
  }
};

// Both queried interfaces add a reference to the same object, so they are released first. The last
// Release must then return 0, which shows that Create handed over exactly one reference.
TEST_F(Matchers, TheClassRegistryMakesBothMatchers) {
  for (const char* classId : {ExprStartRuleProcessMatcher::kClassId, ExprPropsRuleProcessMatcher::kClassId}) {
    Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create(classId);
    ASSERT_NE(made, nullptr) << classId;
    auto* plugin = Z::QueryInterface<Z::IPlugin>(made);
    auto* matcher = Z::QueryInterface<IRuleProcessMatcher>(made);
    EXPECT_NE(plugin, nullptr);
    EXPECT_NE(matcher, nullptr);
    if (plugin != nullptr) plugin->Release();
    if (matcher != nullptr) matcher->Release();
    EXPECT_EQ(made->Release(), 0u);
  }
}

// The two matchers share the form's interface but not its class, so the dynamic casts tell the
// forms apart where the interface id cannot.
TEST_F(Matchers, ACompiledFormIsAnObjectOfTheMatchersOwnClass) {
  uint32_t status = 0;
  MatchData* start = Compile(start_, Expr("oprval_count() == 3"), &status);
  ASSERT_EQ(status, 0u);
  MatchData* props = Compile(props_, Expr("prop_exists(\"pid\")"), &status);
  ASSERT_EQ(status, 0u);
  const auto* startData = dynamic_cast<const ExprStartRuleProcessMatcher::ProcessMatchData*>(start);
  const auto* propsData = dynamic_cast<const ExprPropsRuleProcessMatcher::ProcessMatchData*>(props);
  ASSERT_NE(startData, nullptr);
  ASSERT_NE(propsData, nullptr);
  EXPECT_STREQ(startData->GetClassId(), "Z.Policy.ExprStartRuleProcessMatcher.ProcessMatchData");
  EXPECT_STREQ(propsData->GetClassId(), "Z.Policy.ExprPropsRuleProcessMatcher.ProcessMatchData");
  EXPECT_STREQ(start->GetInterfaceId(), "Z.Policy.IRuleProcessMatcher.IProcessMatchData");
  // Checked and prepared: the header's CRC holds over the code.
  EXPECT_EQ(startData->Code()[0], 1u);
  EXPECT_GE(startData->Size(), Z::Expr::kBytecodeHeaderSize);

  // Each matcher refuses the other's form.
  bool matches = true;
  // This expression is valid for both matchers, so the 16 below comes from the foreign form and
  // not from the text.
  Json processMatch(Expr("true"));
  EXPECT_EQ(start_->Match(image_, &chain_, processMatch.get(), props, &matches), 16u);
  EXPECT_EQ(props_->Match(image_, &chain_, processMatch.get(), start, &matches), 16u);
  start->Release();
  props->Release();
}

// Three kinds of refusal are kept apart. A process match without "expr" gives 3 and no log line,
// an "expr" that is not a string with content gives 16 and a fixed line, and a text that does not
// parse gives 5 with the parser's message. The column in that message is one past the text: "(1 ==
// 2" has 7 characters, and the error is at column 8.
TEST_F(Matchers, CompileRefusesWhatIsNoExpressionAndLogsWhy) {
  struct Case {
    std::string processMatch;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"{}", 3, {}},
      {"{\"matcher\": \"x\"}", 3, {}},
      {"{\"expr\": 5}", 16, {"Invalid expr"}},
      {"{\"expr\": \"\"}", 16, {"Invalid expr"}},
      {"{\"expr\": null}", 16, {"Invalid expr"}},
      {Expr("(1 == 2"), 5, {"Failed to parse expression '(1 == 2' with error code 5, error msg "
                            "'Mismatched '(' or ')' at line 1, column 8'"}},
  };
  // The casts give the braced list one element type, since the two pointers are of different
  // classes.
  for (IRuleProcessMatcher* matcher : {static_cast<IRuleProcessMatcher*>(start_),
                                       static_cast<IRuleProcessMatcher*>(props_)}) {
    for (const Case& test : cases) {
      // A new capture for each case keeps the lines of earlier cases out of the exact comparison
      // below.
      ZTest::LogCapture log;
      uint32_t status = 0;
      Compile(matcher, test.processMatch, &status);
      EXPECT_EQ(status, test.status) << test.processMatch;
      EXPECT_EQ(log.Messages(), test.lines) << test.processMatch;
      for (const std::string& tag : log.Tags()) {
        EXPECT_EQ(tag, matcher == start_ ? ExprStartRuleProcessMatcher::kClassId
                                         : ExprPropsRuleProcessMatcher::kClassId);
      }
      for (uint32_t level : log.Levels()) EXPECT_EQ(level, 1u);
    }
  }
}

// The status is 5 as for any text that does not parse, while the parser's own code, 22 for an
// unknown name, appears only in the message. The column is the one just behind the name: "prop"
// has 4 characters and is reported at column 5, "intersect" has 9 and is reported at column 10.
TEST_F(Matchers, EachMatcherKnowsOnlyItsOwnFunctions) {
  struct Case {
    IRuleProcessMatcher* matcher;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {start_, "prop(\"pid\") == 1",
       "Failed to parse expression 'prop(\"pid\") == 1' with error code 22, error msg "
       "'Unknown identifier 'prop' at line 1, column 5'"},
      {start_, "intersect(1, [1])",
       "Failed to parse expression 'intersect(1, [1])' with error code 22, error msg "
       "'Unknown identifier 'intersect' at line 1, column 10'"},
      {props_, "oprval(0) == 1",
       "Failed to parse expression 'oprval(0) == 1' with error code 22, error msg "
       "'Unknown identifier 'oprval' at line 1, column 7'"},
      {props_, "dos2nt(\"C:\\\\x\") == L\"\"",
       "Failed to parse expression 'dos2nt(\"C:\\\\x\") == L\"\"' with error code 22, error msg "
       "'Unknown identifier 'dos2nt' at line 1, column 7'"},
  };
  for (const Case& test : cases) {
    ZTest::LogCapture log;
    uint32_t status = 0;
    Compile(test.matcher, Expr(test.text), &status);
    EXPECT_EQ(status, 5u) << test.text;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{test.message});
  }
}

// Status and answer are checked separately because they are independent: a result that is no bool
// is a successful run that does not match, while a run that fails gives its status and still
// leaves the answer false.
TEST_F(Matchers, TheStartMatcherReadsTheStartRecord) {
  struct Case {
    std::string text;
    uint32_t status;
    bool matches;
  };
  const Case cases[] = {
      {"oprval(0) == uint32(4321)", 0, true},
      {"oprval(0) == uint32(1)", 0, false},
      {"oprval_count() == uint64(3) && oprval(1) === \"c:\\\\windows\\\\NOTEPAD.EXE\"", 0, true},
      {"oprval(2) == dos2nt(\"C:\\\\Windows\\\\notepad.exe\")", 0, false},
      {"oprval(2) == nt2dos(\"\\\\Device\\\\HarddiskVolume1\\\\Windows\\\\notepad.exe\")", 0, true},
      {"oprval(1) ### senv(\"%SystemRoot%\\\\*\")", 0, true},
      {"oprval(0)", 0, false},       // not a bool: no match, no failure
      {"int8(oprval(1))", 16, false},  // a failing run is a status, not a no
  };
  for (const Case& test : cases) {
    // Starting from the opposite of the expected answer makes a run that never writes its result
    // fail the test.
    bool matches = !test.matches;
    EXPECT_EQ(Match(start_, image_, test.text, &matches), test.status) << test.text;
    EXPECT_EQ(matches, test.matches) << test.text;
  }
}

// The pid cases belong together. The grandparent's pid is 4, as "parent.parent.pid" shows, yet
// comparing the wildcard name "*.pid" with 4 does not match, so a wildcard is no shorthand for
// "some ancestor has this value". The last case yields 7, which is no bool, and so counts as no
// match with status 0.
TEST_F(Matchers, ThePropertyMatcherReadsTheAncestorChain) {
  struct Case {
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"prop(\"pid\") == uint32(4321)", true},
      {"prop(\"parent.file.path\") === \"C:\\\\WINDOWS\\\\explorer.exe\"", true},
      {"prop(\"*.pid\") == uint32(4) && prop_parents_count() == uint16(3)", false},
      {"prop(\"parent.parent.pid\") == uint32(4)", true},
      {"intersect(prop(\"pid\"), [1, 4321, 9])", true},
      {"prop(\"file.path\") === env(\"%SystemRoot%\\\\NOTEPAD.exe\")", true},
      {"prop(\"file.path\") == senv(\"%SystemRoot%\\\\explorer.exe\")", false},
      {"propchainmatch(\"file.path\", \"###\", \"**EXPLORER*\")", true},
      {"propchainmatch(\"file.path\", \"###\", \"**explorer*\", 0, 1)", false},
      {"prop(\"missing\", 7)", false},
  };
  for (const Case& test : cases) {
    bool matches = !test.matches;
    EXPECT_EQ(Match(props_, image_, test.text, &matches), 0u) << test.text;
    EXPECT_EQ(matches, test.matches) << test.text;
  }
}

// The start matcher needs more than properties and refuses both objects, while the property
// matcher is content with an object that has only properties. A null form makes Match compile the
// expression itself, so a failed compile comes back as Match's status.
TEST_F(Matchers, AProcessWithoutWhatTheMatcherReadsIsRefused) {
  Z::IObject* bare = Z::Value::Create(nullptr);
  Z::IObject* onlyProps = Z::Props::PropsV1::Create();
  Json processMatch(Expr("true"));
  bool matches = true;
  EXPECT_EQ(start_->Match(bare, &chain_, processMatch.get(), nullptr, &matches), 16u);
  EXPECT_EQ(start_->Match(onlyProps, &chain_, processMatch.get(), nullptr, &matches), 16u);
  EXPECT_EQ(props_->Match(bare, &chain_, processMatch.get(), nullptr, &matches), 16u);
  EXPECT_EQ(props_->Match(onlyProps, &chain_, processMatch.get(), nullptr, &matches), 0u);
  EXPECT_TRUE(matches);
  // Without a kept form, a failing compile is the answer.
  Json bad("{}");
  EXPECT_EQ(props_->Match(onlyProps, &chain_, bad.get(), nullptr, &matches), 3u);
  EXPECT_EQ(Refs(image_), 1u) << "nothing kept a reference to the process";
  bare->Release();
  onlyProps->Release();
}

// Covers a compile that succeeds and one that fails halfway, because nodes made before a parse
// error must go back as well.
TEST_F(Matchers, CompilingReturnsEveryNodeToTheEnvironment) {
  for (Z::Nano::Environment* environment : {start_->Environment(), props_->Environment()}) {
    // Without an environment that counts, the equal snapshots below would prove nothing.
    ASSERT_NE(environment, nullptr);
    ASSERT_TRUE(environment->KeepsStatistics());
  }
  const Z::Nano::Statistics startBefore = start_->Environment()->Snapshot();
  const Z::Nano::Statistics propsBefore = props_->Environment()->Snapshot();
  uint32_t status = 0;
  MatchData* kept = Compile(start_, Expr("oprval(0) == uint32(1) || oprval(1) === \"x\""), &status);
  ASSERT_EQ(status, 0u);
  Compile(start_, Expr("oprval(0) == (1"), &status);
  EXPECT_EQ(status, 5u);
  MatchData* other = Compile(props_, Expr("intersect_ci(prop(\"file.path\"), [\"a\", \"b\"])"), &status);
  ASSERT_EQ(status, 0u);
  // Both forms are still held here, so equal live counts also show that a kept form owns no node
  // of the environment. The growing allocation total shows that the compile did go through it.
  EXPECT_EQ(start_->Environment()->Snapshot().liveBlocks, startBefore.liveBlocks);
  EXPECT_EQ(start_->Environment()->Snapshot().liveBytes, startBefore.liveBytes);
  EXPECT_EQ(props_->Environment()->Snapshot().liveBlocks, propsBefore.liveBlocks);
  EXPECT_GT(start_->Environment()->Snapshot().allocations, startBefore.allocations);
  kept->Release();
  other->Release();
}

// Each heap is made to fail in turn, and each time the compile must report an error and leave the
// out pointer null. The exact status is fixed only for the first two heaps; for the nano heap any
// failure will do.
TEST_F(Matchers, WithoutMemoryACompileFailsQuietly) {
  ZTest::LogCapture log;
  const Z::Nano::Statistics before = props_->Environment()->Snapshot();
  for (uint64_t heap : {Z::ZMem::kExpr, Z::ZMem::kObjMgr, Z::ZMem::kNano}) {
    Json processMatch(Expr("prop(\"pid\") == uint32(1)"));
    MatchData* data = nullptr;
    // The JSON is built before the fault is armed and the fault is lifted before the checks, so
    // the compile alone runs short of memory.
    FailPrivateHeap(heap);
    const uint32_t status = props_->Compile(processMatch.get(), &data);
    Platform::HeapFaults::Reset();
    EXPECT_NE(status, 0u) << "heap " << heap;
    EXPECT_EQ(data, nullptr);
    if (heap != Z::ZMem::kNano) {
      EXPECT_EQ(status, 22u) << "heap " << heap;
    }
  }
  // Running out of memory must not be reported as an expression whose size cannot be computed, so
  // that line may not appear for any of the heaps.
  for (const std::string& message : log.Messages()) {
    EXPECT_EQ(message.find("Failed to get bytecode"), std::string::npos) << message;
  }
  EXPECT_EQ(props_->Environment()->Snapshot().liveBlocks, before.liveBlocks);
}

// A compile-table function that leaves a node the later steps refuse.
class BrokenNode final : public Z::Expr::IFunction {
 public:
  // Maps three names to ids and answers 2 for the rest. Minimum and maximum are both 0, so the
  // calls must be written without arguments, as in "unsized()".
  uint32_t Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minimum, uint8_t* maximum) override {
    const std::string called = name;
    if (called == "unsized") *id = 1;
    else if (called == "unwritable") *id = 2;
    else if (called == "unprepared") *id = 3;
    else return 2;
    *minimum = *maximum = 0;
    return 0;
  }
  // Appends a node that parses without complaint but is built so that one later step refuses it:
  // id 1 the size computation, id 2 the writing of the code, id 3 the preparation. Being out of
  // memory or failing to append gives 22, which keeps it apart from the 16 the test expects.
  uint32_t CompileCall(uint16_t id, uint64_t, uint8_t, Z::Expr::Program* program) override {
    Z::Expr::OpNode* node = nullptr;
    if (id == 1) {
      node = Z::Expr::NewNode(program->environment, 250, 0);  // no such opcode
    } else if (id == 2) {
      node = Z::Expr::NewNode(program->environment, Z::Expr::kOpAndSkip, 0);
      if (node != nullptr) node->value = 9;  // its operator lies past the program
    } else {
      // A string whose terminator is not 0.
      node = Z::Expr::NewNode(program->environment, Z::Expr::kOpString, 4);
      // The data pointer refers to the node's own inline bytes, so it needs no storage besides the
      // node. The value 3 is the length without the terminator and the data size 4 includes it,
      // which puts the "X" where the 0 belongs.
      if (node != nullptr) {
        std::memcpy(node->Inline(), "abcX", 4);
        node->value = 3;
        node->data = node->Inline();
        node->dataSize = 4;
      }
    }
    if (node == nullptr || Z::Expr::AppendNode(program, node) != 0) return 22;
    return 0;
  }
  // Not needed for an answer: the expressions that use this class stop inside CompileExpression,
  // and the test runs none of them.
  uint32_t Call(uint16_t, uint64_t, uint8_t, Z::Expr::StackValue*, uint64_t, Z::Expr::StackValue*) override {
    return 2;
  }
  // Frees nothing, because the test keeps the object on its stack.
  uint64_t Release() override { return 0; }
};

// One expression for each step after parsing, told apart by the log line alone, since all three
// give 16.
TEST(ExprMatch, EveryLaterStepOfTheCompileLogsItsFailure) {
  struct Case {
    const char* text;
    uint32_t status;
    const char* line;
  };
  const Case cases[] = {
      {"unsized()", 16, "Failed to get bytecode size for expression 'unsized()' with error code 16"},
      {"unwritable()", 16, "Failed to compile expression 'unwritable()' with error code 16"},
      {"unprepared()", 16, "Failed to prepare expression 'unprepared()' with error code 16"},
  };
  ZTest::NanoEnv environment;
  BrokenNode broken;
  const Z::Expr::FunctionEntry entries[] = {{&broken, 0}};
  const Z::Expr::CompileEnv table{environment.get(), entries, 1};
  for (const Case& test : cases) {
    ZTest::LogCapture log;
    Json processMatch(Expr(test.text));
    // Both out values start non-zero, so the checks below show that a failed compile clears them
    // and leaves the caller nothing to free.
    uint8_t* code = reinterpret_cast<uint8_t*>(1);
    uint64_t size = 1;
    EXPECT_EQ(Z::Policy::ExprMatch::CompileExpression("Z.Test.Matcher", table, processMatch.get(), &code, &size),
              test.status);
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{test.line});
    EXPECT_EQ(log.Tags(), std::vector<std::string>{"Z.Test.Matcher"});
  }
}

// A non-bool result is not converted: the number 1 and the string "true" both run with status 0
// and do not match.
TEST(ExprMatch, OnlyABoolTrueMatches) {
  struct Case {
    const char* text;
    bool matches;
  };
  const Case cases[] = {{"true", true}, {"false", false}, {"1", false}, {"\"true\"", false}, {"!false", true}};
  ZTest::NanoEnv environment;
  // An empty function table is enough, because the expressions use only literals and the "!"
  // operator. The run context below is empty for the same reason.
  const Z::Expr::CompileEnv table{environment.get(), nullptr, 0};
  for (const Case& test : cases) {
    Json processMatch(Expr(test.text));
    uint8_t* code = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(Z::Policy::ExprMatch::CompileExpression("Z.Test.Matcher", table, processMatch.get(), &code, &size), 0u);
    bool matches = !test.matches;
    const Z::Expr::RunContext run{environment.get(), nullptr, 0};
    EXPECT_EQ(Z::Policy::ExprMatch::Run(code, size, run, &matches), 0u) << test.text;
    EXPECT_EQ(matches, test.matches) << test.text;
    // A successful compile hands the code to the caller, who frees it after the last run.
    Z::Policy::ExprMatch::FreeCode(code);
  }
}

// The object manager of a start without one service or another.
class MatcherStart : public Matchers {
 protected:
  // Stops the plugin, starts it again with one service taken out of the manager, and returns that
  // start's status. The service is put back whatever the status was, so the next case finds a
  // complete manager. The service is used after its removal, so the caller has to hold a reference
  // to it.
  uint32_t StartWithout(Z::IObject* missing, Z::IPlugin* plugin) {
    plugin->Stop();
    manager_->RemoveObject(missing->GetClassId());
    const uint32_t status = plugin->Start();
    manager_->AddObject(missing);
    return status;
  }
};

// A missing volume designators object is reported with 23, the other missing services with 3 and
// their interface id.
TEST_F(MatcherStart, AMissingServiceFailsTheStartAndLeavesNothingHeld) {
  struct Case {
    Z::IObject* missing;
    Z::IPlugin* matcher;
    uint32_t status;
    std::string line;
  };
  const Case cases[] = {
      {designators_, start_, 23, "Failed to get volume designators interface"},
      {envVars_, start_, 3, "Failed to get interface 'Z.Path.IEnvVars'"},
      {paths_, start_, 3, "Failed to get interface 'Z.Path.IPaths'"},
      {shortNames_, start_, 3, "Failed to get interface 'Z.Paths.IShortNames'"},
      {processManager_, props_, 3, "Failed to get interface 'Z.Process.IManager'"},
      {envVars_, props_, 3, "Failed to get interface 'Z.Path.IEnvVars'"},
  };
  for (const Case& test : cases) {
    start_->Stop();
    props_->Stop();
    // Counted while both matchers are stopped, so that references of a running matcher do not blur
    // the comparison. StartWithout stops the plugin a second time, which Stop therefore has to
    // bear.
    std::vector<uint32_t> refs;
    for (Z::IObject* service : Services()) refs.push_back(Refs(service));
    ZTest::LogCapture log;
    EXPECT_EQ(StartWithout(test.missing, test.matcher), test.status) << test.line;
    EXPECT_EQ(log.Errors(), std::vector<std::string>{test.line});
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(Refs(Services()[i]), refs[i]) << test.line;
    // A stopped matcher knows no function.
    uint32_t status = 0;
    // The plugin pointer is cast across to the matcher interface of the same object. Even the
    // plain cast "bool(1)" comes from a function object that only a successful start provides,
    // hence the parse status 5.
    Compile(dynamic_cast<IRuleProcessMatcher*>(test.matcher), Expr("bool(1)"), &status);
    EXPECT_EQ(status, 5u) << test.line;
  }
  // The last case leaves both matchers stopped. With the services back in place, the earlier
  // failures must not keep them from starting.
  ASSERT_EQ(start_->Start(), 0u);
  ASSERT_EQ(props_->Start(), 0u);
}

// The second column says how many objects may still be made before the heap fails. With 2 the
// start matcher gets its cast and zpath functions and fails at the operation function, so the log
// line names the position. The property matcher fails with 22 and logs nothing at whichever
// position it stops.
TEST_F(MatcherStart, AFunctionObjectThatCannotBeMadeFailsTheStart) {
  struct Case {
    Z::IPlugin* matcher;
    uint64_t made;  // function objects made before the one that fails
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {start_, 0, 23, {"Failed to create cast function"}},
      {start_, 1, 23, {"Failed to create zpath function"}},
      {start_, 2, 23, {"Failed to create operation function"}},
      {start_, 3, 23, {"Failed to create zstatic envvars function"}},
      {props_, 0, 22, {}},
      {props_, 2, 22, {}},
      {props_, 4, 22, {}},
  };
  for (const Case& test : cases) {
    test.matcher->Stop();
    ZTest::LogCapture log;
    FailPrivateHeap(Z::ZMem::kNano, test.made);
    EXPECT_EQ(test.matcher->Start(), test.status) << test.made;
    Platform::HeapFaults::Reset();
    EXPECT_EQ(log.Messages(), test.lines);
    ASSERT_EQ(test.matcher->Start(), 0u) << "a second start finds everything";
  }
}

TEST(MatcherEnvironment, WithoutAnEnvironmentTheStartFails) {
  // The fault covers only the two Make calls, which still return objects, though without an
  // environment. It is lifted before Start, so the 23 comes from the absent environment and not
  // from a heap that is still failing.
  Platform::HANDLE heap = Z::ZMem::Heap(Z::ZMem::kNano).heap;
  Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  ExprStartRuleProcessMatcher* start = ExprStartRuleProcessMatcher::Make(nullptr);
  ExprPropsRuleProcessMatcher* props = ExprPropsRuleProcessMatcher::Make(nullptr);
  Platform::HeapFaults::Reset();
  ASSERT_NE(start, nullptr);
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(start->Environment(), nullptr);

  // The manager gets the services the matchers ask for, so that a missing service cannot be what
  // fails the start.
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  std::vector<Z::IObject*> services = {TestSupport::FakeEnvVars::Make(nullptr), TestSupport::FakePaths::Make(nullptr),
                                       TestSupport::FakeShortNames::Make(nullptr),
                                       Z::Paths::VolumeDesignators::Make(nullptr), ProcessManagerStandIn::Make(nullptr)};
  for (Z::IObject* service : services) manager->AddObject(service);
  manager->AddObject(start);
  manager->AddObject(props);
  {
    ZTest::LogCapture log;
    // Both starts fail alike, but the two together log a single line.
    EXPECT_EQ(start->Start(), 23u);
    EXPECT_EQ(props->Start(), 23u);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to create nano environment"});
  }
  // The manager and then the matchers let go first. Each service's own Release can then return 0
  // only if neither failed start kept a reference to it.
  manager->RemoveAll();
  start->Release();
  props->Release();
  for (Z::IObject* service : services) EXPECT_EQ(service->Release(), 0u);
  manager->Release();
}

}  // namespace
}  // namespace MatcherTests
