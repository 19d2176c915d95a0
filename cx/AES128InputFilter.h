#pragma once
#include <cstdint>

#include "cx/AES.h"
#include "cx/DynMemPool.h"
#include "cx/IInputFilter.h"

namespace CX::Crypt {

// Deciphers what AES128OutputFilter wrote, record by record: the first record's first block is
// the header that gives the IV; every block deciphered is XORed with the plain block before it.
// The output is cut to the plain length of the record. Wrong key material gives garbage here,
// not an error; the layers above notice.
class AES128InputFilter final : public IO::IInputFilter {
 public:
  explicit AES128InputFilter(const uint8_t* keyMaterial);
  ~AES128InputFilter() override;
  AES128InputFilter(const AES128InputFilter&) = delete;
  AES128InputFilter& operator=(const AES128InputFilter&) = delete;

  // 16 for a length that is not a multiple of 16; 23 for a first record without room for the
  // header, or when the deciphered bytes are fewer than the record's plain length.
  Result Filter(const uint8_t* bytes, uint64_t length, uint64_t expectedLength, const uint8_t*& output,
                uint64_t& outputLength) override;

 private:
  uint32_t words_[AES::kMaxWords];
  uint32_t keySize_ = 128;
  uint8_t chain_[AES::kBlockSize];  // the IV from the header, then the last plain block
  Util::DynMemPool pool_;
  uint32_t progress_ = 0;  // 0 before the header, 1 after it, 2 once data has come in
};

}  // namespace CX::Crypt
