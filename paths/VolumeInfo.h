#pragma once
#include <cstdint>
#include <functional>
#include <set>

#include "cx/WideString.h"
#include "sdk/STLAlloc.h"

namespace Z::Paths {

// DOS mount points in ordinal (code unit) order, each once.
using MountPointSet = std::set<WString, std::less<WString>, ZMem::STLAlloc<WString, 1>>;

// One volume instance as the driver reported it; look-ups hand out whole copies.
struct VolumeInfo {
  int32_t scanId = 0;  // the driver's id of the volume instance
  // "C:", "D:\Mounts\Data": without a trailing backslash.
  MountPointSet mountPoints;
  WString guidName;  // "\??\Volume{...}", as the driver gives it (48 characters)
  WString ntName;    // "\Device\HarddiskVolume3"
  uint32_t fileSystemType = 0;  // the filter manager's number: 1 raw, 2 NTFS, 27 CSVFS, 28 ReFS, ...
  uint32_t deviceType = 0;      // FILE_DEVICE_*: 20 a network file system
  // Kept and copied as the driver gives them.
  uint32_t thirdValue = 0;
  uint8_t flagBit3 = 0;
  uint8_t flagBit0 = 0;
  uint8_t flagBit1 = 0;
  uint32_t seventhValue = 0;
  uint64_t journalId = 0;  // the change journal's id; 0 when none is known
};

}  // namespace Z::Paths
