// A started SDK over the emulated driver and the emulated volumes: the volume table is filled
// from the driver's notifications (so conversions come from it, without a fallback), follows
// volumes mounted and removed and journals made anew, a file created with a short name reaches
// the short-name list for the driver, and the providers take the file-information control's
// answers for a file without a scan id.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cx/WideString.h"
#include "paths/IShortNames.h"
#include "paths/IVolumeDesignators.h"
#include "platform/Files.h"
#include "platform/emu/Volumes.h"
#include "providers/IPropsProvider.h"
#include "storage/IDBAsyncMgr.h"
#include "tests/hub/EmulatedDriverSDK.h"
#include "tests/support/PEBuilder.h"
#include "values/IProps.h"

namespace {

using Platform::Emu::VolumeConfig;
using Platform::Emu::Volumes;
using Bytes = std::vector<uint8_t>;

// A volume of the namespace for the length of a test, over a folder of its own.
class MountedVolume {
 public:
  explicit MountedVolume(VolumeConfig config) : device_(config.deviceName) {
    config.hostFolder = folder_.Path().string();
    added_ = Volumes::Instance().Add(std::move(config)) == 0;
    EXPECT_TRUE(added_);
  }
  ~MountedVolume() { Unmount(); }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  void Unmount() {
    if (added_) Volumes::Instance().Remove(device_);
    added_ = false;
  }
  const TestSupport::TempFolder& Folder() const { return folder_; }
  std::shared_ptr<Platform::Emu::Volume> Get() const { return Volumes::Instance().ByDevice(device_); }

 private:
  TestSupport::TempFolder folder_;
  std::u16string device_;
  bool added_ = false;
};

VolumeConfig Config(const char16_t* device, char16_t letter, uint64_t journal = 0) {
  VolumeConfig config;
  config.deviceName = device;
  config.driveLetter = letter;
  config.journalId = journal;
  return config;
}

// The DOS form of an NT path as the table converts it; "(status N)" when it does not.
std::u16string DosPath(Z::Paths::IVolumeDesignators* designators, const char16_t* ntPath) {
  Z::WString out;
  const uint32_t status = designators->GetDosPathFromNTPath(ntPath, out);
  if (status != 0) return u"(status " + TestSupport::Wide(std::to_string(status)) + u")";
  return std::u16string(out.c_str());
}

TEST(DriverVolumesInTheSDK, TheVolumeTableFollowsTheDriversNotifications) {
  MountedVolume system(Config(u"\\Device\\HarddiskVolume60", u'C', 0x6060));
  VolumeConfig mounted = Config(u"\\Device\\HarddiskVolume61", 0);
  mounted.mountFolders = {u"C:\\Mounts\\Data"};
  MountedVolume data(mounted);
  HubTests::EmulatedDriverSDK sdk;
  ASSERT_EQ(sdk.Start(), 0u) << testing::PrintToString(sdk.Errors());
  ASSERT_TRUE(sdk.Driver().WaitForNotifications());
  auto* designators = sdk.Get<Z::Paths::IVolumeDesignators>();
  ASSERT_NE(designators, nullptr);

  EXPECT_EQ(DosPath(designators, u"\\Device\\HarddiskVolume60\\Windows\\notepad.exe"), u"C:\\Windows\\notepad.exe");
  EXPECT_EQ(DosPath(designators, u"\\Device\\HarddiskVolume61\\report.txt"), u"C:\\Mounts\\Data\\report.txt");
  Z::Paths::VolumeInfo info;
  ASSERT_EQ(designators->GetVolumeInfoByDriveLetter(u'C', info), 0u);
  EXPECT_EQ(info.journalId, 0x6060u);
  EXPECT_NE(info.scanId, 0);

  // At run time: a volume mounted, a journal made anew.
  auto later = std::make_unique<MountedVolume>(Config(u"\\Device\\HarddiskVolume62", u'E'));
  system.Get()->ResetJournal(0x6161, 0);
  ASSERT_TRUE(sdk.Driver().WaitForNotifications());
  EXPECT_EQ(DosPath(designators, u"\\Device\\HarddiskVolume62\\setup.exe"), u"E:\\setup.exe");
  ASSERT_EQ(designators->GetVolumeInfoByDriveLetter(u'C', info), 0u);
  EXPECT_EQ(info.journalId, 0x6161u);
  EXPECT_TRUE(sdk.Logged("fallback").empty()) << testing::PrintToString(sdk.Logged("fallback"));

  // A volume removed leaves the table: its paths take the fallback again.
  later->Unmount();
  ASSERT_TRUE(sdk.Driver().WaitForNotifications());
  EXPECT_EQ(designators->GetVolumeInfoByNTPath(u"\\Device\\HarddiskVolume62", info), 3u);
  DosPath(designators, u"\\Device\\HarddiskVolume62\\setup.exe");
  EXPECT_EQ(sdk.Logged("GetDosPathFromNTPath not found -> fallback").size(), 1u);
  designators->Release();
  EXPECT_TRUE(sdk.Errors().empty()) << testing::PrintToString(sdk.Errors());
}

// The names of a REG_MULTI_SZ list.
std::vector<std::u16string> Names(const Bytes& list) {
  std::vector<std::u16string> names;
  std::u16string name;
  for (size_t at = 0; at + 1 < list.size(); at += 2) {
    const char16_t c = static_cast<char16_t>(list[at] | (list[at + 1] << 8));
    if (c != 0) {
      name.push_back(c);
    } else if (!name.empty()) {
      names.push_back(std::move(name));
      name.clear();
    }
  }
  return names;
}

TEST(DriverVolumesInTheSDK, AFileCreatedWithAShortNameReachesTheListForTheDriver) {
  MountedVolume system(Config(u"\\Device\\HarddiskVolume63", u'C'));
  system.Folder().Write("Program Files/placeholder", "");
  const std::u16string longName = u"\\Device\\HarddiskVolume63\\Program Files\\Annual Report 2024.txt";
  HubTests::EmulatedDriverSDK sdk(true);
  ASSERT_EQ(sdk.Start(), 0u) << testing::PrintToString(sdk.Errors());
  ASSERT_TRUE(Volumes::Instance().SetShortNameOnCreate(system.Folder() / "Program Files/Annual Report 2024.txt",
                                                      u"ANNUAL24.TXT"));
  Platform::HANDLE file =
      Platform::CreateFileW(u"C:\\Program Files\\Annual Report 2024.txt", Platform::kGenericWrite, 0, nullptr,
                            Platform::kCreateNew, Platform::kFileAttributeNormal, nullptr);
  ASSERT_NE(file, Platform::kInvalidHandleValue);
  Platform::CloseHandle(file);
  ASSERT_TRUE(sdk.Driver().WaitForNotifications());

  auto* writer = sdk.Get<Z::DBSQLite::IDBAsyncMgr>();
  auto* names = sdk.Get<Z::Paths::IShortNames>();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(writer->GetHelperAsyncMgr()->FlushAll(), 0u);
  ASSERT_EQ(names->WriteToRegistry(false), 0u);
  const std::optional<Bytes> sent = sdk.Driver().SentData();
  ASSERT_TRUE(sent.has_value()) << "command 8220";
  const std::vector<std::u16string> listed = Names(*sent);
  EXPECT_NE(std::find(listed.begin(), listed.end(), u"ANNUAL24.TXT"), listed.end()) << TestSupport::Narrow(
      std::u16string(reinterpret_cast<const char16_t*>(sent->data()), sent->size() / 2));

  // The store is the program's own: the name goes again.
  EXPECT_EQ(names->SetShortName(longName.c_str(), nullptr), 0u);
  EXPECT_EQ(writer->GetHelperAsyncMgr()->FlushAll(), 0u);
  names->Release();
  writer->Release();
  EXPECT_TRUE(sdk.Errors().empty()) << testing::PrintToString(sdk.Errors());
}

Bytes Digest(const EVP_MD* kind, const Bytes& bytes) {
  Bytes digest(EVP_MD_size(kind));
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, kind, nullptr);
  return digest;
}

// A file without a scan id: the providers ask the driver through the file itself, where the
// driver filters the volume, and read the file themselves where it does not.
TEST(DriverVolumesInTheSDK, TheProvidersTakeTheFileControlsAnswersWhereTheDriverFilters) {
  MountedVolume filtered(Config(u"\\Device\\HarddiskVolume64", u'C'));
  VolumeConfig other = Config(u"\\Device\\HarddiskVolume65", u'U');
  other.filtered = false;
  MountedVolume unfiltered(other);
  TestSupport::VersionLayout layout;
  layout.tables = {{u"040904B0", {{u"ProductName", u"Tools"}, {u"CompanyName", u"Maker"}, {u"FileDescription", u"Lib"}}}};
  const Bytes image = TestSupport::BuildVersionedPE(layout).bytes;
  filtered.Folder().Write("Tools/lib.dll", std::string(image.begin(), image.end()));
  unfiltered.Folder().Write("Tools/lib.dll", std::string(image.begin(), image.end()));
  HubTests::EmulatedDriverSDK sdk;
  ASSERT_EQ(sdk.Start(), 0u) << testing::PrintToString(sdk.Errors());
  ASSERT_EQ(sdk.Configure(R"({"plugins": [
      {"name": "Z.PropsProvider.Fingerprint", "config": {"status": 1}},
      {"name": "Z.PropsProvider.Version", "config": {"status": 1}}]})"),
            0u);

  const struct {
    const char* path;
    size_t errors;  // one a provider: the control failed, the file was read in user mode
  } cases[] = {{"C:\\Tools\\lib.dll", 0}, {"U:\\Tools\\lib.dll", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t errorsBefore = sdk.Errors().size();
    Z::IObject* object = sdk.Owner()->CreateObject("Z.Image.Image");
    ASSERT_NE(object, nullptr);
    auto* props = Z::QueryInterface<Z::Props::IProps>(object);
    ASSERT_EQ(props->SetString("file.path", c.path), 0u);
    for (const char* id : {"Z.PropsProvider.Fingerprint", "Z.PropsProvider.Version"}) {
      Z::IObject* providerObject = sdk.Owner()->GetObject(id);
      auto* provider = Z::QueryInterface<Z::Props::IPropsProvider>(providerObject);
      ASSERT_NE(provider, nullptr);
      EXPECT_EQ(provider->GetProps(object, nullptr), 0u) << id;
      provider->Release();
      providerObject->Release();
    }
    const Z::Props::View* md5 = props->GetBlob("fingerprint.md5", nullptr, nullptr);
    ASSERT_NE(md5, nullptr);
    EXPECT_EQ(Bytes(md5->Bytes(), md5->Bytes() + md5->length), Digest(EVP_md5(), image));
    const Z::Props::View* product = props->GetString("version.product_name", nullptr, nullptr);
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(std::string(product->Chars(), product->length), "Tools");
    EXPECT_EQ(sdk.Errors().size() - errorsBefore, c.errors) << testing::PrintToString(sdk.Errors());
    props->Release();
    object->Release();
  }
}

}  // namespace
