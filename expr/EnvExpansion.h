#pragma once
// One expansion of a text by the environment-variables service, as "senv" and "env" make them:
// the service's buffer, measured, and given back when the expansion goes.
#include <cstdint>

namespace Z::Paths {
class IEnvVars;
}

namespace Z::Expr {

class EnvExpansion {
 public:
  explicit EnvExpansion(Paths::IEnvVars* service) : service_(service) {}
  ~EnvExpansion();
  EnvExpansion(const EnvExpansion&) = delete;
  EnvExpansion& operator=(const EnvExpansion&) = delete;

  // Expands a NUL-terminated UTF-8 text, or a UTF-16 one (aligned) when wide. 0; the service's
  // status (18 without a service); 7 for a result longer than 65535 units, which no text value
  // can carry.
  uint32_t Run(bool wide, const void* text);

  const void* Data() const { return buffer_; }
  uint16_t Length() const { return length_; }

 private:
  Paths::IEnvVars* service_;
  void* buffer_ = nullptr;
  uint16_t length_ = 0;
};

}  // namespace Z::Expr
