#include "sdk/ClassRegistry.h"

#include <iterator>

#include "sdk/SRWLockGuard.h"

namespace Z::SDK {

// A function-local static: made by whichever static initialiser registers first.
ClassRegistry& ClassRegistry::Instance() {
  static ClassRegistry registry;
  return registry;
}

// Inserts or replaces under the exclusive lock.
uint32_t ClassRegistry::Register(const char* classId, ObjectFactoryFn factory) {
  if (classId == nullptr || factory == nullptr) return 16;
  SRWExclusiveGuard guard(lock_);
  try {
    classes_.insert_or_assign(CX::String(classId), factory);
  } catch (...) {
    return 22;
  }
  return 0;
}

// Counts under the shared lock.
uint64_t ClassRegistry::GetCount() {
  SRWSharedGuard guard(lock_);
  return classes_.size();
}

// Walks to the index under the shared lock; the map's nodes never move, so the text stays put.
const char* ClassRegistry::GetName(uint64_t index) {
  SRWSharedGuard guard(lock_);
  if (index >= classes_.size()) return nullptr;
  auto at = classes_.begin();
  std::advance(at, static_cast<std::ptrdiff_t>(index));
  return at->first.c_str();
}

// Finds the exact id and calls its factory while still holding the shared lock.
IObject* ClassRegistry::Create(const char* classId) {
  if (classId == nullptr) return nullptr;
  SRWSharedGuard guard(lock_);
  auto at = classes_.find(classId);
  if (at == classes_.end()) return nullptr;
  return at->second(nullptr);
}

// The registry's own entry point for static initialisers.
uint32_t RegisterClass(const char* classId, ObjectFactoryFn factory) {
  return ClassRegistry::Instance().Register(classId, factory);
}

}  // namespace Z::SDK
