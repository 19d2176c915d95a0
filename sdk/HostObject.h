#pragma once
// A component object for hosts and plug-ins that use the kit's interfaces without linking the
// kit: the class id, the reference count and the interface look-up of IObject over the class's
// own list of interfaces, on the ordinary heap. Such an object is never aggregated.
//
//   class Handler final : public Z::HostObject<Handler, Z::Events::IHandler> {
//    public:
//     static constexpr const char* kClassId = "Acme.Handler";
//     uint32_t OnEvent(Z::IObject* event) override;
//   };
//   Handler* handler = new Handler();  // holds one reference; Release() ends it
#include <atomic>
#include <cstdint>
#include <cstring>

#include "sdk/IInterface.h"
#include "sdk/IInterfaceList.h"
#include "sdk/IObject.h"

namespace Z {

template <typename Self, typename... Interfaces>
class HostObject : public IObject, public Interfaces... {
 public:
  const char* GetClassId() const override { return Self::kClassId; }
  bool Supports(const char* interfaceId) const override { return Find(interfaceId) != nullptr; }
  IInterface* QueryInterface(const char* interfaceId) const override { return Take(Find(interfaceId)); }
  IInterface* QueryInterface(const char* interfaceId) override { return Take(Find(interfaceId)); }
  // The interfaces' own AddRef and Release are these too, so every pointer counts on the object.
  uint32_t AddRef() const override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() const override { return Drop(); }
  uint32_t Release() override { return Drop(); }
  IObjectManager* GetOwner() const override { return owner_.load(std::memory_order_acquire); }
  IObjectManager* GetOwner() override { return owner_.load(std::memory_order_acquire); }
  void EnumInterfaces(IInterfaceList* list) const override {
    if (list != nullptr) (list->Add(Interfaces::kInterfaceId), ...);
  }
  void SetOwner(IObjectManager* owner) override { owner_.store(owner, std::memory_order_release); }
  void SetOuter(IObject*) override {}
  IObject* GetOuter() const override { return nullptr; }
  IObject* GetOuter() override { return nullptr; }

 protected:
  HostObject() = default;
  ~HostObject() override = default;

 private:
  // The interface of that exact id, or null.
  IInterface* Find(const char* interfaceId) const {
    if (interfaceId == nullptr) return nullptr;
    IInterface* found = nullptr;
    ((found == nullptr && std::strcmp(interfaceId, Interfaces::kInterfaceId) == 0
          ? found = const_cast<Interfaces*>(static_cast<const Interfaces*>(this))
          : found),
     ...);
    return found;
  }
  IInterface* Take(IInterface* found) const {
    if (found != nullptr) AddRef();
    return found;
  }
  uint32_t Drop() const {
    const uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<const Self*>(this);
    return left;
  }

  mutable std::atomic<uint32_t> count_{1};
  std::atomic<IObjectManager*> owner_{nullptr};
};

}  // namespace Z
