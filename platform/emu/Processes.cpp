/*
 * Serves two stores of user text: a map from process id to user, shared by the threads under one
 * mutex, and a per-thread string whose empty state stands for the process's own user.
 */
#include "platform/emu/Processes.h"

#include <utility>

#include "platform/emu/Immortal.h"

namespace Platform::Emu {
namespace {

thread_local std::u16string tImpersonated;

}  // namespace

Processes& Processes::Instance() {
  static Processes* instance = Immortal(new Processes());
  return *instance;
}

void Processes::Add(uint32_t pid, std::u16string user) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_[pid] = std::move(user);
}

bool Processes::Exit(uint32_t pid) {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_.erase(pid) != 0;
}

void Processes::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  live_.clear();
}

// Copies the text out under the lock, so a later Exit or Clear can't disturb the caller; on a miss
// the string passed in stays as it was.
bool Processes::UserOf(uint32_t pid, std::u16string& user) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = live_.find(pid);
  if (found == live_.end()) return false;
  user = found->second;
  return true;
}

std::u16string ImpersonatedUser() { return tImpersonated; }

std::u16string EffectiveUser() { return tImpersonated.empty() ? std::u16string(kProcessUser) : tImpersonated; }

namespace Detail {
void SetImpersonatedUser(std::u16string user) { tImpersonated = std::move(user); }
}  // namespace Detail

}  // namespace Platform::Emu
