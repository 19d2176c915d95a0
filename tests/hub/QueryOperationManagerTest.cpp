// The hub's interface is taken from an object only when what the object answers is that
// interface: a part that merely claims the id is given back.
#include <gtest/gtest.h>

#include "hub/IOperationManager.h"
#include "sdk/Object.h"
#include "tests/support/HubStandIn.h"

namespace {

struct HubName {
  static constexpr const char* kClassId = "Z.Test.Hub";
};
using Hub = TestSupport::HubStandIn<HubName>;

// Matches the hub's id but is another interface, as one from a library built apart could be.
class Impostor : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IOperationManager";
  const char* GetInterfaceId() const override { return "Z.QB.IOperationManagerV0"; }
};

class ImpostorObject final : public Z::Object<ImpostorObject, Impostor> {
 public:
  static constexpr const char* kClassId = "Z.Test.Impostor";
};

class Nothing : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Test.INothing";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

class NothingObject final : public Z::Object<NothingObject, Nothing> {
 public:
  static constexpr const char* kClassId = "Z.Test.Nothing";
};

TEST(QueryOperationManager, TakesOnlyTheHubsOwnInterface) {
  Hub* hub = Hub::Make(nullptr);
  Z::QB::IOperationManager* found = Z::QB::QueryOperationManager(hub);
  EXPECT_EQ(found, static_cast<Z::QB::IOperationManager*>(hub));
  found->Release();

  ImpostorObject* impostor = ImpostorObject::Make(nullptr);
  EXPECT_EQ(Z::QB::QueryOperationManager(impostor), nullptr);
  NothingObject* nothing = NothingObject::Make(nullptr);
  EXPECT_EQ(Z::QB::QueryOperationManager(nothing), nullptr);
  EXPECT_EQ(Z::QB::QueryOperationManager(nullptr), nullptr);

  EXPECT_EQ(hub->Release(), 0u);
  EXPECT_EQ(impostor->Release(), 0u) << "the impostor's part was given back";
  EXPECT_EQ(nothing->Release(), 0u);
}

}  // namespace
