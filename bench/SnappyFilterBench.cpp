// The Snappy stream filters beside the raw Snappy calls on the same 64 KiB chunks of rule-image
// like text, then whole filtered streams (records, buffering, copy) beside a bare loop of raw
// calls over the same chunks.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cx/Copy.h"
#include "cx/DynMemPool.h"
#include "cx/FilteredInputStream.h"
#include "cx/FilteredOutputStream.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SnappyInputFilter.h"
#include "cx/SnappyOutputFilter.h"

namespace {

// Both sizes must stay in step with every buffer below: 16 chunks of 65536 bytes make 1,048,576
// bytes of plain text, all of it full chunks, so no benchmark handles a short last one.
constexpr size_t kChunk = 65536;
constexpr size_t kChunks = 16;

// Policy-like JSON with varying names and numbers: compresses to roughly a quarter.
const std::string& Plain() {
  // Built once, on the first call, and shared by all benchmarks. The fixed seed gives the same
  // text on every run, which keeps results comparable.
  static const std::string text = [] {
    std::string out;
    uint32_t x = 12345;
    while (out.size() < kChunk * kChunks) {
      // Unsigned arithmetic wraps modulo 2^32, which is well defined. Multiplier and increment are
      // both odd, so the lowest bit of x flips at each step: 12345 is odd, the first record gets
      // an even x and "test", the second "production", and so on.
      x = x * 1103515245u + 12345u;
      out += "{\"name\":\"rule_" + std::to_string(x % 5000) + "\",\"priority\":" + std::to_string(x % 100) +
             ",\"mode\":\"" + (x & 1 ? "production" : "test") + "\",\"process_match\":{\"expr\":\"Image.Path ~ '" +
             std::to_string(x) + "\\\\*.exe'\"}},";
    }
    // The loop stops only after reaching the target size, so the last record usually overshoots;
    // the cut may fall inside it. That is harmless, as the text is only compressed and never
    // parsed.
    out.resize(kChunk * kChunks);
    return out;
  }();
  return text;
}

// The raw block of every chunk.
const std::vector<std::string>& Blocks() {
  static const std::vector<std::string> blocks = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < kChunks; ++i) {
      std::string block;
      // Each chunk is compressed on its own, with no reference to its neighbours, so any block can
      // be decoded alone.
      snappy::Compress(Plain().data() + i * kChunk, kChunk, &block);
      out.push_back(std::move(block));
    }
    return out;
  }();
  return blocks;
}

void SetBytes(benchmark::State& state) {
  // Counts plain bytes, 1 MiB per iteration, for decompression too, so the rates of all eight
  // benchmarks share one unit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunks));
}

void BM_Compress_Kit(benchmark::State& state) {
  // One filter serves all iterations, so its construction is not timed.
  CX::Archive::SnappyOutputFilter filter;
  const auto* plain = reinterpret_cast<const uint8_t*>(Plain().data());
  for (auto _ : state) {
    for (size_t i = 0; i < kChunks; ++i) {
      const uint8_t* out = nullptr;
      uint64_t length = 0;
      filter.Filter(plain + i * kChunk, kChunk, out, length);
      benchmark::DoNotOptimize(length);
    }
  }
  SetBytes(state);
}

void BM_Compress_Raw(benchmark::State& state) {
  // RawCompress does no bounds check on its output, so the buffer needs the worst-case length,
  // which exceeds kChunk.
  std::vector<char> out(snappy::MaxCompressedLength(kChunk));
  for (auto _ : state) {
    for (size_t i = 0; i < kChunks; ++i) {
      size_t length = 0;
      snappy::RawCompress(Plain().data() + i * kChunk, kChunk, out.data(), &length);
      benchmark::DoNotOptimize(length);
    }
  }
  SetBytes(state);
}

void BM_Uncompress_Kit(benchmark::State& state) {
  CX::Archive::SnappyInputFilter filter;
  for (auto _ : state) {
    for (const std::string& block : Blocks()) {
      const uint8_t* out = nullptr;
      uint64_t length = 0;
      // The plain length is passed beside the block; kChunk is right for each one because Blocks()
      // compresses full chunks only.
      filter.Filter(reinterpret_cast<const uint8_t*>(block.data()), block.size(), kChunk, out, length);
      benchmark::DoNotOptimize(out);
    }
  }
  SetBytes(state);
}

void BM_Uncompress_Raw(benchmark::State& state) {
  std::vector<char> out(kChunk);
  for (auto _ : state) {
    for (const std::string& block : Blocks()) {
      size_t length = 0;
      // The result does not size the buffer, which already holds a full chunk; the call adds the
      // length read to the timed work.
      snappy::GetUncompressedLength(block.data(), block.size(), &length);
      benchmark::DoNotOptimize(snappy::RawUncompress(block.data(), block.size(), out.data()));
    }
  }
  SetBytes(state);
}

// A whole stream: 1 MiB written through a Snappy filtered stream into a reused pool.
void BM_StreamWrite_Kit(benchmark::State& state) {
  CX::Util::DynMemPool pool;
  for (auto _ : state) {
    pool.Resize(0);
    CX::IO::MemOutputStream sink(pool);
    // The stream owns its filter but gets only a pointer to sink, which is declared first and so
    // is destroyed after it.
    CX::IO::FilteredOutputStream out(std::make_unique<CX::Archive::SnappyOutputFilter>(), &sink);
    uint64_t written = 0;
    out.Write(Plain().data(), Plain().size(), written);
    out.Flush();
    benchmark::DoNotOptimize(pool.GetData());
  }
  SetBytes(state);
}

// The same stored form by hand: a header and a raw block per chunk.
void BM_StreamWrite_Raw(benchmark::State& state) {
  std::vector<char> out(kChunks * (8 + snappy::MaxCompressedLength(kChunk)));
  for (auto _ : state) {
    size_t at = 0;
    for (size_t i = 0; i < kChunks; ++i) {
      size_t length = 0;
      // The block goes in 8 bytes ahead because its length, needed for the header, is known only
      // after compression. With a first block of 16000 bytes, the header {65536, 16000} fills
      // bytes 0 to 7, the block ends at 16007 and the next header starts at 16008.
      snappy::RawCompress(Plain().data() + i * kChunk, kChunk, out.data() + at + 8, &length);
      const uint32_t lengths[2] = {static_cast<uint32_t>(kChunk), static_cast<uint32_t>(length)};
      __builtin_memcpy(out.data() + at, lengths, 8);
      at += 8 + length;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

// The stored stream read back with Copy into a reused pool.
void BM_StreamRead_Kit(benchmark::State& state) {
  CX::Util::DynMemPool stored;
  {
    // The inner scope destroys the writing stream, then its sink, before the loop reads the pool.
    CX::IO::MemOutputStream sink(stored);
    CX::IO::FilteredOutputStream out(std::make_unique<CX::Archive::SnappyOutputFilter>(), &sink);
    uint64_t written = 0;
    out.Write(Plain().data(), Plain().size(), written);
  }
  CX::Util::DynMemPool restored;
  for (auto _ : state) {
    restored.Resize(0);
    // The input streams are made anew in each iteration so that reading starts at the first stored
    // byte again.
    CX::IO::MemInputStream next(stored.GetData(), stored.GetSize());
    CX::IO::FilteredInputStream in(std::make_unique<CX::Archive::SnappyInputFilter>(), &next);
    CX::IO::MemOutputStream out(restored);
    CX::IO::Copy(in, out);
    benchmark::DoNotOptimize(restored.GetData());
  }
  SetBytes(state);
}

// Raw blocks straight into one output buffer.
void BM_StreamRead_Raw(benchmark::State& state) {
  std::vector<char> out(kChunk * kChunks);
  for (auto _ : state) {
    size_t at = 0;
    for (const std::string& block : Blocks()) {
      size_t length = 0;
      snappy::GetUncompressedLength(block.data(), block.size(), &length);
      snappy::RawUncompress(block.data(), block.size(), out.data() + at);
      // Moves by the plain length, not the block's: 65536 each time, ending at exactly out.size().
      at += length;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

}  // namespace

// Registration order is run order, so each filter result is reported directly above its raw
// counterpart.
BENCHMARK(BM_Compress_Kit);
BENCHMARK(BM_Compress_Raw);
BENCHMARK(BM_Uncompress_Kit);
BENCHMARK(BM_Uncompress_Raw);
BENCHMARK(BM_StreamWrite_Kit);
BENCHMARK(BM_StreamWrite_Raw);
BENCHMARK(BM_StreamRead_Kit);
BENCHMARK(BM_StreamRead_Raw);
BENCHMARK_MAIN();
