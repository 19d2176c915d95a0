// The kit's digests beside OpenSSL's (EVP) on a 64 KiB and a 16 MiB buffer, and the
// multi-hash set (MD5 and SHA-256 over one pass) beside the two objects run one after the
// other.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "cx/MD5Hash.h"
#include "cx/MultiHash.h"
#include "cx/SHA1Hash.h"
#include "cx/SHA256Hash.h"

namespace {

// Runs digests over deterministic bytes and reports throughput. The buffer is filled once per size
// and shared by the benchmarks, so each digest reads identical input and the filling stays outside
// the timed loops. Single digests reuse one hash object or context for a whole run, while the last
// two benchmarks make new hash objects on every iteration and so include that cost. The sizes at
// the end of the file have to fit the way the buffers are chosen here.
const std::vector<uint8_t>& Buffer(int64_t size) {
  static std::vector<uint8_t> small, large;
  // Exactly 65,536 bytes still selects the small vector; 16 MiB selects the large one. Two sizes
  // on the same side of the limit would share a vector and refill it at each change.
  std::vector<uint8_t>& buffer = size <= (int64_t{64} << 10) ? small : large;
  if (buffer.size() != static_cast<size_t>(size)) {
    buffer.resize(size);
    uint32_t x = 12345;
    // The 32-bit state wraps, and the top byte is taken because the low bits of such a generator
    // repeat after short periods. The first state is 87628868, which gives the byte 5.
    for (auto& b : buffer) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  }
  return buffer;
}

template <typename T>
void Kit(benchmark::State& state) {
  const std::vector<uint8_t>& data = Buffer(state.range(0));
  T hash;
  // Sized for SHA-256, the longest of the three; SHA-1 fills 20 bytes and MD5 16.
  uint8_t digest[32];
  for (auto _ : state) {
    // The object was finished by the previous iteration, so it must be started again before it
    // takes more data.
    hash.Init(nullptr);
    hash.Update(data.data(), data.size());
    hash.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSSL(benchmark::State& state, const EVP_MD* md) {
  const std::vector<uint8_t>& data = Buffer(state.range(0));
  // Made once outside the loop, so its allocation is not timed; EVP_DigestInit_ex restarts it for
  // each digest.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// These wrappers fix the algorithm, leaving the plain function of one State argument that
// BENCHMARK registers.
void KitSHA256(benchmark::State& state) { Kit<CX::Hash::SHA256Hash>(state); }
void KitSHA1(benchmark::State& state) { Kit<CX::Hash::SHA1Hash>(state); }
void KitMD5(benchmark::State& state) { Kit<CX::Hash::MD5Hash>(state); }
void OpenSSLSHA256(benchmark::State& state) { OpenSSL(state, EVP_sha256()); }
void OpenSSLSHA1(benchmark::State& state) { OpenSSL(state, EVP_sha1()); }
void OpenSSLMD5(benchmark::State& state) { OpenSSL(state, EVP_md5()); }

// The file-hash service's use: a new set, both algorithms, one Update, Final, read by name.
void MultiHashMD5AndSHA256(benchmark::State& state) {
  const std::vector<uint8_t>& data = Buffer(state.range(0));
  for (auto _ : state) {
    CX::Hash::MultiHash set;
    set.Add<CX::Hash::MD5Hash>();
    set.Add<CX::Hash::SHA256Hash>();
    set.Update(data.data(), data.size());
    set.Final();
    benchmark::DoNotOptimize(set.GetDigest("MD5"));
    benchmark::DoNotOptimize(set.GetDigest("SHA256"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void MD5ThenSHA256(benchmark::State& state) {
  const std::vector<uint8_t>& data = Buffer(state.range(0));
  uint8_t md5[16], sha[32];
  for (auto _ : state) {
    CX::Hash::MD5Hash first;
    first.Update(data.data(), data.size());
    first.Final(md5);
    CX::Hash::SHA256Hash second;
    second.Update(data.data(), data.size());
    second.Final(sha);
    benchmark::DoNotOptimize(md5);
    benchmark::DoNotOptimize(sha);
  }
  // Counts the buffer once although two digests read it, so the rate compares directly with
  // MultiHashMD5AndSHA256.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kSmall = int64_t{64} << 10;
constexpr int64_t kLarge = int64_t{16} << 20;

BENCHMARK(KitSHA256)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(OpenSSLSHA256)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(KitSHA1)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(OpenSSLSHA1)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(KitMD5)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(OpenSSLMD5)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(MultiHashMD5AndSHA256)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(MD5ThenSHA256)->Arg(kSmall)->Arg(kLarge);

}  // namespace

BENCHMARK_MAIN();
