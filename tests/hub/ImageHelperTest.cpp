// The image helper turns a process-start or image-load record into an image object carrying
// the file's and the process's first properties, fills what the record lacks from the volume
// table and the file, and has the process manager complete, evaluate and save it.
#include "hub/ImageHelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hub/IProcessStartInfo.h"
#include "process/IImage.h"
#include "tests/hub/ImageHelperFixture.h"

namespace {

using namespace HubTests;
using TestSupport::TypedValue;

// The volume GUID expected from the default start record, in the order of the hex digits in its
// text.
constexpr uint8_t kRecordGuid[16] = {0x6b, 0x29, 0xfc, 0x40, 0xca, 0x47, 0x10, 0x67,
                                     0xb3, 0x1d, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda};

class ImageHelperTest : public ImageHelperFixture {};

TEST_F(ImageHelperTest, AProcessStartGivesTheImageEveryFactOfTheRecord) {
  const ProcessStartFacts facts;
  ASSERT_EQ(Start(facts), 0u);
  ASSERT_NE(made_, nullptr);

  EXPECT_TRUE(Bool("active"));
  EXPECT_EQ(I64("scan_id"), 77);
  EXPECT_EQ(U32("parent_pid"), 4u);
  EXPECT_EQ(U32("signature.level"), 0u);
  EXPECT_EQ(Flag("signature.level"), 1u);
  EXPECT_EQ(U64("file.size"), 4096u);
  EXPECT_EQ(Flag("file.size"), 1u);
  EXPECT_EQ(Text("file.ntpath"), "\\Device\\HarddiskVolume3\\Windows\\notepad.exe");
  EXPECT_EQ(Text("file.path"), "C:\\Windows\\notepad.exe");
  EXPECT_EQ(U32("volume.serialnumber"), 0x1234ABCDu);
  EXPECT_EQ(U32("volume.filesystem"), 2u);
  EXPECT_EQ(I64("volume.ntfs_journal_id"), static_cast<int64_t>(PropsServices::kJournalId));
  EXPECT_EQ(I64("file.ntfs_id"), facts.fileId) << "the record's id, not the file's";
  EXPECT_EQ(I64("file.ntfs_usn"), facts.usn);
  EXPECT_EQ(Guid(), std::vector<uint8_t>(kRecordGuid, kRecordGuid + 16));
  EXPECT_EQ(U32("flags"), 0u);
  EXPECT_FALSE(Bool("volume.hotplug"));
  EXPECT_EQ(Flag("volume.hotplug"), 1u);
  EXPECT_TRUE(Has(Z::Props::kTypeBool, "file.zone_identifier"));
  EXPECT_EQ(U32("volume.type"), 1u);
  EXPECT_EQ(U64("start_time_ns"), 133000000000000000u);
  // The record counts units of 100 ns, so dividing by 10000 gives milliseconds, and 11644473600000
  // ms lie between the Windows and the Unix epoch: 13300000000000 - 11644473600000 =
  // 1655526400000. start_time_ns keeps the undivided count.
  EXPECT_EQ(U64("start_time"), 133000000000000000u / 10000 - 11644473600000u);
  EXPECT_EQ(U32("pid"), 1000u);
  EXPECT_EQ(Text("cmdline"), "notepad.exe C:\\notes.txt");
  EXPECT_EQ(Text("user.sid"), "S-1-5-18");
  EXPECT_EQ(Text("puid"), "101112131415161718191A1B1C1D1E1F");
  EXPECT_FALSE(Has(Z::Props::kTypeString, "parent_puid"));

  EXPECT_EQ(std::string(puid_.c_str()), "101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(startTime_, 133000000000000000u);
  EXPECT_EQ(trail_.Entries(), (Strings{"cache load", "cache save"})) << "completed, then saved";

  auto* image = Z::QueryInterface<Z::Image::IImage>(made_);
  // The image also holds the paths as UTF-16, the DOS path first and the NT path second.
  EXPECT_EQ(std::u16string(image->GetFirstString()), facts.dosPath);
  EXPECT_EQ(std::u16string(image->GetSecondString()), facts.ntPath);
  image->Release();
  auto* start = Z::QueryInterface<Z::QB::IProcessStartInfo>(made_);
  // The record that Create used is gone once Start returns, so an equal one is built here to
  // compare with.
  const BuiltRecord record = RecordBuilder::ProcessStart(facts).Build();
  ASSERT_EQ(start->GetOperation()->GetRecordSize(), record.Size());
  EXPECT_EQ(std::memcmp(start->GetOperation()->GetRecord(), record.bytes.data(), record.Size()), 0)
      << "the image keeps its own copy of the start record";
  start->Release();
  EXPECT_TRUE(log_.Errors().empty());
}

TEST_F(ImageHelperTest, AStartRecordWithoutValuesStillMakesAnImage) {
  // The record has its header fields but no values; the 4 given to Process comes back as
  // parent_pid and as ppid(4) in the error lines.
  const BuiltRecord record = RecordBuilder().Class(2).Id(1).Pre().Process(4).Actions(1).Build();
  ASSERT_EQ(Create(record, true), 0u);
  ASSERT_NE(made_, nullptr);
  EXPECT_TRUE(Bool("active"));
  EXPECT_EQ(I64("scan_id"), 0);
  EXPECT_EQ(U32("parent_pid"), 4u);
  EXPECT_EQ(U64("file.size"), 0u);
  EXPECT_EQ(Text("file.ntpath"), "");
  EXPECT_EQ(Text("file.path"), "");
  EXPECT_EQ(U32("volume.serialnumber"), 0u);
  EXPECT_EQ(U32("volume.filesystem"), 0u);
  EXPECT_EQ(U32("flags"), 0u);
  EXPECT_FALSE(Bool("volume.hotplug"));
  EXPECT_FALSE(Bool("file.zone_identifier"));
  EXPECT_EQ(U64("start_time_ns"), 0u);
  // The subtraction is unsigned, so the result is 2^64 - 11644473600000.
  EXPECT_EQ(U64("start_time"), 18446732429235951616u) << "0 / 10000 - the epoch, wrapped";
  EXPECT_EQ(U32("pid"), 0u);
  // These are left out altogether, unlike the numbers and texts above, which are present as zero
  // or empty: absent ones would read 0xDEAD or "(none)".
  for (const char* absent : {"signature.level", "volume.type", "cmdline", "user.sid", "puid", "file.ntfs_id",
                             "volume.ntfs_journal_id", "volume.guid"}) {
    EXPECT_FALSE(props_made_->Has(absent)) << absent;
  }
  // The two outputs behave differently when their value is missing: the PUID string is left
  // untouched, while the start time is overwritten with 0.
  EXPECT_EQ(std::string(puid_.c_str()), "as given");
  EXPECT_EQ(startTime_, 0u);
  // The order shows the steps: the NT path is tried first, and the later lines quote it, here as
  // empty. Error 17 is the status for a value the record does not have.
  EXPECT_EQ(HelperErrors(), (Strings{"Get val ntpath scanid(0) ppid(4) error(17)",
                                    "Get val dospath scanid(0) ppid(4) ntpath() error(17)",
                                    "Failed to get file system for dos() nt()", "Failed to get process UID"}));
}

TEST_F(ImageHelperTest, TextsOfAPackedRecordAreReadWhereverTheyLie) {
  ProcessStartFacts facts;
  // One sub-authority needs 8 + 4 = 12 bytes. The thirteenth makes the length odd, so the 16-bit
  // texts behind it in a packed record lose their two-byte alignment.
  facts.sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 0};  // an odd length moves what follows
  ASSERT_EQ(Create(RecordBuilder::ProcessStart(facts).Packed().Build(), true), 0u);
  EXPECT_EQ(Text("file.ntpath"), "\\Device\\HarddiskVolume3\\Windows\\notepad.exe");
  EXPECT_EQ(Text("cmdline"), "notepad.exe C:\\notes.txt");
  EXPECT_EQ(Guid(), std::vector<uint8_t>(kRecordGuid, kRecordGuid + 16));
}

// The record's wide texts reach their string properties as the same UTF-8 whichever way they
// are converted or kept: short ASCII, a DOS path of 260 units and one of 261, ASCII longer than
// a stack buffer, other scripts, a surrogate pair,
// an unpaired surrogate, texts whose count runs past a zero unit, and one that leaves ASCII after
// its first four units; aligned and packed.
TEST_F(ImageHelperTest, RecordTextsBecomeTheirUtf8Form) {
  // The entries of 257 and 258 units become DOS paths of 260 and 261 once the three units of the
  // drive prefix are put in front. The explicit counts 7 and 11 keep the zero unit inside the
  // text, where a plain literal would end. An unpaired surrogate is expected as U+FFFD, bytes EF
  // BF BD. The last UTF-8 literal is split so that its f is not read as part of the hex escape
  // before it.
  const struct {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"notepad.exe", "notepad.exe"},
      {std::u16string(257, u'd'), std::string(257, 'd')},
      {std::u16string(258, u'e'), std::string(258, 'e')},
      {std::u16string(512, u'a'), std::string(512, 'a')},
      {std::u16string(513, u'b'), std::string(513, 'b')},
      {u"\u00c4pfel\\\u65e5\u672c.exe", "\xc3\x84pfel\\\xe6\x97\xa5\xe6\x9c\xac.exe"},
      {u"x\U0001F600y", "x\xf0\x9f\x98\x80y"},
      {std::u16string(600, u'c') + u"\u00e9", std::string(600, 'c') + "\xc3\xa9"},
      {std::u16string(u"a\xd800z"), "a\xef\xbf\xbdz"},
      {std::u16string(u"abc\0def", 7), "abc"},
      {std::u16string(u"abcdefgh\0ij", 11), "abcdefgh"},
      {u"abcd\u00e9fghij", "abcd\xc3\xa9" "fghij"},
  };
  for (const auto& c : cases) {
    for (const bool packed : {false, true}) {
      ProcessStartFacts facts;
      facts.commandLine = c.text;
      facts.dosPath = u"C:\\" + c.text;
      facts.ntPath = u"\\Device\\HarddiskVolume3\\" + c.text;
      RecordBuilder builder = RecordBuilder::ProcessStart(facts);
      if (packed) builder.Packed();
      ASSERT_EQ(Create(builder.Build(), true), 0u);
      EXPECT_EQ(Text("cmdline"), c.utf8) << c.utf8.size() << (packed ? " packed" : "");
      EXPECT_EQ(Text("file.path"), "C:\\" + c.utf8) << c.utf8.size() << (packed ? " packed" : "");
      EXPECT_EQ(Text("file.ntpath"), "\\Device\\HarddiskVolume3\\" + c.utf8) << c.utf8.size();
      auto* image = Z::QueryInterface<Z::Image::IImage>(made_);
      // The kept text ends at the first zero unit. Where there is none, find gives npos and substr
      // returns the whole text.
      const std::u16string kept = c.text.substr(0, c.text.find(u'\0'));
      // These strings stay UTF-16, so the unpaired surrogate comes back as it was and not as
      // U+FFFD.
      EXPECT_EQ(std::u16string(image->GetFirstString()), u"C:\\" + kept);
      EXPECT_EQ(std::u16string(image->GetSecondString()), u"\\Device\\HarddiskVolume3\\" + kept);
      image->Release();
    }
  }
}

TEST_F(ImageHelperTest, TheEpochAsAStartTimeIsZeroMilliseconds) {
  ProcessStartFacts facts;
  facts.startTime = 116444736000000000;
  ASSERT_EQ(Start(facts), 0u);
  // 116444736000000000 / 10000 is exactly the 11644473600000 ms between the epochs, so nothing
  // wraps. A start time 10000 units lower would give 2^64 - 1.
  EXPECT_EQ(U64("start_time"), 0u);
  EXPECT_EQ(U64("start_time_ns"), 116444736000000000u);
}

struct VolumeTypeCase {
  uint32_t deviceType;
  // True takes the value out of the record, and deviceType then has no effect.
  bool deviceTypeMissing;
  bool hotPlug;
  uint32_t volumeType;  // 0: not written
};

// Device types 7, 8 and 9 give volume type 1, and the hot-plug bit turns 7 into 4. Types 51, 46
// and 36 keep 2, 8 and 16 even with the bit set. An unlisted type such as 99, or a missing one,
// leaves the property out unless the bit is set, which then gives 4 by itself.
TEST_F(ImageHelperTest, TheVolumeTypeFollowsTheDeviceTypeAndTheHotPlugBit) {
  const VolumeTypeCase cases[] = {
      {7, false, false, 1},  {8, false, false, 1}, {9, false, false, 1},   {7, false, true, 4},
      {2, false, false, 2},  {51, false, true, 2}, {31, false, false, 4},  {49, false, false, 4},
      {20, false, false, 8}, {46, false, true, 8}, {36, false, false, 16}, {36, false, true, 16},
      {99, false, false, 0}, {99, false, true, 4}, {0, true, false, 0},    {0, true, true, 4},
  };
  for (const VolumeTypeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "device " << c.deviceType << (c.deviceTypeMissing ? " missing" : "")
                                    << " hot-plug " << c.hotPlug);
    ProcessStartFacts facts;
    facts.deviceType = c.deviceType;
    // Bit 4 of the flags means hot-plug in a start record; a load record uses bit 3.
    facts.flags = c.hotPlug ? 0x10 : 0;
    RecordBuilder builder = RecordBuilder::ProcessStart(facts);
    // Value 9 of a start record is the device type. It is cleared after the builder has filled it
    // from the facts.
    if (c.deviceTypeMissing) builder.ValueAt(9, TypedValue::NotSet());
    ASSERT_EQ(Create(builder.Build(), true), 0u);
    EXPECT_EQ(Bool("volume.hotplug"), c.hotPlug);
    if (c.volumeType == 0) {
      EXPECT_FALSE(props_made_->Has("volume.type"));
    } else {
      EXPECT_EQ(U32("volume.type"), c.volumeType);
    }
  }
}

TEST_F(ImageHelperTest, TheVolumeGuidIsParsedFromTheRecordOrTheVolumeEntry) {
  // The bytes follow the text pair by pair. A Windows GUID structure would hold the first group
  // low byte first, as 67 45 23 01.
  const std::vector<uint8_t> textOrder = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // The GUID the volume table has for the volume it knows. It is both an expected result and, in
  // the loop, the mark of the case that relies on the table.
  const std::vector<uint8_t> entry(PropsServices::kGuidBytes, PropsServices::kGuidBytes + 16);
  // On a volume the table does not know, the process manager cannot fill in the GUID after the
  // helper, so what the helper wrote is what shows.
  struct Case {
    const char* what;
    std::optional<std::u16string> guidPath;  // nullopt: no value
    // In these records 2 is NTFS and 7 is some other file system.
    uint32_t fileSystem;
    std::vector<uint8_t> guid;  // empty: not written
  };
  const Case cases[] = {
      {"win32 form", u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", 2, textOrder},
      {"upper case", u"\\??\\Volume{01234567-89AB-CDEF-0123-456789ABCDEF}", 7, textOrder},
      {"35 characters", u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcde}\\", 2, {}},
      {"hyphen misplaced", u"\\\\?\\Volume{0123456-789ab-cdef-0123-456789abcdef}\\", 2, {}},
      {"present but empty", u"", 2, {}},
      {"missing on NTFS", std::nullopt, 2, entry},
      {"missing elsewhere", std::nullopt, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageLoadFacts facts;
    facts.fileSystem = c.fileSystem;
    // The comparison is by value: a new case that expects the table's bytes from its own record
    // would also keep the default path, and could then pass through the process manager's filling.
    if (c.guid != entry) facts.ntPath = u"\\Device\\HarddiskVolume7\\a.dll";
    RecordBuilder builder = RecordBuilder::ImageLoad(facts);
    // Value 12 of a load record is the GUID path. A value that is not set and a present empty text
    // are different inputs, so both have a case.
    builder.ValueAt(12, c.guidPath ? TypedValue::WString(*c.guidPath) : TypedValue::NotSet());
    ASSERT_EQ(Create(builder.Build(), false), 0u);
    EXPECT_EQ(Guid(), c.guid);
  }
}

TEST_F(ImageHelperTest, NtfsIdsMissingFromTheRecordAreReadFromTheFile) {
  ImageLoadFacts facts;
  facts.ntPath = u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe";
  // A zero file id counts as missing and sends the helper to the file itself.
  facts.fileId = 0;
  ASSERT_EQ(Load(facts), 0u);
  ASSERT_TRUE(Has(Z::Props::kTypeInt64, "file.ntfs_id"));
  uint64_t fileId = 0, usn = 0;
  // The expected numbers come from the helper's static reader, since the id and the USN depend on
  // the file and cannot be written down here.
  ASSERT_EQ(Z::QB::ImageHelper::ReadNtfsFileIdAndUsn(facts.ntPath.c_str(), &fileId, &usn), 0u);
  EXPECT_NE(fileId, 0u);
  EXPECT_EQ(I64("file.ntfs_id"), static_cast<int64_t>(fileId));
  EXPECT_EQ(I64("file.ntfs_usn"), static_cast<int64_t>(usn)) << "the file's USN replaces the record's";
  EXPECT_EQ(HandlesHeld(), 0u) << "the file is closed again";

  // Nothing can be read behind this path. The USN goes with the id: when the read fails, neither
  // property is written.
  facts.ntPath = u"\\Device\\HarddiskVolume3\\Windows\\gone.dll";
  ASSERT_EQ(Load(facts), 0u) << "an unreadable id does not fail the image";
  EXPECT_FALSE(props_made_->Has("file.ntfs_id"));
  EXPECT_FALSE(props_made_->Has("file.ntfs_usn"));
  EXPECT_EQ(Z::QB::ImageHelper::ReadNtfsFileIdAndUsn(facts.ntPath.c_str(), &fileId, &usn), 13u);

  // The id is non-zero again, so the missing property is due to file system 7 and not to a missing
  // id.
  facts.fileSystem = 7;
  facts.fileId = 0x99;
  ASSERT_EQ(Load(facts), 0u);
  EXPECT_FALSE(props_made_->Has("file.ntfs_id")) << "only NTFS volumes have NTFS ids";
}

TEST_F(ImageHelperTest, AMissingFileSystemComesFromTheVolumeTable) {
  // The table's answer for the volume. The expected 2 has to come from here, because the record's
  // own file system is set to zero below.
  designators_->fileSystem = 2;
  RecordBuilder builder = RecordBuilder::ProcessStart();
  // Value 10 of a start record is the file system, and a zero in it counts as missing.
  builder.ValueAt(10, TypedValue::UInt32(0));
  ASSERT_EQ(Create(builder.Build(), true), 0u);
  EXPECT_EQ(U32("volume.filesystem"), 2u);
  EXPECT_EQ(I64("volume.ntfs_journal_id"), static_cast<int64_t>(PropsServices::kJournalId));
  // The file system and the journal id both need the volume entry; a second look-up for either
  // would add an entry to this trail.
  EXPECT_EQ(designators_->trail.Entries(), Strings{"volume by nt"}) << "one look-up serves every step";
}

TEST_F(ImageHelperTest, AMissingDosPathIsMadeFromTheNtPath) {
  RecordBuilder builder = RecordBuilder::ProcessStart();
  // Value 13 of a start record is the DOS path. Without it the device prefix of the NT path is
  // mapped to C: and the rest is kept.
  builder.ValueAt(13, TypedValue::NotSet());
  ASSERT_EQ(Create(builder.Build(), true), 0u);
  EXPECT_EQ(Text("file.path"), "C:\\Windows\\notepad.exe");
  // The missing value is logged even though the path is then recovered.
  EXPECT_EQ(HelperErrors(),
            Strings{"Get val dospath scanid(77) ppid(4) ntpath(\\Device\\HarddiskVolume3\\Windows\\notepad.exe) "
                    "error(17)"});

  ImageLoadFacts facts;
  // The table does not know volume 7, so the conversion fails with 3. The path is still written,
  // as an empty text: an absent one would read "(none)".
  facts.ntPath = u"\\Device\\HarddiskVolume7\\a.dll";
  ASSERT_EQ(Load(facts), 0u);
  EXPECT_EQ(Text("file.path"), "");
  EXPECT_EQ(HelperErrors().back(), "GetDosPathFromNTPath ntpath(\\Device\\HarddiskVolume7\\a.dll) error(3)");
}

TEST_F(ImageHelperTest, OnlyAWholeSidBecomesTheUserSid) {
  struct Case {
    const char* what;
    std::vector<uint8_t> sid;
    const char* text;  // null: not written
  };
  // A SID is a revision byte, a count byte, six authority bytes and then four bytes for each
  // sub-authority, low byte first. The first case has count 2 and the 8 + 2 * 4 = 16 bytes that
  // needs; its last group 20 02 00 00 reads as 0x220 = 544. The fourth case also claims 2 but
  // holds 12 bytes, so no text is written.
  const Case cases[] = {
      {"user", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}, "S-1-5-32-544"},
      {"no sub-authority", {1, 0, 0, 0, 0, 0, 0, 1}, "S-1-1"},
      {"shorter than its header", {1, 0, 0, 0, 0, 0, 0}, nullptr},
      {"claims more than it holds", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0}, nullptr},
      {"revision 2", {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, nullptr},
      {"empty", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessStartFacts facts;
    facts.sid = c.sid;
    ASSERT_EQ(Start(facts), 0u);
    EXPECT_EQ(Text("user.sid"), c.text != nullptr ? c.text : "(none)");
  }
  // The length 8 + 16 * 4 = 72 fits the count and the revision is 1, so the count itself is what
  // is refused: a SID has at most 15 sub-authorities.
  std::vector<uint8_t> sixteen(8 + 64, 0);
  sixteen[0] = 1;
  sixteen[1] = 16;
  ProcessStartFacts facts;
  facts.sid = sixteen;
  ASSERT_EQ(Start(facts), 0u);
  EXPECT_EQ(Text("user.sid"), "(none)");
}

TEST_F(ImageHelperTest, TheProcessUidIsEveryByteInUpperCaseHex) {
  ProcessStartFacts facts;
  // Bytes below 16 check the leading zero: 10 has to come out as 0A and not as A.
  facts.puid = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(Start(facts), 0u);
  EXPECT_EQ(Text("puid"), "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(std::string(puid_.c_str()), "000102030405060708090A0B0C0D0E0F");

  // Three bytes give six characters, so the length follows the record and is not fixed at 16
  // bytes.
  facts.puid = {0xAB, 0xCD, 0xEF};
  ASSERT_EQ(Start(facts), 0u);
  EXPECT_EQ(Text("puid"), "ABCDEF") << "a length the driver does not use is still encoded whole";
  EXPECT_EQ(puid_.size(), 6u);
}

TEST_F(ImageHelperTest, AnImageLoadTakesItsFlagsAndTheLoadingProcesssPuid) {
  ASSERT_EQ(Start(), 0u);
  // Registers the started process, whose pid is 1000, with the process manager. The load below
  // names that pid and so receives this image's PUID as parent_puid.
  ASSERT_EQ(manager_->AddProcess(made_, true, static_cast<int64_t>(startTime_)), 0u);

  ImageLoadFacts facts;
  facts.pid = 1000;
  facts.flags = 0x8;
  facts.zone = 1;
  ASSERT_EQ(Load(facts), 0u);
  EXPECT_EQ(Text("parent_puid"), "101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(U32("parent_pid"), 1000u);
  EXPECT_TRUE(Bool("volume.hotplug")) << "bit 3 for a load";
  EXPECT_TRUE(Bool("file.zone_identifier")) << "bit 0 of value 16";
  EXPECT_EQ(U32("volume.type"), 4u);
  EXPECT_EQ(I64("scan_id"), 78);
  EXPECT_EQ(Text("file.path"), "C:\\Windows\\System32\\kernel32.dll");
  // Properties that a start writes and a load must leave out.
  for (const char* startOnly : {"flags", "pid", "start_time", "start_time_ns", "cmdline", "user.sid", "puid"}) {
    EXPECT_FALSE(props_made_->Has(startOnly)) << startOnly;
  }
  // Create passes both outputs for a load too, and the marker values survive: the helper does not
  // write them for a load.
  EXPECT_EQ(std::string(puid_.c_str()), "as given");
  EXPECT_EQ(startTime_, 12345u);
  EXPECT_EQ(LoggedStartingWith("LoadImageFilterCallback PID 1000 NTFSFileID ").size(), 1u);

  // No process was added under this pid, so the look-up finds nothing, yet the load still
  // succeeds.
  facts.pid = 1001;
  facts.flags = 0x10;
  ASSERT_EQ(Load(facts), 0u);
  EXPECT_FALSE(props_made_->Has("parent_puid")) << "an unknown loading process";
  EXPECT_FALSE(Bool("volume.hotplug")) << "bit 4 means nothing for a load";
}

TEST_F(ImageHelperTest, FailuresLeaveNoImage) {
  // A made-up non-null pointer, there to show whether the helper overwrites the output. It must
  // not be dereferenced or released.
  Z::IObject* image = reinterpret_cast<Z::IObject*>(1);
  const BuiltRecord record = RecordBuilder::ProcessStart().Build();
  Z::QB::Operation operation(record.Record(), record.Size());
  uint64_t time = 0;
  // A start has to hand back both the PUID and the start time, so a null pointer for either is
  // refused with 16.
  EXPECT_EQ(helper_.CreateImage(&operation, &image, true, nullptr, &time), 16u);
  EXPECT_EQ(helper_.CreateImage(&operation, &image, true, &puid_, nullptr), 16u);
  // The same start record goes in as a load: the bool argument decides whether the outputs are
  // required, not the kind of record.
  EXPECT_EQ(helper_.CreateImage(&operation, &image, false, nullptr, nullptr), 0u) << "a load needs neither";
  ASSERT_NE(image, nullptr);
  image->Release();

  // The helper was initialised in SetUp with the factory present, so the failure below shows that
  // the factory is needed again at creation time.
  ASSERT_EQ(objects_->RemoveObject(Z::SDK::GlobalObjectFactory::kClassId), 0u);
  // The pointer is made non-null again, so that the null check after the call proves the helper
  // cleared it.
  image = reinterpret_cast<Z::IObject*>(1);
  EXPECT_EQ(helper_.CreateImage(&operation, &image, true, &puid_, &time), 23u);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(HelperErrors().back(), "Failed to create object : Z.Image.Image\n");
}

TEST_F(ImageHelperTest, InitNamesTheFirstMissingInterface) {
  struct Case {
    // Class ids to leave out of the object manager that the helper is initialised with.
    std::vector<const char*> removed;
    const char* missing;
  };
  // The third case leaves out both the time service and the process manager. The error names the
  // time service, which shows that it is looked up before the manager.
  const Case cases[] = {
      {{PropsServices::Designators::kClassId}, "Z.Paths.IVolumeDesignators"},
      {{Z::Util::Time::kClassId}, "Z.Util.Itime"},
      {{Z::Process::Manager::kClassId, Z::Util::Time::kClassId}, "Z.Util.Itime"},
      {{Z::Process::Manager::kClassId}, "Z.Process.IManager"},
  };
  for (const Case& c : cases) {
    // A second object manager receives the fixture's services without the removed ones, so the
    // fixture's own set stays whole for TearDown.
    Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
    for (const char* name : {PropsServices::Designators::kClassId, Z::Util::Time::kClassId,
                             Z::Process::Manager::kClassId}) {
      bool removed = false;
      for (const char* r : c.removed) removed |= std::strcmp(r, name) == 0;
      if (removed) continue;
      Z::IObject* object = objects_->GetObject(name);
      ASSERT_EQ(objects->AddObject(object), 0u);
      // GetObject gave the test a reference, which goes back once the new object manager has the
      // object.
      object->Release();
    }
    Z::QB::ImageHelper helper;
    EXPECT_EQ(helper.Init(objects), 23u);
    EXPECT_FALSE(helper.IsInitialised());
    EXPECT_EQ(HelperErrors().back(), std::string("Failed to get interface '") + c.missing + "'");
    // Uninit may follow a failed Init and still returns 0.
    EXPECT_EQ(helper.Uninit(), 0u);
    Z::IObject* image = nullptr;
    const BuiltRecord record = RecordBuilder::ImageLoad().Build();
    Z::QB::Operation operation(record.Record(), record.Size());
    // Without a successful Init, CreateImage answers 18 even for a well-formed load record.
    EXPECT_EQ(helper.CreateImage(&operation, &image, false, nullptr, nullptr), 18u);
    // The fixture's object manager still has these services registered, so emptying this one does
    // not end them for the next case.
    objects->RemoveAll();
    objects->Release();
  }
}

}  // namespace
