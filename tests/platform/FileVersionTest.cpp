/*
 * Reads version information from files through the platform's version calls. One test follows the
 * usual order of calls on the kit's library, asking for the size, fetching the block into a buffer
 * of that size and querying the block for its fixed part. The other checks that files without such
 * information give size 0 and a particular last error.
 */
#include "platform/FileVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ImageResources.h"
#include "platform/LastError.h"
#include "tests/support/OutputModules.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WindowsSkip.h"
#include "zsdk/Version.h"

namespace {

// Widens byte by byte, which is right for ASCII paths only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The kit's library answers the project's version as a version block's fixed part.
TEST(FileVersion, KitLibraryAnswersTheEmbeddedVersion) {
  const std::u16string path = Wide(TestSupport::KitLibrary());
  // Starts at a value other than 0 to show that the call sets it.
  uint32_t handle = 7;
  const uint32_t size = Platform::GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_NE(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<uint8_t> block(size);
  // One byte less than the reported size is refused.
  EXPECT_FALSE(Platform::GetFileVersionInfoW(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(Platform::GetLastError(), 122u);
  ASSERT_TRUE(Platform::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  void* value = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(Platform::VerQueryValueW(block.data(), u"\\", &value, &length));
  ASSERT_EQ(length, sizeof(Platform::VS_FIXEDFILEINFO));
  Platform::VS_FIXEDFILEINFO info;
  std::memcpy(&info, value, sizeof info);
  EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
  // Each 32-bit word holds two 16-bit parts, the first in the upper half: version 2.5 would give
  // 0x00020005.
  EXPECT_EQ(info.dwFileVersionMS, uint32_t{ZSDK_VERSION_MAJOR + 0} << 16 | (ZSDK_VERSION_MINOR + 0));
  EXPECT_EQ(info.dwFileVersionLS, uint32_t{ZSDK_VERSION_PATCH + 0} << 16 | (ZSDK_VERSION_TWEAK + 0));
}

// Files without the record have no version information; missing files fail with their error.
TEST(FileVersion, OtherFilesHaveNone) {
  ZSDK_SKIP_ON_WINDOWS("Wine answers 1812 for a file without resources");
  TestSupport::TempFolder folder;
  folder.Write("plain.bin", std::string(200, 'x'));
  std::string elf(200, '\0');
  // Only the first bytes of an ELF header are there and the rest is zero, so the file looks like a
  // library but holds no version record.
  std::memcpy(elf.data(), "\x7F" "ELF\x02\x01", 6);
  folder.Write("cut.so", elf);
  struct Case {
    std::string name;
    uint32_t error;
  };
  for (const Case& c : {Case{"plain.bin", 1813}, Case{"cut.so", 1813}, Case{"missing.so", 2}}) {
    SCOPED_TRACE(c.name);
    const std::u16string path = Wide(folder / c.name);
    EXPECT_EQ(Platform::GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
    EXPECT_EQ(Platform::GetLastError(), c.error);
  }
}

}  // namespace
