#include "cx/AES128OutputFilter.h"

#include <cstring>

#include "cx/AES128Key.h"
#include "cx/IVGenerator.h"

namespace CX::Crypt {
namespace {

// out = a XOR b over one block.
void XorBlock(uint8_t* out, const uint8_t* a, const uint8_t* b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(out, x, 16);
}

}  // namespace

AES128OutputFilter::AES128OutputFilter(const uint8_t* keyMaterial) {
  DeriveAES128Key(keyMaterial, words_);
  IVGenerator::Draw(chain_);
}

AES128OutputFilter::AES128OutputFilter(const uint8_t* keyMaterial, const uint8_t* iv) {
  DeriveAES128Key(keyMaterial, words_);
  std::memcpy(chain_, iv, sizeof(chain_));
}

// The round keys and the last plain block are not left in freed memory.
AES128OutputFilter::~AES128OutputFilter() {
  Wipe(words_, sizeof(words_));
  Wipe(chain_, sizeof(chain_));
}

// Each block is XORed with the plain block before it first; those XORs depend on plain bytes
// only, so every block of the chunk can then be enciphered independently (and in parallel).
Result AES128OutputFilter::Filter(const uint8_t* bytes, uint64_t length, const uint8_t*& output,
                                  uint64_t& outputLength) {
  outputLength = 0;
  uint64_t produced = 0;
  if (progress_ == 0) {
    if (pool_.GetSize() < length + 32) {
      Result r = pool_.Resize(length + 32);
      if (!r.IsOk()) return r;
    }
    AES::EncryptBlock(words_, keySize_, chain_, pool_.GetData());
    produced = AES::kBlockSize;
    progress_ = 1;
  }
  if (length == 0) {
    output = pool_.GetData();
    outputLength = produced;
    return Result::Ok();
  }
  const uint64_t padded = (length + 15) & ~uint64_t{15};
  if (pool_.GetSize() < produced + padded) {
    Result r = pool_.Resize(produced + padded);
    if (!r.IsOk()) return r;
  }
  uint8_t* out = pool_.GetData() + produced;
  const uint64_t blocks = padded / 16;
  const uint8_t* previous = chain_;
  for (uint64_t b = 0; b + 1 < blocks; ++b) {
    XorBlock(out + 16 * b, bytes + 16 * b, previous);
    previous = bytes + 16 * b;
  }
  // The last block, zero-padded when short, becomes the chaining block.
  uint8_t last[16] = {};
  std::memcpy(last, bytes + 16 * (blocks - 1), static_cast<size_t>(length - 16 * (blocks - 1)));
  XorBlock(out + 16 * (blocks - 1), last, previous);
  std::memcpy(chain_, last, sizeof(chain_));
  Wipe(last, sizeof(last));
  AES::EncryptBlocks(words_, keySize_, out, out, blocks);
  produced += padded;
  progress_ = 2;
  output = pool_.GetData();
  outputLength = produced;
  return Result::Ok();
}

}  // namespace CX::Crypt
