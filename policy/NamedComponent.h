#pragma once
#include <utility>

#include "sdk/IObject.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"

namespace Z::Policy {

// A component found by its object name for one use, and its interface I. Rule stores keep only
// the names of providers and matchers, so every use finds the component afresh through the
// object manager. Both references go when this does, the interface first.
template <typename I>
class NamedComponent {
 public:
  NamedComponent() = default;
  // A null manager or name finds nothing.
  NamedComponent(IObjectManager* manager, const char* name) {
    if (manager == nullptr || name == nullptr) return;
    object_ = manager->GetObject(name);
    interface_ = Z::QueryInterface<I>(object_);
  }
  ~NamedComponent() { Reset(); }

  NamedComponent(NamedComponent&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), interface_(std::exchange(other.interface_, nullptr)) {}
  NamedComponent& operator=(NamedComponent&& other) noexcept {
    if (this != &other) {
      Reset();
      object_ = std::exchange(other.object_, nullptr);
      interface_ = std::exchange(other.interface_, nullptr);
    }
    return *this;
  }
  NamedComponent(const NamedComponent&) = delete;
  NamedComponent& operator=(const NamedComponent&) = delete;

  // Null when no object has the name.
  IObject* Object() const { return object_; }
  // Null when there is no object or it does not offer I.
  I* Get() const { return interface_; }
  I* operator->() const { return interface_; }
  explicit operator bool() const { return interface_ != nullptr; }

  void Reset() {
    if (interface_ != nullptr) std::exchange(interface_, nullptr)->Release();
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

 private:
  IObject* object_ = nullptr;
  I* interface_ = nullptr;
};

}  // namespace Z::Policy
