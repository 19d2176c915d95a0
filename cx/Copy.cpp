#include "cx/Copy.h"

#include <cstdint>

namespace CX::IO {

// Moves the input's remaining bytes through a stack buffer until the input is at its end.
Result Copy(IInputStream& input, IOutputStream& output) {
  constexpr uint64_t kStep = 8192;
  uint8_t buffer[kStep];
  if (input.IsEOF()) return Result::Ok();
  for (;;) {
    uint64_t read = 0;
    Result r = input.Read(buffer, kStep, read);
    if (!r.IsOk() && r.code != 4) return r;
    if (read > 0) {
      uint64_t written = 0;
      r = output.Write(buffer, read, written);
      if (!r.IsOk()) return r;
      if (written != read) return Result::Text(11, "Failed to write all bytes");
    }
    // A stream that ends without admitting it in IsEOF must not keep the copy spinning.
    if (input.IsEOF() || (r.code == 4 && read == 0)) return Result::Ok();
  }
}

}  // namespace CX::IO
