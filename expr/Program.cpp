/*
 * Allocates, stores and walks the nodes of a postfix program. A maker builds a node and AppendNode
 * hands it to the program, which from then on frees it through RemoveLastNode or ClearProgram.
 * LocateArguments reads the array from its end, since a root follows its operands, and uses
 * StepOver to get from one argument to the one before it. Nodes and array must come from the
 * program's own environment, because they are freed there.
 */
#include "expr/Program.h"

#include <cstring>

#include "expr/Bytecode.h"

namespace Z::Expr {
namespace {

constexpr uint64_t kFirstCapacity = 16;
constexpr uint32_t kMaxNesting = 8;

// A 64-bit shift of a 64-bit number is undefined, so width 8 takes all ones directly; width 2
// gives 0xFFFF.
uint64_t WidthMask(uint32_t width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

// Steps over the value whose root is at index and answers the index just before it (-1 past
// the first node); false when the value cannot be walked.
bool StepOver(const Program* program, int64_t index, uint32_t level, int64_t* before) {
  // An index of -1 means the operands ran out. The level bound also limits the recursion: the
  // outermost root is level 1, its operands level 2.
  if (index < 0 || level > kMaxNesting) return false;
  const OpNode* node = program->nodes[index];
  const uint32_t op = node->opcode;
  uint64_t operands = 0;
  if (IsLiteralOpcode(op)) {
    operands = 0;
  } else if (IsUnaryOpcode(op)) {
    operands = 1;
  } else if (IsBinaryOpcode(op)) {
    operands = 2;
  } else if (op == kOpCall) {
    operands = CallArgumentCount(node->value);
  } else {
    // Skip nodes end here, so a value holding && or || cannot be stepped over.
    return false;
  }
  int64_t at = index - 1;
  // The last operand lies nearest the root: with 1, 2, + at indexes 0 to 2, the walk goes from 2
  // to 1 to 0 and answers -1.
  for (uint64_t i = 0; i < operands; ++i) {
    if (!StepOver(program, at, level + 1, &at)) return false;
  }
  *before = at;
  return true;
}

bool IsValueRoot(uint32_t op) { return IsOperatorOpcode(op) || IsLiteralOpcode(op) || op == kOpCall; }

}  // namespace

OpNode* NewNode(Nano::Environment* environment, uint32_t opcode, uint64_t dataSize) {
  // Without this the sum could wrap and yield a block smaller than the node.
  if (dataSize > UINT64_MAX - sizeof(OpNode)) return nullptr;
  auto* node = static_cast<OpNode*>(Nano::Alloc(environment, sizeof(OpNode) + dataSize));
  if (node == nullptr) return nullptr;
  node->opcode = opcode;
  node->value = 0;
  node->data = dataSize > 0 ? node->Inline() : nullptr;
  node->dataSize = dataSize;
  return node;
}

OpNode* NewScalarNode(Nano::Environment* environment, uint32_t opcode, uint64_t value) {
  OpNode* node = NewNode(environment, opcode, 0);
  if (node != nullptr) node->value = value & WidthMask(ScalarWidth(opcode));
  return node;
}

OpNode* NewTextNode(Nano::Environment* environment, uint32_t opcode, const void* data, uint16_t length) {
  const uint64_t size = TextElementSize(opcode, length);
  // The value counts units but the copy needs bytes: a wstring of 3 units copies 6, and its 2-byte
  // terminator makes the size 8.
  const uint64_t bytes = opcode == kOpWString ? 2 * uint64_t{length} : length;
  OpNode* node = NewNode(environment, opcode, size);
  if (node == nullptr) return nullptr;
  node->value = length;
  if (bytes > 0) std::memcpy(node->Inline(), data, bytes);
  if (size > bytes) std::memset(node->Inline() + bytes, 0, size - bytes);
  return node;
}

void FreeNode(Nano::Environment* environment, OpNode* node) { Nano::Free(environment, node); }

uint32_t AppendNode(Program* program, OpNode* node) {
  if (program->count == program->capacity) {
    const uint64_t capacity = program->capacity == 0 ? kFirstCapacity : 2 * program->capacity;
    if (capacity > UINT64_MAX / sizeof(OpNode*)) return 22;
    auto* grown = static_cast<OpNode**>(
        Nano::Realloc(program->environment, program->nodes, capacity * sizeof(OpNode*)));
    // The program keeps its old array and capacity until growth has succeeded.
    if (grown == nullptr) return 22;
    std::memset(grown + program->capacity, 0, (capacity - program->capacity) * sizeof(OpNode*));
    program->nodes = grown;
    program->capacity = capacity;
  }
  program->nodes[program->count++] = node;
  return 0;
}

void RemoveLastNode(Program* program) {
  if (program->count == 0) return;
  --program->count;
  FreeNode(program->environment, program->nodes[program->count]);
  program->nodes[program->count] = nullptr;
}

void ClearProgram(Program* program) {
  for (uint64_t i = 0; i < program->count; ++i) FreeNode(program->environment, program->nodes[i]);
  Nano::Free(program->environment, program->nodes);
  program->nodes = nullptr;
  program->count = 0;
  program->capacity = 0;
}

OpNode* MakeArrayNode(Nano::Environment* environment, uint32_t opcode, const void* data, uint16_t count) {
  const uint32_t width = ArrayElementWidth(opcode);
  if (width == 0) return nullptr;
  const uint64_t size = uint64_t{width} * count;
  OpNode* node = NewNode(environment, opcode, size);
  if (node == nullptr) return nullptr;
  node->value = count;
  if (size > 0) std::memcpy(node->Inline(), data, size);
  return node;
}

OpNode* MakeTextArrayNode(Nano::Environment* environment, uint32_t opcode, const void* const* elements,
                          const uint16_t* lengths, uint16_t count) {
  if (!IsTextArrayOpcode(opcode)) return nullptr;
  // The entry table comes first, where it is aligned, and the elements follow it without gaps.
  uint64_t size = kTextArrayEntrySize * count;
  for (uint16_t i = 0; i < count; ++i) size += TextElementSize(opcode, lengths[i]);
  OpNode* node = NewNode(environment, opcode, size);
  if (node == nullptr) return nullptr;
  node->value = count;
  auto* entries = reinterpret_cast<TextArrayEntry*>(node->Inline());
  uint8_t* at = node->Inline() + kTextArrayEntrySize * count;
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t bytes = opcode == kOpWStringArray ? 2 * uint64_t{lengths[i]} : lengths[i];
    const uint64_t stored = TextElementSize(opcode, lengths[i]);
    entries[i].length = lengths[i];
    std::memset(entries[i].zero, 0, sizeof entries[i].zero);
    // The address points into this same allocation, so the caller's element buffers may go once
    // the node is built.
    entries[i].element = at;
    if (bytes > 0) std::memcpy(at, elements[i], bytes);
    if (stored > bytes) std::memset(at + bytes, 0, stored - bytes);
    at += stored;
  }
  return node;
}

uint32_t LocateArguments(const Program* program, uint64_t n, uint64_t* places) {
  if (program->count == 0) return 3;
  int64_t at = static_cast<int64_t>(program->count) - 1;
  for (uint64_t recorded = 0; recorded < n; ++recorded) {
    if (at < 0 || !IsValueRoot(program->nodes[at]->opcode)) return 23;
    places[recorded] = static_cast<uint64_t>(at);
    // The last value located is not stepped over, so its inside stays unchecked. For "a", 1, 2, +
    // and n = 2 the places are 3 and 0: the sum is walked, the text only recorded.
    if (recorded + 1 == n) break;
    if (!StepOver(program, at, 1, &at)) return 23;
  }
  return 0;
}

}  // namespace Z::Expr
