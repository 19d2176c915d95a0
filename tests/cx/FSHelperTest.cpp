/*
 * Checks how a table of ntdll procedures is filled, and what the file, volume, journal, signing
 * and section calls built on it return, against emulated volumes instead of a real disk. SetUp
 * registers six temporary folders as drives in a process-wide volume registry. A test opens paths
 * on them, passes the handles or paths to the shared table and compares status, message and
 * outputs. Volumes and system modules are global state, so TearDown must put both back before the
 * next test. A second fixture adds journal records to C:, and the last test feeds hand-built
 * journal replies straight to the record scanner.
 */
#include "cx/FSHelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Native.h"
#include "platform/emu/SystemModules.h"
#include "platform/emu/Text.h"
#include "platform/emu/Volumes.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/ErrorOutcome.h"
#include "tests/support/TempFolder.h"

namespace Z::Util {
namespace {

using Platform::HANDLE;
using Platform::Emu::JournalRecord;
using Platform::Emu::SystemModules;
using Platform::Emu::VolumeConfig;
using Platform::Emu::Volumes;
using TestSupport::Of;
using TestSupport::Outcome;
using TestSupport::TempFolder;

// The braces belong to the value, because tests form volume names by plain concatenation:
// \\?\Volume followed by this text.
const char16_t kGuidC[] = u"{6a1e0c52-0000-4000-8000-00000000000c}";
constexpr uint64_t kJournalC = 0x01D9A0B1C2D3E4F5ull;
constexpr uint64_t kFirstUsn = 4096;

std::string Utf8(std::u16string_view text) { return Platform::Emu::ToUtf8(text); }

// Closes what a test opened.
struct Handle {
  // An open that fails with the invalid handle value is stored as null, so one check against
  // nullptr covers both CreateFileW and the table's own NtOpenFile, and the destructor has just
  // one value to skip.
  explicit Handle(HANDLE h) : h(h == Platform::kInvalidHandleValue ? nullptr : h) {}
  ~Handle() {
    if (h) Platform::CloseHandle(h);
  }
  HANDLE h;
};

// Volumes of every drive type: C: holds files and a change journal, the others are empty.
class FSHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.Write("Windows/System32/kernel32.dll", "MZ kernel");
    // 5000 bytes is more than one 4096-byte page and not a multiple of it, so the section test can
    // tell a mapped size rounded up to pages from the plain file size.
    c.Write("Program Files/App/app.exe", std::string(5000, 'a'));
    // Only C: gets a journal id, a GUID and a label. The drives below keep the defaults, which is
    // why journal queries on E: fail with 1179.
    AddVolume(u"\\Device\\HarddiskVolume3", u'C', Platform::Emu::kDriveFixed, c, kJournalC, kGuidC, u"System");
    AddVolume(u"\\Device\\HarddiskVolume5", u'E', Platform::Emu::kDriveRemovable, e);
    AddVolume(u"\\Device\\CdRom0", u'F', Platform::Emu::kDriveCdrom, f);
    AddVolume(u"\\Device\\Ramdisk", u'R', Platform::Emu::kDriveRamdisk, r);
    AddVolume(u"\\Device\\Mup", u'N', Platform::Emu::kDriveRemote, n);
    AddVolume(u"\\Device\\Odd", u'U', Platform::Emu::kDriveUnknown, u);
  }
  // The folders are members of the fixture and are destroyed after this runs, so the volumes let
  // go of their host folders while those still exist. Restore also undoes a HideModule that a test
  // left in place.
  void TearDown() override {
    Volumes::Instance().Clear();
    Volumes::Instance().ClearFileData();
    SystemModules::Instance().Restore();
  }

  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this function, so
  // SetUp goes on to the next volume and the test is still marked as failed.
  static void AddVolume(const char16_t* device, char16_t letter, uint32_t type, const TempFolder& folder,
                        uint64_t journal = 0, const char16_t* guid = u"", const char16_t* label = u"") {
    VolumeConfig v;
    v.deviceName = device;
    v.driveLetter = letter;
    v.driveType = type;
    v.hostFolder = folder.Path().string();
    v.journalId = journal;
    v.firstUsn = kFirstUsn;
    v.guid = guid;
    v.label = label;
    v.serialNumber = 0xABCD1234;
    ASSERT_EQ(Volumes::Instance().Add(v), 0u);
  }

  // Share mode 7 is read, write and delete together (1 + 2 + 4), so a handle opened here does not
  // keep a test from writing, moving or reopening the file. Failure comes back as the invalid
  // handle value, which Handle turns into null.
  static HANDLE Open(const char16_t* path, uint32_t access = Platform::kGenericRead) {
    return Platform::CreateFileW(path, access, 7, nullptr, Platform::kOpenExisting, 0, nullptr);
  }

  // A table without one procedure, resolved as the process's own would be.
  static FSHelper Without(const char* procedure) {
    // EXPECT rather than ASSERT, because this function returns a value. The procedure's name is
    // printed, since many calls may share one test.
    EXPECT_TRUE(SystemModules::Instance().RemoveProcedure(u"ntdll.dll", procedure)) << procedure;
    FSHelper table = FSHelper::Resolve();
    // The modules are restored as soon as the table is built. The returned table keeps its null
    // entry, while the next call starts from a full module and so lacks one procedure, not two.
    SystemModules::Instance().Restore();
    return table;
  }

  // One table shared by the tests, unlike those from Resolve, which reflect the modules as they
  // stand at the moment of the call.
  const FSHelper& fs = FSHelper::Get();
  TempFolder c, e, f, r, n, u;
};

TEST_F(FSHelperTest, TheTableResolvesEachProcedureByNameAndLeavesMissingOnesNull) {
  const FSHelper table = FSHelper::Resolve();
  EXPECT_NE(table.rtlInitUnicodeString, nullptr);
  EXPECT_NE(table.ntOpenFile, nullptr);
  EXPECT_NE(table.ntQueryInformationFile, nullptr);
  EXPECT_NE(table.ntQueryEaFile, nullptr);
  EXPECT_NE(table.ntGetCachedSigningLevel, nullptr);
  EXPECT_NE(table.ntMapViewOfSection, nullptr);
  EXPECT_NE(table.ntUnmapViewOfSection, nullptr);
  EXPECT_NE(table.ldrResSearchResource, nullptr);
  // Nothing calls these, so nothing resolves them.
  EXPECT_EQ(table.ntSetInformationThread, nullptr);
  EXPECT_EQ(table.getFileVersionInfoByHandle, nullptr);
  EXPECT_EQ(table.rtlImageNtHeaderEx, nullptr);

  const FSHelper partial = Without("NtQueryEaFile");
  EXPECT_EQ(partial.ntQueryEaFile, nullptr);
  EXPECT_NE(partial.ntGetCachedSigningLevel, nullptr);  // the filling went on
  EXPECT_NE(partial.ldrResSearchResource, nullptr);

  // With the module itself hidden, Resolve still returns a table, with the first and last entries
  // checked here both null. The module stays hidden until TearDown.
  ASSERT_TRUE(SystemModules::Instance().HideModule(u"ntdll.dll"));
  const FSHelper none = FSHelper::Resolve();
  EXPECT_EQ(none.rtlInitUnicodeString, nullptr);
  EXPECT_EQ(none.ldrResSearchResource, nullptr);
}

TEST_F(FSHelperTest, WhatCannotBeResolvedOrOpenedIsLoggedAsAnError) {
  const ZTest::LogCapture log;
  // The table is thrown away: only the line logged while resolving matters. The capture has to
  // exist before this call to see it.
  Without("NtMapViewOfSection");
  ASSERT_TRUE(SystemModules::Instance().HideModule(u"ntdll"));
  FSHelper::Resolve();
  SystemModules::Instance().Restore();
  EXPECT_EQ(fs.NtOpenFile(u"\\??\\C:\\missing.txt", 7, 0), nullptr);
  EXPECT_EQ(fs.NtOpenFile(u"\\Device\\HarddiskVolume9\\x", 7, 0), nullptr);
  // The comparison is exact, so it also fixes what is not logged: a hidden module gives one line,
  // not one for each procedure. C0000034 says the file name was not found, C000003A that the path
  // to it was not, as volume 9 does not exist.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Error GetProcAddress NtMapViewOfSection",
                                "Error GetModuleHandleW ntdll.dll",
                                "NtOpenFile path(\\??\\C:\\missing.txt) status(C0000034)",
                                "NtOpenFile path(\\Device\\HarddiskVolume9\\x) status(C000003A)",
                            }));
  // Failures while filling the table and failures of an open are logged under different tags.
  EXPECT_EQ(log.Tags(), (std::vector<std::string>{"FSHELPER", "FSHELPER", "Z.Util.FSHelper", "Z.Util.FSHelper"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{1, 1, 1, 1}));
}

TEST_F(FSHelperTest, EveryOperationNeedingAMissingProcedureRefusesWithEighteen) {
  const Handle file(Open(u"C:\\Program Files\\App\\app.exe"));
  ASSERT_NE(file.h, nullptr);
  uint64_t value = 0;
  // These start at values a call would be likely to overwrite, so the checks further down can show
  // that a refused call left them alone.
  bool present = true;
  uint32_t level = 7;
  void* base = nullptr;
  size_t size = 0;
  int dummy = 0;

  EXPECT_EQ(Without("NtOpenFile").NtOpenFile(u"\\??\\C:\\Windows", 7, 0), nullptr);
  EXPECT_EQ(Without("RtlInitUnicodeString").NtOpenFile(u"\\??\\C:\\Windows", 7, 0), nullptr);
  EXPECT_EQ(Without("NtOpenFile").OpenVolume(u"C:\\Windows"), nullptr);
  // Word holds the status doubled: 36 stands for status 18, as 46 stands for 23 and 32 for 16 in
  // later tests.
  EXPECT_EQ(Without("NtQueryInformationFile").QueryFileInformation(file.h, value).Word(), 36u);
  // This query rests on two procedures, and the loss of either one refuses the whole call before
  // an output is touched.
  EXPECT_EQ(Without("NtQueryEaFile").GetCachedSigningLevelEA(file.h, &present, &level).Word(), 36u);
  EXPECT_EQ(Without("NtGetCachedSigningLevel").GetCachedSigningLevelEA(file.h, &present, &level).Word(), 36u);
  EXPECT_TRUE(present);  // nothing was written
  EXPECT_EQ(level, 7u);
  EXPECT_EQ(Without("NtMapViewOfSection").MapSection(file.h, base, size).Word(), 36u);
  EXPECT_EQ(Without("NtUnmapViewOfSection").UnmapSection(&dummy).Word(), 36u);
  EXPECT_EQ(Without("NtUnmapViewOfSection").UnmapSection(nullptr).Word(), 36u);  // the table first

  FSHelper::VersionRecord record;
  // The version reader differs from the calls above: it reports status 2 with a message, and it
  // empties the caller's record even though it fails, so stale strings do not survive.
  record.productName = u"stale";
  const ErrorResult version = Without("LdrResSearchResource").GetVersionStrings(u"C:\\x.dll", &dummy, 4, record);
  EXPECT_EQ(Of(version), (Outcome{2, "LdrResSearchResource function not found "}));
  EXPECT_TRUE(record.productName.empty());
}

TEST_F(FSHelperTest, NtOpenFileOpensNtPathsForReading) {
  // The same file by drive letter and by device name. The second spelling also differs in case, so
  // the lookup must ignore case.
  for (const char16_t* path : {u"\\??\\C:\\Program Files\\App\\app.exe", u"\\Device\\HarddiskVolume3\\program files\\APP\\app.exe"}) {
    const Handle h(fs.NtOpenFile(path, 7, Platform::kFileSynchronousIoNonalert));
    ASSERT_NE(h.h, nullptr) << Utf8(path);
    uint64_t size = 0;
    EXPECT_TRUE(fs.GetFileSize(h.h, size).IsOk());
    EXPECT_EQ(size, 5000u);
  }
  EXPECT_EQ(fs.NtOpenFile(u"\\??\\C:\\missing.txt", 7, 0), nullptr);
  EXPECT_EQ(fs.NtOpenFile(u"C:\\Windows", 7, 0), nullptr);  // not an NT path
  // The share access is the caller's: a writer that shares nothing keeps the open out.
  const Handle writer(Platform::CreateFileW(u"C:\\Windows\\System32\\kernel32.dll", Platform::kGenericWrite, 0,
                                            nullptr, Platform::kOpenExisting, 0, nullptr));
  ASSERT_NE(writer.h, nullptr);
  EXPECT_EQ(fs.NtOpenFile(u"\\??\\C:\\Windows\\System32\\kernel32.dll", 7, 0), nullptr);
}

TEST_F(FSHelperTest, VolumeDevicePathsOfEveryPathForm) {
  struct Case {
    const char16_t* path;
    const char16_t* device;  // null when the path names no volume
  };
  const Case cases[] = {
      {u"C:\\Windows\\x.exe", u"\\??\\C:"},
      {u"c:", u"\\??\\c:"},
      {u"\\Device\\HarddiskVolume3\\a\\b", u"\\Device\\HarddiskVolume3"},
      {u"\\DEVICE\\HarddiskVolume3", u"\\DEVICE\\HarddiskVolume3"},
      {u"\\Device\\", u"\\Device\\"},
      {u"\\\\?\\D:\\x", u"\\??\\D:"},
      {u"\\\\.\\e:", u"\\??\\e:"},
      {u"\\??\\F:\\", u"\\??\\F:"},
      {u"\\\\server\\share\\x", nullptr},
      {u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x", nullptr},
      {u"\\\\?\\UNC\\server\\share", nullptr},
      {u"\\\\?\\C", nullptr},
      {u"1:\\x", nullptr},
      {u"Windows\\x.exe", nullptr},
      {u"", nullptr},
  };
  for (const Case& k : cases) {
    Z::WString device = u"old";
    const ErrorResult result = fs.GetVolumeDevicePath(k.path, device);
    if (k.device) {
      EXPECT_TRUE(result.IsOk()) << Utf8(k.path);
      EXPECT_EQ(device, k.device) << Utf8(k.path);
    } else {
      // The message quotes the path exactly as given, so an empty path yields a pair of empty
      // quotes.
      EXPECT_EQ(Of(result), (Outcome{23, "Failed to get drive from '" + Utf8(k.path) + "'"}));
    }
  }
}

TEST_F(FSHelperTest, OpenVolumeCutsVolumeNamesAfterTheBraceAndReducesOtherPaths) {
  // The file named after the brace does not exist. The open can succeed only if that tail is cut
  // off and the volume itself is opened.
  const std::u16string guidPath = u"\\\\?\\Volume" + std::u16string(kGuidC) + u"\\no\\such\\file";
  const std::u16string ntGuidPath = u"\\??\\VOLUME" + std::u16string(kGuidC) + u"\\x";
  for (const std::u16string& path : {guidPath, ntGuidPath, std::u16string(u"C:\\no\\such\\file"),
                                     std::u16string(u"\\Device\\HarddiskVolume3\\x"), std::u16string(u"\\\\.\\C:")}) {
    const Handle volume(fs.OpenVolume(path.c_str()));
    ASSERT_NE(volume.h, nullptr) << Utf8(path);
    uint64_t journal = 0;
    // The journal id shows which volume was opened, since C: is the only one set up with this id.
    EXPECT_TRUE(fs.QueryUSNJournalId(volume.h, journal).IsOk()) << Utf8(path);
    EXPECT_EQ(journal, kJournalC);
  }
  // Four ways to fail: a letter with no volume, a share, a GUID that no volume carries, and an
  // empty path. Each gives null, not the invalid handle value.
  for (const char16_t* path : {u"Z:\\x", u"\\\\server\\share\\x", u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x", u""}) {
    EXPECT_EQ(fs.OpenVolume(path), nullptr) << Utf8(path);
  }
}

TEST_F(FSHelperTest, DriveTypesBecomeTheirBits) {
  struct Case {
    const char16_t* path;
    uint32_t status;
    uint32_t type;
  };
  // The root is taken from the path text, so a \Device path fails here although
  // GetVolumeDevicePath accepts it. Failures carry status 23 and no message, unlike those of the
  // other path calls.
  const Case cases[] = {
      {u"C:\\Windows\\x.exe", 0, FSHelper::kDriveFixed},
      {u"C:", 0, FSHelper::kDriveFixed},
      {u"e:\\x", 0, FSHelper::kDriveRemovable},
      {u"F:\\", 0, FSHelper::kDriveCdrom},
      {u"\\\\.\\R:\\dir\\x", 0, FSHelper::kDriveRamdisk},
      {u"N:\\share", 0, FSHelper::kDriveRemote},
      {u"U:\\x", 23, 0},  // a type the bits do not know
      {u"Z:\\x", 23, 0},  // no such volume
      {u"\\Device\\HarddiskVolume3\\x", 23, 0},  // no root before the first backslash
      {u"\\\\.\\", 23, 0},
      {u"", 23, 0},
  };
  for (const Case& k : cases) {
    uint32_t type = 0;
    const ErrorResult result = fs.GetDriveType(k.path, type);
    EXPECT_EQ(Of(result), (Outcome{k.status, ""})) << Utf8(k.path);
    if (k.status == 0) {
      EXPECT_EQ(type, k.type) << Utf8(k.path);
    }
  }
}

TEST_F(FSHelperTest, FileIdsAndSizes) {
  // The handle closes when the lambda returns, so no open handle is left on the file by the time
  // it is moved.
  auto idOf = [&](const char16_t* path) {
    const Handle h(Open(path));
    uint64_t id = 0;
    EXPECT_TRUE(fs.QueryFileInformation(h.h, id).IsOk()) << Utf8(path);
    return id;
  };
  const uint64_t app = idOf(u"C:\\Program Files\\App\\app.exe");
  EXPECT_NE(app, 0u);
  EXPECT_EQ(idOf(u"c:\\PROGRAM FILES\\app\\APP.EXE"), app);
  EXPECT_NE(idOf(u"C:\\Windows\\System32\\kernel32.dll"), app);
  ASSERT_TRUE(Platform::MoveFileExW(u"C:\\Program Files\\App\\app.exe", u"C:\\moved.exe", 0));
  EXPECT_EQ(idOf(u"C:\\moved.exe"), app);  // the id follows the file

  // Opened and closed again to get a handle value that no longer names anything. No other open may
  // come between the close and the queries, or the value could be in use again.
  const HANDLE closed = Open(u"C:\\moved.exe");
  Platform::CloseHandle(closed);
  uint64_t value = 0;
  // -1073741816 is C0000008, invalid handle, printed as a signed number. The size query goes
  // through Win32 and reports the same condition as error 6.
  EXPECT_EQ(Of(fs.QueryFileInformation(closed, value)),
            (Outcome{23, "NtQueryInformationFile failed with error code -1073741816"}));
  EXPECT_EQ(Of(fs.GetFileSize(closed, value)), (Outcome{23, "GetFileSizeEx failed with error 6"}));
}

TEST_F(FSHelperTest, FileUsnDataIsTheLatestRecordOfTheFile) {
  const Handle h(Platform::CreateFileW(u"C:\\report.txt", Platform::kGenericWrite | Platform::kGenericRead, 7,
                                       nullptr, Platform::kCreateNew, 0, nullptr));
  ASSERT_NE(h.h, nullptr);
  uint32_t written = 0;
  // The write adds to the journal after the creation did, so the last record, not the first, is
  // the one the query must return.
  ASSERT_TRUE(Platform::WriteFile(h.h, "data", 4, &written, nullptr));
  const std::vector<JournalRecord> records = Volumes::Instance().ByLetter(u'C')->Records();
  ASSERT_FALSE(records.empty());
  // The path is optional, and null must give the same answer. The cast is needed because a braced
  // list cannot mix nullptr with string pointers.
  for (const char16_t* path : {static_cast<const char16_t*>(u"C:\\report.txt"), static_cast<const char16_t*>(nullptr)}) {
    uint64_t usn = 0;
    EXPECT_TRUE(fs.ReadFileUSNData(path, h.h, usn).IsOk());
    EXPECT_EQ(usn, records.back().usn);
  }

  // The reply is sized from the path: a path shorter than the file's name leaves no room.
  const std::u16string longName = u"C:\\" + std::u16string(100, u'n') + u".txt";
  const Handle named(Platform::CreateFileW(longName.c_str(), Platform::kGenericWrite, 7, nullptr,
                                           Platform::kCreateNew, 0, nullptr));
  ASSERT_NE(named.h, nullptr);
  uint64_t usn = 0;
  EXPECT_TRUE(fs.ReadFileUSNData(longName.c_str(), named.h, usn).IsOk());
  // The file's name has 104 characters and takes 208 bytes in the record, while the four-character
  // path passed here makes the reply far smaller. Error 122 is an insufficient buffer, so callers
  // must pass the file's real path or null.
  EXPECT_EQ(Of(fs.ReadFileUSNData(u"C:\\x", named.h, usn)),
            (Outcome{23, "FSCTL_READ_FILE_USN_DATA failed with error code 122"}));

  // This folder belongs to no emulated volume, so the control code is not supported there and
  // error 1 comes back. Declared before the handle, it is removed only after the handle has
  // closed.
  TempFolder outside;
  outside.Write("f", "x");
  const Handle host(Open(TestSupport::Wide(outside / "f").c_str()));
  EXPECT_EQ(Of(fs.ReadFileUSNData(nullptr, host.h, usn)),
            (Outcome{23, "FSCTL_READ_FILE_USN_DATA failed with error code 1"}));
}

TEST_F(FSHelperTest, JournalIdsOfVolumes) {
  uint64_t journal = 0;
  EXPECT_TRUE(fs.GetVolumeJournalId(u"C:\\Windows\\x.exe", journal).IsOk());
  EXPECT_EQ(journal, kJournalC);
  journal = 0;
  EXPECT_TRUE(fs.GetVolumeJournalId((u"\\\\?\\Volume" + std::u16string(kGuidC) + u"\\x").c_str(), journal).IsOk());
  EXPECT_EQ(journal, kJournalC);
  // Z: has a valid form but no volume, while the share cannot be reduced to a drive at all. Both
  // end in the same message, so callers cannot tell them apart.
  EXPECT_EQ(Of(fs.GetVolumeJournalId(u"Z:\\x", journal)), (Outcome{23, "Failed to open drive for 'Z:\\x'"}));
  EXPECT_EQ(Of(fs.GetVolumeJournalId(u"\\\\server\\x", journal)),
            (Outcome{23, "Failed to open drive for '\\\\server\\x'"}));
  // E: opens, so the failure moves on to the query: 1179 means that the volume has no active
  // journal.
  EXPECT_EQ(Of(fs.GetVolumeJournalId(u"E:\\x", journal)),
            (Outcome{23, "FSCTL_QUERY_USN_JOURNAL failed with error code 1179"}));
  const Handle file(Open(u"C:\\Windows\\System32\\kernel32.dll"));
  EXPECT_TRUE(fs.QueryUSNJournalId(file.h, journal).IsOk());  // any handle on the volume will do
}

TEST_F(FSHelperTest, VolumeNamesAndInformation) {
  // The name that comes back ends in a backslash, unlike the device paths, which have theirs cut
  // off.
  const std::u16string guidName = u"\\\\?\\Volume" + std::u16string(kGuidC) + u"\\";
  for (const char16_t* path : {u"C:\\Windows\\x.exe", u"C:", u"\\Device\\HarddiskVolume3\\a", u"\\??\\c:\\"}) {
    Z::WString name;
    EXPECT_TRUE(fs.GetVolumeName(path, name).IsOk()) << Utf8(path);
    EXPECT_EQ(std::u16string(name.c_str()), guidName) << Utf8(path);
    FSHelper::VolumeInformation info;
    EXPECT_TRUE(fs.GetVolumeInformation(path, info).IsOk()) << Utf8(path);
    EXPECT_EQ(info.label, u"System");
    EXPECT_EQ(info.fileSystem, u"NTFS");
    EXPECT_EQ(info.serialNumber, 0xABCD1234u);
    EXPECT_EQ(info.maxComponentLength, 255u);
    EXPECT_EQ(info.fileSystemFlags, 0x03E706FFu);
  }
  Z::WString name;
  FSHelper::VolumeInformation info;
  EXPECT_EQ(Of(fs.GetVolumeName(u"\\\\server\\x", name)), (Outcome{23, "Failed to get drive from '\\\\server\\x'"}));
  EXPECT_EQ(Of(fs.GetVolumeInformation(u"x", info)), (Outcome{23, "Failed to get drive from 'x'"}));
  // Z:\x passes the reduction to a drive, so this error comes from the system call (3, path not
  // found) and not from the path check two lines up.
  EXPECT_EQ(Of(fs.GetVolumeName(u"Z:\\x", name)),
            (Outcome{23, "GetVolumeNameForVolumeMountPoint failed with error code 3"}));
  EXPECT_EQ(Of(fs.GetVolumeInformation(u"Z:\\x", info)),
            (Outcome{23, "GetVolumeInformation failed with error code 3"}));
}

TEST_F(FSHelperTest, CachedSigningLevelAndTheSigningCacheAttribute) {
  // The emulator sets signing data by host path, while the table reads it through a handle opened
  // by drive path. Both must lead to the same file.
  const std::string host = c / "Program Files/App/app.exe";
  const Handle h(Open(u"C:\\Program Files\\App\\app.exe"));
  // Set to the opposite of the expected results, so the checks pass only if the call writes both
  // outputs.
  bool present = true;
  uint32_t level = 9;
  // Neither is there by default; the attribute query itself still succeeds.
  EXPECT_EQ(fs.GetCachedSigningLevelEA(h.h, &present, &level).Word(), 0u);
  EXPECT_FALSE(present);
  EXPECT_EQ(level, 0u);

  ASSERT_TRUE(Volumes::Instance().SetCachedSigningLevel(host, 0x4, 12));
  EXPECT_TRUE(fs.GetCachedSigningLevelEA(h.h, &present, &level).IsOk());
  EXPECT_EQ(level, 12u);
  EXPECT_FALSE(present);
  ASSERT_TRUE(Volumes::Instance().SetExtendedAttribute(host, "$Kernel.Purge.ESBCache", {}));
  EXPECT_TRUE(fs.GetCachedSigningLevelEA(h.h, &present, nullptr).IsOk());
  EXPECT_FALSE(present);  // present but empty does not count
  ASSERT_TRUE(Volumes::Instance().SetExtendedAttribute(host, "$Kernel.Purge.ESBCache", {1, 2, 3}));
  EXPECT_TRUE(fs.GetCachedSigningLevelEA(h.h, &present, nullptr).IsOk());
  EXPECT_TRUE(present);
  // Each output may be null on its own, and here both are.
  EXPECT_TRUE(fs.GetCachedSigningLevelEA(h.h, nullptr, nullptr).IsOk());

  const HANDLE closed = Open(u"C:\\Program Files\\App\\app.exe");
  Platform::CloseHandle(closed);
  level = 9;
  // A query that runs and fails resets both outputs, to false and 0. That differs from a missing
  // procedure, which leaves them as they were. 46 is status 23 doubled.
  EXPECT_EQ(fs.GetCachedSigningLevelEA(closed, &present, &level).Word(), 46u);
  EXPECT_FALSE(present);
  EXPECT_EQ(level, 0u);
}

TEST_F(FSHelperTest, SectionsMapReadOnlyAndUnmap) {
  const Handle file(Open(u"C:\\Program Files\\App\\app.exe"));
  HANDLE raw = nullptr;
  ASSERT_EQ(Platform::NtCreateSection(&raw, Platform::kSectionMapRead, nullptr, nullptr, Platform::kPageReadonly,
                                      Platform::kSecImage, file.h),
            Platform::kStatusSuccess);
  const Handle section(raw);
  void* base = nullptr;
  size_t size = 0;
  ASSERT_TRUE(fs.MapSection(section.h, base, size).IsOk());
  ASSERT_NE(base, nullptr);
  // The size is that of the view in whole pages, so 5000 bytes need at least 8192. Code that wants
  // the file's length must ask for it separately.
  EXPECT_GE(size, 5000u);
  EXPECT_EQ(size % 4096, 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(base), 5000), std::string(5000, 'a'));
  EXPECT_TRUE(fs.UnmapSection(base).IsOk());
  // The view is already gone, so base is only a number here and must not be read. Success just
  // means that the pointer was not null and the procedure was present.
  EXPECT_TRUE(fs.UnmapSection(base).IsOk());  // whatever the native call says
  EXPECT_EQ(fs.UnmapSection(nullptr).Word(), 32u);

  void* none = nullptr;
  size = 0;
  // A file handle is not a section handle, so the native call refuses it, and the base pointer
  // stays null.
  EXPECT_EQ(Of(fs.MapSection(file.h, none, size)), (Outcome{23, "Failed to map section : -1073741816"}));
  EXPECT_EQ(none, nullptr);
}

// The change journal of C: as tests fill it.
class EnumVolumeUSNTest : public FSHelperTest {
 protected:
  std::shared_ptr<Platform::Emu::Volume> C() const { return Volumes::Instance().ByLetter(u'C'); }

  // Returns the usn the journal gave the record, which tests use as the bounds of a scan. The
  // default reason is one that EnumVolumeUSN asks for.
  uint64_t Append(uint64_t fileId, uint32_t reason = Platform::Emu::kUsnReasonDataExtend) const {
    JournalRecord record;
    record.fileId = fileId;
    record.parentId = 5;
    record.reason = reason;
    record.fileName = u"file.bin";
    return C()->AppendRecord(record);
  }

  bool Changed(uint64_t file, uint64_t start, uint64_t last) const {
    // Starts as false, so a true result must have been written by the call.
    bool changed = false;
    const ErrorResult result = fs.EnumVolumeUSN(u'C', file, start, last, changed);
    EXPECT_TRUE(result.IsOk()) << result.Message();
    return changed;
  }
};

TEST_F(EnumVolumeUSNTest, AFileMayHaveChangedUntilTheJournalPassesTheLastUsnWithoutIt) {
  // The next usn has no record yet. A scan from there finds nothing and must answer changed,
  // because the journal has not yet shown that it went past the last usn.
  const uint64_t end = C()->Journal().nextUsn;
  EXPECT_TRUE(Changed(0x77, end, end + 1000));  // nothing after the start

  // Three records in rising usn order. A scan includes both its start and its last usn, and it
  // compares a record's usn with the last one before looking at its file id. With last at mine -
  // 1, the file's own record therefore counts as past the range and the answer is unchanged.
  const uint64_t other = Append(0x10);
  const uint64_t mine = Append(0x77);
  const uint64_t later = Append(0x11);
  EXPECT_TRUE(Changed(0x77, other, later));      // its record lies in the range
  EXPECT_TRUE(Changed(0x77, other, mine));
  EXPECT_FALSE(Changed(0x77, other, mine - 1));  // the journal goes past the range first
  EXPECT_FALSE(Changed(0x99, other, later - 1));
  EXPECT_TRUE(Changed(0x99, other, later));      // the journal ends inside the range
  // Reasons outside the kit's mask are not asked for.
  const uint64_t renamed = Append(0x99, Platform::Emu::kUsnReasonRenameNewName);
  Append(0x12);
  // Were the rename record delivered, it would match file 0x99 inside the range and give true.
  // Since it is filtered out, the first record seen is the one for 0x12, past the last usn, which
  // gives false.
  EXPECT_FALSE(Changed(0x99, renamed, renamed + 1));
}

TEST_F(EnumVolumeUSNTest, TheScanReadsOnAcrossReplies) {
  // Eighty bytes a record: four hundred of them take two replies of 16384 bytes.
  const uint64_t first = Append(0x10);
  for (int i = 0; i < 399; ++i) Append(0x1000 + i);
  const uint64_t mine = Append(0x77);
  const uint64_t after = Append(0x10);
  EXPECT_TRUE(Changed(0x77, first, after));
  // The record that ends the range also sits in the second reply, so stopping after the first
  // would wrongly answer changed.
  EXPECT_FALSE(Changed(0x77, first, mine - 1));
  EXPECT_TRUE(Changed(0x55, first, after));
}

TEST_F(EnumVolumeUSNTest, FailuresNameTheDriveAndTheError) {
  bool changed = false;
  // On failure the flag is set to true, so a caller that looks only at the flag treats the file as
  // changed.
  EXPECT_EQ(Of(fs.EnumVolumeUSN(u'E', 1, 0, 10, changed)), (Outcome{23, "Failed to query USN journal E : 1179"}));
  EXPECT_TRUE(changed);
  const ErrorResult missing = fs.EnumVolumeUSN(u'Z', 1, 0, 10, changed);
  EXPECT_EQ(missing.Status(), 23u);
  // Only the start is compared, because the error code follows it.
  EXPECT_EQ(std::string(missing.Message()).rfind("Failed to open drive Z : ", 0), 0u) << missing.Message();
  Append(0x10);
  const uint64_t second = Append(0x11);
  // Purging up to the second record drops the first, so a scan from the journal's original start
  // asks for entries that are gone: error 1181.
  C()->PurgeJournal(second);
  EXPECT_EQ(Of(fs.EnumVolumeUSN(u'C', 1, kFirstUsn, second + 10, changed)),
            (Outcome{23, "Failed to enum USN data C : 1181"}));
  EXPECT_TRUE(changed);
}

// A reply as the journal would send it: the next usn, then records.
std::vector<uint8_t> Reply(const std::vector<JournalRecord>& records) {
  // The first eight bytes are the place of the next usn and stay zero, as the scans below are
  // judged by their records alone.
  std::vector<uint8_t> reply(8);
  for (const JournalRecord& r : records) {
    const size_t at = reply.size();
    reply.resize(at + Platform::Emu::JournalRecordLength(r));
    // The pointer is taken after the resize, which may have moved the buffer.
    Platform::Emu::WriteJournalRecord(r, reply.data() + at);
  }
  return reply;
}

// The length is the first field of a record, so writing four bytes at the record's offset replaces
// it. Offsets count from the start of the reply, which puts the first record at 8.
void SetLength(std::vector<uint8_t>& reply, size_t at, uint32_t length) { std::memcpy(reply.data() + at, &length, 4); }

TEST(ScanUsnRecords, RecordsThatCannotBeWalkedEndTheScanAsChanged) {
  using Detail::ScanUsnRecords;
  using Detail::UsnScan;
  // The usns are 100 and 200. A last usn of 1000 lies beyond both, so the scan asks for more
  // unless the wanted file turns up. A last usn of 150 lets the first record pass and stops at the
  // second as unchanged.
  JournalRecord other{100, 0x10, 5, 0, 2, 0, 0, u"a"};
  JournalRecord past{200, 0x11, 5, 0, 2, 0, 0, u"b"};
  const std::vector<uint8_t> good = Reply({other, past});
  const uint32_t first = Platform::Emu::JournalRecordLength(other);
  EXPECT_EQ(ScanUsnRecords(good.data(), static_cast<uint32_t>(good.size()), 0x77, 1000), UsnScan::kContinue);
  EXPECT_EQ(ScanUsnRecords(good.data(), static_cast<uint32_t>(good.size()), 0x77, 150), UsnScan::kUnchanged);
  EXPECT_EQ(ScanUsnRecords(good.data(), static_cast<uint32_t>(good.size()), 0x11, 1000), UsnScan::kChanged);
  // Only the next usn and no records: nothing is decided, so the caller has to read on.
  EXPECT_EQ(ScanUsnRecords(good.data(), 8, 0x77, 150), UsnScan::kContinue);

  struct Case {
    const char* what;
    size_t at;        // record whose length is changed
    uint32_t length;
    size_t cut = 0;   // bytes taken off the reply's end
  };
  // Each case breaks one step of the walk. Length 59 is one byte short of the 60-byte header,
  // 0xFFFFFFF8 added to offset 8 wraps to 0 in 32 bits, and the last case keeps a correct length
  // but leaves only 30 bytes of the second record.
  const Case cases[] = {
      {"a zero length would loop for ever", 8, 0},
      {"a length below the record header", 8, 59},
      {"a length past the reply", 8, 100000},
      {"the second record running past the reply", 8 + first, first + 8},
      {"a length that wraps the offset", 8, 0xFFFFFFF8u},
      {"a record cut inside its header", 8 + first, first, first - 30},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> reply = good;
    SetLength(reply, k.at, k.length);
    reply.resize(reply.size() - k.cut);
    // The last usn lies below the second record: reading past a bad length could answer unchanged.
    EXPECT_EQ(ScanUsnRecords(reply.data(), static_cast<uint32_t>(reply.size()), 0x77, 150), UsnScan::kChanged)
        << k.what;
  }
}

}  // namespace
}  // namespace Z::Util
