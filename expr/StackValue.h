#pragma once
// One value of the expression machine: an argument or result of a function call, and a slot
// of the value stack a run works on.
#include <cstdint>

namespace Z::Expr {

struct StackValue {
  // The literal opcode of the value's type (96 bool ... 126 blob[]); 0 for no value.
  uint32_t tag;
  // A scalar in its own width, or the length or count (u16) of a text, blob or array.
  uint64_t value;
  // Texts, blobs and arrays: their first byte, unit or entry. Never owned by the value.
  const void* data;
};
static_assert(sizeof(StackValue) == 24, "a run keeps 1024 of these on its thread's stack");

}  // namespace Z::Expr
