#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The emulated process table: the processes other than the kit's own that OpenProcess can
// reach, each with the SID text of its user, and the user each thread impersonates. Tests add
// processes and end them; the calls' failures come from platform/CallFaults.h.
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
  // Forgets every process.
  void Clear();
  // The user of a live process, or false.
  bool UserOf(uint32_t pid, std::u16string& user) const;

 private:
  Processes() = default;

  mutable std::mutex mutex_;
  std::map<uint32_t, std::u16string> live_;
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
