#pragma once
#include <cstdint>

#include "platform/Catalogs.h"
#include "platform/Guid.h"
#include "platform/Handle.h"

// Authenticode and catalog checks in the shape of the Windows wintrust and crypt32 calls the kit
// makes: a trust verification of a file's embedded signature or of its membership in a catalog,
// the signers and chains of the verification's state, certificate contexts and their display
// names, and the catalog administrator's search for the catalog that lists a hash. Records
// keep the Windows layout. On Linux signatures are verified from the file bytes with libcrypto
// against the trust-root folder of platform/emu/Authenticode.h; nothing goes to the network.
namespace Platform {

// The generic Authenticode action {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}.
inline constexpr GUID kWintrustActionGenericVerifyV2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

enum : uint32_t {
  kWtdUiNone = 2,
  kWtdRevokeNone = 0,
  kWtdChoiceFile = 1,
  kWtdChoiceCatalog = 2,
  kWtdStateActionIgnore = 0,
  kWtdStateActionVerify = 1,
  kWtdStateActionClose = 2,
  kWtdSaferFlag = 0x100,
  kWtdCacheOnlyUrlRetrieval = 0x1000,
  kWssVerifySpecific = 1,
  kWssGetSecondarySigCount = 2,
  kCertNameSimpleDisplayType = 4,
};

// Results of WinVerifyTrust (HRESULTs, as signed 32-bit numbers).
constexpr int32_t kTrustValid = 0;
constexpr int32_t kCertExpired = static_cast<int32_t>(0x800B0101);
constexpr int32_t kTrustNoSignature = static_cast<int32_t>(0x800B0100);
constexpr int32_t kTrustBadDigest = static_cast<int32_t>(0x80096010);
constexpr int32_t kCertUntrustedRoot = static_cast<int32_t>(0x800B0109);
constexpr int32_t kTrustSubjectFormUnknown = static_cast<int32_t>(0x800B0003);
constexpr int32_t kTrustProviderUnknown = static_cast<int32_t>(0x800B0001);

struct WINTRUST_FILE_INFO {
  uint32_t cbStruct;
  const char16_t* pcwszFilePath;
  HANDLE hFile;
  const GUID* pgKnownSubject;
};

struct WINTRUST_CATALOG_INFO {
  uint32_t cbStruct;
  uint32_t dwCatalogVersion;
  const char16_t* pcwszCatalogFilePath;
  const char16_t* pcwszMemberTag;
  const char16_t* pcwszMemberFilePath;
  HANDLE hMemberFile;
  uint8_t* pbCalculatedFileHash;
  uint32_t cbCalculatedFileHash;
  void* pcCatalogContext;
  HANDLE hCatAdmin;
};
static_assert(sizeof(void*) != 8 || sizeof(WINTRUST_CATALOG_INFO) == 72);

struct WINTRUST_SIGNATURE_SETTINGS {
  uint32_t cbStruct;
  uint32_t dwIndex;
  uint32_t dwFlags;
  uint32_t cSecondarySigs;  // out with kWssGetSecondarySigCount
  uint32_t dwVerifiedSigIndex;
  void* pCryptoPolicy;
};

struct WINTRUST_DATA {
  uint32_t cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  uint32_t dwUIChoice;
  uint32_t fdwRevocationChecks;
  uint32_t dwUnionChoice;
  void* pInfo;  // WINTRUST_FILE_INFO* or WINTRUST_CATALOG_INFO*, by dwUnionChoice
  uint32_t dwStateAction;
  HANDLE hWVTStateData;  // out with kWtdStateActionVerify; closed with kWtdStateActionClose
  char16_t* pwszURLReference;
  uint32_t dwProvFlags;
  uint32_t dwUIContext;
  WINTRUST_SIGNATURE_SETTINGS* pSignatureSettings;
};

struct CERT_CONTEXT {
  uint32_t dwCertEncodingType;
  uint8_t* pbCertEncoded;
  uint32_t cbCertEncoded;
  void* pCertInfo;
  void* hCertStore;
};

// Only the leading fields the kit reads; the records themselves belong to the state.
struct CRYPT_PROVIDER_DATA;
struct CRYPT_PROVIDER_SGNR;
struct CRYPT_PROVIDER_CERT {
  uint32_t cbStruct;
  const CERT_CONTEXT* pCert;
};

// The result of the check: 0 valid, else one of the results above. A verify state stays open
// until the caller closes it with the same record (also after a failed check).
int32_t WinVerifyTrust(void* window, const GUID* action, WINTRUST_DATA* data);
// The provider data of an open state, null for none.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
// The signer of that index (counter-signers are not offered), null past the last.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, uint32_t signerIndex,
                                                    bool counterSigner, uint32_t counterSignerIndex);
// The chain certificate of that index: 0 the signing certificate, the last the root end.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, uint32_t certificateIndex);

// A context of a DER certificate (X509 and PKCS #7 encodings); null with 0x8009310B for bytes
// that are no certificate.
const CERT_CONTEXT* CertCreateCertificateContext(uint32_t encodingType, const uint8_t* encoded, uint32_t size);
bool CertFreeCertificateContext(const CERT_CONTEXT* context);
// The simple display name (the subject's CN, else its OU, O or e-mail address) in characters
// with its NUL; without a buffer the size needed. 1 (an empty text) when there is none.
uint32_t CertGetNameStringW(const CERT_CONTEXT* context, uint32_t type, uint32_t flags, void* typePara,
                            char16_t* name, uint32_t size);

using HCATADMIN = void*;
using HCATINFO = void*;

struct CATALOG_INFO {
  uint32_t cbStruct;
  char16_t wszCatalogFile[260];
};

// A context for SHA-1 member hashes; false with the last error.
bool CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, uint32_t flags);
// The same for the hash algorithm named ("SHA256"). Missing from systems that lack the call:
// false with 127 (ERROR_PROC_NOT_FOUND), as the kit's own look-up of the procedure finds.
bool CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* subsystem, const char16_t* hashAlgorithm,
                                  const void* strongHashPolicy, uint32_t flags);
bool CryptCATAdminReleaseContext(HCATADMIN admin, uint32_t flags);
// The SHA-1 catalog hash of an open file: the Authenticode image hash of a PE file, the hash of
// the whole file otherwise. `*size` is the buffer's size in and the hash's out; 122 when small.
bool CryptCATAdminCalcHashFromFileHandle(HANDLE file, uint32_t* size, uint8_t* hash, uint32_t flags);
// The first catalog of the system's catalog folder that lists the hash (after `previous`, which
// the call then releases), null with 0x80092004 (not found) when none does.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const uint8_t* hash, uint32_t size, uint32_t flags,
                                          HCATINFO* previous);
bool CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, uint32_t flags);
bool CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, uint32_t flags);

}  // namespace Platform
