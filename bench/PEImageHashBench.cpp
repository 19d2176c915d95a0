// The Authenticode image hash of a signed image (SHA-1 and SHA-256 in one pass over the file,
// less its checksum, directory entry and certificate table, through the platform's system
// hashes; a new context per file, as the certificate provider makes) beside OpenSSL's two
// digests of the same bytes one after the other, on a 64 KiB and a 16 MiB image.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "hub/NanoEnvironment.h"
#include "providers/PEImageHash.h"
#include "tests/providers/PEImageFixture.h"

namespace {

const std::vector<uint8_t>& Image(int64_t size) {
  static std::vector<uint8_t> small, large;
  std::vector<uint8_t>& image = size <= (int64_t{64} << 10) ? small : large;
  if (image.size() != static_cast<size_t>(size)) {
    constexpr uint32_t kCertificate = 4096;
    const uint32_t code = static_cast<uint32_t>(size) - 0x200 - kCertificate;
    image = PEImageTests::BuildPEFile({.codeSize = code, .certificateSize = kCertificate}).bytes;
  }
  return image;
}

void Kit(benchmark::State& state) {
  const std::vector<uint8_t>& image = Image(state.range(0));
  Z::Nano::Environment* pool = Z::Nano::Environment::Create(0);
  for (auto _ : state) {
    Z::PropsProvider::PEImageHash* context = nullptr;
    if (Z::PropsProvider::PEImageHash::Create(&context, pool) != 0) {
      state.SkipWithError("no context");
      break;
    }
    if (context->hash(context, image.data(), static_cast<uint32_t>(image.size())) != 0) {
      state.SkipWithError("not hashed");
      break;
    }
    const uint8_t* digest = nullptr;
    uint32_t length = 0;
    context->getDigest(context, 1, &digest, &length);
    benchmark::DoNotOptimize(digest);
    context->destroy(context);
  }
  Z::Nano::Environment::Destroy(pool);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSSLTwoDigests(benchmark::State& state) {
  const std::vector<uint8_t>& image = Image(state.range(0));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, image.data(), image.size());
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
