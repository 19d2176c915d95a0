/*
 * Drives the NT-style file calls over a temporary folder mounted as drive C:, from opening by NT
 * path to file ids, extended attributes, signing levels, section views and directory listings.
 * Many procedures are fetched by name from the emulated ntdll, so the lookup table is tested along
 * with them. The fixture mounts the volume and resolves the open procedures before each test, and
 * its Open helper supplies handles for the later queries. Volumes and system modules are
 * process-wide, so teardown undoes mounts, per-file data and removed procedures, or one test would
 * change the next.
 */
#include "platform/Native.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Modules.h"
#include "platform/emu/SystemModules.h"
#include "platform/emu/Text.h"
#include "platform/emu/Volumes.h"
#include "tests/support/TempFolder.h"

namespace Platform {
namespace {

using Emu::SystemModules;
using Emu::Volumes;

// The procedures the kit resolves from ntdll, looked up as it looks them up.
template <typename Fn>
Fn Ntdll(const char* name) {
  // A name missing from the table gives a null pointer, which must not be called; SetUp therefore
  // asserts on the two procedures it keeps for the tests.
  return reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleW(u"ntdll.dll"), name));
}

class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Write("Windows/System32/kernel32.dll", "MZ kernel");
    // The file is 70004 bytes long, just past 65536, so a section test can map it from a non-zero
    // 64 KiB offset and still find the tail.
    root.Write("Program Files/App/app.exe", std::string(70000, 'a') + "tail");
    Emu::VolumeConfig c;
    c.deviceName = u"\\Device\\HarddiskVolume3";
    c.driveLetter = u'C';
    c.hostFolder = root.Path().string();
    ASSERT_EQ(Volumes::Instance().Add(c), 0u);
    openFile = Ntdll<NtOpenFileFn>("NtOpenFile");
    initString = Ntdll<RtlInitUnicodeStringFn>("RtlInitUnicodeString");
    ASSERT_NE(openFile, nullptr);
    ASSERT_NE(initString, nullptr);
  }
  void TearDown() override {
    // Teardown also runs after a failed assertion in a test body, so a test that stops early
    // leaves no mount or hidden module behind.
    Volumes::Instance().Clear();
    Volumes::Instance().ClearFileData();
    SystemModules::Instance().Restore();
  }

  // Opens as the file-system helper does: case-insensitive attributes of 48 bytes, read access.
  NTSTATUS Open(const char16_t* path, HANDLE* file, uint32_t share = 7, uint32_t options = kFileSynchronousIoNonalert,
                IO_STATUS_BLOCK* status = nullptr) {
    // The name borrows the characters of path, and the attributes borrow the name, so all of them
    // must stay alive until the open returns.
    UNICODE_STRING name;
    initString(&name, path);
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, kObjCaseInsensitive, nullptr, nullptr};
    IO_STATUS_BLOCK io{};
    // A caller that passes no status block gets the local one, and its contents are dropped.
    return openFile(file, kSynchronize | kFileReadAttributes | kFileReadData, &attributes, status ? status : &io,
                    share, options);
  }

  // Host folder behind C:. Files a test writes here after the mount can be opened through the
  // volume.
  TestSupport::TempFolder root;
  NtOpenFileFn openFile = nullptr;
  RtlInitUnicodeStringFn initString = nullptr;
};

TEST_F(NativeTest, ProcedureTableResolvesByNameAndTestsCanRemoveEntries) {
  const HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(GetModuleHandleW(u"NTDLL"), ntdll);
  // Loading a system module gives the handle that is already known. The free that balances it must
  // leave the module in place, because the same handle serves the lookups below.
  EXPECT_EQ(LoadLibraryW(u"ntdll.dll"), ntdll);
  EXPECT_TRUE(FreeLibrary(ntdll));
  EXPECT_NE(GetModuleHandleW(u"version.dll"), nullptr);
  for (const char* name : {"RtlInitUnicodeString", "NtOpenFile", "NtQueryInformationFile", "NtQueryEaFile",
                           "NtGetCachedSigningLevel", "NtMapViewOfSection", "NtUnmapViewOfSection",
                           "RtlUpperChar", "RtlUpcaseUnicodeChar", "RtlDowncaseUnicodeChar"}) {
    EXPECT_NE(GetProcAddress(ntdll, name), nullptr) << name;
  }
  EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorProcNotFound);

  // Removal takes the module name without regard to case and drops one entry only. Hiding goes
  // further and makes the whole module unfindable, and Restore undoes both, as the last lookup
  // shows with the very procedure that was removed.
  ASSERT_TRUE(SystemModules::Instance().RemoveProcedure(u"NTDLL.DLL", "NtQueryEaFile"));
  EXPECT_EQ(GetProcAddress(ntdll, "NtQueryEaFile"), nullptr);
  EXPECT_NE(GetProcAddress(ntdll, "NtOpenFile"), nullptr);
  ASSERT_TRUE(SystemModules::Instance().HideModule(u"ntdll.dll"));
  EXPECT_EQ(GetModuleHandleW(u"ntdll.dll"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
  SystemModules::Instance().Restore();
  EXPECT_NE(GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtQueryEaFile"), nullptr);

  const auto down = Ntdll<RtlDowncaseUnicodeCharFn>("RtlDowncaseUnicodeChar");
  // Letters outside ASCII show that the wide case mappings cover more than a to z.
  EXPECT_EQ(down(u'Ä'), u'ä');
  EXPECT_EQ(Ntdll<RtlUpcaseUnicodeCharFn>("RtlUpcaseUnicodeChar")(u'ж'), u'Ж');
  EXPECT_EQ(Ntdll<RtlUpperCharFn>("RtlUpperChar")('q'), 'Q');
}

TEST_F(NativeTest, OpenStatusesByPath) {
  std::filesystem::create_directories(root.Path() / "Empty");
  struct Case {
    const char16_t* path;
    uint32_t options;
    NTSTATUS status;
  };
  // A missing last name and a missing folder on the way have different statuses: missing.dll under
  // the existing Windows folder is a name not found, under Nowhere a path not found. Unknown
  // drives and devices count as a path not found too. Asking for a directory and a non-directory
  // at once contradicts itself, so it is refused as a parameter even though the folder exists.
  const Case cases[] = {
      {u"\\??\\C:\\windows\\SYSTEM32\\kernel32.dll", kFileSynchronousIoNonalert, kStatusSuccess},
      {u"\\Device\\HarddiskVolume3\\Windows\\System32\\kernel32.dll", kFileNonDirectoryFile, kStatusSuccess},
      {u"\\GLOBAL??\\C:\\Windows", kFileDirectoryFile, kStatusSuccess},
      {u"\\??\\C:", 0, kStatusSuccess},                    // the volume itself
      {u"\\Device\\HarddiskVolume3", 0, kStatusSuccess},
      {u"\\??\\C:\\Windows\\missing.dll", 0, kStatusObjectNameNotFound},
      {u"\\??\\C:\\Nowhere\\missing.dll", 0, kStatusObjectPathNotFound},
      {u"\\??\\Q:\\x", 0, kStatusObjectPathNotFound},
      {u"\\Device\\HarddiskVolume9\\x", 0, kStatusObjectPathNotFound},
      {u"C:\\Windows", 0, kStatusObjectPathSyntaxBad},       // DOS paths are no NT paths
      {u"\\\\?\\C:\\Windows", 0, kStatusObjectPathNotFound},
      {u"\\??\\C:\\Empty", kFileNonDirectoryFile, kStatusFileIsADirectory},
      {u"\\??\\C:\\Windows\\System32\\kernel32.dll", kFileDirectoryFile, kStatusNotADirectory},
      {u"\\??\\C:\\a|b", 0, kStatusObjectNameInvalid},
      {u"\\??\\C:\\Empty", kFileDirectoryFile | kFileNonDirectoryFile, kStatusInvalidParameter},
  };
  for (const Case& c : cases) {
    // Starts non-null so that the null expected after a failed open must have been written by the
    // call.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = Open(c.path, &h, 7, c.options, &io);
    EXPECT_EQ(status, c.status) << Emu::ToUtf8(c.path);
    // The status block has to repeat the returned status for failures as well, while Information
    // is checked for successful opens only.
    EXPECT_EQ(io.Status, c.status) << Emu::ToUtf8(c.path);
    if (NtSuccess(status)) {
      EXPECT_EQ(io.Information, kFileOpened);
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, nullptr);
    }
  }
}

TEST_F(NativeTest, SharingAndRelativeOpens) {
  const std::u16string dos = u"C:\\Windows\\System32\\kernel32.dll";
  // The writer lets others read but not write. Sharing is checked in both directions: an open that
  // shares reading only would shut out the writer already there and is refused, while share mode 7
  // admits it and gets through.
  HANDLE writer = CreateFileW(dos.c_str(), kGenericWrite, kFileShareRead, nullptr, kOpenExisting, 0, nullptr);
  ASSERT_NE(writer, kInvalidHandleValue);
  HANDLE h = nullptr;
  EXPECT_EQ(Open(u"\\??\\C:\\Windows\\System32\\kernel32.dll", &h, kFileShareRead), kStatusSharingViolation);
  EXPECT_EQ(Open(u"\\??\\C:\\Windows\\System32\\kernel32.dll", &h, 7), kStatusSuccess);
  CloseHandle(h);
  CloseHandle(writer);

  UNICODE_STRING name;
  initString(&name, u"kernel32.dll");
  HANDLE folder = CreateFileW(u"C:\\Windows", kGenericRead, 7, nullptr, kOpenExisting, kFileFlagBackupSemantics, nullptr);
  OBJECT_ATTRIBUTES relative{sizeof(OBJECT_ATTRIBUTES), folder, &name, kObjCaseInsensitive, nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  // The file kernel32.dll does not lie directly in C:\Windows, so a relative open that was carried
  // out would report a missing name. Invalid parameter shows that the folder handle in the
  // attributes is itself what is refused.
  EXPECT_EQ(openFile(&h, kFileReadData, &relative, &io, 7, 0), kStatusInvalidParameter);
  CloseHandle(folder);
}

TEST_F(NativeTest, FileIdsAreStableInodeNumbers) {
  const auto query = Ntdll<NtQueryInformationFileFn>("NtQueryInformationFile");
  auto idOf = [&](const char16_t* path) {
    HANDLE h = nullptr;
    EXPECT_EQ(Open(path, &h), kStatusSuccess);
    // Starts at -1 so that a query which writes nothing would give the same id for both files and
    // fail the inequality below.
    FILE_INTERNAL_INFORMATION info{-1};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(query(h, &io, &info, sizeof info, kFileInternalInformation), kStatusSuccess);
    EXPECT_EQ(io.Information, 8u);
    CloseHandle(h);
    return info.IndexNumber;
  };
  const int64_t kernel = idOf(u"\\??\\C:\\Windows\\System32\\kernel32.dll");
  // The device path and the other letter case lead to the same file, so the id must not depend on
  // how the file was named.
  EXPECT_EQ(idOf(u"\\Device\\HarddiskVolume3\\WINDOWS\\system32\\KERNEL32.DLL"), kernel);
  EXPECT_NE(idOf(u"\\??\\C:\\Program Files\\App\\app.exe"), kernel);
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:\\Windows\\System32\\kernel32.dll", &h), kStatusSuccess);
  uint8_t small[4];
  IO_STATUS_BLOCK io{};
  // The id takes 8 bytes, so 4 are refused. The unknown class below gets 64 bytes, which rules out
  // the size as the reason for its refusal.
  EXPECT_EQ(query(h, &io, small, sizeof small, kFileInternalInformation), kStatusInfoLengthMismatch);
  uint8_t big[64];
  EXPECT_EQ(query(h, &io, big, sizeof big, 5), kStatusInvalidInfoClass);
  CloseHandle(h);
  EXPECT_EQ(query(h, &io, big, sizeof big, kFileInternalInformation), kStatusInvalidHandle);
}

TEST_F(NativeTest, ExtendedAttributesAndSigningLevelComeFromEmulatorData) {
  const auto queryEa = Ntdll<NtQueryEaFileFn>("NtQueryEaFile");
  const auto signing = Ntdll<NtGetCachedSigningLevelFn>("NtGetCachedSigningLevel");
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:\\Program Files\\App\\app.exe", &h), kStatusSuccess);

  // The get-list as the file-system helper builds it.
  const char kName[] = "$Kernel.Purge.ESBCache";
  // The entry begins with a 4-byte offset to the next entry, left zero as this is the last. The
  // name length follows at byte 4 and the name at byte 5. 22 characters end at byte 27, and the
  // zeroed rest supplies the terminator.
  uint8_t list[30] = {};
  list[4] = 22;
  std::memcpy(list + 5, kName, 22);
  auto ask = [&](uint16_t* valueLength, std::vector<uint8_t>* value) {
    uint8_t buffer[256];
    // The fill makes the zero next-entry offset checked below something the call must have
    // written.
    std::memset(buffer, 0xCC, sizeof buffer);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = queryEa(h, &io, buffer, sizeof buffer, 0, list, sizeof list, nullptr, 1);
    FILE_FULL_EA_INFORMATION* ea = reinterpret_cast<FILE_FULL_EA_INFORMATION*>(buffer);
    if (NtSuccess(status)) {
      EXPECT_EQ(ea->NextEntryOffset, 0u);
      EXPECT_EQ(ea->EaNameLength, 22);
      // The name comes back in upper case although it was asked for in mixed case.
      EXPECT_EQ(std::string(ea->EaName, 22), "$KERNEL.PURGE.ESBCACHE");
      *valueLength = ea->EaValueLength;
      // The value follows an 8-byte header, the 22 characters of the name and its terminator, so
      // it begins at byte 31.
      const uint8_t* v = buffer + 8 + 22 + 1;
      value->assign(v, v + ea->EaValueLength);
    }
    return status;
  };
  // Starts at a value other than zero, so the zero expected below must come from the answer.
  uint16_t valueLength = 99;
  std::vector<uint8_t> value;
  EXPECT_EQ(ask(&valueLength, &value), kStatusSuccess);
  EXPECT_EQ(valueLength, 0);  // absent: present in the answer with no value
  uint32_t flags = 7;
  uint8_t level = 7;
  EXPECT_EQ(signing(h, &flags, &level, nullptr, nullptr, nullptr), kStatusNotFound);
  IO_STATUS_BLOCK io{};
  uint8_t buffer[256];
  // Without a list the call enumerates what the file has, and having nothing is a failure status.
  // Asking for an absent name through a list succeeds with an empty value instead.
  EXPECT_EQ(queryEa(h, &io, buffer, sizeof buffer, 0, nullptr, 0, nullptr, 1), kStatusNoEasOnFile);

  const std::string host = root / "Program Files/App/app.exe";
  // The data is attached by host path while the handle is already open, and the queries through
  // that older handle must see it.
  ASSERT_TRUE(Volumes::Instance().SetExtendedAttribute(host, kName, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(Volumes::Instance().SetCachedSigningLevel(host, 0x4, 12));
  EXPECT_EQ(ask(&valueLength, &value), kStatusSuccess);
  EXPECT_EQ(value, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(signing(h, &flags, &level, nullptr, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(flags, 4u);
  EXPECT_EQ(level, 12);
  EXPECT_EQ(queryEa(h, &io, buffer, sizeof buffer, 0, nullptr, 0, nullptr, 1), kStatusSuccess);
  // The answer needs 31 bytes before the value and 5 for the value, 36 in all, so 20 cannot hold
  // it.
  EXPECT_EQ(queryEa(h, &io, buffer, 20, 0, list, sizeof list, nullptr, 1), kStatusBufferTooSmall);
  // A list whose name runs past its end is refused without reading beyond it.
  EXPECT_EQ(queryEa(h, &io, buffer, sizeof buffer, 0, list, 20, nullptr, 1), kStatusInvalidParameter);
  CloseHandle(h);
}

TEST_F(NativeTest, SectionsGiveReadOnlyViews) {
  const auto mapView = Ntdll<NtMapViewOfSectionFn>("NtMapViewOfSection");
  const auto unmapView = Ntdll<NtUnmapViewOfSectionFn>("NtUnmapViewOfSection");
  HANDLE file = CreateFileW(u"C:\\Program Files\\App\\app.exe", kGenericRead, kFileShareRead, nullptr,
                            kOpenExisting, 0, nullptr);
  ASSERT_NE(file, kInvalidHandleValue);
  HANDLE section = nullptr;
  ASSERT_EQ(NtCreateSection(&section, kSectionMapRead, nullptr, nullptr, kPageReadonly, kSecImage, file), kStatusSuccess);
  CloseHandle(file);  // the section keeps the file

  // A null base lets the call choose the address, and a zero size asks for everything from the
  // offset to the end. Both are written back, so they are reset before a later mapping that wants
  // the same.
  void* base = nullptr;
  size_t size = 0;
  ASSERT_EQ(mapView(section, NtCurrentProcess(), &base, 0, 0, nullptr, &size, kViewShare, 0, kPageReadonly),
            kStatusSuccess);
  ASSERT_NE(base, nullptr);
  // Views come in whole pages: 70004 bytes need 18 pages of 4096, which is 73728 bytes, since 17
  // pages reach only 69632.
  EXPECT_GE(size, 70004u);
  EXPECT_EQ(size % 4096, 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(base) + 70000, 4), "tail");
  CloseHandle(section);  // and a view outlives its section handle
  EXPECT_EQ(static_cast<const char*>(base)[0], 'a');
  EXPECT_EQ(unmapView(NtCurrentProcess(), base), kStatusSuccess);
  // The first unmap ended the view, so the same address no longer belongs to one.
  EXPECT_EQ(unmapView(NtCurrentProcess(), base), kStatusNotMappedView);

  file = CreateFileW(u"C:\\Program Files\\App\\app.exe", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0, nullptr);
  ASSERT_EQ(NtCreateSection(&section, kSectionMapRead, nullptr, nullptr, kPageReadonly, 0, file), kStatusSuccess);
  base = nullptr;
  size = 0;
  int64_t offset = 65536;
  ASSERT_EQ(mapView(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, kViewShare, 0, kPageReadonly), kStatusSuccess);
  // The view starts 65536 bytes into the file, so the tail at file position 70000 lies at 70000 -
  // 65536 = 4464 within it.
  EXPECT_EQ(std::string(static_cast<const char*>(base) + 70000 - 65536, 4), "tail");
  EXPECT_EQ(unmapView(NtCurrentProcess(), static_cast<char*>(base) + 10), kStatusSuccess);  // any address inside
  // A view offset must be a multiple of 64 KiB, and 100 is not.
  offset = 100;
  EXPECT_EQ(mapView(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, kViewShare, 0, kPageReadonly),
            kStatusMappedAlignment);
  offset = 0;
  // 1048576 bytes are far more than the 70004 in the file, and a read-only section cannot grow the
  // file to fit.
  size = 1 << 20;
  base = nullptr;
  EXPECT_EQ(mapView(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, kViewShare, 0, kPageReadonly),
            kStatusInvalidViewSize);
  // The size goes back to zero so that each of the next two calls has one wrong argument only:
  // first a handle other than the current process, then a protection other than read-only.
  size = 0;
  EXPECT_EQ(mapView(section, reinterpret_cast<HANDLE>(8), &base, 0, 0, nullptr, &size, kViewShare, 0, kPageReadonly),
            kStatusInvalidHandle);
  EXPECT_EQ(mapView(section, NtCurrentProcess(), &base, 0, 0, nullptr, &size, kViewShare, 0, 0x04),
            kStatusInvalidPageProtection);
  CloseHandle(section);

  // The Windows-call form over the same file.
  HANDLE mapping = CreateFileMappingW(file, nullptr, kPageReadonly, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const void* view = MapViewOfFile(mapping, kFileMapRead, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  // The last byte before the tail is readable, so a length of zero mapped the file beyond its
  // first 64 KiB.
  EXPECT_EQ(static_cast<const char*>(view)[69999], 'a');
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), kErrorInvalidAddress);
  CloseHandle(mapping);
  CloseHandle(file);

  root.Write("empty", "");
  file = CreateFileW(TestSupport::Wide(root / "empty").c_str(), kGenericRead, 7, nullptr, kOpenExisting, 0, nullptr);
  // An empty file has nothing to map. Both forms refuse it, the Windows call through the last
  // error and the NT call through its status.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, kPageReadonly, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kErrorFileInvalid);
  EXPECT_EQ(NtCreateSection(&section, kSectionMapRead, nullptr, nullptr, kPageReadonly, 0, file), kStatusMappedFileSizeZero);
  CloseHandle(file);
}

TEST_F(NativeTest, DirectoryQueriesPageThroughMatchingNamesInTheBufferGiven) {
  // The names are written out of order and in mixed case: the listing must sort them, match A.CAT
  // against the lower-case pattern and leave out notes.txt.
  for (const char* name : {"b.cat", "A.CAT", "c.cat", "notes.txt", "z-catalog-name-long-enough-to-fill-more-than-one-small-reply.cat"}) root.Write(std::string("Cat/") + name, "x");
  HANDLE folder = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:\\Cat", &folder, 7, kFileDirectoryFile | kFileSynchronousIoNonalert), kStatusSuccess);
  UNICODE_STRING pattern;
  initString(&pattern, u"*.cat");
  // Room for two short entries at most: the names arrive over several queries, in order.
  alignas(8) uint8_t buffer[2 * 96];
  std::vector<std::u16string> names;
  bool first = true;
  NTSTATUS status;
  // Only the first query passes the pattern and asks for a restart. The later ones pass neither
  // and must go on from where the folder handle stands, with the pattern it remembers.
  while (true) {
    IO_STATUS_BLOCK io{};
    status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                  kFileIdFullDirectoryInformation, 0, first ? &pattern : nullptr, first);
    first = false;
    if (!NtSuccess(status)) break;
    ASSERT_LE(io.Information, sizeof buffer);
    for (size_t offset = 0;;) {
      FILE_ID_FULL_DIR_INFORMATION entry;
      // Copies the fixed part only, because the name follows it directly and has a length of its
      // own. FileNameLength counts bytes, hence the halving for 16-bit characters.
      std::memcpy(&entry, buffer + offset, offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName));
      ASSERT_EQ(offset % 8, 0u);
      std::u16string name(entry.FileNameLength / 2, u'\0');
      std::memcpy(name.data(), buffer + offset + offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName), entry.FileNameLength);
      EXPECT_NE(entry.FileId, 0);
      EXPECT_EQ(entry.EndOfFile, 1);
      names.push_back(name);
      // An offset of zero marks the last entry of a reply; otherwise it is the distance from this
      // entry to the next, which has to keep the 8-byte alignment.
      if (entry.NextEntryOffset == 0) break;
      offset += entry.NextEntryOffset;
    }
  }
  // The name has 64 characters, so 128 bytes after an 80-byte fixed part make 208, more than the
  // 192 available. A short entry takes 80 + 10 bytes, rounded up to 96, so two fit.
  EXPECT_EQ(status, kStatusBufferOverflow);  // the long name fits in no reply of this size
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.CAT", u"b.cat", u"c.cat"}));

  alignas(8) uint8_t large[4096];
  IO_STATUS_BLOCK io{};
  // The name that did not fit is still pending: a larger buffer continues the same listing and
  // gets it, and only the query after that reports the end.
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, large, sizeof large,
                                 kFileIdFullDirectoryInformation, 0, nullptr, 0),
            kStatusSuccess);
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, large, sizeof large,
                                 kFileIdFullDirectoryInformation, 0, nullptr, 0),
            kStatusNoMoreFiles);
  UNICODE_STRING none;
  initString(&none, u"*.none");
  // A restart with a new pattern that matches nothing has its own status, distinct from the one
  // for a listing that has run out.
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, large, sizeof large,
                                 kFileIdFullDirectoryInformation, 0, &none, 1),
            kStatusNoSuchFile);
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, large, sizeof large, 1, 0, nullptr, 1),
            kStatusInvalidInfoClass);
  EXPECT_TRUE(CloseHandle(folder));
}

TEST_F(NativeTest, BasicInformationGivesTheLastWriteTimeThatMovesWithTheFolder) {
  root.Write("Cat/a.cat", "x");
  HANDLE folder = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:\\Cat", &folder, 7, kFileDirectoryFile), kStatusSuccess);
  auto lastWrite = [&] {
    FILE_BASIC_INFORMATION info{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(folder, &io, &info, sizeof info, kFileBasicInformation), kStatusSuccess);
    EXPECT_EQ(io.Information, sizeof info);
    EXPECT_EQ(info.FileAttributes, 0x10u);
    return info.LastWriteTime;
  };
  const int64_t before = lastWrite();
  EXPECT_GT(before, 116444736000000000);  // after 1970
  // Five seconds ahead is a clear step even where file times are coarse. The folder handle was
  // opened earlier, so the query must read the current time and not one kept from the open.
  std::filesystem::last_write_time(root.Path() / "Cat", std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_GT(lastWrite(), before);
  FILE_BASIC_INFORMATION small{};
  IO_STATUS_BLOCK io{};
  // One byte short of the structure: four 8-byte times and the attributes, padded to 40.
  EXPECT_EQ(NtQueryInformationFile(folder, &io, &small, 39, kFileBasicInformation), kStatusInfoLengthMismatch);
  EXPECT_TRUE(CloseHandle(folder));
}

}  // namespace
}  // namespace Platform
