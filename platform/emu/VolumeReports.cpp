/*
 * Turns events of the emulated volume set into encoded driver records and queues them with
 * DriverNotices. Volumes calls the listener methods here after it has released its own lock, and
 * FlowStarted replays the present volumes when notifications begin to flow. Volume and journal
 * events go through a list of known volumes, guarded by one mutex, that holds a scan id and
 * whether the arrival was queued in the current flow. Removal and journal records are sent just
 * for volumes whose arrival was queued, while short-name records need no such entry.
 */
#include "platform/emu/VolumeReports.h"

#include <algorithm>

#include "platform/emu/DriverNotices.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/RecordWriter.h"
#include "platform/emu/Text.h"

namespace Platform::Emu {
namespace {

constexpr uint32_t kFileNotificationKind = 8;
constexpr uint64_t kClassFileSystem = 1;
constexpr uint64_t kShortNameOperation = 2;
constexpr uint64_t kVolumeOperation = 32;
constexpr uint64_t kJournalOperation = 33;
constexpr uint32_t kSystemProcess = 4;
// An action number has meaning only together with its operation: 2 is a removal under the volume
// operation but belongs to a creation under the short-name one.
enum : uint64_t { kArrival = 1, kRemoval = 2, kShortNameActions = 2 };
constexpr uint32_t kNoJournalFlag = 1u << 6;

// The filter manager's number of the volume's file system.
uint32_t FileSystemType(const VolumeConfig& config) {
  const struct {
    std::u16string_view name;
    uint32_t type;
  } kTypes[] = {{u"NTFS", 2}, {u"FAT", 3}, {u"FAT32", 3}, {u"CDFS", 4}, {u"UDF", 5}, {u"exFAT", 22}, {u"ReFS", 28}};
  // The comparison ignores case, so "ntfs" gives 2 as well; a name outside the table falls through
  // to 0.
  for (const auto& [name, type] : kTypes) {
    if (EqualNoCase(config.fileSystem, name)) return type;
  }
  return 0;
}

// The device type of the volume's device.
uint32_t DeviceType(const VolumeConfig& config) {
  // Whatever is neither remote nor a CD-ROM is reported as a disk.
  if (config.driveType == kDriveRemote) return 20;
  if (config.driveType == kDriveCdrom) return 2;
  return 7;
}

// Unlike Volume::GuidName this has the NT prefix and no closing backslash.
std::u16string NtGuidName(const Volume& volume) { return u"\\??\\Volume" + volume.Config().guid; }

// Fills in the head that the records here share; the caller chains its numbered values and ends
// with Build.
RecordWriter Notification(uint64_t operation, uint64_t actions) {
  RecordWriter record;
  record.Kind(kFileNotificationKind).Class(kClassFileSystem).Id(operation).Post().Process(kSystemProcess);
  record.Actions(actions);
  return record;
}

std::vector<uint8_t> Arrival(const Volume& volume, int32_t scanId) {
  const VolumeConfig& config = volume.Config();
  // One snapshot serves both the no-journal flag and the id below, so the two agree even if the
  // journal is renewed meanwhile.
  const Volume::JournalState journal = volume.Journal();
  std::u16string dosName;
  // Each mount point ends in a backslash, so dropping one character turns "C:\" into "C:". A
  // volume with neither letter nor folder sends an empty name.
  if (const std::vector<std::u16string> points = volume.MountPoints(); !points.empty()) {
    dosName = points.front().substr(0, points.front().size() - 1);
  }
  return Notification(kVolumeOperation, kArrival)
      .Int32(1, scanId)
      .UInt32(2, journal.active ? 0 : kNoJournalFlag)
      .UInt32(3, 0)
      .UInt32(4, DeviceType(config))
      .UInt32(5, FileSystemType(config))
      .UInt32(7, 0)
      .WString(8, config.deviceName)
      .WString(9, dosName)
      .WString(10, NtGuidName(volume))
      .UInt64(19, journal.active ? journal.journalId : 0)
      .AsyncNotification("Z.QB.Volume")
      .Build();
}

std::vector<uint8_t> Removal(const Volume& volume, int32_t scanId) {
  return Notification(kVolumeOperation, kRemoval)
      .Int32(1, scanId)
      .WString(8, volume.Config().deviceName)
      .WString(10, NtGuidName(volume))
      .AsyncNotification("Z.QB.Volume")
      .Build();
}

}  // namespace

VolumeReports& VolumeReports::Instance() {
  static VolumeReports* reports = Immortal(new VolumeReports());
  return *reports;
}

// Volumes keeps this raw pointer from now on, so the instance has to outlive later volume events.
VolumeReports::VolumeReports() { Volumes::SetListener(this); }

// Expects mutex_ to be held. The reference points into a vector and is good until the next
// insertion or erasure.
VolumeReports::Known& VolumeReports::KnownLocked(const std::shared_ptr<Volume>& volume) {
  if (Known* known = FindLocked(*volume)) return *known;
  known_.push_back(Known{volume, nextScanId_++, false});
  return known_.back();
}

// Matches by object, not by name: a volume removed and added again under the same device name is a
// new one and gets a new scan id.
VolumeReports::Known* VolumeReports::FindLocked(const Volume& volume) {
  const auto it = std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.volume.get() == &volume; });
  return it == known_.end() ? nullptr : &*it;
}

void VolumeReports::ArriveLocked(Known& known) {
  // Where Queue returns false, later removal and journal events of this volume stay silent too.
  known.reported = DriverNotices::Instance().Queue("Z.QB.Volume", Arrival(*known.volume, known.scanId));
}

// Volumes removed while nothing flowed are forgotten; the rest keep their scan ids.
void VolumeReports::FlowStarted() {
  const std::vector<std::shared_ptr<Volume>> volumes = Volumes::Instance().All();
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(known_, [&](const Known& k) { return std::find(volumes.begin(), volumes.end(), k.volume) == volumes.end(); });
  // Marks from an earlier flow are dropped first, as the new flow has to hear of each filtered
  // volume again.
  for (Known& known : known_) known.reported = false;
  for (const std::shared_ptr<Volume>& volume : volumes) {
    if (volume->Config().filtered) ArriveLocked(KnownLocked(volume));
  }
}

void VolumeReports::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  known_.clear();
  nextScanId_ = 1;
}

void VolumeReports::Mounted(const std::shared_ptr<Volume>& volume) {
  if (!volume->Config().filtered) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Known& known = KnownLocked(volume);
  // Add publishes the volume before it calls the listener, so a flow that starts in between may
  // have reported it already; this check prevents a second arrival.
  if (!known.reported) ArriveLocked(known);
}

void VolumeReports::Removed(const std::shared_ptr<Volume>& volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  Known* known = FindLocked(*volume);
  if (known == nullptr) return;
  // Queued before the erase, which destroys the entry holding the scan id.
  if (known->reported) DriverNotices::Instance().Queue("Z.QB.Volume", Removal(*volume, known->scanId));
  known_.erase(known_.begin() + (known - known_.data()));
}

void VolumeReports::JournalRenewed(const Volume& volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Known* known = FindLocked(volume);
  if (known == nullptr || !known->reported) return;
  // Takes the volume's own lock, which ResetJournal has let go by the time it calls here.
  const Volume::JournalState journal = volume.Journal();
  DriverNotices::Instance().Queue("Z.QB.Journal", Notification(kJournalOperation, kArrival)
                                                      .WString(5, NtGuidName(volume))
                                                      .UInt64(6, journal.active ? journal.journalId : 0)
                                                      .AsyncNotification("Z.QB.Journal")
                                                      .Build());
}

void VolumeReports::ShortNameCreated(const Volume& volume, const std::string& hostPath,
                                     const std::u16string& shortName) {
  std::u16string ntPath;
  if (!volume.Config().filtered || !Volumes::Instance().ToNtPath(hostPath, ntPath)) return;
  // ToNtPath ends in a backslash when the path is the volume's root; file paths come without one.
  if (!ntPath.empty() && ntPath.back() == u'\\') ntPath.pop_back();
  DriverNotices::Instance().Queue("Z.QB.ShortName", Notification(kShortNameOperation, kShortNameActions)
                                                        .WString(2, ntPath)
                                                        .WString(3, shortName)
                                                        .AsyncNotification("Z.QB.ShortName")
                                                        .Build());
}

}  // namespace Platform::Emu
