#pragma once
// A run-time expression function of the tests' own: each row names a function, its id and
// bounds, and the routine that computes a call's value. Calls compile to call nodes; a run
// offers them to the row of their id. The virtual machine tests, the run fuzz target and the
// run benchmark use it where the kit's own functions are not needed.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "expr/Function.h"
#include "expr/IFunction.h"
#include "expr/StackValue.h"

namespace ZTest {

// Computes a call's value from its arguments (the first deepest) and the entry's context word.
using CallRoutine = uint32_t (*)(const Z::Expr::StackValue* arguments, uint8_t count, uint64_t context,
                                 Z::Expr::StackValue* result);

struct CallRow {
  const char* name;
  uint16_t id;
  uint8_t minArguments;
  uint8_t maxArguments;
  CallRoutine routine;
};

class CallFunction final : public Z::Expr::IFunction {
 public:
  CallFunction(const CallRow* rows, size_t count) : rows_(rows), count_(count) {}
  ~CallFunction() override = default;

  uint32_t Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override {
    for (size_t i = 0; i < count_; ++i) {
      if (std::strcmp(name, rows_[i].name) != 0) continue;
      *id = rows_[i].id;
      *minArguments = rows_[i].minArguments;
      *maxArguments = rows_[i].maxArguments;
      return 0;
    }
    return 2;
  }

  uint32_t CompileCall(uint16_t id, uint64_t, uint8_t argumentCount, Z::Expr::Program* program) override {
    const CallRow* row = Row(id);
    if (row == nullptr) return 2;
    return Z::Expr::AppendCall(program, id, argumentCount, row->minArguments, row->maxArguments);
  }

  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, Z::Expr::StackValue* stack, uint64_t depth,
                Z::Expr::StackValue* result) override {
    const CallRow* row = Row(id);
    if (row == nullptr) return 2;
    calls.fetch_add(1, std::memory_order_relaxed);
    return row->routine(Z::Expr::CallArguments(stack, depth, argumentCount), argumentCount, context, result);
  }

  uint64_t Release() override { return 0; }

  // Calls that reached a row.
  std::atomic<uint64_t> calls{0};

 private:
  const CallRow* Row(uint16_t id) const {
    for (size_t i = 0; i < count_; ++i) {
      if (rows_[i].id == id) return &rows_[i];
    }
    return nullptr;
  }

  const CallRow* rows_;
  size_t count_;
};

// The argument's widened bits as a scalar of the tag, cut to its width: the tests' typed
// values ("i8(-1)" is the int8 -1).
template <uint32_t Tag>
uint32_t MakeScalar(const Z::Expr::StackValue* arguments, uint8_t, uint64_t, Z::Expr::StackValue* result) {
  *result = Z::Expr::ScalarValue(Tag, Z::Expr::WidenInteger(arguments[0]));
  return 0;
}

// A value of tag 0, as a property that is not there gives.
inline uint32_t MakeNoValue(const Z::Expr::StackValue*, uint8_t, uint64_t, Z::Expr::StackValue* result) {
  *result = Z::Expr::NoValue();
  return 0;
}

// The typed-value rows: i8 ... u64, ch and wc (one argument each) and none().
inline constexpr CallRow kValueRows[] = {
    {"i8", 201, 1, 1, MakeScalar<Z::Expr::kOpInt8>},     {"u8", 202, 1, 1, MakeScalar<Z::Expr::kOpUInt8>},
    {"i16", 203, 1, 1, MakeScalar<Z::Expr::kOpInt16>},   {"u16", 204, 1, 1, MakeScalar<Z::Expr::kOpUInt16>},
    {"i32", 205, 1, 1, MakeScalar<Z::Expr::kOpInt32>},   {"u32", 206, 1, 1, MakeScalar<Z::Expr::kOpUInt32>},
    {"i64", 207, 1, 1, MakeScalar<Z::Expr::kOpInt64>},   {"u64", 208, 1, 1, MakeScalar<Z::Expr::kOpUInt64>},
    {"ch", 209, 1, 1, MakeScalar<Z::Expr::kOpChar>},     {"wc", 210, 1, 1, MakeScalar<Z::Expr::kOpWChar>},
    {"none", 211, 0, 0, MakeNoValue},
};

}  // namespace ZTest
