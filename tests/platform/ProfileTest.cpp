/*
 * Writes small ini files and compares the integer the profile call reads from them, over many
 * forms of content, for missing files and, outside Windows, for a stream path on a mounted volume.
 * The shared helper asks with a default of -1, so an expected 0xFFFFFFFF means that nothing was
 * found.
 */
#include "platform/Profile.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/LastError.h"
#include "tests/support/TempFolder.h"
#if !defined(_WIN32)
#  include "platform/emu/Volumes.h"
#endif

namespace Platform {
namespace {

using TestSupport::TempFolder;
using TestSupport::Wide;

// The default differs from 0, which is the answer for a value that has text but no leading digits.
uint32_t Read(const std::u16string& file, const char16_t* section = u"ZoneTransfer", const char16_t* key = u"ZoneId") {
  return GetPrivateProfileIntW(section, key, -1, file.c_str());
}

TEST(ProfileTest, ReadsTheLeadingIntegerOfAKeyInItsSection) {
  TempFolder folder;
  // Reading stops at the first character that is no digit, so 42abc gives 42, and -5 wraps to
  // 4294967291. An empty value counts as absent and gives the default. The UTF-16 text contains
  // zero bytes, so its length is spelled out: 2 bytes of mark and 24 characters of 2 bytes make
  // 50.
  const struct {
    const char* what;
    std::string content;
    uint32_t expected;
  } cases[] = {
      {"the usual zone file", "[ZoneTransfer]\r\nZoneId=3\r\n", 3},
      {"names without case, blanks around", "[zonetransfer]\n  ZONEID  =  4  \n", 4},
      {"the key of the named section only", "[Other]\nZoneId=1\n[ZoneTransfer]\nZoneId=2\n", 2},
      {"the first of two keys", "[ZoneTransfer]\nZoneId=0\nZoneId=9\n", 0},
      {"a section without the key", "[ZoneTransfer]\nReferrerUrl=x\n", 0xFFFFFFFF},
      {"no such section", "[Transfer]\nZoneId=3\n", 0xFFFFFFFF},
      {"a key before any section", "ZoneId=3\n", 0xFFFFFFFF},
      {"an empty value", "[ZoneTransfer]\nZoneId=\n", 0xFFFFFFFF},
      {"digits before other text", "[ZoneTransfer]\nZoneId=42abc\n", 42},
      {"no digits", "[ZoneTransfer]\nZoneId=abc\n", 0},
      {"a sign", "[ZoneTransfer]\nZoneId=-5\n", static_cast<uint32_t>(-5)},
      {"a comment line", "[ZoneTransfer]\n;ZoneId=3\nZoneId=1\n", 1},
      {"a UTF-8 mark", "\xEF\xBB\xBF[ZoneTransfer]\nZoneId=3\n", 3},
      {"UTF-16 with its mark", std::string("\xFF\xFE[\0Z\0o\0n\0e\0T\0r\0a\0n\0s\0f\0e\0r\0]\0\n\0Z\0o\0n\0e\0I\0d\0=\0"
                                           "3\0\n\0", 50), 3},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so a read must see the new content and not one
    // remembered from the case before.
    folder.Write("zone.ini", c.content);
    EXPECT_EQ(Read(Wide(folder / "zone.ini")), c.expected) << c.what;
  }
}

TEST(ProfileTest, AMissingFileGivesTheDefaultAndError2) {
  TempFolder folder;
  SetLastError(0);
  // A default of 7 shows that the caller's own number is returned. A null file name below gives
  // the default as well.
  EXPECT_EQ(GetPrivateProfileIntW(u"ZoneTransfer", u"ZoneId", 7, Wide(folder / "missing.ini").c_str()), 7u);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(GetPrivateProfileIntW(u"ZoneTransfer", u"ZoneId", -1, nullptr), 0xFFFFFFFFu);
}

#if !defined(_WIN32)
// A file's zone stream is the host file beside it named with the stream's suffix.
TEST(ProfileTest, ReadsAStreamOfAFileOnAVolume) {
  TempFolder folder;
  Emu::VolumeConfig config;
  config.deviceName = u"\\Device\\HarddiskVolume3";
  config.driveLetter = u'C';
  config.hostFolder = folder.Path().string();
  ASSERT_EQ(Emu::Volumes::Instance().Add(config), 0u);
  folder.Write("Tools/app.exe", "MZ");
  // The colon is part of an ordinary host file name here, which Windows would not allow.
  folder.Write("Tools/app.exe:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(Read(u"C:\\Tools\\app.exe:Zone.Identifier"), 3u);
  EXPECT_EQ(Read(u"c:\\TOOLS\\App.exe:Zone.Identifier"), 3u) << "the file's own name without case";
  // A missing file, a missing folder and an unmounted drive all end in the default.
  EXPECT_EQ(Read(u"C:\\Tools\\other.exe:Zone.Identifier"), 0xFFFFFFFFu);
  EXPECT_EQ(Read(u"C:\\Missing\\app.exe:Zone.Identifier"), 0xFFFFFFFFu);
  EXPECT_EQ(Read(u"Q:\\Tools\\app.exe:Zone.Identifier"), 0xFFFFFFFFu) << "no such volume";
  // The volume table outlives this test, so the mount is dropped while its folder still exists.
  Emu::Volumes::Instance().Clear();
}
#endif

}  // namespace
}  // namespace Platform
