// The version provider: its switch, the driver's reply and its bounds, the resource of the
// mapped file with its translation fall-backs, and the all-or-nothing store of thirteen facts.
#include <gtest/gtest.h>

#include "providers/Version.h"
#include "tests/providers/RoutedFixture.h"
#include "tests/support/PEBuilder.h"

namespace RoutedTests {
namespace {

using Z::Props::kTypeString;
using Z::Props::kTypeUInt16;
using Z::PropsProvider::Version;

// The fixture writes this library as "Tools/lib.dll", and the provider is asked for it by the full
// Windows path, which its log lines repeat.
constexpr char kLib[] = "C:\\Tools\\lib.dll";
// With the three strings below these make the eleven facts the provider looks for before it
// decides whether to read again. The joined texts "version.file" and "version.product" bring the
// stored total to thirteen.
constexpr const char* kNumbers[] = {"version.file_major",    "version.file_minor",    "version.file_revision",
                                    "version.file_build",    "version.product_major", "version.product_minor",
                                    "version.product_revision", "version.product_build"};
constexpr const char* kStrings[] = {"version.description", "version.product_name", "version.publisher"};

// The string is built from a range, so the zero bytes inside the image survive; building it from a
// bare pointer would stop at the first one.
std::string File(const TestSupport::VersionLayout& version) {
  const TestSupport::PEImage image = TestSupport::BuildVersionedPE(version);
  return std::string(image.bytes.begin(), image.bytes.end());
}

// Each double word packs two numbers, high half first: 0x00030004 is build 3 and revision 4. A
// translation has the language in its low half and the code page in its high half, so 0x04B00409
// names the table "040904B0", where the language comes first. The defaults therefore agree with
// each other, and a test breaks the match by passing another pair.
TestSupport::VersionLayout Versioned(std::u16string table = u"040904B0", std::vector<uint32_t> translations = {0x04B00409}) {
  TestSupport::VersionLayout version;
  version.fileHigh = 0x00010002;
  version.fileLow = 0x00030004;
  version.productHigh = 0x00050006;
  version.productLow = 0x00070008;
  version.translations = std::move(translations);
  version.tables.push_back({std::move(table),
                         {{u"FileDescription", u"Library \u00e9"}, {u"ProductName", u"Tools"}, {u"CompanyName", u"Maker"}}});
  return version;
}

// The offset counts bytes while the text counts 16-bit units, hence the doubling. No terminator is
// written, so the bytes after the text must already be zero, and the caller must leave enough
// room.
void PutText(std::vector<uint8_t>& reply, size_t at, const std::u16string& text) {
  std::memcpy(reply.data() + at, text.data(), text.size() * 2);
}

// A driver reply: the version byte, the four double words, the name lengths, the three texts.
std::vector<uint8_t> Reply(uint8_t version, const std::u16string& product, const std::u16string& company,
                           const std::u16string& description) {
  // Zero filling supplies the terminators: the two bytes skipped after each text stay zero.
  std::vector<uint8_t> reply(8192, 0);
  reply[0] = version;
  TestSupport::Put32(reply, 8, 0x000A000B);   // major 10, minor 11
  TestSupport::Put32(reply, 12, 0x000C000D);  // build 12, revision 13
  // These halves read as product 20.21 and 22.23, apart from every number in the file's own
  // resource.
  TestSupport::Put32(reply, 16, 0x00140015);
  TestSupport::Put32(reply, 20, 0x00160017);
  // Lengths are in bytes and leave the terminator out: "Prod" gives 8.
  TestSupport::Put16(reply, 24, static_cast<uint16_t>(product.size() * 2));
  TestSupport::Put16(reply, 26, static_cast<uint16_t>(company.size() * 2));
  PutText(reply, 32, product);
  // Each text starts two bytes after the end of the one before. With "Prod" and "Company" the
  // product is at 32, the company at 32 + 8 + 2 = 42 and the description at 42 + 14 + 2 = 58.
  PutText(reply, 32 + product.size() * 2 + 2, company);
  PutText(reply, 32 + product.size() * 2 + 2 + company.size() * 2 + 2, description);
  return reply;
}

class VersionTest : public RoutedFixture<Version> {
 protected:
  void SetUp() override {
    RoutedFixture::SetUp();
    c_.Write("Tools/lib.dll", File(Versioned()));
    c_.Write("Tools/readme.txt", "plain text, no image");
  }
  // The flags are spliced into the JSON as a bare number: 1 selects the driver, 2 the resource, 3
  // the driver with the resource behind it, and 0 neither. A failed ASSERT here leaves only this
  // helper, so the calling test still goes on.
  void TurnOn(const char* flags = "3") {
    ASSERT_EQ(Connect(true, true), 0u);
    ASSERT_EQ(Configure(std::string("{\"status\":1,\"flags\":") + flags + "}"), 0u);
  }
  // The default 0xDEAD keeps an absent number apart from a stored zero.
  uint16_t U16(const char* name) const { return props_->GetUInt16(name, nullptr, 0xDEAD); }
  // Looks at the eight numbers, one joined text and one string, so a store that stopped halfway
  // through the numbers shows as well.
  bool StoredNothing() const {
    for (const char* name : kNumbers) {
      if (props_->Has(name)) return false;
    }
    return !props_->Has("version.file") && !props_->Has("version.description");
  }
  // Holds what the default layout of Versioned must yield. The driver replies carry other numbers
  // and names, so passing here also proves which source answered.
  void ExpectResourceFacts() {
    EXPECT_EQ(U16("version.file_major"), 1u);
    EXPECT_EQ(U16("version.file_minor"), 2u);
    EXPECT_EQ(U16("version.file_build"), 3u);
    EXPECT_EQ(U16("version.file_revision"), 4u);
    EXPECT_EQ(Text("version.file"), "1.2.3.4") << "build before revision";
    EXPECT_EQ(Text("version.product"), "5.6.7.8");
    // The single UTF-16 unit 00E9 becomes the two UTF-8 bytes C3 A9, which a plain narrowing copy
    // would not give.
    EXPECT_EQ(Text("version.description"), "Library \xC3\xA9");
    EXPECT_EQ(Text("version.product_name"), "Tools");
    EXPECT_EQ(Text("version.publisher"), "Maker");
  }
};

// The driver is connected but Configure is never called, so the result shows the provider's own
// default: success, a log line and no driver request.
TEST_F(VersionTest, OffByDefaultNothingIsStored) {
  ASSERT_EQ(Connect(true, true), 0u);
  EXPECT_EQ(Get(kLib), 0u);
  EXPECT_TRUE(StoredNothing());
  EXPECT_TRUE(Logged("GetPropInfo do not retrieve version.* C:\\Tools\\lib.dll"));
  EXPECT_TRUE(driver_->Requests().empty());
}

// Flag 2 leaves the driver out although it is connected. Besides the values, each fact must have
// the right type and carry flag 1.
TEST_F(VersionTest, UserModeReadsTheResourceAndStoresAllThirteenFlagged) {
  TurnOn("2");
  ASSERT_EQ(Get(kLib), 0u);
  ExpectResourceFacts();
  for (const char* name : kNumbers) {
    EXPECT_TRUE(Has(kTypeUInt16, name)) << name;
    EXPECT_EQ(Flag(name), 1u) << name;
  }
  for (const char* name : {"version.file", "version.product", "version.description", "version.product_name",
                           "version.publisher"}) {
    EXPECT_TRUE(Has(kTypeString, name)) << name;
    EXPECT_EQ(Flag(name), 1u) << name;
  }
  EXPECT_TRUE(Logged("C:\\Tools\\lib.dll : VERSION PROPS : "));
}

// The image names a translation for which it has no table, so a reader that looked up only the
// named table would find the numbers but none of the strings.
TEST_F(VersionTest, StringsUnderAnotherTableThanTheTranslationAreFoundByTheFallBacks) {
  // German, code page 1252 named; the strings only under US English, Unicode.
  c_.Write("Tools/lib.dll", File(Versioned(u"040904B0", {0x04E40407})));
  TurnOn("2");
  ASSERT_EQ(Get(kLib), 0u);
  ExpectResourceFacts();
}

// The preset values differ from the file's, so they show whether a read took place. With all
// eleven present nothing is written, not even the missing joined texts.
TEST_F(VersionTest, AFullCollectionIsLeftAndAPartialOneCompleted) {
  TurnOn("2");
  for (const char* name : kNumbers) ASSERT_EQ(props_->SetUInt16(name, 9), 0u);
  for (const char* name : kStrings) ASSERT_EQ(props_->SetString(name, "kept"), 0u);
  EXPECT_EQ(Get(kLib), 0u);
  EXPECT_EQ(Text("version.file"), "<absent>") << "the two texts are not among the checked ones";
  EXPECT_EQ(U16("version.file_major"), 9u);

  // One missing fact is enough for a full read. The values 9 and "kept" are then overwritten too,
  // rather than just the gap being filled.
  ASSERT_EQ(props_->Remove("version.file_revision"), 0u);
  EXPECT_EQ(Get(kLib), 0u);
  ExpectResourceFacts();
}

TEST_F(VersionTest, TheDriverCommandAnswersByScanId) {
  TurnOn();
  // The reply differs from lib.dll in every fact, so the expectations below fail if the resource
  // is read instead.
  driver_->Answer(161, Reply(1, u"Prod", u"Company", u"Desc"));
  ASSERT_EQ(props_->SetInt64("scan_id", kScanId), 0u);
  ASSERT_EQ(Get(kLib), 0u);
  EXPECT_EQ(U16("version.file_major"), 10u);
  EXPECT_EQ(U16("version.file_minor"), 11u);
  EXPECT_EQ(U16("version.file_build"), 12u);
  EXPECT_EQ(U16("version.file_revision"), 13u);
  EXPECT_EQ(Text("version.file"), "10.11.12.13");
  EXPECT_EQ(Text("version.product"), "20.21.22.23");
  EXPECT_EQ(Text("version.product_name"), "Prod");
  EXPECT_EQ(Text("version.publisher"), "Company");
  EXPECT_EQ(Text("version.description"), "Desc");
  const auto requests = driver_->Requests();
  // One request must do. The reply buffer of 8192 bytes is the size that Reply builds.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, 161u);
  EXPECT_EQ(requests[0].in.size(), 40u);
  EXPECT_EQ(requests[0].outSize, 8192u);
}

// The driver first fails with status 20, then succeeds with a reply whose version byte is 0
// instead of 1. In both cases Get still returns 0, because the resource supplies the facts.
TEST_F(VersionTest, DriverFailuresFallThroughToTheResource) {
  struct Case {
    std::vector<uint8_t> reply;
    uint32_t status;
    const char* line;
  };
  const Case cases[] = {
      {{}, 20, "FILTER_COMMAND_GET_FILE_VERSION error(20) scanid(72623859790382856) path(C:\\Tools\\lib.dll)"},
      {Reply(0, u"Prod", u"Company", u"Desc"), 0,
       "GetPEFileInfoFromDriver scanid(72623859790382856) version(0) expected(1) path(C:\\Tools\\lib.dll)"},
  };
  TurnOn();
  for (const Case& c : cases) {
    // Facts left from the first case would count as a full collection and keep the second from
    // reading at all, so each case starts anew and sets its scan id again.
    NewImage();
    driver_->Answer(161, c.reply, c.status);
    ASSERT_EQ(props_->SetInt64("scan_id", kScanId), 0u);
    EXPECT_EQ(Get(kLib), 0u) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
    ExpectResourceFacts();
  }
}

// No "scan_id" is set here, so the command by id cannot be used. The file control is tried in its
// place, fails in this setup, and the resource answers last.
TEST_F(VersionTest, WithoutAScanIdTheFileControlIsTriedThenTheResource) {
  TurnOn();
  ASSERT_EQ(Get(kLib), 0u);
  EXPECT_TRUE(Logged("KM invalid ScanId, try SX_FSCTL_QUERY_FILE_INFO_INPUT_FILEVERSION"));
  EXPECT_TRUE(Logged("SX_FSCTL_QUERY_FILE_INFO_INPUT_FILEVERSION error("));
  ExpectResourceFacts();
}

TEST_F(VersionTest, FailuresStoreNothing) {
  struct Case {
    const char* flags;
    const char* path;
    bool nonImage;
    uint32_t result;
  };
  // With both sources on, the result is that of the last one tried: 16 from the reader replaces 19
  // from the driver. With the driver alone its 19 comes through, and with neither source the
  // answer is 18.
  const Case cases[] = {
      {"0", kLib, false, 18},
      {"3", "C:\\Tools\\readme.txt", true, 16},  // the driver refuses it (19), the reader finds nothing
      {"2", "C:\\Tools\\readme.txt", false, 16},
      {"2", "C:\\Tools\\missing.dll", false, 16},
      {"1", "C:\\Tools\\readme.txt", true, 19},
  };
  TurnOn();
  for (const Case& c : cases) {
    ASSERT_EQ(Configure(std::string("{\"status\":1,\"flags\":") + c.flags + "}"), 0u);
    NewImage();
    // A "file.type" of 0 makes the driver route refuse the file before the reader gets its turn.
    if (c.nonImage) {
      ASSERT_EQ(props_->SetUInt32("file.type", 0), 0u);
    }
    EXPECT_EQ(Get(c.path), c.result) << c.flags << " " << c.path;
    EXPECT_TRUE(StoredNothing()) << c.flags << " " << c.path;
  }
}

// Calls the parser directly, so that lengths and sizes can disagree in ways the fixture's driver
// replies do not.
TEST(VersionReply, StringsStayInsideTheReply) {
  struct Case {
    const char* what;
    size_t size;
    uint16_t productLength, companyLength;
    std::u16string product, company, description;
  };
  // Lengths are in bytes, so 4 and 2 put "Pr" at 32, "C" at 38 and the description at 42. In the
  // last case the reply ends at 40, right after "C" and before its terminator, so the company is
  // still read while the description lies outside.
  const Case cases[] = {
      {"as laid out", 8192, 4, 2, u"Pr", u"C", u"D"},
      {"empty names", 8192, 0, 0, u"", u"", u""},
      {"lengths past the end", 8192, 0xFFFF, 0xFFFF, u"", u"", u""},
      {"a text cut by the end", 40, 4, 2, u"Pr", u"C", u""},
  };
  for (const Case& c : cases) {
    // The buffer keeps its full size in each case and only the size passed on shrinks. In the cut
    // case "D" is therefore really present at 42, and a parser that ignored the size would return
    // it.
    std::vector<uint8_t> reply(8192, 0);
    reply[0] = 1;
    TestSupport::Put16(reply, 24, c.productLength);
    TestSupport::Put16(reply, 26, c.companyLength);
    if (c.productLength == 4) {
      PutText(reply, 32, u"Pr");
      PutText(reply, 38, u"C");
      PutText(reply, 42, u"D");
    } else if (c.productLength == 0xFFFF) {
      std::fill(reply.begin() + 32, reply.end(), 0x41);  // no terminator anywhere
    }
    Version::VersionInfo info;
    uint8_t version = 0;
    ASSERT_TRUE(Z::PropsProvider::Detail::ParseVersionReply(reply.data(), c.size, info, version)) << c.what;
    if (c.productLength == 0xFFFF) {
      // The product runs from 32 to the end, 8160 bytes or 4080 units. Adding the length 0xFFFF
      // puts the next text far past the end, so the other two come out empty.
      EXPECT_EQ(info.productName.size(), (8192 - 32) / 2) << "read up to the end, not past it";
      EXPECT_TRUE(info.companyName.empty());
      EXPECT_TRUE(info.fileDescription.empty());
      continue;
    }
    EXPECT_EQ(std::u16string(info.productName), c.product) << c.what;
    EXPECT_EQ(std::u16string(info.companyName), c.company) << c.what;
    EXPECT_EQ(std::u16string(info.fileDescription), c.description) << c.what;
  }
  Version::VersionInfo info;
  uint8_t version = 0;
  // Only the first byte is set. At 32 bytes the header is complete, so the version 2 is refused
  // but still handed back for the caller's log line; at 8 bytes the parse fails on size.
  const uint8_t two[32] = {2};
  EXPECT_FALSE(Z::PropsProvider::Detail::ParseVersionReply(two, sizeof two, info, version));
  EXPECT_EQ(version, 2u);
  EXPECT_FALSE(Z::PropsProvider::Detail::ParseVersionReply(two, 8, info, version)) << "shorter than the header";
}

}  // namespace
}  // namespace RoutedTests
