#pragma once
#include <utility>

#include "sdk/IObject.h"
#include "sdk/QueryInterface.h"

namespace Z::PropsProvider {

// One counted interface reference, released when the holder goes: the providers take several
// interfaces from an owner and leave on many paths.
template <typename I>
class Held {
 public:
  Held() = default;
  explicit Held(I* interface) : interface_(interface) {}
  ~Held() {
    if (interface_ != nullptr) interface_->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // The owner's interface I, or an empty holder.
  static Held From(IObject* owner) { return Held(Z::QueryInterface<I>(owner)); }

  I* get() const { return interface_; }
  I* operator->() const { return interface_; }
  explicit operator bool() const { return interface_ != nullptr; }

 private:
  I* interface_ = nullptr;
};

}  // namespace Z::PropsProvider
