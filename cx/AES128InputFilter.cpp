#include "cx/AES128InputFilter.h"

#include <cstring>

#include "cx/AES128Key.h"

namespace CX::Crypt {

// No IV until the first record's header is read.
AES128InputFilter::AES128InputFilter(const uint8_t* keyMaterial) {
  DeriveAES128Key(keyMaterial, words_);
  std::memset(chain_, 0, sizeof(chain_));
}

// The round keys and the last plain block are not left in freed memory.
AES128InputFilter::~AES128InputFilter() {
  Wipe(words_, sizeof(words_));
  Wipe(chain_, sizeof(chain_));
}

// All blocks are deciphered first; undoing the chain is then one XOR pass from the front.
Result AES128InputFilter::Filter(const uint8_t* bytes, uint64_t length, uint64_t expectedLength,
                                 const uint8_t*& output, uint64_t& outputLength) {
  outputLength = 0;
  if (length % AES::kBlockSize != 0) return Result::Code(16);
  const uint8_t* data = bytes;
  uint64_t dataLength = length;
  if (progress_ == 0) {
    // The writer never makes a first record without its header; nothing is read from one.
    if (length < AES::kBlockSize) return Result::Code(23);
    AES::DecryptBlock(words_, keySize_, bytes, chain_);
    progress_ = 1;
    data += AES::kBlockSize;
    dataLength -= AES::kBlockSize;
  }
  if (pool_.GetSize() < dataLength) {
    Result r = pool_.Resize(dataLength);
    if (!r.IsOk()) return r;
  }
  const uint64_t blocks = dataLength / AES::kBlockSize;
  if (blocks > 0) {
    uint8_t* out = pool_.GetData();
    AES::DecryptBlocks(words_, keySize_, data, out, blocks);
    // The running block stays in registers: a copy in memory would put a store and a load
    // into every step of this serial chain.
    uint64_t p0, p1;
    std::memcpy(&p0, chain_, 8);
    std::memcpy(&p1, chain_ + 8, 8);
    for (uint64_t b = 0; b < blocks; ++b) {
      uint64_t d0, d1;
      std::memcpy(&d0, out + 16 * b, 8);
      std::memcpy(&d1, out + 16 * b + 8, 8);
      p0 ^= d0;
      p1 ^= d1;
      std::memcpy(out + 16 * b, &p0, 8);
      std::memcpy(out + 16 * b + 8, &p1, 8);
    }
    std::memcpy(chain_, &p0, 8);
    std::memcpy(chain_ + 8, &p1, 8);
    progress_ = 2;
  }
  output = pool_.GetData();
  if (expectedLength > dataLength) return Result::Code(23);
  outputLength = expectedLength;
  return Result::Ok();
}

}  // namespace CX::Crypt
