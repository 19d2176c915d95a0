// The run-time environment function: one cache entry per compiled call, re-expanded only when
// the service's version moves, and texts handed out that stay valid after their entry moves on.
#include <gtest/gtest.h>

#include <string>

#include "tests/expr/FunctionsFixture.h"

namespace {

// The index literal and the call a compiled "env" ends with: uint16 index, then env with 2.
uint16_t IndexOf(const ZTest::Compiled& compiled) {
  const std::vector<uint8_t>& b = compiled.bytes;
  EXPECT_GE(b.size(), 7u + 7u);
  const size_t at = b.size() - 7;
  EXPECT_EQ(b[at], Z::Expr::kOpUInt16);
  EXPECT_EQ(b[at + 3], Z::Expr::kOpCall);
  EXPECT_EQ(b[at + 4] | (b[at + 5] << 8), Z::Expr::kFnEnv);
  EXPECT_EQ(b[at + 6], 2);
  return static_cast<uint16_t>(b[at + 1] | (b[at + 2] << 8));
}

std::string Text(const ZTest::Evaluated& run) { return ZTest::Describe(run.value); }

TEST(EnvVarsFunction, EachCompiledCallTakesAnEntryOfItsKind) {
  ZTest::Functions f;
  EXPECT_EQ(IndexOf(f.Compile("env(\"%Temp%\")")), 0);
  EXPECT_EQ(IndexOf(f.Compile("env(\"%Temp%\\\\b\")")), 1);
  EXPECT_EQ(IndexOf(f.Compile("env(L\"%Temp%\")")), 0);  // the wide cache is its own
  EXPECT_EQ(f.Compile("env(\"a\") == env(\"b\")").status, 0u);
  EXPECT_EQ(IndexOf(f.Compile("env(\"c\")")), 4);
  EXPECT_EQ(f.envVars->LiveBuffers(), 0);
}

TEST(EnvVarsFunction, RunsExpandAgainOnlyWhenTheVersionMoves) {
  ZTest::Functions f;
  ZTest::Evaluated first{0, {}, f.Compile("env(\"%Temp%\\\\x\")").bytes};
  ZTest::Evaluated second{0, {}, f.Compile("env(L\"%Temp%\")").bytes};
  first = f.RunBytes(std::move(first));
  second = f.RunBytes(std::move(second));
  EXPECT_EQ(Text(first), "string \"C:\\Temp\\x\"");
  EXPECT_EQ(Text(second), "wstring \"C:\\Temp\"");
  const int compiled = f.envVars->Expansions();
  for (int i = 0; i < 3; ++i) {
    first = f.RunBytes(std::move(first));
    EXPECT_EQ(Text(first), "string \"C:\\Temp\\x\"");
  }
  EXPECT_EQ(f.envVars->Expansions(), compiled) << "an unchanged environment is not asked again";

  // The value changes without a refresh: the entry keeps what it had.
  f.envVars->Set("Temp", "D:\\Scratch");
  first = f.RunBytes(std::move(first));
  EXPECT_EQ(Text(first), "string \"C:\\Temp\\x\"");
  const Z::Expr::StackValue before = first.value;

  f.envVars->Refresh();
  first = f.RunBytes(std::move(first));
  second = f.RunBytes(std::move(second));
  EXPECT_EQ(Text(first), "string \"D:\\Scratch\\x\"");
  EXPECT_EQ(Text(second), "wstring \"D:\\Scratch\"");
  // A text handed out before the change is still the old one, where it was.
  EXPECT_EQ(ZTest::Describe(before), "string \"C:\\Temp\\x\"");
  EXPECT_EQ(f.envVars->Expansions(), compiled + 2);
}

TEST(EnvVarsFunction, AFailedReExpansionKeepsThePreviousText) {
  ZTest::Functions f;
  ZTest::Evaluated run{0, {}, f.Compile("env(\"%Temp%\")").bytes};
  f.envVars->Set("Temp", "T1");
  f.envVars->FailExpansions(23);
  f.envVars->Refresh();
  run = f.RunBytes(std::move(run));
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(Text(run), "string \"C:\\Temp\"");
  // The failed version counts as seen: the next expansion waits for the next change.
  f.envVars->FailExpansions(0);
  run = f.RunBytes(std::move(run));
  EXPECT_EQ(Text(run), "string \"C:\\Temp\"");
  f.envVars->Refresh();
  run = f.RunBytes(std::move(run));
  EXPECT_EQ(Text(run), "string \"T1\"");
}

TEST(EnvVarsFunction, ProgramsRunOnlyWithTheObjectThatCompiledThem) {
  ZTest::Functions f;
  ZTest::Compiled compiled = f.Compile("env(\"%Temp%\\\\1\") == env(\"%Temp%\\\\2\")");
  ASSERT_EQ(compiled.status, 0u);
  ASSERT_EQ(Z::Expr::Prepare(compiled.bytes.data(), compiled.bytes.size()), 0u);
  Z::Expr::EnvVarsFunction* other = Z::Expr::EnvVarsFunction::Create(f.env.get(), f.envVars);
  const ZTest::Compiled one = ZTest::CompileText("env(\"x\")", f.env.get(),
                                                 std::vector<Z::Expr::FunctionEntry>{{other, 0}}.data(), 1);
  ASSERT_EQ(one.status, 0u);
  const Z::Expr::FunctionEntry table[] = {{other, 0}};
  const Z::Expr::RunContext context{f.env.get(), table, 1};
  std::vector<Z::Expr::StackValue> stack(Z::Expr::kStackSlots);
  Z::Expr::StackValue result{};
  // The second call's index 1 lies past the other object's single entry.
  EXPECT_EQ(Z::Expr::Run(stack.data(), stack.size(), compiled.bytes.data(), compiled.bytes.size(), &context, &result),
            16u);
  other->Release();
}

TEST(EnvVarsFunction, MalformedRunTimeCallsFail) {
  ZTest::Functions f;
  ASSERT_EQ(f.Compile("env(\"a\")").status, 0u);
  Z::Expr::StackValue result{};
  const Z::Expr::StackValue text = Z::Expr::DataValue(Z::Expr::kOpString, 1, "a");
  struct Case {
    Z::Expr::StackValue stack[2];
    uint8_t count;
    uint64_t depth;
    uint32_t status;
  };
  const Case cases[] = {
      {{text, Z::Expr::ScalarValue(Z::Expr::kOpUInt16, 0)}, 2, 2, 0},
      {{text, Z::Expr::ScalarValue(Z::Expr::kOpUInt16, 1)}, 2, 2, 16},  // past the cache
      {{text, Z::Expr::ScalarValue(Z::Expr::kOpUInt32, 0)}, 2, 2, 16},
      {{Z::Expr::Int64Value(1), Z::Expr::ScalarValue(Z::Expr::kOpUInt16, 0)}, 2, 2, 16},
      {{text, Z::Expr::ScalarValue(Z::Expr::kOpUInt16, 0)}, 1, 2, 16},
      {{text, Z::Expr::ScalarValue(Z::Expr::kOpUInt16, 0)}, 2, 1, 16},
  };
  for (const Case& c : cases) {
    Z::Expr::StackValue stack[2] = {c.stack[0], c.stack[1]};
    EXPECT_EQ(f.envFunction->Call(Z::Expr::kFnEnv, 0, c.count, stack, c.depth, &result), c.status);
  }
}

TEST(EnvVarsFunction, ACacheHoldsAtMost65536Entries) {
  ZTest::Functions f;
  Z::Expr::Program program{f.env.get(), nullptr, 0, 0};
  uint32_t status = 0;
  uint32_t added = 0;
  for (; added <= Z::Expr::EnvVarsFunction::kMaxEntries; ++added) {
    Z::Expr::AppendNode(&program, Z::Expr::NewTextNode(f.env.get(), Z::Expr::kOpString, "a", 1));
    status = f.envFunction->CompileCall(Z::Expr::kFnEnv, 0, 1, &program);
    Z::Expr::ClearProgram(&program);
    if (status != 0) break;
  }
  EXPECT_EQ(status, 22u);
  EXPECT_EQ(added, Z::Expr::EnvVarsFunction::kMaxEntries);
  // The other kind has its own room.
  EXPECT_EQ(IndexOf(f.Compile("env(L\"a\")")), 0);
}

}  // namespace
