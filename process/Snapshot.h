#pragma once
#include <cstdint>
#include <vector>

#include "process/ISnapshot.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z::Process {

// What the process manager hands out for a snapshot: entries in the order of the walk, each
// owning its texts on the process heap. Only the manager makes them; no class registration.
class Snapshot final : public Object<Snapshot, ISnapshot> {
 public:
  static constexpr const char* kClassId = "Z.Process.Snapshot";

  uint64_t Count() override { return entries_.size(); }
  const SnapshotEntry* Get(uint64_t index) override {
    return index < entries_.size() ? &entries_[index] : nullptr;
  }

  // Appends an entry with copies of the texts; the path is converted from UTF-8. 0; 21 when
  // the path does not convert; 22 when memory runs out (nothing is appended).
  uint32_t Append(const SnapshotEntry& entry, const char* path);

 private:
  friend class Object<Snapshot, ISnapshot>;
  Snapshot() = default;
  ~Snapshot() override;

  static void FreeTexts(SnapshotEntry& entry);

  std::vector<SnapshotEntry, ZMem::STLAlloc<SnapshotEntry, ZMem::kProcess>> entries_;
};

}  // namespace Z::Process
