#pragma once
#include <cstdint>

#include "platform/Time.h"

// Certificate trust lists in the shape of the Windows crypt32 calls the kit makes: a catalog
// file's bytes made into a CTL context, and its member identifiers walked in their stored
// order. Records keep the Windows layout.
namespace Platform {

enum : uint32_t {
  kX509AsnEncoding = 0x00000001,
  kPkcs7AsnEncoding = 0x00010000,
  kCertStoreCtlContext = 3,
  kCertCreateContextNoCopyFlag = 0x1,
  kCertCreateContextSortedFlag = 0x2,
};

struct CRYPT_DATA_BLOB {
  uint32_t cbData;
  uint8_t* pbData;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  char* pszObjId;  // dotted text
  CRYPT_DATA_BLOB Parameters;
};

struct CTL_USAGE {
  uint32_t cUsageIdentifier;
  char** rgpszUsageIdentifier;
};

struct CTL_INFO {
  uint32_t dwVersion;
  CTL_USAGE SubjectUsage;
  CRYPT_DATA_BLOB ListIdentifier;
  CRYPT_DATA_BLOB SequenceNumber;
  FILETIME ThisUpdate;
  FILETIME NextUpdate;
  CRYPT_ALGORITHM_IDENTIFIER SubjectAlgorithm;
  uint32_t cCTLEntry;   // 0 for a context made sorted: walk with CertEnumSubjectInSortedCTL
  void* rgCTLEntry;
  uint32_t cExtension;
  void* rgExtension;
};

struct CTL_CONTEXT {
  uint32_t dwMsgAndCertEncodingType;
  uint8_t* pbCtlEncoded;
  uint32_t cbCtlEncoded;
  CTL_INFO* pCtlInfo;
  void* hCertStore;
  void* hCryptMsg;
  uint8_t* pbCtlContent;
  uint32_t cbCtlContent;
};

// Only kCertStoreCtlContext with both encodings and the sorted flag are offered (87 otherwise).
// The emulation reads a PKCS#7 SignedData whose content is a CTL (1.3.6.1.4.1.311.10.1), checks
// every length against the bytes, and fills SubjectAlgorithm; the usage list, list id, sequence
// number and times are left empty. With kCertCreateContextNoCopyFlag the bytes must outlive the
// context. Null with the Windows error on failure (0x8009310B for bytes that are no CTL).
const CTL_CONTEXT* CertCreateContext(uint32_t contextType, uint32_t encodingType, const uint8_t* encoded,
                                     uint32_t encodedSize, uint32_t flags, void* createPara);
// The next member: its identifier and its encoded attribute set (empty without one), pointing
// into the context's bytes. `*nextSubject` is null for the first call and is the walk's opaque
// position after it. False with 0x80092004 (not found) after the last member.
bool CertEnumSubjectInSortedCTL(const CTL_CONTEXT* ctl, void** nextSubject, CRYPT_DATA_BLOB* subjectIdentifier,
                                CRYPT_DATA_BLOB* encodedAttributes);
// Null is accepted.
bool CertFreeCTLContext(const CTL_CONTEXT* ctl);

constexpr uint32_t kCryptErrorAsn1BadTag = 0x8009310B;
constexpr uint32_t kCryptErrorNotFound = 0x80092004;

}  // namespace Platform
