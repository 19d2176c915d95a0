#include "cx/SHA256Hash.h"

#include "cx/ProcessHeap.h"

namespace CX::Hash {

// A failed allocation leaves the object without a context; every call then answers 18.
SHA256Hash::SHA256Hash() : context_(static_cast<UnifiedSHAContext*>(ProcessHeap::Alloc(sizeof(UnifiedSHAContext)))) {
  UnifiedSHAReset(context_, kSHA256);
}

SHA256Hash::~SHA256Hash() { ProcessHeap::Free(context_); }

Result SHA256Hash::Init(const void*) { return UnifiedSHAStart(context_, kSHA256); }

Result SHA256Hash::Update(const void* data, uint64_t length) { return UnifiedSHAUpdate(context_, data, length); }

Result SHA256Hash::Final(uint8_t* digest) { return UnifiedSHAFinal(context_, digest); }

}  // namespace CX::Hash
