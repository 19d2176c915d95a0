/*
 * Fills a file's "version.*" properties from its version resource, asking the driver first and
 * reading the mapped file when that route fails or is not enabled. Either route fills a record
 * local to the call, and Store writes it to the collection only after success, so a failed route
 * stores nothing. Each call works from one snapshot of the settings, so a configuration arriving
 * midway does not change its routes. PostStart has to take the interfaces before the driver can be
 * asked.
 */
#include "providers/Version.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cx/Logger.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideToUtf8.h"
#include "hub/IQB.h"
#include "platform/LastError.h"
#include "process/IImage.h"
#include "providers/Held.h"
#include "cx/ScopeTimer.h"
#include "sdk/ClassRegistry.h"
#include "values/IProps.h"

namespace Z::PropsProvider {
namespace {

const SDK::ClassRegistration kRegistration{Version::kClassId, &Version::Factory};

constexpr const char* kTag = "Z.PropsProvider.Version";
constexpr uint8_t kCached = 1;
constexpr uint64_t kOpenFlags = Image::OpenFlags::KM | Image::OpenFlags::UM | Image::OpenFlags::KeepOpen;
constexpr uint32_t kReplySize = 8192;
constexpr size_t kReplyStrings = 32;

using Props::IProps;
using VersionInfo = Version::VersionInfo;

constexpr const char* kNumbers[] = {"version.file_major",    "version.file_minor",    "version.file_revision",
                                    "version.file_build",    "version.product_major", "version.product_minor",
                                    "version.product_revision", "version.product_build"};
constexpr const char* kStrings[] = {"version.description", "version.product_name", "version.publisher"};

// 0 is not an image type, and it is also the default for an unreadable "file.type", so the caller
// must look at the status first.
bool IsImageType(uint32_t type) { return type >= 1 && type <= 3; }

bool HasAll(const IProps& props) {
  for (const char* name : kNumbers) {
    if (!props.IsType(Props::kTypeUInt16, name)) return false;
  }
  for (const char* name : kStrings) {
    if (!props.IsType(Props::kTypeString, name)) return false;
  }
  return true;
}

uint16_t Word(const uint8_t* reply, size_t offset) {
  // Copied bytewise, as an odd length in the reply can make the offset odd.
  uint16_t value;
  std::memcpy(&value, reply + offset, sizeof value);
  return value;
}

// The UTF-16 text at `offset` up to its NUL or the end of the reply; empty past the end.
Z::WString TextAt(const uint8_t* reply, size_t size, size_t offset) {
  Z::WString text;
  // The second test ends the loop should the position wrap around. Offsets computed from the reply
  // can reach 32 + 65535 + 2 + 65535 + 2 = 131106, far beyond its 8192 bytes; the first test then
  // fails at once and the text is empty.
  for (size_t at = offset; at + 2 <= size && at >= offset; at += 2) {
    const char16_t c = static_cast<char16_t>(Word(reply, at));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

void SetCachedUInt16(IProps& props, const char* name, uint16_t value) {
  if (props.SetUInt16(name, value) == 0) (void)props.SetFlag(name, kCached);
}

void SetCachedText(IProps& props, const char* name, const std::string& text) {
  // The length is passed in 16 bits: a text of 70000 bytes is cut to 65535, where a bare cast
  // would leave 4464.
  if (props.SetString(name, text.data(), static_cast<uint16_t>(std::min<size_t>(text.size(), UINT16_MAX))) == 0)
    (void)props.SetFlag(name, kCached);
}

void SetCachedWide(IProps& props, const char* name, const Z::WString& text) {
  Z::String narrow;
  if (!text.empty() && Str::WideToUtf8(text.c_str(), narrow, text.size()) != 0) narrow.clear();
  SetCachedText(props, name, std::string(narrow.data(), narrow.size()));
}

std::string Dotted(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
         std::to_string(revision);
}

void Store(IProps& props, const VersionInfo& info) {
  // Must keep the order of kNumbers, since the loop pairs the two by index.
  const uint16_t numbers[] = {info.fileMajor,    info.fileMinor,    info.fileRevision,    info.fileBuild,
                              info.productMajor, info.productMinor, info.productRevision, info.productBuild};
  for (size_t i = 0; i < 8; ++i) SetCachedUInt16(props, kNumbers[i], numbers[i]);
  SetCachedText(props, "version.file", Dotted(info.fileMajor, info.fileMinor, info.fileBuild, info.fileRevision));
  SetCachedText(props, "version.product",
                Dotted(info.productMajor, info.productMinor, info.productBuild, info.productRevision));
  SetCachedWide(props, "version.description", info.fileDescription);
  SetCachedWide(props, "version.product_name", info.productName);
  SetCachedWide(props, "version.publisher", info.companyName);
}

// Reads the resource of the mapped file; 16 or 23 on failure.
uint32_t FromUserMode(IObject* owner, IProps& props, VersionInfo& info) {
  uint32_t status = 0;
  const Props::View* view = props.GetString("file.path", &status, nullptr);
  if (status != 0 || view == nullptr || view->data == nullptr) return 16;
  Z::WString path;
  if (Str::UTF8ToWString(view->Chars(), path, view->length) != 0) return 16;
  const Held<Image::IImage> image = Held<Image::IImage>::From(owner);
  if (!image) return 23;
  if (image->Open(kOpenFlags) != 0) return 16;
  const uint8_t* data = image->GetData();
  // The record is filled while the image is still open, and the outcome is kept so that Close runs
  // either way.
  const bool read = data != nullptr &&
                    Util::FSHelper::Get().GetVersionStrings(path.c_str(), data, image->GetSize(), info).IsOk();
  (void)image->Close();
  return read ? 0 : 16;
}

}  // namespace

namespace Detail {

bool ParseVersionReply(const uint8_t* reply, size_t size, VersionInfo& info, uint8_t& version) {
  // Set before any refusal so that the caller can log it; the record stays untouched when the
  // result is false.
  version = size > 0 && reply != nullptr ? reply[0] : 0;
  if (version != 1 || size < kReplyStrings) return false;
  // The minor number comes before the major: on a little-endian machine, bytes 03 00 0A 00 at
  // offset 8 give minor 3 and major 10.
  info.fileMinor = Word(reply, 8);
  info.fileMajor = Word(reply, 10);
  info.fileRevision = Word(reply, 12);
  info.fileBuild = Word(reply, 14);
  info.productMinor = Word(reply, 16);
  info.productMajor = Word(reply, 18);
  info.productRevision = Word(reply, 20);
  info.productBuild = Word(reply, 22);
  // The lengths count bytes without the closing NUL, hence the 2: a 10-byte product name puts the
  // publisher at 32 + 10 + 2 = 44, and an 8-byte publisher puts the description at 44 + 8 + 2 =
  // 54.
  const size_t publisher = kReplyStrings + Word(reply, 24) + 2;
  const size_t description = publisher + Word(reply, 26) + 2;
  info.productName = TextAt(reply, size, kReplyStrings);
  info.companyName = TextAt(reply, size, publisher);
  info.fileDescription = TextAt(reply, size, description);
  return true;
}

}  // namespace Detail

Version::Version() : settings_(kTag) { CX_LOG(CX::Log::kDebug, kTag, "Version::Version"); }

Version::~Version() { CX_LOG(CX::Log::kDebug, kTag, "Version::~Version"); }

uint32_t Version::Start() {
  // Switches the provider off again, so a configuration has to arrive after Start to count.
  settings_.Reset();
  return 0;
}

uint32_t Version::Stop() {
  settings_.Release();
  return 0;
}

uint32_t Version::PostStart() { return settings_.Take(GetOwner()); }

uint32_t Version::UpdateConfig(const IValue* config) { return settings_.Update(config); }

uint32_t Version::GetPEFileInfoFromDriver(IObject* owner, VersionInfo& info) {
  const Held<IProps> held = Held<IProps>::From(owner);
  if (!held) return 16;
  IProps& props = *held.get();
  uint32_t typeStatus = 0;
  const uint32_t type = props.GetUInt32("file.type", &typeStatus, 0);
  // Refuses only a type that is known and not an image; when the type cannot be read, the driver
  // is still asked.
  if (typeStatus == 0 && !IsImageType(type)) return 19;
  QB::IQB* driver = settings_.Driver();
  if (driver == nullptr) return 18;
  // Zeroed because the parser is given all 8192 bytes, however many the driver wrote: an unwritten
  // version byte reads as 0 and is refused, and unwritten text reads as empty.
  const std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kReplySize]());
  if (!reply) return 22;

  const std::string path(TextOf(props, "file.path"));
  const int64_t scanId = props.GetInt64("scan_id", nullptr, 0);
  // A scan id selects the driver's command, and a failure there is final for this method; the
  // control on the open file serves only operations without an id.
  if (scanId != 0) {
    const FileInfoRequest request = MakeFileInfoRequest(props);
    const uint32_t status =
        driver->QueryDriverInfo(QB::kCommandGetFileVersion, request.bytes, sizeof request.bytes, reply.get(), kReplySize);
    if (status != 0) {
      CX_LOG(CX::Log::kError, kTag, "FILTER_COMMAND_GET_FILE_VERSION error({1}) scanid({2}) path({3})", status, scanId,
             path.c_str());
      return status;
    }
  } else {
    CX_LOG(CX::Log::kWarning, kTag, "KM invalid ScanId, try SX_FSCTL_QUERY_FILE_INFO_INPUT_FILEVERSION");
    const Held<Image::IImage> image = Held<Image::IImage>::From(owner);
    if (!image) {
      CX_LOG(CX::Log::kError, kTag, "KM invalid interface {1}", Image::IImage::kInterfaceId);
      return 23;
    }
    if (const uint32_t status = image->Open(kOpenFlags)) {
      CX_LOG(CX::Log::kError, kTag, "KM open image error {1}", status);
      return status;
    }
    const bool ok = QueryFileInfo(image->GetHandle(), kFileInfoVersion, reply.get(), kReplySize);
    // Read before Close, which may change the last error.
    const uint32_t error = Platform::GetLastError();
    (void)image->Close();
    if (!ok) {
      CX_LOG(CX::Log::kError, kTag, "SX_FSCTL_QUERY_FILE_INFO_INPUT_FILEVERSION error({1}) path({2})", error,
             path.c_str());
      return 23;
    }
  }
  uint8_t version = 0;
  if (!Detail::ParseVersionReply(reply.get(), kReplySize, info, version)) {
    CX_LOG(CX::Log::kError, kTag, "GetPEFileInfoFromDriver scanid({1}) version({2}) expected({3}) path({4})", scanId,
           static_cast<uint32_t>(version), 1, path.c_str());
    return 16;
  }
  return 0;
}

uint32_t Version::GetProps(IObject* owner, void* context) {
  const Held<IProps> held = Held<IProps>::From(owner);
  const std::string path = held ? std::string(TextOf(*held.get(), "file.path")) : std::string();
  const Util::ScopeTimer timer(path, " : VERSION PROPS");
  if (!held) return 16;
  IProps& props = *held.get();
  if (HasAll(props)) return 0;

  const RouteSettings::Snapshot settings = settings_.Read();
  if (settings_.Declined(settings.status, owner, "version.*", path.c_str(), context)) return 0;

  VersionInfo info;
  // Stays when the driver route is not enabled; with user mode not enabled either, this is the
  // status returned.
  uint32_t result = 18;
  if ((settings.flags & RouteSettings::kRouteDriver) != 0) result = GetPEFileInfoFromDriver(owner, info);
  if (result != 0) {
    if ((settings.flags & RouteSettings::kRouteUserMode) == 0) return result;
    // The second route starts from an empty record, so nothing of the first can mix in.
    info = VersionInfo();
    if (const uint32_t status = FromUserMode(owner, props, info)) return status;
  }
  Store(props, info);
  return 0;
}

}  // namespace Z::PropsProvider
