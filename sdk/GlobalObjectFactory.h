#pragma once
#include <cstdint>

#include "sdk/ClassRegistry.h"
#include "sdk/IObjectFactory.h"
#include "sdk/Object.h"

namespace Z::SDK {

// The class registry as a component: the SDK puts one into each run's object manager, which
// then makes every registered class through it.
class GlobalObjectFactory final : public Object<GlobalObjectFactory, IObjectFactory> {
 public:
  static constexpr const char* kClassId = "Z.SDK.GlobalObjectFactory";

  explicit GlobalObjectFactory(ClassRegistry& registry = ClassRegistry::Instance())
      : registry_(registry) {}

  uint64_t GetCount() override;
  const char* GetName(uint64_t index) override;
  IObject* Create(const char* classId) override;

 private:
  ClassRegistry& registry_;
};

}  // namespace Z::SDK
