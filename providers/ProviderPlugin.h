#pragma once
#include <atomic>
#include <cstdint>

#include "sdk/IPlugin.h"

namespace Z::PropsProvider {

// The life cycle of a provider that has nothing to do in its phases, and the one value every
// provider keeps for its host (it starts at 2; the kit never reads it). Listed in place of
// IPlugin among a class's interfaces, it is found under the same id.
class ProviderPlugin : public IPlugin {
 public:
  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  uint32_t SetHostValue(uint32_t value) {
    hostValue_.store(value, std::memory_order_relaxed);
    return 0;
  }
  uint32_t GetHostValue() const { return hostValue_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> hostValue_{2};
};

}  // namespace Z::PropsProvider
