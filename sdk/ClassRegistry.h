#pragma once
// The process-wide registry of the classes that can be made by class id. Each component class
// registers itself from a static initialiser of its own source file:
//
//   const Z::SDK::ClassRegistration kRegistration{"Z.Value", &Z::Value::Factory};
//
// The registry is made on first use, so the order of the static initialisers does not matter.
#include <cstdint>
#include <map>

#include "cx/String.h"
#include "platform/Synchronization.h"
#include "sdk/IObject.h"

namespace Z::SDK {

class ClassRegistry {
 public:
  // The registry, made on first use; it lives until the library unloads.
  static ClassRegistry& Instance();

  // Enters the class id with its factory; a later registration of the same id replaces the
  // factory. 0, or 16 for a null id or factory, 22 when there is no memory for the entry.
  uint32_t Register(const char* classId, ObjectFactoryFn factory);
  // The number of class ids.
  uint64_t GetCount();
  // The class id at that place in byte-wise order, or null past the end; the text stays valid
  // while the library is loaded.
  const char* GetName(uint64_t index);
  // A new object of the class, not aggregated, or null when the id is unknown or the factory
  // fails. The factory runs under the shared lock, so it must not register classes.
  IObject* Create(const char* classId);

  // The process-wide registry is Instance(); tests make registries of their own.
  ClassRegistry() = default;
  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;

 private:

  using Entry = std::pair<const CX::String, ObjectFactoryFn>;
  // The registry is filled before the private heaps exist, so it lives on the process heap.
  std::map<CX::String, ObjectFactoryFn, std::less<>, CX::ProcessHeapAlloc<Entry>> classes_;
  Platform::SRWLOCK lock_;
};

// Registers a class of the kit; called only from load-time initialisation.
uint32_t RegisterClass(const char* classId, ObjectFactoryFn factory);

// Registers a class when it is constructed, for a static initialiser.
struct ClassRegistration {
  ClassRegistration(const char* classId, ObjectFactoryFn factory) { RegisterClass(classId, factory); }
};

}  // namespace Z::SDK
