#pragma once
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/emu/HandleTable.h"

// The emulated process's own token: the privileges it holds and which of them are enabled.
// Every token handle of the process shares it, as every handle opened on one token does.
namespace Platform::Emu {

class ProcessToken {
 public:
  static ProcessToken& Instance();

  // The privilege number of a name ("SeLoadDriverPrivilege" 10), 0 for none; without case.
  static uint32_t PrivilegeNumber(std::u16string_view name);

  bool Holds(uint32_t privilege) const;
  bool IsEnabled(uint32_t privilege) const;
  // False when the token does not hold it.
  bool SetEnabled(uint32_t privilege, bool enabled);
  void DisableAll();
  // Test hook: back to every privilege held and none enabled.
  void Reset();

 private:
  ProcessToken() = default;
  mutable std::mutex mutex_;
  std::set<uint32_t> enabled_;
};

// A handle on the token, with the access it was opened for.
class TokenObject : public KernelObject {
 public:
  explicit TokenObject(uint32_t access) : KernelObject(ObjectKind::Token), access_(access) {}
  uint32_t Access() const { return access_; }

 private:
  const uint32_t access_;
};

}  // namespace Platform::Emu
