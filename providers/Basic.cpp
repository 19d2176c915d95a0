/*
 * Looks up what the file system, the volume and the image can tell about one file and stores it in
 * the owner's property collection. GetProps copies the path, then runs one helper for each group
 * of facts, and every helper first looks at what is already stored. The order matters: the origin
 * may read the volume type, and the NTFS facts need the file system number the step before them
 * stores. Only the image step can end the call early, for a file that is no image. Helpers that
 * need the image open it through a guard that closes it on return, and a failed query leaves its
 * property unset.
 */
#include "providers/Basic.h"

#include <string_view>

#include "cx/FSHelper.h"
#include "cx/Logger.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideString.h"
#include "platform/Profile.h"
#include "process/IImage.h"
#include "providers/Held.h"
#include "cx/ScopeTimer.h"
#include "sdk/ClassRegistry.h"
#include "values/IProps.h"

namespace Z::PropsProvider {
namespace {

const SDK::ClassRegistration kRegistration{Basic::kClassId, &Basic::Factory};

constexpr const char* kTag = "Z.PropsProvider.Basic";

using Props::IProps;
using Util::FSHelper;

// Driver and user-mode roads, and one opening kept past the matching Close so that the later
// openings of this call, and the providers after this one, reuse the mapping.
constexpr uint64_t kOpenFlags = Image::OpenFlags::KM | Image::OpenFlags::UM | Image::OpenFlags::KeepOpen;

constexpr uint32_t kCached = 1;

// File-system numbers of the Filter Manager that mean NTFS.
constexpr uint32_t kFileSystemNtfs = 2;
constexpr uint32_t kFileSystemCsvfs = 27;

// The property's text, empty when it is not a text; valid until the collection changes.
std::string_view TextOf(const IProps& props, const char* name) {
  uint32_t status = 0;
  const Props::View* view = props.GetString(name, &status, nullptr);
  if (status != 0 || view == nullptr || view->data == nullptr) return {};
  return std::string_view(view->Chars(), view->length);
}

bool Has(const IProps& props, uint32_t type, const char* name) { return props.IsType(type, name); }

void SetCachedUInt32(IProps& props, const char* name, uint32_t value) {
  // The flag is set only once the value is in, so a refused value does not leave a flag behind.
  if (props.SetUInt32(name, value) == 0) (void)props.SetFlag(name, kCached);
}

// An image opening that is given back on every way out.
class Opening {
 public:
  // Only a successful Open is remembered, which keeps the destructor's Close calls in balance with
  // the openings.
  explicit Opening(Image::IImage& image) : image_(image), open_(image.Open(kOpenFlags) == 0) {}
  ~Opening() {
    if (open_) (void)image_.Close();
  }
  // A copy would close the same opening twice.
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  explicit operator bool() const { return open_; }

 private:
  Image::IImage& image_;
  bool open_;
};

// The drive type of the path's root, as "volume.type" numbers it.
void ComputeVolumeType(IProps& props, const FSHelper& fs, const Z::WString& path) {
  if (Has(props, Props::kTypeUInt32, "volume.type")) return;
  uint32_t driveType = 0;
  if (fs.GetDriveType(path.c_str(), driveType).IsOk()) (void)props.SetUInt32("volume.type", driveType);
}

// The origin a zone of the file's zone stream gives; 0 for a zone that says nothing.
uint32_t OriginOfZone(int32_t zone) {
  // The result is 0 for zones outside 0 to 4, and the caller then stores nothing and tries the
  // volume. Zone 3 gives 7, zone 9 gives 0.
  switch (zone) {
    case 0:
    case 2: return 1;  // this computer, the intranet
    case 1: return 6;  // the intranet's trusted sites count as the network
    case 3:
    case 4: return 7;  // internet, restricted sites
    default: return 0;
  }
}

void ComputeOrigin(IProps& props, const Z::WString& path) {
  // The stream and the volume are consulted only when this flag is set and there is a path;
  // otherwise the origin goes straight to the 1 stored at the end.
  const bool zoned = props.GetBool("file.zone_identifier", nullptr, false);
  if (zoned && !path.empty()) {
    if (!Has(props, Props::kTypeUInt32, "file.origin")) {
      const Z::WString stream = path + u":Zone.Identifier";
      // The call returns the given default of -1 when the stream, the section or the key is
      // absent; the cast turns its unsigned result back into that -1.
      const auto zone = static_cast<int32_t>(Platform::GetPrivateProfileIntW(u"ZoneTransfer", u"ZoneId", -1, stream.c_str()));
      if (zone != -1) {
        if (const uint32_t origin = OriginOfZone(zone)) SetCachedUInt32(props, "file.origin", origin);
      }
    }
    if (!Has(props, Props::kTypeUInt32, "file.origin")) {
      uint32_t typeStatus = 0;
      uint32_t hotplugStatus = 0;
      const uint32_t volumeType = props.GetUInt32("volume.type", &typeStatus, 0);
      const bool hotplug = props.GetBool("volume.hotplug", &hotplugStatus, false);
      // Both volume facts must be readable. With one missing, the guess is skipped and the last
      // line's 1 applies.
      if (typeStatus == 0 && hotplugStatus == 0) {
        // The volume type outranks the hotplug flag: type 8 gives 6 even on a hotplug volume,
        // types 2, 4 and 16 give 5, and another type gives 5 or 1 by the flag alone.
        uint32_t origin = hotplug ? 5 : 1;
        if (volumeType == 8) {
          origin = 6;
        } else if (volumeType == 2 || volumeType == 4 || volumeType == 16) {
          origin = 5;
        }
        SetCachedUInt32(props, "file.origin", origin);
      }
    }
  }
  if (!Has(props, Props::kTypeUInt32, "file.origin")) SetCachedUInt32(props, "file.origin", 1);
}

// "file.type" of an image kind: 1 other MZ, 2 executable or system file, 3 DLL, 0 no image.
uint32_t FileTypeOfKind(uint32_t kind) {
  switch (kind) {
    case FSHelper::kImageOther: return 1;
    case FSHelper::kImageExecutable:
    case FSHelper::kImageSystem: return 2;
    case FSHelper::kImageDll: return 3;
    default: return 0;
  }
}

bool IsImageType(uint32_t type) { return type >= 1 && type <= 3; }

// Whether the text equals a lower-case ASCII word, letters compared without case.
bool EqualsNoCase(std::u16string_view text, std::u16string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i] >= u'A' && text[i] <= u'Z' ? static_cast<char16_t>(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The image type and the signing level; false when the file is not an image of type 1-3, which
// ends the call.
bool ComputeImageFacts(IProps& props, Image::IImage& image, const FSHelper& fs, const Z::WString& path) {
  // True means "go on", not "found": with neither a path nor a scan id nothing is opened, and the
  // later helpers still get their turn.
  if (path.empty() && !Has(props, Props::kTypeInt64, "scan_id")) return true;
  if (Has(props, Props::kTypeUInt32, "file.type") && Has(props, Props::kTypeUInt32, "signature.level")) return true;
  const Opening opening(image);
  if (!opening) return true;
  if (!Has(props, Props::kTypeUInt32, "file.type")) {
    uint32_t type = 0;
    // Without data, or with an unrecognised kind, the type is stored as 0, and the check below
    // then ends the whole call.
    if (const uint8_t* data = image.GetData()) {
      uint32_t kind = FSHelper::kImageNone;
      if (fs.GetPEImageKind(data, image.GetSize(), kind).IsOk()) type = FileTypeOfKind(kind);
    }
    SetCachedUInt32(props, "file.type", type);
  }
  // Read back from the collection, because the type may have been there before this call; a
  // missing one reads as 0.
  if (!IsImageType(props.GetUInt32("file.type", nullptr, 0))) return false;
  if (!Has(props, Props::kTypeUInt32, "signature.level")) {
    if (Platform::HANDLE handle = image.GetHandle()) {
      uint32_t level = 0;
      if (fs.GetCachedSigningLevelEA(handle, nullptr, &level).IsOk()) SetCachedUInt32(props, "signature.level", level);
    }
  }
  return true;
}

void ComputeFileSystem(IProps& props, const FSHelper& fs, const Z::WString& path) {
  if (path.empty()) return;
  // A stored 0 counts as unknown here, so a volume that was found not to be NTFS is asked again on
  // a later call.
  if (props.GetUInt32("volume.filesystem", nullptr, 0) != 0) return;
  FSHelper::VolumeInformation information;
  if (!fs.GetVolumeInformation(path.c_str(), information).IsOk()) return;
  // This function stores only 2 or 0; a 27, which ComputeNtfsFacts accepts too, has to be in the
  // collection already.
  const bool ntfs = EqualsNoCase(information.fileSystem, u"ntfs");
  (void)props.SetUInt32("volume.filesystem", ntfs ? kFileSystemNtfs : 0);
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

namespace Detail {

bool ParseVolumeGuidName(std::u16string_view name, uint8_t (&bytes)[16]) {
  static constexpr std::u16string_view kPrefix = u"\\\\?\\volume{";
  // The prefix fills positions 0 to 10, the 36 characters of the GUID 11 to 46, and the closing
  // brace sits at 47, which leaves one character to make 49.
  if (name.size() != 49 || !EqualsNoCase(name.substr(0, kPrefix.size()), kPrefix)) return false;
  if (name[19] != u'-' || name[24] != u'-' || name[29] != u'-' || name[34] != u'-' || name[47] != u'}') return false;
  char16_t digits[32];
  size_t count = 0;
  // 36 characters less the 4 dashes give exactly the 32 digits the array holds.
  for (size_t i = 11; i < 47; ++i) {
    if (i != 19 && i != 24 && i != 29 && i != 34) digits[count++] = name[i];
  }
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexValue(digits[2 * i]);
    const int low = HexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "1F" becomes 1 << 4 | 15, that is 31. A bad digit further on leaves the earlier bytes
    // written, so the array counts only after a true result.
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace Detail

namespace {

void ComputeVolumeGuid(IProps& props, const FSHelper& fs, const Z::WString& path) {
  if (path.empty() || Has(props, Props::kTypeBlob, "volume.guid")) return;
  Z::WString name;
  if (!fs.GetVolumeName(path.c_str(), name).IsOk()) return;
  uint8_t guid[16];
  if (Detail::ParseVolumeGuidName(name, guid)) (void)props.SetBlob("volume.guid", guid, sizeof guid);
}

void ComputeNtfsFacts(IProps& props, Image::IImage& image, const FSHelper& fs, const Z::WString& path) {
  // The number is missing when ComputeFileSystem could not ask the volume, and then nothing here
  // is tried.
  if (!Has(props, Props::kTypeUInt32, "volume.filesystem")) return;
  const uint32_t fileSystem = props.GetUInt32("volume.filesystem", nullptr, 0);
  if (fileSystem != kFileSystemNtfs && fileSystem != kFileSystemCsvfs) return;
  if (!Has(props, Props::kTypeInt64, "volume.ntfs_journal_id")) {
    uint64_t journalId = 0;
    if (fs.GetVolumeJournalId(path.c_str(), journalId).IsOk()) {
      (void)props.SetInt64("volume.ntfs_journal_id", static_cast<int64_t>(journalId));
    }
  }
  // Both needs are settled before the image is opened, so a collection that has both facts costs
  // no opening.
  const bool needId = !Has(props, Props::kTypeInt64, "file.ntfs_id");
  const bool needUsn = !Has(props, Props::kTypeInt64, "file.ntfs_usn");
  if (!needId && !needUsn) return;
  const Opening opening(image);
  if (!opening) return;
  Platform::HANDLE handle = image.GetHandle();
  if (handle == nullptr) return;
  if (needId) {
    uint64_t fileId = 0;
    if (fs.QueryFileInformation(handle, fileId).IsOk()) (void)props.SetInt64("file.ntfs_id", static_cast<int64_t>(fileId));
  }
  if (needUsn) {
    uint64_t usn = 0;
    if (fs.ReadFileUSNData(path.empty() ? nullptr : path.c_str(), handle, usn).IsOk()) {
      (void)props.SetInt64("file.ntfs_usn", static_cast<int64_t>(usn));
    }
  }
}

void ComputeSize(IProps& props, Image::IImage& image, const FSHelper& fs) {
  if (Has(props, Props::kTypeUInt64, "file.size")) return;
  const Opening opening(image);
  if (!opening) return;
  Platform::HANDLE handle = image.GetHandle();
  uint64_t size = 0;
  if (handle != nullptr && fs.GetFileSize(handle, size).IsOk()) {
    if (props.SetUInt64("file.size", size) == 0) (void)props.SetFlag("file.size", kCached);
  }
}

}  // namespace

Basic::Basic() { CX_LOG(CX::Log::kDebug, kTag, "Basic::Basic"); }

Basic::~Basic() { CX_LOG(CX::Log::kDebug, kTag, "Basic::~Basic"); }

uint32_t Basic::GetProps(IObject* owner, void*) {
  const Held<IProps> props = Held<IProps>::From(owner);
  const std::string_view pathText = props ? TextOf(*props.get(), "file.path") : std::string_view();
  const Util::ScopeTimer timer(pathText, " : BASIC PROPS");
  // The timer above is built before this test, so refused calls are timed as well.
  if (!props) return 16;
  const Held<Image::IImage> image = Held<Image::IImage>::From(owner);
  if (!image) return 16;

  // Copied before anything is added: the collection may move its texts as it grows.
  Z::WString path;
  // A text that does not convert is treated like a missing path: the helpers that need one return,
  // while those that work from the image handle can still run.
  if (!pathText.empty() && Z::Str::UTF8ToWString(pathText.data(), path, pathText.size()) != 0) path.clear();

  const FSHelper& fs = FSHelper::Get();
  ComputeVolumeType(*props.get(), fs, path);
  ComputeOrigin(*props.get(), path);
  // Leaving here is a normal result, not an error: the type has been stored and the volume queries
  // are spared.
  if (!ComputeImageFacts(*props.get(), *image.get(), fs, path)) return 0;
  ComputeFileSystem(*props.get(), fs, path);
  ComputeVolumeGuid(*props.get(), fs, path);
  ComputeNtfsFacts(*props.get(), *image.get(), fs, path);
  ComputeSize(*props.get(), *image.get(), fs);
  return 0;
}

}  // namespace Z::PropsProvider
