// The emulated driver's own reports of the emulated volumes, on the asynchronous port of a port
// client that takes them (volumes arriving and going, journals made anew, files created with
// short names), and its file-information control on the files of the volumes it filters.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/Operation.h"
#include "platform/FileSystem.h"
#include "platform/FilterManager.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/emu/Volumes.h"
#include "tests/support/PEBuilder.h"
#include "tests/support/PortClientFixture.h"
#include "tests/support/TempFolder.h"

namespace {

using Platform::Emu::DriverEmulator;
using Platform::Emu::VolumeConfig;
using Platform::Emu::Volumes;

// Sent through DeviceIoControl on an open file handle, with a 32-bit selector as the input and a
// reply buffer that must be large enough for what the selector asks.
constexpr uint32_t kFileInfoControl = 0x93DFF;

// A volume of the namespace for the length of a test.
class MountedVolume {
 public:
  // device_ is copied from the config in the initializer list, before the body moves the config
  // into Add, so Unmount and Get can still find the volume by its name. A host folder set by the
  // caller is overwritten with the temporary one.
  explicit MountedVolume(VolumeConfig config) : device_(config.deviceName) {
    config.hostFolder = folder_.Path().string();
    // Add answers 0 on success. When it fails, added_ stays false, so this object never removes a
    // volume that it did not put there.
    added_ = Volumes::Instance().Add(std::move(config)) == 0;
    EXPECT_TRUE(added_);
  }
  // Runs before folder_ is destroyed, so the volume leaves the namespace while its backing folder
  // still exists.
  ~MountedVolume() { Unmount(); }
  // A copy would remove the same device a second time. Arrays of volumes, as in the first test,
  // still compile because C++17 builds their elements in place.
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  // May be called early by a test; clearing added_ keeps the destructor from removing the device
  // again.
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

// Fields not set here keep the defaults of VolumeConfig, and the host folder is filled in by
// MountedVolume, so a test sets only what it is about.
VolumeConfig Config(const char16_t* device, char16_t letter) {
  VolumeConfig config;
  config.deviceName = device;
  config.driveLetter = letter;
  return config;
}

// A notification the driver sent, read as the kit reads it.
struct Seen {
  // Must stay declared before view: members are initialized in declaration order, and view is
  // built on the bytes held here.
  DriverEmulator::Notification sent;
  Z::QB::Operation view;

  explicit Seen(DriverEmulator::Notification n)
      : sent(std::move(n)), view(reinterpret_cast<const Z::QB::DriverRecord*>(sent.record.data()), sent.record.size()) {}
  // Copies the notification and builds a new view on the copy's own bytes, so no copy depends on
  // the buffer of the object it came from. Vectors of Seen use this whenever they grow.
  Seen(const Seen& other) : Seen(other.sent) {}
  std::u16string Text(uint64_t index) { return view.GetValueWString(index); }
};

class DriverVolumesTest : public TestSupport::PortClientFixture {
 protected:
  // Registration needs the service started first. Notifications are not switched on here, so that
  // each test can first check that nothing is sent and then choose the moment itself.
  void SetUp() override {
    StartService(Z::QB::kServiceAsync);
    ASSERT_EQ(recorder.RegisterAsync(ports), 0u);
  }
  void TearDown() override { StopService(Z::QB::kServiceAsync); }

  // The kit switches file-system notifications on, as the driver plug-in does.
  void TakeNotifications() { ASSERT_EQ(ports->SetOption(90, 1), 0u); }

  // What the driver sent since the last call about the named devices (and every short name),
  // once it was all delivered; each record passed the kit's own check.
  std::vector<Seen> Sent(const std::vector<std::u16string>& devices = {}) {
    // Delivery is asynchronous, so the list is read only after the wait; read earlier, it could
    // lack records or their outcomes.
    EXPECT_TRUE(driver.WaitForNotifications());
    std::vector<Seen> seen;
    const std::vector<DriverEmulator::Notification> all = driver.Notifications();
    for (size_t i = taken_; i < all.size(); ++i) {
      uint64_t size = 0;
      EXPECT_TRUE(Z::QB::CheckDriverRecord(all[i].record.data(), all[i].record.size(), &size)) << all[i].name;
      EXPECT_EQ(all[i].outcome, DriverEmulator::Outcome::Answered) << all[i].name;
      Seen one(all[i]);
      const std::u16string device = one.Text(8);
      // A journal record carries the GUID path of its volume in value 5, a volume record in value
      // 10, hence the two indexes.
      const std::u16string guid = one.Text(all[i].name == "Z.QB.Journal" ? 5 : 10);
      bool ours = all[i].name == "Z.QB.ShortName";
      for (const std::u16string& d : devices) {
        // A volume that has left the namespace is not found here, so its records are matched by
        // device name alone. Journal records go the other way and are matched by the GUID path of
        // a volume that is still mounted.
        const auto volume = Volumes::Instance().ByDevice(d);
        ours |= device == d || (volume && guid == u"\\??\\Volume" + volume->Config().guid);
      }
      if (ours) seen.push_back(one);
    }
    // Moves past every record, including those dropped for other devices, so that nothing filtered
    // out now turns up in a later call.
    taken_ = all.size();
    return seen;
  }

  // Index into the driver's full notification list of the first record that Sent has not yet
  // looked at.
  size_t taken_ = 0;
};

// Mounts all four volumes before the switch is set, so the arrivals checked here come from
// switching notifications on and not from the mounting itself.
TEST_F(DriverVolumesTest, FilteredVolumesArriveOnceTheKitTakesNotifications) {
  VolumeConfig c = Config(u"\\Device\\HarddiskVolume40", u'C');
  c.journalId = 0x01D5000000000040;
  VolumeConfig f = Config(u"\\Device\\HarddiskVolume41", u'F');
  f.fileSystem = u"FAT";
  f.driveType = Platform::Emu::kDriveRemovable;
  VolumeConfig n = Config(u"\\Device\\HarddiskVolume42", u'N');
  n.driveType = Platform::Emu::kDriveRemote;
  VolumeConfig x = Config(u"\\Device\\HarddiskVolume43", u'X');
  x.filtered = false;
  // Braced elements are built from left to right, so the volumes are added in the order C, F, N,
  // X, and the indexes used below rely on it. Each config is copied in, which leaves c, f, n and x
  // readable for the expectations.
  MountedVolume volumes[] = {MountedVolume(c), MountedVolume(f), MountedVolume(n), MountedVolume(x)};
  const std::vector<std::u16string> devices = {c.deviceName, f.deviceName, n.deviceName, x.deviceName};
  EXPECT_TRUE(Sent(devices).empty()) << "nothing before the kit switches file-system notifications on";

  TakeNotifications();
  std::vector<Seen> seen = Sent(devices);
  ASSERT_EQ(seen.size(), 3u) << "the unfiltered volume stays unreported";
  // The rows differ where the configs do: the removable and the remote drive both carry flag 1 <<
  // 6, only the remote one has device type 20, only the FAT one has file system 3, and the journal
  // is 0 where the config names none. The device pointers borrow the strings of c, f and n.
  const struct {
    const char16_t* device;
    const char16_t* dos;
    uint32_t flags, deviceType, fileSystem;
    uint64_t journal;
  } expected[] = {
      {c.deviceName.c_str(), u"C:", 0, 7, 2, c.journalId},
      {f.deviceName.c_str(), u"F:", 1u << 6, 7, 3, 0},
      {n.deviceName.c_str(), u"N:", 1u << 6, 20, 2, 0},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Seen& s = seen[i];
    EXPECT_EQ(s.sent.name, "Z.QB.Volume");
    EXPECT_EQ(s.sent.record[12], 8u) << "a file-system notification";
    EXPECT_EQ(s.view.GetOperationType(), Z::QB::kOperationPost);
    EXPECT_EQ(s.view.GetActions(), 1u);
    ASSERT_EQ(s.view.GetAsyncNotificationCount(), 1u);
    EXPECT_STREQ(s.view.GetNotificationName(0), "Z.QB.Volume");
    EXPECT_NE(s.view.GetValueInt32(1), 0);
    EXPECT_EQ(s.view.GetValueUInt32(2), expected[i].flags);
    EXPECT_EQ(s.view.GetValueUInt32(4), expected[i].deviceType);
    EXPECT_EQ(s.view.GetValueUInt32(5), expected[i].fileSystem);
    EXPECT_EQ(s.Text(8), expected[i].device);
    EXPECT_EQ(s.Text(9), expected[i].dos);
    // No GUID is set in the configs, so it is read back from the live volume. The index i fits
    // both lists because the unfiltered volume was added last.
    EXPECT_EQ(s.Text(10), u"\\??\\Volume" + volumes[i].Get()->Config().guid);
    EXPECT_EQ(s.view.GetValueUInt64(19), expected[i].journal);
  }
  // Value 1 is the scan id, which has to tell volumes apart; the next test follows it through a
  // removal and a second arrival.
  EXPECT_NE(seen[0].view.GetValueInt32(1), seen[1].view.GetValueInt32(1));
  EXPECT_GE(recorder.Count(), 3u) << "the kit's callback had each";

  TakeNotifications();
  EXPECT_TRUE(Sent(devices).empty()) << "switching them on again sends nothing anew";
}

// Makes a series of changes and expects the records in the order of the changes, then repeats some
// of them while the service is stopped.
TEST_F(DriverVolumesTest, MountsRemovalsAndNewJournalsAreReportedWhileNotificationsFlow) {
  VolumeConfig c = Config(u"\\Device\\HarddiskVolume44", u'C');
  c.journalId = 0x44;
  MountedVolume system(c);
  TakeNotifications();
  // Takes the arrival of C off the list, so the next call to Sent shows only the changes made
  // after this point.
  std::vector<Seen> seen = Sent({c.deviceName});
  ASSERT_EQ(seen.size(), 1u);
  const int32_t systemId = seen[0].view.GetValueInt32(1);

  VolumeConfig d = Config(u"\\Device\\HarddiskVolume45", u'D');
  // This volume has a letter as well as a mount folder; its record is expected to name the letter,
  // D:, as the mount point.
  d.mountFolders = {u"C:\\Mounts\\Data"};
  auto data = std::make_unique<MountedVolume>(d);
  VolumeConfig hidden = Config(u"\\Device\\HarddiskVolume46", u'H');
  hidden.filtered = false;
  auto unfiltered = std::make_unique<MountedVolume>(hidden);
  system.Get()->ResetJournal(0x4545, 0x100);
  // The volume is gone by the time Sent runs, so both its arrival and its removal are recognised
  // by the device name in the record.
  data->Unmount();
  unfiltered->Unmount();
  seen = Sent({c.deviceName, d.deviceName, hidden.deviceName});
  // Five changes give three records: D arrives, C gets a new journal, D leaves. Both changes of
  // the unfiltered volume H go unreported.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sent.name, "Z.QB.Volume");
  EXPECT_EQ(seen[0].view.GetActions(), 1u);
  EXPECT_EQ(seen[0].Text(9), u"D:") << "the first mount point";
  const int32_t dataId = seen[0].view.GetValueInt32(1);
  EXPECT_NE(dataId, systemId);
  EXPECT_EQ(seen[1].sent.name, "Z.QB.Journal");
  EXPECT_EQ(seen[1].view.GetActions(), 1u);
  EXPECT_EQ(seen[1].Text(5), u"\\??\\Volume" + system.Get()->Config().guid);
  EXPECT_EQ(seen[1].view.GetValueUInt64(6), 0x4545u);
  EXPECT_EQ(seen[2].sent.name, "Z.QB.Volume");
  EXPECT_EQ(seen[2].view.GetActions(), 2u);
  EXPECT_EQ(seen[2].view.GetValueInt32(1), dataId) << "the removal names the scan id of the arrival";

  // The kit's asynchronous service stops: nothing flows until it takes notifications again.
  StopService(Z::QB::kServiceAsync);
  VolumeConfig e = Config(u"\\Device\\HarddiskVolume47", u'E');
  MountedVolume later(e);
  // Made while nothing flows, so no journal record may follow from it. The new id is seen later,
  // in value 19 of the next arrival of C.
  system.Get()->ResetJournal(0x4646, 0);
  // Started again for the rest of the test and for TearDown, which stops the service once more.
  // The recorder has to register anew, and even then nothing is sent until the option is set
  // again.
  StartService(Z::QB::kServiceAsync);
  ASSERT_EQ(recorder.RegisterAsync(ports), 0u);
  EXPECT_TRUE(Sent({c.deviceName, e.deviceName}).empty());
  TakeNotifications();
  seen = Sent({c.deviceName, e.deviceName});
  ASSERT_EQ(seen.size(), 2u) << "each volume arrives again, none of the past changes";
  EXPECT_EQ(seen[0].view.GetValueInt32(1), systemId) << "a volume keeps its scan id";
  EXPECT_EQ(seen[0].view.GetValueUInt64(19), 0x4646u);
  EXPECT_EQ(seen[1].Text(8), e.deviceName);
}

// Prepares a short name for a file that does not exist yet, then creates that file and a plain
// one, and expects a report for the first alone.
TEST_F(DriverVolumesTest, AFileCreatedWithAShortNameIsReported) {
  MountedVolume volume(Config(u"\\Device\\HarddiskVolume48", u'C'));
  volume.Folder().Write("Program Files/old.txt", "x");
  TakeNotifications();
  // Called for its effect on taken_: whatever was sent so far is skipped, so the later count
  // covers the two new files only.
  Sent();
  // The short name is registered under the host path, while the file is created further down
  // through its Windows path; both have to lead to the same file.
  const std::string host = volume.Folder() / "Program Files/Annual Report.txt";
  ASSERT_TRUE(Volumes::Instance().SetShortNameOnCreate(host, u"ANNUAL~1.TXT"));
  EXPECT_FALSE(Volumes::Instance().SetShortNameOnCreate(volume.Folder() / "Program Files/old.txt", u"OLD.TXT"))
      << "a file that is there already was not created with it";

  // kCreateNew fails if the file is already there, so a valid handle proves that this call created
  // it.
  const auto create = [](const char16_t* path) {
    Platform::HANDLE file = Platform::CreateFileW(path, Platform::kGenericWrite, 0, nullptr, Platform::kCreateNew,
                                                  Platform::kFileAttributeNormal, nullptr);
    EXPECT_NE(file, Platform::kInvalidHandleValue);
    Platform::CloseHandle(file);
  };
  create(u"C:\\Program Files\\Annual Report.txt");
  create(u"C:\\Program Files\\plain.txt");
  std::vector<Seen> seen = Sent();
  ASSERT_EQ(seen.size(), 1u) << "a file without a short name is not reported";
  EXPECT_EQ(seen[0].sent.name, "Z.QB.ShortName");
  EXPECT_EQ(seen[0].view.GetOperationId(), 2u);
  EXPECT_EQ(seen[0].view.GetActions(), 2u);
  // The report names the file by its device path, although it was created through the drive
  // letter.
  EXPECT_EQ(seen[0].Text(2), u"\\Device\\HarddiskVolume48\\Program Files\\Annual Report.txt");
  EXPECT_EQ(seen[0].Text(3), u"ANNUAL~1.TXT");

  // Looks the file up through the ordinary search as well, to show that the name belongs to the
  // file and not just to the report.
  Platform::WIN32_FIND_DATAW found{};
  const Platform::HANDLE search = Platform::FindFirstFileW(u"C:\\Program Files\\Annual Report.txt", &found);
  ASSERT_NE(search, Platform::kInvalidHandleValue);
  EXPECT_EQ(std::u16string(found.cAlternateFileName), u"ANNUAL~1.TXT") << "the file has the name";
  Platform::FindClose(search);
}

// Computes the expected digest on the host with OpenSSL. The result has the length of the
// algorithm, 32 bytes for SHA-256 and 16 for MD5, which are the lengths of the reply ranges it is
// compared with.
std::vector<uint8_t> Digest(const EVP_MD* kind, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(EVP_MD_size(kind));
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, kind, nullptr);
  return digest;
}

// Needs no port client: the control goes directly from a file handle to the driver, so the fixture
// holds just the driver scope, and the test loads the driver itself.
class FileInfoControlTest : public ::testing::Test {
 protected:
  // Sends the control for `what` to the file; the reply, empty when the control failed (the
  // error is then in `error`).
  std::vector<uint8_t> Query(const char16_t* path, uint32_t what, uint32_t size, uint32_t* error = nullptr) {
    Platform::HANDLE file = Platform::CreateFileW(path, Platform::kGenericRead, Platform::kFileShareRead, nullptr,
                                                  Platform::kOpenExisting, Platform::kFileAttributeNormal, nullptr);
    EXPECT_NE(file, Platform::kInvalidHandleValue);
    // On success the driver has to report exactly this many bytes, so callers pass the full reply
    // size for their selector, 76 or 8192.
    std::vector<uint8_t> reply(size);
    uint32_t returned = 0;
    const bool ok = Platform::DeviceIoControl(file, kFileInfoControl, &what, sizeof what, reply.data(), size,
                                              &returned, nullptr);
    // Read before CloseHandle, because a later call may replace the thread's last error.
    if (error != nullptr) *error = ok ? 0 : Platform::GetLastError();
    Platform::CloseHandle(file);
    if (!ok) reply.clear();
    // A refused control must report 0 bytes returned, not leave a length behind.
    EXPECT_EQ(returned, ok ? size : 0u);
    return reply;
  }

  TestSupport::DriverScope scope;
};

// Goes from good answers through refusals and malformed requests to an unloaded driver. The order
// matters, since the violation log is checked after each group and the unloading ends all answers.
TEST_F(FileInfoControlTest, TheDriverAnswersForTheFilesOfVolumesItFilters) {
  MountedVolume filtered(Config(u"\\Device\\HarddiskVolume50", u'V'));
  VolumeConfig other = Config(u"\\Device\\HarddiskVolume51", u'W');
  other.filtered = false;
  MountedVolume unfiltered(other);
  TestSupport::VersionLayout layout;
  layout.tables = {{u"040904B0",
                  {{u"ProductName", u"Demo Product"}, {u"CompanyName", u"Quorvant"}, {u"FileDescription", u"A DLL"}}}};
  const TestSupport::PEImage image = TestSupport::BuildVersionedPE(layout);
  const std::string bytes(image.bytes.begin(), image.bytes.end());
  filtered.Folder().Write("app.dll", bytes);
  filtered.Folder().Write("notes.txt", "no resources here");
  // The same bytes as on the filtered volume, so a refusal on W: can only come from the volume not
  // being filtered.
  unfiltered.Folder().Write("app.dll", bytes);
  ASSERT_EQ(Platform::FilterLoad(u"sxflt"), 0);

  // Selector 1 gives a 76-byte reply, with the SHA-256 digest of the whole file in bytes 8 to 39
  // and its MD5 digest in bytes 60 to 75.
  const std::vector<uint8_t> fingerprint = Query(u"V:\\app.dll", 1, 76);
  ASSERT_EQ(fingerprint.size(), 76u);
  EXPECT_EQ(fingerprint[0], 1u);
  EXPECT_EQ(std::vector<uint8_t>(fingerprint.begin() + 8, fingerprint.begin() + 40), Digest(EVP_sha256(), image.bytes));
  EXPECT_EQ(std::vector<uint8_t>(fingerprint.begin() + 60, fingerprint.end()), Digest(EVP_md5(), image.bytes));

  // Selector 2 gives an 8192-byte reply: four 32-bit version words from offset 8, two 16-bit
  // lengths from offset 24 and the names from offset 32.
  const std::vector<uint8_t> version = Query(u"V:\\app.dll", 2, 8192);
  ASSERT_EQ(version.size(), 8192u);
  EXPECT_EQ(version[0], 1u);
  uint32_t words[4];
  // Copied out instead of read through a cast pointer, which keeps clear of alignment and aliasing
  // rules.
  std::memcpy(words, version.data() + 8, sizeof words);
  EXPECT_EQ(words[0], layout.fileHigh);
  EXPECT_EQ(words[1], layout.fileLow);
  EXPECT_EQ(words[2], layout.productHigh);
  EXPECT_EQ(words[3], layout.productLow);
  uint16_t lengths[2];
  std::memcpy(lengths, version.data() + 24, sizeof lengths);
  // Lengths count bytes without the terminator: the product name has 12 characters, so 24 bytes,
  // and the company name has 8, so 16.
  EXPECT_EQ(lengths[0], 24u);
  EXPECT_EQ(lengths[1], 16u);
  // The names follow each other, each with a zero behind it. The first takes 12 + 1 characters, so
  // the second starts at 13; that one takes 8 + 1, so the third starts at 22.
  const char16_t* names = reinterpret_cast<const char16_t*>(version.data() + 32);
  EXPECT_EQ(std::u16string(names), u"Demo Product");
  EXPECT_EQ(std::u16string(names + 13), u"Quorvant");
  EXPECT_EQ(std::u16string(names + 22), u"A DLL");

  const struct {
    const char* what;
    const char16_t* path;
    uint32_t input, size, error;
  } refusals[] = {
      {"a file without a version resource", u"V:\\notes.txt", 2, 8192, 1813},
      {"a volume the driver does not filter", u"W:\\app.dll", 1, 76, Platform::kErrorInvalidFunction},
  };
  for (const auto& r : refusals) {
    uint32_t error = 0;
    EXPECT_TRUE(Query(r.path, r.input, r.size, &error).empty()) << r.what;
    EXPECT_EQ(error, r.error) << r.what;
  }
  // The two refusals above were proper requests, so the driver logs no violation for them; the
  // next two requests are logged.
  EXPECT_TRUE(scope.Driver().Violations().empty());

  // What no kit should send: another input, a buffer shorter than the reply.
  uint32_t error = 0;
  // Selector 3 is none the driver answers, and the 75 bytes offered below are one short of the
  // reply to selector 1.
  EXPECT_TRUE(Query(u"V:\\app.dll", 3, 76, &error).empty());
  EXPECT_EQ(error, Platform::kErrorInvalidParameter);
  EXPECT_TRUE(Query(u"V:\\app.dll", 1, 75, &error).empty());
  EXPECT_EQ(error, Platform::kErrorInsufficientBuffer);
  EXPECT_EQ(scope.Driver().Violations().size(), 2u);
  // Drops the two violations that were provoked on purpose.
  scope.Driver().ClearLogs();

  // The request that succeeded at the start now fails with the same error as on an unfiltered
  // volume.
  scope.Driver().Unload();
  EXPECT_TRUE(Query(u"V:\\app.dll", 1, 76, &error).empty());
  EXPECT_EQ(error, Platform::kErrorInvalidFunction) << "no driver, no answer";
}

}  // namespace
