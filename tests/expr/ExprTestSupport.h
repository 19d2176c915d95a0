#pragma once
// Helpers for the compiler tests: a Nano environment that must get every block back, and a
// text compiled end to end into checked bytecode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expr/Bytecode.h"
#include "expr/BytecodeWriter.h"
#include "expr/Parser.h"
#include "expr/Program.h"
#include "expr/VirtualMachine.h"
#include "hub/NanoEnvironment.h"
#include "tests/support/CallFunction.h"
#include "tests/support/TableFunction.h"

namespace ZTest {

// One environment for a test; the test fails when a block was not returned.
class NanoEnv {
 public:
  NanoEnv() : env_(Z::Nano::Environment::Create()) {}
  ~NanoEnv() {
    EXPECT_EQ(LiveBlocks(), 0u) << "blocks left in the environment";
    Z::Nano::Environment::Destroy(env_);
  }
  NanoEnv(const NanoEnv&) = delete;
  NanoEnv& operator=(const NanoEnv&) = delete;

  Z::Nano::Environment* get() const { return env_; }
  uint64_t LiveBlocks() const { return env_->Snapshot().liveBlocks; }

 private:
  Z::Nano::Environment* env_;
};

// count copies of unit, back to back.
inline std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// The standard rows as a compile table of one entry (recording off, shared by every test).
inline const Z::Expr::FunctionEntry* StandardTable() {
  static TableFunction functions(kStandardRows, std::size(kStandardRows), false);
  static const Z::Expr::FunctionEntry entries[] = {{&functions, 0}};
  return entries;
}

struct Compiled {
  uint32_t status = 0;
  std::string message;
  std::vector<uint8_t> bytes;
};

// A text through parse, size, write and the header and CRC check. A failed parse must leave
// the program empty.
inline Compiled CompileText(const std::string& text, Z::Nano::Environment* env,
                            const Z::Expr::FunctionEntry* entries = StandardTable(), uint16_t count = 1) {
  Compiled out;
  Z::Expr::Program program{env, nullptr, 0, 0};
  const Z::Expr::CompileEnv compileEnv{env, entries, count};
  Z::ErrorResult result;
  Z::Expr::Parse(&result, text.c_str(), &program, &compileEnv);
  out.status = result.Status();
  out.message = result.Message();
  if (!result.IsOk()) {
    EXPECT_EQ(program.count, 0u) << text;
    EXPECT_EQ(program.capacity, 0u) << text;
    EXPECT_EQ(program.nodes, nullptr) << text;
    return out;
  }
  uint64_t size = 0;
  EXPECT_EQ(Z::Expr::GetBytecodeSize(&program, 0, &size), 0u) << text;
  out.bytes.assign(size, 0xCC);
  out.status = Z::Expr::Compile(env, &program, 0, out.bytes.data(), size);
  EXPECT_EQ(out.status, 0u) << text;
  EXPECT_EQ(Z::Expr::VerifyBytecode(out.bytes.data(), size), 0u) << text;
  Z::Expr::ClearProgram(&program);
  return out;
}

// Parses a text with the standard functions into a program that the caller clears.
inline uint32_t ParseText(const std::string& text, Z::Expr::Program* program) {
  const Z::Expr::CompileEnv compileEnv{program->environment, StandardTable(), 1};
  Z::ErrorResult result;
  Z::Expr::Parse(&result, text.c_str(), program, &compileEnv);
  return result.Status();
}

// The typed-value rows (CallFunction.h) as a table of one entry, shared by every test.
inline const Z::Expr::FunctionEntry* ValueTable() {
  static CallFunction functions(kValueRows, std::size(kValueRows));
  static const Z::Expr::FunctionEntry entries[] = {{&functions, 0}};
  return entries;
}

// A text compiled, prepared and run. The value may point into bytes, which stay with it.
struct Evaluated {
  uint32_t status = 0;  // the compile's, Prepare's or Run's
  Z::Expr::StackValue value{};
  std::vector<uint8_t> bytes;
};

// Compiles with the table, prepares and runs with the same table and the environment's case
// routines (caseEnvironment, when given, in place of the compile's).
inline Evaluated Evaluate(const std::string& text, Z::Nano::Environment* env,
                          const Z::Expr::FunctionEntry* entries = ValueTable(), uint16_t count = 1,
                          const Z::Nano::Environment* caseEnvironment = nullptr) {
  Evaluated out;
  Compiled compiled = CompileText(text, env, entries, count);
  out.status = compiled.status;
  if (out.status != 0) return out;
  out.bytes = std::move(compiled.bytes);
  out.status = Z::Expr::Prepare(out.bytes.data(), out.bytes.size());
  if (out.status != 0) return out;
  std::vector<Z::Expr::StackValue> stack(Z::Expr::kStackSlots);
  const Z::Expr::RunContext context{caseEnvironment != nullptr ? caseEnvironment : env, entries, count};
  out.status = Z::Expr::Run(stack.data(), stack.size(), out.bytes.data(), out.bytes.size(), &context, &out.value);
  return out;
}

}  // namespace ZTest
