/*
 * Accepts a buffer of bytecode only if its extra block lies inside it and the checksum over
 * everything behind that block matches the stored one.
 */
#include "expr/Bytecode.h"

#include "cx/CRC32.h"

namespace Z::Expr {

uint32_t VerifyBytecode(const uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr || size < kBytecodeHeaderSize) return 16;
  const uint64_t extra = buffer[kBytecodeExtraOffset] | (uint64_t{buffer[kBytecodeExtraOffset + 1]} << 8);
  const uint64_t code = kBytecodeHeaderSize + extra;
  if (code > size) return 16;
  uint32_t stored = 0;
  // Goes from the top byte down, so stored bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) stored = (stored << 8) | buffer[kBytecodeCrcOffset + i];
  return Util::CRC32(buffer + code, size - code, 0) == stored ? 0 : 16;
}

}  // namespace Z::Expr
