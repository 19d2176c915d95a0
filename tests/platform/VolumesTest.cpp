/*
 * Drives an emulated set of Windows volumes, each backed by a temporary host folder, and checks
 * path translation, the Win32-style volume queries and the change journal against it. The fixtures
 * fill the shared registry behind Volumes::Instance() through Add and empty it again in TearDown,
 * so their tests start from the same volumes. Two further fixtures build on the first: one mounts
 * more volumes in folders, the other sends journal controls through a handle to C:. Both need the
 * base SetUp to run first, and the journal handle is closed before the registry is cleared.
 */
#include "platform/emu/Volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/emu/Text.h"
#include "tests/support/TempFolder.h"

namespace Platform::Emu {
namespace {

using TestSupport::TempFolder;

const char16_t kGuidC[] = u"{6a1e0c52-0000-4000-8000-00000000000c}";
const char16_t kGuidData[] = u"{6a1e0c52-0000-4000-8000-0000000000da}";
// Given to C: in SetUp and repeated in the read requests, because a read that names another
// journal id is refused with kErrorInvalidParameter.
constexpr uint64_t kJournalC = 0x01D9A0B1C2D3E4F5ull;

std::string Utf8(std::u16string_view text) { return ToUtf8(text); }

// Three volumes: C: (fixed, with a journal), E: (removable, no journal) and one without a letter.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mixed case on the host matters: the tests ask for this file in other spellings and
    // expect the host's own spelling back.
    c.Write("Windows/System32/Kernel32.DLL", "MZ");
    std::filesystem::create_directories(c.Path() / "Users/Public");
    VolumeConfig vc;
    vc.deviceName = u"\\Device\\HarddiskVolume3";
    // Lower case on purpose. The tests look the volume up as u'C' and expect "C:" in the names it
    // reports, so Add has to accept either case.
    vc.driveLetter = u'c';
    vc.guid = kGuidC;
    vc.label = u"System";
    vc.serialNumber = 0xABCD1234;
    vc.hostFolder = c.Path().string();
    vc.journalId = kJournalC;
    // The journal's first record gets this usn, so the usns and page positions expected further
    // down all count up from 4096.
    vc.firstUsn = 4096;
    // Add returns 0 or an error code. A failure here stops the setup, since nearly all the
    // expectations below depend on these records.
    ASSERT_EQ(Volumes::Instance().Add(vc), 0u);
    VolumeConfig ve;
    // E: sets no journalId, which is what makes the journal query on it fail with
    // kErrorJournalNotActive. It also sets no GUID, so Add has to supply one.
    ve.deviceName = u"\\Device\\HarddiskVolume5";
    ve.driveLetter = u'E';
    ve.fileSystem = u"FAT32";
    ve.driveType = kDriveRemovable;
    ve.hostFolder = e.Path().string();
    ASSERT_EQ(Volumes::Instance().Add(ve), 0u);
    // With no letter, this volume can be reached only by its device name or its GUID name, and it
    // adds no bit to GetLogicalDrives.
    VolumeConfig vd;
    vd.deviceName = u"\\Device\\HarddiskVolume7";
    vd.guid = kGuidData;
    vd.driveType = kDriveRemote;
    vd.hostFolder = d.Path().string();
    ASSERT_EQ(Volumes::Instance().Add(vd), 0u);
  }
  // The registry outlives the fixture. Without this, the next SetUp would find its device names
  // and letters taken and Add would return kErrorAlreadyExists.
  void TearDown() override { Volumes::Instance().Clear(); }

  std::shared_ptr<Volume> C() const { return Volumes::Instance().ByLetter(u'C'); }

  TempFolder c, e, d;
};

TEST_F(VolumesTest, WindowsPathsResolveToHostFilesWithoutCase) {
  // Expected paths start from the folder the volume itself reports, not from the temp folder's
  // path, so the table holds even if the two are spelled differently.
  const std::string root = C()->HostFolder();
  const std::string data = Volumes::Instance().ByGuid(kGuidData)->HostFolder();
  struct Case {
    std::u16string path;
    std::string host;  // "" with an error
    uint32_t error;
    bool device = false, isRoot = false, parentMissing = false;
  };
  const Case cases[] = {
      {u"C:\\windows\\system32\\kernel32.dll", root + "/Windows/System32/Kernel32.DLL", 0, false, false, false},
      {u"c:/Windows/System32/KERNEL32.dll", root + "/Windows/System32/Kernel32.DLL", 0, false, false, false},
      {u"\\\\?\\c:\\WINDOWS\\", root + "/Windows", 0, false, false, false},
      {u"\\??\\C:\\", root, 0, false, true, false},
      {u"C:", root, 0, false, true, false},
      {u"\\\\.\\C:", root, 0, true, false, false},
      {u"\\??\\C:", root, 0, true, false, false},
      {u"\\Device\\HarddiskVolume3", root, 0, true, false, false},
      {u"\\Device\\harddiskvolume3\\users", root + "/Users", 0, false, false, false},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Users", root + "/Users", 0, false, false, false},
      {u"\\GLOBAL??\\C:\\Users\\Public", root + "/Users/Public", 0, false, false, false},
      {u"\\\\?\\Volume" + std::u16string(kGuidData) + u"\\", data, 0, false, true, false},
      {u"\\??\\VOLUME" + std::u16string(kGuidData) + u"\\new.txt", data + "/new.txt", 0, false, false, false},
      {u"C:\\Users\\Nobody\\x.txt", root + "/Users/Nobody/x.txt", 0, false, false, true},
      {u"C:\\..\\..\\Users\\.\\Public", root + "/Users/Public", 0, false, false, false},
      {u"Z:\\x", "", kErrorPathNotFound},
      {u"\\Device\\HarddiskVolume9\\x", "", kErrorPathNotFound},
      {u"\\\\?\\UNC\\server\\share\\x", "", kErrorBadNetpath},
      {u"\\\\server\\share\\x", "", kErrorBadNetpath},
      {u"\\Users\\x", "", kErrorPathNotFound},
      {u"\\\\?\\x.json", "", kErrorInvalidName},
      {u"\\\\?\\C:x", "", kErrorInvalidName},
      {u"C:\\a<b", "", kErrorInvalidName},
      {u"C:\\" + std::u16string(256, u'n'), "", kErrorFilenameExcedRange},
  };
  for (const Case& k : cases) {
    const ResolvedPath r = Volumes::Instance().Resolve(k.path);
    EXPECT_EQ(r.error, k.error) << Utf8(k.path);
    // On an error only the code is compared; the other fields of the result are left unchecked.
    if (k.error != 0) continue;
    EXPECT_EQ(r.host, k.host) << Utf8(k.path);
    EXPECT_EQ(r.device, k.device) << Utf8(k.path);
    EXPECT_EQ(r.root, k.isRoot) << Utf8(k.path);
    EXPECT_EQ(r.parentMissing, k.parentMissing) << Utf8(k.path);
  }
}

TEST_F(VolumesTest, HostPathsComeBackAsWindowsPaths) {
  const std::string kernel = c / "Windows/System32/Kernel32.DLL";
  std::u16string dos, nt;
  ASSERT_TRUE(Volumes::Instance().ToDosPath(kernel, dos));
  EXPECT_EQ(dos, u"C:\\Windows\\System32\\Kernel32.DLL");
  ASSERT_TRUE(Volumes::Instance().ToNtPath(kernel, nt));
  EXPECT_EQ(nt, u"\\Device\\HarddiskVolume3\\Windows\\System32\\Kernel32.DLL");
  // The way back: both Windows spellings have to resolve to the host file they were made from.
  EXPECT_EQ(Volumes::Instance().Resolve(dos).host, C()->HostFolder() + "/Windows/System32/Kernel32.DLL");
  EXPECT_EQ(Volumes::Instance().Resolve(nt).host, C()->HostFolder() + "/Windows/System32/Kernel32.DLL");
  // A file that does not exist yet, and the root itself.
  ASSERT_TRUE(Volumes::Instance().ToDosPath(c / "Users/later.log", dos));
  // The missing last name is carried over as given, while the folder in front of it is still
  // matched to its volume.
  EXPECT_EQ(dos, u"C:\\Users\\later.log");
  ASSERT_TRUE(Volumes::Instance().ToNtPath(c.Path().string(), nt));
  EXPECT_EQ(nt, u"\\Device\\HarddiskVolume3\\");
  // Without a letter the volume's GUID name stands in front.
  ASSERT_TRUE(Volumes::Instance().ToDosPath(d / "dir/f", dos));
  EXPECT_EQ(dos, u"\\\\?\\Volume" + std::u16string(kGuidData) + u"\\dir\\f");
  TempFolder outside;
  EXPECT_FALSE(Volumes::Instance().ToDosPath(outside / "f", dos));
  // The path begins with the same characters as C:'s host folder but lies beside it, so a plain
  // prefix comparison would wrongly accept it. The match has to end at a path separator.
  EXPECT_FALSE(Volumes::Instance().ToNtPath(c.Path().string() + "-sibling/f", nt));
}

TEST_F(VolumesTest, AddRefusesIncompleteOrTakenRecords) {
  TempFolder f;
  // Builds a record that is acceptable apart from its arguments. The host folder exists, so each
  // refusal below comes from the one field that the case spoils.
  auto config = [&f](const char16_t* device, char16_t letter) {
    VolumeConfig v;
    v.deviceName = device;
    v.driveLetter = letter;
    v.hostFolder = f.Path().string();
    return v;
  };
  EXPECT_EQ(Volumes::Instance().Add(config(u"\\Device\\HarddiskVolume9", u'C')), kErrorAlreadyExists);
  EXPECT_EQ(Volumes::Instance().Add(config(u"\\Device\\harddiskvolume3", 0)), kErrorAlreadyExists);
  EXPECT_EQ(Volumes::Instance().Add(config(u"HarddiskVolume9", 0)), kErrorInvalidParameter);
  EXPECT_EQ(Volumes::Instance().Add(config(u"\\Device\\A\\B", 0)), kErrorInvalidParameter);
  EXPECT_EQ(Volumes::Instance().Add(config(u"\\Device\\HarddiskVolume9", u'1')), kErrorInvalidParameter);
  VolumeConfig badGuid = config(u"\\Device\\HarddiskVolume9", 0);
  badGuid.guid = u"{not-a-guid}";
  EXPECT_EQ(Volumes::Instance().Add(badGuid), kErrorInvalidParameter);
  VolumeConfig noFolder = config(u"\\Device\\HarddiskVolume9", 0);
  noFolder.hostFolder = f / "missing";
  EXPECT_EQ(Volumes::Instance().Add(noFolder), kErrorPathNotFound);
  // A volume without a GUID gets a stable one of its own.
  ASSERT_EQ(Volumes::Instance().Add(config(u"\\Device\\HarddiskVolume9", u'F')), 0u);
  // Held as a copy, because the volume it came from is removed before the comparison. The 38
  // characters are 32 hex digits, 4 hyphens and 2 braces.
  const auto f1 = Volumes::Instance().ByLetter(u'F')->Config().guid;
  EXPECT_EQ(f1.size(), 38u);
  EXPECT_TRUE(Volumes::Instance().Remove(u"\\Device\\HarddiskVolume9"));
  EXPECT_FALSE(Volumes::Instance().Remove(u"\\Device\\HarddiskVolume9"));
  ASSERT_EQ(Volumes::Instance().Add(config(u"\\Device\\HarddiskVolume9", u'F')), 0u);
  // Adding the same record again must give the same GUID, so it cannot be drawn at random on each
  // Add.
  EXPECT_EQ(Volumes::Instance().ByLetter(u'F')->Config().guid, f1);
}

TEST_F(VolumesTest, VolumeNamesAndInformation) {
  // The name is 49 characters long: 10 for \\?\Volume, 38 for the GUID and 1 for the closing
  // backslash. With the terminator it needs a buffer of 50, which is why a size of 49 is refused
  // below.
  const std::u16string guidName = u"\\\\?\\Volume" + std::u16string(kGuidC) + u"\\";
  for (const char16_t* mountPoint : {u"C:\\", u"c:\\", u"\\??\\C:\\", u"\\Device\\HarddiskVolume3\\",
                                     guidName.c_str()}) {
    char16_t name[64] = {};
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mountPoint, name, 64)) << Utf8(mountPoint);
    EXPECT_EQ(std::u16string(name), guidName);
  }
  struct Refused {
    const char16_t* path;
    uint32_t size;
    uint32_t error;
  };
  // An ordinary folder is not a mount point, "C:" lacks the trailing backslash this call insists
  // on, Q: has no volume, and 49 characters leave no room for the terminator.
  for (const Refused& r : {Refused{u"C:\\Windows\\", 64, kErrorNotAReparsePoint}, Refused{u"C:", 64, kErrorInvalidName},
                           Refused{u"Q:\\", 64, kErrorPathNotFound}, Refused{u"C:\\", 49, kErrorFilenameExcedRange}}) {
    char16_t name[64];
    // Clears the code left by the previous case, so that a call which fails without setting an
    // error cannot pass on a stale value.
    SetLastError(0);
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(r.path, name, r.size)) << Utf8(r.path);
    EXPECT_EQ(GetLastError(), r.error) << Utf8(r.path);
  }

  char16_t label[261], fs[261];
  uint32_t serial = 0, maxComponent = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", label, 261, &serial, &maxComponent, &flags, fs, 261));
  EXPECT_EQ(std::u16string(label), u"System");
  // SetUp leaves C:'s file system unset, so this is the default of VolumeConfig, whereas E:
  // reports the FAT32 it was given.
  EXPECT_EQ(std::u16string(fs), u"NTFS");
  EXPECT_EQ(serial, 0xABCD1234u);
  EXPECT_EQ(maxComponent, 255u);
  EXPECT_NE(flags, 0u);
  // Outputs the caller does not want may be null, and a null label with size 0 does not count as a
  // buffer that is too small.
  ASSERT_TRUE(GetVolumeInformationW(u"E:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 261));
  EXPECT_EQ(std::u16string(fs), u"FAT32");
  EXPECT_FALSE(GetVolumeInformationW(u"C:\\Windows\\", label, 261, nullptr, nullptr, nullptr, fs, 261));
  EXPECT_EQ(GetLastError(), kErrorDirNotRoot);
  // "System" needs 7 characters with its terminator, so 6 is one short.
  EXPECT_FALSE(GetVolumeInformationW(u"C:\\", label, 6, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
}

TEST_F(VolumesTest, DriveTypesComeFromTheVolumeRecord) {
  const std::u16string dataRoot = u"\\\\?\\Volume" + std::u16string(kGuidData) + u"\\";
  struct Case {
    std::u16string root;
    uint32_t type;
  };
  // Unlike the mount point query, this one accepts "C:" without a backslash. A folder below the
  // root, an unknown letter and a lone backslash give kDriveNoRootDir instead of an error code.
  for (const Case& k : {Case{u"C:\\", kDriveFixed}, Case{u"C:", kDriveFixed}, Case{u"E:\\", kDriveRemovable},
                        Case{u"\\\\.\\C:\\", kDriveFixed}, Case{dataRoot, kDriveRemote},
                        Case{u"C:\\Windows\\", kDriveNoRootDir}, Case{u"Q:\\", kDriveNoRootDir},
                        Case{u"\\", kDriveNoRootDir}}) {
    EXPECT_EQ(GetDriveTypeW(k.root.c_str()), k.type) << Utf8(k.root);
  }
}

TEST_F(VolumesTest, DosDeviceNamesAndLogicalDrives) {
  char16_t target[128];
  // The count includes both terminators of the multi-string: 23 characters of device name plus 2
  // nulls make 25. A buffer of 24 is therefore one too small in the failing call below.
  EXPECT_EQ(QueryDosDeviceW(u"c:", target, 128), 25u);
  // The explicit length keeps the two trailing nulls in the comparison; without it the string
  // would end at the first one.
  EXPECT_EQ(std::u16string(target, 25), std::u16string(u"\\Device\\HarddiskVolume3\0\0", 25));
  const std::u16string volume = u"Volume" + std::u16string(kGuidData);
  EXPECT_EQ(QueryDosDeviceW(volume.c_str(), target, 128), 25u);
  EXPECT_EQ(std::u16string(target), u"\\Device\\HarddiskVolume7");
  EXPECT_EQ(QueryDosDeviceW(u"Q:", target, 128), 0u);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(QueryDosDeviceW(u"C:", target, 24), 0u);
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  char16_t all[512];
  // A null name asks for all device names as one multi-string.
  const uint32_t n = QueryDosDeviceW(nullptr, all, 512);
  ASSERT_GT(n, 0u);
  std::vector<std::u16string> names;
  // Each step skips the name just stored and its null. The list ends at an empty name, and n keeps
  // the walk inside the part that was written.
  for (size_t i = 0; i < n && all[i] != 0; i += names.back().size() + 1) names.emplace_back(all + i);
  EXPECT_EQ(names.size(), 5u);  // C:, E: and three volume GUID names
  EXPECT_EQ(names[0], u"C:");
  // One bit per letter counted from A, so C: is bit 2 and E: is bit 4, which together make 20.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));
}

// Volumes mounted in folders: Data at C:\Mounts\Data, Inner inside it, and F: also at
// C:\Mounts\Stick.
class MountFoldersTest : public VolumesTest {
 protected:
  void SetUp() override {
    VolumesTest::SetUp();
    // Creates a real Inner folder in Data's host folder. The volume mounted there has to hide it:
    // paths through Data\Inner must end in the inner volume's host folder.
    data.Write("Inner/placeholder", "");
    inner.Write("deep/g.txt", "g");
    ASSERT_EQ(Mount(u"\\Device\\HarddiskVolume8", 0, {u"C:\\Mounts\\Data\\"}, data), 0u);
    // Written with a lower-case letter and no trailing backslash, unlike the Data entry above.
    // Both forms must come out as "C:\..." with a closing backslash when the mount points are
    // listed.
    ASSERT_EQ(Mount(u"\\Device\\HarddiskVolume9", 0, {u"c:\\Mounts\\Data\\Inner"}, inner), 0u);
    ASSERT_EQ(Mount(u"\\Device\\HarddiskVolume10", u'F', {u"C:\\Mounts\\Stick"}, stick), 0u);
  }

  // Passes Add's result on, so that tests can check refusals as well as successes. An empty GUID
  // is left for Add to fill in.
  static uint32_t Mount(const char16_t* device, char16_t letter, std::vector<std::u16string> folders,
                        const TempFolder& host) {
    VolumeConfig v;
    v.deviceName = device;
    v.driveLetter = letter;
    v.mountFolders = std::move(folders);
    v.hostFolder = host.Path().string();
    return Volumes::Instance().Add(v);
  }
  // Reads the GUID that Add made up, so the device must be registered already. The name ends in a
  // backslash.
  static std::u16string GuidNameOf(const char16_t* device) {
    return Volumes::Instance().ByDevice(device)->GuidName();
  }

  TempFolder data, inner, stick;
};

TEST_F(MountFoldersTest, PathsCrossFolderMountsAtComponentBoundaries) {
  const std::string root = C()->HostFolder();
  const std::string dataRoot = Volumes::Instance().ByDevice(u"\\Device\\HarddiskVolume8")->HostFolder();
  const std::string innerRoot = Volumes::Instance().ByDevice(u"\\Device\\HarddiskVolume9")->HostFolder();
  struct Case {
    std::u16string path;
    std::string host;
    bool isRoot = false;
  };
  // A mount matches whole components, so DataX and Dat stay on C: although they resemble Data.
  // Dots are resolved before mounts are looked up: Data\Inner\..\f.txt falls back into Data.
  // Nested mounts also apply when the path starts from the outer volume's device or GUID name, as
  // with HarddiskVolume8\Inner\deep, which lands in the inner volume.
  const Case cases[] = {
      {u"C:\\Mounts\\Data\\f.txt", dataRoot + "/f.txt"},
      {u"c:\\MOUNTS\\data", dataRoot, true},
      {u"C:\\Mounts\\Data\\", dataRoot, true},
      {u"C:\\Mounts\\DataX\\f", root + "/Mounts/DataX/f"},
      {u"C:\\Mounts\\Dat", root + "/Mounts/Dat"},
      {u"C:\\Mounts\\Data\\inner\\deep\\G.TXT", innerRoot + "/deep/g.txt"},
      {u"C:\\Mounts\\Data\\Inner\\..\\f.txt", dataRoot + "/f.txt"},
      {u"\\\\?\\C:\\Mounts\\Data\\Inner", innerRoot, true},
      {u"\\Device\\HarddiskVolume3\\Mounts\\Data\\f.txt", dataRoot + "/f.txt"},
      {u"\\Device\\HarddiskVolume8\\Inner\\deep", innerRoot + "/deep"},
      {GuidNameOf(u"\\Device\\HarddiskVolume8") + u"Inner", innerRoot, true},
      {u"F:\\x", Volumes::Instance().ByLetter(u'F')->HostFolder() + "/x"},
      {u"C:\\Mounts\\Stick\\x", Volumes::Instance().ByLetter(u'F')->HostFolder() + "/x"},
  };
  for (const Case& k : cases) {
    const ResolvedPath r = Volumes::Instance().Resolve(k.path);
    EXPECT_EQ(r.error, 0u) << Utf8(k.path);
    EXPECT_EQ(r.host, k.host) << Utf8(k.path);
    EXPECT_EQ(r.root, k.isRoot) << Utf8(k.path);
  }
  std::u16string dos;
  // Data has no letter, so its mount folder is used. Stick has both F: and a folder, and the
  // letter wins.
  ASSERT_TRUE(Volumes::Instance().ToDosPath(data / "f.txt", dos));
  EXPECT_EQ(dos, u"C:\\Mounts\\Data\\f.txt");
  ASSERT_TRUE(Volumes::Instance().ToDosPath(stick / "f.txt", dos));
  EXPECT_EQ(dos, u"F:\\f.txt");
}

TEST_F(MountFoldersTest, VolumePathNameIsTheLongestMountOnTheWay) {
  const std::u16string guid = GuidNameOf(u"\\Device\\HarddiskVolume8");
  struct Case {
    std::u16string path;
    std::u16string mountPoint;
  };
  // The answer keeps the caller's prefix and letter case, with dots removed and a backslash added.
  // It works on the text even where no volume exists: Q:\nowhere gives Q:\, and a network path
  // gives its server and share. After a GUID name the mounts inside are not followed, so Inner\f
  // still yields the GUID name itself, although Resolve would cross into the inner volume.
  const Case cases[] = {
      {u"C:\\Mounts\\Data\\f.txt", u"C:\\Mounts\\Data\\"},
      {u"c:\\mounts\\data\\inner\\x\\y", u"c:\\mounts\\data\\inner\\"},
      {u"C:\\Mounts\\Data", u"C:\\Mounts\\Data\\"},
      {u"C:\\Mounts\\DataX\\f", u"C:\\"},
      {u"C:\\Windows\\..\\Mounts\\.\\Stick\\a", u"C:\\Mounts\\Stick\\"},
      {u"C:", u"C:\\"},
      {u"\\\\?\\C:\\Mounts\\Data\\f", u"\\\\?\\C:\\Mounts\\Data\\"},
      {u"\\\\.\\c:\\Windows", u"\\\\.\\c:\\"},
      {u"Q:\\nowhere", u"Q:\\"},
      {guid + u"Inner\\f", guid},
      {u"\\\\server\\share\\dir\\f", u"\\\\server\\share\\"},
      {u"\\\\?\\UNC\\server\\share\\f", u"\\\\?\\UNC\\server\\share\\"},
  };
  for (const Case& k : cases) {
    char16_t out[64] = {};
    EXPECT_TRUE(GetVolumePathNameW(k.path.c_str(), out, 64)) << Utf8(k.path);
    EXPECT_EQ(std::u16string(out), k.mountPoint) << Utf8(k.path);
  }
  struct Refused {
    const char16_t* path;
    uint32_t size;
    uint32_t error;
  };
  // Device paths are refused here even though Resolve accepts them, and \\server fails because it
  // names no share. "C:\Mounts\Data\" has 15 characters and needs 16 with the terminator, so 15
  // fails and the exact-size buffer of 16 after the loop succeeds.
  for (const Refused& r : {Refused{u"\\Device\\HarddiskVolume3\\x", 64, kErrorInvalidName},
                           Refused{u"relative\\x", 64, kErrorInvalidName}, Refused{u"\\\\server", 64, kErrorInvalidName},
                           Refused{u"C:\\Mounts\\Data\\f", 15, kErrorFilenameExcedRange},
                           Refused{u"", 64, kErrorInvalidParameter}}) {
    char16_t out[64];
    SetLastError(0);
    EXPECT_FALSE(GetVolumePathNameW(r.path, out, r.size)) << Utf8(r.path);
    EXPECT_EQ(GetLastError(), r.error) << Utf8(r.path);
  }
  char16_t exact[16];
  EXPECT_TRUE(GetVolumePathNameW(u"C:\\Mounts\\Data\\f", exact, 16));
}

TEST_F(MountFoldersTest, MountPointsOfAVolumeAndTheirVolumeNames) {
  // Multi-strings as the call writes them.
  auto list = [](const std::u16string& name, uint32_t size, uint32_t* needed) {
    std::vector<char16_t> buffer(size);
    std::vector<std::u16string> points;
    if (!GetVolumePathNamesForVolumeNameW(name.c_str(), buffer.data(), size, needed)) return points;
    for (const char16_t* p = buffer.data(); *p; p += points.back().size() + 1) points.emplace_back(p);
    return points;
  };
  uint32_t needed = 0;
  EXPECT_EQ(list(GuidNameOf(u"\\Device\\HarddiskVolume3"), 64, &needed), std::vector<std::u16string>{u"C:\\"});
  // 3 characters for C:\, its null and the null that ends the list.
  EXPECT_EQ(needed, 5u);
  EXPECT_EQ(list(GuidNameOf(u"\\Device\\HarddiskVolume10"), 64, &needed),
            (std::vector<std::u16string>{u"F:\\", u"C:\\Mounts\\Stick\\"}));
  EXPECT_EQ(list(GuidNameOf(u"\\Device\\HarddiskVolume9"), 64, &needed),
            std::vector<std::u16string>{u"C:\\Mounts\\Data\\Inner\\"});
  EXPECT_TRUE(list(GuidNameOf(u"\\Device\\HarddiskVolume7"), 64, &needed).empty());
  // A volume without a letter or mount folder is a success with an empty list, which is just the
  // final null.
  EXPECT_EQ(needed, 1u);

  char16_t small[8];
  needed = 0;
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(GuidNameOf(u"\\Device\\HarddiskVolume10").c_str(), small, 8, &needed));
  EXPECT_EQ(GetLastError(), kErrorMoreData);
  EXPECT_EQ(needed, 22u);
  std::u16string noSlash = GuidNameOf(u"\\Device\\HarddiskVolume3");
  // The volume name must end in a backslash. Without it the name is malformed, while a well-formed
  // GUID that belongs to no volume gives kErrorFileNotFound.
  noSlash.pop_back();
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(noSlash.c_str(), small, 8, &needed));
  EXPECT_EQ(GetLastError(), kErrorInvalidName);
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", small, 8,
                                                &needed));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);

  // The narrow form: the same list, sized in bytes.
  const std::string narrowName = Utf8(GuidNameOf(u"\\Device\\HarddiskVolume10"));
  char narrow[64] = {};
  needed = 0;
  // A null buffer of size 0 is the way to ask for the needed size first.
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameA(narrowName.c_str(), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), kErrorMoreData);
  EXPECT_EQ(needed, 22u);
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(narrowName.c_str(), narrow, sizeof narrow, &needed));
  EXPECT_EQ(std::string(narrow, needed), std::string("F:\\\0C:\\Mounts\\Stick\\\0\0", 22));
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameA("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", narrow,
                                                sizeof narrow, &needed));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);

  char16_t name[64] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"c:\\mounts\\data\\", name, 64));
  EXPECT_EQ(std::u16string(name), GuidNameOf(u"\\Device\\HarddiskVolume8"));
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\Mounts\\Data\\Inner\\", name, 64));
  EXPECT_EQ(std::u16string(name), GuidNameOf(u"\\Device\\HarddiskVolume9"));
  // Mounts is only the parent of mount folders, not one itself.
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(u"C:\\Mounts\\", name, 64));
  EXPECT_EQ(GetLastError(), kErrorNotAReparsePoint);
}

TEST_F(MountFoldersTest, MountFoldersAreCheckedWhenAdded) {
  TempFolder other;
  // Differs from Data's mount folder only in case, so it counts as taken. The next three are
  // refused as a relative path, a drive root and a name with a forbidden character.
  EXPECT_EQ(Mount(u"\\Device\\HarddiskVolume11", 0, {u"c:\\mounts\\DATA"}, other), kErrorAlreadyExists);
  EXPECT_EQ(Mount(u"\\Device\\HarddiskVolume11", 0, {u"Mounts\\Other"}, other), kErrorInvalidParameter);
  EXPECT_EQ(Mount(u"\\Device\\HarddiskVolume11", 0, {u"C:\\"}, other), kErrorInvalidParameter);
  EXPECT_EQ(Mount(u"\\Device\\HarddiskVolume11", 0, {u"C:\\a|b"}, other), kErrorInvalidParameter);
  // Accepted although no volume has the letter D:. The folder is stored with an upper-case letter
  // and without the trailing backslash.
  EXPECT_EQ(Mount(u"\\Device\\HarddiskVolume11", 0, {u"d:\\Other\\"}, other), 0u);
  EXPECT_EQ(Volumes::Instance().ByDevice(u"\\Device\\HarddiskVolume11")->Config().mountFolders,
            std::vector<std::u16string>{u"D:\\Other"});
}

TEST(VolumesSetting, EntriesNameLettersOrMountFolders) {
  // Entries are split at semicolons and need a letter with a colon, or a folder path, then "=" and
  // a host folder. "broken", "E=/srv/x" and the empty "D:=" are dropped. Device numbers start at 3
  // and count only the entries kept, so the last one is HarddiskVolume5. Its letter stays as
  // typed.
  const std::vector<VolumeConfig> configs =
      Volumes::FromSetting("C:=/srv/c;C:\\Mounts\\Data\\=/srv/data;broken;E=/srv/x;D:=;d:=/srv/d");
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0].driveLetter, u'C');
  EXPECT_EQ(configs[0].deviceName, u"\\Device\\HarddiskVolume3");
  EXPECT_EQ(configs[0].hostFolder, "/srv/c");
  EXPECT_EQ(configs[1].driveLetter, 0);
  EXPECT_EQ(configs[1].mountFolders, std::vector<std::u16string>{u"C:\\Mounts\\Data"});
  EXPECT_EQ(configs[1].deviceName, u"\\Device\\HarddiskVolume4");
  EXPECT_EQ(configs[2].driveLetter, u'd');
  EXPECT_EQ(configs[2].deviceName, u"\\Device\\HarddiskVolume5");
  EXPECT_NE(configs[0].journalId, 0u);
}

// ------------------------------------------------------------------------------------------
// The change journal, read through the file-system controls as the kit reads it.

struct Record {
  uint64_t fileId, parentId;
  int64_t usn;
  uint32_t reason;
  std::u16string name;
};

// Splits a journal reply, which is 8 bytes holding the next usn followed by records laid end to
// end. The size must be at least 8; a reply of exactly 8 gives an empty list and still sets next.
std::vector<Record> ParseReply(const uint8_t* reply, uint32_t size, int64_t* next) {
  std::vector<Record> out;
  std::memcpy(next, reply, 8);
  for (uint32_t at = 8; at < size;) {
    USN_RECORD_V2 r;
    // Copies only the fixed part in front of the name, since a record may sit near the end of the
    // reply. The name is fetched separately by its offset, and its length is in bytes, hence the
    // division by 2.
    std::memcpy(&r, reply + at, offsetof(USN_RECORD_V2, FileName));
    EXPECT_EQ(r.MajorVersion, 2);
    EXPECT_EQ(r.RecordLength % 8, 0u);
    std::u16string name(r.FileNameLength / 2, u'\0');
    std::memcpy(name.data(), reply + at + r.FileNameOffset, r.FileNameLength);
    out.push_back({r.FileReferenceNumber, r.ParentFileReferenceNumber, r.Usn, r.Reason, name});
    at += r.RecordLength;
  }
  return out;
}

class JournalTest : public VolumesTest {
 protected:
  void SetUp() override {
    VolumesTest::SetUp();
    // Opens the volume itself, not its root folder, because the journal controls are sent to the
    // volume. The base SetUp has to register C: before this.
    volume = CreateFileW(u"\\\\.\\C:", kGenericRead, 7, nullptr, kOpenAlways, 0, nullptr);
    ASSERT_NE(volume, kInvalidHandleValue);
  }
  void TearDown() override {
    CloseHandle(volume);
    VolumesTest::TearDown();
  }

  // Every record from `start` that matches the mask.
  std::vector<Record> Read(int64_t start, uint32_t mask = 0xFFFFFFFF, uint32_t onlyOnClose = 0) {
    READ_USN_JOURNAL_DATA_V0 request{start, mask, onlyOnClose, 0, 0, kJournalC};
    // Read makes a single call and drops the next usn, so its result is complete only while all
    // matching records fit in this buffer.
    std::vector<uint8_t> reply(16384);
    uint32_t returned = 0;
    EXPECT_TRUE(DeviceIoControl(volume, kFsctlReadUsnJournal, &request, sizeof request, reply.data(),
                                16384, &returned, nullptr));
    int64_t next = 0;
    return ParseReply(reply.data(), returned, &next);
  }

  USN_JOURNAL_DATA_V1 Query() {
    USN_JOURNAL_DATA_V1 data{};
    uint32_t returned = 0;
    EXPECT_TRUE(DeviceIoControl(volume, kFsctlQueryUsnJournal, nullptr, 0, &data, sizeof data, &returned, nullptr));
    EXPECT_EQ(returned, 64u);
    return data;
  }

  HANDLE volume = kInvalidHandleValue;
};

TEST_F(JournalTest, ChangesThroughThePlatformLayerAreRecorded) {
  const USN_JOURNAL_DATA_V1 before = Query();
  EXPECT_EQ(before.UsnJournalID, kJournalC);
  EXPECT_EQ(before.NextUsn, 4096);
  EXPECT_TRUE(Read(0).empty());

  HANDLE f = CreateFileW(u"C:\\users\\Report.txt", kGenericWrite, 0, nullptr, kCreateNew, 0, nullptr);
  ASSERT_NE(f, kInvalidHandleValue);
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(f, "hello", 5, &n, nullptr));
  // The extend reason is already set for this open handle, so appending again changes nothing in
  // the journal.
  ASSERT_TRUE(WriteFile(f, "!", 1, &n, nullptr));  // no new reason, no new record
  // Moving back to the start puts the next write inside the 6 bytes already there, which makes it
  // an overwrite rather than an extension.
  ASSERT_TRUE(SetFilePointerEx(f, 0, nullptr, kFileBegin));
  ASSERT_TRUE(WriteFile(f, "J", 1, &n, nullptr));
  ASSERT_TRUE(CloseHandle(f));
  ASSERT_TRUE(MoveFileExW(u"C:\\Users\\Report.txt", u"C:\\Users\\Final.txt", kMoveFileReplaceExisting));
  ASSERT_TRUE(DeleteFileW(u"C:\\Users\\Final.txt"));

  const std::vector<Record> records = Read(0);
  const uint32_t create = kUsnReasonFileCreate, extend = kUsnReasonDataExtend;
  const uint32_t overwrite = kUsnReasonDataOverwrite, close = kUsnReasonClose;
  struct Expected {
    const char16_t* name;
    uint32_t reason;
  };
  // Reasons pile up while the handle stays open, and closing it writes the whole sum once more
  // with the close flag. The rename and the deletion start afresh, each ending in its own close
  // record.
  const Expected expected[] = {
      {u"Report.txt", create},
      {u"Report.txt", create | extend},
      {u"Report.txt", create | extend | overwrite},
      {u"Report.txt", create | extend | overwrite | close},
      {u"Report.txt", kUsnReasonRenameOldName},
      {u"Final.txt", kUsnReasonRenameNewName},
      {u"Final.txt", kUsnReasonRenameNewName | close},
      {u"Final.txt", kUsnReasonFileDelete},
      {u"Final.txt", kUsnReasonFileDelete | close},
  };
  ASSERT_EQ(records.size(), std::size(expected));
  int64_t usn = before.NextUsn;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name, expected[i].name) << i;
    EXPECT_EQ(records[i].reason, expected[i].reason) << i;
    EXPECT_EQ(records[i].fileId, records[0].fileId) << i;  // one file all along
    EXPECT_EQ(records[i].usn, usn) << i;
    // A usn advances by the record's size: 60 bytes plus 2 per character, rounded up to a multiple
    // of 8. Report.txt gives 80 and Final.txt gives 78, rounded to 80, so nine records move the
    // usn from 4096 to 4816.
    usn += (60 + 2 * records[i].name.size() + 7) / 8 * 8;
  }
  EXPECT_EQ(Query().NextUsn, usn);
  // From the journal's end nothing follows: the reply is the next usn alone.
  EXPECT_TRUE(Read(usn).empty());
  // The kit's own filter: data changes, creation and deletion only.
  EXPECT_EQ(Read(0, 0x80307).size(), 6u);
  // Only records with the close flag are returned: one each for the writing, the rename and the
  // deletion.
  EXPECT_EQ(Read(0, 0xFFFFFFFF, 1).size(), 3u);
}

TEST_F(JournalTest, HostPathsInsideAVolumeAreJournalledToo) {
  const std::string host = c / "Users/Public/data.bin";
  const std::u16string wide = TestSupport::Wide(host);
  HANDLE f = CreateFileW(wide.c_str(), kGenericWrite, 0, nullptr, kCreateAlways, 0, nullptr);
  ASSERT_NE(f, kInvalidHandleValue);
  CloseHandle(f);
  const std::vector<Record> records = Read(0);
  // Creating the file and closing it again, with no write in between.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, u"data.bin");
  // The parent reference is the folder's own file id.
  HANDLE folder = CreateFileW(u"C:\\Users\\Public", kGenericRead, 7, nullptr, kOpenExisting,
                              kFileFlagBackupSemantics, nullptr);
  ASSERT_NE(folder, kInvalidHandleValue);
  uint8_t reply[512];
  uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(folder, kFsctlReadFileUsnData, nullptr, 0, reply, sizeof reply, &returned, nullptr));
  CloseHandle(folder);
  USN_RECORD_V2 r;
  std::memcpy(&r, reply, sizeof r);
  EXPECT_EQ(r.FileReferenceNumber, records[0].parentId);
}

TEST_F(JournalTest, FileUsnDataCarriesTheLatestUsnOfTheFile) {
  HANDLE f = CreateFileW(u"C:\\Users\\a.txt", kGenericWrite | kGenericRead, 7, nullptr, kCreateNew, 0, nullptr);
  ASSERT_NE(f, kInvalidHandleValue);
  uint32_t n;
  ASSERT_TRUE(WriteFile(f, "x", 1, &n, nullptr));
  const std::vector<Record> records = Read(0);
  // Creation and extension only; the handle is still open, so there is no close record yet.
  ASSERT_EQ(records.size(), 2u);
  std::vector<uint8_t> reply(2 * 16 + 192);
  uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(f, kFsctlReadFileUsnData, nullptr, 0, reply.data(),
                              static_cast<uint32_t>(reply.size()), &returned, nullptr));
  USN_RECORD_V2 r;
  std::memcpy(&r, reply.data(), sizeof r);
  EXPECT_EQ(returned, r.RecordLength);
  EXPECT_EQ(r.Usn, records[1].usn);
  // Reads the usn by its raw position as well: 4 bytes of length, 2 and 2 of version and two
  // 8-byte file ids come before it, which makes 24.
  int64_t at24;
  std::memcpy(&at24, reply.data() + 24, 8);
  EXPECT_EQ(at24, records[1].usn);
  EXPECT_EQ(r.FileReferenceNumber, records[1].fileId);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(reply.data() + r.FileNameOffset),
                           r.FileNameLength / 2), u"a.txt");
  // 40 bytes cannot hold even the 60-byte fixed part of a record.
  EXPECT_FALSE(DeviceIoControl(f, kFsctlReadFileUsnData, nullptr, 0, reply.data(), 40, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  CloseHandle(f);
}

TEST_F(JournalTest, RecordsAppendedByTestsAndPagedReplies) {
  const std::shared_ptr<Volume> v = C();
  for (int i = 0; i < 5; ++i) {
    JournalRecord r;
    r.fileId = 0x1000 + i;
    r.parentId = 5;
    r.reason = kUsnReasonDataExtend;
    r.fileName = u"file" + std::u16string(1, u'0' + i) + u".exe";
    EXPECT_NE(v->AppendRecord(r), 0u);
  }
  // Each record takes 80 bytes; a reply of 8 + 200 bytes carries two and points at the third.
  READ_USN_JOURNAL_DATA_V0 request{0, 0xFFFFFFFF, 0, 0, 0, kJournalC};
  uint8_t reply[208];
  uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume, kFsctlReadUsnJournal, &request, sizeof request, reply, sizeof reply,
                              &returned, nullptr));
  int64_t next = 0;
  std::vector<Record> page = ParseReply(reply, returned, &next);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].fileId, 0x1001u);
  // Two records of 80 bytes after the first usn, so 4256 is where the third one starts.
  EXPECT_EQ(next, 4096 + 160);
  std::vector<Record> all = page;
  // The pages hold 2, 2 and 1 records, the first already read above. An empty page marks the end,
  // with next then at the journal's end, 4096 + 400.
  while (true) {
    request.StartUsn = next;
    ASSERT_TRUE(DeviceIoControl(volume, kFsctlReadUsnJournal, &request, sizeof request, reply, sizeof reply,
                                &returned, nullptr));
    page = ParseReply(reply, returned, &next);
    if (page.empty()) break;
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].name, u"file4.exe");
  EXPECT_EQ(next, 4096 + 400);

  // No room for a single record.
  request.StartUsn = 0;
  // One record needs 88 bytes, 8 for the next usn and 80 for itself. The start is set back first,
  // because at the journal's end the 8 bytes alone would be enough.
  EXPECT_FALSE(DeviceIoControl(volume, kFsctlReadUsnJournal, &request, sizeof request, reply, 80, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  // Another journal's id, a request cut short, records purged under the start.
  request.UsnJournalID = kJournalC + 1;
  EXPECT_FALSE(DeviceIoControl(volume, kFsctlReadUsnJournal, &request, sizeof request, reply, sizeof reply,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // The right id is restored before the next call, since a wrong id and a short request give the
  // same error and one would hide the other.
  request.UsnJournalID = kJournalC;
  EXPECT_FALSE(DeviceIoControl(volume, kFsctlReadUsnJournal, &request, 32, reply, sizeof reply, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // Drops the first two records. Asking for 4096 then fails instead of silently skipping ahead,
  // and both lower bounds of the journal move to 4256.
  v->PurgeJournal(4096 + 160);
  request.StartUsn = 4096;
  EXPECT_FALSE(DeviceIoControl(volume, kFsctlReadUsnJournal, &request, sizeof request, reply, sizeof reply,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorJournalEntryDeleted);
  EXPECT_EQ(Query().LowestValidUsn, 4096 + 160);
  EXPECT_EQ(Query().FirstUsn, 4096 + 160);
}

TEST_F(JournalTest, ControlsOutsideAJournalFail) {
  HANDLE removable = CreateFileW(u"\\\\.\\E:", kGenericRead, 3, nullptr, kOpenAlways, 0, nullptr);
  ASSERT_NE(removable, kInvalidHandleValue);
  uint8_t out[64];
  uint32_t returned = 0;
  EXPECT_FALSE(DeviceIoControl(removable, kFsctlQueryUsnJournal, nullptr, 0, out, 64, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorJournalNotActive);
  CloseHandle(removable);

  // This file lies in no registered volume, so the control itself is unsupported there, unlike on
  // E:, where a volume exists but has no journal.
  TempFolder outside;
  outside.Write("f", "x");
  HANDLE f = CreateFileW(TestSupport::Wide(outside / "f").c_str(), kGenericRead, 7, nullptr, kOpenExisting, 0, nullptr);
  ASSERT_NE(f, kInvalidHandleValue);
  EXPECT_FALSE(DeviceIoControl(f, kFsctlReadFileUsnData, nullptr, 0, out, 64, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidFunction);
  CloseHandle(f);

  // The reply structure takes 64 bytes, so 48 is refused rather than filled in part.
  EXPECT_FALSE(DeviceIoControl(volume, kFsctlQueryUsnJournal, nullptr, 0, out, 48, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_FALSE(DeviceIoControl(volume, 0x12345, nullptr, 0, out, 64, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidFunction);
  // Switches C:'s journal off, and the handle opened earlier sees the change at once. This comes
  // last because the checks above need the journal active.
  C()->ResetJournal(0, 0);
  EXPECT_FALSE(DeviceIoControl(volume, kFsctlQueryUsnJournal, nullptr, 0, out, 64, &returned, nullptr));
  EXPECT_EQ(GetLastError(), kErrorJournalNotActive);
}

}  // namespace
}  // namespace Platform::Emu
