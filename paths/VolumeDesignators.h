#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "cx/WideString.h"
#include "hub/INotificationHandler.h"
#include "hub/IQB.h"
#include "paths/IVolumeDesignators.h"
#include "paths/VolumeInfo.h"
#include "platform/Synchronization.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z::Paths {

// The machine's volumes under every name the kit meets them by. Two sources: the drive map, read
// from the system once at start (each letter's NT target), and the volume table, one record per
// volume instance, which only the driver's "Z.QB.Volume" and "Z.QB.Journal" notifications
// change. The path conversions read the table and fall back on the driver link and the system
// for volumes it does not know.
//
// One reader/writer lock guards the table, its two scan-id sets, the drive map, the mask and the
// driver link. Look-ups copy what they need under the shared lock; the driver link and the
// system are called without it, except for the name change's mount-point query. Any thread.
class VolumeDesignators final
    : public Object<VolumeDesignators, IPlugin, IVolumeDesignators, QB::INotificationHandler> {
 public:
  static constexpr const char* kClassId = "Z.Paths.VolumeDesignators";

  // How a volume's change-journal id is asked for: 0 with the id, or a failure. The default
  // asks the file-system helper.
  using JournalQuery = uint32_t (*)(void* context, const WChar* ntName, uint64_t* journalId);

  explicit VolumeDesignators(JournalQuery journalQuery = nullptr, void* journalContext = nullptr);
  ~VolumeDesignators() override;

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  // A failed start runs no Stop: the driver link goes here, or its plug-in outlives the SDK.
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return Stop(); }

  // INotificationHandler: "Z.QB.Journal" and "Z.QB.Volume", by the second argument.
  uint32_t OnNotification(const char* customName, const char* name, QB::IOperation* operation,
                          uint32_t threadIndex) override;

  // IVolumeDesignators
  uint32_t GetDosPathFromNTPath(const WChar* ntPath, WString& out) override;
  uint32_t GetDosPathFromNTPathFallback(const WChar* ntPath, WString& out) override;
  uint32_t GetNTPathFromDosPath(const WChar* dosPath, WString& out) override;
  uint32_t GetNTPathFromDosPathFallback(const WChar* dosPath, WString& out) override;
  uint32_t NormalizeToNTPath(const WChar* path, WString& out) override;
  uint32_t GetDriveLetterFromVGName(const WChar* guidName, WChar& letter) override;
  uint32_t GetVolumeInfoByNTPath(const WChar* ntPath, VolumeInfo& out) override;
  uint32_t GetVolumeInfoByDriveLetter(WChar letter, VolumeInfo& out) override;
  uint32_t GetVolumeInfoByScanID(int32_t scanId, VolumeInfo& out) override;
  uint32_t GetVolumeInfoByVGName(const WChar* guidName, VolumeInfo& out) override;
  uint32_t GetDosPathFromVGPath(const WChar* guidPath, WString& out) override;
  uint32_t GetDosPathFromVGPathFallback(const WChar* guidPath, WString& out) override;
  uint32_t GetVGPathFromDosPath(const WChar* dosPath, WString& out) override;
  uint32_t GetVGPathFromDosPathFallback(const WChar* dosPath, WString& out) override;
  uint32_t GetVolumeInfoByMountPoint(const WChar* mountPoint, VolumeInfo& out) override;
  uint32_t GetVolumeInfoForPath(const WChar* dosPath, VolumeInfo& out) override;

  // The table's own steps, open for tests. The insert answers 30 for a scan id whose removal
  // came first; the removal 16 for a scan id an insert took over, 3 for one never inserted.
  uint32_t BuildVolumeInfoFromOperation(QB::IOperation* operation, VolumeInfo& record);
  uint32_t InsertVolumeInfo(VolumeInfo& record, uint32_t processId);
  uint32_t DeleteVolumeInfo(int32_t scanId, uint32_t processId);
  uint32_t UpdateVolumeInfoFromOperation(QB::IOperation* operation);
  // The drive map and the mask as they stand.
  using DriveMap = std::map<WChar, WString, std::less<WChar>, ZMem::STLAlloc<std::pair<const WChar, WString>, 1>>;
  DriveMap StaticDrives(uint32_t& mask);

 private:
  using VolumeTable =
      std::map<int32_t, VolumeInfo, std::less<int32_t>, ZMem::STLAlloc<std::pair<const int32_t, VolumeInfo>, 1>>;
  using ScanIdSet = std::set<int32_t, std::less<int32_t>, ZMem::STLAlloc<int32_t, 1>>;

  uint32_t PopulateStaticDrivesMap();
  uint32_t OnJournalNotification(QB::IOperation* operation);
  uint32_t OnVolumeNotification(QB::IOperation* operation);
  uint32_t GetMountPointsFromVolumeGUID(const WString& guidName, MountPointSet& mountPoints);
  uint32_t GetMountPointFromNTNSName(const WString& ntName, WString& mountPoint);
  uint32_t QueryJournalId(const WString& ntName, uint64_t& journalId);

  // The driver link with a reference for as long as the holder lives, so that a Stop on another
  // thread cannot take it away in the middle of a call.
  class HeldLink {
   public:
    explicit HeldLink(QB::IQB* link) : link_(link) {}
    ~HeldLink() {
      if (link_ != nullptr) link_->Release();
    }
    HeldLink(const HeldLink&) = delete;
    HeldLink& operator=(const HeldLink&) = delete;
    QB::IQB* operator->() const { return link_; }
    explicit operator bool() const { return link_ != nullptr; }

   private:
    QB::IQB* link_;
  };
  // Null in the holder without a driver link.
  HeldLink HoldDriverLink();
  // The driver's DOS name of a volume, growing the buffer while the driver asks for more.
  uint32_t QueryDosNameFromDriver(const WChar* volumeName, WString& dosName);
  // The mount point the system gives for a DOS path, with its trailing backslash.
  uint32_t GetMountPointOfDosPath(WStringView path, WString& mountPoint);
  uint32_t GetVolumeNameOfDosPath(WStringView path, WString& volumeName, size_t& mountLength);
  uint32_t FromDriversDosName(const WString& volume, WStringView rest, WString& out);
  uint32_t FromDosPath(const WChar* dosPath, WString& out, WString VolumeInfo::*field,
                       uint32_t (VolumeDesignators::*fallback)(const WChar*, WString&));
  // The longest mount point of any record that the path begins with at a component boundary:
  // its record and its length, or null. Under the shared lock.
  const VolumeInfo* LongestMountPoint(WStringView path, size_t& length) const;

  JournalQuery journalQuery_;
  void* journalContext_;

  VolumeTable table_;
  ScanIdSet removedBeforeInsert_;
  ScanIdSet replaced_;
  DriveMap driveMap_;
  uint32_t driveMask_ = 0;
  QB::IQB* driverLink_ = nullptr;
  Platform::SRWLOCK lock_;
};

}  // namespace Z::Paths
