/*
 * Runs one text through the service, keeps the buffer it returns and measures it, handing it back
 * to the same service at destruction.
 */
#include "expr/EnvExpansion.h"

#include <string>

#include "paths/IEnvVars.h"

namespace Z::Expr {

EnvExpansion::~EnvExpansion() {
  if (buffer_ != nullptr) service_->FreeBuffer(buffer_);
}

uint32_t EnvExpansion::Run(bool wide, const void* text) {
  if (service_ == nullptr) return 18;
  uint64_t length = 0;
  uint32_t status = 0;
  if (wide) {
    char16_t* out = nullptr;
    status = service_->Expand(static_cast<const char16_t*>(text), &out);
    // Kept before the status is looked at, so the destructor frees it on the failing paths too.
    buffer_ = out;
    if (status == 0 && out != nullptr) length = std::char_traits<char16_t>::length(out);
  } else {
    char* out = nullptr;
    status = service_->ExpandA(static_cast<const char*>(text), &out);
    buffer_ = out;
    if (status == 0 && out != nullptr) length = std::char_traits<char>::length(out);
  }
  if (status != 0) return status;
  if (buffer_ == nullptr) return 23;
  // A length of 65536 would be cut to 0 below.
  if (length > UINT16_MAX) return 7;
  length_ = static_cast<uint16_t>(length);
  return 0;
}

}  // namespace Z::Expr
