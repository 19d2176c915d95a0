#pragma once
// The volume designators started in an object manager of their own beside a fake driver link, as
// tests, benchmarks and fuzz targets drive them, and the driver's notifications handed to them
// as the hub would.
//
//   TestSupport::StartedDesignators designators;
//   designators.Link()->SetDosName(u"\\Device\\HarddiskVolume3", u"C:");
//   TestSupport::Arrive(designators.Get(), facts);
#include <cstdint>

#include "hub/Operation.h"
#include "paths/VolumeDesignators.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakeDriverLink.h"
#include "tests/support/VolumeNotifications.h"

namespace TestSupport {

inline uint32_t Deliver(Z::Paths::VolumeDesignators* designators, const char* name, const BuiltRecord& record) {
  Z::QB::Operation view(record.Record(), record.Size());
  return designators->OnNotification(name, name, &view, 0);
}
inline uint32_t Arrive(Z::Paths::VolumeDesignators* designators, const VolumeFacts& facts,
                       uint64_t actions = kVolumeArrival) {
  return Deliver(designators, "Z.QB.Volume", VolumeNotification(actions, facts));
}
inline uint32_t Remove(Z::Paths::VolumeDesignators* designators, int32_t scanId) {
  VolumeFacts facts;
  facts.scanId = scanId;
  return Deliver(designators, "Z.QB.Volume", VolumeNotification(kVolumeRemoval, facts));
}

class StartedDesignators {
 public:
  // Takes over the reference of `designators`; null makes default ones.
  explicit StartedDesignators(Z::Paths::VolumeDesignators* designators = nullptr)
      : manager_(Z::ObjectManager::Make(nullptr)), link_(FakeDriverLink::Make(nullptr)) {
    manager_->AddObject(link_);
    Renew(designators);
  }
  ~StartedDesignators() {
    Drop();
    link_->Release();
    manager_->RemoveAll();
    manager_->Release();
  }
  StartedDesignators(const StartedDesignators&) = delete;
  StartedDesignators& operator=(const StartedDesignators&) = delete;

  Z::Paths::VolumeDesignators* Get() const { return designators_; }
  FakeDriverLink* Link() const { return link_; }
  Z::IObjectManager* Manager() const { return manager_; }

  // Stops the designators and starts new ones (with an empty table) in their place.
  void Renew(Z::Paths::VolumeDesignators* designators = nullptr) {
    Drop();
    designators_ = designators != nullptr ? designators : Z::Paths::VolumeDesignators::Make(nullptr);
    manager_->AddObject(designators_);
    designators_->Start();
  }

 private:
  void Drop() {
    if (designators_ == nullptr) return;
    designators_->Stop();
    manager_->RemoveObject(Z::Paths::VolumeDesignators::kClassId);
    designators_->Release();
    designators_ = nullptr;
  }

  Z::ObjectManager* manager_;
  FakeDriverLink* link_;
  Z::Paths::VolumeDesignators* designators_ = nullptr;
};

}  // namespace TestSupport
