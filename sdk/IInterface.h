#pragma once
#include <atomic>
#include <cstdint>

#include "sdk/IObject.h"

namespace Z {

template <typename T, typename... Interfaces>
class Object;

// Base of every interface. Its operations are a calling contract between separately built
// modules, so their order never changes; a doubled operation is a pair of adjacent overloads,
// the constant form first, and both behave the same. Everything here is inline: hosts and
// plug-ins implement interfaces without linking the kit.
class IInterface {
 protected:
  // Only the object's final release ends it; nobody deletes through an interface.
  virtual ~IInterface() = default;

 public:
  virtual const char* GetInterfaceId() const = 0;
  // Outside a kit object the counts live on the object that handed the interface out.
  virtual uint32_t AddRef() const { return Back() != nullptr ? Back()->AddRef() : 0; }
  virtual uint32_t AddRef() { return Back() != nullptr ? Back()->AddRef() : 0; }
  virtual uint32_t Release() const { return Back() != nullptr ? Back()->Release() : 0; }
  virtual uint32_t Release() { return Back() != nullptr ? Back()->Release() : 0; }

  IInterface(const IInterface&) = delete;
  IInterface& operator=(const IInterface&) = delete;

 protected:
  IInterface() = default;

  // The object that handed this interface out, null until it first did.
  IObject* Back() const { return object_.load(std::memory_order_relaxed); }

 private:
  template <typename T, typename... Interfaces>
  friend class Object;

  // Set on the first hand-out and then kept. Several threads may set it at once, always to the
  // same value, so a relaxed atomic is enough.
  std::atomic<IObject*> object_{nullptr};
};

}  // namespace Z
