// Feeds any bytes to the bytecode check and the virtual machine, as bytecode that comes back
// from outside the compiler would arrive: the CRC is fixed up so the header check passes and
// what lies behind it is reached. Prepare and Run must never read or write outside the buffer
// or the stack, prepared or not, and every value they hand out (arguments and the result) must
// lie inside the buffer: a function reads each argument's data whole. Run trusts the array
// entries Prepare checked, so unprepared bytes and a prepared buffer's copy, run after the
// original is gone, must be refused before any of their entries reach a function.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cx/CRC32.h"
#include "expr/Bytecode.h"
#include "expr/VirtualMachine.h"
#include "hub/NanoEnvironment.h"
#include "tests/support/CallFunction.h"

namespace {

using namespace Z::Expr;

void Check(bool condition) {
  if (!condition) std::abort();
}

volatile uint8_t gSink;

void Touch(const void* data, uint64_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t sum = 0;
  for (uint64_t i = 0; i < bytes; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  gSink = sum;
}

// Reads all of a value's data, terminators included, as a function would.
void ReadWhole(const StackValue& v) {
  if (v.tag == kOpString || v.tag == kOpWString || v.tag == kOpBlob) {
    Touch(v.data, TextElementSize(v.tag, v.value));
  } else if (ArrayElementWidth(v.tag) != 0) {
    Touch(v.data, ArrayElementWidth(v.tag) * v.value);
  } else if (IsTextArrayOpcode(v.tag)) {
    for (uint64_t i = 0; i < ArrayCount(v); ++i) {
      const TextElement element = LoadTextElement(v, i);
      Touch(element.data, TextElementSize(v.tag, element.length));
    }
  }
}

uint32_t Inspect(const StackValue* arguments, uint8_t count, uint64_t, StackValue* result) {
  for (uint8_t i = 0; i < count; ++i) ReadWhole(arguments[i]);
  *result = count != 0 ? arguments[0] : BoolValue(true);
  return 0;
}

uint32_t Stop(const StackValue*, uint8_t, uint64_t, StackValue*) { return 7; }

constexpr ZTest::CallRow kRows[] = {{"inspect", 1, 0, 255, Inspect}, {"stop", 2, 0, 0, Stop}};

// Run, which carries out instructions that usually go together in one step, and the switched
// machine, which takes each on its own, must answer alike.
void RunOnce(const std::vector<uint8_t>& bytes, const RunContext& context, uint64_t slots) {
  std::vector<StackValue> stack(slots);
  StackValue result{};
  const uint32_t status = Run(stack.data(), slots, bytes.data(), bytes.size(), &context, &result);
  Check(status == 0 || status == 2 || status == 7 || status == 10 || status == 16);
  if (status == 0) ReadWhole(result);
  std::vector<StackValue> plainStack(slots);
  StackValue plain{};
  Check(RunSwitched(plainStack.data(), slots, bytes.data(), bytes.size(), &context, &plain) == status);
  if (status == 0) Check(plain.tag == result.tag && plain.value == result.value && plain.data == result.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZTest::CallFunction values(ZTest::kValueRows, std::size(ZTest::kValueRows));
  static ZTest::CallFunction inspect(kRows, std::size(kRows));
  static Z::Nano::Environment* env = Z::Nano::Environment::Create();
  Check(env != nullptr);
  static const FunctionEntry entries[] = {{&values, 0}, {&inspect, 0}};
  const RunContext context{env, entries, 2};

  // Exactly the input's size, so that a read one past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= kBytecodeHeaderSize) {
    const uint64_t code = kBytecodeHeaderSize + (bytes[5] | (uint64_t{bytes[6]} << 8));
    if (code <= size) {
      const uint32_t crc = Z::Util::CRC32(bytes.data() + code, size - code, 0);
      std::memcpy(bytes.data() + 1, &crc, sizeof crc);
      Check(VerifyBytecode(bytes.data(), bytes.size()) == 0);
    }
  }

  // Unprepared bytes run too (and must fail on every text or blob array), on a full stack and
  // on one that a caller made smaller.
  RunOnce(bytes, context, kStackSlots);
  RunOnce(bytes, context, 3);

  std::vector<uint8_t> prepared = bytes;
  if (Prepare(prepared.data(), prepared.size()) != 0) {
    Check(prepared == bytes);
    return 0;
  }
  RunOnce(prepared, context, kStackSlots);
  RunOnce(prepared, context, 3);
  // Prepared once, never twice: a second pass refuses any buffer that holds text arrays.
  std::vector<uint8_t> again = prepared;
  if (Prepare(again.data(), again.size()) == 0) Check(again == prepared);
  // The copy's entries point into the original: freed, any read through them is caught.
  std::vector<uint8_t> moved = prepared;
  std::vector<uint8_t>().swap(prepared);
  RunOnce(moved, context, kStackSlots);
  return 0;
}
