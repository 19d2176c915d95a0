// A process start's or image load's record reaches the image helper once the record check has
// accepted it: every value may be missing, of another type, empty or of any length (the SID and
// the process UID among them). Each accepted record is made into an image both ways, from a
// block of exactly the accepted size, over a process manager whose volume table knows nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/ImageHelper.h"
#include "hub/Operation.h"
#include "paths/VolumeDesignators.h"
#include "process/Image.h"
#include "process/Manager.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/ObjectManager.h"
#include "sdk/UtilTime.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The services the helper takes, made once for the whole run. Without a driver link the
// designators answer every conversion at once.
struct Kit {
  Kit() : objects(Z::ObjectManager::Make(nullptr)) {
    // The image class registers itself from its own file, which this program must link.
    volatile auto create = &Z::Image::Image::Create;
    (void)create;
    Own(Z::SDK::GlobalObjectFactory::Make(nullptr));
    designators = Z::Paths::VolumeDesignators::Make(nullptr);
    (void)objects->AddObject(designators);
    (void)designators->Start();
    Own(Z::Util::Time::Make(nullptr));
    manager = Z::Process::Manager::Make(nullptr);
    (void)objects->AddObject(manager);
    Require(manager->Start() == 0);
    (void)manager->PostStart();
    Require(helper.Init(objects) == 0);
  }
  ~Kit() {
    (void)helper.Uninit();
    (void)manager->Stop();
    manager->Release();
    (void)designators->Stop();
    designators->Release();
    objects->RemoveAll();
    objects->Release();
  }
  void Own(Z::IObject* object) {
    (void)objects->AddObject(object);
    object->Release();
  }

  Z::ObjectManager* objects;
  Z::Paths::VolumeDesignators* designators = nullptr;
  Z::Process::Manager* manager = nullptr;
  Z::QB::ImageHelper helper;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Kit kit;
  uint64_t recordSize = 0;
  if (!Z::QB::CheckDriverRecord(data, size, &recordSize)) return 0;
  const std::vector<uint8_t> exact(data, data + recordSize);
  const auto* record = reinterpret_cast<const Z::QB::DriverRecord*>(exact.data());
  for (const bool start : {true, false}) {
    Z::QB::Operation operation(record, exact.size());
    Z::IObject* image = nullptr;
    Z::String puid;
    uint64_t startTime = 0;
    const uint32_t status = kit.helper.CreateImage(&operation, &image, start, &puid, &startTime);
    Require((status == 0) == (image != nullptr));
    Require(puid.size() % 2 == 0);
    if (image != nullptr) image->Release();
  }
  return 0;
}
