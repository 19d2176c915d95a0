// A plug-in library whose entry serves a factory object: the object manager then makes the
// library's other class through that factory.
#include <cstring>

#include "sdk/Exports.h"
#include "sdk/IObjectFactory.h"
#include "sdk/Object.h"
#include "sdk/ObjectBlock.h"
#include "tests/modules/IGreeter.h"

namespace ZTestFactoryPlugin {

class Widget final : public Z::Object<Widget, ZTest::IGreeter> {
 public:
  static constexpr const char* kClassId = "Z.TestFactoryPlugin.Widget";

  const char* Greet() override { return "hello from a widget"; }
  bool ServesItself() override { return false; }
  int32_t LiveObjectBytes() override { return Z::LiveObjectBytes(); }
};

class Factory final : public Z::Object<Factory, Z::IObjectFactory> {
 public:
  static constexpr const char* kClassId = "Z.TestFactoryPlugin.Factory";

  uint64_t GetCount() override { return 1; }
  const char* GetName(uint64_t index) override { return index == 0 ? Widget::kClassId : nullptr; }
  Z::IObject* Create(const char* classId) override {
    if (classId == nullptr || std::strcmp(classId, Widget::kClassId) != 0) return nullptr;
    return Widget::Make(nullptr);
  }
};

}  // namespace ZTestFactoryPlugin

// Only the factory is served directly.
Z_EXPORT Z::IObject* Z_GetObject(const char* classId) {
  if (classId == nullptr || std::strcmp(classId, ZTestFactoryPlugin::Factory::kClassId) != 0) return nullptr;
  return ZTestFactoryPlugin::Factory::Make(nullptr);
}
