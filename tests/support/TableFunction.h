#pragma once
// An expression function object of the tests' own: it serves the names of a table of rows and
// appends, folds or refuses their calls as each row says. The compiler tests, the compile fuzz
// target and the compile benchmark use it in place of the kit's function objects.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expr/Bytecode.h"
#include "expr/IFunction.h"
#include "expr/Program.h"

namespace ZTest {

// What a table function does with a call it owns.
enum class CallAction {
  kAppend,  // appends its call node
  kFold,    // replaces its one literal argument by the int64 42
  kRefuse,  // answers the row's call status
};

struct FunctionRow {
  const char* name;
  uint16_t id;
  uint8_t minArguments;
  uint8_t maxArguments;
  CallAction action;
  uint32_t resolveStatus;  // what Resolve answers for the name: 0 owns it
  uint32_t callStatus;     // kRefuse: CompileCall's answer
};

class TableFunction final : public Z::Expr::IFunction {
 public:
  TableFunction(const FunctionRow* rows, size_t count, bool record = true)
      : rows_(rows), count_(count), record_(record) {}
  ~TableFunction() override = default;

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override {
    if (record_) {
      resolvedNames.emplace_back(name);
      resolvedLengths.push_back(length);
      contexts.push_back(context);
    }
    for (size_t i = 0; i < count_; ++i) {
      if (std::strcmp(name, rows_[i].name) != 0) continue;
      if (rows_[i].resolveStatus != 0) return rows_[i].resolveStatus;
      *id = rows_[i].id;
      *minArguments = rows_[i].minArguments;
      *maxArguments = rows_[i].maxArguments;
      return 0;
    }
    return 2;
  }

  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Z::Expr::Program* program) override {
    const FunctionRow* row = Row(id);
    if (row == nullptr) return 2;
    if (record_) {
      contexts.push_back(context);
      compiledCounts.push_back(argumentCount);
    }
    if (row->action == CallAction::kRefuse) return row->callStatus;
    if (row->action == CallAction::kFold) return Fold(program);
    Z::Expr::OpNode* call = Z::Expr::NewNode(program->environment, Z::Expr::kOpCall, 0);
    if (call == nullptr) return 22;
    call->value = Z::Expr::CallValue(id, argumentCount, row->minArguments, row->maxArguments);
    if (Z::Expr::AppendNode(program, call) != 0) {
      Z::Expr::FreeNode(program->environment, call);
      return 22;
    }
    return 0;
  }

  uint32_t Call(uint16_t, uint64_t, uint8_t, Z::Expr::StackValue*, uint64_t, Z::Expr::StackValue*) override {
    return 2;
  }
  uint64_t Release() override { return 0; }

  // What the compiler handed over, when recording.
  std::vector<std::string> resolvedNames;
  std::vector<uint16_t> resolvedLengths;
  std::vector<uint64_t> contexts;
  std::vector<uint8_t> compiledCounts;

 private:
  const FunctionRow* Row(uint16_t id) const {
    for (size_t i = 0; i < count_; ++i) {
      if (rows_[i].id == id && rows_[i].resolveStatus == 0) return &rows_[i];
    }
    return nullptr;
  }

  // Replaces the argument node in its place, as folding functions do.
  static uint32_t Fold(Z::Expr::Program* program) {
    uint64_t at = 0;
    if (Z::Expr::LocateArguments(program, 1, &at) != 0 || at + 1 != program->count) return 16;
    if (!Z::Expr::IsLiteralOpcode(program->nodes[at]->opcode)) return 16;
    Z::Expr::OpNode* folded = Z::Expr::NewScalarNode(program->environment, Z::Expr::kOpInt64, 42);
    if (folded == nullptr) return 22;
    Z::Expr::FreeNode(program->environment, program->nodes[at]);
    program->nodes[at] = folded;
    return 0;
  }

  const FunctionRow* rows_;
  size_t count_;
  bool record_;
};

// The rows most tests use: f (id 1, 0-255 arguments), g (0x1234, 1-2), oprval (33, 1-2),
// fold (9, 1), nope (10, no arguments; its calls are refused with 16), bad (Resolve fails
// with 7).
inline constexpr FunctionRow kStandardRows[] = {
    {"f", 1, 0, 255, CallAction::kAppend, 0, 0},
    {"g", 0x1234, 1, 2, CallAction::kAppend, 0, 0},
    {"oprval", 33, 1, 2, CallAction::kAppend, 0, 0},
    {"fold", 9, 1, 1, CallAction::kFold, 0, 0},
    {"nope", 10, 0, 0, CallAction::kRefuse, 0, 16},
    {"bad", 11, 0, 0, CallAction::kAppend, 7, 0},
};

}  // namespace ZTest
