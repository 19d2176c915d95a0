#include "expr/OperationFunction.h"

#include <cstddef>

#include "hub/DriverRecord.h"

namespace Z::Expr {
namespace {

constexpr char kEmptyText[1] = {0};
constexpr char16_t kEmptyWideText[1] = {0};

// Bit n of the mask for an integer literal index n below 64.
void MarkIndex(UsageRecord* usage, const OpNode* index) {
  if (usage == nullptr || !IsIntegerTag(index->opcode)) return;
  const StackValue literal{index->opcode, index->value, nullptr};
  const uint64_t n = WidenKnownInteger(literal);
  if (IsSignedIntegerTag(literal.tag) && static_cast<int64_t>(n) < 0) return;
  if (n < 64) usage->valueMask |= uint64_t{1} << n;
}

// An integer index as an unsigned number; a negative one and any other value lie past the end.
uint64_t IndexOf(const StackValue& v) {
  if (!IsIntegerTag(v.tag)) return UINT64_MAX;
  const uint64_t n = WidenKnownInteger(v);
  return IsSignedIntegerTag(v.tag) && static_cast<int64_t>(n) < 0 ? UINT64_MAX : n;
}

// The counted block a text or byte-string item reaches, as {length, data}; an absent or empty
// block, or one that does not lie inside the record, has length 0 and no data.
struct Block {
  uint32_t length;
  const uint8_t* data;
};
Block BlockOf(const QB::RecordBounds& record, const uint8_t* item) {
  const QB::CheckedArray block = record.ValueArray(item);
  return {block.count, block.elements};
}

// The values of a record, within its bounds.
QB::CheckedArray Values(const QB::RecordBounds& record) {
  return record.FieldArray(offsetof(QB::DriverRecord, Values), sizeof(QB::RecordValue), false);
}

// The value at the index in its stack form; false when the record has none there or its type
// has no stack form.
bool ReadValue(const QB::RecordBounds& record, uint64_t index, StackValue* out) {
  const QB::CheckedArray values = Values(record);
  if (index >= values.count) return false;
  const uint8_t* item = values.elements + index * sizeof(QB::RecordValue);
  const uint8_t type = item[offsetof(QB::RecordValue, Type)];
  const uint64_t bits = QB::LoadField<uint64_t>(item + offsetof(QB::RecordValue, Value));
  switch (type) {
    case QB::kTypeBool: case QB::kTypeInt8: case QB::kTypeUInt8: case QB::kTypeInt16: case QB::kTypeUInt16:
    case QB::kTypeInt32: case QB::kTypeUInt32: case QB::kTypeInt64: case QB::kTypeUInt64:
      *out = ScalarValue(kOpBool + (type - QB::kTypeBool), bits);
      return true;
    case QB::kTypeChar: *out = ScalarValue(kOpChar, bits); return true;
    case QB::kTypeWChar: *out = ScalarValue(kOpWChar, bits); return true;
    case QB::kTypeString: {
      const Block b = BlockOf(record, item);
      const void* data = b.data != nullptr ? static_cast<const void*>(b.data) : kEmptyText;
      *out = DataValue(kOpString, static_cast<uint16_t>(b.length), data);
      return true;
    }
    case QB::kTypeWString: {
      const Block b = BlockOf(record, item);
      const void* data = b.data != nullptr ? static_cast<const void*>(b.data) : kEmptyWideText;
      *out = DataValue(kOpWString, static_cast<uint16_t>(b.length), data);
      return true;
    }
    case QB::kTypeUInt8Array: {
      const Block b = BlockOf(record, item);
      *out = DataValue(kOpBlob, static_cast<uint16_t>(b.length), b.data);
      return true;
    }
    default: return false;
  }
}

// The defaults "oprval" hands back: scalars, texts, wide texts, blobs (the form of a byte-string
// value, and the only byte-string literal a rule can write) and uint8 arrays.
bool IsDefaultTag(uint32_t tag) {
  return (tag >= kOpBool && tag <= kOpUInt64) || (tag >= kOpChar && tag <= kOpBlob) || tag == kOpUInt8Array;
}

}  // namespace

uint32_t OperationFunction::Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                                    uint8_t* maxArguments) {
  return ResolveName(FunctionNames(kFnOperationValueCount, kFnOperationValueUsid), name, id, minArguments,
                     maxArguments);
}

uint32_t OperationFunction::CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) {
  auto* usage = reinterpret_cast<UsageRecord*>(static_cast<uintptr_t>(context));
  switch (id) {
    case kFnOperationValueCount:
      if (argumentCount != 0) return 16;
      return AppendCall(program, kFnOperationValueCount, 0, 0, 0);
    case kFnOperationValue: {
      if (argumentCount < 1 || argumentCount > 2 || argumentCount > program->count) return 16;
      uint64_t places[2] = {0, 0};
      if (const uint32_t located = LocateArguments(program, argumentCount, places)) return located;
      MarkIndex(usage, program->nodes[places[argumentCount - 1]]);
      return AppendCall(program, kFnOperationValue, argumentCount, argumentCount, argumentCount);
    }
    case kFnOperationValuePath:
    case kFnOperationValueExt:
    case kFnOperationValueUsid: {
      if (argumentCount != 1 || program->count == 0) return 16;
      MarkIndex(usage, program->nodes[program->count - 1]);
      if (const uint32_t appended = AppendCall(program, kFnOperationValue, 1, 1, 1)) return appended;
      if (usage != nullptr) {
        usage->flags |= id == kFnOperationValuePath ? kUsesPath : id == kFnOperationValueExt ? kUsesExtension
                                                                                            : kUsesUserSid;
      }
      return 0;
    }
    default: return 2;
  }
}

uint32_t OperationFunction::Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack,
                                 uint64_t depth, StackValue* result) {
  const auto* record = reinterpret_cast<const QB::RecordBounds*>(static_cast<uintptr_t>(context));
  if (id == kFnOperationValueCount) {
    if (argumentCount == 0 && record != nullptr) {
      *result = ScalarValue(kOpUInt64, Values(*record).count);
      return 0;
    }
  } else if (id == kFnOperationValue) {
    if (argumentCount >= 1 && argumentCount <= 2 && argumentCount <= depth) {
      const StackValue* arguments = CallArguments(stack, depth, argumentCount);
      if (record != nullptr && ReadValue(*record, IndexOf(arguments[0]), result)) return 0;
      if (argumentCount == 2 && IsDefaultTag(arguments[1].tag)) {
        CopyValue(result, arguments[1]);
        return 0;
      }
    }
  } else {
    return 2;
  }
  *result = ScalarValue(kOpInt32, 0);
  return 16;
}

}  // namespace Z::Expr
