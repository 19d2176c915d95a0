// The AES-128 stream filters on 1 MiB (sixteen 64 KiB chunks, as a filtered stream hands them
// over) beside OpenSSL's AES-128 through EVP in CBC and ECB mode on the same bytes, and the
// kit's table-driven single-block rounds, which machines without AES instructions use.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cx/AES.h"
#include "cx/AES128InputFilter.h"
#include "cx/AES128Key.h"
#include "cx/AES128OutputFilter.h"

namespace {

constexpr size_t kChunk = 65536;
constexpr size_t kChunks = 16;
constexpr size_t kSize = kChunk * kChunks;
const uint8_t kKeyMaterial[4] = {1, 2, 3, 4};
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIV[16] = {};

const std::vector<uint8_t>& Plain() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937 gen(5);
    std::vector<uint8_t> out(kSize);
    for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
    return out;
  }();
  return bytes;
}

void SetBytes(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize)); }

// A new filter per stream, as the hub makes one per save: key derivation and IV draw included.
void BM_Encipher_Kit(benchmark::State& state) {
  for (auto _ : state) {
    CX::Crypt::AES128OutputFilter filter(kKeyMaterial);
    for (size_t i = 0; i < kChunks; ++i) {
      const uint8_t* out = nullptr;
      uint64_t length = 0;
      filter.Filter(Plain().data() + i * kChunk, kChunk, out, length);
      benchmark::DoNotOptimize(out);
    }
  }
  SetBytes(state);
}

// The stored records' filtered bytes, for the deciphering side.
const std::vector<std::vector<uint8_t>>& Records() {
  static const std::vector<std::vector<uint8_t>> records = [] {
    std::vector<std::vector<uint8_t>> out;
    CX::Crypt::AES128OutputFilter filter(kKeyMaterial, kIV);
    for (size_t i = 0; i < kChunks; ++i) {
      const uint8_t* bytes = nullptr;
      uint64_t length = 0;
      filter.Filter(Plain().data() + i * kChunk, kChunk, bytes, length);
      out.emplace_back(bytes, bytes + length);
    }
    return out;
  }();
  return records;
}

void BM_Decipher_Kit(benchmark::State& state) {
  Records();
  for (auto _ : state) {
    CX::Crypt::AES128InputFilter filter(kKeyMaterial);
    for (const std::vector<uint8_t>& record : Records()) {
      const uint8_t* out = nullptr;
      uint64_t length = 0;
      filter.Filter(record.data(), record.size(), kChunk, out, length);
      benchmark::DoNotOptimize(out);
    }
  }
  SetBytes(state);
}

// OpenSSL over the same chunks into one reused buffer, padding off.
void RunOpenSSL(benchmark::State& state, const EVP_CIPHER* cipher, bool encrypt) {
  std::vector<uint8_t> out(kChunk + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIV, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (size_t i = 0; i < kChunks; ++i) {
      int length = 0;
      EVP_CipherUpdate(ctx, out.data(), &length, Plain().data() + i * kChunk, static_cast<int>(kChunk));
      benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
  }
  SetBytes(state);
}

void BM_Encipher_OpenSSL_CBC(benchmark::State& state) { RunOpenSSL(state, EVP_aes_128_cbc(), true); }
void BM_Encipher_OpenSSL_ECB(benchmark::State& state) { RunOpenSSL(state, EVP_aes_128_ecb(), true); }
void BM_Decipher_OpenSSL_CBC(benchmark::State& state) { RunOpenSSL(state, EVP_aes_128_cbc(), false); }
void BM_Decipher_OpenSSL_ECB(benchmark::State& state) { RunOpenSSL(state, EVP_aes_128_ecb(), false); }

// The byte-by-byte rounds with lookup tables, one block at a time.
void BM_EncipherBlocks_KitTables(benchmark::State& state) {
  uint32_t words[CX::Crypt::AES::kMaxWords];
  CX::Crypt::AES::KeyExpansion(kKey, 128, words);
  std::vector<uint8_t> out(kSize);
  for (auto _ : state) {
    for (size_t b = 0; b < kSize; b += 16) CX::Crypt::AES::EncryptBlock(words, 128, Plain().data() + b, out.data() + b);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

void BM_DecipherBlocks_KitTables(benchmark::State& state) {
  uint32_t words[CX::Crypt::AES::kMaxWords];
  CX::Crypt::AES::KeyExpansion(kKey, 128, words);
  std::vector<uint8_t> out(kSize);
  for (auto _ : state) {
    for (size_t b = 0; b < kSize; b += 16) CX::Crypt::AES::DecryptBlock(words, 128, Plain().data() + b, out.data() + b);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

}  // namespace

BENCHMARK(BM_Encipher_Kit);
BENCHMARK(BM_Encipher_OpenSSL_CBC);
BENCHMARK(BM_Encipher_OpenSSL_ECB);
BENCHMARK(BM_Decipher_Kit);
BENCHMARK(BM_Decipher_OpenSSL_CBC);
BENCHMARK(BM_Decipher_OpenSSL_ECB);
BENCHMARK(BM_EncipherBlocks_KitTables);
BENCHMARK(BM_DecipherBlocks_KitTables);
BENCHMARK_MAIN();
