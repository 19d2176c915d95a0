#pragma once
// Signed files made from scratch with libcrypto: a root certificate and signing certificates
// under it (EC P-256 keys, so that making them is quick), PKCS#7 SignedData over a chosen
// content, portable executables with embedded Authenticode signatures (a primary one and nested
// ones) and signed catalogs. Nothing here comes from any existing signer.
//
//   Signing::Identity root = Signing::Identity::Root("Test Root");
//   Signing::Identity signer = root.Issue("Test Signer");
//   Bytes pe = Signing::SignPE(UnsignedPE(), {&signer});
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/NanoEnvironment.h"
#include "providers/PEImageHash.h"
#include "tests/support/CatalogBuilder.h"

namespace TestSupport::Signing {

inline constexpr const char* kIndirectData = "1.3.6.1.4.1.311.2.1.4";
inline constexpr const char* kCtl = "1.3.6.1.4.1.311.10.1";

inline Bytes DerOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// A certificate with its key; the issuer's key signs it.
class Identity {
 public:
  // A self-signed root.
  static Identity Root(const std::string& name) { return Identity(name, nullptr, -1, 3650, true, "CN"); }
  // A certificate under this one, valid from `fromDays` to `toDays` around now; `field` names
  // the subject's one name part ("CN", "O", ...).
  Identity Issue(const std::string& name, long fromDays = -1, long toDays = 3650, const std::string& field = "CN",
                 bool ca = false) const {
    return Identity(name, this, fromDays, toDays, ca, field);
  }

  X509* Certificate() const { return certificate_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  Bytes Der() const { return DerOf(certificate_.get()); }

 private:
  Identity(const std::string& name, const Identity* issuer, long fromDays, long toDays, bool ca,
           const std::string& field)
      : key_(EVP_EC_gen("P-256"), EVP_PKEY_free), certificate_(X509_new(), X509_free) {
    static long serial = 1000;
    X509* x = certificate_.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400L);
    X509_set_pubkey(x, key_.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509* issuerCertificate = issuer != nullptr ? issuer->Certificate() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuerCertificate));
    if (ca) {
      X509V3_CTX context;
      X509V3_set_ctx_nodb(&context);
      X509V3_set_ctx(&context, issuerCertificate, x, nullptr, nullptr, 0);
      for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                       std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
      }
    }
    X509_sign(x, issuer != nullptr ? issuer->Key() : key_.get(), EVP_sha256());
  }

  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> certificate_;
};

inline Bytes Sha256(const Bytes& data) {
  unsigned char out[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return Bytes(out, out + length);
}

inline Bytes Sha1(const Bytes& data) {
  unsigned char out[20];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha1(), nullptr);
  return Bytes(out, out + length);
}

// The inner bytes of a DER element (its content without tag and length).
inline Bytes Inner(const Bytes& element) {
  size_t header = 2;
  if (element[1] & 0x80) header += element[1] & 0x7F;
  return Bytes(element.begin() + static_cast<long>(header), element.end());
}

// A SignedData ContentInfo over `content` (a DER SEQUENCE) of type `contentType`, signed by
// `signer`, carrying `chain` beside the signer's certificate and, when given, `unauthenticated`
// (the encoded attributes) after the signature. `tamper` breaks the signature.
inline Bytes SignedData(const std::string& contentType, const Bytes& content, const Identity& signer,
                        const std::vector<const Identity*>& chain = {}, const Bytes& unauthenticated = {},
                        bool tamper = false) {
  const Bytes sha256 = Der(0x30, Join({Oid("2.16.840.1.101.3.4.2.1"), Der(0x05, {})}));
  const Bytes attributes = Join({
      Der(0x30, Join({Oid("1.2.840.113549.1.9.3"), Der(0x31, Oid(contentType))})),
      Der(0x30, Join({Oid("1.2.840.113549.1.9.4"), Der(0x31, Der(0x04, Sha256(Inner(content))))})),
  });
  const Bytes toSign = Der(0x31, attributes);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, signer.Key());
  EVP_DigestSign(context.get(), nullptr, &length, toSign.data(), toSign.size());
  Bytes signature(length);
  EVP_DigestSign(context.get(), signature.data(), &length, toSign.data(), toSign.size());
  signature.resize(length);
  if (tamper) signature[signature.size() / 2] ^= 0x55;

  unsigned char* name = nullptr;
  const int nameLength = i2d_X509_NAME(X509_get_issuer_name(signer.Certificate()), &name);
  const Bytes issuer(name, name + nameLength);
  OPENSSL_free(name);
  unsigned char* serial = nullptr;
  const int serialLength = i2d_ASN1_INTEGER(X509_get_serialNumber(signer.Certificate()), &serial);
  const Bytes serialNumber(serial, serial + serialLength);
  OPENSSL_free(serial);

  Bytes signerInfo = Join({Der(0x02, {0x01}), Der(0x30, Join({issuer, serialNumber})), sha256, Der(0xA0, attributes),
                           Der(0x30, Oid("1.2.840.10045.4.3.2")), Der(0x04, signature)});
  if (!unauthenticated.empty()) signerInfo = Join({signerInfo, Der(0xA1, unauthenticated)});
  Bytes certificates = signer.Der();
  for (const Identity* extra : chain) certificates = Join({certificates, extra->Der()});
  const Bytes signedData =
      Der(0x30, Join({Der(0x02, {0x01}), Der(0x31, sha256), Der(0x30, Join({Oid(contentType), Der(0xA0, content)})),
                      Der(0xA0, certificates), Der(0x31, Der(0x30, signerInfo))}));
  return Der(0x30, Join({Oid("1.2.840.113549.1.7.2"), Der(0xA0, signedData)}));
}

// SpcIndirectDataContent with the image's SHA-256 digest.
inline Bytes IndirectData(const Bytes& digest) {
  const Bytes data = Der(0x30, Join({Oid("1.3.6.1.4.1.311.2.1.15"), Der(0x30, {})}));
  const Bytes algorithm = Der(0x30, Join({Oid("2.16.840.1.101.3.4.2.1"), Der(0x05, {})}));
  return Der(0x30, Join({data, Der(0x30, Join({algorithm, Der(0x04, digest)}))}));
}

// The kit's Authenticode image hash of an unsigned image (index 0 SHA-1, 1 SHA-256).
inline Bytes ImageHash(const Bytes& image, uint64_t index) {
  Z::Nano::Environment* pool = Z::Nano::Environment::Create();
  Z::PropsProvider::PEImageHash* context = nullptr;
  Bytes out;
  if (Z::PropsProvider::PEImageHash::Create(&context, pool) == 0) {
    const uint8_t* digest = nullptr;
    uint32_t length = 0;
    if (context->hash(context, image.data(), static_cast<uint32_t>(image.size())) == 0 &&
        context->getDigest(context, index, &digest, &length) == 0) {
      out.assign(digest, digest + length);
    }
    context->destroy(context);
  }
  Z::Nano::Environment::Destroy(pool);
  return out;
}

struct SignOptions {
  bool tamper = false;       // the primary signature's bytes break
  bool wrongDigest = false;  // the signed image digest is not the file's
};

// The image with a certificate table holding one signature per signer: the first the primary,
// the others nested in it. The image's size must be a multiple of eight and it must have no
// table yet; each signer's own issuer chain is carried up to (not including) the root.
inline Bytes SignPE(Bytes image, const std::vector<const Identity*>& signers,
                    const std::vector<const Identity*>& chain = {}, const SignOptions& options = {}) {
  Bytes digest = ImageHash(image, 1);
  if (options.wrongDigest) digest[0] ^= 1;
  const Bytes content = IndirectData(digest);
  Bytes nested;
  for (size_t i = 1; i < signers.size(); ++i) nested = Join({nested, SignedData(kIndirectData, content, *signers[i], chain)});
  const Bytes unauthenticated =
      nested.empty() ? Bytes{} : Der(0x30, Join({Oid("1.3.6.1.4.1.311.2.4.1"), Der(0x31, nested)}));
  const Bytes blob = SignedData(kIndirectData, content, *signers[0], chain, unauthenticated, options.tamper);
  Bytes entry(8);
  const auto length = static_cast<uint32_t>(8 + blob.size());
  std::memcpy(entry.data(), &length, 4);
  entry[4] = 0x00;
  entry[5] = 0x02;  // revision 0x0200
  entry[6] = 0x02;  // PKCS#7 signed data
  entry = Join({entry, blob});
  entry.resize((entry.size() + 7) & ~size_t{7}, 0);
  const auto offset = static_cast<uint32_t>(image.size());
  const auto size = static_cast<uint32_t>(entry.size());
  // The certificate-table entry of the data directory.
  uint32_t nt = 0;
  std::memcpy(&nt, image.data() + 60, 4);
  const size_t optional = nt + 24;
  const uint16_t magic = static_cast<uint16_t>(image[optional] | image[optional + 1] << 8);
  const size_t at = optional + (magic == 0x20B ? 144 : 128);
  std::memcpy(image.data() + at, &offset, 4);
  std::memcpy(image.data() + at + 4, &size, 4);
  return Join({image, entry});
}

// A catalog listing the identifiers, signed by `signer`.
inline Bytes SignedCatalog(const std::vector<Bytes>& identifiers, const Identity& signer,
                           const CatalogOptions& options = {}) {
  return SignedData(kCtl, CtlContent(identifiers, options), signer);
}

}  // namespace TestSupport::Signing
