#pragma once
// The bytecode of a compiled expression: the form every rule keeps, the virtual machine runs and
// the driver receives inside its policy data, so every byte here is fixed.
//
// Layout (all numbers little-endian, no alignment anywhere):
//
//   offset 0  u8   format version, 1
//   offset 1  u32  CRC-32 (seed 0) of the code: every byte from 7 + extra length to the end
//   offset 5  u16  length of an extra block after the header; written as 0, skipped by readers
//   then the code: instructions back to back, each an opcode byte and its operand, up to the
//   end of the buffer. Zero bytes after the last instruction are no-operations.
//
// Opcodes and their operands:
//
//   0          no operation                 -
//   1-4        unary ! ~ + -                -      (+ is never written by the compiler)
//   5-28       binary operators             -      (see Opcode below)
//   96         bool                         1 byte, 0 or 1
//   97 98 107  int8 uint8 char              1 byte
//   99 100 108 int16 uint16 wchar           2 bytes (wchar: one UTF-16 unit)
//   101 102    int32 uint32                 4 bytes
//   103 104    int64 uint64                 8 bytes
//   105 106    float double                 -      (never produced)
//   109        string                       u16 length n, n bytes, NUL
//   110        wstring                      u16 length n (units), 2n bytes, 2-byte NUL
//   111        blob                         u16 length n, n bytes
//   112 113 122  int8[] uint8[] char[]      u16 count n, n bytes
//   114 115 123  int16[] uint16[] wchar[]   u16 count n, 2n bytes
//   116 117      int32[] uint32[]           u16 count n, 4n bytes
//   118 119      int64[] uint64[]           u16 count n, 8n bytes
//   120 121      float[] double[]           -      (never produced)
//   124 125 126  string[] wstring[] blob[]  u16 count n, n 16-byte entries, the elements
//   240        and-skip                     u32 distance
//   241        or-skip                      u32 distance
//   255        call                         u16 function id, u8 argument count
//   anything else is not an opcode.
//
// An entry of a text or blob array: u16 element length (bytes, or units for wstrings, without
// terminator), 6 zero bytes, u64 offset of the element from the first byte of the buffer. The
// elements follow the entry table in entry order: strings with their NUL, wstrings with their
// 2-byte NUL, blobs bare. Preparing a buffer for a run turns these offsets into addresses.
//
// A skip's distance counts from the first of its own four operand bytes to the byte after the
// matching && or || opcode, so a taken skip leaves the left operand's bool as the result.
#include <cstdint>

namespace Z::Expr {

inline constexpr uint8_t kBytecodeVersion = 1;
inline constexpr uint64_t kBytecodeHeaderSize = 7;
inline constexpr uint64_t kBytecodeCrcOffset = 1;
inline constexpr uint64_t kBytecodeExtraOffset = 5;
inline constexpr uint64_t kTextArrayEntrySize = 16;

// Opcodes double as the type tags of values: a value's tag is the opcode of its literal.
enum Opcode : uint8_t {
  kOpNop = 0,
  kOpNot = 1,          // !
  kOpComplement = 2,   // ~
  kOpPlus = 3,         // unary +
  kOpNegate = 4,       // unary -
  kOpMultiply = 5,     // *
  kOpDivide = 6,       // /
  kOpModulo = 7,       // %
  kOpAdd = 8,          // +
  kOpSubtract = 9,     // -
  kOpEqual = 10,       // ==
  kOpNotEqual = 11,    // !=
  kOpGreater = 12,     // >
  kOpLess = 13,        // <
  kOpGreaterEqual = 14,  // >=
  kOpLessEqual = 15,   // <=
  kOpEqualNoCase = 16,     // ===
  kOpNotEqualNoCase = 17,  // !==
  kOpMatch = 18,           // ##
  kOpNotMatch = 19,        // !#
  kOpMatchNoCase = 20,     // ###
  kOpNotMatchNoCase = 21,  // !##
  kOpBitAnd = 22,      // &
  kOpBitXor = 23,      // ^
  kOpBitOr = 24,       // |
  kOpShiftLeft = 25,   // <<
  kOpShiftRight = 26,  // >>
  kOpAnd = 27,         // && and
  kOpOr = 28,          // || or

  kOpBool = 96,
  kOpInt8 = 97,
  kOpUInt8 = 98,
  kOpInt16 = 99,
  kOpUInt16 = 100,
  kOpInt32 = 101,
  kOpUInt32 = 102,
  kOpInt64 = 103,
  kOpUInt64 = 104,
  kOpFloat = 105,
  kOpDouble = 106,
  kOpChar = 107,
  kOpWChar = 108,
  kOpString = 109,
  kOpWString = 110,
  kOpBlob = 111,
  kOpInt8Array = 112,
  kOpUInt8Array = 113,
  kOpInt16Array = 114,
  kOpUInt16Array = 115,
  kOpInt32Array = 116,
  kOpUInt32Array = 117,
  kOpInt64Array = 118,
  kOpUInt64Array = 119,
  kOpFloatArray = 120,
  kOpDoubleArray = 121,
  kOpCharArray = 122,
  kOpWCharArray = 123,
  kOpStringArray = 124,
  kOpWStringArray = 125,
  kOpBlobArray = 126,

  kOpAndSkip = 240,
  kOpOrSkip = 241,
  kOpCall = 255,
};

constexpr bool IsUnaryOpcode(uint32_t op) { return op >= kOpNot && op <= kOpNegate; }
constexpr bool IsBinaryOpcode(uint32_t op) { return op >= kOpMultiply && op <= kOpOr; }
constexpr bool IsOperatorOpcode(uint32_t op) { return op >= kOpNot && op <= kOpOr; }
constexpr bool IsLiteralOpcode(uint32_t op) { return op >= kOpBool && op <= kOpBlobArray; }
constexpr bool IsSkipOpcode(uint32_t op) { return op == kOpAndSkip || op == kOpOrSkip; }
constexpr bool IsTextArrayOpcode(uint32_t op) { return op >= kOpStringArray && op <= kOpBlobArray; }
// The four opcodes that have a size but no bytes: nothing in the kit makes them.
constexpr bool IsUnwrittenOpcode(uint32_t op) {
  return op == kOpFloat || op == kOpDouble || op == kOpFloatArray || op == kOpDoubleArray;
}
constexpr bool IsKnownOpcode(uint32_t op) {
  return op == kOpNop || IsOperatorOpcode(op) || IsLiteralOpcode(op) || IsSkipOpcode(op) || op == kOpCall;
}

// Bytes of one element of a numeric or character array (112-119, 122, 123); 0 for others.
constexpr uint32_t ArrayElementWidth(uint32_t op) {
  switch (op) {
    case kOpInt8Array: case kOpUInt8Array: case kOpCharArray: return 1;
    case kOpInt16Array: case kOpUInt16Array: case kOpWCharArray: return 2;
    case kOpInt32Array: case kOpUInt32Array: return 4;
    case kOpInt64Array: case kOpUInt64Array: return 8;
    default: return 0;
  }
}

// Bytes of a scalar literal's operand (96-104, 107, 108); 0 for others.
constexpr uint32_t ScalarWidth(uint32_t op) {
  switch (op) {
    case kOpBool: case kOpInt8: case kOpUInt8: case kOpChar: return 1;
    case kOpInt16: case kOpUInt16: case kOpWChar: return 2;
    case kOpInt32: case kOpUInt32: return 4;
    case kOpInt64: case kOpUInt64: return 8;
    default: return 0;
  }
}

// Bytes a text, blob or array element of a text array takes after the entry table: strings
// carry their NUL, wstrings their 2-byte NUL, blobs nothing.
constexpr uint64_t TextElementSize(uint32_t op, uint64_t length) {
  if (op == kOpString || op == kOpStringArray) return length + 1;
  if (op == kOpWString || op == kOpWStringArray) return 2 * length + 2;
  return length;
}

// The check every keeper of bytecode makes before it trusts a buffer: at least the header,
// an extra block inside the buffer and a CRC-32 of the code equal to the stored one. 0 or 16.
uint32_t VerifyBytecode(const uint8_t* buffer, uint64_t size);

}  // namespace Z::Expr
