// The kit's CRC-32 beside zlib's crc32 over the same buffers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "cx/CRC32.h"

namespace {

// Pseudo-random bytes, so that the tables are reached all over.
std::vector<uint8_t> Buffer(size_t length) {
  std::vector<uint8_t> bytes(length);
  // The xorshift state must not start at zero, since zero only yields zero again; the fixed start
  // gives both benchmarks the same bytes for a given length.
  uint32_t x = 0x2545F491u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

void BM_KitCRC32(benchmark::State& state) {
  const auto bytes = Buffer(static_cast<size_t>(state.range(0)));
  uint32_t c = 0;
  for (auto _ : state) {
    // Each result seeds the next call, so no pass can be dropped or moved out of the loop.
    c = Z::Util::CRC32(bytes.data(), bytes.size(), c);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCRC32(benchmark::State& state) {
  const auto bytes = Buffer(static_cast<size_t>(state.range(0)));
  uLong c = 0;
  for (auto _ : state) {
    c = crc32(c, bytes.data(), static_cast<uInt>(bytes.size()));
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both sides take the same lengths, 4 << 10 = 4096 and 1 << 20 = 1048576 bytes, so their rates
// compare pairwise.
BENCHMARK(BM_KitCRC32)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_ZlibCRC32)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
