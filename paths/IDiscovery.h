#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::FileCache {

// Control of one running volume discovery. The calls only set a flag that the walk reads
// before each directory entry, so they return at once; 17 when the state does not allow them.
class IDiscovery : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.FileCache.IDiscovery";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Running or paused.
  virtual uint32_t Cancel() = 0;
  // Running; the walk enters the paused state at its next checkpoint.
  virtual uint32_t Pause() = 0;
  // Paused; the walk goes on within a second.
  virtual uint32_t Resume() = 0;
  // A DiscoveryState.
  virtual uint32_t GetState() = 0;
};

}  // namespace Z::FileCache
