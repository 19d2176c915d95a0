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
  tokenFailure_ = 0;
  impersonationFailure_ = 0;
}

bool Processes::UserOf(uint32_t pid, std::u16string& user) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = live_.find(pid);
  if (found == live_.end()) return false;
  user = found->second;
  return true;
}

void Processes::FailOpenProcessToken(uint32_t error) {
  std::lock_guard<std::mutex> guard(mutex_);
  tokenFailure_ = error;
}

void Processes::FailImpersonation(uint32_t error) {
  std::lock_guard<std::mutex> guard(mutex_);
  impersonationFailure_ = error;
}

uint32_t Processes::OpenProcessTokenFailure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return tokenFailure_;
}

uint32_t Processes::ImpersonationFailure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return impersonationFailure_;
}

std::u16string ImpersonatedUser() { return tImpersonated; }

std::u16string EffectiveUser() { return tImpersonated.empty() ? std::u16string(kProcessUser) : tImpersonated; }

namespace Detail {
void SetImpersonatedUser(std::u16string user) { tImpersonated = std::move(user); }
}  // namespace Detail

}  // namespace Platform::Emu
