/*
 * Maps handle values to shared kernel objects through shards that each have their own
 * reader-writer lock. Insert mints a value and stores the object, Lookup hands out a shared
 * reference that outlives a later close, and Remove erases the entry before telling the object.
 * Outside Windows, the handle calls at the end wrap these and turn an unknown handle into false
 * plus the last error.
 */
#include "platform/emu/HandleTable.h"

#include "platform/LastError.h"
#include "platform/emu/Immortal.h"

namespace Platform::Emu {

// Made on first use so that static initialisers of other files may already open handles.
HandleTable& HandleTable::Instance() {
  static HandleTable* table = Immortal(new HandleTable());  // never destroyed: handles outlive statics
  return *table;
}

HANDLE HandleTable::Insert(std::shared_ptr<KernelObject> object) {
  // Relaxed order is enough because only the uniqueness of the value matters here; the shard's
  // lock publishes the object. Value 4 goes to shard 1, and 64 to shard 0 (64 >> 2 is 16, modulo
  // 16).
  const uintptr_t value = next_.fetch_add(4, std::memory_order_relaxed);
  Shard& shard = ShardOf(value);
  std::lock_guard<std::shared_mutex> lock(shard.mutex);
  shard.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> HandleTable::Lookup(HANDLE handle) const {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  const Shard& shard = ShardOf(value);
  std::shared_lock<std::shared_mutex> lock(shard.mutex);
  const auto it = shard.objects.find(value);
  return it == shard.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> HandleTable::Lookup(HANDLE handle, ObjectKind kind) const {
  auto object = Lookup(handle);
  // This check is what makes the unchecked static cast in LookupAs valid.
  if (!object || object->Kind() != kind) return nullptr;
  return object;
}

bool HandleTable::Remove(HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  Shard& shard = ShardOf(value);
  // OnHandleClosed or a destructor may call back into the table, which would deadlock if this
  // shard were still locked.
  std::shared_ptr<KernelObject> doomed;  // told and destroyed outside the lock
  {
    std::lock_guard<std::shared_mutex> lock(shard.mutex);
    const auto it = shard.objects.find(value);
    // When two threads close the same handle, the loser ends here, so OnHandleClosed runs once.
    if (it == shard.objects.end()) return false;
    doomed = std::move(it->second);
    shard.objects.erase(it);
  }
  doomed->OnHandleClosed();
  return true;
}

size_t HandleTable::Count() const {
  size_t count = 0;
  // Shards are locked one after another, so under concurrent use the sum need not match any single
  // moment.
  for (const Shard& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    count += shard.objects.size();
  }
  return count;
}

}  // namespace Platform::Emu

// The Linux backend's handle calls; on Windows the table holds only the driver emulator's
// handles, and the system's calls route them here (platform/FilterRoute.h).
#if !defined(_WIN32)
namespace Platform {

bool CloseHandle(HANDLE handle) {
  if (!Emu::HandleTable::Instance().Remove(handle)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

bool GetHandleInformation(HANDLE handle, uint32_t* flags) {
  auto object = Emu::HandleTable::Instance().Lookup(handle);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (flags != nullptr) *flags = object->handleFlags.load(std::memory_order_relaxed);
  return true;
}

bool SetHandleInformation(HANDLE handle, uint32_t mask, uint32_t flags) {
  auto object = Emu::HandleTable::Instance().Lookup(handle);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  uint32_t now = object->handleFlags.load(std::memory_order_relaxed);
  // A failed exchange reloads `now`, so a concurrent change to other bits is kept. With now 2,
  // mask 1 and flags 3 the result is 3: bit 0 is set, bit 1 stays.
  while (!object->handleFlags.compare_exchange_weak(now, (now & ~mask) | (flags & mask), std::memory_order_relaxed)) {
  }
  return true;
}

}  // namespace Platform
#endif
