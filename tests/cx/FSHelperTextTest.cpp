/*
 * Pins down how FSHelper reads text: GUIDs, device paths and the path of the running program. The
 * parsing tests are tables whose rows give an input, the expected code or outcome and, on success,
 * the expected result. Wide and narrow variants get the same input and have to agree. The buffer
 * growth of the module path lookup is tested apart from the system: ReadModulePath takes a
 * callback and a context, so ServePath can serve a string out of a FakeModule and note the buffer
 * sizes it was asked with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cx/FSHelper.h"
#include "platform/LastError.h"
#include "tests/support/ErrorOutcome.h"

namespace Z::Util {
namespace {

using TestSupport::Of;
using TestSupport::Outcome;

// Copies into a standard string, so that results compare directly with u"" literals.
std::u16string Text(const Z::WString& s) { return std::u16string(s.begin(), s.end()); }

// ASCII only, which is all these tables hold.
std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// Asked for inside the tests: a table resolved while statics are still being built would be empty.
const FSHelper& Fs() { return FSHelper::Get(); }

// The search takes the first '{' and the '}' that closes it, then counts what lies between. In the
// third row that is the single character of {a}, so the row fails although a well-formed group
// follows. The row ending in "cd}" has 37 characters inside and fails for the same reason.
TEST(ParseGUID, TheFirstBracedGroupOfThirtySixCharacters) {
  struct Case {
    const char16_t* text;
    Outcome outcome;
    // Null in rows that fail; the output string is not compared there.
    const char16_t* guid;
  };
  const Case cases[] = {
      {u"\\\\?\\Volume{6a1e0c52-0000-4000-8000-00000000000c}\\", {0, ""}, u"{6a1e0c52-0000-4000-8000-00000000000c}"},
      {u"{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}", {0, ""}, u"{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}"},  // size only
      {u"x{a}y{6a1e0c52-0000-4000-8000-00000000000c}", {16, "Invalid size"}, nullptr},  // the first pair decides
      {u"{6a1e0c52-0000-4000-8000-00000000000c", {16, "'}' not found"}, nullptr},
      {u"6a1e0c52-0000-4000-8000-00000000000c}", {16, "'{' not found"}, nullptr},
      {u"{6a1e0c52-0000-4000-8000-00000000000cd}", {16, "Invalid size"}, nullptr},
      {u"", {16, "'{' not found"}, nullptr},
  };
  for (const Case& c : cases) {
    // Starts with old content, so that a success which appended instead of replacing would show.
    Z::WString guid = u"old";
    EXPECT_EQ(Of(Fs().ParseGUID(c.text, guid)), c.outcome) << Narrow(c.text);
    if (c.guid) {
      // The result keeps both braces: 38 characters for the 36 inside.
      EXPECT_EQ(Text(guid), c.guid);
    }
  }
}

// Bytes come out as the digits are read, so 00112233 gives 00 11 22 33. A GUID structure in
// little-endian memory would hold 33 22 11 00 there, so the two forms must not be mixed.
TEST(ParseGUIDText, SixteenBytesInTheOrderOfTheText) {
  uint8_t bytes[16] = {};
  const std::u16string text = u"{00112233-4455-6677-8899-AABBCCDDEEFF}";
  ASSERT_TRUE(Fs().ParseGUIDText(text.c_str(), text.size(), bytes).IsOk());
  const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
  const std::u16string lower = u"{00112233-4455-6677-8899-aabbccddeeff}";
  // Cleared first, or the second comparison could pass on bytes left by the upper-case parse.
  std::memset(bytes, 0, 16);
  ASSERT_TRUE(Fs().ParseGUIDText(lower.c_str(), lower.size(), bytes).IsOk());
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);

  // One flaw per text: the length, either bracket, the first or the last separator, a letter past
  // F, and a blank among the digits.
  const std::u16string bad[] = {
      u"{00112233-4455-6677-8899-AABBCCDDEEF}",    // 37 characters
      u"{00112233-4455-6677-8899-AABBCCDDEEFF}x",  // 39
      u"(00112233-4455-6677-8899-AABBCCDDEEFF}",
      u"{00112233-4455-6677-8899-AABBCCDDEEFF)",
      u"{00112233:4455-6677-8899-AABBCCDDEEFF}",
      u"{00112233-4455-6677-8899+AABBCCDDEEFF}",
      u"{0011223g-4455-6677-8899-AABBCCDDEEFF}",
      u"{00112233-4455-6677-8899-AABBCCDDEE F}",
  };
  for (const std::u16string& t : bad) {
    uint8_t untouched[16];
    std::memset(untouched, 0x5A, 16);
    EXPECT_EQ(Fs().ParseGUIDText(t.c_str(), t.size(), untouched).Word(), 46u) << Narrow(t);
    // The last text goes wrong only near its end, yet the first byte keeps its filler: nothing is
    // stored there before the whole text has been accepted.
    EXPECT_EQ(untouched[0], 0x5A);
  }
  // The length is the caller's: a longer text is refused even when its first 38 are a GUID.
  EXPECT_EQ(Fs().ParseGUIDText(text.c_str(), 37, bytes).Word(), 46u);
  // A null text is refused even with the right length, with the same word as a malformed one.
  EXPECT_EQ(Fs().ParseGUIDText(nullptr, 38, bytes).Word(), 46u);
}

// The result is a pointer into the caller's own text, just past the volume and its backslash.
// Prefixes match in either case. Shares count as local in the localhost and bare "e$" forms, while
// a server name gives 19. An empty text gives 16 instead.
TEST(ClassifyDevicePath, WhereTheVolumeRelativePartBegins) {
  struct Case {
    const char16_t* path;
    uint32_t status;
    const char16_t* relative;
  };
  const Case cases[] = {
      {u"C:\\Windows\\x.exe", 0, u"Windows\\x.exe"},
      {u"c:x.exe", 0, u"x.exe"},
      {u"C:", 0, u""},
      {u"\\\\.\\C:\\a", 0, u"a"},
      {u"\\\\?\\d:\\a\\b", 0, u"a\\b"},
      {u"\\??\\E:", 0, u""},
      {u"\\\\?\\HarddiskVolume3\\a\\b", 0, u"a\\b"},
      {u"\\Device\\HarddiskVolume3\\Windows", 0, u"Windows"},
      {u"\\device\\harddiskvolume3\\", 0, u""},
      {u"\\\\?\\GLOBALROOT\\Harddisk0Partition1\\x", 0, u"x"},
      {u"\\\\.\\globalroot\\HARDDISK0\\x", 0, u"x"},
      {u"\\Device\\HarddiskVolume3", 19, nullptr},  // no backslash after the prefix
      {u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x", 0, u"x"},
      {u"\\\\?\\volume{00000000-0000-0000-0000-000000000000}", 0, u""},
      {u"\\\\?\\Volume{00000000", 19, nullptr},
      {u"\\\\?\\GLOBALROOT\\Device\\Mup\\c$\\share\\x", 0, u"share\\x"},
      {u"\\\\LOCALHOST\\D$\\x", 0, u"x"},
      {u"\\\\localhost\\d$", 0, u""},
      {u"\\\\?\\UNC\\e$\\dir", 0, u"dir"},
      {u"\\\\?\\UNC\\server\\share\\x", 19, nullptr},
      {u"\\\\server\\share\\x", 19, nullptr},
      {u"\\Device\\Mup\\server\\x", 19, nullptr},
      {u"Windows\\x.exe", 19, nullptr},
      {u"1:\\x", 19, nullptr},
      {u"", 16, nullptr},
  };
  for (const Case& c : cases) {
    // Both strings must outlive the checks below, because the returned pointers point into them.
    const std::u16string wide = c.path;
    const std::string narrow = Narrow(wide);
    const char16_t* wideRelative = nullptr;
    const char* narrowRelative = nullptr;
    // A result without a message has twice its code as its word: 19 is expected as 38, and success
    // as 0.
    EXPECT_EQ(Fs().ClassifyDevicePath(wide.c_str(), wideRelative).Word(), uint64_t{c.status} * 2) << narrow;
    EXPECT_EQ(Fs().ClassifyDevicePathA(narrow.c_str(), narrowRelative).Word(), uint64_t{c.status} * 2) << narrow;
    // For refused paths the output pointers are left unchecked.
    if (c.status != 0) continue;
    ASSERT_NE(wideRelative, nullptr) << narrow;
    ASSERT_NE(narrowRelative, nullptr) << narrow;
    EXPECT_EQ(std::u16string(wideRelative), c.relative) << narrow;
    // Differences count characters, not bytes, so "C:\Windows\x.exe" gives 3 for both widths.
    EXPECT_EQ(narrowRelative - narrow.c_str(), wideRelative - wide.c_str()) << narrow;  // a place in the text
  }
  const char16_t* relative = nullptr;
  // 32 is code 16 doubled, the same answer as for an empty path.
  EXPECT_EQ(Fs().ClassifyDevicePath(nullptr, relative).Word(), 32u);
}

TEST(ModulePath, TheHostExecutableAndItsFolder) {
  Z::WString path, directory;
  Z::String pathA, directoryA;
  ASSERT_TRUE(Fs().GetModulePath(path).IsOk());
  ASSERT_TRUE(Fs().GetModulePathA(pathA).IsOk());
  ASSERT_TRUE(Fs().GetModuleDirectory(directory).IsOk());
  ASSERT_TRUE(Fs().GetModuleDirectoryA(directoryA).IsOk());
  EXPECT_EQ(Narrow(Text(path)), std::string(pathA.c_str()));  // the build folder is ASCII
  const std::filesystem::path program(pathA.c_str());
  // Ties the test to the name of its executable: renaming the program means changing this too.
  EXPECT_EQ(program.stem(), "tests_cx");
  // Path comparison sees a trailing separator as a difference, so the folder has to come without
  // one.
  EXPECT_EQ(program.parent_path(), std::filesystem::path(directoryA.c_str()));
  EXPECT_EQ(Narrow(Text(directory)), std::string(directoryA.c_str()));
  // The test programs sit in the build's output folder, beside the library.
  EXPECT_TRUE(std::filesystem::equivalent(directoryA.c_str(), ZSDK_OUT_DIR));
}

// A module path served from a string, as GetModuleFileNameW would serve it.
struct FakeModule {
  explicit FakeModule(std::u16string path, uint32_t error = 0) : path(std::move(path)), error(error) {}
  std::u16string path;
  uint32_t error;
  std::vector<uint32_t> sizes;  // the buffer sizes asked with
};

// Returns the length without the terminator when the path fits, and the full buffer size when it
// was cut. ReadModulePath has to tell the two apart by that value.
uint32_t ServePath(char16_t* buffer, uint32_t size, void* context) {
  auto& module = *static_cast<FakeModule*>(context);
  module.sizes.push_back(size);
  if (module.error) {
    Platform::SetLastError(module.error);
    return 0;
  }
  // One place is kept for the terminator, so size must be at least 1.
  const size_t copied = std::min<size_t>(module.path.size(), size - 1);
  std::memcpy(buffer, module.path.data(), copied * 2);
  buffer[copied] = 0;
  // A path of 255 fits a buffer of 256 with its terminator; one of 256 is cut to 255 characters
  // and reported as 256.
  if (module.path.size() >= size) {
    Platform::SetLastError(Platform::kErrorInsufficientBuffer);
    return size;
  }
  return static_cast<uint32_t>(copied);
}

TEST(ModulePath, TheBufferDoublesUntilThePathFits) {
  struct Case {
    size_t length;
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {
      {255, {256}},
      {256, {256, 512}},  // a full buffer may hold a cut path
      {300, {256, 512}},
      {20000, {256, 512, 1024, 2048, 4096, 8192, 16384, 32768}},
  };
  for (const Case& c : cases) {
    // The prefix has 7 characters, so the whole path has exactly the length in the row.
    FakeModule module(u"C:\\App\\" + std::u16string(c.length - 7, u'x'));
    Z::WString path;
    ASSERT_TRUE(Detail::ReadModulePath(&ServePath, &module, path).IsOk()) << c.length;
    EXPECT_EQ(Text(path), module.path);
    EXPECT_EQ(module.sizes, c.sizes) << c.length;
  }
  // With its terminator this path needs 32769 places, one more than the largest buffer, so growth
  // ends in an error.
  FakeModule huge(std::u16string(32768, u'x'));
  Z::WString path;
  EXPECT_EQ(Of(Detail::ReadModulePath(&ServePath, &huge, path)), (Outcome{23, "Path too big"}));
  EXPECT_EQ(huge.sizes.back(), 32768u);
  // A failing call is told apart from a cut path: its error number goes into the message.
  FakeModule failing(u"", 5);
  EXPECT_EQ(Of(Detail::ReadModulePath(&ServePath, &failing, path)),
            (Outcome{23, "GetModuleFileNameW failed with error code 5"}));
}

}  // namespace
}  // namespace Z::Util
