#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "paths/VolumeInfo.h"
#include "sdk/IInterface.h"

namespace Z::Paths {

// Converts paths between the NT form ("\Device\HarddiskVolume3\...", "\Device\Mup\server\..."),
// the DOS form ("C:\...", "D:\Mounts\Data\...", "\\server\...") and the volume-GUID form
// ("\\?\Volume{...}\..." or "\??\Volume{...}\...") and hands out volume records.
//
// The table conversions look in the volume table first; when it does not know the volume they
// log a warning and answer what their fallback answers (the driver for the NT and GUID forms,
// the system for the DOS form). A path answer is written only on success, except where a
// conversion says that it empties the output first. Statuses: 16 malformed input, 3 volume
// unknown (also an empty DOS name, or no GUID name for a mount point), 7 still too long at 32768
// characters, 22 out of memory, 23 a system or driver call failed, 18 no driver link.
// Prefix tests compare without case (ASCII letters only); mount-point set look-ups are exact.
class IVolumeDesignators : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Paths.IVolumeDesignators";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // "\Device\Mup\..." gives "\\..." without a look-up. Empties the output first.
  virtual uint32_t GetDosPathFromNTPath(const WChar* ntPath, WString& out) = 0;
  virtual uint32_t GetDosPathFromNTPathFallback(const WChar* ntPath, WString& out) = 0;
  // "\\?\" and "\\.\" are taken off first; the path needs "X:\". Empties the output first.
  virtual uint32_t GetNTPathFromDosPath(const WChar* dosPath, WString& out) = 0;
  virtual uint32_t GetNTPathFromDosPathFallback(const WChar* dosPath, WString& out) = 0;
  // The NT form of a DOS path the table knows; any other path comes back without its "\\?\" or
  // "\\.\". Always 0.
  virtual uint32_t NormalizeToNTPath(const WChar* path, WString& out) = 0;
  virtual uint32_t GetDriveLetterFromVGName(const WChar* guidName, WChar& letter) = 0;
  virtual uint32_t GetVolumeInfoByNTPath(const WChar* ntPath, VolumeInfo& out) = 0;
  // The letter's case matters.
  virtual uint32_t GetVolumeInfoByDriveLetter(WChar letter, VolumeInfo& out) = 0;
  virtual uint32_t GetVolumeInfoByScanID(int32_t scanId, VolumeInfo& out) = 0;
  virtual uint32_t GetVolumeInfoByVGName(const WChar* guidName, VolumeInfo& out) = 0;
  // Empties the output first.
  virtual uint32_t GetDosPathFromVGPath(const WChar* guidPath, WString& out) = 0;
  virtual uint32_t GetDosPathFromVGPathFallback(const WChar* guidPath, WString& out) = 0;
  // The answer has the driver's "\??\Volume{...}" form.
  virtual uint32_t GetVGPathFromDosPath(const WChar* dosPath, WString& out) = 0;
  virtual uint32_t GetVGPathFromDosPathFallback(const WChar* dosPath, WString& out) = 0;
  // "C:" or "C:\"; one trailing backslash is dropped.
  virtual uint32_t GetVolumeInfoByMountPoint(const WChar* mountPoint, VolumeInfo& out) = 0;
  // The record of the mount point the system gives for the path.
  virtual uint32_t GetVolumeInfoForPath(const WChar* dosPath, VolumeInfo& out) = 0;
};

}  // namespace Z::Paths
