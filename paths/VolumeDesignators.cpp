/*
 * Keeps a table of volume records, keyed by scan id, in step with the driver's notifications, and
 * a map from drive letters to NT device names. Start fills the map, takes the driver link and then
 * registers for notifications, which OnNotification hands to the volume or the journal handler. A
 * new record gets its mount points from the system by GUID name or, failing that, from the DOS
 * name, the driver or the letter map. Two sets of scan ids, removedBeforeInsert_ and replaced_,
 * settle removals that come out of step with inserts. lock_ guards all of this state, and journal
 * queries run outside it.
 */
#include "paths/VolumeDesignators.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cx/FSHelper.h"
#include "cx/Logger.h"
#include "hub/IOperation.h"
#include "hub/IQB.h"
#include "paths/OperationText.h"
#include "paths/PathText.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/SRWLockGuard.h"

namespace Z::Paths {
namespace {

constexpr const char* kTag = VolumeDesignators::kClassId;
constexpr const char* kJournalNotification = "Z.QB.Journal";
constexpr const char* kVolumeNotification = "Z.QB.Volume";

const SDK::ClassRegistration kRegistration{VolumeDesignators::kClassId, &VolumeDesignators::Factory};

// Values of the "Z.QB.Volume" operation.
enum : uint64_t {
  kValueScanId = 1,
  kValueFlags = 2,
  kValueThird = 3,
  kValueDeviceType = 4,
  kValueFileSystemType = 5,
  kValueSeventh = 7,
  kValueNtName = 8,
  kValueDosName = 9,
  kValueGuidName = 10,
  kValueJournalId = 19,
};
// Values of the "Z.QB.Journal" operation.
enum : uint64_t { kJournalGuidName = 5, kJournalId = 6 };

enum : uint32_t {
  kFileSystemRaw = 1,
  kFileSystemNtfs = 2,
  kFileSystemCsvfs = 27,
  kFileSystemRefs = 28,
  kDeviceNetworkFileSystem = 20,
  // When this bit is set in a volume's flags, BuildVolumeInfoFromOperation does not ask for a
  // journal id.
  kFlagNoJournal = 1u << 6,
};

// The prefix has 11 units, so 11 + 36 + 1 = 48. A name may be longer by a closing backslash.
constexpr size_t kGuidNameLength = 48;  // "\??\Volume{" + 36 + "}"
constexpr uint32_t kPathBuffer = 260;
constexpr uint32_t kDosDeviceBuffer = 261;

// The query used when the constructor is given none; it has no use for the context.
uint32_t AskFileSystem(void*, const WChar* ntName, uint64_t* journalId) {
  return Util::FSHelper::Get().GetVolumeJournalId(ntName, *journalId).Status();
}

// The first mount point, or "N/A", for the log lines.
WString FirstMountPoint(const VolumeInfo& record) {
  return record.mountPoints.empty() ? WString(u"N/A") : *record.mountPoints.begin();
}

// Every mount point between double quotes, separated by ";", or "N/A".
WString QuotedMountPoints(const VolumeInfo& record) {
  if (record.mountPoints.empty()) return WString(u"N/A");
  WString list;
  for (const WString& point : record.mountPoints) {
    if (!list.empty()) list += u';';
    list += u'"';
    list += point;
    list += u'"';
  }
  return list;
}

bool BeginsWithLetter(const WString& text) { return !text.empty() && PathText::IsAsciiLetter(text[0]); }

}  // namespace

// A null query selects AskFileSystem. The context is kept as it is and passed to each query, so it
// must stay valid as long as queries can run.
VolumeDesignators::VolumeDesignators(JournalQuery journalQuery, void* journalContext)
    : journalQuery_(journalQuery != nullptr ? journalQuery : &AskFileSystem), journalContext_(journalContext) {
  CX_LOG(CX::Log::kDebug, kTag, "VolumeDesignators::VolumeDesignators");
}

VolumeDesignators::~VolumeDesignators() {
  if (driverLink_ != nullptr) driverLink_->Release();
  CX_LOG(CX::Log::kDebug, kTag, "VolumeDesignators::~VolumeDesignators");
}

// ---------------------------------------------------------------------------------------------
// Plug-in phases

uint32_t VolumeDesignators::Start() {
  (void)PopulateStaticDrivesMap();
  IObjectManager* owner = GetOwner();
  QB::IQB* link = Z::GetInterface<QB::IQB>(owner);
  // Without a driver link Start still answers 0 but registers nothing, so no volume records
  // arrive. The letter map is already filled.
  if (link == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", QB::IQB::kInterfaceId);
    return 0;
  }
  QB::IQB* previous = nullptr;
  {
    // The old link is swapped out under the lock and released after it, so that no foreign code
    // runs while lock_ is held.
    SRWExclusiveGuard guard(lock_);
    previous = driverLink_;
    driverLink_ = link;
  }
  if (previous != nullptr) previous->Release();
  // Registered after the link is in place, because building a record may need to ask the driver.
  if (SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(owner)) {
    (void)sdk->RegisterNotificationHandler(kClassId, kJournalNotification);
    (void)sdk->RegisterNotificationHandler(kClassId, kVolumeNotification);
    sdk->Release();
  }
  return 0;
}

uint32_t VolumeDesignators::Stop() {
  // Unregisters before the link is taken away, the reverse of Start.
  if (SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(GetOwner())) {
    (void)sdk->UnregisterNotificationHandler(kClassId, kVolumeNotification);
    (void)sdk->UnregisterNotificationHandler(kClassId, kJournalNotification);
    sdk->Release();
  }
  QB::IQB* link = nullptr;
  {
    SRWExclusiveGuard guard(lock_);
    // A call that is using the link holds its own reference from HoldDriverLink, so it can finish
    // after this release.
    link = driverLink_;
    driverLink_ = nullptr;
  }
  if (link != nullptr) link->Release();
  return 0;
}

uint32_t VolumeDesignators::PopulateStaticDrivesMap() {
  try {
    SRWExclusiveGuard guard(lock_);
    driveMap_.clear();
    // Bit 0 stands for A, bit 1 for B and so on; C is 1 << 2 = 4.
    driveMask_ = Platform::GetLogicalDrives();
    for (WChar letter = u'A'; letter <= u'Z'; ++letter) {
      if ((driveMask_ & (1u << (letter - u'A'))) == 0) continue;
      const WChar device[3] = {letter, u':', 0};
      WChar target[kDosDeviceBuffer] = {};
      if (Platform::QueryDosDeviceW(device, target, kDosDeviceBuffer) == 0) continue;
      // The system may return several strings for a letter, the current mapping first. Building
      // the text from the buffer stops at the first NUL and so keeps just that one.
      const WString& entry = driveMap_[letter] = WString(target);
      CX_LOG(CX::Log::kInformation, kTag, "PopulateStaticDrivesMap drive({1}) ntname({2})", letter, entry);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

// Map and mask are read under one lock, so they belong to the same moment.
VolumeDesignators::DriveMap VolumeDesignators::StaticDrives(uint32_t& mask) {
  SRWSharedGuard guard(lock_);
  mask = driveMask_;
  return driveMap_;
}

VolumeDesignators::HeldLink VolumeDesignators::HoldDriverLink() {
  // The reference is added under the lock; otherwise Stop could release the link between the read
  // and the AddRef. Without a link the holder is empty, which callers must test.
  SRWSharedGuard guard(lock_);
  if (driverLink_ != nullptr) driverLink_->AddRef();
  return HeldLink(driverLink_);
}

// ---------------------------------------------------------------------------------------------
// Notifications

uint32_t VolumeDesignators::OnNotification(const char*, const char* name, QB::IOperation* operation, uint32_t) {
  if (name == nullptr || operation == nullptr) return 0;
  try {
    // Both handlers copy texts and may run out of memory; the catch below turns that into 22 for
    // either.
    if (std::strcmp(name, kJournalNotification) == 0) return OnJournalNotification(operation);
    if (std::strcmp(name, kVolumeNotification) == 0) return OnVolumeNotification(operation);
    return 0;
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

// The record is found again by its scan id for the write: while the journal was asked for, the
// volume may have gone or moved to another scan id, and its old record must not be written.
uint32_t VolumeDesignators::OnJournalNotification(QB::IOperation* operation) {
  const uint64_t actions = operation->GetActions();
  const WString guidName = WideValue(operation, kJournalGuidName);
  uint64_t journalId = operation->GetValueUInt64(kJournalId);

  int32_t scanId = 0;
  WString ntName;
  {
    SRWSharedGuard guard(lock_);
    // The table is keyed by scan id and this operation names the volume by GUID, so the records
    // are searched one by one, without case.
    const auto found = std::find_if(table_.begin(), table_.end(), [&](const auto& entry) {
      return PathText::EqualNoCase(entry.second.guidName, guidName);
    });
    if (found == table_.end()) return 0;
    scanId = found->first;
    // Copied, because the record may change or go once the lock is released for the query.
    ntName = found->second.ntName;
  }
  // Action 1 without an id asks the file system, and a failed query leaves 0. Under other actions
  // the given id is stored as it is, even when it is 0.
  if (actions == 1 && journalId == 0) {
    uint64_t queried = 0;
    if (QueryJournalId(ntName, queried) == 0) journalId = queried;
  }

  VolumeInfo written;
  {
    SRWExclusiveGuard guard(lock_);
    const auto found = table_.find(scanId);
    if (found == table_.end() || !PathText::EqualNoCase(found->second.guidName, guidName)) return 0;
    found->second.journalId = journalId;
    // The copy lets the log line below be written without the lock.
    if (actions == 1) written = found->second;
  }
  if (actions == 1) {
    CX_LOG(CX::Log::kInformation, kTag,
           "OnJournalNotification scanid({1}) mountpoint({2}) ntname({3}) guid({4}) journal({5:X})", written.scanId,
           FirstMountPoint(written), written.ntName, written.guidName, written.journalId);
  }
  return 0;
}

uint32_t VolumeDesignators::OnVolumeNotification(QB::IOperation* operation) {
  const uint64_t actions = operation->GetActions();
  // The tests run in order and the first match decides: actions 0x6 meets 0x5 in bit 2 and is
  // handled as an insert, not as a removal.
  if ((actions & 0x5) != 0) {
    VolumeInfo record;
    const uint32_t built = BuildVolumeInfoFromOperation(operation, record);
    // The insert's own status is dropped; a volume whose removal came first is still answered with
    // 0.
    if (built == 0) (void)InsertVolumeInfo(record, operation->GetProcessId());
    return built;
  }
  if ((actions & 0x8) != 0) {
    (void)UpdateVolumeInfoFromOperation(operation);
    CX_LOG(CX::Log::kInformation, kTag,
           "FileSystem_Notification_Volume_Name_Change scanid({1}) guid({2}) ntname({3}) dosname({4})",
           operation->GetValueInt32(kValueScanId), WideValue(operation, kValueGuidName),
           WideValue(operation, kValueNtName), WideValue(operation, kValueDosName));
    return 0;
  }
  if ((actions & 0x2) != 0) {
    (void)DeleteVolumeInfo(operation->GetValueInt32(kValueScanId), operation->GetProcessId());
    return 0;
  }
  CX_LOG(CX::Log::kWarning, kTag, "Unknown actions {1}", actions);
  return 0;
}

uint32_t VolumeDesignators::BuildVolumeInfoFromOperation(QB::IOperation* operation, VolumeInfo& record) {
  const int32_t scanId = operation->GetValueInt32(kValueScanId);
  const uint32_t flags = operation->GetValueUInt32(kValueFlags);
  const uint32_t deviceType = operation->GetValueUInt32(kValueDeviceType);
  const uint32_t fileSystemType = operation->GetValueUInt32(kValueFileSystemType);
  const WString ntName = WideValue(operation, kValueNtName);
  const WString dosName = WideValue(operation, kValueDosName);
  const WString guidName = WideValue(operation, kValueGuidName);

  // A raw volume without a GUID name is refused. With another file system an empty GUID name is
  // accepted, and the mount point is sought in the fallbacks below.
  if (guidName.empty() && fileSystemType == kFileSystemRaw) {
    CX_LOG(CX::Log::kDebug, kTag, "BuildVolumeInfoFromOperation scanid({1}) guidlen({2}) fstype({3})", scanId,
           static_cast<uint32_t>(guidName.size()), fileSystemType);
    return 16;
  }
  if (ntName.empty()) return 16;

  // The fallbacks run when this call fails, not when it succeeds with an empty list: a volume
  // without mount points is a valid answer.
  if (const uint32_t listed = GetMountPointsFromVolumeGUID(guidName, record.mountPoints); listed != 0) {
    CX_LOG(CX::Log::kError, kTag, "GetMountPointsFromVolumeGUID guid({1}) error({2})", guidName, listed);
    WString found;
    // The sources are tried in order: the operation's DOS name if it begins with a letter, then
    // the driver, then the letter map. A network file system without such a name gets no mount
    // point.
    if (BeginsWithLetter(dosName)) {
      found = dosName;
    } else if (deviceType == kDeviceNetworkFileSystem) {
      CX_LOG(CX::Log::kDebug, kTag, "NOBP ntname({1}) devicetype({2}) fstype({3})", ntName, deviceType,
             fileSystemType);
    } else {
      if (const HeldLink link = HoldDriverLink()) {
        CX_LOG(CX::Log::kDebug, kTag, "Call FilterGetDosName guid({1}) ntname({2})", guidName, ntName);
        WChar answer[kPathBuffer] = {};
        const WString& volume = guidName.empty() ? ntName : guidName;
        const bool answered = link->GetDosName(volume.c_str(), answer, kPathBuffer) == 0;
        // Ends the text whatever the driver wrote, so that the assignment below stays inside the
        // buffer.
        answer[kPathBuffer - 1] = 0;
        if (answered && PathText::IsAsciiLetter(answer[0])) found = answer;
      }
      if (found.empty()) {
        if (const uint32_t error = GetMountPointFromNTNSName(ntName, found); error != 0) {
          CX_LOG(CX::Log::kError, kTag, "GetMountPointFromNTNSName ntname({1}) error({2})", ntName, error);
        } else {
          CX_LOG(CX::Log::kInformation, kTag, "GetMountPointFromNTNSName ntname({1}) dosname({2})", ntName, dosName);
        }
      }
    }
    // A record is also built when nothing was found; its mount points are then empty.
    if (!found.empty()) record.mountPoints.insert(std::move(found));
  }

  record.scanId = scanId;
  record.guidName = guidName;
  record.ntName = ntName;
  // Each flag becomes its own 0 or 1: flags of 9, binary 1001, give 1 for bit 0, 0 for bit 1 and 1
  // for bit 3.
  record.flagBit0 = static_cast<uint8_t>(flags & 1);
  record.flagBit1 = static_cast<uint8_t>((flags >> 1) & 1);
  record.flagBit3 = static_cast<uint8_t>((flags >> 3) & 1);
  record.thirdValue = operation->GetValueUInt32(kValueThird);
  record.deviceType = deviceType;
  record.fileSystemType = fileSystemType;
  record.seventhValue = operation->GetValueUInt32(kValueSeventh);
  record.journalId = operation->GetValueUInt64(kValueJournalId);

  const bool journalled = fileSystemType == kFileSystemNtfs || fileSystemType == kFileSystemCsvfs ||
                          fileSystemType == kFileSystemRefs;
  // The file system is asked only when the driver gave no id, the file system is one of the three
  // above and the flag allows it. If the query fails the id stays 0 and the record is still good.
  if (record.journalId == 0 && journalled && (flags & kFlagNoJournal) == 0) {
    uint64_t queried = 0;
    if (QueryJournalId(record.ntName, queried) == 0) record.journalId = queried;
  }
  return 0;
}

uint32_t VolumeDesignators::QueryJournalId(const WString& ntName, uint64_t& journalId) {
  return journalQuery_(journalContext_, ntName.c_str(), &journalId);
}

uint32_t VolumeDesignators::GetMountPointsFromVolumeGUID(const WString& guidName, MountPointSet& mountPoints) {
  // Refuses an empty or cut-off name and so guarantees that the character replaced below exists.
  if (guidName.size() < kGuidNameLength) return 16;
  WString name = guidName;
  name[1] = u'\\';  // "\??\Volume{...}" to "\\?\Volume{...}"
  // The system call requires the closing backslash on a volume name.
  if (name.back() != u'\\') name += u'\\';

  WChar stack[kPathBuffer];
  WChar* buffer = stack;
  WString heap;
  uint32_t needed = 0;
  if (!Platform::GetVolumePathNamesForVolumeNameW(name.c_str(), stack, kPathBuffer, &needed)) {
    // "More data" means that the stack buffer was too small, and needed then holds the size to
    // allocate. The second call is the last: if the list has grown again meanwhile, the answer is
    // 23.
    if (Platform::GetLastError() != Platform::kErrorMoreData) return 23;
    try {
      heap.resize(needed);
    } catch (const std::bad_alloc&) {
      return 22;
    }
    buffer = heap.data();
    if (!Platform::GetVolumePathNamesForVolumeNameW(name.c_str(), buffer, needed, &needed)) return 23;
  }
  // The buffer holds NUL-terminated paths and ends with an empty one. "C:\" followed by
  // "D:\Mounts\Data\" gives "C:" and "D:\Mounts\Data", the form without a closing backslash that
  // the records keep.
  for (const WChar* path = buffer; *path != 0;) {
    const WStringView point(path);
    if (point.back() == u'\\') mountPoints.insert(WString(point.substr(0, point.size() - 1)));
    path += point.size() + 1;
  }
  return 0;
}

// The drive map first; then the letters that came or went since start, as the system names them
// now. The system is asked without the lock.
uint32_t VolumeDesignators::GetMountPointFromNTNSName(const WString& ntName, WString& mountPoint) {
  uint32_t mask = 0;
  {
    SRWSharedGuard guard(lock_);
    for (const auto& [letter, target] : driveMap_) {
      if (PathText::EqualNoCase(target, ntName)) {
        mountPoint = WString{letter, u':'};
        return 0;
      }
    }
    // Read under the same lock as the map, so that the comparison below fits the letters just
    // searched.
    mask = driveMask_;
  }
  // The exclusive or leaves the letters that differ. With C and D known (0x0C) and C and E present
  // now (0x14) it gives 0x18: D and E are asked, and D, being gone, is normally skipped by the
  // failed query.
  const uint32_t changed = Platform::GetLogicalDrives() ^ mask;
  for (WChar letter = u'A'; letter <= u'Z'; ++letter) {
    if ((changed & (1u << (letter - u'A'))) == 0) continue;
    const WChar device[3] = {letter, u':', 0};
    WChar target[kDosDeviceBuffer] = {};
    if (Platform::QueryDosDeviceW(device, target, kDosDeviceBuffer) == 0) continue;
    if (PathText::EqualNoCase(target, ntName)) {
      // The letter is not added to the map, so a later call asks the system again.
      mountPoint = WString{letter, u':'};
      return 0;
    }
  }
  return 3;
}

// A volume that comes back under a new scan id keeps one record: the old one takes the new scan
// id and fields, and the old scan id's later removal is ignored.
uint32_t VolumeDesignators::InsertVolumeInfo(VolumeInfo& record, uint32_t processId) {
  {
    SRWExclusiveGuard guard(lock_);
    // The removal of this scan id came before its insert. The mark is used up here, no record is
    // made, and a later insert with the same id goes through.
    if (removedBeforeInsert_.erase(record.scanId) != 0) {
      CX_LOG(CX::Log::kInformation, kTag, "InsertVolumeInfo erase scanid({1}) pid({2})", record.scanId, processId);
      return 30;
    }
    // The GUID name decides when there is one; the NT name is compared only for a volume without
    // it. Both comparisons are exact.
    const bool byGuid = !record.guidName.empty();
    auto found = table_.end();
    if (byGuid) {
      found = std::find_if(table_.begin(), table_.end(),
                           [&](const auto& entry) { return entry.second.guidName == record.guidName; });
    } else if (!record.ntName.empty()) {
      found = std::find_if(table_.begin(), table_.end(),
                           [&](const auto& entry) { return entry.second.ntName == record.ntName; });
    }
    if (found != table_.end()) {
      const int32_t oldScanId = found->first;
      const VolumeInfo& old = found->second;
      CX_LOG(CX::Log::kInformation, kTag,
             byGuid ? "InsertVolumeInfo change by GUID scanid({1}) newscanid({2}) pid({3}) 1stmountpoint({4}) "
                      "ntname({5}) guid({6})"
                    : "InsertVolumeInfo change by NTNSName scanid({1}) newscanid({2}) pid({3}) 1stmountpoint({4}) "
                      "ntname({5}) guid({6})",
             oldScanId, record.scanId, processId, FirstMountPoint(old), old.ntName, old.guidName);
      // The same scan id reported again is the same instance: renewed in place, so that its
      // own removal still counts.
      if (oldScanId == record.scanId) {
        found->second = record;
        return 0;
      }
      // Taking the node out is how a map entry gets a new key. If a volume known as 7 comes back
      // as 12, its entry moves to 12 and 7 goes into replaced_; the late removal of 7 then leaves
      // the entry at 12 alone.
      auto moved = table_.extract(found);
      moved.key() = record.scanId;
      moved.mapped() = record;
      (void)table_.insert(std::move(moved));
      replaced_.insert(oldScanId);
      return 0;
    }
    // Also overwrites a record still held under this scan id that matched neither by GUID nor by
    // NT name.
    table_.insert_or_assign(record.scanId, record);
  }
  CX_LOG(CX::Log::kInformation, kTag,
         "InsertVolumeInfo insert scanid({1}) pid({2}) mountpoint({3}) ntname({4}) guid({5}) journal({6:X})",
         record.scanId, processId, QuotedMountPoints(record), record.ntName, record.guidName, record.journalId);
  return 0;
}

uint32_t VolumeDesignators::DeleteVolumeInfo(int32_t scanId, uint32_t processId) {
  SRWExclusiveGuard guard(lock_);
  // Must come before the table look-up: the volume lives on under its new scan id, and the old id
  // would otherwise be noted as removed before its insert. The mark serves for one removal.
  if (replaced_.erase(scanId) != 0) {
    CX_LOG(CX::Log::kInformation, kTag, "DeleteVolumeInfo scanid({1}) pid({2}) was already changed", scanId,
           processId);
    return 16;
  }
  const auto found = table_.find(scanId);
  if (found == table_.end()) {
    // Remembered so that InsertVolumeInfo drops the insert when it arrives late.
    removedBeforeInsert_.insert(scanId);
    CX_LOG(CX::Log::kInformation, kTag, "DeleteVolumeInfo missing mount scanid({1}) pid({2})", scanId, processId);
    return 3;
  }
  for (auto drive = driveMap_.begin(); drive != driveMap_.end();) {
    if (drive->second == found->second.ntName) {
      // Clearing the bit makes a letter that comes back count as changed in
      // GetMountPointFromNTNSName, which then asks the system for it. Removing D turns a mask of
      // 0x0C into 0x04.
      driveMask_ &= ~(1u << (drive->first - u'A'));
      drive = driveMap_.erase(drive);
    } else {
      ++drive;
    }
  }
  // Must follow the loop, which still compares with this record's NT name.
  table_.erase(found);
  CX_LOG(CX::Log::kInformation, kTag, "DeleteVolumeInfo scanid({1}) pid({2})", scanId, processId);
  return 0;
}

uint32_t VolumeDesignators::UpdateVolumeInfoFromOperation(QB::IOperation* operation) {
  const int32_t scanId = operation->GetValueInt32(kValueScanId);
  // Held across the system call below, because record refers into the table.
  // GetMountPointsFromVolumeGUID takes no lock itself, so it can be called here.
  SRWExclusiveGuard guard(lock_);
  const auto found = table_.find(scanId);
  if (found == table_.end()) {
    CX_LOG(CX::Log::kError, kTag, "UpdateVolumeInfoFromOperation not found scanid({1})", scanId);
    return 3;
  }
  VolumeInfo& record = found->second;
  if (record.guidName.empty()) {
    CX_LOG(CX::Log::kError, kTag, "UpdateVolumeInfoFromOperation empty GUID for scanid({1})", scanId);
    return 23;
  }
  // Collected in a separate set, so that a failure leaves the old mount points in place and a
  // success drops those that are gone. No other field of the record changes.
  MountPointSet mountPoints;
  if (const uint32_t error = GetMountPointsFromVolumeGUID(record.guidName, mountPoints); error != 0) {
    CX_LOG(CX::Log::kError, kTag, "UpdateVolumeInfoFromOperation GetMountPointsFromVolumeGUID error({1}) scanid({2}) guid({3})",
           error, scanId, record.guidName);
    return 23;
  }
  record.mountPoints = std::move(mountPoints);
  return 0;
}

}  // namespace Z::Paths
