#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Props {
class ITree;
}  // namespace Z::Props

namespace Z::TrustLevels {

// Decides whether a starting process belongs to one trust level. The trust-level manager asks
// the initializers of its levels in their order and gives the process the first that accepts.
class IInitializer : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.TrustLevels.IInitializer";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Stores the id of the level the initializer decides for. 0.
  virtual uint32_t SetLevelId(uint32_t id) = 0;
  virtual uint32_t GetLevelId() = 0;
  // Whether the process at the head of `tree` (its ancestors behind it) belongs to the level;
  // `objects` is the caller's owner. A non-zero status counts as a refusal.
  virtual uint32_t Evaluate(IObjectManager* objects, Props::ITree* tree, bool* match) = 0;
};

}  // namespace Z::TrustLevels
