/*
 * Checks file signatures and reads certificates and security catalogs through the system's
 * WinTrust and CryptoAPI calls, casting records whose layouts are asserted to agree. After
 * WinVerifyTrust has kept its state, the state handle leads to provider data, then to a signer,
 * then to a certificate; those pointers belong to the state and die when it is closed. For
 * catalogs the order is to acquire an admin context, hash the file, look the hash up, read the
 * catalog's information, then release the catalog and finally the context.
 */
#include "platform/WinTrust.h"

#include <cstddef>

#include "platform/LastError.h"
#include "platform/win/Win32.h"

#include <wincrypt.h>
#include <wintrust.h>
#include <mscat.h>

namespace Platform {

static_assert(sizeof(GUID) == sizeof(::GUID));
static_assert(sizeof(WINTRUST_FILE_INFO) == sizeof(::WINTRUST_FILE_INFO));
static_assert(sizeof(WINTRUST_CATALOG_INFO) == sizeof(::WINTRUST_CATALOG_INFO));
// For this record only the positions of two fields are compared and not the size, because the
// kit's version may extend beyond the system's.
static_assert(offsetof(WINTRUST_DATA, dwUIContext) == offsetof(::WINTRUST_DATA, dwUIContext));
static_assert(offsetof(WINTRUST_DATA, hWVTStateData) == offsetof(::WINTRUST_DATA, hWVTStateData));
static_assert(sizeof(CERT_CONTEXT) == sizeof(::CERT_CONTEXT));
static_assert(offsetof(CERT_CONTEXT, pbCertEncoded) == offsetof(::CERT_CONTEXT, pbCertEncoded));
static_assert(offsetof(CRYPT_PROVIDER_CERT, pCert) == offsetof(::CRYPT_PROVIDER_CERT, pCert));
static_assert(sizeof(CATALOG_INFO) == sizeof(::CATALOG_INFO));

// Zero means verification succeeded and any other value is the reason it did not, so the result
// must not be read as a bool. State kept by one call is freed by another with the close action on
// the same record.
int32_t WinVerifyTrust(void* window, const GUID* action, WINTRUST_DATA* data) {
  // The record carries the signature settings past the fields this system's header names; the
  // size in cbStruct tells the system so.
  return ::WinVerifyTrust(static_cast<HWND>(window), reinterpret_cast<::GUID*>(const_cast<GUID*>(action)), data);
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  return reinterpret_cast<CRYPT_PROVIDER_DATA*>(::WTHelperProvDataFromStateData(state));
}

// Without counterSigner, signerIndex alone selects the signer. With it, counterSignerIndex selects
// among that signer's countersigners, such as a timestamp.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, uint32_t signerIndex,
                                                    bool counterSigner, uint32_t counterSignerIndex) {
  return reinterpret_cast<CRYPT_PROVIDER_SGNR*>(::WTHelperGetProvSignerFromChain(
      reinterpret_cast<::CRYPT_PROVIDER_DATA*>(data), signerIndex, counterSigner ? TRUE : FALSE, counterSignerIndex));
}

// Index 0 is the signer's own certificate; higher indexes move up the chain towards the root.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, uint32_t certificateIndex) {
  return reinterpret_cast<CRYPT_PROVIDER_CERT*>(
      ::WTHelperGetProvCertFromChain(reinterpret_cast<::CRYPT_PROVIDER_SGNR*>(signer), certificateIndex));
}

// The context holds its own copy of the encoded bytes, so the caller's buffer may go afterwards.
// Null means failure; otherwise release it with CertFreeCertificateContext.
const CERT_CONTEXT* CertCreateCertificateContext(uint32_t encodingType, const uint8_t* encoded, uint32_t size) {
  return reinterpret_cast<const CERT_CONTEXT*>(::CertCreateCertificateContext(encodingType, encoded, size));
}

bool CertFreeCertificateContext(const CERT_CONTEXT* context) {
  return Win::Ok(::CertFreeCertificateContext(reinterpret_cast<PCCERT_CONTEXT>(context)));
}

// The count includes the terminator, so 1 means an empty result, which is also how a missing name
// shows. A null name or zero size asks for the length needed.
uint32_t CertGetNameStringW(const CERT_CONTEXT* context, uint32_t type, uint32_t flags, void* typePara,
                            char16_t* name, uint32_t size) {
  return ::CertGetNameStringW(reinterpret_cast<PCCERT_CONTEXT>(context), type, flags, typePara, Win::W(name), size);
}

bool CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, uint32_t flags) {
  return Win::Ok(::CryptCATAdminAcquireContext(admin, reinterpret_cast<const ::GUID*>(subsystem), flags));
}

bool CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* subsystem, const char16_t* hashAlgorithm,
                                  const void* strongHashPolicy, uint32_t flags) {
  // Older systems lack the call: looked up, as the kit's callers expect.
  using Acquire2 = BOOL(WINAPI*)(HCATADMIN*, const ::GUID*, const WCHAR*, const void*, DWORD);
  // This finds the library only if it is already loaded, and adds no reference to it, so there is
  // nothing to free.
  HMODULE wintrust = ::GetModuleHandleW(L"wintrust.dll");
  const auto acquire =
      wintrust != nullptr ? reinterpret_cast<Acquire2>(reinterpret_cast<void (*)()>(
                                  ::GetProcAddress(wintrust, "CryptCATAdminAcquireContext2")))
                          : nullptr;
  // A missing library and a missing export end the same way, so a caller can test for this one
  // error and fall back to CryptCATAdminAcquireContext.
  if (acquire == nullptr) {
    SetLastError(kErrorProcNotFound);
    return false;
  }
  return Win::Ok(acquire(admin, reinterpret_cast<const ::GUID*>(subsystem), Win::W(hashAlgorithm), strongHashPolicy,
                         flags));
}

bool CryptCATAdminReleaseContext(HCATADMIN admin, uint32_t flags) {
  return Win::Ok(::CryptCATAdminReleaseContext(admin, flags));
}

bool CryptCATAdminCalcHashFromFileHandle(HANDLE file, uint32_t* size, uint8_t* hash, uint32_t flags) {
  // The size goes both ways: the buffer's capacity in, the hash's length out. A null size is
  // treated as a capacity of zero.
  DWORD length = size != nullptr ? *size : 0;
  const BOOL ok = ::CryptCATAdminCalcHashFromFileHandle(file, &length, hash, flags);
  // Stored even when the call failed, so that a caller whose buffer was too small learns the
  // length to retry with.
  if (size != nullptr) *size = length;
  return Win::Ok(ok);
}

// Pass the catalog from the last call through previous to get the next match; the system releases
// that one as it moves on. A catalog still held when the loop stops early must go to
// CryptCATAdminReleaseCatalogContext.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const uint8_t* hash, uint32_t size, uint32_t flags,
                                          HCATINFO* previous) {
  return ::CryptCATAdminEnumCatalogFromHash(admin, const_cast<BYTE*>(hash), size, flags, previous);
}

// The caller must set the record's size field before the call, as the system checks it.
bool CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, uint32_t flags) {
  return Win::Ok(::CryptCATCatalogInfoFromContext(catalog, reinterpret_cast<::CATALOG_INFO*>(info), flags));
}

// The admin context must still be open here, so catalogs are released before it.
bool CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, uint32_t flags) {
  return Win::Ok(::CryptCATAdminReleaseCatalogContext(admin, catalog, flags));
}

}  // namespace Platform
