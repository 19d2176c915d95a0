#include "cx/xxHash64.h"

#define XXH_STATIC_LINKING_ONLY  // the state record, so that it can live on the process heap
#include <xxhash.h>

#include <cstring>

#include "cx/ProcessHeap.h"

namespace CX::Hash {
namespace {

// The answer of an object whose state could not be allocated.
Result NoState() { return Result::Text(18, "Context not initialized"); }

// A refused update, with the library's error code.
Result UpdateFailed(uint32_t code) { return Result::Formatted(23, "XXH64_update failed with code {1}", code); }

}  // namespace

// A state that cannot be allocated leaves the object answering 18.
xxHash64::xxHash64() : state_(static_cast<XXH64_state_t*>(ProcessHeap::Alloc(sizeof(XXH64_state_t)))) {
  if (state_ != nullptr) XXH64_reset(state_, 0);
}

xxHash64::~xxHash64() { ProcessHeap::Free(state_); }

Result xxHash64::Init(const void* seed) {
  if (state_ == nullptr) return NoState();
  uint64_t value = 0;
  if (seed != nullptr) std::memcpy(&value, seed, sizeof(value));
  XXH64_reset(state_, value);
  return Result::Ok();
}

Result xxHash64::Update(const void* data, uint64_t length) {
  if (state_ == nullptr) return NoState();
  // Older library releases refuse a null pointer with XXH_ERROR; newer ones take it silently.
  if (data == nullptr) return UpdateFailed(XXH_ERROR);
  const XXH_errorcode code = XXH64_update(state_, data, static_cast<size_t>(length));
  if (code != XXH_OK) return UpdateFailed(static_cast<uint32_t>(code));
  return Result::Ok();
}

Result xxHash64::Final(uint8_t* digest) {
  if (state_ == nullptr) return NoState();
  uint64_t value = XXH64_digest(state_);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) value = __builtin_bswap64(value);
  std::memcpy(digest, &value, sizeof(value));
  return Result::Ok();
}

}  // namespace CX::Hash
