#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Process {

// Data that other components, above all external plug-ins, hang on a process: items grouped by
// an owner key, each a 64-bit value the kit never reads and an optional clean-up function.
// Keys are case-sensitive byte texts.
class ICustomData : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.ICustomData";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Called with the item's name and data when the item is dropped with clean-up; the result is
  // ignored. It runs on the thread that dropped the item, and may use this object again.
  using Cleanup = uint32_t (*)(const char* name, uint64_t data);

  // Stores an item. 0; 33 when the owner already has an item of that name (the stored one stays
  // and the new clean-up is not called); 16 for a missing key; 22 without memory.
  virtual uint32_t Set(const char* owner, const char* name, uint64_t data, Cleanup cleanup) = 0;
  // Drops the owner with all its items, cleaning them up in ascending name order when asked.
  // 0, also for an owner without items; 3 when there is no such owner; 16 for a missing key.
  virtual uint32_t RemoveOwner(const char* owner, bool runCleanup) = 0;
  // Drops one item, cleaning it up when asked; the owner stays, even when left empty. 0; 3 when
  // the owner or the item is missing; 16 for a missing key.
  virtual uint32_t Remove(const char* owner, const char* name, bool runCleanup) = 0;
  // The item's data; 0 when the owner or the item is missing (as for an item stored with 0).
  virtual uint64_t Get(const char* owner, const char* name) = 0;
};

}  // namespace Z::Process
