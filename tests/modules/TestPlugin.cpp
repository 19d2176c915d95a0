// A plug-in library as an integrator would build one with the kit's headers: its classes
// register in its own registry and its entry serves them.
#include "sdk/ClassRegistry.h"
#include "sdk/Exports.h"
#include "sdk/Object.h"
#include "sdk/ObjectBlock.h"
#include "tests/modules/IGreeter.h"

namespace ZTestPlugin {

class Greeter final : public Z::Object<Greeter, ZTest::IGreeter> {
 public:
  static constexpr const char* kClassId = "Z.TestPlugin.Greeter";

  const char* Greet() override { return "hello from the plug-in"; }

  // Only this library's entry knows the class.
  bool ServesItself() override {
    Z::IObject* other = Z_GetObject(kClassId);
    if (other == nullptr) return false;
    other->Release();
    return true;
  }

  int32_t LiveObjectBytes() override { return Z::LiveObjectBytes(); }
};

const Z::SDK::ClassRegistration kRegistration{Greeter::kClassId, &Greeter::Factory};

}  // namespace ZTestPlugin

// Every class of the library by its id; null for any other id.
Z_EXPORT Z::IObject* Z_GetObject(const char* classId) {
  return Z::SDK::ClassRegistry::Instance().Create(classId);
}
