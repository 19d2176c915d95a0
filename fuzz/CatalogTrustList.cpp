// Catalog files are outside input: the catalog update reads every .cat file of the system's
// catalog folder, and the catalog-change filter reads them through driver sections. Any bytes
// must give a context or a refusal, and every member handed out must lie inside the bytes (the
// input is copied to a block of exactly its size, so the address sanitizer sees any overrun).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Catalogs.h"
#include "providers/CatalogDatabase.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Inside(const uint8_t* base, size_t size, const Platform::CRYPT_DATA_BLOB& blob) {
  if (blob.cbData == 0) return true;
  return blob.pbData >= base && static_cast<size_t>(blob.pbData - base) <= size &&
         blob.cbData <= size - static_cast<size_t>(blob.pbData - base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);

  const Platform::CTL_CONTEXT* ctl = Platform::CertCreateContext(
      Platform::kCertStoreCtlContext, Platform::kX509AsnEncoding | Platform::kPkcs7AsnEncoding, bytes.get(),
      static_cast<uint32_t>(size), Platform::kCertCreateContextNoCopyFlag | Platform::kCertCreateContextSortedFlag,
      nullptr);
  if (ctl != nullptr) {
    Require(ctl->pCtlInfo->SubjectAlgorithm.pszObjId != nullptr);
    Require(Inside(bytes.get(), size, ctl->pCtlInfo->SubjectAlgorithm.Parameters));
    void* position = nullptr;
    Platform::CRYPT_DATA_BLOB id{}, attributes{};
    while (Platform::CertEnumSubjectInSortedCTL(ctl, &position, &id, &attributes)) {
      Require(Inside(bytes.get(), size, id));
      Require(Inside(bytes.get(), size, attributes));
    }
    Platform::CertFreeCTLContext(ctl);
  }

  // The catalog reader over the same bytes: member hashes stay within what the list holds.
  Z::PropsProvider::CatalogDatabase db;
  Z::PropsProvider::CatalogDatabase::Buffer buffer;
  const uint32_t status = db.ParseBuffer(
      u"C:\\x.cat", bytes.get(), size, buffer, [size](const Z::WChar*, const uint8_t* hash, uint32_t length) {
        Require(hash != nullptr && length > 0 && length <= size);
        return 0u;
      });
  Require(status == 0 || status == 16 || status == 23);
  return 0;
}
