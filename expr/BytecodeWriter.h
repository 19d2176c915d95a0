#pragma once
// Measures and writes a program as bytecode (format in expr/Bytecode.h). Callers size first,
// allocate exactly that many bytes, write, then check the header and CRC before keeping it.
#include <cstdint>

#include "expr/Program.h"

namespace Z::Expr {

// The bytecode size of a program: 7 plus each node's instruction. 0; 16 for a node whose opcode
// is not in the table (the size is then not written). The reserved word is unused (pass 0).
uint32_t GetBytecodeSize(const Program* program, uint64_t reserved, uint64_t* size);

// Writes the program into buffer, which is zeroed first; the CRC covers the code to the end of
// the given size. 0; 10 when the buffer is too small (nothing is written past size); 16 for an
// unknown opcode, a skip whose operator lies beyond the program or is not its && or ||, or a
// skip distance that does not fit in 32 bits. On failure the buffer must not be used. The
// reserved arguments are unused. The value fields of && and || nodes are used for notes.
uint32_t Compile(const void* reserved, Program* program, uint64_t reservedWord, uint8_t* buffer, uint64_t size);

}  // namespace Z::Expr
