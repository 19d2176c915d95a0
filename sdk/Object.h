#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "sdk/IInterface.h"
#include "sdk/IInterfaceList.h"
#include "sdk/IObject.h"
#include "sdk/ObjectBlock.h"
#include "sdk/ZMem.h"

namespace Z {

// The common behaviour of every component: T is the class (with its `kClassId`), Interfaces
// the interfaces it offers (each with its `kInterfaceId`), in the order they are matched.
// Objects are made only by Make or Factory, which put them in an object block, and end only in
// their final Release.
template <typename T, typename... Interfaces>
class Object : public IObject, public Interfaces... {
 public:
  // The factory of the class (an ObjectFactoryFn), as the class registry keeps it.
  static IObject* Factory(IObject* outer) { return Make(outer); }

  // A new object holding one reference, aggregated into `outer` when it is given; null when
  // there is no memory for it or its constructor fails.
  template <typename... Args>
  static T* Make(IObject* outer, Args&&... args) {
    static_assert(alignof(T) <= alignof(ObjectBlock), "an object sits right behind its u64 header");
    void* storage = AllocateObjectBlock(sizeof(T));
    if (storage == nullptr) return nullptr;
    return Construct(storage, outer, std::forward<Args>(args)...);
  }

  // Make for an aggregate that makes its inner objects in its own block: `room` bytes more
  // behind the object, whose address goes to the constructor before `args`, and the sizes of
  // the inner objects, `inner` bytes, counted with the object's own.
  template <typename... Args>
  static T* MakeWithRoom(IObject* outer, uint64_t room, uint64_t inner, Args&&... args) {
    static_assert(alignof(T) <= alignof(ObjectBlock), "an object sits right behind its u64 header");
    constexpr uint64_t own = PlacedBlockBytes(sizeof(T)) - sizeof(ObjectBlock);
    void* storage = AllocateObjectBlock(sizeof(T), own - sizeof(T) + room, inner);
    if (storage == nullptr) return nullptr;
    return Construct(storage, outer, static_cast<void*>(static_cast<uint8_t*>(storage) + own),
                     std::forward<Args>(args)...);
  }

  // An object made at `room` (PlacedBlockBytes(sizeof(T)) bytes of the block MakeWithRoom gave
  // `outer`, which counts its size), aggregated into `outer`; null when its constructor fails.
  static T* MakeIn(void* room, IObject* outer) {
    static_assert(alignof(T) <= alignof(ObjectBlock), "an object sits right behind its u64 header");
    return Construct(PlaceObjectBlock(room), outer);
  }

  // The class's id, a constant.
  const char* GetClassId() const override { return T::kClassId; }

  // Own interfaces first, then each inner object in the order they were added.
  bool Supports(const char* interfaceId) const override {
    if (interfaceId == nullptr) return false;
    if (((std::strcmp(interfaceId, Interfaces::kInterfaceId) == 0) || ...)) return true;
    for (uint32_t i = 0; i < innerCount_; ++i) {
      if (inners_[i]->Supports(interfaceId)) return true;
    }
    return false;
  }

  // The interface part with one reference added (counted on the outer when aggregated).
  IInterface* QueryInterface(const char* interfaceId) const override {
    return const_cast<Object*>(this)->Query(interfaceId);
  }
  IInterface* QueryInterface(const char* interfaceId) override { return Query(interfaceId); }

  // One atomic operation each for a standalone object; an aggregated one counts on its outer.
  uint32_t AddRef() const override { return const_cast<Object*>(this)->AddRefCommon(); }
  uint32_t AddRef() override { return AddRefCommon(); }
  uint32_t Release() const override { return const_cast<Object*>(this)->ReleaseCommon(); }
  uint32_t Release() override { return ReleaseCommon(); }

  // Set by the object manager that adds the object; not counted.
  IObjectManager* GetOwner() const override { return owner_.load(std::memory_order_relaxed); }
  IObjectManager* GetOwner() override { return owner_.load(std::memory_order_relaxed); }

  // Own ids in list order, then those of each inner object; the list keeps each id once.
  void EnumInterfaces(IInterfaceList* list) const override {
    if (list == nullptr) return;
    (list->Add(Interfaces::kInterfaceId), ...);
    for (uint32_t i = 0; i < innerCount_; ++i) inners_[i]->EnumInterfaces(list);
  }

  // Neither pointer is counted; both are set before other threads see the object.
  void SetOwner(IObjectManager* owner) override { owner_.store(owner, std::memory_order_relaxed); }
  void SetOuter(IObject* outer) override { outer_ = outer; }
  IObject* GetOuter() const override { return outer_; }
  IObject* GetOuter() override { return outer_; }

 protected:
  Object() = default;

  // Inner objects end with their outer: each is detached first, so that its last Release ends
  // the inner itself instead of going to this object.
  ~Object() override {
    for (uint32_t i = 0; i < innerCount_; ++i) {
      inners_[i]->SetOuter(nullptr);
      inners_[i]->Release();
    }
    if (inners_ != nullptr) ZMem::Free(ZMem::kObjMgr, inners_);
    inners_ = nullptr;
    innerCount_ = 0;
    innerCapacity_ = 0;
  }

  // Makes an inner object through its class's factory with this object as its outer and
  // appends it to the inner list; from then on its references are counted here. Meant for the
  // constructor of the aggregating class. The inner object, or null when it cannot be had.
  IObject* Aggregate(ObjectFactoryFn factory) {
    if (factory == nullptr) return nullptr;
    return Append(factory(this));
  }

  // Aggregate for an inner object of class U made at `room` inside this object's block
  // (PlacedBlockBytes(sizeof(U)) bytes of the room MakeWithRoom gave).
  template <typename U>
  IObject* AggregateIn(void* room) {
    return Append(U::MakeIn(room, this));
  }

  // Room for `count` inner objects in all, so that a class that knows how many it aggregates
  // makes its list in one step; false (the list as it was) without memory.
  bool ReserveInner(uint32_t count) {
    if (count <= innerCapacity_) return true;
    void* room = ZMem::Allocate(ZMem::kObjMgr, uint64_t{count} * sizeof(IObject*));
    if (room == nullptr) return false;
    auto* grown = static_cast<IObject**>(room);
    for (uint32_t i = 0; i < innerCount_; ++i) grown[i] = inners_[i];
    if (inners_ != nullptr) ZMem::Free(ZMem::kObjMgr, inners_);
    inners_ = grown;
    innerCapacity_ = count;
    return true;
  }

  // The first inner object, in the order they were added, whose class id is exactly `classId`;
  // null when none is. No reference is added.
  IObject* FindInner(const char* classId) const {
    if (classId == nullptr) return nullptr;
    for (uint32_t i = 0; i < innerCount_; ++i) {
      const char* id = inners_[i]->GetClassId();
      if (id != nullptr && std::strcmp(id, classId) == 0) return inners_[i];
    }
    return nullptr;
  }

  // The pieces of Release, for classes that do more at the final release (the singletons).
  // DropReference takes one reference off a standalone object and returns the new count; at 0
  // the caller ends the object with End.
  uint32_t DropReference() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  void End() {
    void* storage = static_cast<T*>(this);
    this->~Object();
    FreeObjectBlock(storage);
  }
  // Adds a reference only while the count is not 0, so that an object on its way out is never
  // revived. False when the count had reached 0.
  bool AddRefIfAlive() {
    uint32_t count = refs_.load(std::memory_order_relaxed);
    while (count != 0) {
      if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

 private:
  // Constructs the object in its block and aggregates it; a constructor that throws gives the
  // block back.
  template <typename... Args>
  static T* Construct(void* storage, IObject* outer, Args&&... args) {
    T* object = nullptr;
    try {
      object = new (storage) T(std::forward<Args>(args)...);
    } catch (...) {
      FreeObjectBlock(storage);
      return nullptr;
    }
    if (outer != nullptr) object->SetOuter(outer);
    return object;
  }

  // Appends a new inner object to the list; without room for it, it ends at once.
  IObject* Append(IObject* inner) {
    if (inner == nullptr) return nullptr;
    if (innerCount_ == innerCapacity_ && !ReserveInner(innerCapacity_ == 0 ? 2 : 2 * innerCapacity_)) {
      inner->SetOuter(nullptr);
      inner->Release();
      return nullptr;
    }
    inners_[innerCount_++] = inner;
    return inner;
  }

  // Exact, case-sensitive match against the own list first, then the inner objects.
  IInterface* Query(const char* interfaceId) {
    if (interfaceId == nullptr) return nullptr;
    IInterface* part = nullptr;
    (void)((std::strcmp(interfaceId, Interfaces::kInterfaceId) == 0 &&
            (part = static_cast<IInterface*>(static_cast<Interfaces*>(this)), true)) ||
           ...);
    if (part != nullptr) {
      AddRef();
      if (part->object_.load(std::memory_order_relaxed) == nullptr) {
        part->object_.store(this, std::memory_order_relaxed);
      }
      return part;
    }
    for (uint32_t i = 0; i < innerCount_; ++i) {
      if (IInterface* found = inners_[i]->QueryInterface(interfaceId)) return found;
    }
    return nullptr;
  }

  uint32_t AddRefCommon() {
    if (outer_ != nullptr) return outer_->AddRef();
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  uint32_t ReleaseCommon() {
    if (outer_ != nullptr) return outer_->Release();
    const uint32_t count = DropReference();
    if (count == 0) End();
    return count;
  }

  IObject* outer_ = nullptr;
  // The inner objects in the order they were added, in one block of the object heap.
  IObject** inners_ = nullptr;
  uint32_t innerCount_ = 0;
  uint32_t innerCapacity_ = 0;
  // Read without a lock while the object manager sets or clears it.
  std::atomic<IObjectManager*> owner_{nullptr};
  std::atomic<uint32_t> refs_{1};
};

}  // namespace Z
