#pragma once
#include "cx/IInputStream.h"
#include "cx/IOutputStream.h"
#include "cx/Result.h"

namespace CX::IO {

// Copies everything the input stream still holds into the output stream, 8192 bytes at a time.
// The output stream is not flushed. 11 "Failed to write all bytes" when it takes fewer bytes
// than were read.
Result Copy(IInputStream& input, IOutputStream& output);

}  // namespace CX::IO
