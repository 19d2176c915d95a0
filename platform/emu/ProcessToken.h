#pragma once
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/emu/HandleTable.h"
#include "platform/emu/Processes.h"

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

// A handle on a token, with the access it was opened for and the user it stands for: the
// process's own token, or that of a process of the emulated process table.
class TokenObject : public KernelObject {
 public:
  explicit TokenObject(uint32_t access, std::u16string user = kProcessUser, bool ownProcess = true)
      : KernelObject(ObjectKind::Token), access_(access), user_(std::move(user)), own_(ownProcess) {}
  uint32_t Access() const { return access_; }
  const std::u16string& User() const { return user_; }
  bool OwnProcess() const { return own_; }

 private:
  const uint32_t access_;
  const std::u16string user_;
  const bool own_;
};

}  // namespace Platform::Emu
