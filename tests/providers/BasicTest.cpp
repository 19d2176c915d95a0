// The basic provider: volume, origin, image, file-system and size facts of a file, each
// computed only when missing, and the order that lets plain files skip the volume queries.
#include <gtest/gtest.h>

#include <regex>

#include "providers/Basic.h"
#include "sdk/ClassRegistry.h"
#include "tests/providers/BasicFixture.h"
#include "values/PropsV1.h"

namespace BasicTests {
namespace {

using Z::Props::kTypeBlob;
using Z::Props::kTypeInt64;
using Z::Props::kTypeUInt32;
using Z::Props::kTypeUInt64;

constexpr char kApp[] = "C:\\Tools\\app.exe";
// Counts of this prefix leave out the "Image::Open refcount(" lines, because the match is made
// from the start of the line. Real openings and reuses of an open file are thus counted apart.
constexpr char kOpenedFile[] = "Image::Open OpenFile UM refcount(";

using BasicTest = BasicFixture;

// Runs the provider once on a fresh image with nothing but a path, so each fact has to be
// computed, then checks the values, their flags and how often the file was opened.
TEST_F(BasicTest, FillsEveryFactOfAnExecutableOnAnNtfsVolume) {
  // The id is read through a handle of the fixture's own, not through the image, so it adds
  // nothing to the image's log lines counted below.
  const uint64_t fileId = FileIdOf(u"C:\\Tools\\app.exe");
  Platform::Emu::JournalRecord change;
  change.fileId = fileId;
  change.reason = Platform::Emu::kUsnReasonDataExtend;
  change.fileName = u"app.exe";
  // The appended record gives the file a known latest USN to compare with; zero would mean that
  // nothing was appended.
  const uint64_t usn = Platform::Emu::Volumes::Instance().ByLetter(u'C')->AppendRecord(change);
  ASSERT_NE(usn, 0u);

  ASSERT_EQ(Run(kApp), 0u);
  EXPECT_EQ(U32("volume.type"), 1u);
  EXPECT_EQ(U32("file.origin"), 1u);
  EXPECT_EQ(U32("file.type"), 2u);
  EXPECT_EQ(U32("volume.filesystem"), 2u);
  // The text "00112233-4455-..." gives 00 11 22 33 44 55. A GUID structure in little-endian memory
  // would start with 33 22 11 00 instead, so this check fixes the byte order.
  EXPECT_EQ(Blob("volume.guid"), (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                                      0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}))
      << "two digits a byte in the order of the text";
  EXPECT_EQ(I64("volume.ntfs_journal_id"), static_cast<int64_t>(kJournalC));
  EXPECT_EQ(I64("file.ntfs_id"), static_cast<int64_t>(fileId));
  EXPECT_EQ(I64("file.ntfs_usn"), static_cast<int64_t>(usn));
  EXPECT_TRUE(Has(kTypeUInt64, "file.size"));
  EXPECT_EQ(props_->GetUInt64("file.size", nullptr, 0), PE(0x0022).size());

  // Flag 1 marks these three as values for the cache to keep by name; the group after it must
  // carry 0.
  for (const char* cached : {"file.origin", "file.type", "file.size"}) EXPECT_EQ(Flag(cached), 1u) << cached;
  for (const char* kept : {"volume.type", "volume.filesystem", "volume.guid", "volume.ntfs_journal_id", "file.ntfs_id",
                           "file.ntfs_usn"}) {
    EXPECT_EQ(Flag(kept), 0u) << kept << " lives in the cache's own columns";
  }

  // Three openings are asked for in this run: the type's really opens the file, and the two
  // counted next find it open.
  EXPECT_EQ(ImageLines(kOpenedFile), 1u) << "the first opening is kept, the later ones reuse it";
  EXPECT_EQ(ImageLines("Image::Open refcount("), 2u) << "the NTFS ids and the size";
  ASSERT_EQ(Timings().size(), 1u);
  // The pattern demands six decimals, and regex_match covers the whole line, so extra text at
  // either end fails too.
  EXPECT_TRUE(std::regex_match(Timings()[0], std::regex(R"(C:\\Tools\\app\.exe : BASIC PROPS : [0-9]+\.[0-9]{6} seconds)")))
      << Timings()[0];
}

TEST_F(BasicTest, TheImageTypeFollowsTheHeaders) {
  std::string truncatedPE = PE(0x0022).substr(0, 0x90);  // the PE signature, not the whole header
  // The expected type follows the header bits 0x0002, 0x1000 and 0x2000, and the DLL bit wins:
  // 0x2022 holds both 0x2000 and 0x0002 and gives 3, while 0x0022 gives 2. With none of the three,
  // as in 0x0100, the result is 1, the same as for MZ without a PE header. Content that is no
  // image, or whose header is cut short, gives 0.
  const struct {
    const char* what;
    std::string content;
    uint32_t type;
  } cases[] = {
      {"a text file", "just some text, long enough to be more than sixty-four bytes of it at all", 0},
      {"shorter than 64 bytes", "MZ", 0},
      {"an empty file (nothing to map)", "", 0},
      {"MZ without a PE header", "MZ" + std::string(200, '\0'), 1},
      {"a PE header without any of the three bits", PE(0x0100), 1},
      {"an executable", PE(0x0022), 2},
      {"a system file", PE(0x1000), 2},
      {"a DLL", PE(0x2022), 3},
      {"a DLL without the executable bit", PE(0x2000), 3},
      {"a header cut short", truncatedPE, 0},
  };
  for (const auto& c : cases) {
    c_.Write("Tools/file.bin", c.content);
    // The same path is rewritten for each case, so a fresh image is needed; the old one would
    // still carry the previous type, and a present value is not computed again.
    NewImage();
    ASSERT_EQ(Run("C:\\Tools\\file.bin"), 0u) << c.what;
    EXPECT_EQ(U32("file.type"), c.type) << c.what;
    EXPECT_EQ(Flag("file.type"), 1u) << c.what;
    // Type 0 ends the run early. The volume type and the origin are worked out before that point
    // and so exist in each case, while the file system, the GUID, the NTFS id and the size come
    // after it.
    const bool image = c.type != 0;
    EXPECT_EQ(Has(kTypeUInt32, "volume.filesystem"), image) << c.what;
    EXPECT_EQ(Has(kTypeBlob, "volume.guid"), image) << c.what;
    EXPECT_EQ(Has(kTypeInt64, "file.ntfs_id"), image) << c.what;
    EXPECT_EQ(Has(kTypeUInt64, "file.size"), image) << c.what << ": plain files leave after their type";
    EXPECT_TRUE(Has(kTypeUInt32, "volume.type")) << c.what;
    EXPECT_TRUE(Has(kTypeUInt32, "file.origin")) << c.what;
  }
}

// Sets up the zone stream, the flag that allows it to be read, the volume type and the hot-plug
// fact, and checks the one origin that results.
TEST_F(BasicTest, TheOriginComesFromTheZoneStreamThenTheVolume) {
  struct Case {
    const char* what;
    const char* zoneFile;  // nullptr: no stream
    int zoned;             // -1: "file.zone_identifier" absent; 2: present as a u32
    int64_t volumeType;    // -1: computed from the drive (fixed: 1)
    int hotplug;           // -1: absent
    uint32_t origin;
  };
  // A boolean true in "file.zone_identifier" opens the whole decision; without it the origin is 1
  // even for volume type 8 with hot-plug set. With it, zone 3 gives 7 at once, whereas the unknown
  // zone 9 falls through to the volume, where type 8 gives 6. The last row shows that the volume
  // is not consulted when the hot-plug fact is absent: type 8 then gives 1.
  const Case cases[] = {
      {"no zone identifier", "[ZoneTransfer]\nZoneId=3\n", -1, 8, 1, 1},
      {"zone identifier false", "[ZoneTransfer]\nZoneId=3\n", 0, 8, 1, 1},
      {"zone identifier of another type", "[ZoneTransfer]\nZoneId=3\n", 2, 8, 1, 1},
      {"zone 0", "[ZoneTransfer]\nZoneId=0\n", 1, -1, 0, 1},
      {"zone 1", "[ZoneTransfer]\nZoneId=1\n", 1, -1, 0, 6},
      {"zone 2", "[ZoneTransfer]\nZoneId=2\n", 1, -1, 0, 1},
      {"zone 3", "[ZoneTransfer]\nZoneId=3\n", 1, -1, 0, 7},
      {"zone 4", "[ZoneTransfer]\nZoneId=4\n", 1, -1, 0, 7},
      {"zone 9: a remote volume", "[ZoneTransfer]\nZoneId=9\n", 1, 8, 0, 6},
      {"no stream: a remote volume", nullptr, 1, 8, 0, 6},
      {"no stream: a CD-ROM", nullptr, 1, 2, 0, 5},
      {"no stream: a removable disk", nullptr, 1, 4, 0, 5},
      {"no stream: a RAM disk", nullptr, 1, 16, 0, 5},
      {"no stream: a hot-plugged fixed disk", nullptr, 1, 1, 1, 5},
      {"no stream: a fixed disk", nullptr, 1, 1, 0, 1},
      {"no stream and no hot-plug fact", nullptr, 1, 8, -1, 1},
  };
  for (const Case& c : cases) {
    if (c.zoneFile != nullptr) {
      c_.Write("Tools/app.exe:Zone.Identifier", c.zoneFile);
    } else {
      // The stream of an earlier case would otherwise still decide this one. Removing a file that
      // does not exist is no error.
      std::filesystem::remove(c_ / "Tools/app.exe:Zone.Identifier");
    }
    NewImage();
    // The value 1 stored as a u32 must not count as a boolean true.
    if (c.zoned == 2) {
      ASSERT_EQ(props_->SetUInt32("file.zone_identifier", 1), 0u);
    } else if (c.zoned >= 0) {
      ASSERT_EQ(props_->SetBool("file.zone_identifier", c.zoned == 1), 0u);
    }
    // A volume type set here stays, since the provider fills only what is missing; with -1 the
    // fixed drive C: supplies 1.
    if (c.volumeType >= 0) {
      ASSERT_EQ(props_->SetUInt32("volume.type", static_cast<uint32_t>(c.volumeType)), 0u);
    }
    if (c.hotplug >= 0) {
      ASSERT_EQ(props_->SetBool("volume.hotplug", c.hotplug == 1), 0u);
    }
    ASSERT_EQ(Run(kApp), 0u) << c.what;
    EXPECT_EQ(U32("file.origin"), c.origin) << c.what;
    EXPECT_EQ(Flag("file.origin"), 1u) << c.what;
  }
}

TEST_F(BasicTest, AnOriginAlreadyKnownStays) {
  c_.Write("Tools/app.exe:Zone.Identifier", "[ZoneTransfer]\nZoneId=3\n");
  ASSERT_EQ(props_->SetBool("file.zone_identifier", true), 0u);
  // The stream says zone 3, which would give 7, so a 6 after the run proves that the origin was
  // left alone. The flag proves it a second time, because the provider stores its own origins with
  // flag 1.
  ASSERT_EQ(props_->SetUInt32("file.origin", 6), 0u);
  ASSERT_EQ(Run(kApp), 0u);
  EXPECT_EQ(U32("file.origin"), 6u);
  EXPECT_EQ(Flag("file.origin"), 0u) << "not stored by the provider";
}

// Presets each fact with a value that differs from what the file would give, such as type 3 where
// app.exe gives 2, so any recomputation shows.
TEST_F(BasicTest, NothingPresentIsComputedAgain) {
  ASSERT_EQ(props_->SetString("file.path", kApp), 0u);
  ASSERT_EQ(props_->SetUInt32("volume.type", 4), 0u);
  ASSERT_EQ(props_->SetUInt32("file.origin", 7), 0u);
  ASSERT_EQ(props_->SetUInt32("file.type", 3), 0u);
  ASSERT_EQ(props_->SetUInt32("signature.level", 8), 0u);
  ASSERT_EQ(props_->SetUInt32("volume.filesystem", 27), 0u);
  const uint8_t guid[16] = {9};
  ASSERT_EQ(props_->SetBlob("volume.guid", guid, sizeof guid), 0u);
  ASSERT_EQ(props_->SetInt64("volume.ntfs_journal_id", 5), 0u);
  ASSERT_EQ(props_->SetInt64("file.ntfs_id", 6), 0u);
  ASSERT_EQ(props_->SetInt64("file.ntfs_usn", 7), 0u);
  ASSERT_EQ(props_->SetUInt64("file.size", 99), 0u);
  // Counted after the path is set, so that the path is already included when the totals are
  // compared.
  const uint64_t count = props_->Count();

  // The path is in place already; passing null keeps the run from setting it again.
  ASSERT_EQ(Run(nullptr), 0u);
  EXPECT_EQ(props_->Count(), count);
  EXPECT_EQ(ImageLines("Image::Open"), 0u) << "nothing opened";
  EXPECT_EQ(U32("volume.type"), 4u);
  EXPECT_EQ(U32("file.type"), 3u);
  EXPECT_EQ(U32("volume.filesystem"), 27u);
  EXPECT_EQ(Blob("volume.guid")[0], 9u);
  EXPECT_EQ(I64("file.ntfs_usn"), 7);
  EXPECT_EQ(props_->GetUInt64("file.size", nullptr, 0), 99u);
}

// A stored file system counts as known only if it is a u32 other than zero. Both rows break one
// half of that rule, and the NTFS id shows that the later steps then use the new value.
TEST_F(BasicTest, AFileSystemOfZeroOrAnotherTypeIsRecomputed) {
  for (const bool asU64 : {false, true}) {
    NewImage();
    ASSERT_EQ(asU64 ? props_->SetUInt64("volume.filesystem", 2) : props_->SetUInt32("volume.filesystem", 0), 0u);
    ASSERT_EQ(Run(kApp), 0u);
    EXPECT_EQ(U32("volume.filesystem"), 2u) << (asU64 ? "a u64" : "0");
    EXPECT_TRUE(Has(kTypeInt64, "file.ntfs_id"));
  }
}

// A plain file normally leaves after its type is computed. When the type and the level are both
// present, that step and its early exit are skipped, so even type 0 goes on to the volume facts
// and the size, here the 10 bytes of "plain text".
TEST_F(BasicTest, AKnownTypeAndLevelSkipTheImageButNotTheVolume) {
  c_.Write("Tools/notes.txt", "plain text");
  ASSERT_EQ(props_->SetUInt32("file.type", 0), 0u);
  ASSERT_EQ(props_->SetUInt32("signature.level", 0), 0u);
  ASSERT_EQ(Run("C:\\Tools\\notes.txt"), 0u);
  EXPECT_EQ(U32("volume.filesystem"), 2u);
  EXPECT_TRUE(Has(kTypeBlob, "volume.guid"));
  EXPECT_TRUE(Has(kTypeInt64, "file.ntfs_id"));
  EXPECT_EQ(props_->GetUInt64("file.size", nullptr, 0), 10u);
}

TEST_F(BasicTest, AFatVolumeHasNoJournalNorNtfsIds) {
  e_.Write("setup.exe", PE(0x0022));
  ASSERT_EQ(Run("E:\\setup.exe"), 0u);
  EXPECT_EQ(U32("volume.type"), 4u);
  // The value 0 is really stored: the helper answers 0xDEAD for a missing property.
  EXPECT_EQ(U32("volume.filesystem"), 0u);
  EXPECT_TRUE(Has(kTypeBlob, "volume.guid"));
  // These three depend on an NTFS volume, so they must be absent here, not present with a zero.
  for (const char* name : {"volume.ntfs_journal_id", "file.ntfs_id", "file.ntfs_usn"}) {
    EXPECT_FALSE(props_->Has(name)) << name;
  }
  EXPECT_TRUE(Has(kTypeUInt64, "file.size"));
}

TEST_F(BasicTest, TheCachedSigningLevelIsTakenWhenTheSystemKeepsOne) {
  const std::string host = c_ / "Tools/app.exe";
  // The emulated system needs both the purge attribute on the file and a cached level for it; they
  // are set on the host path behind C:.
  ASSERT_TRUE(Platform::Emu::Volumes::Instance().SetExtendedAttribute(host, "$Kernel.Purge.ESBCache", {1, 2, 3}));
  ASSERT_TRUE(Platform::Emu::Volumes::Instance().SetCachedSigningLevel(host, 0, 12));
  ASSERT_EQ(Run(kApp), 0u);
  EXPECT_EQ(U32("signature.level"), 12u);
  EXPECT_EQ(Flag("signature.level"), 1u);
}

// A file that cannot be opened is no failure of the provider. Facts that come from the path and
// the volume are still filled, and those that need the open file stay absent, so a later run can
// compute them.
TEST_F(BasicTest, AMissingFileLeavesItsFactsUnsetAndStillSucceeds) {
  ASSERT_EQ(Run("C:\\Tools\\missing.exe"), 0u);
  EXPECT_EQ(U32("volume.type"), 1u);
  EXPECT_EQ(U32("file.origin"), 1u);
  EXPECT_FALSE(props_->Has("file.type")) << "the image does not open";
  EXPECT_FALSE(props_->Has("file.size"));
  EXPECT_EQ(U32("volume.filesystem"), 2u) << "the volume is there all the same";
}

TEST_F(BasicTest, AnEmptyPathTriesTheImageTypeOnlyThroughTheDriver) {
  // Each attempt to open ends in the image's own road, which fails without a path.
  constexpr char kFailedOpen[] = "Image::Open OpenFile UM error(";
  ASSERT_EQ(Run(nullptr), 0u);
  // Counted over the whole test, because the log is not cleared when a new image is made.
  EXPECT_EQ(ImageLines(kFailedOpen), 1u) << "only the size's opening: no path and no scan id skip the type";
  EXPECT_EQ(U32("file.origin"), 1u);
  EXPECT_FALSE(props_->Has("volume.type"));
  EXPECT_FALSE(props_->Has("file.type"));

  NewImage();
  // With a scan id the type is worth trying even without a path. This run adds two failed
  // openings, for the type and for the size, which takes the total from 1 to 3.
  ASSERT_EQ(props_->SetInt64("scan_id", 77), 0u);
  ASSERT_EQ(Run(nullptr), 0u);
  EXPECT_EQ(ImageLines(kFailedOpen), 3u) << "the type's opening too: the driver's road needs no path";
  EXPECT_FALSE(props_->Has("file.type"));
}

TEST_F(BasicTest, AnOwnerWithoutAnImageOrPropertiesGets16AndItsTimingLine) {
  // This object has properties but no image. The provider needs both from its owner, so it stops
  // with 16 before computing anything.
  Z::Props::PropsV1* bare = Z::Props::PropsV1::Create();
  auto* props = Z::QueryInterface<Z::Props::IProps>(bare);
  ASSERT_EQ(props->SetString("file.path", kApp), 0u);
  EXPECT_EQ(provider_->GetProps(bare, nullptr), 16u);
  EXPECT_EQ(props->Count(), 1u) << "nothing computed";
  props->Release();
  bare->Release();
  // Checked before the two calls below, which have no path to print and must not affect this
  // count.
  ASSERT_EQ(Timings().size(), 1u) << "the early return is timed too";
  EXPECT_EQ(Timings()[0].rfind("C:\\Tools\\app.exe : BASIC PROPS : ", 0), 0u);

  // The provider itself serves as an owner without properties; a null owner gets the same answer.
  EXPECT_EQ(provider_->GetProps(provider_, nullptr), 16u) << "no property collection";
  EXPECT_EQ(provider_->GetProps(nullptr, nullptr), 16u);
}

TEST_F(BasicTest, IsMadeByClassIdAndLogsItsLife) {
  Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create("Z.PropsProvider.Basic");
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->Supports("Z.Props.IPropsProvider"));
  EXPECT_TRUE(made->Supports("Z.IPlugin"));
  // Dropping the sole reference destroys the object. The fixture's own provider lives until
  // TearDown, so the destructor line found below can only come from this one.
  made->Release();
  const auto messages = log_.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Basic::Basic"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Basic::~Basic"), messages.end());
}

// The accepted form is exactly 49 characters: 4 for the prefix, 6 for "Volume", 38 for the braced
// GUID and 1 for the closing backslash. Letter case is free in the word and in the digits, while a
// wrong length, separator, brace, prefix or digit is refused.
TEST(BasicVolumeGuidTest, OnlyTheSystemsVolumeNameFormIsRead) {
  const struct {
    const char16_t* name;
    bool read;
  } cases[] = {
      {u"\\\\?\\Volume{00112233-4455-6677-8899-aabbccddeeff}\\", true},
      {u"\\\\?\\VOLUME{00112233-4455-6677-8899-AABBCCDDEEFF}\\", true},
      {u"\\\\?\\Volume{00112233-4455-6677-8899-AABBCCDDEEFF}", false},    // 48 characters
      {u"\\\\?\\Volume{00112233-4455-6677-8899-AABBCCDDEEFF}\\\\", false},  // 50
      {u"\\\\?\\Volume{00112233-4455-6677-8899+AABBCCDDEEFF}\\", false},
      {u"\\\\?\\Volume{00112233-4455-6677-8899-AABBCCDDEEFF)\\", false},
      {u"\\\\.\\Volume{00112233-4455-6677-8899-AABBCCDDEEFF}\\", false},
      {u"\\\\?\\Volume{0011223G-4455-6677-8899-AABBCCDDEEFF}\\", false},
  };
  for (const auto& c : cases) {
    uint8_t bytes[16] = {};
    EXPECT_EQ(Z::PropsProvider::Detail::ParseVolumeGuidName(c.name, bytes), c.read)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)).size();
    if (c.read) {
      // The first, a middle and the last byte are enough to show the order of the text:
      // "00112233-4455" puts 0x55 at index 5.
      EXPECT_EQ(bytes[0], 0x00);
      EXPECT_EQ(bytes[5], 0x55);
      EXPECT_EQ(bytes[15], 0xFF);
    }
  }
}

}  // namespace
}  // namespace BasicTests
