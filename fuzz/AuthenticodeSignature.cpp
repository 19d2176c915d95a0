// Signatures are outside input: a file's certificate table and the catalogs of the catalog
// folder come from anywhere. The trust provider reads the PE layout, the certificate table, the
// PKCS#7 SignedData with its nested signatures, the content and the certificates; any bytes
// must give a result, never a read outside them (the input is copied to a block of exactly its
// size, so the address sanitizer sees any overrun).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTrust.h"
#include "platform/emu/Authenticode.h"

namespace {

namespace Trust = Platform::Emu::Authenticode;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Known(int32_t result) {
  return result == Platform::kTrustValid || result == Platform::kCertExpired || result == Platform::kTrustNoSignature ||
         result == Platform::kTrustBadDigest || result == Platform::kCertUntrustedRoot ||
         result == Platform::kTrustSubjectFormUnknown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  const std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);

  // As a signed image: the primary signature and the first nested one.
  for (uint32_t index : {0u, 1u}) {
    const Trust::Outcome outcome = Trust::VerifyEmbedded(bytes.get(), size, index);
    Require(Known(outcome.result));
    Require(outcome.signers.empty() || outcome.result == Platform::kTrustValid ||
            outcome.result == Platform::kCertExpired);
  }
  std::vector<Trust::Bytes> signatures;
  if (Trust::EmbeddedSignatures(bytes.get(), size, signatures)) {
    for (const Trust::Bytes& blob : signatures) Require(blob.size() <= size);
  }
  Trust::Bytes digest;
  if (Trust::ImageHash(bytes.get(), size, "SHA1", digest)) Require(digest.size() == 20);

  // As a catalog: its signature, a member and a listed hash.
  Require(Known(Trust::VerifyCatalogMember(bytes.get(), size, u"00112233445566778899AABBCCDDEEFF00112233").result));
  const uint8_t hash[20] = {};
  (void)Trust::CatalogListsHash(bytes.get(), size, hash, sizeof hash);

  // As a certificate: its context and its display name.
  if (const Platform::CERT_CONTEXT* context =
          Platform::CertCreateCertificateContext(Platform::kX509AsnEncoding | Platform::kPkcs7AsnEncoding,
                                                 bytes.get(), static_cast<uint32_t>(size))) {
    const uint32_t length = Platform::CertGetNameStringW(context, Platform::kCertNameSimpleDisplayType, 0, nullptr,
                                                         nullptr, 0);
    Require(length >= 1);
    std::u16string name(length, u'\0');
    Require(Platform::CertGetNameStringW(context, Platform::kCertNameSimpleDisplayType, 0, nullptr, name.data(),
                                         length) == length);
    Require(name[length - 1] == u'\0');
    Platform::CertFreeCertificateContext(context);
  }
  return 0;
}
