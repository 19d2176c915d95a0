// The trust and catalog calls of platform/WinTrust.h over the emulated trust provider.
#include "platform/WinTrust.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/emu/Authenticode.h"
#include "platform/emu/SystemModules.h"
#include "platform/emu/Text.h"

namespace Platform {
namespace {

namespace Trust = Emu::Authenticode;
using Bytes = Trust::Bytes;

// 256 MiB. The limit also keeps a file's size below 32 bits, which the cast of the read length in
// ReadAll relies on.
constexpr uint64_t kLargestFile = 0x10000000;  // what the kit examines at most

// The context a caller sees, together with the bytes it points into. The context must stay the
// first member, because CertFreeCertificateContext turns a context pointer back into its holder
// with a plain cast. Copying a filled holder would leave pbCertEncoded pointing into the bytes of
// the original.
struct CertificateHolder {
  CERT_CONTEXT context{};
  Bytes der;
};
static_assert(offsetof(CertificateHolder, context) == 0);

// One certificate of a verify state. cert.pCert points at holder.context in the same object, so
// the object must not change its address; the chain therefore holds it through a unique_ptr.
struct ProviderCert {
  CRYPT_PROVIDER_CERT cert{};
  CertificateHolder holder;
};

// What a CRYPT_PROVIDER_SGNR pointer really addresses; the public type stays incomplete. The chain
// keeps the order of the outcome, the signing certificate first and the root last.
struct Signer {
  std::vector<std::unique_ptr<ProviderCert>> chain;
};

// What a verify action leaves open until its close.
struct TrustState {
  // One entry after a valid or merely expired signature, none after any other result.
  std::vector<std::unique_ptr<Signer>> signers;
};

struct AdminContext {
  std::string algorithm;
};

// The object behind an HCATINFO. The path is also the enumeration's bookmark: the next search
// resumes after it.
struct CatalogContext {
  std::u16string path;
};

// The pointer and length are taken only after the move, when the holder owns the bytes they
// describe.
void FillCertificate(CertificateHolder& holder, Bytes der) {
  holder.der = std::move(der);
  holder.context.dwCertEncodingType = kX509AsnEncoding | kPkcs7AsnEncoding;
  holder.context.pbCertEncoded = holder.der.data();
  holder.context.cbCertEncoded = static_cast<uint32_t>(holder.der.size());
}

// Copies the outcome into records that live until the close action, so the pointers given out by
// the WTHelper calls do not depend on the outcome. A failed check still yields a state, with no
// signers, for the caller to close. Null when the state itself cannot be allocated.
TrustState* MakeState(const Trust::Outcome& outcome) {
  auto* state = new (std::nothrow) TrustState();
  if (state == nullptr) return nullptr;
  for (const Trust::Chain& chain : outcome.signers) {
    auto signer = std::make_unique<Signer>();
    for (const Bytes& der : chain) {
      auto cert = std::make_unique<ProviderCert>();
      FillCertificate(cert->holder, der);
      cert->cert.cbStruct = sizeof cert->cert;
      cert->cert.pCert = &cert->holder.context;
      signer->chain.push_back(std::move(cert));
    }
    state->signers.push_back(std::move(signer));
  }
  return state;
}

// The whole content of an open file, read from its start; false for a file the kit would not
// examine or cannot read.
bool ReadAll(HANDLE file, Bytes& out) {
  int64_t size = 0;
  if (!GetFileSizeEx(file, &size) || size < 0 || static_cast<uint64_t>(size) > kLargestFile) return false;
  // The caller's handle may stand anywhere in the file. It is left at the end after a full read.
  if (!SetFilePointerEx(file, 0, nullptr, kFileBegin)) return false;
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  // A read may return fewer bytes than asked, so the loop goes on from where it stopped. An empty
  // file skips the loop and succeeds with no bytes.
  while (done < out.size()) {
    uint32_t read = 0;
    // Zero bytes before the expected size means the file became shorter; without this test the
    // loop would not end.
    if (!ReadFile(file, out.data() + done, static_cast<uint32_t>(out.size() - done), &read, nullptr) || read == 0) {
      return false;
    }
    done += read;
  }
  return true;
}

bool ReadPath(const char16_t* path, Bytes& out) {
  if (path == nullptr) return false;
  // Sharing read, write and delete lets the open succeed while others hold the file open for
  // these.
  HANDLE file = CreateFileW(path, kGenericRead, kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr,
                            kOpenExisting, 0, nullptr);
  if (file == kInvalidHandleValue || file == nullptr) return false;
  const bool ok = ReadAll(file, out);
  CloseHandle(file);
  return ok;
}

// The embedded check of a file choice, honouring the signature settings.
Trust::Outcome VerifyFile(const WINTRUST_FILE_INFO* info, WINTRUST_SIGNATURE_SETTINGS* settings) {
  Trust::Outcome outcome;
  outcome.result = kTrustNoSignature;
  Bytes bytes;
  // An open handle is preferred; the path is tried when there is no handle or when reading through
  // it fails.
  const bool read = (info->hFile != nullptr && info->hFile != kInvalidHandleValue && ReadAll(info->hFile, bytes)) ||
                    ReadPath(info->pcwszFilePath, bytes);
  if (!read) return outcome;
  // The index counts only with kWssVerifySpecific; otherwise the primary signature, number 0, is
  // checked.
  const uint32_t index = settings != nullptr && (settings->dwFlags & kWssVerifySpecific) ? settings->dwIndex : 0;
  outcome = Trust::VerifyEmbedded(bytes.data(), bytes.size(), index);
  if (settings != nullptr) {
    // The count leaves out the primary: a file with three signatures reports 2. It is filled in
    // even when the check fails, but not when the file could not be read.
    if (settings->dwFlags & kWssGetSecondarySigCount) settings->cSecondarySigs = outcome.secondaryCount;
    settings->dwVerifiedSigIndex = index;
  }
  return outcome;
}

// The member is identified by its tag alone; the file path, handle and hash fields are not read
// here, so the caller has to derive the tag from the file.
Trust::Outcome VerifyCatalog(const WINTRUST_CATALOG_INFO* info) {
  Trust::Outcome outcome;
  outcome.result = kTrustNoSignature;
  Bytes catalog;
  if (info->pcwszMemberTag == nullptr || !ReadPath(info->pcwszCatalogFilePath, catalog)) return outcome;
  return Trust::VerifyCatalogMember(catalog.data(), catalog.size(), info->pcwszMemberTag);
}

std::u16string CatalogFolder() {
  char16_t system[261] = {};
  const uint32_t length = GetSystemDirectoryW(system, 260);
  // A returned length of 260 or more means that the path did not fit, and the buffer is then not
  // used.
  std::u16string folder(system, length < 260 ? length : 0);
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder + u"CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
}

// Asks the emulated module table whether wintrust.dll exports the call, so the direct call and a
// caller's own procedure look-up agree.
bool HasAcquireContext2() {
  const Emu::SystemModules& modules = Emu::SystemModules::Instance();
  const auto* wintrust = modules.Find(u"wintrust.dll");
  return wintrust != nullptr && modules.Resolve(wintrust, "CryptCATAdminAcquireContext2") != nullptr;
}

}  // namespace

// The action is compared before the data is looked at, so a close must pass the same action as the
// verify. A verify action stores a state for failed checks too, and the result is returned even if
// that state could not be allocated.
int32_t WinVerifyTrust(void* /*window*/, const GUID* action, WINTRUST_DATA* data) {
  if (action == nullptr || !(*action == kWintrustActionGenericVerifyV2)) return kTrustProviderUnknown;
  if (data == nullptr) {
    SetLastError(kErrorInvalidParameter);
    // The HRESULT form of error 87 (0x57), the invalid parameter set as the last error.
    return static_cast<int32_t>(0x80070057);
  }
  if (data->dwStateAction == kWtdStateActionClose) {
    delete static_cast<TrustState*>(data->hWVTStateData);
    // Cleared so that a second close with the same record deletes a null pointer, which does
    // nothing.
    data->hWVTStateData = nullptr;
    return kTrustValid;
  }
  Trust::Outcome outcome;
  outcome.result = kTrustNoSignature;
  if (data->dwUnionChoice == kWtdChoiceFile && data->pInfo != nullptr) {
    outcome = VerifyFile(static_cast<const WINTRUST_FILE_INFO*>(data->pInfo), data->pSignatureSettings);
  } else if (data->dwUnionChoice == kWtdChoiceCatalog && data->pInfo != nullptr) {
    outcome = VerifyCatalog(static_cast<const WINTRUST_CATALOG_INFO*>(data->pInfo));
  } else {
    outcome.result = kTrustSubjectFormUnknown;
  }
  if (data->dwStateAction == kWtdStateActionVerify) data->hWVTStateData = MakeState(outcome);
  return outcome.result;
}

// Only a cast: the handle, the provider data and the TrustState are one address. It stays usable
// until the close action deletes the state.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  return reinterpret_cast<CRYPT_PROVIDER_DATA*>(state);
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, uint32_t signerIndex,
                                                    bool counterSigner, uint32_t /*counterSignerIndex*/) {
  const auto* state = reinterpret_cast<const TrustState*>(data);
  if (state == nullptr || counterSigner || signerIndex >= state->signers.size()) return nullptr;
  return reinterpret_cast<CRYPT_PROVIDER_SGNR*>(state->signers[signerIndex].get());
}

// The returned record belongs to the state, as does the certificate context it points to; neither
// may be passed to CertFreeCertificateContext.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, uint32_t certificateIndex) {
  const auto* record = reinterpret_cast<const Signer*>(signer);
  if (record == nullptr || certificateIndex >= record->chain.size()) return nullptr;
  return &record->chain[certificateIndex]->cert;
}

const CERT_CONTEXT* CertCreateCertificateContext(uint32_t encodingType, const uint8_t* encoded, uint32_t size) {
  if ((encodingType & kX509AsnEncoding) == 0 || !Trust::IsCertificate(encoded, size)) {
    SetLastError(kCryptErrorAsn1BadTag);
    return nullptr;
  }
  auto* holder = new (std::nothrow) CertificateHolder();
  if (holder == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  FillCertificate(*holder, Bytes(encoded, encoded + size));
  return &holder->context;
}

// Takes only contexts made by CertCreateCertificateContext, which are the start of a
// heap-allocated holder. Null is accepted and does nothing.
bool CertFreeCertificateContext(const CERT_CONTEXT* context) {
  delete reinterpret_cast<const CertificateHolder*>(context);
  return true;
}

uint32_t CertGetNameStringW(const CERT_CONTEXT* context, uint32_t type, uint32_t /*flags*/, void* /*typePara*/,
                            char16_t* name, uint32_t size) {
  std::string utf8;
  std::u16string text;
  if (context != nullptr && type == kCertNameSimpleDisplayType &&
      Trust::SimpleDisplayName(context->pbCertEncoded, context->cbCertEncoded, utf8)) {
    Emu::FromUtf8(utf8, text);
  }
  // Counted in UTF-16 units with the NUL. For "Test CA" that is 8; a buffer of 5 receives "Test"
  // and its NUL, and the call returns 5. Without a name, or for another type, the text is empty
  // and the answer is 1.
  const auto needed = static_cast<uint32_t>(text.size() + 1);
  if (name == nullptr || size == 0) return needed;
  const uint32_t copied = std::min<uint32_t>(needed - 1, size - 1);
  std::copy_n(text.data(), copied, name);
  name[copied] = u'\0';
  return copied + 1;
}

bool CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* /*subsystem*/, uint32_t /*flags*/) {
  if (admin == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *admin = new (std::nothrow) AdminContext{"SHA1"};
  if (*admin == nullptr) SetLastError(kErrorNotEnoughMemory);
  return *admin != nullptr;
}

bool CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* /*subsystem*/, const char16_t* hashAlgorithm,
                                  const void* /*strongHashPolicy*/, uint32_t /*flags*/) {
  // Tested before the arguments, so a system without the call answers 127 whatever is passed.
  if (!HasAcquireContext2()) {
    SetLastError(kErrorProcNotFound);
    return false;
  }
  const std::string algorithm = hashAlgorithm != nullptr ? Emu::ToUtf8(hashAlgorithm) : "SHA1";
  // The names are compared exactly, in upper case; a missing name stands for SHA1.
  if (admin == nullptr || (algorithm != "SHA1" && algorithm != "SHA256")) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *admin = new (std::nothrow) AdminContext{algorithm};
  if (*admin == nullptr) SetLastError(kErrorNotEnoughMemory);
  return *admin != nullptr;
}

bool CryptCATAdminReleaseContext(HCATADMIN admin, uint32_t /*flags*/) {
  if (admin == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  delete static_cast<AdminContext*>(admin);
  return true;
}

bool CryptCATAdminCalcHashFromFileHandle(HANDLE file, uint32_t* size, uint8_t* hash, uint32_t /*flags*/) {
  if (size == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // 20 bytes is the length of a SHA-1 digest. A first call without a buffer learns the size here,
  // before the file is read.
  if (hash == nullptr || *size < 20) {
    *size = 20;
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  Bytes bytes, digest;
  if (!ReadAll(file, bytes)) {
    // ReadAll can fail with no system call having failed, as for a file over the size limit; the
    // caller still gets an error number then.
    if (GetLastError() == 0) SetLastError(kErrorInvalidParameter);
    return false;
  }
  // ImageHash refuses what is not a PE file, and the hash of all bytes takes its place.
  if (!Trust::ImageHash(bytes.data(), bytes.size(), "SHA1", digest) &&
      !Trust::PlainHash(bytes.data(), bytes.size(), "SHA1", digest)) {
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  std::copy(digest.begin(), digest.end(), hash);
  *size = static_cast<uint32_t>(digest.size());
  return true;
}

HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const uint8_t* hash, uint32_t size, uint32_t /*flags*/,
                                          HCATINFO* previous) {
  if (admin == nullptr || hash == nullptr || size == 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::u16string after;
  // The previous context is consumed whatever the search finds: its path is copied, then it is
  // deleted and the caller's variable cleared. The caller must not release it again.
  if (previous != nullptr && *previous != nullptr) {
    after = static_cast<CatalogContext*>(*previous)->path;
    delete static_cast<CatalogContext*>(*previous);
    *previous = nullptr;
  }
  const std::u16string folder = CatalogFolder();
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + u"\\*.cat").c_str(), &found);
  if (search == kInvalidHandleValue) {
    SetLastError(kCryptErrorNotFound);
    return nullptr;
  }
  bool skipping = !after.empty();
  CatalogContext* result = nullptr;
  do {
    const std::u16string path = folder + u"\\" + found.cFileName;
    // With a.cat, b.cat and c.cat and b.cat as the previous one, a.cat is passed over, b.cat ends
    // the skipping but is itself passed over, and c.cat is the first to be examined.
    if (skipping) {
      skipping = !Emu::EqualNoCase(path, after);
      continue;
    }
    Bytes catalog;
    // An unreadable catalog is passed over like one that does not list the hash. The signature is
    // not checked here; that is left to WinVerifyTrust.
    if (ReadPath(path.c_str(), catalog) && Trust::CatalogListsHash(catalog.data(), catalog.size(), hash, size)) {
      result = new (std::nothrow) CatalogContext{path};
    }
  } while (result == nullptr && FindNextFileW(search, &found));
  FindClose(search);
  if (result == nullptr) SetLastError(kCryptErrorNotFound);
  return result;
}

bool CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, uint32_t /*flags*/) {
  if (catalog == nullptr || info == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::u16string& path = static_cast<const CatalogContext*>(catalog)->path;
  // The field holds 260 characters with the NUL, so 259 is the longest path that fits.
  if (path.size() >= 260) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::copy(path.begin(), path.end(), info->wszCatalogFile);
  info->wszCatalogFile[path.size()] = u'\0';
  return true;
}

bool CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, uint32_t /*flags*/) {
  if (admin == nullptr || catalog == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  delete static_cast<CatalogContext*>(catalog);
  return true;
}

}  // namespace Platform
