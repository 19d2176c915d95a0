/*
 * Turns the expression of a rule's process match into bytecode and runs such code against a
 * context. CompileExpression takes the text from the "expr" member and hands it to CompileText,
 * which parses, measures, compiles, verifies and prepares it in that order; Run then evaluates a
 * block. The caller owns the blocks it receives and returns them through FreeCode. Nothing is kept
 * between calls, and outputs are cleared first, so a failed compile hands back no block.
 */
#include "policy/ExprMatch.h"

#include <cstring>

#include "cx/ErrorResult.h"
#include "cx/Logger.h"
#include "expr/Bytecode.h"
#include "expr/BytecodeWriter.h"
#include "sdk/ZMem.h"
#include "values/IValue.h"

namespace Z::Policy::ExprMatch {
namespace {

// The program's nodes go back to its environment however the compile ends.
class HeldProgram {
 public:
  explicit HeldProgram(Nano::Environment* environment) : program_{environment, nullptr, 0, 0} {}
  ~HeldProgram() { Expr::ClearProgram(&program_); }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;
  Expr::Program* get() { return &program_; }

 private:
  Expr::Program program_;
};

}  // namespace

uint32_t CompileExpression(const char* tag, const Expr::CompileEnv& table, IValue* processMatch, uint8_t** code,
                           uint64_t* size, uint8_t** written) {
  *code = nullptr;
  *size = 0;
  if (written != nullptr) *written = nullptr;
  // A missing expression gives 3 without a log entry, so a caller can tell it from a malformed
  // one, which is logged and gives 16.
  if (processMatch == nullptr || !processMatch->HasMember("expr")) return 3;
  const IValue* expr = processMatch->Member("expr");
  if (!expr->IsString() || expr->GetStringLength(0) == 0) {
    CX_LOG(CX::Log::kError, tag, "Invalid expr");
    return 16;
  }
  return CompileText(tag, table, expr->GetString(""), code, size, written);
}

uint32_t CompileText(const char* tag, const Expr::CompileEnv& table, const char* text, uint8_t** code,
                     uint64_t* size, uint8_t** written) {
  *code = nullptr;
  *size = 0;
  if (written != nullptr) *written = nullptr;
  HeldProgram program(table.environment);
  ErrorResult parsed;
  Expr::Parse(&parsed, text, program.get(), &table);
  if (!parsed.IsOk()) {
    CX_LOG(CX::Log::kError, tag, "Failed to parse expression '{1}' with error code {2}, error msg '{3}'", text,
           parsed.Status(), parsed.Message());
    return 5;
  }
  uint64_t measured = 0;
  if (const uint32_t status = Expr::GetBytecodeSize(program.get(), 0, &measured)) {
    CX_LOG(CX::Log::kError, tag, "Failed to get bytecode size for expression '{1}' with error code {2}", text, status);
    return status;
  }
  auto* block = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kExpr, measured));
  if (block == nullptr) {
    CX_LOG(CX::Log::kError, tag, "Failed to allocate bytecode of size {1}", measured);
    return 22;
  }
  if (const uint32_t status = Expr::Compile(nullptr, program.get(), 0, block, measured)) {
    CX_LOG(CX::Log::kError, tag, "Failed to compile expression '{1}' with error code {2}", text, status);
    FreeCode(block);
    return status;
  }
  if (Expr::VerifyBytecode(block, measured) != 0) {
    CX_LOG(CX::Log::kError, tag, "Failed to verify expression '{1}' with error code {2}", text, 16);
    FreeCode(block);
    return 16;
  }
  // The copy must be taken before Prepare, which works on the block in place; it keeps the code as
  // the compiler wrote it.
  uint8_t* copy = nullptr;
  if (written != nullptr) {
    copy = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kExpr, measured));
    if (copy == nullptr) {
      CX_LOG(CX::Log::kError, tag, "Failed to allocate bytecode of size {1}", measured);
      FreeCode(block);
      return 22;
    }
    std::memcpy(copy, block, measured);
  }
  if (const uint32_t status = Expr::Prepare(block, measured)) {
    CX_LOG(CX::Log::kError, tag, "Failed to prepare expression '{1}' with error code {2}", text, status);
    FreeCode(block);
    FreeCode(copy);
    return status;
  }
  // Code without text arrays prepares to itself: one block serves both.
  if (copy != nullptr && std::memcmp(copy, block, measured) == 0) {
    FreeCode(copy);
    copy = nullptr;
  }
  // Null here after a success means that the written form equals the prepared one, so the caller
  // uses the code block for both. The size holds for either.
  if (written != nullptr) *written = copy;
  *code = block;
  *size = measured;
  return 0;
}

// Null is accepted, which the failure path after Prepare relies on when no copy was asked for.
void FreeCode(uint8_t* code) {
  if (code != nullptr) ZMem::Free(ZMem::kExpr, code);
}

uint32_t Run(const uint8_t* code, uint64_t size, const Expr::RunContext& table, bool* matches) {
  *matches = false;
  Expr::StackValue stack[Expr::kStackSlots];
  Expr::StackValue result;
  const uint32_t status = Expr::Run(stack, Expr::kStackSlots, code, size, &table, &result);
  *matches = status == 0 && result.tag == Expr::kOpBool && Expr::Truth(result);
  return status;
}

}  // namespace Z::Policy::ExprMatch
