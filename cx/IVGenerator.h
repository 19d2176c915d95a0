#pragma once
#include <cstdint>

namespace CX::Crypt {

// The process-wide source of the initialisation vectors of enciphered streams: one TinyMT64
// generator, made and seeded from the system's random source on first use, freed at exit.
// Draws are serialised, so output filters may be made on any number of threads at once.
class IVGenerator {
 public:
  static constexpr uint64_t kIVSize = 16;

  // Two 64-bit outputs, each least significant byte first.
  static void Draw(uint8_t* iv);
};

}  // namespace CX::Crypt
