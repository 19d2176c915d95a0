// Image files are outside input: the certificate provider hashes whatever executable a process
// maps, and catalogs name files by that hash. Any bytes must give both digests or a status,
// never a fault and never a read past the data (the input is copied to a block of exactly its
// size, so the address sanitizer sees any overrun), and every block goes back to the pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hub/NanoEnvironment.h"
#include "providers/PEImageHash.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<uint8_t[]> image(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(image.get(), data, size);

  Z::Nano::Environment* pool = Z::Nano::Environment::Create();
  Require(pool != nullptr);
  Z::PropsProvider::PEImageHash* context = nullptr;
  Require(Z::PropsProvider::PEImageHash::Create(&context, pool) == 0);

  const uint32_t status = context->hash(context, image.get(), static_cast<uint32_t>(size));
  Require(status == 0 || status == 16);
  if (status == 0) {
    for (uint64_t index = 0; index < 2; ++index) {
      const uint8_t* digest = nullptr;
      uint32_t length = 0;
      Require(context->getDigest(context, index, &digest, &length) == 0);
      Require(digest != nullptr && length == (index == 0 ? 20u : 32u));
    }
  }
  Require(context->destroy(context) == 0);
  Require(pool->Snapshot().liveBlocks == 0);
  Z::Nano::Environment::Destroy(pool);
  return 0;
}
