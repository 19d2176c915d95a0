#pragma once
#include <cstdint>
#include <map>

#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "process/ICustomData.h"
#include "sdk/Object.h"

namespace Z::Process {

// The image's custom-data part: owner key -> item name -> item, both maps in byte order. Only
// the image makes it. Every item is cleaned up at most once: when it is dropped with clean-up,
// or when the image ends while it is still stored (owners, then names, in ascending order).
//
// Plug-ins reach it from their own threads, so it keeps a lock of its own. Clean-up functions
// run after their items have left the maps and the lock is free: one may call back in, and
// items added meanwhile by other threads are neither lost nor cleaned up by that removal.
class CustomData final : public Object<CustomData, ICustomData> {
 public:
  static constexpr const char* kClassId = "Z.Process.CustomData";

  static IObject* Create(IObject* outer) { return Make(outer); }

  uint32_t Set(const char* owner, const char* name, uint64_t data, Cleanup cleanup) override;
  uint32_t RemoveOwner(const char* owner, bool runCleanup) override;
  uint32_t Remove(const char* owner, const char* name, bool runCleanup) override;
  uint64_t Get(const char* owner, const char* name) override;

 private:
  friend class Object<CustomData, ICustomData>;

  struct Item {
    uint64_t data = 0;
    Cleanup cleanup = nullptr;
  };
  template <typename V>
  using Map = std::map<String, V, std::less<>, ZMem::STLAlloc<std::pair<const String, V>, 1>>;
  using Items = Map<Item>;
  using Owners = Map<Items>;

  CustomData() { Platform::InitializeSRWLock(&lock_); }
  ~CustomData() override;

  static void CleanUp(const Items& items);

  Platform::SRWLOCK lock_;
  Owners owners_;
};

}  // namespace Z::Process
