#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::QB {

// The replay of a recorded session by the driver simulator, which a host asks for once the SDK
// has started (the simulator stands in the driver plug-in's place, the recorder beside it).
class IFLTUMSIM : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IFLTUMSIM";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Replays the session of that uid (null or empty: the first session of the first machine)
  // with every recorded pause divided by `speed` (2-100; any other value counts as 1). Returns
  // once the replay runs in the background: 0; 8 when the session has no recorded thread; the
  // recording's cursor status (31 when it holds no machine or session); 18 without a recorder;
  // 28 while an earlier replay is held.
  virtual uint32_t Run(const char* sessionUid, uint32_t speed) = 0;
};

}  // namespace Z::QB
