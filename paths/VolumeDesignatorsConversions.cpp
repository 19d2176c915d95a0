// The path-form conversions and record look-ups of the volume designators.
#include <new>

#include "cx/Logger.h"
#include "paths/PathText.h"
#include "paths/VolumeDesignators.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "sdk/SRWLockGuard.h"

namespace Z::Paths {
namespace {

using PathText::EqualNoCase;
using PathText::StartsWithNoCase;
using PathText::View;
using PathText::WithoutWin32Prefix;

constexpr const char* kTag = VolumeDesignators::kClassId;

constexpr WStringView kDevicePrefix = u"\\Device\\";
// The trailing backslash makes this match a whole component: "\Device\Mup" by itself, or a device
// whose name merely begins with Mup, is split as an ordinary volume.
constexpr WStringView kMupPrefix = u"Mup\\";
constexpr size_t kGuidPathLength = 48;  // "\\?\Volume{" or "\??\Volume{", 36, "}"
constexpr size_t kGuidStart = 11;
constexpr size_t kGuidLength = 36;
constexpr uint32_t kPathBuffer = 260;
// The heap retries double from here up to kLargestBuffer inclusive: 512, 1024 and so on to 32768,
// seven attempts after the stack buffer.
constexpr uint32_t kFirstHeapBuffer = 512;
constexpr uint32_t kLargestBuffer = 32768;
// The 48 characters of the GUID name, its trailing backslash and the terminating null make 50.
constexpr uint32_t kVolumeNameBuffer = 50;

// Runs a conversion, turning an allocation that failed into 22.
template <typename Body>
uint32_t Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Only a failed allocation is turned into a status; another exception passes through.
    // Conversions nest these guards, so an inner 22 reaches the outer one as an ordinary return
    // value.
    return 22;
  }
}

// The first of the shortest mount points in set order; a drive letter ends the walk.
const WString* ShortestMountPoint(const VolumeInfo& record) {
  const WString* shortest = nullptr;
  for (const WString& point : record.mountPoints) {
    // The strict comparison keeps the earlier of two equally long points. A record without mount
    // points leaves the result null, and callers then go to their fallback. The pointer leads into
    // the record, so it must be used before the table lock is released.
    if (shortest == nullptr || point.size() < shortest->size()) shortest = &point;
    if (point.size() == 2) break;
  }
  return shortest;
}

// "\\?\Volume{" or "\??\Volume{" (and "\\.\", "\?.\"), 36 characters, "}".
bool IsGuidPath(WStringView p) {
  // The length test comes first because the fixed indices behind it, up to 47, rely on it. The 36
  // characters between the braces are not examined, nor is whatever follows the closing brace.
  return p.size() >= kGuidPathLength && p[0] == u'\\' && (p[1] == u'\\' || p[1] == u'?') &&
         (p[2] == u'?' || p[2] == u'.') && p[3] == u'\\' && StartsWithNoCase(p.substr(4), u"Volume{") &&
         p[kGuidPathLength - 1] == u'}';
}

// An NT path split after its device name: "\Device\HarddiskVolume3" and "\Windows". A network
// path ("\Device\Mup\...") has no volume: its UNC form is all there is.
struct NtPath {
  // Stays 16 until the text proves to be longer than the device prefix and to begin with it.
  uint32_t status = 16;
  WString unc;  // set for a network path
  // Both views point into the text that was split, so they are valid only as long as that text is,
  // and they are not null-terminated by themselves.
  WStringView volume;
  WStringView rest;
};

NtPath SplitNtPath(WStringView p) {
  NtPath split;
  if (p.size() <= kDevicePrefix.size() || !StartsWithNoCase(p, kDevicePrefix)) return split;
  split.status = 0;
  if (StartsWithNoCase(p.substr(kDevicePrefix.size()), kMupPrefix)) {
    // "\Device\Mup\server\share\f" becomes "\\server\share\f". The two leading backslashes keep
    // this string from being empty, which is what callers test to recognise a network path.
    split.unc.assign(u"\\\\");
    split.unc += p.substr(kDevicePrefix.size() + kMupPrefix.size());
    return split;
  }
  // The search starts behind the prefix, otherwise the backslashes of "\Device\" would end the
  // name. Without a further backslash the whole text is the volume and the rest is empty.
  const size_t end = p.find(u'\\', kDevicePrefix.size());
  split.volume = p.substr(0, end);
  split.rest = end == WStringView::npos ? WStringView() : p.substr(end);
  return split;
}

// What follows a volume's part of a path, or one backslash when nothing does.
WStringView RestOrRoot(WStringView rest) { return rest.empty() ? WStringView(u"\\") : rest; }

// The text after a prefix, or nothing when the prefix covers it all.
WStringView After(WStringView text, size_t prefixLength) {
  // The prefix may be longer than the text: a mount point is counted with its trailing backslash,
  // so "C:\Mnt" has 6 characters and its mount point "C:\Mnt\" has 7.
  return prefixLength < text.size() ? text.substr(prefixLength) : WStringView();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared steps

const VolumeInfo* VolumeDesignators::LongestMountPoint(WStringView path, size_t& length) const {
  const VolumeInfo* best = nullptr;
  length = 0;
  for (const auto& [scanId, record] : table_) {
    for (const WString& point : record.mountPoints) {
      // Skips the costlier prefix test for points that could not win. For "C:\Data\x", "C:" gives
      // length 2 and "C:\Data" then replaces it with 7. Between equal lengths the record with the
      // lower scan id stays, as the table is walked in key order.
      if (point.size() <= length && best != nullptr) continue;
      if (!PathText::StartsWithComponentsNoCase(path, point)) continue;
      best = &record;
      length = point.size();
    }
  }
  return best;
}

// Answers 18 without a driver link, 7 when even the largest buffer is too small, 22 when memory
// runs out and 23 for any other driver error. Call it without holding the table lock.
uint32_t VolumeDesignators::QueryDosNameFromDriver(const WChar* volumeName, WString& dosName) {
  const HeldLink link = HoldDriverLink();
  if (!link) return 18;
  WChar stack[kPathBuffer] = {};
  uint32_t error = link->GetDosName(volumeName, stack, kPathBuffer);
  if (error == 0) {
    // Terminates the text at the buffer's end whatever the driver wrote, since the assignment
    // below reads up to the first null.
    stack[kPathBuffer - 1] = 0;
    dosName.assign(stack);
    return 0;
  }
  WString heap;
  // Only the insufficient-buffer error keeps the loop going; any other error leaves it and ends as
  // 23.
  for (uint32_t size = kFirstHeapBuffer; error == Platform::kErrorInsufficientBuffer; size *= 2) {
    if (size > kLargestBuffer) return 7;
    try {
      heap.assign(size, u'\0');
    } catch (const std::bad_alloc&) {
      return 22;
    }
    error = link->GetDosName(volumeName, heap.data(), size);
    if (error == 0) {
      heap.back() = 0;
      // Assigning through c_str() cuts the name at its first null; copying the string itself would
      // carry the unused rest of the buffer along.
      dosName.assign(heap.c_str());
      return 0;
    }
  }
  return 23;
}

// The result ends in a backslash and is meant to be a prefix of the path, give or take that
// backslash, because callers cut its length off the path's text.
uint32_t VolumeDesignators::GetMountPointOfDosPath(WStringView p, WString& mountPoint) {
  if (!PathText::IsDosPath(p)) return 16;
  // The view need not end in a null, which the system call requires, so the path is copied.
  const WString path(p);
  WString answer;
  WChar stack[kPathBuffer];
  if (Platform::GetVolumePathNameW(path.c_str(), stack, kPathBuffer)) {
    answer.assign(stack);
  } else {
    // The error is read before anything else can overwrite it. The filename-range error is the one
    // taken to mean a short buffer.
    uint32_t error = Platform::GetLastError();
    WString heap;
    for (uint32_t size = kFirstHeapBuffer; error == Platform::kErrorFilenameExcedRange; size *= 2) {
      if (size > kLargestBuffer) return 7;
      try {
        heap.assign(size, u'\0');
      } catch (const std::bad_alloc&) {
        return 22;
      }
      if (Platform::GetVolumePathNameW(path.c_str(), heap.data(), size)) {
        answer.assign(heap.c_str());
        error = 0;
      } else {
        error = Platform::GetLastError();
      }
    }
    if (error != 0) return 23;
  }
  // The system may answer with a mount point that is not the beginning of this path; its length
  // would then cut the path in the wrong place, so the drive root, the first three characters, is
  // used. The added backslash lets "C:\Mnt" match the answer "C:\Mnt\".
  if (!StartsWithNoCase(path + u'\\', answer)) answer.assign(p.substr(0, 3));
  // GetVolumeNameForVolumeMountPointW requires the trailing backslash.
  if (answer.back() != u'\\') answer += u'\\';
  mountPoint = std::move(answer);
  return 0;
}

// The volume-GUID name the system gives for the mount point of a DOS path ("\\?\Volume{...}\"),
// and the length of that mount point.
uint32_t VolumeDesignators::GetVolumeNameOfDosPath(WStringView p, WString& volumeName, size_t& mountLength) {
  WString mountPoint;
  if (const uint32_t error = GetMountPointOfDosPath(p, mountPoint); error != 0) return error;
  WChar name[kVolumeNameBuffer];
  if (!Platform::GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), name, kVolumeNameBuffer)) return 3;
  volumeName.assign(name);
  // Callers rely on this check: one removes the last character and skips the first four, the other
  // overwrites the second.
  if (volumeName.size() < 5 || volumeName.back() != u'\\') return 23;
  mountLength = mountPoint.size();
  return 0;
}

// The driver's DOS name of a volume, then what follows the volume in the path.
uint32_t VolumeDesignators::FromDriversDosName(const WString& volume, WStringView rest, WString& out) {
  WString dosName;
  if (const uint32_t error = QueryDosNameFromDriver(volume.c_str(), dosName); error != 0) return error;
  // A success with an empty name counts as not found; otherwise the bare rest would be returned as
  // if it were a DOS path.
  if (dosName.empty()) return 3;
  out = std::move(dosName);
  // The rest brings its own leading backslash, so "C:" and "\Windows" join directly, and a bare
  // volume gives "C:\".
  out += RestOrRoot(rest);
  return 0;
}

// A DOS path to the form whose volume name `field` holds, by the record of the longest mount
// point. A record without that name (the driver gave a share no GUID name) is no answer: the
// fallback asks the system instead of handing back the bare rest of the path.
uint32_t VolumeDesignators::FromDosPath(const WChar* dosPath, WString& out, WString VolumeInfo::*field,
                                        uint32_t (VolumeDesignators::*fallback)(const WChar*, WString&)) {
  return Guarded([&]() -> uint32_t {
    // Cleared before dosPath is read, so dosPath must not point into out.
    out.clear();
    const WStringView p = WithoutWin32Prefix(View(dosPath));
    if (!PathText::IsDosPath(p)) return 16;
    {
      SRWSharedGuard guard(lock_);
      size_t length = 0;
      const VolumeInfo* record = LongestMountPoint(p, length);
      if (record != nullptr && !(record->*field).empty()) {
        out.assign(record->*field);
        // With "C:" as mount point, "C:\Windows" gives the volume name followed by "\Windows". A
        // bare "C:" gives the name without a trailing backslash.
        out += p.substr(length);
        return 0;
      }
    }
    // The field only selects the log text here; the conversion itself is chosen by the fallback
    // pointer.
    if (field == &VolumeInfo::ntName) {
      CX_LOG(CX::Log::kWarning, kTag, "GetNTPathFromDosPath not found -> fallback");
    } else {
      CX_LOG(CX::Log::kWarning, kTag, "GetVGPathFromDosPath not found -> fallback");
    }
    // The lock's scope has ended, as the fallback calls the system. Passing p.data() requires that
    // p runs to the terminating null of the caller's text.
    return (this->*fallback)(p.data(), out);
  });
}

// ---------------------------------------------------------------------------------------------
// NT and DOS forms

uint32_t VolumeDesignators::GetDosPathFromNTPath(const WChar* ntPath, WString& out) {
  return Guarded([&]() -> uint32_t {
    out.clear();
    NtPath split = SplitNtPath(View(ntPath));
    if (split.status != 0) return split.status;
    if (!split.unc.empty()) {
      out = std::move(split.unc);
      return 0;
    }
    const WStringView device = split.volume.substr(kDevicePrefix.size());
    {
      SRWSharedGuard guard(lock_);
      for (const auto& [scanId, record] : table_) {
        const WStringView name = record.ntName;
        // The device names are compared whole, so HarddiskVolume1 does not match HarddiskVolume10.
        // The size test keeps the substr within the stored name.
        if (name.size() <= kDevicePrefix.size() || !EqualNoCase(name.substr(kDevicePrefix.size()), device)) continue;
        if (const WString* shortest = ShortestMountPoint(record)) {
          out.assign(*shortest);
          out += RestOrRoot(split.rest);
          return 0;
        }
        // The volume is known but has no mount point; no further record is tried and the driver is
        // asked instead.
        break;
      }
    }
    CX_LOG(CX::Log::kWarning, kTag, "GetDosPathFromNTPath not found -> fallback");
    return GetDosPathFromNTPathFallback(ntPath, out);
  });
}

// Splits the path again because it can also be called directly. On failure out keeps what it held,
// unlike in the table conversion, which clears it first.
uint32_t VolumeDesignators::GetDosPathFromNTPathFallback(const WChar* ntPath, WString& out) {
  return Guarded([&]() -> uint32_t {
    NtPath split = SplitNtPath(View(ntPath));
    if (split.status != 0) return split.status;
    if (!split.unc.empty()) {
      out = std::move(split.unc);
      return 0;
    }
    return FromDriversDosName(WString(split.volume), split.rest, out);
  });
}

uint32_t VolumeDesignators::GetNTPathFromDosPath(const WChar* dosPath, WString& out) {
  return FromDosPath(dosPath, out, &VolumeInfo::ntName, &VolumeDesignators::GetNTPathFromDosPathFallback);
}

uint32_t VolumeDesignators::GetNTPathFromDosPathFallback(const WChar* dosPath, WString& out) {
  return Guarded([&]() -> uint32_t {
    const WStringView p = WithoutWin32Prefix(View(dosPath));
    WString volume;
    size_t mountLength = 0;
    if (const uint32_t error = GetVolumeNameOfDosPath(p, volume, mountLength); error != 0) return error;
    volume.pop_back();  // "\\?\Volume{...}" without its backslash; QueryDosDevice takes "Volume{...}"
    WChar target[kPathBuffer];
    if (Platform::QueryDosDeviceW(volume.c_str() + 4, target, kPathBuffer) == 0) return 23;
    // QueryDosDeviceW can return several null-terminated strings; the assignment takes the first,
    // which is the current mapping.
    out.assign(target);
    // The mount length includes the backslash, so one is put back: "C:\Windows" loses "C:\" and
    // becomes the device name, "\" and "Windows". A bare "C:" therefore ends in a backslash here,
    // though not when the table answers.
    out += u'\\';
    out += After(p, mountLength);
    return 0;
  });
}

// Every DOS path the table knows becomes its NT form; anything else passes through. The longest
// mount point on a component boundary decides, as for the other DOS conversions.
uint32_t VolumeDesignators::NormalizeToNTPath(const WChar* path, WString& out) {
  return Guarded([&]() -> uint32_t {
    const WStringView p = WithoutWin32Prefix(View(path));
    // Text without a drive letter and colon is not an error: it is returned with status 0, minus
    // any Win32 prefix that was stripped.
    if (p.size() < 2 || !PathText::IsAsciiLetter(p[0]) || p[1] != u':') {
      out.assign(p);
      return 0;
    }
    SRWSharedGuard guard(lock_);
    size_t length = 0;
    if (const VolumeInfo* record = LongestMountPoint(p, length)) {
      // Built aside so that a failed allocation leaves out as it was.
      WString converted(record->ntName);
      converted += p.substr(length);
      out = std::move(converted);
    } else {
      out.assign(p);
    }
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Record look-ups

uint32_t VolumeDesignators::GetDriveLetterFromVGName(const WChar* guidName, WChar& letter) {
  const WStringView name = View(guidName);
  SRWSharedGuard guard(lock_);
  for (const auto& [scanId, record] : table_) {
    if (!EqualNoCase(record.guidName, name)) continue;
    for (const WString& point : record.mountPoints) {
      // A point of two characters is a drive letter such as "C:"; folder mount points are longer
      // and are passed over.
      if (point.size() != 2) continue;
      letter = point[0];
      return 0;
    }
    // A volume without a letter gives the same 3 as an unknown name, and letter stays untouched.
    return 3;
  }
  return 3;
}

// The NT name must end where the path does or at one of its backslashes: HarddiskVolume1 is no
// prefix of HarddiskVolume10.
uint32_t VolumeDesignators::GetVolumeInfoByNTPath(const WChar* ntPath, VolumeInfo& out) {
  return Guarded([&]() -> uint32_t {
    const WStringView path = View(ntPath);
    SRWSharedGuard guard(lock_);
    for (const auto& [scanId, record] : table_) {
      if (record.ntName.empty() || !PathText::StartsWithComponentsNoCase(path, record.ntName)) continue;
      // The whole record is copied under the lock, so the caller's copy does not depend on later
      // changes to the table.
      out = record;
      return 0;
    }
    return 3;
  });
}

uint32_t VolumeDesignators::GetVolumeInfoByDriveLetter(WChar letter, VolumeInfo& out) {
  return Guarded([&]() -> uint32_t {
    const WString mountPoint{letter, u':'};
    SRWSharedGuard guard(lock_);
    for (const auto& [scanId, record] : table_) {
      if (record.mountPoints.count(mountPoint) == 0) continue;
      out = record;
      return 0;
    }
    return 3;
  });
}

uint32_t VolumeDesignators::GetVolumeInfoByScanID(int32_t scanId, VolumeInfo& out) {
  return Guarded([&]() -> uint32_t {
    SRWSharedGuard guard(lock_);
    // The table is keyed by scan id, so this look-up needs no walk, unlike those by name or mount
    // point.
    const auto found = table_.find(scanId);
    if (found == table_.end()) return 3;
    out = found->second;
    return 0;
  });
}

uint32_t VolumeDesignators::GetVolumeInfoByVGName(const WChar* guidName, VolumeInfo& out) {
  return Guarded([&]() -> uint32_t {
    const WStringView name = View(guidName);
    SRWSharedGuard guard(lock_);
    for (const auto& [scanId, record] : table_) {
      if (!EqualNoCase(record.guidName, name)) continue;
      out = record;
      return 0;
    }
    return 3;
  });
}

uint32_t VolumeDesignators::GetVolumeInfoByMountPoint(const WChar* mountPoint, VolumeInfo& out) {
  return Guarded([&]() -> uint32_t {
    WStringView point = View(mountPoint);
    if (point.empty()) return 16;
    // The look-up key has no trailing backslash: "C:\" is sought as "C:" and "C:\Mnt\" as
    // "C:\Mnt". Only one backslash is removed.
    if (point.back() == u'\\') point.remove_suffix(1);
    const WString key(point);
    SRWSharedGuard guard(lock_);
    for (const auto& [scanId, record] : table_) {
      if (record.mountPoints.count(key) == 0) continue;
      out = record;
      return 0;
    }
    return 3;
  });
}

uint32_t VolumeDesignators::GetVolumeInfoForPath(const WChar* dosPath, VolumeInfo& out) {
  return Guarded([&]() -> uint32_t {
    WString mountPoint;
    // The mount point comes from the system, not from the table's longest match, and is fetched
    // before the second call takes the lock. A mount point the table does not hold ends as 3.
    if (const uint32_t error = GetMountPointOfDosPath(WithoutWin32Prefix(View(dosPath)), mountPoint); error != 0)
      return error;
    return GetVolumeInfoByMountPoint(mountPoint.c_str(), out);
  });
}

// ---------------------------------------------------------------------------------------------
// Volume-GUID and DOS forms

uint32_t VolumeDesignators::GetDosPathFromVGPath(const WChar* guidPath, WString& out) {
  return Guarded([&]() -> uint32_t {
    out.clear();
    const WStringView p = View(guidPath);
    if (!IsGuidPath(p)) return 16;
    const WStringView guid = p.substr(kGuidStart, kGuidLength);
    {
      SRWSharedGuard guard(lock_);
      for (const auto& [scanId, record] : table_) {
        const WStringView name = record.guidName;
        if (name.size() < kGuidStart + kGuidLength || !EqualNoCase(name.substr(kGuidStart, kGuidLength), guid))
          continue;
        if (const WString* shortest = ShortestMountPoint(record)) {
          out.assign(*shortest);
          out += RestOrRoot(After(p, kGuidPathLength));
          return 0;
        }
        break;
      }
    }
    CX_LOG(CX::Log::kWarning, kTag, "GetDosPathFromVGPath not found -> fallback");
    return GetDosPathFromVGPathFallback(guidPath, out);
  });
}

uint32_t VolumeDesignators::GetDosPathFromVGPathFallback(const WChar* guidPath, WString& out) {
  return Guarded([&]() -> uint32_t {
    const WStringView p = View(guidPath);
    if (!IsGuidPath(p)) return 16;
    // The copy supplies the terminating null the driver call needs. The closing brace is the last
    // character passed, without a backslash after it.
    return FromDriversDosName(WString(p.substr(0, kGuidPathLength)), After(p, kGuidPathLength), out);
  });
}

uint32_t VolumeDesignators::GetVGPathFromDosPath(const WChar* dosPath, WString& out) {
  return FromDosPath(dosPath, out, &VolumeInfo::guidName, &VolumeDesignators::GetVGPathFromDosPathFallback);
}

uint32_t VolumeDesignators::GetVGPathFromDosPathFallback(const WChar* dosPath, WString& out) {
  return Guarded([&]() -> uint32_t {
    const WStringView p = WithoutWin32Prefix(View(dosPath));
    WString volume;
    size_t mountLength = 0;
    if (const uint32_t error = GetVolumeNameOfDosPath(p, volume, mountLength); error != 0) return error;
    volume[1] = u'?';  // "\\?\Volume{...}\" to "\??\Volume{...}\"
    out = std::move(volume);
    // The volume name still ends in its backslash, so the rest is appended directly, whereas the
    // NT fallback has to add one.
    out += After(p, mountLength);
    return 0;
  });
}

}  // namespace Z::Paths
