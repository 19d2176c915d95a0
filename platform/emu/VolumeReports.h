#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/emu/Volumes.h"

// What the emulated driver reports of the volume namespace, on the asynchronous port while its
// notifications flow (platform/emu/DriverNotices.h), for the volumes it filters:
// - "Z.QB.Volume": an arrival (actions 1) for every volume when the flow starts, and for each
//   one mounted later; a removal (actions 2) for a reported volume that goes. Values: 1 scan id
//   (i32, the driver's own, kept while the volume stays), 2 flags (u32, bit 6: no journal),
//   3 0, 4 device type (7 a disk, 2 a CD-ROM, 20 a network file system), 5 file-system type
//   (2 NTFS, 3 FAT, 4 CDFS, 5 UDF, 22 exFAT, 28 ReFS), 7 0, 8 the NT name, 9 the first mount
//   point without its backslash, 10 "\??\Volume{...}", 19 the journal id (u64).
// - "Z.QB.Journal" (actions 1) when a reported volume's journal is made anew: value 5 the
//   GUID name, 6 the new journal id.
// - "Z.QB.ShortName" (operation 2, actions 2) when a file that has an 8.3 name is created:
//   value 2 the file's NT path, 3 its short name.
// Records are of kind 8 (file-system notifications), class 1, post-operations of process 4.
namespace Platform::Emu {

class VolumeReports final : public VolumeListener {
 public:
  // Made on first use, when it starts to hear the namespace.
  static VolumeReports& Instance();

  // The flow began: every filtered volume arrives.
  void FlowStarted();
  // Forgets the scan ids it gave.
  void Reset();

  void Mounted(const std::shared_ptr<Volume>& volume) override;
  void Removed(const std::shared_ptr<Volume>& volume) override;
  void JournalRenewed(const Volume& volume) override;
  void ShortNameCreated(const Volume& volume, const std::string& hostPath, const std::u16string& shortName) override;

 private:
  struct Known {
    std::shared_ptr<Volume> volume;
    int32_t scanId = 0;
    bool reported = false;  // in the flow that runs now
  };

  VolumeReports();
  Known& KnownLocked(const std::shared_ptr<Volume>& volume);
  Known* FindLocked(const Volume& volume);
  void ArriveLocked(Known& known);

  std::mutex mutex_;
  int32_t nextScanId_ = 1;
  std::vector<Known> known_;
};

}  // namespace Platform::Emu
