#include "cx/IVGenerator.h"

#include "cx/Lock.h"
#include "cx/TinyMT64.h"
#include "platform/Random.h"
#include "platform/Time.h"

namespace CX::Crypt {
namespace {

// Any fixed parameter set serves, since every IV travels in its stream's header.
constexpr uint32_t kMat1 = 0xFA051F40;
constexpr uint32_t kMat2 = 0xFFD0FFF4;
constexpr uint64_t kTmat = 0x58D02FFEFFBFFFBCull;

struct SharedGenerator {
  SharedGenerator();

  Sys::Lock lock;
  TinyMT64 generator{kMat1, kMat2, kTmat};
};

// The system's random source; should it fail, the clock and the state's address still give
// each process its own sequence.
SharedGenerator::SharedGenerator() {
  uint8_t bytes[8] = {};
  uint64_t seed = 0;
  if (Platform::NtSuccess(Platform::BCryptGenRandom(nullptr, bytes, sizeof(bytes), Platform::kBCryptUseSystemPreferredRng))) {
    for (int i = 7; i >= 0; --i) seed = seed << 8 | bytes[i];
  } else {
    Platform::FILETIME now;
    Platform::GetSystemTimeAsFileTime(&now);
    const uint64_t address = reinterpret_cast<uintptr_t>(&generator);
    seed = Platform::FileTimeValue(now) ^ (address << 32 | address >> 32);
  }
  generator.Init(seed);
}

// Made once, however many threads ask first.
SharedGenerator& Shared() {
  static SharedGenerator shared;
  return shared;
}

void PutU64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Both outputs under the lock, so that concurrent draws never share or tear a state.
void IVGenerator::Draw(uint8_t* iv) {
  SharedGenerator& shared = Shared();
  uint64_t first = 0;
  uint64_t second = 0;
  {
    Sys::LockScope guard(&shared.lock);
    first = shared.generator.Next();
    second = shared.generator.Next();
  }
  PutU64(iv, first);
  PutU64(iv + 8, second);
}

}  // namespace CX::Crypt
