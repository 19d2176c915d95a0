#pragma once
// Reference-counted objects that live in a Nano environment: compiled conditions, the policy
// writer's arrays, proto builders, the expression language's function objects.
//
//   class Thing : public Nano::Object<Thing> {
//    public:
//     explicit Thing(Nano::Environment* env) : Object(env) {}
//   };
//   Thing* thing = Nano::New<Thing>(env);  // count 1, null when the heap refuses
//   thing->Release();                       // destroyed and freed in env at 0
//
// An object made in other storage sets a release callback instead, which runs after the
// destructor in place of the free.
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "hub/NanoEnvironment.h"

namespace Z::Nano {

// The operations keep their order, doubled ones as adjacent overloads (the constant form
// first). The destructor does not free the object's memory: Release does.
class IObject {
 public:
  virtual ~IObject() = default;
  virtual Environment* GetAllocator() const = 0;
  // Both return the new count.
  virtual uint64_t AddRef() const = 0;
  virtual uint64_t AddRef() = 0;
  virtual uint64_t Release() const = 0;
  virtual uint64_t Release() = 0;
};

template <typename T>
class Object : public IObject {
 public:
  using ReleaseCallback = void (*)(void* context);

  explicit Object(Environment* environment) : environment_(environment) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Environment* GetAllocator() const override { return environment_; }
  uint64_t AddRef() const override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint64_t AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint64_t Release() const override { return const_cast<Object*>(this)->Drop(); }
  uint64_t Release() override { return Drop(); }

  // Called with its context after the destructor, in place of freeing the memory.
  void SetReleaseCallback(ReleaseCallback callback, void* context) {
    releaseCallback_ = callback;
    releaseContext_ = context;
  }

 private:
  uint64_t Drop() {
    const uint64_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0) return left;
    Environment* environment = environment_;
    const ReleaseCallback callback = releaseCallback_;
    void* context = releaseContext_;
    T* self = static_cast<T*>(this);
    self->~T();
    if (callback != nullptr) {
      callback(context);
    } else {
      Free(environment, self);
    }
    return 0;
  }

  mutable std::atomic<uint64_t> count_{1};
  Environment* environment_;
  ReleaseCallback releaseCallback_ = nullptr;
  void* releaseContext_ = nullptr;
};

// A T made in the environment's memory, with count 1; T's constructor takes the environment
// first. Null when the memory cannot be had.
template <typename T, typename... Args>
T* New(Environment* environment, Args&&... args) {
  static_assert(alignof(T) <= 8, "Nano blocks are 8-byte aligned");
  void* block = Alloc(environment, sizeof(T));
  if (block == nullptr) return nullptr;
  return new (block) T(environment, std::forward<Args>(args)...);
}

}  // namespace Z::Nano
