// The operation function reads driver records that need not have passed the record check:
// arbitrary bytes are copied into a block of exactly their size, handed over with that size,
// and every value is read through "oprval" (with and without a default) and "oprval_count",
// each result read whole, so that any read past the block shows. Records the check accepts
// are read the same way over their own size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "expr/OperationFunction.h"
#include "hub/DriverRecord.h"

namespace {

using Z::Expr::StackValue;

void Require(bool condition) {
  if (!condition) std::abort();
}

volatile uint64_t sink;

void ReadWhole(const StackValue& v) {
  uint64_t h = v.tag + v.value;
  const uint64_t length = Z::Expr::ArrayCount(v);
  const uint64_t bytes = v.tag == Z::Expr::kOpWString ? 2 * length : length;
  if (v.tag == Z::Expr::kOpString || v.tag == Z::Expr::kOpWString || v.tag == Z::Expr::kOpBlob) {
    Require(v.data != nullptr || length == 0);
    for (uint64_t i = 0; i < bytes; ++i) h += static_cast<const uint8_t*>(v.data)[i];
  }
  sink = h;
}

// Every value of the record through both forms of "oprval", and one past the end.
void ReadEvery(const Z::QB::RecordBounds& record) {
  static Z::Expr::OperationFunction* function = Z::Expr::OperationFunction::Create(nullptr);
  const uint64_t context = reinterpret_cast<uintptr_t>(&record);
  StackValue stack[3] = {};
  StackValue result{};
  Require(function->Call(Z::Expr::kFnOperationValueCount, context, 0, stack, 0, &result) == 0);
  const uint64_t count = result.value;
  const StackValue fallback = Z::Expr::ScalarValue(Z::Expr::kOpInt8, 7);
  for (uint64_t i = 0; i <= count && i < 4096; ++i) {
    stack[0] = Z::Expr::ScalarValue(Z::Expr::kOpUInt64, i);
    const uint32_t status = function->Call(Z::Expr::kFnOperationValue, context, 1, stack, 1, &result);
    Require(status == 0 || status == 16);
    if (status == 0) ReadWhole(result);
    stack[1] = fallback;
    Require(function->Call(Z::Expr::kFnOperationValue, context, 2, stack, 2, &result) == 0);
    ReadWhole(result);
    if (i == count) Require(result.tag == Z::Expr::kOpInt8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> exact(data, data + size);
  ReadEvery(Z::QB::RecordBounds{exact.data(), exact.size()});
  uint64_t recordSize = 0;
  if (!Z::QB::CheckDriverRecord(data, size, &recordSize)) return 0;
  const std::vector<uint8_t> checked(data, data + recordSize);
  ReadEvery(Z::QB::RecordBounds{checked.data(), checked.size()});
  return 0;
}
