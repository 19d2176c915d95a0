#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The emulated process table: the processes other than the kit's own that OpenProcess can
// reach, each with the SID text of its user, and the user each thread impersonates. Tests add
// processes, end them, and make the token and impersonation calls fail.
namespace Platform::Emu {

// The user of the kit's own process.
inline constexpr char16_t kProcessUser[] = u"S-1-5-18";

class Processes {
 public:
  static Processes& Instance();

  // Adds a live process, or gives an existing one a new user.
  void Add(uint32_t pid, std::u16string user);
  // The process ends: OpenProcess fails for it from then on; handles already open stay usable.
  bool Exit(uint32_t pid);
  // Forgets every process and disarms the failures below.
  void Clear();
  // The user of a live process, or false.
  bool UserOf(uint32_t pid, std::u16string& user) const;

  // The next calls fail with these Windows errors (0: they succeed again).
  void FailOpenProcessToken(uint32_t error);
  void FailImpersonation(uint32_t error);
  uint32_t OpenProcessTokenFailure() const;
  uint32_t ImpersonationFailure() const;

 private:
  Processes() = default;

  mutable std::mutex mutex_;
  std::map<uint32_t, std::u16string> live_;
  uint32_t tokenFailure_ = 0;
  uint32_t impersonationFailure_ = 0;
};

// The user the calling thread impersonates; empty while it runs as the process's own user.
std::u16string ImpersonatedUser();
// The user the calling thread acts as: the impersonated one, else kProcessUser.
std::u16string EffectiveUser();

namespace Detail {
// Set by ImpersonateLoggedOnUser and RevertToSelf.
void SetImpersonatedUser(std::u16string user);
}  // namespace Detail

}  // namespace Platform::Emu
