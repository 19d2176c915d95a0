/*
 * Turns a program's nodes, in their order, into one flat run of instructions behind the header.
 * One sizing routine serves both the measuring call and the room check before each instruction, so
 * the two agree on lengths. Skips point forward to an operator not yet written: the skip leaves
 * the offset of its operand in that operator's value, and the operator, once written, patches the
 * byte distance back in. The checksum comes last because such patches change bytes already
 * written.
 */
#include "expr/BytecodeWriter.h"

#include <cstring>

#include "cx/CRC32.h"
#include "expr/Bytecode.h"

namespace Z::Expr {
namespace {

// An && or || node whose skip has been written carries the offset of the skip's operand here,
// with this bit set so that it is never taken for the compiler's skip index.
constexpr uint64_t kNoted = uint64_t{1} << 63;

// Bytes of one node's instruction; false for an opcode outside the table.
bool InstructionSize(const OpNode* node, uint64_t* size) {
  const uint32_t op = node->opcode;
  if (op == kOpNop) {
    *size = 0;
  } else if (IsOperatorOpcode(op) || IsUnwrittenOpcode(op)) {
    *size = 1;
  } else if (IsSkipOpcode(op)) {
    *size = 5;
  } else if (op == kOpCall) {
    *size = 4;
  } else if (ScalarWidth(op) != 0) {
    *size = 1 + ScalarWidth(op);
  } else if (op == kOpString || op == kOpWString || op == kOpBlob) {
    *size = 3 + TextElementSize(op, static_cast<uint16_t>(node->value));
  } else if (ArrayElementWidth(op) != 0) {
    *size = 3 + uint64_t{ArrayElementWidth(op)} * static_cast<uint16_t>(node->value);
  } else if (IsTextArrayOpcode(op)) {
    // The count is the low 16 bits of the node's value. Each element costs a table entry plus its
    // own bytes: strings of 3 and 5 bytes take 3 + 32 + 4 + 6 = 45.
    const uint16_t count = static_cast<uint16_t>(node->value);
    const auto* entries = static_cast<const TextArrayEntry*>(node->data);
    uint64_t total = 3 + kTextArrayEntrySize * count;
    for (uint16_t i = 0; i < count; ++i) total += TextElementSize(op, entries[i].length);
    *size = total;
  } else {
    return false;
  }
  return true;
}

// Fills the buffer front to back; every instruction's room is checked before its first byte.
class Writer {
 public:
  Writer(uint8_t* buffer, uint64_t size) : buffer_(buffer), size_(size), at_(kBytecodeHeaderSize) {}

  uint64_t Offset() const { return at_; }
  // The offset starts at the header's size and moves only over room already checked, so the
  // subtraction cannot wrap as long as the buffer holds at least the header.
  bool Fits(uint64_t bytes) const { return bytes <= size_ - at_; }
  void U8(uint8_t value) { buffer_[at_++] = value; }
  void Number(uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) U8(static_cast<uint8_t>(value >> (8 * i)));
  }
  void Bytes(const void* data, uint64_t count) {
    // memcpy must not be given a null pointer even for zero bytes, so an empty operand leaves
    // before its data is used.
    if (count == 0) return;
    std::memcpy(buffer_ + at_, data, count);
    at_ += count;
  }
  void PatchU32(uint64_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) buffer_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

 private:
  uint8_t* buffer_;
  uint64_t size_;
  uint64_t at_;
};

void WriteTextArray(Writer& out, const OpNode* node) {
  const uint32_t op = node->opcode;
  const uint16_t count = static_cast<uint16_t>(node->value);
  const auto* entries = static_cast<const TextArrayEntry*>(node->data);
  out.Number(count, 2);
  // Offsets count from the start of the buffer, header included. For an array of two as the first
  // instruction the table starts at 10, so the first element lies at 10 + 32 = 42.
  uint64_t element = out.Offset() + kTextArrayEntrySize * count;
  for (uint16_t i = 0; i < count; ++i) {
    out.Number(entries[i].length, 2);
    out.Number(0, 6);
    out.Number(element, 8);
    element += TextElementSize(op, entries[i].length);
  }
  // The order must be that of the table, or the offsets just written would point at the wrong
  // elements. Terminators are copied along with the text, so each string or wstring element must
  // have its own in memory.
  for (uint16_t i = 0; i < count; ++i) out.Bytes(entries[i].element, TextElementSize(op, entries[i].length));
}

// Writes the skip at index and notes its operand's offset in its operator.
bool WriteSkip(Writer& out, Program* program, uint64_t index) {
  const OpNode* skip = program->nodes[index];
  const uint64_t distance = static_cast<uint32_t>(skip->value);
  // Here the distance counts nodes, not bytes. At index 2 of 6 nodes the largest one allowed is 3,
  // which reaches the last node; a distance of 0 finds the skip itself and fails the opcode test
  // below.
  if (distance >= program->count - index) return false;
  OpNode* target = program->nodes[index + distance];
  if (target->opcode != (skip->opcode == kOpAndSkip ? kOpAnd : kOpOr)) return false;
  out.U8(static_cast<uint8_t>(skip->opcode));
  // The opcode byte is already out, so the noted offset is that of the operand's first byte. The
  // node distance written next only holds the four bytes until the operator replaces it.
  target->value = kNoted | out.Offset();
  out.Number(distance, 4);
  return true;
}

// Writes the operator and, when its skip was written, the skip's byte distance to it.
bool WriteShortCircuit(Writer& out, OpNode* node) {
  out.U8(static_cast<uint8_t>(node->opcode));
  // Without the mark no skip was written for this operator, so its value is not an offset and
  // there is nothing to patch.
  if ((node->value & kNoted) == 0) return true;
  const uint64_t operand = node->value & ~kNoted;
  // The offset is now just behind the operator: an operand at 20 and an operator byte at 30 give
  // 31 - 20 = 11.
  const uint64_t distance = out.Offset() - operand;
  if (distance > UINT32_MAX) return false;
  out.PatchU32(operand, static_cast<uint32_t>(distance));
  // Drops the note so that writing the same program again does not find an offset from this
  // buffer.
  node->value = 0;
  return true;
}

}  // namespace

uint32_t GetBytecodeSize(const Program* program, uint64_t, uint64_t* size) {
  uint64_t total = kBytecodeHeaderSize;
  for (uint64_t i = 0; i < program->count; ++i) {
    uint64_t bytes = 0;
    if (!InstructionSize(program->nodes[i], &bytes)) return 16;
    total += bytes;
  }
  *size = total;
  return 0;
}

uint32_t Compile(const void*, Program* program, uint64_t, uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr || size < kBytecodeHeaderSize) {
    if (buffer != nullptr && size > 0) std::memset(buffer, 0, size);
    return 10;
  }
  // The zeros also serve as the empty extra block's length and turn any room left at the end into
  // no-operations.
  std::memset(buffer, 0, size);
  buffer[0] = kBytecodeVersion;
  Writer out(buffer, size);
  for (uint64_t i = 0; i < program->count; ++i) {
    OpNode* node = program->nodes[i];
    const uint32_t op = node->opcode;
    uint64_t bytes = 0;
    if (!InstructionSize(node, &bytes)) return 16;
    if (!out.Fits(bytes)) return 10;
    // A float or double node was measured as one byte but writes none, so each one leaves a zero
    // byte more at the end of a buffer of the measured size.
    if (op == kOpNop || IsUnwrittenOpcode(op)) continue;
    if (op == kOpAnd || op == kOpOr) {
      if (!WriteShortCircuit(out, node)) return 16;
    } else if (IsOperatorOpcode(op)) {
      out.U8(static_cast<uint8_t>(op));
    } else if (IsSkipOpcode(op)) {
      if (!WriteSkip(out, program, i)) return 16;
    } else if (op == kOpCall) {
      out.U8(kOpCall);
      out.Number(CallId(node->value), 2);
      out.U8(CallArgumentCount(node->value));
    } else if (ScalarWidth(op) != 0) {
      out.U8(static_cast<uint8_t>(op));
      out.Number(node->value, ScalarWidth(op));
    } else if (IsTextArrayOpcode(op)) {
      out.U8(static_cast<uint8_t>(op));
      WriteTextArray(out, node);
    } else {
      // Texts, blobs and numeric arrays: the count, then the inline data as it stands.
      out.U8(static_cast<uint8_t>(op));
      out.Number(static_cast<uint16_t>(node->value), 2);
      out.Bytes(node->data, bytes - 3);
    }
  }
  // The extra block is empty, so the code starts right behind the header. The sum runs to the end
  // of the buffer, zero tail included, so a later check must be given the same size.
  const uint32_t crc = Util::CRC32(buffer + kBytecodeHeaderSize, size - kBytecodeHeaderSize, 0);
  out.PatchU32(kBytecodeCrcOffset, crc);
  return 0;
}

}  // namespace Z::Expr
