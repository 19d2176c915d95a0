#pragma once
// A compiled expression before it is written out: node pointers in postfix (evaluation) order,
// every node and the pointer array living in one Nano environment. The compiler, the
// array-literal parser and the function objects build programs with the tools below.
#include <cstdint>

#include "hub/NanoEnvironment.h"

namespace Z::Expr {

// One program element. The operand data of texts, blobs and arrays is stored inline, right
// behind the node, so a node is one allocation.
struct OpNode {
  uint32_t opcode;
  // By opcode: a scalar literal's value in its own width; the u16 length or count of a text,
  // blob or array; a call's id, argument count and bounds (CallValue); a skip's distance in
  // nodes to its operator; an && or || node's index of its skip node.
  uint64_t value;
  // The inline operand data (for text and blob arrays: the entry table), or null.
  const void* data;
  // Bytes of operand data: a string's include its NUL, a wstring's its 2-byte NUL.
  uint64_t dataSize;

  uint8_t* Inline() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(OpNode) % 8 == 0, "inline entry tables stay aligned");

// An entry of a text or blob array node: the same 16 bytes as in bytecode, with the element's
// address where bytecode has its offset.
struct TextArrayEntry {
  uint16_t length;
  uint8_t zero[6];
  const void* element;
};
static_assert(sizeof(TextArrayEntry) == 16, "entries have the bytecode's size");

// The value field of a call node: u16 id, u8 argument count, u8 minimum, u8 maximum.
constexpr uint64_t CallValue(uint16_t id, uint8_t count, uint8_t minimum, uint8_t maximum) {
  return uint64_t{id} | (uint64_t{count} << 16) | (uint64_t{minimum} << 24) | (uint64_t{maximum} << 32);
}
constexpr uint16_t CallId(uint64_t value) { return static_cast<uint16_t>(value); }
constexpr uint8_t CallArgumentCount(uint64_t value) { return static_cast<uint8_t>(value >> 16); }

struct Program {
  // Set by the caller before a parse; owns every node and the array.
  Nano::Environment* environment;
  OpNode** nodes;
  uint64_t count;
  uint64_t capacity;
};

// A node with dataSize bytes of inline data (not cleared) and a value of 0; null without memory.
OpNode* NewNode(Nano::Environment* environment, uint32_t opcode, uint64_t dataSize);
// A scalar literal (96-104, 107, 108); the value is cut to the type's width.
OpNode* NewScalarNode(Nano::Environment* environment, uint32_t opcode, uint64_t value);
// A string (109, length bytes), wstring (110, length units) or blob (111, length bytes) literal
// from its data; strings and wstrings get their terminator.
OpNode* NewTextNode(Nano::Environment* environment, uint32_t opcode, const void* data, uint16_t length);
void FreeNode(Nano::Environment* environment, OpNode* node);

// Appends a node: the array grows to 16 places, then doubles, new places cleared. 0, or 22 with
// the program unchanged and the node still the caller's.
uint32_t AppendNode(Program* program, OpNode* node);
// Frees the last node and clears its place.
void RemoveLastNode(Program* program);
// Frees every node and the array; the program is empty afterwards (its environment stays).
void ClearProgram(Program* program);

// A numeric or character array literal (112-119, 122, 123) with count elements copied from
// data; null for another opcode or without memory.
OpNode* MakeArrayNode(Nano::Environment* environment, uint32_t opcode, const void* data, uint16_t count);
// A string, wstring or blob array literal (124-126): the entry table and the elements copied
// in the given order (lengths in bytes, or units for wstrings); null for another opcode or
// without memory.
OpNode* MakeTextArrayNode(Nano::Environment* environment, uint32_t opcode, const void* const* elements,
                          const uint16_t* lengths, uint16_t count);

// The indexes of the root nodes of the last n values, the last value's first. 0; 3 for an empty
// program; 23 when the program's end does not hold n values that can be walked: a skip node
// inside a value, a value nested deeper than 8 levels, or too few nodes.
uint32_t LocateArguments(const Program* program, uint64_t n, uint64_t* places);

}  // namespace Z::Expr
