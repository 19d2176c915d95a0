#pragma once
// Handler objects for the handler-list and event-bus tests: callers that write their label into
// a shared trail and may run a hook inside each call, an object that offers no handler
// interface, and an object manager that only knows objects by name.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hub/IFilterHandler.h"
#include "sdk/IEventHandler.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectManager.h"
#include "sdk/Object.h"

namespace ZTest {

// The calls of a test, in the order they happened, from any thread.
class Trail {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The handler interface of the lists under test.
class ICall : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Test.ICall";
  const char* GetInterfaceId() const override { return kInterfaceId; }
  virtual uint32_t Call() = 0;
};

inline constexpr const char* kCallerIds[] = {"Z.Test.Caller", "Z.Test.OtherCaller"};

// Answers every handler interface of the tests the same way: notes its label, then runs the
// hook. `Id` picks the class id, so that two kinds of caller can be told apart by class id.
template <int Id>
class BasicCaller final
    : public Z::Object<BasicCaller<Id>, ICall, Z::Events::IHandler, Z::QB::IFilterHandler> {
 public:
  static constexpr const char* kClassId = kCallerIds[Id];

  BasicCaller(std::string label, Trail* trail) : label(std::move(label)), trail(trail) {}

  uint32_t Call() override { return Note(); }
  uint32_t OnEvent(Z::IObject* event) override {
    lastEvent.store(event);
    return Note();
  }
  uint32_t OnFilter(const char*, const char*, Z::QB::IOperation*, bool, uint32_t, bool, uint64_t,
                    uint64_t, uint32_t, uint32_t*, uint32_t*, uint64_t*) override {
    return Note();
  }

  const std::string label;
  Trail* const trail;
  std::function<void()> hook;  // set before the object is registered
  std::atomic<int> calls{0};
  std::atomic<Z::IObject*> lastEvent{nullptr};

 private:
  uint32_t Note() {
    calls.fetch_add(1);
    if (trail != nullptr) trail->Add(label);
    if (hook) hook();
    return 0;
  }
};

using Caller = BasicCaller<0>;
using OtherCaller = BasicCaller<1>;

// An interface that no list calls.
class IQuiet : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Test.IQuiet";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Offers none of the handler interfaces.
class Mute final : public Z::Object<Mute, IQuiet> {
 public:
  static constexpr const char* kClassId = "Z.Test.Mute";
};

// Knows objects by a name of the test's choosing and holds one reference to each; only
// GetObject does anything.
class NameTable final : public Z::Object<NameTable, Z::IObjectManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.NameTable";

  ~NameTable() override {
    for (auto& entry : objects_) {
      entry.second->SetOwner(nullptr);
      entry.second->Release();
    }
  }
  // Holds the object under the name and becomes its owner.
  void Add(const std::string& name, Z::IObject* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    object->AddRef();
    object->SetOwner(this);
    objects_.emplace(name, object);
  }

  Z::IObject* GetObject(const char* name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(name);
    if (found == objects_.end()) return nullptr;
    found->second->AddRef();
    return found->second;
  }
  uint32_t AddObject(const Z::WChar*, const char*) override { return 20; }
  uint32_t AddObject(const char*) override { return 20; }
  uint32_t AddObject(Z::IObject*) override { return 20; }
  uint32_t RemoveObject(const char*) override { return 20; }
  uint32_t RemoveAll() override { return 20; }
  Z::IObject* CreateObject(const char*) override { return nullptr; }
  Z::IInterface* GetInterface(const char*) override { return nullptr; }
  uint32_t ForEach(ForEachCallback, void*, bool, bool, const char* const*, const char* const*) const override {
    return 20;
  }
  uint32_t ForEach(ForEachCallback, void*, bool, bool, const char* const*, const char* const*) override {
    return 20;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Z::IObject*> objects_;
};

// Releases a component object at the end of a scope.
template <typename T>
class Held {
 public:
  explicit Held(T* object = nullptr) : object_(object) {}
  ~Held() {
    if (object_ != nullptr) object_->Release();
  }
  Held(Held&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }

 private:
  T* object_;
};

// A new caller, held by the scope.
template <typename T = Caller>
Held<T> MakeCaller(const std::string& label, Trail* trail = nullptr) {
  return Held<T>(T::Make(nullptr, label, trail));
}

}  // namespace ZTest
