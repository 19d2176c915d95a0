// Paths reach the volume designators from driver records and rules, and the table's records
// from the driver's notifications: both are outside input. The first byte chooses what the rest
// is: even, a UTF-16 path handed to every conversion and look-up; odd, a driver record that,
// once the record check accepts it, goes in as a volume or journal notification (so mount points
// of any shape reach the table). Conversions must never fail to answer NormalizeToNTPath, and
// a success must leave a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/Operation.h"
#include "paths/VolumeDesignators.h"
#include "platform/emu/Volumes.h"
#include "tests/support/StartedDesignators.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

using Z::Paths::VolumeDesignators;

// C: (HarddiskVolume1), a volume mounted at C:\Mounts\Data, and E: (HarddiskVolume10), all
// reported; the designators are made anew when notifications have grown the table.
class Machine {
 public:
  Machine() {
    const std::filesystem::path host = std::filesystem::temp_directory_path() / "zsdk-fuzz-paths";
    std::filesystem::create_directories(host);
    Add(u"\\Device\\HarddiskVolume1", u'C', {}, host);
    Add(u"\\Device\\HarddiskVolume3", 0, {u"C:\\Mounts\\Data"}, host);
    Add(u"\\Device\\HarddiskVolume10", u'E', {}, host);
    designators_.Link()->SetDosName(u"\\Device\\HarddiskVolume1", u"C:");
    designators_.Link()->SetDosName(u"\\Device\\HarddiskVolume3", u"C:\\Mounts\\Data");
    Renew();
  }
  ~Machine() { Platform::Emu::Volumes::Instance().Clear(); }

  VolumeDesignators* Designators() { return designators_.Get(); }

  // Notifications add records; a fresh table keeps every run short.
  void Notified() {
    if (++notifications_ % 64 == 0) Renew();
  }

 private:
  void Add(const char16_t* device, char16_t letter, std::vector<std::u16string> folders,
           const std::filesystem::path& host) {
    Platform::Emu::VolumeConfig config;
    config.deviceName = device;
    config.driveLetter = letter;
    config.mountFolders = std::move(folders);
    config.hostFolder = host.string();
    config.journalId = 7;
    Platform::Emu::Volumes::Instance().Add(config);
    const auto volume = Platform::Emu::Volumes::Instance().ByDevice(device);
    if (!volume) return;
    TestSupport::VolumeFacts facts;
    facts.scanId = static_cast<int32_t>(facts_.size() + 1);
    facts.ntName = device;
    facts.guidName = u"\\??\\Volume" + volume->Config().guid;
    facts_.push_back(facts);
  }

  void Renew() {
    designators_.Link()->ForgetCalls();
    designators_.Renew();
    for (const TestSupport::VolumeFacts& facts : facts_) TestSupport::Arrive(designators_.Get(), facts);
  }

  std::vector<TestSupport::VolumeFacts> facts_;
  TestSupport::StartedDesignators designators_;
  uint64_t notifications_ = 0;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void ConvertEveryWay(VolumeDesignators* d, const char16_t* path) {
  using Conversion = uint32_t (VolumeDesignators::*)(const Z::WChar*, Z::WString&);
  static constexpr Conversion kConversions[] = {
      &VolumeDesignators::GetDosPathFromNTPath,         &VolumeDesignators::GetDosPathFromNTPathFallback,
      &VolumeDesignators::GetNTPathFromDosPath,         &VolumeDesignators::GetNTPathFromDosPathFallback,
      &VolumeDesignators::GetDosPathFromVGPath,         &VolumeDesignators::GetDosPathFromVGPathFallback,
      &VolumeDesignators::GetVGPathFromDosPath,         &VolumeDesignators::GetVGPathFromDosPathFallback,
  };
  for (Conversion conversion : kConversions) {
    Z::WString out;
    if ((d->*conversion)(path, out) == 0) Require(!out.empty());
  }
  Z::WString normal;
  Require(d->NormalizeToNTPath(path, normal) == 0);
  Z::Paths::VolumeInfo record;
  (void)d->GetVolumeInfoByNTPath(path, record);
  (void)d->GetVolumeInfoByVGName(path, record);
  (void)d->GetVolumeInfoByMountPoint(path, record);
  (void)d->GetVolumeInfoForPath(path, record);
  Z::WChar letter = 0;
  (void)d->GetDriveLetterFromVGName(path, letter);
  if (path[0] != 0) (void)d->GetVolumeInfoByDriveLetter(path[0], record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Machine& machine = TheMachine();
  VolumeDesignators* d = machine.Designators();
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    std::u16string path(size / 2, u'\0');
    std::memcpy(path.data(), data, path.size() * 2);
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    ConvertEveryWay(d, path.c_str());
    return 0;
  }
  uint64_t recordSize = 0;
  if (!Z::QB::CheckDriverRecord(data, size, &recordSize)) return 0;
  const std::vector<uint8_t> bytes(data, data + recordSize);
  Z::QB::Operation view(reinterpret_cast<const Z::QB::DriverRecord*>(bytes.data()), recordSize);
  (void)d->OnNotification("Z.QB.Volume", (mode & 2) != 0 ? "Z.QB.Journal" : "Z.QB.Volume", &view, 0);
  machine.Notified();
  // What the record put in the table is then looked up by the record's own texts.
  for (uint64_t i = 0; i < view.GetValueCount(); ++i) {
    if (view.GetValueWStringLength(i) == 0) continue;
    Z::WString text(view.GetValueWStringLength(i), u'\0');
    std::memcpy(text.data(), view.GetValueWString(i), text.size() * sizeof(Z::WChar));
    ConvertEveryWay(machine.Designators(), text.c_str());
  }
  return 0;
}
