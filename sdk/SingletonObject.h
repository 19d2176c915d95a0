#pragma once
#include <cstdint>

#include "sdk/Object.h"

namespace Z {

// Told that a singleton's last reference is gone: the argument it was given and the address of
// the object, which the callback may compare but never touch. It runs before the object's
// memory goes back to the heap, so the address cannot belong to a newer object yet.
using FinalReleaseFn = void (*)(void* argument, const IObject* released);

// The objects that the exported entry keeps in its singleton slots: at the final release they
// call back so that the slot forgets them.
template <typename T, typename... Interfaces>
class SingletonObject : public Object<T, Interfaces...> {
 public:
  // Both slots, and the interface parts' Release, lead here.
  uint32_t Release() const override { return const_cast<SingletonObject*>(this)->ReleaseSingleton(); }
  uint32_t Release() override { return ReleaseSingleton(); }

  // Set by the exported entry before anyone else sees the object.
  void SetFinalRelease(FinalReleaseFn callback, void* argument) {
    callback_ = callback;
    argument_ = argument;
  }

  // What SetFinalRelease stored.
  FinalReleaseFn FinalReleaseCallback() const { return callback_; }
  void* FinalReleaseArgument() const { return argument_; }

  // A reference for the retaining path of the exported entry, only while the object is alive.
  bool Retain() { return this->AddRefIfAlive(); }

 protected:
  SingletonObject() = default;

 private:
  // The common Release, with the callback between the count reaching 0 and the end.
  uint32_t ReleaseSingleton() {
    if (IObject* outer = this->GetOuter()) return outer->Release();
    const FinalReleaseFn callback = callback_;
    void* const argument = argument_;
    const uint32_t count = this->DropReference();
    if (count != 0) return count;
    if (callback != nullptr) callback(argument, this);
    this->End();
    return 0;
  }

  FinalReleaseFn callback_ = nullptr;
  void* argument_ = nullptr;
};

}  // namespace Z
