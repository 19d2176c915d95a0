#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "providers/SignatureInfo.h"

namespace Z::PropsProvider {

// The certificate provider's signature check, which the SDK calls directly on the object named
// "Z.PropsProvider.Certificate"; the provider class derives from it.
class ICertificateQuery {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Certificate";

  // Checks the file's embedded signature and then the system catalogs; `isSigned` is true when
  // one of them gave signature facts, which `info` then holds.
  virtual uint32_t GetCertificates(const WChar* path, bool* isSigned, SignatureInfo* info) = 0;

 protected:
  virtual ~ICertificateQuery() = default;
};

}  // namespace Z::PropsProvider
