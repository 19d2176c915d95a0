// What the functions leave in the program while compiling: folded casts, the operation
// function's usage record, the path conversions' single literal, "path" and "senv" in place,
// and the statuses that pass a call on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/expr/FunctionsFixture.h"

namespace {

using Z::Expr::OpNode;
using Z::Expr::Program;
using Z::Expr::UsageRecord;

// A parse with the fixture's compile table into a program the caller inspects; cleared on
// destruction.
struct Parsed {
  explicit Parsed(ZTest::Functions& f, const std::string& text, UsageRecord* usage = nullptr)
      : program{f.env.get(), nullptr, 0, 0} {
    const auto table = f.CompileTable(usage);
    const Z::Expr::CompileEnv env{f.env.get(), table.data(), static_cast<uint16_t>(table.size())};
    Z::Expr::Parse(&result, text.c_str(), &program, &env);
  }
  ~Parsed() { Z::Expr::ClearProgram(&program); }
  const OpNode& Last() const { return *program.nodes[program.count - 1]; }

  Program program;
  Z::ErrorResult result;
};

TEST(CompileTimeFunctions, CastsFoldLiteralsOnlyAndOtherwiseCallAtRunTime) {
  struct Case {
    const char* text;
    uint32_t opcode;  // of the program's last node
    uint64_t value;   // a folded literal's, or the call's id
    uint64_t nodes;
  };
  const Case cases[] = {
      {"int8(300)", Z::Expr::kOpInt8, 44, 1},
      {"uint16(-1 + 0)", Z::Expr::kOpCall, Z::Expr::kFnCastUInt16, 5},
      {"uint8(-1)", Z::Expr::kOpCall, Z::Expr::kFnCastUInt8, 3},  // "-1" is the negation of 1
      {"bool(256)", Z::Expr::kOpBool, 1, 1},
      {"int32(int16(65535))", Z::Expr::kOpInt32, 0xFFFFFFFF, 1},
      {"int64(5)", Z::Expr::kOpInt64, 5, 1},  // already of the type: left as it is
      {"wchar('\\XFF')", Z::Expr::kOpWChar, 0xFFFF, 1},
      {"char(oprval(1))", Z::Expr::kOpCall, Z::Expr::kFnCastChar, 3},
  };
  ZTest::Functions f;
  for (const Case& c : cases) {
    Parsed parsed(f, c.text);
    ASSERT_TRUE(parsed.result.IsOk()) << c.text << ": " << parsed.result.Message();
    EXPECT_EQ(parsed.program.count, c.nodes) << c.text;
    EXPECT_EQ(parsed.Last().opcode, c.opcode) << c.text;
    const uint64_t value =
        c.opcode == Z::Expr::kOpCall ? Z::Expr::CallId(parsed.Last().value) : parsed.Last().value;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(CompileTimeFunctions, RefusedCallsEndInTheCompilersInternalError) {
  // Whatever a function answers, the compiler reports that no entry took the call.
  ZTest::Functions f;
  for (const char* text : {"int32(\"1\")", "dos2nt(\"C:\\\\x\", \"1\")", "dos2nt(\"Q:\\\\x\")", "senv(1)",
                           "env(1)", "prop(1)", "oprval(1, 2 && 3)"}) {
    Parsed parsed(f, text);
    EXPECT_EQ(parsed.result.Status(), 5u) << text;
    EXPECT_NE(std::string(parsed.result.Message()).find("Internal error for function with id "), std::string::npos)
        << text << ": " << parsed.result.Message();
    EXPECT_EQ(parsed.program.count, 0u) << text;
  }
  f.envVars->FailExpansions(23);
  for (const char* text : {"senv(\"%Temp%\")", "env(\"%Temp%\")"}) {
    Parsed parsed(f, text);
    EXPECT_EQ(parsed.result.Status(), 5u) << text;
  }
}

TEST(CompileTimeFunctions, TheUsageRecordNotesMarkingFormsAndLiteralIndexesExactly) {
  struct Case {
    const char* text;
    uint32_t flags;
    uint64_t mask;
  };
  const Case cases[] = {
      {"oprvalext(5)", Z::Expr::kUsesExtension, uint64_t{1} << 5},
      {"oprvalpath(0)", Z::Expr::kUsesPath, 1},
      {"oprvalusid(63)", Z::Expr::kUsesUserSid, uint64_t{1} << 63},
      {"oprval(2, 9)", 0, uint64_t{1} << 2},
      {"oprval(70)", 0, 0},
      {"oprvalext(64)", Z::Expr::kUsesExtension, 0},
      {"oprval(-1, 0)", 0, 0},
      {"oprval(uint8(3))", 0, uint64_t{1} << 3},
      {"oprval(int8(-1))", 0, 0},
      {"oprval(true)", 0, 0},
      {"oprval(oprval(4))", 0, uint64_t{1} << 4},  // the inner literal only
      {"oprval(1 + 1)", 0, 0},
      {"oprval_count() > 1", 0, 0},
      {"oprvalpath(12) ### L\"*.exe\" || oprvalusid(14) == `01` && oprval(3) > 2", Z::Expr::kUsesPath | Z::Expr::kUsesUserSid,
       (uint64_t{1} << 12) | (uint64_t{1} << 14) | (uint64_t{1} << 3)},
  };
  ZTest::Functions f;
  for (const Case& c : cases) {
    UsageRecord usage{0, 0};
    const ZTest::Compiled compiled = f.Compile(c.text, &usage);
    ASSERT_EQ(compiled.status, 0u) << c.text << ": " << compiled.message;
    EXPECT_EQ(usage.flags, c.flags) << c.text;
    EXPECT_EQ(usage.valueMask, c.mask) << c.text;
  }
  // The marking forms run as plain "oprval"; without a record nothing is noted anywhere.
  EXPECT_EQ(f.Compile("oprvalext(5)").bytes, f.Compile("oprval(5)").bytes);
  EXPECT_EQ(f.Compile("oprvalusid(5)").bytes, f.Compile("oprvalpath(5)").bytes);
}

TEST(CompileTimeFunctions, PathConversionsLeaveOneWideLiteral) {
  ZTest::Functions f;
  for (const char* text : {"dos2nt(\"C:\\\\x\")", "dos2nt(\"C:\\\\x\", 1)", "dos2nt(\"Q:\\\\x\", 1)",
                           "nt2dos(L\"\\\\Device\\\\HarddiskVolume1\\\\x\", 0)", "vg2dos(\"Q:\", true)"}) {
    Parsed parsed(f, text);
    ASSERT_TRUE(parsed.result.IsOk()) << text << ": " << parsed.result.Message();
    ASSERT_EQ(parsed.program.count, 1u) << text;
    EXPECT_EQ(parsed.Last().opcode, Z::Expr::kOpWString) << text;
  }
  EXPECT_EQ(f.paths->LiveBuffers(), 0);
  // A failing service with the keep flag keeps the text; its own status otherwise ends the call.
  f.paths->Fail(22);
  EXPECT_TRUE(Parsed(f, "dos2vg(\"C:\\\\x\", 1)").result.IsOk());
  EXPECT_EQ(Parsed(f, "dos2vg(\"C:\\\\x\")").result.Status(), 5u);
}

TEST(CompileTimeFunctions, PathReportsLiteralsToTheShortNamesAndStaysTheSameValue) {
  ZTest::Functions f;
  EXPECT_EQ(f.Compile("path(\"C:\\\\Program Files\\\\*.exe\")").bytes, f.Compile("\"C:\\\\Program Files\\\\*.exe\"").bytes);
  EXPECT_EQ(f.Compile("path(L\"D:\\\\Tools\\\\\")").status, 0u);
  EXPECT_EQ(f.Compile("path(oprval(12))").bytes, f.Compile("oprval(12)").bytes);
  EXPECT_EQ(f.Compile("path(1 + 2)").bytes, f.Compile("1 + 2").bytes);
  EXPECT_EQ(f.shortNames->NarrowPaths(), std::vector<std::string>{"C:\\Program Files\\*.exe"});
  EXPECT_EQ(f.shortNames->Paths(), std::vector<std::u16string>{u"D:\\Tools\\"});

  // Without a short-name service the literal is left alone and nothing is reported.
  Z::Expr::ZPathFunction* alone = Z::Expr::ZPathFunction::Create(f.env.get(), f.paths, nullptr);
  const Z::Expr::FunctionEntry table[] = {{alone, 0}};
  const ZTest::Compiled compiled = ZTest::CompileText("path(\"C:\\\\x\")", f.env.get(), table, 1);
  EXPECT_EQ(compiled.status, 0u);
  EXPECT_EQ(compiled.bytes, f.Compile("\"C:\\\\x\"").bytes);
  EXPECT_EQ(f.shortNames->NarrowPaths().size(), 1u);
  alone->Release();
}

TEST(CompileTimeFunctions, SenvReplacesItsLiteralByOneOfTheSameKind) {
  ZTest::Functions f;
  EXPECT_EQ(f.Compile("senv(\"%Temp%\\\\a\")").bytes, f.Compile("\"C:\\\\Temp\\\\a\"").bytes);
  EXPECT_EQ(f.Compile("senv(L\"%Temp%\")").bytes, f.Compile("L\"C:\\\\Temp\"").bytes);
  EXPECT_EQ(f.envVars->LiveBuffers(), 0);
}

TEST(CompileTimeFunctions, CompileOnlyFunctionsRefuseRunTimeCalls) {
  ZTest::Functions f;
  Z::Expr::StackValue stack[2] = {Z::Expr::DataValue(Z::Expr::kOpString, 1, "a"), Z::Expr::BoolValue(true)};
  Z::Expr::StackValue result{};
  for (uint16_t id : {Z::Expr::kFnPath, Z::Expr::kFnDosToNt, Z::Expr::kFnNtToDos, Z::Expr::kFnDosToVg,
                      Z::Expr::kFnVgToDos}) {
    EXPECT_EQ(f.zpath->Call(id, 0, 1, stack, 1, &result), 17u) << id;
  }
  EXPECT_EQ(f.staticEnv->Call(Z::Expr::kFnStaticEnv, 0, 1, stack, 1, &result), 17u);
  // Every object answers 2 for an id that is not its own.
  for (Z::Expr::IFunction* function : f.All()) {
    EXPECT_EQ(function->Call(0x1234, 0, 1, stack, 2, &result), 2u);
    Program empty{f.env.get(), nullptr, 0, 0};
    EXPECT_EQ(function->CompileCall(0x1234, 0, 0, &empty), 2u);
  }
}

}  // namespace
