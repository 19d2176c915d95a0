/*
 * Fills in a file's MD5 and SHA-256 fingerprints and hashes whole files on request. GetProps first
 * turns away files by type, size and configuration, then tries the driver: FromCommand when the
 * collection holds a scan id, FromControl when that id is 0. If the driver gives nothing and the
 * configuration allows it, FromUserMode hashes the mapped content. Both driver routes hand the
 * same reply layout to StoreReply, and both hashing entries end in HashImage. GetProps works from
 * one snapshot of the settings per call.
 */
#include "providers/Fingerprint.h"

#include <cstring>
#include <string>

#include "cx/Logger.h"
#include "cx/MD5Hash.h"
#include "cx/MultiHash.h"
#include "cx/SHA256Hash.h"
#include "hub/IQB.h"
#include "platform/LastError.h"
#include "process/IImage.h"
#include "providers/Held.h"
#include "cx/ScopeTimer.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "values/IProps.h"

namespace Z::PropsProvider {
namespace {

const SDK::ClassRegistration kRegistration{Fingerprint::kClassId, &Fingerprint::Factory};

constexpr const char* kTag = "Z.PropsProvider.Fingerprint";
constexpr uint8_t kCached = 1;
constexpr uint64_t kOpenFlags = Image::OpenFlags::KM | Image::OpenFlags::UM | Image::OpenFlags::KeepOpen;

using Props::IProps;

// The driver's answer, by command and by control alike.
constexpr uint32_t kReplySize = 76;
// Byte 0 of the reply is its version, which must be 1. The SHA-256 takes bytes 8 to 39 and the MD5
// bytes 60 to 75, so the MD5 ends exactly at the 76-byte reply size.
constexpr size_t kReplySha256 = 8;
constexpr size_t kReplyMd5 = 60;

void StoreCached(IProps& props, const char* name, const uint8_t* digest, uint16_t size) {
  // The flag is set only after the blob is stored; otherwise the property cache would be asked to
  // keep a value that was refused.
  if (props.SetBlob(name, digest, size) == 0) (void)props.SetFlag(name, kCached);
}

void StoreReply(IProps& props, const uint8_t (&reply)[kReplySize]) {
  StoreCached(props, "fingerprint.md5", reply + kReplyMd5, 16);
  StoreCached(props, "fingerprint.sha256", reply + kReplySha256, 32);
}

// The file-system control road, taken when the driver has no scan id for the file. `done` is
// set when its result ends GetProps.
uint32_t FromControl(IObject* owner, IProps& props, const std::string& path, bool& done) {
  const Held<Image::IImage> image = Held<Image::IImage>::From(owner);
  // Without an image interface, or when the open below fails, `done` ends GetProps: FromUserMode
  // would ask for the same interface and open it with the same flags.
  if (!image) {
    CX_LOG(CX::Log::kError, kTag, "KM invalid interface {1}", Image::IImage::kInterfaceId);
    done = true;
    return 23;
  }
  if (const uint32_t status = image->Open(kOpenFlags)) {
    CX_LOG(CX::Log::kError, kTag, "KM open image error {1}", status);
    done = true;
    return status;
  }
  uint8_t reply[kReplySize] = {};
  bool ok = QueryFileInfo(image->GetHandle(), kFileInfoFingerprint, reply, kReplySize);
  // Read at once, since the logging and the Close below could change the thread's last error.
  const uint32_t error = Platform::GetLastError();
  if (ok && reply[0] != 1) {
    CX_LOG(CX::Log::kError, kTag,
           "SX_FSCTL_QUERY_FILE_INFO_INPUT_FINGERPRINT scanid({1}) version({2}) expected({3}) path({4})",
           props.GetInt64("scan_id", nullptr, 0), static_cast<uint32_t>(reply[0]), 1, path.c_str());
    // A reply of another version may have another layout, so it joins the failure path and nothing
    // is stored.
    ok = false;
  }
  if (!ok) {
    CX_LOG(CX::Log::kError, kTag, "SX_FSCTL_QUERY_FILE_INFO_INPUT_FINGERPRINT path {1} error {2}", path.c_str(),
           error);
    (void)image->Close();
    // `done` stays false here, so GetProps can still hash the file; 23 is the answer only when the
    // user-mode route is off.
    return 23;
  }
  StoreReply(props, reply);
  (void)image->Close();
  done = true;
  return 0;
}

// The driver command by scan id; 0 once both fingerprints are stored.
uint32_t FromCommand(QB::IQB& driver, IProps& props, int64_t scanId, const std::string& path) {
  const FileInfoRequest request = MakeFileInfoRequest(props);
  uint8_t reply[kReplySize] = {};
  const uint32_t status =
      driver.QueryDriverInfo(QB::kCommandGetFingerprints, request.bytes, sizeof request.bytes, reply, kReplySize);
  // Nothing is stored before both the status and the version are checked, so after a failure
  // FromUserMode still finds the fingerprints missing.
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "FILTER_COMMAND_GET_FINGERPRINTS ScanId {1} path {2} error {3}", scanId,
           path.c_str(), status);
    return status;
  }
  if (reply[0] != 1) {
    CX_LOG(CX::Log::kError, kTag, "FILTER_COMMAND_GET_FINGERPRINTS scanid({1}) version({2}) expected({3}) path({4})",
           scanId, static_cast<uint32_t>(reply[0]), 1, path.c_str());
    return 16;
  }
  StoreReply(props, reply);
  return 0;
}

// Hashes the mapped file for the fingerprints the collection lacks.
uint32_t FromUserMode(IObject* owner, IProps& props) {
  // Ties a missing property to the name its digest has in the set and the size it must have. With
  // only the MD5 missing, `count` is 1 and wanted[0] is the MD5 entry, so no SHA-256 is computed.
  struct Wanted {
    const char* property;
    const char* algorithm;
    uint64_t size;
  };
  Wanted wanted[2];
  size_t count = 0;
  CX::Hash::MultiHash hashes;
  if (!props.IsType(Props::kTypeBlob, "fingerprint.sha256")) {
    wanted[count++] = {"fingerprint.sha256", "SHA256", 32};
    if (const uint32_t status = AddSHA256Hash(hashes)) return status;
  }
  if (!props.IsType(Props::kTypeBlob, "fingerprint.md5")) {
    wanted[count++] = {"fingerprint.md5", "MD5", 16};
    if (const uint32_t status = AddMD5Hash(hashes)) return status;
  }
  const Held<Image::IImage> image = Held<Image::IImage>::From(owner);
  if (!image) {
    CX_LOG(CX::Log::kError, kTag, "UM invalid interface {1}", Image::IImage::kInterfaceId);
    return 23;
  }
  if (const uint32_t status = image->Open(kOpenFlags)) {
    CX_LOG(CX::Log::kError, kTag, "UM open image error {1}", status);
    return status;
  }
  const uint32_t status = Fingerprint::HashImage(hashes, image->GetData(), image->GetSize());
  (void)image->Close();
  if (status != 0) return status;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* digest = hashes.GetDigest(wanted[i].algorithm);
    if (digest != nullptr && hashes.GetDigestSize(wanted[i].algorithm) == wanted[i].size) {
      StoreCached(props, wanted[i].property, digest, static_cast<uint16_t>(wanted[i].size));
    }
  }
  return 0;
}

bool IsImageType(uint32_t type) { return type >= 1 && type <= 3; }

}  // namespace

uint32_t AddSHA256Hash(CX::Hash::MultiHash& hashes) { return hashes.Add<CX::Hash::SHA256Hash>().code; }

uint32_t AddMD5Hash(CX::Hash::MultiHash& hashes) { return hashes.Add<CX::Hash::MD5Hash>().code; }

Fingerprint::Fingerprint() : settings_(kTag) { CX_LOG(CX::Log::kDebug, kTag, "Fingerprint::Fingerprint"); }

Fingerprint::~Fingerprint() { CX_LOG(CX::Log::kDebug, kTag, "Fingerprint::~Fingerprint"); }

uint32_t Fingerprint::Start() {
  settings_.Reset();
  return 0;
}

uint32_t Fingerprint::Stop() {
  settings_.Release();
  return 0;
}

uint32_t Fingerprint::PostStart() { return settings_.Take(GetOwner()); }

uint32_t Fingerprint::UpdateConfig(const IValue* config) { return settings_.Update(config); }

uint32_t Fingerprint::GetProps(IObject* owner, void* context) {
  const Held<IProps> held = Held<IProps>::From(owner);
  // Copied: the collection may move its texts as fingerprints are added.
  const std::string path = held ? std::string(TextOf(*held.get(), "file.path")) : std::string();
  const Util::ScopeTimer timer(path, " : FINGERPRINT PROPS");
  if (!held) return 16;
  IProps& props = *held.get();

  // Type and size count only when their look-up succeeds; a file without them goes on. Types 1 to
  // 3 pass and 4 gives 19; a size of exactly 0x10000000 passes and one byte more gives 19.
  uint32_t typeStatus = 0;
  const uint32_t type = props.GetUInt32("file.type", &typeStatus, 0);
  if (typeStatus == 0 && !IsImageType(type)) return 19;
  uint32_t sizeStatus = 0;
  const uint64_t size = props.GetUInt64("file.size", &sizeStatus, 0);
  if (sizeStatus == 0 && size > kMaxFileSize) return 19;

  // One copy serves the whole call, so the status and the route flags come from the same read even
  // if UpdateConfig runs meanwhile.
  const RouteSettings::Snapshot settings = settings_.Read();
  const bool haveMd5 = props.IsType(Props::kTypeBlob, "fingerprint.md5");
  const bool haveSha256 = props.IsType(Props::kTypeBlob, "fingerprint.sha256");
  if (!(haveMd5 && haveSha256) && settings_.Declined(settings.status, owner, "fingerprint.*", path.c_str(), context))
    return 0;
  if (haveMd5 && haveSha256) return 0;

  // 18 survives when no route ran: the driver flag is clear or no driver interface is held, and
  // the user-mode flag is clear too.
  uint32_t result = 18;
  if ((settings.flags & RouteSettings::kRouteDriver) != 0) {
    QB::IQB* driver = settings_.Driver();
    const int64_t scanId = props.GetInt64("scan_id", nullptr, 0);
    if (driver == nullptr) {
      CX_LOG(CX::Log::kWarning, kTag, "KM invalid interface {1}", QB::IQB::kInterfaceId);
    } else if (scanId == 0) {
      CX_LOG(CX::Log::kVerbose, kTag, "KM invalid ScanId, try SX_FSCTL_QUERY_FILE_INFO_INPUT_FINGERPRINT");
      bool done = false;
      result = FromControl(owner, props, path, done);
      if (done) return result;
    } else {
      result = FromCommand(*driver, props, scanId, path);
      if (result == 0) return 0;
    }
  }
  if ((settings.flags & RouteSettings::kRouteUserMode) == 0) return result;
  return FromUserMode(owner, props);
}

uint32_t Fingerprint::HashImage(CX::Hash::MultiHash& hashes, const uint8_t* data, uint64_t size) {
  if (data == nullptr || size == 0) return 16;
  // Final must follow the last Update, because callers read the digests from a finished set.
  if (!hashes.Update(data, size).IsOk() || !hashes.Final().IsOk()) return 12;
  return 0;
}

uint32_t Fingerprint::HashFile(CX::Hash::MultiHash& hashes, const char* path) {
  if (hashes.Empty()) return 16;
  IObjectManager* manager = GetOwner();
  IObject* object = manager != nullptr ? manager->CreateObject("Z.Image.Image") : nullptr;
  if (object == nullptr) return 22;
  // 23 stands unless both interfaces are found and the path is not null; after that each step puts
  // in its own status.
  uint32_t status = 23;
  {
    // The block ends these two interface references before the object's own reference is released
    // below.
    const Held<IProps> props = Held<IProps>::From(object);
    const Held<Image::IImage> image = Held<Image::IImage>::From(object);
    if (props && image && path != nullptr) {
      status = props->SetString("file.path", path);
      if (status == 0) status = image->Open(Image::OpenFlags::UM);
      if (status == 0) {
        status = HashImage(hashes, image->GetData(), image->GetSize());
        (void)image->Close();
      }
    }
  }
  object->Release();
  return status;
}

}  // namespace Z::PropsProvider
