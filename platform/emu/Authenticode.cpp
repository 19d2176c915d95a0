/*
 * Verifies Authenticode signatures and catalog membership from bytes in memory, using libcrypto
 * for the cryptography. An embedded check finds the signatures in the PE certificate table,
 * verifies the chosen one and compares the image digest it carries with one computed from the
 * file; a catalog check verifies the catalog's own signature and then looks for the member tag.
 * Both go through VerifySignedData, which checks the content digest, the signer's signature and
 * the certificate chain, in that order. The trust roots and the verification time are process-wide
 * settings behind one mutex, and the roots are loaded at the first chain check.
 */
#include "platform/emu/Authenticode.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/Runtime.h"
#include "platform/WinTrust.h"
#include "platform/emu/CtlParser.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/Text.h"

namespace Platform::Emu::Authenticode {
namespace {

constexpr const char* kIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kCtlContent = "1.3.6.1.4.1.311.10.1";
constexpr const char* kNestedSignature = "1.3.6.1.4.1.311.2.4.1";
// A list with this subject algorithm stores its member identifiers as UTF-16 text; MemberText
// turns the identifiers of other lists into hex digits.
constexpr const char* kHexMembers = "1.3.6.1.4.1.311.12.1.2";

// Ties a libcrypto free function to its type at compile time, so the owning pointers carry no
// deleter state.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::shared_ptr<X509_STORE>;

// The mutex guards every other field. folderSet tells a folder that was chosen, even an empty one,
// from one still to be read from the environment. A time of 0 means the current clock. The store
// must be dropped whenever the folder changes.
struct Settings {
  std::mutex mutex;
  bool folderSet = false;
  std::string folder;
  int64_t time = 0;
  StorePtr store;  // the folder's roots, loaded on first use
};

Settings& TheSettings() {
  static Settings* settings = Immortal(new Settings());
  return *settings;
}

// Takes one DER certificate or any number of PEM ones from a file. The store keeps its own
// reference to what is added, so the local one is released in both branches. A file with neither
// adds nothing.
void AddCertificates(X509_STORE* store, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  if (X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(bytes.size()))); certificate) {
    X509_STORE_add_cert(store, certificate.get());
    return;
  }
  // Reads from bytes.data() again, since the DER parser works on a pointer that it may move.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) return;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  BIO_free(bio);
}

// The lock is held through the whole load, so concurrent first callers build one store. The shared
// pointer lets a running verification keep its store when SetTrustRootFolder drops it from the
// settings. The result is cached: files added to the folder later are not noticed until the folder
// is set again.
StorePtr RootStore() {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  if (settings.store) return settings.store;
  if (!settings.folderSet) {
    const char* variable = std::getenv("ZSDK_TRUST_ROOTS");
    settings.folder = variable != nullptr ? variable : "";
    settings.folderSet = true;
  }
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  std::error_code error;
  // Without a folder the store stays empty and no chain can end at a trusted root. Subfolders are
  // not entered.
  if (!settings.folder.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(settings.folder, error)) {
      if (entry.is_regular_file(error)) AddCertificates(store.get(), entry.path());
    }
  }
  settings.store = store;
  return store;
}

int64_t VerificationTime() {
  Settings& settings = TheSettings();
  {
    std::lock_guard<std::mutex> lock(settings.mutex);
    if (settings.time != 0) return settings.time;
  }
  return Platform::_time64(nullptr);
}

// Null for any other name, the empty one included; ImageHash and PlainHash then fail, which is how
// an unsupported digest is refused.
const EVP_MD* DigestByName(std::string_view name) {
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  return nullptr;
}

std::string OidText(const ASN1_OBJECT* object) {
  char text[128] = {};
  // The final 1 asks for the dotted number even where libcrypto knows a name, because the
  // constants above are compared as dotted text.
  if (object == nullptr || OBJ_obj2txt(text, sizeof text, object, 1) <= 0) return {};
  return text;
}

// The inner bytes of the DER element that fills [data, data + size), or false.
bool InnerBytes(const uint8_t* data, size_t size, Bytes& out) {
  // The signed digest covers the content without its outer tag and length: 30 03 02 01 05 gives 02
  // 01 05. Bytes after the element make it fail.
  DerElement element;
  if (!ReadDer(data, 0, size, element) || element.End() != size) return false;
  out.assign(data + element.content, data + element.End());
  return true;
}

// Records whether only validity periods failed; every other error ends the chain check.
int OnChainError(int ok, X509_STORE_CTX* context) {
  // Returning 1 lets the verification go on as if the check had passed, so the flag is the only
  // trace of a date failure. Any error after it still stops the chain.
  if (ok) return 1;
  const int error = X509_STORE_CTX_get_error(context);
  if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
    auto* expired = static_cast<bool*>(X509_STORE_CTX_get_app_data(context));
    if (expired != nullptr) *expired = true;
    return 1;
  }
  return 0;
}

// The signer's chain against the roots: kTrustValid, kCertExpired or kCertUntrustedRoot.
int32_t VerifyChain(X509* signer, STACK_OF(X509) * extra, Chain& chain) {
  // The certificates in extra only help to build the path; trust comes from the store alone. The
  // chain is filled only for a valid or expired result and is left alone otherwise.
  const StorePtr store = RootStore();
  X509_STORE_CTX* context = store ? X509_STORE_CTX_new() : nullptr;
  if (context == nullptr) return kCertUntrustedRoot;
  bool expired = false;
  int32_t result = kCertUntrustedRoot;
  if (X509_STORE_CTX_init(context, store.get(), signer, extra) == 1) {
    // The callback reaches the flag through this pointer, so it has to be set before the
    // verification starts.
    X509_STORE_CTX_set_app_data(context, &expired);
    X509_STORE_CTX_set_verify_cb(context, &OnChainError);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context), static_cast<time_t>(VerificationTime()));
    if (X509_verify_cert(context) == 1) {
      // X509_verify_cert succeeds for expired chains too, because the callback waved the dates
      // through; the flag separates the two results.
      result = expired ? kCertExpired : kTrustValid;
      // Borrowed from the context, so it is copied out as DER before the context is freed. The
      // order is signer first, root last.
      STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context);
      for (int i = 0; i < sk_X509_num(built); ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(built, i), &der);
        if (length > 0) chain.emplace_back(der, der + length);
        OPENSSL_free(der);
      }
    }
  }
  X509_STORE_CTX_free(context);
  return result;
}

// The signer's signature over its authenticated attributes, whose messageDigest must be the
// digest of the content.
bool VerifySigner(PKCS7_SIGNER_INFO* info, X509* signer, const Bytes& content) {
  // Two links are checked: the content must hash to the messageDigest attribute, and the signature
  // must cover the attributes. Either one alone would leave the content unbound to the signer's
  // key.
  const EVP_MD* md = EVP_get_digestbyobj(info->digest_alg->algorithm);
  ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(info->auth_attr);
  if (md == nullptr || expected == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &length, md, nullptr) != 1) return false;
  if (static_cast<int>(length) != expected->length || std::memcmp(digest, expected->data, length) != 0) return false;
  unsigned char* attributes = nullptr;
  // The signature covers the attributes encoded as a SET OF, not under the context tag they have
  // in the message. This template writes that tag and keeps the received order, so the bytes match
  // those that were signed.
  const int size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &attributes,
                                 ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (size <= 0) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context != nullptr &&
                  EVP_DigestVerifyInit(context, nullptr, md, nullptr, X509_get0_pubkey(signer)) == 1 &&
                  EVP_DigestVerify(context, info->enc_digest->data, static_cast<size_t>(info->enc_digest->length),
                                   attributes, static_cast<size_t>(size)) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(attributes);
  return ok;
}

Pkcs7Ptr ParsePkcs7(const uint8_t* data, size_t size) {
  // The upper bound keeps the size within a 32-bit long for the parser.
  if (data == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = data;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  // Callers follow d.sign->contents without a test of their own, so a message lacking it is
  // refused here.
  if (!p7 || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return nullptr;
  }
  return p7;
}

// The nested signatures of a primary one, in their stored order.
void NestedSignatures(const uint8_t* data, size_t size, std::vector<Bytes>& out) {
  const Pkcs7Ptr p7 = ParsePkcs7(data, size);
  if (!p7) return;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (sk_PKCS7_SIGNER_INFO_num(infos) < 1) return;
  // These attributes lie outside the primary signature, so a nested signature gains nothing from
  // it and is verified by itself. A signer without any gives a null stack, whose count is -1, and
  // the loop does not run.
  STACK_OF(X509_ATTRIBUTE)* unsigned_ = sk_PKCS7_SIGNER_INFO_value(infos, 0)->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(unsigned_); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(unsigned_, i);
    if (OidText(X509_ATTRIBUTE_get0_object(attribute)) != kNestedSignature) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
      const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
      if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
      const ASN1_STRING* sequence = value->value.sequence;
      // For a SEQUENCE value libcrypto keeps the whole element with its tag and length, so the
      // copy is a complete PKCS #7 message that ParsePkcs7 accepts. Signatures nested inside it
      // are not followed.
      out.emplace_back(sequence->data, sequence->data + sequence->length);
    }
  }
}

// PE layout facts the image hash and the certificate table need.
struct PeLayout {
  size_t checkSum = 0;
  size_t certificateEntry = 0;
  size_t tableOffset = 0;
  size_t tableSize = 0;
};

uint32_t Read32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Offsets are from the start of the file. Limits are tested by subtraction after the larger value
// is known to be larger, so a huge offset cannot wrap. True with a zero table means a PE file
// without signatures.
bool ReadLayout(const uint8_t* file, size_t size, PeLayout& layout) {
  if (file == nullptr || size < 64 || file[0] != 'M' || file[1] != 'Z') return false;
  const size_t nt = Read32(file + 60);
  if (nt > size || size - nt < 24 + 2 || Read32(file + nt) != 0x00004550) return false;
  // Past the 4-byte PE signature and the 20-byte file header.
  const size_t optional = nt + 24;
  const uint16_t magic = Read16(file + optional);
  // The fifth data directory, four entries of 8 bytes in: 96 + 32 = 128 for PE32, 112 + 32 = 144
  // for PE32+. With the PE header at 128, a PE32+ file has its optional header at 152, its
  // checksum at 216 and this entry at 296.
  const size_t entry = magic == 0x10B ? 128 : magic == 0x20B ? 144 : 0;
  if (entry == 0 || size - optional < entry + 8) return false;
  layout.checkSum = optional + 64;
  layout.certificateEntry = optional + entry;
  layout.tableOffset = Read32(file + layout.certificateEntry);
  layout.tableSize = Read32(file + layout.certificateEntry + 4);
  if (layout.tableSize == 0 || layout.tableOffset == 0) {
    layout.tableOffset = layout.tableSize = 0;
    return true;
  }
  // The table must lie inside the file and behind its directory entry; ImageHash subtracts these
  // offsets and would wrap otherwise.
  return layout.tableOffset <= size && layout.tableSize <= size - layout.tableOffset &&
         layout.tableOffset >= layout.certificateEntry + 8;
}

// Digests the parts as if they were one run of bytes, so their order matters. Empty parts are
// skipped, and after a failure ok keeps the remaining calls from running. The digest is written
// only on success.
bool Hash(const EVP_MD* md, std::initializer_list<std::pair<const uint8_t*, size_t>> parts, Bytes& digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, md, nullptr) == 1;
  for (const auto& [data, size] : parts) ok = ok && (size == 0 || EVP_DigestUpdate(context, data, size) == 1);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, out, &length) == 1;
  EVP_MD_CTX_free(context);
  if (ok) digest.assign(out, out + length);
  return ok;
}

bool EqualHexNoCase(std::u16string_view text, std::u16string_view tag) {
  return EqualNoCase(text, tag);
}

std::u16string HexOf(const uint8_t* data, size_t size) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

// A member identifier as the text a member tag is compared with.
std::u16string MemberText(const ParsedCtl& ctl, const uint8_t* catalog, const ByteSpan& id) {
  const uint8_t* bytes = catalog + id.offset;
  if (ctl.subjectAlgorithm != kHexMembers) return HexOf(bytes, id.length);
  std::u16string text;
  for (size_t i = 0; i + 1 < id.length; i += 2) text += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
  return text;
}

}  // namespace

// From here on the environment variable is ignored, even when the folder given is empty. The store
// is rebuilt at the next use.
void SetTrustRootFolder(std::string folder) {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  settings.folder = std::move(folder);
  settings.folderSet = true;
  settings.store.reset();
}

std::string TrustRootFolder() {
  // Called for its side effect of reading the environment variable if no folder was set. It must
  // come before the lock, since it takes the same mutex, which is not recursive.
  RootStore();
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  return settings.folder;
}

// Zero returns to the current clock.
void SetVerificationTime(int64_t seconds) {
  Settings& settings = TheSettings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  settings.time = seconds;
}

// kTrustNoSignature stands for a message that is malformed, of another content type or without
// exactly one signer; kTrustBadDigest for a missing signer certificate or a failed signature;
// after that the chain decides. The content is handed out before the signature is checked, so a
// caller may rely on it only after looking at the result.
Outcome VerifySignedData(const uint8_t* data, size_t size, std::string_view contentType, Bytes* content) {
  Outcome outcome;
  outcome.result = kTrustNoSignature;
  const Pkcs7Ptr p7 = ParsePkcs7(data, size);
  if (!p7) return outcome;
  PKCS7* inner = p7->d.sign->contents;
  // The type is compared first because d is a union; for the content types asked for here,
  // libcrypto keeps the value in the generic member.
  if (OidText(inner->type) != contentType || inner->d.other == nullptr ||
      inner->d.other->type != V_ASN1_SEQUENCE) {
    return outcome;
  }
  const ASN1_STRING* sequence = inner->d.other->value.sequence;
  Bytes innerBytes;
  if (!InnerBytes(sequence->data, static_cast<size_t>(sequence->length), innerBytes)) return outcome;
  if (content != nullptr) *content = innerBytes;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (sk_PKCS7_SIGNER_INFO_num(infos) != 1) return outcome;
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // Borrowed from the message, as is the signer info, so neither is freed and p7 has to outlive
  // both.
  X509* signer = PKCS7_cert_from_signer_info(p7.get(), info);
  outcome.result = kTrustBadDigest;
  if (signer == nullptr || !VerifySigner(info, signer, innerBytes)) return outcome;
  Chain chain;
  outcome.result = VerifyChain(signer, p7->d.sign->cert, chain);
  if (outcome.result == kTrustValid || outcome.result == kCertExpired) outcome.signers.push_back(std::move(chain));
  return outcome;
}

// Entry 0 is the primary signature, followed by its nested ones. False means that the file is not
// a PE image; true with an empty list means one without a usable signature.
bool EmbeddedSignatures(const uint8_t* file, size_t size, std::vector<Bytes>& signatures) {
  signatures.clear();
  PeLayout layout;
  if (!ReadLayout(file, size, layout)) return false;
  if (layout.tableSize < 8) return true;
  const uint8_t* entry = file + layout.tableOffset;
  const uint32_t length = Read32(entry);
  // An entry starts with its length, which includes this 8-byte header, then the revision and the
  // type; 0x0002 is PKCS #7 signed data. Only the first entry of the table is read.
  if (length < 8 || length > layout.tableSize || Read16(entry + 4) != 0x0200 || Read16(entry + 6) != 0x0002) {
    return true;
  }
  signatures.emplace_back(entry + 8, entry + length);
  // The input lies in the vector being appended to; it is parsed into libcrypto's own objects
  // before the first append, so growing the vector does not disturb it.
  NestedSignatures(signatures[0].data(), signatures[0].size(), signatures);
  return true;
}

// Leaves out the checksum, the certificate directory entry and the certificate table, which change
// when a signature is attached; all other bytes count.
bool ImageHash(const uint8_t* file, size_t size, std::string_view algorithm, Bytes& digest) {
  const EVP_MD* md = DigestByName(algorithm);
  PeLayout layout;
  if (md == nullptr || !ReadLayout(file, size, layout)) return false;
  static constexpr uint8_t kZeros[8] = {};
  const size_t entryEnd = layout.certificateEntry + 8;
  // Without a table the third part runs to the end of the file and the fourth is empty.
  const size_t tableStart = layout.tableSize != 0 ? layout.tableOffset : size;
  const size_t tableEnd = tableStart + layout.tableSize;
  return Hash(md,
              {{file, layout.checkSum},
               {file + layout.checkSum + 4, layout.certificateEntry - layout.checkSum - 4},
               {file + entryEnd, tableStart - entryEnd},
               {file + tableEnd, size - tableEnd},
               {kZeros, (8 - size % 8) % 8}},
              digest);
}

bool PlainHash(const uint8_t* data, size_t size, std::string_view algorithm, Bytes& digest) {
  const EVP_MD* md = DigestByName(algorithm);
  return md != nullptr && Hash(md, {{data, size}}, digest);
}

Outcome VerifyEmbedded(const uint8_t* file, size_t size, uint32_t index) {
  Outcome outcome;
  std::vector<Bytes> signatures;
  if (!EmbeddedSignatures(file, size, signatures)) {
    outcome.result = kTrustSubjectFormUnknown;
    return outcome;
  }
  outcome.secondaryCount = signatures.empty() ? 0 : static_cast<uint32_t>(signatures.size() - 1);
  // Also the way out for a PE file with no signatures, where even index 0 is past the end.
  if (index >= signatures.size()) {
    outcome.result = kTrustNoSignature;
    return outcome;
  }
  Bytes content;
  const Bytes& blob = signatures[index];
  Outcome verified = VerifySignedData(blob.data(), blob.size(), kIndirectData, &content);
  // VerifySignedData knows nothing of the other signatures, so the count is carried over into its
  // outcome.
  verified.secondaryCount = outcome.secondaryCount;
  // An expired signature goes on to the digest comparison, so a changed file is reported as a bad
  // digest rather than as expired.
  if (verified.result != kTrustValid && verified.result != kCertExpired) return verified;
  // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }: its image digest
  // must be the file's.
  DerElement data, info, algorithm, oid, digest;
  std::string name;
  const uint8_t* c = content.data();
  const size_t n = content.size();
  // The outer SEQUENCE was removed by VerifySignedData, so the walk begins at its first field.
  // Each element is bounded by its parent's end.
  const bool parsed = ExpectDer(c, 0, n, 0x30, data) && ExpectDer(c, data.End(), n, 0x30, info) &&
                      ExpectDer(c, info.content, info.End(), 0x30, algorithm) &&
                      ExpectDer(c, algorithm.content, algorithm.End(), 0x06, oid) &&
                      DecodeOid(c + oid.content, oid.length, name) &&
                      ExpectDer(c, algorithm.End(), info.End(), 0x04, digest);
  // Any other algorithm gives an empty name, which ImageHash refuses, and so ends as a bad digest.
  const char* algorithmName = name == "1.3.14.3.2.26" ? "SHA1" : name == "2.16.840.1.101.3.4.2.1" ? "SHA256" : "";
  Bytes image;
  if (!parsed || !ImageHash(file, size, algorithmName, image) ||
      image != Bytes(c + digest.content, c + digest.End())) {
    verified.result = kTrustBadDigest;
    // The chain is valid in itself but does not vouch for this file, so no signer is reported.
    verified.signers.clear();
  }
  return verified;
}

Outcome VerifyCatalogMember(const uint8_t* catalog, size_t size, std::u16string_view memberTag) {
  Outcome outcome = VerifySignedData(catalog, size, kCtlContent, nullptr);
  if (outcome.result != kTrustValid && outcome.result != kCertExpired) return outcome;
  ParsedCtl ctl;
  bool member = false;
  // A list that cannot be parsed counts as one without the member. The comparison ignores case, so
  // tags in lower-case hex match too.
  if (ParseCtl(catalog, size, ctl)) {
    for (const ByteSpan& id : ctl.identifiers) member = member || EqualHexNoCase(MemberText(ctl, catalog, id), memberTag);
  }
  if (!member) {
    outcome.result = kTrustNoSignature;
    outcome.signers.clear();
  }
  return outcome;
}

// Tells only what the catalog lists, not whether its signature holds; VerifyCatalogMember checks
// both.
bool CatalogListsHash(const uint8_t* catalog, size_t size, const uint8_t* hash, size_t length) {
  ParsedCtl ctl;
  if (!ParseCtl(catalog, size, ctl)) return false;
  const std::u16string tag = HexOf(hash, length);
  for (const ByteSpan& id : ctl.identifiers) {
    if (EqualHexNoCase(MemberText(ctl, catalog, id), tag)) return true;
  }
  return false;
}

bool IsCertificate(const uint8_t* der, size_t size) {
  if (der == nullptr || size == 0 || size > 0x7FFFFFFF) return false;
  const unsigned char* p = der;
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(size)));
  return certificate != nullptr;
}

// False only for bytes that are no certificate. A certificate with none of the four attributes
// gives true and an empty name.
bool SimpleDisplayName(const uint8_t* der, size_t size, std::string& name) {
  name.clear();
  if (der == nullptr || size == 0 || size > 0x7FFFFFFF) return false;
  const unsigned char* p = der;
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!certificate) return false;
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  // Tried in this order, the first occurrence of each; one that cannot be converted to UTF-8 gives
  // way to the next.
  for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) continue;
    name.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    OPENSSL_free(text);
    return true;
  }
  return true;
}

}  // namespace Platform::Emu::Authenticode
