// Driver records are outside input: the driver's bytes reach the kit through the record check
// alone. Arbitrary bytes go to the check twice (as a received message, and as a record placed
// somewhere inside a buffer); whatever it accepts is read field by field and value by value
// through the operation view, from a block of exactly the accepted size, so that any read past
// what the check covered shows. The view bounds what it reads by its size itself, so the
// bytes are also read through it unchecked, from a block of exactly their size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/Operation.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

volatile uint64_t sink;

// Units up to the terminator, loaded one by one: wide texts need not be aligned.
uint64_t WideLength(const char16_t* text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  uint64_t n = 0;
  for (;; ++n) {
    char16_t unit;
    std::memcpy(&unit, bytes + 2 * n, 2);
    if (unit == 0) return n;
  }
}

void ReadAll(Z::QB::Operation& op) {
  uint64_t h = op.GetTimestamp() + op.GetOperationType() + op.GetTriggerEventOrLog() + op.GetOperationClassId() +
               op.GetOperationId() + op.GetProcessId() + op.GetThreadId() + op.GetActions();
  Require(op.GetProcessPath() != nullptr);
  h += WideLength(op.GetProcessPath());
  Require(std::strlen(op.GetOperationUid()) == 16);
  const size_t uid = std::strlen(op.GetProcessUid());
  Require(uid == 0 || uid == 32);

  Z::QB::OperationVerdict v{};
  for (uint64_t i = 0; i < op.GetVerdictCount(); ++i) {
    Require(op.GetVerdict(i, &v) == 0);
    h += v.ActionID + v.VerdictResult + v.VerdictResultType + v.Mode + v.ConditionID;
  }
  Require(op.GetVerdict(op.GetVerdictCount(), &v) == 16);
  for (uint64_t i = 0; i < op.GetTestVerdictCount(); ++i) {
    Require(op.GetTestVerdict(i, &v) == 0);
    h += v.ActionID + v.ConditionID;
  }
  Require(op.GetTestVerdict(op.GetTestVerdictCount(), &v) == 16);

  const uint64_t values = op.GetValueCount();
  for (uint64_t i = 0; i <= values; ++i) {
    const uint32_t type = op.ValueType(i);
    Require(type <= Z::QB::kValueBuffer);
    Require(i < values || type == Z::QB::kValueInvalid);
    h += type + op.GetValueBool(i) + op.GetValueInt8(i) + op.GetValueUInt8(i) + op.GetValueInt16(i) +
         op.GetValueUInt16(i) + op.GetValueInt32(i) + op.GetValueUInt32(i) + op.GetValueInt64(i) +
         op.GetValueUInt64(i) + op.GetValueChar(i) + op.GetValueWChar(i);
    const char* text = op.GetValueString(i);
    const uint32_t length = op.GetValueStringLength(i);
    Require(text != nullptr && text[length] == '\0' && std::strlen(text) <= length);
    const char16_t* wide = op.GetValueWString(i);
    const uint32_t wideLength = op.GetValueWStringLength(i);
    Require(wide != nullptr && WideLength(wide) <= wideLength);
    const uint8_t* buffer = op.GetValueBuffer(i);
    const uint32_t size = op.GetValueBufferSize(i);
    Require((buffer == nullptr) == (size == 0));
    for (uint32_t b = 0; b < size; ++b) h += buffer[b];
  }

  for (uint64_t i = 0; i <= op.GetFilterCount(); ++i) h += std::strlen(op.GetFilterName(i));
  const uint64_t names = uint64_t{op.GetSyncNotificationCount()} + op.GetAsyncNotificationCount();
  for (uint64_t i = 0; i <= names; ++i) h += std::strlen(op.GetNotificationName(i));
  sink = h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Unchecked: whatever the bytes say, the view reads inside them (the fixed part, when they
  // hold one, and otherwise nothing).
  if (size >= Z::QB::kDriverRecordFixedSize) {
    const std::vector<uint8_t> exact(data, data + size);
    Z::QB::Operation op(reinterpret_cast<const Z::QB::DriverRecord*>(exact.data()), exact.size());
    ReadAll(op);
  }
  // As a message: the record bounded by the bytes received.
  uint64_t recordSize = 0;
  if (Z::QB::CheckDriverRecord(data, size, &recordSize)) {
    Require(recordSize >= Z::QB::kDriverRecordFixedSize && recordSize <= size);
    const std::vector<uint8_t> exact(data, data + recordSize);
    Require(Z::QB::CheckDriverRecord(exact.data(), exact.size(), nullptr));
    Z::QB::Operation op(reinterpret_cast<const Z::QB::DriverRecord*>(exact.data()), exact.size());
    ReadAll(op);
  }
  // As a record some bytes into the buffer (the first byte says how many), no header needed.
  if (size == 0) return 0;
  const size_t distance = data[0] % 16;
  if (distance > size) return 0;
  const auto* record = reinterpret_cast<const Z::QB::DriverRecord*>(data + distance);
  if (Z::QB::ValidateDriverRecord(record, data, size)) {
    Z::QB::Operation op(record, size - distance);
    ReadAll(op);
  }
  return 0;
}
