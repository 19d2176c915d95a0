#pragma once
#include <cstdint>

#include "cx/AES.h"
#include "cx/DynMemPool.h"
#include "cx/IOutputFilter.h"

namespace CX::Crypt {

// Enciphers the chunks of one filtered stream with AES-128. The first output starts with the
// header, the IV enciphered as one block; then every 16-byte block of plain bytes (the last
// one of a chunk padded with zeros) is XORed with the plain block before it (the IV before the
// first) and enciphered. The chain runs on from chunk to chunk. There is no integrity check.
class AES128OutputFilter final : public IO::IOutputFilter {
 public:
  // The key comes from the 4 bytes of key material, the IV from the process-wide generator.
  explicit AES128OutputFilter(const uint8_t* keyMaterial);
  // With a chosen IV of 16 bytes, for stored forms that must come out the same every time.
  AES128OutputFilter(const uint8_t* keyMaterial, const uint8_t* iv);
  ~AES128OutputFilter() override;
  AES128OutputFilter(const AES128OutputFilter&) = delete;
  AES128OutputFilter& operator=(const AES128OutputFilter&) = delete;

  uint64_t GetBlockSize() override { return AES::kBlockSize; }
  Result Filter(const uint8_t* bytes, uint64_t length, const uint8_t*& output, uint64_t& outputLength) override;

 private:
  uint32_t words_[AES::kMaxWords];
  uint32_t keySize_ = 128;
  uint8_t chain_[AES::kBlockSize];  // the IV, then the last plain block
  Util::DynMemPool pool_;
  uint32_t progress_ = 0;  // 0 before the header, 1 after it, 2 once data has gone out
};

}  // namespace CX::Crypt
