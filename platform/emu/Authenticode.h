#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The emulated trust provider behind platform/WinTrust.h: PKCS#7 SignedData verified with
// libcrypto, embedded Authenticode signatures read from a PE file's certificate table (nested
// ones from the primary's unauthenticated attribute 1.3.6.1.4.1.311.2.4.1), catalog membership
// read from a signed trust list. Chains are built against the certificates of the trust-root
// folder (PEM or DER files); revocation is never checked. Every length of the input is checked,
// since files and catalogs come from anywhere.
namespace Platform::Emu::Authenticode {

using Bytes = std::vector<uint8_t>;

// The host folder of trusted roots. Unset, it is the environment's ZSDK_TRUST_ROOTS (read once),
// else none: every chain is then untrusted.
void SetTrustRootFolder(std::string folder);
std::string TrustRootFolder();
// Seconds since 1970 at which certificates are judged; 0 (the default) is the kernel's clock.
void SetVerificationTime(int64_t seconds);

// A verified signer's chain, DER certificates from the signing one to the root.
using Chain = std::vector<Bytes>;

struct Outcome {
  int32_t result = 0;           // a WinVerifyTrust result
  std::vector<Chain> signers;   // only for a valid or only expired signature
  uint32_t secondaryCount = 0;  // nested signatures beside the primary one
};

// Checks one SignedData blob: its content type, the digest of its content against the signer's
// messageDigest, the signer's signature over its attributes, and the signer's chain. `content`
// gets the content's inner bytes (without its tag and length) when the blob is well formed.
Outcome VerifySignedData(const uint8_t* data, size_t size, std::string_view contentType, Bytes* content);

// The signature blobs of a PE file: the primary first, then its nested ones. False for a file
// that is not a PE image.
bool EmbeddedSignatures(const uint8_t* file, size_t size, std::vector<Bytes>& signatures);
// The Authenticode image hash of a PE file (SHA-1 or SHA-256 by name): every byte but the
// CheckSum, the certificate-table entry and the table, zero-padded to a multiple of eight of the
// file's size. False for a file that is not a well-formed PE image.
bool ImageHash(const uint8_t* file, size_t size, std::string_view algorithm, Bytes& digest);
// A plain hash of the bytes.
bool PlainHash(const uint8_t* data, size_t size, std::string_view algorithm, Bytes& digest);

// The embedded signature of that index (0 the primary).
Outcome VerifyEmbedded(const uint8_t* file, size_t size, uint32_t index);
// The catalog's own signature and whether `memberTag` (upper-case hexadecimal of the member's
// hash) is among its members.
Outcome VerifyCatalogMember(const uint8_t* catalog, size_t size, std::u16string_view memberTag);
// Whether the catalog lists the hash (raw or as hexadecimal text); false for a malformed one.
bool CatalogListsHash(const uint8_t* catalog, size_t size, const uint8_t* hash, size_t length);

// The simple display name of a DER certificate as UTF-8; false for bytes that are none.
bool SimpleDisplayName(const uint8_t* der, size_t size, std::string& name);
bool IsCertificate(const uint8_t* der, size_t size);

}  // namespace Platform::Emu::Authenticode
