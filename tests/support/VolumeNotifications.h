#pragma once
// The driver's volume notifications, as records for tests: "Z.QB.Volume" (a volume arrived,
// went, or was renamed) and "Z.QB.Journal" (a volume's change journal), with their values at the
// indexes the volume table reads.
//
//   TestSupport::VolumeFacts facts{.scanId = 3, .ntName = u"\\Device\\HarddiskVolume3",
//                                  .guidName = u"\\??\\Volume{...}"};
//   TestSupport::BuiltRecord arrival = TestSupport::VolumeNotification(TestSupport::kVolumeArrival, facts);
//   Z::QB::Operation view(arrival.Record(), arrival.Size());
//   designators->OnNotification("Z.QB.Volume", "Z.QB.Volume", &view, 0);
#include <cstdint>
#include <string>

#include "tests/support/RecordBuilder.h"

namespace TestSupport {

// Bits of the actions word of "Z.QB.Volume".
enum : uint64_t {
  kVolumeArrival = 1u << 0,
  kVolumeRemoval = 1u << 1,
  kVolumeInstanceSetup = 1u << 2,  // an arrival too
  kVolumeNameChange = 1u << 3,
};

struct VolumeFacts {
  int32_t scanId = 1;           // value 1
  uint32_t flags = 0;           // 2: bits 0, 1 and 3 are kept; bit 6 says "no journal"
  uint32_t third = 0;           // 3
  uint32_t deviceType = 7;      // 4: a disk; 20 a network file system
  uint32_t fileSystemType = 2;  // 5: NTFS; 1 raw
  uint32_t seventh = 0;         // 7
  std::u16string ntName;        // 8
  std::u16string dosName;       // 9
  std::u16string guidName;      // 10: "\??\Volume{...}"
  uint64_t journalId = 0;       // 19
};

inline BuiltRecord VolumeNotification(uint64_t actions, const VolumeFacts& f, uint32_t processId = 4) {
  return RecordBuilder()
      .Post()
      .Process(processId)
      .Actions(actions)
      .ValueAt(1, TypedValue::Int32(f.scanId))
      .ValueAt(2, TypedValue::UInt32(f.flags))
      .ValueAt(3, TypedValue::UInt32(f.third))
      .ValueAt(4, TypedValue::UInt32(f.deviceType))
      .ValueAt(5, TypedValue::UInt32(f.fileSystemType))
      .ValueAt(7, TypedValue::UInt32(f.seventh))
      .ValueAt(8, TypedValue::WString(f.ntName))
      .ValueAt(9, TypedValue::WString(f.dosName))
      .ValueAt(10, TypedValue::WString(f.guidName))
      .ValueAt(19, TypedValue::UInt64(f.journalId))
      .Build();
}

// Value 5 the volume's GUID name, value 6 the journal id.
inline BuiltRecord JournalNotification(uint64_t actions, const std::u16string& guidName, uint64_t journalId,
                                       uint32_t processId = 4) {
  return RecordBuilder()
      .Post()
      .Process(processId)
      .Actions(actions)
      .ValueAt(5, TypedValue::WString(guidName))
      .ValueAt(6, TypedValue::UInt64(journalId))
      .Build();
}

}  // namespace TestSupport
