#include "cx/SHA1Hash.h"

#include "cx/ProcessHeap.h"

namespace CX::Hash {

// A failed allocation leaves the object without a context; every call then answers 18.
SHA1Hash::SHA1Hash() : context_(static_cast<UnifiedSHAContext*>(ProcessHeap::Alloc(sizeof(UnifiedSHAContext)))) {
  UnifiedSHAReset(context_, kSHA1);
}

SHA1Hash::~SHA1Hash() { ProcessHeap::Free(context_); }

Result SHA1Hash::Init(const void*) { return UnifiedSHAStart(context_, kSHA1); }

Result SHA1Hash::Update(const void* data, uint64_t length) { return UnifiedSHAUpdate(context_, data, length); }

Result SHA1Hash::Final(uint8_t* digest) { return UnifiedSHAFinal(context_, digest); }

}  // namespace CX::Hash
