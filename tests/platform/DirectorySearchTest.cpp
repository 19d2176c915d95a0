// FindFirstFileW, FindNextFileW and FindClose over a folder (on Linux an emulated volume whose
// C: is that folder): names matched as Windows wildcards without case, the dots of folders,
// single names, 8.3 names from the namespace's table, and the errors of paths that find nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WindowsSkip.h"

#if !defined(_WIN32)
#  include "platform/emu/HandleTable.h"
#  include "platform/emu/Volumes.h"
#endif

namespace Platform {
namespace {

using TestSupport::Narrow;
using TestSupport::TempFolder;
using TestSupport::Wide;

struct Found {
  std::string name;
  std::string shortName;
  uint32_t attributes = 0;
  uint64_t size = 0;
};

// Every entry of a search, or the error of its first call.
struct Search {
  std::vector<Found> entries;
  uint32_t error = 0;
};

// Runs one search from its first call to FindClose. When the first call fails, the handle is not
// one that may be passed on, so the function returns at once with the error and an empty list; a
// search that opens leaves the error at 0.
Search Find(const std::u16string& pattern) {
  Search out;
  WIN32_FIND_DATAW data{};
  HANDLE handle = FindFirstFileW(pattern.c_str(), &data);
  if (handle == kInvalidHandleValue) {
    out.error = GetLastError();
    return out;
  }
  // FindFirstFileW has already filled data with the first entry, so it must be stored before
  // FindNextFileW overwrites it.
  do {
    // The size arrives as two 32-bit halves. The high one is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined; high 1 and low 5 give 4294967301.
    out.entries.push_back({Narrow(data.cFileName), Narrow(data.cAlternateFileName), data.dwFileAttributes,
                           (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
  } while (FindNextFileW(handle, &data));
  // The loop ends on any failure of FindNextFileW, so the last error must tell a list read to its
  // end from one that broke off. It is read before FindClose, which could replace it.
  EXPECT_EQ(GetLastError(), kErrorNoMoreFiles);
  EXPECT_TRUE(FindClose(handle));
  return out;
}

std::vector<std::string> Names(const Search& search) {
  std::vector<std::string> names;
  for (const Found& f : search.entries) names.push_back(f.name);
  return names;
}

class DirectorySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The five bytes here are the size a later test expects, and the capitals in Tool2.EXE give
    // the patterns a name whose case differs from theirs.
    root.Write("Program Files/App/tool.exe", "12345");
    root.Write("Program Files/App/readme.txt", "r");
    root.Write("Program Files/App/Tool2.EXE", "abc");
    std::filesystem::create_directories(root.Path() / "Program Files/Empty");
    root.Write("boot.ini", "x");
#if defined(_WIN32)
    base = Wide(root.Path().string());
#else
    Emu::VolumeConfig config;
    config.deviceName = u"\\Device\\HarddiskVolume1";
    config.driveLetter = u'C';
    config.hostFolder = root.Path().string();
    // Add answers 0 on success. The check is fatal because without the volume the C: paths of the
    // tests would have nothing behind them.
    ASSERT_EQ(Emu::Volumes::Instance().Add(config), 0u);
#endif
  }
  void TearDown() override {
#if !defined(_WIN32)
    // The volumes sit in one shared instance that outlives the fixture, so a volume left here
    // would still point at this test's folder when the next one starts.
    Emu::Volumes::Instance().Clear();
    Emu::Volumes::Instance().ClearFileData();
#endif
    CallFaults::Reset();
  }

  // The folder as a Windows path: the emulated volume's root, or the folder itself on Windows.
  std::u16string At(const std::u16string& rest) const { return base + rest; }

  TempFolder root;
  // On Windows SetUp replaces this with the temporary folder's own path.
  std::u16string base = u"C:";
};

// The name lists are compared in order, so the sorting is tested too: dots first, then names
// without regard to case. "tool.exe" comes before "Tool2.EXE" because '.' sorts below '2', and
// "boot.ini" comes before "Program Files", which a plain byte order would turn round.
TEST_F(DirectorySearchTest, WildcardsMatchWithoutCaseAndFoldersListTheirDots) {
  // In "too?.exe" the question mark stands for one character, so "tool" fits and "Tool2" is one
  // too long. The pattern "*.*" gives the same five names as "*".
  const struct {
    std::u16string pattern;
    std::vector<std::string> names;
  } cases[] = {
      {At(u"\\Program Files\\App\\*.exe"), {"tool.exe", "Tool2.EXE"}},
      {At(u"\\PROGRAM FILES\\app\\*"), {".", "..", "readme.txt", "tool.exe", "Tool2.EXE"}},
      {At(u"\\Program Files\\App\\*.*"), {".", "..", "readme.txt", "tool.exe", "Tool2.EXE"}},
      {At(u"\\Program Files\\App\\too?.exe"), {"tool.exe"}},
      {At(u"\\Program Files\\App\\*2*"), {"Tool2.EXE"}},
      {u"\\\\?\\" + At(u"\\Program Files\\Empty\\*"), {".", ".."}},
#if !defined(_WIN32)
      {u"C:\\*", {"boot.ini", "Program Files"}},  // a root lists no dots
#endif
  };
  for (const auto& c : cases) {
    const Search search = Find(c.pattern);
    EXPECT_EQ(search.error, 0u) << Narrow(c.pattern);
    EXPECT_EQ(Names(search), c.names) << Narrow(c.pattern);
  }
}

TEST_F(DirectorySearchTest, ANameWithoutWildcardsFindsThatEntryAsTheDiskSpellsIt) {
  const Search folder = Find(At(u"\\program files"));
  ASSERT_EQ(folder.entries.size(), 1u);
  EXPECT_EQ(folder.entries[0].name, "Program Files");
  // The folder is tested by mask, as other attribute bits may be set beside the directory one; the
  // file below is compared whole, so any extra bit would fail it.
  EXPECT_EQ(folder.entries[0].attributes & kFileAttributeDirectory, kFileAttributeDirectory);

  const Search file = Find(At(u"\\Program Files\\App\\TOOL.EXE"));
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].name, "tool.exe");
  EXPECT_EQ(file.entries[0].size, 5u);
  EXPECT_EQ(file.entries[0].attributes, kFileAttributeArchive);
}

TEST_F(DirectorySearchTest, TheShortNameComesFromTheNamespacesTable) {
  ZSDK_SKIP_ON_WINDOWS("8.3 names are the file system's own there");
#if !defined(_WIN32)
  // at() throws on an empty list, so a search that finds nothing fails the test instead of reading
  // past the end.
  EXPECT_EQ(Find(u"C:\\Program Files").entries.at(0).shortName, "") << "none by default";
  // The table is keyed by the host path of the entry, not by its C: path.
  ASSERT_TRUE(Emu::Volumes::Instance().SetShortName((root.Path() / "Program Files").string(), u"PROGRA~1"));
  EXPECT_EQ(Find(u"C:\\Program Files").entries.at(0).shortName, "PROGRA~1");
  // Index 1 is "Program Files": the root lists no dots and "boot.ini" comes first.
  EXPECT_EQ(Find(u"C:\\*").entries.at(1).shortName, "PROGRA~1");
  // Setting an empty name takes the short name away again.
  ASSERT_TRUE(Emu::Volumes::Instance().SetShortName((root.Path() / "Program Files").string(), u""));
  EXPECT_EQ(Find(u"C:\\Program Files").entries.at(0).shortName, "");
#endif
}

TEST_F(DirectorySearchTest, PathsThatFindNothingAnswerTheWindowsErrors) {
  // The error depends on which part of the path is missing. If the folder to be searched exists
  // and nothing in it fits, it is file not found, as for "Program Files\Missing"; if that folder
  // or the drive itself is absent, it is path not found, as for "Program Files\Missing\*".
  const struct {
    std::u16string pattern;
    uint32_t error;
  } cases[] = {
      {At(u"\\Program Files\\App\\*.dll"), kErrorFileNotFound},
      {At(u"\\Program Files\\Missing"), kErrorFileNotFound},
      {At(u"\\Program Files\\Missing\\*"), kErrorPathNotFound},
      {At(u"\\Nowhere\\Deeper\\*"), kErrorPathNotFound},
      {At(u"\\Program Files\\"), kErrorFileNotFound},  // a trailing separator names no entry
      {u"C:\\", kErrorFileNotFound},
      {u"C:", kErrorFileNotFound},
      {u"Q:\\*", kErrorPathNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.pattern).error, c.error) << Narrow(c.pattern);
  }
  WIN32_FIND_DATAW data{};
  EXPECT_EQ(FindFirstFileW(nullptr, &data), kInvalidHandleValue);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // The fault is spent by one call: the first search gets access denied and the same search right
  // after it succeeds.
  CallFaults::Fail("FindFirstFileW", kErrorAccessDenied);
  EXPECT_EQ(Find(At(u"\\*")).error, kErrorAccessDenied);
  EXPECT_EQ(Find(At(u"\\*")).error, 0u);
}

TEST_F(DirectorySearchTest, HandlesAreSearchesOnlyAndCloseOnce) {
#if !defined(_WIN32)
  // Taken as a base because the table is shared and may already hold other handles.
  const size_t before = Emu::HandleTable::Instance().Count();
#endif
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW(At(u"\\*").c_str(), &data);
  ASSERT_NE(search, kInvalidHandleValue);
#if !defined(_WIN32)
  EXPECT_EQ(Emu::HandleTable::Instance().Count(), before + 1);
#endif
  EXPECT_TRUE(FindClose(search));
  // Nothing is opened between the two closes, so the old value cannot have been given to a new
  // handle and must be refused, here and by FindNextFileW.
  EXPECT_FALSE(FindClose(search));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(FindNextFileW(search, &data));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
#if !defined(_WIN32)
  // Back at the base: the first close freed the entry and the refused calls neither added nor
  // removed one.
  EXPECT_EQ(Emu::HandleTable::Instance().Count(), before);
#endif
}

TEST_F(DirectorySearchTest, HostPathsAreSearchedAsGiven) {
  // The path is built from the host folder without At(), so off Windows it has no drive letter and
  // does not name the C: volume.
  const std::u16string pattern = Wide((root.Path() / "boot.ini").string());
  const Search search = Find(pattern);
  ASSERT_EQ(search.entries.size(), 1u);
  EXPECT_EQ(search.entries[0].name, "boot.ini");
  EXPECT_EQ(Find(Wide((root.Path() / "zpids.db").string())).error, kErrorFileNotFound);
}

}  // namespace
}  // namespace Platform
