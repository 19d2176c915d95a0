#pragma once
// One value of the expression machine: an argument or result of a function call, and a slot
// of the value stack a run works on.
//
// Data pointers of literals point into the bytecode, which has no alignment: read wide units,
// numeric array elements and text-array entries through the Load helpers below, never through
// a typed pointer.
#include <cstdint>
#include <cstring>

#include "expr/Bytecode.h"

// For the small value helpers on the machine's hot paths, which a compiler would otherwise stop
// inlining into the machine's one large function.
#define ZSDK_EXPR_INLINE [[gnu::always_inline]] inline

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

// The value stack a run is given: 1024 slots, at most 1023 values, the slot above the top
// taking each result.
inline constexpr uint64_t kStackSlots = 1024;

// int8 ... uint64 (97-104); bool, char and wchar are not integers.
ZSDK_EXPR_INLINE constexpr bool IsIntegerTag(uint32_t tag) { return tag >= kOpInt8 && tag <= kOpUInt64; }
constexpr bool IsSignedIntegerTag(uint32_t tag) {
  return tag == kOpInt8 || tag == kOpInt16 || tag == kOpInt32 || tag == kOpInt64;
}

// An integer value widened to 64 bits by its own type: signed types sign-extended, unsigned
// ones zero-extended. Only the bytes of the type's width are looked at. 0 for other tags.
inline constexpr uint8_t kWidenShift[8] = {56, 56, 48, 48, 32, 32, 0, 0};

// WidenInteger for a value known to be an integer.
ZSDK_EXPR_INLINE constexpr uint64_t WidenKnownInteger(const StackValue& v) {
  // Without branches: the value is shifted to the top of the word and back, arithmetically
  // for the signed types (the odd tags 97, 99, 101, 103).
  const uint32_t shift = kWidenShift[(v.tag - kOpInt8) & 7];
  const uint64_t top = v.value << shift;
  const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(top) >> shift);
  return (v.tag & 1) != 0 ? extended : top >> shift;
}

constexpr uint64_t WidenInteger(const StackValue& v) { return IsIntegerTag(v.tag) ? WidenKnownInteger(v) : 0; }

// A bool's truth: its value byte is not 0.
ZSDK_EXPR_INLINE constexpr bool Truth(const StackValue& v) { return static_cast<uint8_t>(v.value) != 0; }

constexpr StackValue NoValue() { return StackValue{0, 0, nullptr}; }
ZSDK_EXPR_INLINE constexpr StackValue BoolValue(bool b) { return StackValue{kOpBool, b ? 1u : 0u, nullptr}; }
ZSDK_EXPR_INLINE constexpr StackValue Int64Value(uint64_t bits) { return StackValue{kOpInt64, bits, nullptr}; }
// A scalar of the tag (96-104, 107, 108), cut to the type's width.
constexpr StackValue ScalarValue(uint32_t tag, uint64_t value) {
  const uint32_t width = ScalarWidth(tag);
  return StackValue{tag, width == 8 ? value : value & ((uint64_t{1} << (8 * width)) - 1), nullptr};
}
// A text, blob or array of the tag with its length or count and its data.
constexpr StackValue DataValue(uint32_t tag, uint16_t length, const void* data) {
  return StackValue{tag, length, data};
}

// Copies a value field by field: a whole-struct copy reads the fields as wider words than they
// were written with, which stalls on the value stack's fresh stores.
ZSDK_EXPR_INLINE void CopyValue(StackValue* to, const StackValue& from) {
  to->tag = from.tag;
  to->value = from.value;
  to->data = from.data;
}

// Element index of a numeric or character array, or unit index of a wstring, at any alignment.
template <typename T>
inline T LoadElement(const void* data, uint64_t index) {
  T element;
  std::memcpy(&element, static_cast<const uint8_t*>(data) + index * sizeof(T), sizeof(T));
  return element;
}

// Text and blob arrays (tags 124-126) point at entries of one of two layouts: the bytecode's
// 16-byte {u16 length, 6 bytes, u64 address}, or the property collection's packed 10-byte
// {u16 length, pointer} (values/PropTypes.h, View). A value of the second kind carries this bit
// in its value field above the u16 count, so that every reader steps through the entries it
// really has. Read counts with ArrayCount and entries with LoadTextElement.
inline constexpr uint64_t kPackedViewEntries = uint64_t{1} << 32;
inline constexpr uint64_t kPackedViewEntrySize = 10;

// The u16 length or count of a text, blob or array value.
constexpr uint16_t ArrayCount(const StackValue& v) { return static_cast<uint16_t>(v.value); }

// One entry of a text or blob array: the element's length and address.
struct TextElement {
  uint16_t length;  // bytes, or units for wstrings, without the terminator
  const void* data;
};

inline TextElement LoadTextElement(const StackValue& array, uint64_t index) {
  const bool packed = (array.value & kPackedViewEntries) != 0;
  const uint8_t* entry =
      static_cast<const uint8_t*>(array.data) + index * (packed ? kPackedViewEntrySize : kTextArrayEntrySize);
  uint16_t length;
  std::memcpy(&length, entry, sizeof length);
  if (packed) {
    const void* pointer;
    std::memcpy(&pointer, entry + 2, sizeof pointer);
    return TextElement{length, pointer};
  }
  uint64_t address;
  std::memcpy(&address, entry + 8, sizeof address);
  return TextElement{length, reinterpret_cast<const void*>(static_cast<uintptr_t>(address))};
}

}  // namespace Z::Expr
