// The certificate provider started among the path services: its catalog-change rule in the SDK
// layer, and the filter that reads a closed catalog through the driver's section.
#include <algorithm>

#include "expr/Bytecode.h"
#include "expr/BytecodeWriter.h"
#include "hub/ExprHelper.h"
#include "hub/NanoEnvironment.h"
#include "tests/providers/CatalogFilterFixture.h"
#include "sdk/ITask.h"
#include "sdk/QueryInterface.h"
#include "tests/support/FakeExecutor.h"
#include "tests/support/JsonValue.h"

namespace CertificateTests {
namespace {

using TestSupport::Bytes;
using Z::PropsProvider::Certificate;

// SetUp has already run PostStart, so the test reads only what the rule layer recorded and makes
// no provider call of its own.
TEST_F(CatalogFilter, PostStartAddsTheCatalogRuleToTheSDKLayer) {
  // The path helper's rule comes first.
  ASSERT_EQ(services_.Rules()->Added().size(), 2u);
  const TestSupport::FakeSDKRules::Rule& rule = services_.Rules()->Added()[1];
  EXPECT_EQ(rule.provider, "Z.QB.OperationManager");
  EXPECT_EQ(rule.category, "internal_filters_cert");
  EXPECT_EQ(rule.plugin, "Z.PropsProvider.Certificate");
  EXPECT_EQ(rule.rule, "catalogs_change");
  EXPECT_EQ(rule.mode, 2u);
  EXPECT_EQ(rule.expression, "true");
  EXPECT_EQ(rule.priority, INT64_MAX);
  EXPECT_FALSE(rule.replace);
  EXPECT_EQ(rule.categoryPriority, INT64_MAX);
  const Z::IValue* data = rule.data;
  EXPECT_STREQ(data->Member("type")->GetString(""), "filter");
  ASSERT_EQ(data->Member("conditions")->ArrayCount(), 1);
  const Z::IValue* c = data->Member("conditions")->Element(0);
  // The loop below compares names by position, so this list fixes the order of the members as well
  // as their presence.
  const std::vector<std::string> keys = {"name", "description", "status", "operationclass_id", "operation_id",
                                         "operation_type", "filter_name", "expr", "actions"};
  // The count is asserted before the loop because the loop indexes keys by the member's position;
  // an extra member would otherwise read past the vector's end.
  ASSERT_EQ(c->MemberCount(), static_cast<int32_t>(keys.size()));
  for (int32_t i = 0; i < c->MemberCount(); ++i) EXPECT_EQ(c->MemberName(i), keys[static_cast<size_t>(i)]);
  EXPECT_STREQ(c->Member("filter_name")->GetString(""), "Z.PropsProvider.Certificate#catalogs_change");
  EXPECT_STREQ(c->Member("operation_type")->GetString(""), "pre");
  EXPECT_EQ(c->Member("operationclass_id")->GetInt(0), 1);
  EXPECT_EQ(c->Member("operation_id")->GetInt(0), 4);
  // The operand numbers are positions in the record's value list: CloseRecord puts the extension
  // at 10 and the device-form path at 9. The environment path is a DOS one, hence dos2nt before
  // the comparison.
  EXPECT_STREQ(c->Member("expr")->GetString(""),
               R"(oprval(10) === L"cat" && oprval(9) ### dos2nt(path(senv(L"%SYSTEMROOT%\\System32\\catroot\\*\\*"))))");
  ASSERT_EQ(c->Member("actions")->ArrayCount(), 1);
  EXPECT_EQ(c->Member("actions")->Element(0)->GetInt(0), 1);
}

TEST_F(CatalogFilter, TheRulesConditionCompilesWithTheHubsFunctions) {
  Z::QB::ExprHelper helper(Z::Nano::Environment::Create());
  ASSERT_EQ(helper.Init(services_.Manager()), 0u);
  Z::Expr::Program program{};
  uint64_t size = 0;
  // Compiling takes two steps: this call fills the program and reports the bytecode size, then the
  // buffer is allocated to that size and the program is written into it.
  ASSERT_EQ(helper.Compile(Certificate::kRuleExpression, &program, 0, &size), 0u);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(Z::Expr::Compile(nullptr, &program, 0, bytes.data(), size), 0u);
  EXPECT_EQ(Z::Expr::VerifyBytecode(bytes.data(), size), 0u);
  // The program is cleared only after the bytecode has been written from it, and before the helper
  // is shut down.
  Z::Expr::ClearProgram(&program);
  EXPECT_EQ(helper.Uninit(), 0u);
}

TEST_F(CatalogFilter, AClosedCatalogIsRegisteredAtOnceAndAnUnchangedOneAnswers33) {
  const Bytes member = TestSupport::Hash(42);
  WriteCatalog("new.cat", TestSupport::Catalog({member}));
  Close close;
  close.ntPath = std::u16string(kFolderNt) + u"\\new.cat";
  const std::u16string dosPath = std::u16string(kFolderDos) + u"\\new.cat";
  // The identity must be registered before the filter runs, since the driver finds the file by the
  // record's id and not by its path.
  Known(close, dosPath);
  ZTest::LogCapture log;
  EXPECT_EQ(Filter(close), 0u);
  // Find flushes the writer's queue before it searches, so the row is visible here even though the
  // filter only queued it.
  EXPECT_EQ(Find(member), dosPath);
  EXPECT_EQ(provider_->Database().PendingCount(), 0u) << "handed to the writer";

  // The record is identical, with USN 0x22 again, so the catalog counts as unchanged and its rows
  // stay as they are.
  EXPECT_EQ(Filter(close), 33u);
  const std::vector<std::string> errors = log.Errors();
  // The capture began before the first call, so a single error also shows that the successful
  // registration logged none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("OnFilter ProcessCatalogData error(33) file(C:\\Windows", 0), 0u) << errors[0];

  // A new USN: the rows are written again, with the members the catalog lists now.
  const Bytes other = TestSupport::Hash(43);
  WriteCatalog("new.cat", TestSupport::Catalog({other}));
  // The file id stays the same and only the USN moves, from 0x22 to 0x2A, which is enough for the
  // catalog to be read again.
  close.usn += 8;
  EXPECT_EQ(Filter(close), 0u);
  EXPECT_EQ(Find(other), dosPath);
  // The old member must be gone: a rewrite replaces the catalog's rows and does not add to them.
  EXPECT_EQ(Find(member), u"<none>");
}

// Each case but the last spoils one property of an otherwise well-formed close. The last leaves
// the record intact, but its identity was never passed to Known, so it gets as far as creating the
// section. A status of 0 in the table means that any nonzero answer will do.
TEST_F(CatalogFilter, OperationsOfAnotherShapeAreRefused) {
  Close close;
  close.ntPath = std::u16string(kFolderNt) + u"\\x.cat";
  struct Case {
    const char* what;
    Close record;
    const char* name;
    uint32_t status;
    const char* log;
  } cases[] = {
      {"another filter", close, "env_change", 17, "OnFilter error 17 name env_change"},
      {"another class", [&] { Close c = close; c.classId = 4; return c; }(), Certificate::kRuleName, 16,
       "OnFilter not a FileSystem operation 4"},
      {"another operation", [&] { Close c = close; c.operationId = 5; return c; }(), Certificate::kRuleName, 16,
       "OnFilter not a NtClose operation 5"},
      {"28 values", [&] { Close c = close; c.values = 28; return c; }(), Certificate::kRuleName, 16,
       "OnFilter invalid args count expected 29 was 28"},
      {"a one-character volume name", [&] { Close c = close; c.volume = u"\\"; return c; }(), Certificate::kRuleName,
       16, "OnFilter invalid volume name \\"},
      {"a file the driver has no section for", close, Certificate::kRuleName, 0, "OnFilter CreateSection "},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the count of one error from including messages of earlier
    // cases.
    ZTest::LogCapture log;
    const uint32_t status = Filter(c.record, c.name);
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << c.what;
    } else {
      EXPECT_NE(status, 0u) << c.what;
    }
    const std::vector<std::string> errors = log.Errors();
    ASSERT_EQ(errors.size(), 1u) << c.what;
    // Only the start of the message is compared, so a case may leave out the variable text that
    // follows.
    EXPECT_EQ(errors[0].rfind(c.log, 0), 0u) << c.what << ": " << errors[0];
  }
}

TEST_F(CatalogFilter, AnAsynchronousUpdateWaitsOnTheExecutorAndStopsWhenCancelled) {
  auto* executor = TestSupport::FakeExecutor::Make(nullptr);
  services_.Manager()->AddObject(executor);
  // Started again, with the update on the executor and a database of its own.
  ASSERT_EQ(provider_->Stop(), 0u);
  ASSERT_EQ(provider_->PreStart(), 0u);
  TestSupport::JsonValue config(R"({"async_cat_status": 1, "async_cat_priority": 1, "async_cat_due_time": 60000})");
  ASSERT_EQ(provider_->SetDBName("zcerts-later.db"), 0u);
  ZTest::LogCapture log;
  ASSERT_EQ(provider_->Start(config.get()), 0u) << "the start does not wait";
  EXPECT_FALSE(provider_->Database().IsReady());
  // The executor holds the task without running it, so the database stays unready until the test
  // calls Run itself.
  ASSERT_EQ(executor->tasks.size(), 1u);
  EXPECT_STREQ(executor->tasks[0]->GetClassId(), "Z.PropsProvider.Certificate.TaskCAT");
  // The query yields a reference of its own, released once the task has been run.
  auto* task = Z::QueryInterface<Z::TaskExecutor::ITask>(executor->tasks[0]);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetPriority(), 1u);
  EXPECT_EQ(task->GetDueTime(), 60000u);
  // A period of zero goes with a single run after the due time, here the 60000 from the
  // configuration.
  EXPECT_EQ(task->GetPeriod(), 0u);
  EXPECT_TRUE(task->IsLongRunning());
  // The executor's stop comes first: the update then ends at its first catalog.
  EXPECT_EQ(task->Cancel(), 0u);
  // Run still returns 0 after the cancel; the interruption shows only in the logged error 29 and
  // in the database remaining unready.
  EXPECT_EQ(task->Run(), 0u);
  EXPECT_FALSE(provider_->Database().IsReady());
  const std::vector<std::string> errors = log.Errors();
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Run error(29)"), errors.end());
  task->Release();

  // From here the executor turns tasks away with 22, and Start must return that same code to its
  // caller.
  executor->refusal = 22;
  ASSERT_EQ(provider_->Stop(), 0u);
  ASSERT_EQ(provider_->SetDBName("zcerts-refused.db"), 0u);
  EXPECT_EQ(provider_->Start(), 22u);
  ASSERT_FALSE(log.Errors().empty());
  // The capture still holds the messages of the cancelled run, so only the latest entry is
  // compared.
  EXPECT_EQ(log.Errors().back(), "Add task(Z.PropsProvider.Certificate.TaskCAT) error(22)");
  executor->Release();
}

}  // namespace
}  // namespace CertificateTests
