#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"

namespace Z::Process {

// One process of a snapshot. The texts are the snapshot's own copies and live as long as it.
struct SnapshotEntry {
  uint32_t parentPid = 0;            // 0 for a top-level process
  const char* parentPuid = nullptr;  // null for a top-level process
  uint32_t pid = 0;
  const char* puid = nullptr;
  bool active = false;  // false for an ended process kept for its descendants
  const WChar* path = nullptr;  // UTF-16; empty, never null
  uint64_t depth = 0;           // 1 for a child of the snapshot's start
  uint64_t liveDescendants = 0;
  uint64_t endedDescendants = 0;
};

// A copy of part of the process tree, breadth first, taken in one go; it never changes after
// and is read without any lock.
class ISnapshot : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.ISnapshot";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint64_t Count() = 0;
  // Null when the index is not below the count.
  virtual const SnapshotEntry* Get(uint64_t index) = 0;
};

}  // namespace Z::Process
