// The user-mode fingerprint of a mapped file (MD5 and SHA-256 in one pass through the kit's own
// hash objects, a new set per file as GetProps makes) beside OpenSSL's two digests of the same
// bytes one after the other, on a 64 KiB and a 16 MiB view.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "cx/MultiHash.h"
#include "providers/Fingerprint.h"

namespace {

const std::vector<uint8_t>& View(int64_t size) {
  static std::vector<uint8_t> small, large;
  std::vector<uint8_t>& view = size <= (int64_t{64} << 10) ? small : large;
  if (view.size() != static_cast<size_t>(size)) {
    view.resize(static_cast<size_t>(size));
    uint32_t x = 2463534242u;
    for (uint8_t& b : view) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
  }
  return view;
}

void Kit(benchmark::State& state) {
  const std::vector<uint8_t>& view = View(state.range(0));
  for (auto _ : state) {
    CX::Hash::MultiHash hashes;
    if (Z::PropsProvider::AddSHA256Hash(hashes) != 0 || Z::PropsProvider::AddMD5Hash(hashes) != 0) {
      state.SkipWithError("no hash");
      break;
    }
    if (Z::PropsProvider::Fingerprint::HashImage(hashes, view.data(), view.size()) != 0) {
      state.SkipWithError("not hashed");
      break;
    }
    benchmark::DoNotOptimize(hashes.GetDigest("MD5"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSSLTwoDigests(benchmark::State& state) {
  const std::vector<uint8_t>& view = View(state.range(0));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    for (const EVP_MD* md : {EVP_sha256(), EVP_md5()}) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, view.data(), view.size());
      EVP_DigestFinal_ex(ctx, digest, &length);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Kit)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(OpenSSLTwoDigests)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
