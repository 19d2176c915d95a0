/*
 * Passes the calls for certificate trust lists to the system, reinterpreting pointers to the kit's
 * mirror structures instead of copying them. A context comes from CertCreateContext, is walked
 * with CertEnumSubjectInSortedCTL and ends with CertFreeCTLContext. Arguments refused here set the
 * last error themselves.
 */
#include "platform/Catalogs.h"

#include <cstddef>

#include "platform/LastError.h"
#include "platform/win/Win32.h"

#include <wincrypt.h>

namespace Platform {

// The casts below let both sides use the same memory, so a size or offset that drifts has to stop
// the build.
static_assert(sizeof(CRYPT_DATA_BLOB) == sizeof(::CRYPT_DATA_BLOB));
static_assert(sizeof(CRYPT_ALGORITHM_IDENTIFIER) == sizeof(::CRYPT_ALGORITHM_IDENTIFIER));
static_assert(sizeof(CTL_INFO) == sizeof(::CTL_INFO));
static_assert(offsetof(CTL_INFO, SubjectAlgorithm) == offsetof(::CTL_INFO, SubjectAlgorithm));
static_assert(sizeof(CTL_CONTEXT) == sizeof(::CTL_CONTEXT));
static_assert(offsetof(CTL_CONTEXT, pCtlInfo) == offsetof(::CTL_CONTEXT, pCtlInfo));

const CTL_CONTEXT* CertCreateContext(uint32_t contextType, uint32_t encodingType, const uint8_t* encoded,
                                     uint32_t encodedSize, uint32_t flags, void* createPara) {
  // Only the one form the emulation offers, so both builds refuse alike.
  if (contextType != kCertStoreCtlContext || encodingType != (kX509AsnEncoding | kPkcs7AsnEncoding) ||
      !(flags & kCertCreateContextSortedFlag) || (encoded == nullptr && encodedSize > 0)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // The system returns an untyped pointer whose real type follows contextType; the check above
  // leaves only the CTL type, which makes this cast right.
  return static_cast<const CTL_CONTEXT*>(::CertCreateContext(
      contextType, encodingType, encoded, encodedSize, flags, static_cast<PCERT_CREATE_CONTEXT_PARA>(createPara)));
}

bool CertEnumSubjectInSortedCTL(const CTL_CONTEXT* ctl, void** nextSubject, CRYPT_DATA_BLOB* subjectIdentifier,
                                CRYPT_DATA_BLOB* encodedAttributes) {
  // The cursor belongs to the caller, who sets it to null before the first call and hands it back
  // unchanged for the next entry.
  if (ctl == nullptr || nextSubject == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return Win::Ok(::CertEnumSubjectInSortedCTL(reinterpret_cast<PCCTL_CONTEXT>(ctl), nextSubject,
                                              reinterpret_cast<::CRYPT_DER_BLOB*>(subjectIdentifier),
                                              reinterpret_cast<::CRYPT_DER_BLOB*>(encodedAttributes)));
}

bool CertFreeCTLContext(const CTL_CONTEXT* ctl) {
  return Win::Ok(::CertFreeCTLContext(reinterpret_cast<PCCTL_CONTEXT>(ctl)));
}

}  // namespace Platform
