// Compiles any text with a table of test functions. A refused text must leave the program
// empty, every block returned and, for a syntax error, a message ending in its position. A
// compiled text must be written into exactly its computed size, pass the header and CRC
// check, and walk as instructions to the end with every skip landing behind its operator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expr/Bytecode.h"
#include "expr/BytecodeWriter.h"
#include "expr/Parser.h"
#include "hub/NanoEnvironment.h"
#include "tests/support/TableFunction.h"

namespace {

using namespace Z::Expr;

void Check(bool condition) {
  if (!condition) std::abort();
}

uint64_t Read(const uint8_t* at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Bytes of the instruction at the offset, its opcode included; 0 when it runs past the end.
uint64_t InstructionSize(const uint8_t* code, uint64_t at, uint64_t size) {
  const uint8_t op = code[at];
  auto fits = [&](uint64_t bytes) { return bytes <= size - at ? bytes : 0; };
  if (op == kOpNop || IsOperatorOpcode(op) || IsUnwrittenOpcode(op)) return 1;
  if (IsSkipOpcode(op)) return fits(5);
  if (op == kOpCall) return fits(4);
  if (ScalarWidth(op) != 0) return fits(1 + ScalarWidth(op));
  if (!fits(3)) return 0;
  const uint64_t count = Read(code + at + 1, 2);
  if (op == kOpString || op == kOpWString || op == kOpBlob) return fits(3 + TextElementSize(op, count));
  if (ArrayElementWidth(op) != 0) return fits(3 + ArrayElementWidth(op) * count);
  Check(IsTextArrayOpcode(op));
  uint64_t total = 3 + kTextArrayEntrySize * count;
  if (!fits(total)) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = code + at + 3 + kTextArrayEntrySize * i;
    Check(Read(entry + 8, 8) == at + total);  // elements follow the table in entry order
    total += TextElementSize(op, Read(entry, 2));
  }
  return fits(total);
}

void CheckBytecode(const std::vector<uint8_t>& bytes) {
  Check(VerifyBytecode(bytes.data(), bytes.size()) == 0);
  Check(bytes[0] == kBytecodeVersion && bytes[5] == 0 && bytes[6] == 0);
  std::vector<uint64_t> landings;
  for (uint64_t at = kBytecodeHeaderSize; at < bytes.size();) {
    Check(IsKnownOpcode(bytes[at]));
    const uint64_t size = InstructionSize(bytes.data(), at, bytes.size());
    Check(size != 0);
    if (IsSkipOpcode(bytes[at])) landings.push_back(at + 1 + Read(bytes.data() + at + 1, 4));
    if (bytes[at] == kOpAnd || bytes[at] == kOpOr) {
      for (uint64_t& landing : landings) {
        if (landing == at + 1) landing = 0;
      }
    }
    at += size;
  }
  for (uint64_t landing : landings) Check(landing == 0);
}

void CheckMessage(const std::string& message) {
  if (message.rfind("Can't mix wstrings with ", 0) == 0) return;
  const size_t at = message.rfind(" at line ");
  Check(at != std::string::npos && message.find(", column ", at) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZTest::TableFunction functions(ZTest::kStandardRows, std::size(ZTest::kStandardRows), false);
  static Z::Nano::Environment* env = Z::Nano::Environment::Create();
  Check(env != nullptr);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const FunctionEntry entries[] = {{&functions, 0}};
  const CompileEnv compileEnv{env, entries, 1};
  Program program{env, nullptr, 0, 0};
  Z::ErrorResult result;
  Parse(&result, text.c_str(), &program, &compileEnv);
  if (!result.IsOk()) {
    Check(program.count == 0 && program.capacity == 0 && program.nodes == nullptr);
    if (result.Status() == 5) CheckMessage(result.Message());
  } else {
    uint64_t needed = 0;
    Check(GetBytecodeSize(&program, 0, &needed) == 0);
    std::vector<uint8_t> bytes(needed);
    Check(Compile(nullptr, &program, 0, bytes.data(), bytes.size()) == 0);
    ClearProgram(&program);
    CheckBytecode(bytes);
  }
  Check(env->Snapshot().liveBlocks == 0);
  return 0;
}
