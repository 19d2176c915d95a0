/*
 * Feeds built and damaged PE images to GetPEImageKind and GetVersionStrings and checks the value,
 * status and message. Images come from Image, which sets just the header fields under test, or
 * from the shared builders, which also report the offsets that the damage is aimed at. For version
 * data the path runs through the resource directories to the version block, its translation list
 * and the string tables. Status 12 marks reads that would leave the data and broken blocks inside
 * it; 23 marks data that is missing or rejected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cx/FSHelper.h"
#include "platform/Heap.h"
#include "platform/HeapFaults.h"
#include "tests/support/ErrorOutcome.h"
#include "tests/support/PEBuilder.h"

namespace Z::Util {
namespace {

using TestSupport::BuildPE;
using TestSupport::BuildVersionedPE;
using TestSupport::Of;
using TestSupport::Outcome;
using TestSupport::PEImage;
using TestSupport::PELayout;
using TestSupport::Put16;
using TestSupport::Put32;
using TestSupport::StringTable;
using TestSupport::VersionLayout;

const char16_t kPath[] = u"C:\\App\\app.dll";
// The tests append the NTSTATUS to this as a signed decimal, so 0xC0000089 shows up as
// -1073741687.
const std::string kResourceMessage = "LdrResSearchResource failed on C:\\App\\app.dll (\\) with error ";

std::u16string Text(const Z::WString& s) { return std::u16string(s.begin(), s.end()); }

// --- Image kinds ---

// An MZ image of `size` bytes whose header offset is `offset`, with a PE header there when
// `pe` and room for it.
std::vector<uint8_t> Image(size_t size, uint32_t offset, bool pe, uint16_t characteristics = 0) {
  // Each field below is written only when it fits, so a short size gives a cut header and not a
  // write past the vector.
  std::vector<uint8_t> b(size, 0);
  if (size >= 2) b[0] = 'M', b[1] = 'Z';
  // The header offset fills bytes 60 to 63, the end of the 64-byte DOS header.
  if (size >= 64) std::memcpy(b.data() + 60, &offset, 4);
  // The sum is taken in 64 bits: in 32 bits, 0xFFFFFFFE + 4 would wrap to 2 and pass the test.
  if (pe && uint64_t{offset} + 4 <= size) Put32(b, offset, 0x00004550);
  // The 4-byte signature and 20-byte file header end at 24; the characteristics are the last two
  // bytes of it, at 4 + 18 = 22.
  if (pe && uint64_t{offset} + 24 <= size) Put16(b, offset + 22, characteristics);
  return b;
}

TEST(GetPEImageKind, KindsInTheirOrderAndReadsOnlyInsideTheSize) {
  const FSHelper& fs = FSHelper::Get();
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint32_t kind;
    uint32_t status;
  };
  std::vector<uint8_t> notMz = Image(128, 64, true, 0x2000);
  notMz[0] = 'Z';
  // With the header at 128, the signature ends at 132 and the file header at 152, so 132 and 150
  // bytes are cut after a valid signature and 152 is just enough. The characteristics are tested
  // in the order 0x2000 for a DLL, 0x1000 for a system file, 0x0002 for an executable: 0x3002 has
  // all three and counts as a DLL. Files that are simply not PE give status 0, not an error.
  const Case cases[] = {
      {"63 bytes", Image(63, 0, false), FSHelper::kImageNone, 0},
      {"no MZ", notMz, FSHelper::kImageNone, 0},
      {"offset past the end", Image(64, 1000, false), FSHelper::kImageNone, 12},
      {"offset near 2^32", Image(64, 0xFFFFFFFE, false), FSHelper::kImageNone, 12},
      {"signature in the last four bytes", Image(132, 128, true), FSHelper::kImageOther, 12},
      {"file header cut", Image(150, 128, true), FSHelper::kImageOther, 12},
      {"MZ without PE", Image(256, 128, false), FSHelper::kImageOther, 0},
      {"DLL", Image(256, 128, true, 0x2000), FSHelper::kImageDll, 0},
      {"DLL before executable", Image(256, 128, true, 0x2002), FSHelper::kImageDll, 0},
      {"DLL before system", Image(256, 128, true, 0x3002), FSHelper::kImageDll, 0},
      {"system before executable", Image(256, 128, true, 0x1002), FSHelper::kImageSystem, 0},
      {"executable", Image(256, 128, true, 0x0102), FSHelper::kImageExecutable, 0},
      {"none of the bits", Image(256, 128, true, 0x0100), FSHelper::kImageOther, 0},
      {"header ending exactly at the size", Image(152, 128, true, 0x0002), FSHelper::kImageExecutable, 0},
  };
  for (const Case& c : cases) {
    // 99 is no valid kind, so the check also proves that the call sets the kind when it fails.
    uint32_t kind = 99;
    const ErrorResult result = fs.GetPEImageKind(c.image.data(), c.image.size(), kind);
    EXPECT_EQ(Of(result), (Outcome{c.status, c.status ? "Failed to read" : ""})) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
  }
  uint32_t kind = 99;
  EXPECT_TRUE(fs.GetPEImageKind(nullptr, 0, kind).IsOk());
  EXPECT_EQ(kind, 0u);
  // A built image reads the same as the hand-made ones.
  const PEImage dll = BuildPE(PELayout{});
  EXPECT_TRUE(fs.GetPEImageKind(dll.data(), dll.size(), kind).IsOk());
  EXPECT_EQ(kind, FSHelper::kImageDll);
}

TEST(GetPEImageKind, WithoutMemoryForTheMessageTheStatusStandsAlone) {
  // Message blocks come from the process heap, so this makes the "Failed to read" text impossible
  // to store.
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Platform::GetProcessHeap(); });
  const std::vector<uint8_t> image = Image(64, 1000, false);
  uint32_t kind = 0;
  const ErrorResult result = FSHelper::Get().GetPEImageKind(image.data(), image.size(), kind);
  Platform::HeapFaults::Reset();
  // 24 is status 12 doubled, the form of the word that has no text.
  EXPECT_EQ(result.Word(), 24u);
}

// --- Version strings ---

class GetVersionStrings : public ::testing::Test {
 protected:
  ErrorResult Read(const PEImage& image) { return fs.GetVersionStrings(kPath, image.data(), image.size(), record); }
  ErrorResult Read(const std::vector<uint8_t>& bytes) {
    return fs.GetVersionStrings(kPath, bytes.data(), bytes.size(), record);
  }

  static StringTable Table(std::u16string name, std::u16string product, std::u16string company = u"",
                           std::u16string description = u"") {
    // Empty arguments leave the string out of the table altogether, so a lookup meets a missing
    // entry and not an empty value.
    StringTable t{std::move(name), {}};
    if (!product.empty()) t.strings.push_back({u"ProductName", product});
    if (!company.empty()) t.strings.push_back({u"CompanyName", company});
    if (!description.empty()) t.strings.push_back({u"FileDescription", description});
    return t;
  }

  const FSHelper& fs = FSHelper::Get();
  FSHelper::VersionRecord record;
};

TEST_F(GetVersionStrings, NumbersAndStringsOfTheFirstTranslation) {
  VersionLayout fixture;
  fixture.fileHigh = 0x000A0014;     // 10.20
  fixture.fileLow = 0x00040003;      // build 4, revision 3
  // The high half of the low word is the build and the low half the revision, so 0xFFFF0001 gives
  // build 65535 and revision 1; the build must be read as unsigned.
  fixture.productHigh = 0x00050006;
  fixture.productLow = 0xFFFF0001;
  // The low half of a translation is the language and the high half the code page, so 0x04E40407
  // looks for table 040704E4.
  fixture.translations = {0x04E40407, 0x04B00409};
  // The table for the second translation stands first, so taking tables in file order would return
  // "Wrong". The lower-case e in 040704e4 makes sure that names match whatever their case.
  fixture.tables = {Table(u"040904B0", u"Wrong"), Table(u"040704e4", u"Produkt", u"Firma", u"Beschreibung")};
  // The 32-bit and 64-bit optional headers differ in length, which moves the data directories, so
  // both layouts are read.
  for (bool pe32Plus : {true, false}) {
    PELayout pe;
    pe.pe32Plus = pe32Plus;
    ASSERT_TRUE(Read(BuildVersionedPE(fixture, pe)).IsOk());
    EXPECT_EQ(record.fileMajor, 10);
    EXPECT_EQ(record.fileMinor, 20);
    EXPECT_EQ(record.fileRevision, 3);
    EXPECT_EQ(record.fileBuild, 4);
    EXPECT_EQ(record.productMajor, 5);
    EXPECT_EQ(record.productMinor, 6);
    EXPECT_EQ(record.productRevision, 1);
    EXPECT_EQ(record.productBuild, 0xFFFF);
    EXPECT_EQ(Text(record.productName), u"Produkt");
    EXPECT_EQ(Text(record.companyName), u"Firma");
    EXPECT_EQ(Text(record.fileDescription), u"Beschreibung");
  }
}

TEST_F(GetVersionStrings, EachStringFallsBackThroughTheLanguagesAndCodePages) {
  // The first translation names no table; the fallbacks are, in order: UI language 0409 with
  // the ANSI code page 04E4, UI language with the first code page (03A4 here), then 0409 with
  // 04B0, 04E4 and 01B5.
  struct Case {
    const char* step;
    std::vector<StringTable> tables;
    const char16_t* product;
  };
  // Translation 0x03A40411 asks for table 041103A4 first. Each case drops the tables of the
  // earlier steps and lists a later choice before the expected one where it can, so the order of
  // search decides and not the order in the file. A neutral table such as 000004B0 is not among
  // the fallbacks, so the last case finds nothing and still succeeds.
  const Case cases[] = {
      {"first translation", {Table(u"040904E4", u"ansi"), Table(u"041103A4", u"first")}, u"first"},
      {"UI language and ANSI code page", {Table(u"040903A4", u"ui"), Table(u"040904E4", u"ansi")}, u"ansi"},
      {"UI language and first code page", {Table(u"040904B0", u"unicode"), Table(u"040903A4", u"ui")}, u"ui"},
      {"0409 and 1200", {Table(u"040901B5", u"oem"), Table(u"040904B0", u"unicode")}, u"unicode"},
      {"0409 and 437", {Table(u"040901B5", u"oem"), Table(u"000004B0", u"neutral")}, u"oem"},
      {"none", {Table(u"000004B0", u"neutral"), Table(u"04090000", u"no page")}, u""},
  };
  for (const Case& c : cases) {
    VersionLayout fixture;
    fixture.translations = {0x03A40411};
    fixture.tables = c.tables;
    EXPECT_TRUE(Read(BuildVersionedPE(fixture)).IsOk()) << c.step;
    EXPECT_EQ(Text(record.productName), c.product) << c.step;
  }

  // Each string searches on its own: the company is only in a later table.
  VersionLayout fixture;
  fixture.translations = {0x04B00409};
  // The company is found only at 040901B5, the last fallback, while the product stops at the first
  // table; "Other" must therefore not appear.
  fixture.tables = {Table(u"040904B0", u"Product", u"", u"Description"), Table(u"040901B5", u"Other", u"Company")};
  ASSERT_TRUE(Read(BuildVersionedPE(fixture)).IsOk());
  EXPECT_EQ(Text(record.productName), u"Product");
  EXPECT_EQ(Text(record.companyName), u"Company");
  EXPECT_EQ(Text(record.fileDescription), u"Description");
}

TEST_F(GetVersionStrings, NoTranslationMeansNumbersOnly) {
  VersionLayout fixture;
  fixture.translations = {};
  fixture.tables = {Table(u"040904B0", u"Product")};
  // The record is reused between reads, so a string that is not found has to be cleared and not
  // left from the last image.
  record.productName = u"stale";
  ASSERT_TRUE(Read(BuildVersionedPE(fixture)).IsOk());
  EXPECT_EQ(record.fileMajor, 1);
  EXPECT_TRUE(record.productName.empty());
}

TEST_F(GetVersionStrings, ResourcesThatAreMissingOrMalformed) {
  VersionLayout fixture;
  fixture.tables = {Table(u"040904B0", u"Product")};
  const std::vector<uint8_t> good = TestSupport::VersionResource(fixture);

  PELayout noResources;
  PELayout icon;
  // The resource data is valid but filed under type 3, so the search has to fail at the type
  // level.
  icon.resourceType = 3;
  icon.resource = good;
  // The fixed part of the version block ends at 92, where the first child starts; 91 bytes is one
  // too few.
  std::vector<uint8_t> tooShort(good.begin(), good.begin() + 91);
  std::vector<uint8_t> longer = good;
  // The first 16 bits of the block hold its own length, here set one byte beyond the real data.
  Put16(longer, 0, static_cast<uint16_t>(good.size() + 1));
  std::vector<uint8_t> badSignature = good;
  // Byte 40 starts the fixed info: 6 header bytes and a 32-byte key make 38, padded to a multiple
  // of four. Flipping one bit spoils its signature.
  badSignature[40] ^= 1;
  // Without VarFileInfo the translation cannot be found.
  TestSupport::VersionNode tree = TestSupport::VersionTree(fixture);
  tree.children.pop_back();
  const std::vector<uint8_t> noVarFileInfo = tree.Serialize();

  struct Case {
    const char* what;
    PEImage image;
    Outcome outcome;
  };
  auto with = [](std::vector<uint8_t> resource) {
    PELayout pe;
    pe.resource = std::move(resource);
    return BuildPE(pe);
  };
  const Case cases[] = {
      {"no resource directory", BuildPE(noResources), {23, kResourceMessage + "-1073741687"}},
      {"no version resource", BuildPE(icon), {23, kResourceMessage + "-1073741686"}},
      {"91 bytes", with(tooShort), {23, kResourceMessage + "-1073741811"}},
      {"length past the resource", with(longer), {23, kResourceMessage + "-1073741811"}},
      {"bad signature", with(badSignature), {23, kResourceMessage + "-1073741811"}},
      {"no VarFileInfo",
       with(noVarFileInfo),
       {23, "VerQueryValueW failed on C:\\App\\app.dll (\\VarFileInfo\\Translation) with error 1813"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Of(Read(c.image)), c.outcome) << c.what;

  // 200 zero bytes have no MZ mark, which gives a status of its own, 0xC000012F in signed decimal.
  std::vector<uint8_t> notAnImage(200, 0);
  EXPECT_EQ(Of(Read(notAnImage)), (Outcome{23, kResourceMessage + "-1073741521"}));
}

TEST_F(GetVersionStrings, HostileImagesGiveErrorsNeverReadsOutsideThem) {
  VersionLayout fixture;
  fixture.tables = {Table(u"040904B0", u"Product", u"Company", u"Description")};
  const PEImage image = BuildVersionedPE(fixture);
  const std::string fault = kResourceMessage + "-1073741819";
  // Works on a copy, so each case has exactly one damaged field. The flag chooses between a 32-bit
  // and a 16-bit write to match the field's width.
  auto patched = [&](size_t at, uint32_t value, bool wide = true) {
    PEImage copy = image;
    if (wide) {
      Put32(copy.bytes, at, value);
    } else {
      Put16(copy.bytes, at, static_cast<uint16_t>(value));
    }
    return copy;
  };
  // The file header follows the 4-byte signature; in it, offset 2 holds the section count and
  // offset 16 the size of the optional header, which decides where the section table starts.
  const size_t fileHeader = image.peHeader + 4;
  struct Case {
    const char* what;
    PEImage image;
    Outcome outcome;
  };
  // A resource directory has a 16-byte header with its entry counts at 12 and 14, then 8-byte
  // entries. Offset 20 is thus the target of the first entry, whose top bit marks a subdirectory.
  // Targets that lead out of the image give 12, while a walk that stays inside but finds nothing
  // usable gives 23. The oversized section count expects success, so a check that rejects it up
  // front would break this case.
  const Case cases[] = {
      {"type directory entry pointing outside", patched(image.resourceRoot + 20, 0x80000000u | 0x7FFFFFF0u),
       {12, fault}},
      {"huge entry count", patched(image.resourceRoot + 12, 0xFFFF, false), {12, fault}},
      {"name directory pointing back at the root", patched(image.resourceRoot + 20, 0x80000000u),
       {23, kResourceMessage + "-1073741685"}},
      {"language entry that is a directory", patched(image.languageDirectory + 20, 0x80000000u),
       {23, kResourceMessage + "-1073741687"}},
      {"data size past the end", patched(image.dataEntry + 4, 0x7FFFFFFF), {12, fault}},
      {"data outside every section", patched(image.dataEntry, 0x900000), {23, kResourceMessage + "-1073741687"}},
      {"section table past the end", patched(fileHeader + 16, 0xFFFF, false), {12, fault}},
      {"section count past the end", patched(fileHeader + 2, 0xFFFF, false), {0, ""}},
      {"header offset past the end", patched(60, 0xFFFFFFF0), {12, fault}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> exact = c.image.bytes;  // no slack behind the image
    EXPECT_EQ(Of(Read(exact)), c.outcome) << c.what;
  }

  // Every cut of the image: an error or a result, and nothing read past the cut.
  for (size_t length = 0; length < image.bytes.size(); ++length) {
    const std::vector<uint8_t> cut(image.bytes.begin(), image.bytes.begin() + length);
    const uint32_t status = Read(cut).Status();
    EXPECT_TRUE(status == 12 || status == 23 || status == 0) << length << ": " << status;
  }
}

TEST_F(GetVersionStrings, MalformedVersionBlocksCountAsFaults) {
  VersionLayout fixture;
  fixture.tables = {Table(u"040904B0", u"Product")};
  const PEImage image = BuildVersionedPE(fixture);
  // 92 is 40 bytes of header, key and padding plus 52 bytes of fixed info.
  const size_t stringFileInfo = image.resource + 92;  // the first child of the root
  const std::string fault = kResourceMessage + "-1073741819";
  struct Case {
    const char* what;
    size_t at;
    uint16_t value;
  };
  // A child starts with its 16-bit length. With 0 a walk would never move on, 0x7FFF runs beyond
  // the parent, and 4 does not cover the 6-byte child header.
  const Case cases[] = {
      {"a child of length 0", stringFileInfo, 0},
      {"a child longer than its parent", stringFileInfo, 0x7FFF},
      {"a child shorter than its header", stringFileInfo, 4},
  };
  for (const Case& c : cases) {
    PEImage copy = image;
    Put16(copy.bytes, c.at, c.value);
    EXPECT_EQ(Of(Read(copy)), (Outcome{12, fault})) << c.what;
  }
  // A key without its terminator inside the block.
  PEImage unterminated = image;
  // The root shrinks to 100 bytes so that the 8-byte child fills it exactly. Of those 8 bytes, 6
  // are header, leaving room for one key character and no terminator.
  const uint16_t rootLength = 92 + 8;
  Put16(unterminated.bytes, image.resource, rootLength);
  Put16(unterminated.bytes, stringFileInfo, 8);
  EXPECT_EQ(Of(Read(unterminated)), (Outcome{12, fault}));

  // Every byte of the resource set to 0 or 0xFF in turn: any outcome but a wild read.
  for (size_t at = image.resource; at < image.bytes.size(); ++at) {
    // The two values pull length and offset fields both ways: 0 shrinks them, and 0xFF pushes them
    // towards or past the end.
    for (uint8_t value : {uint8_t{0}, uint8_t{0xFF}}) {
      PEImage copy = image;
      copy.bytes[at] = value;
      const uint32_t status = Read(copy.bytes).Status();
      EXPECT_TRUE(status == 0 || status == 12 || status == 23) << at << ": " << status;
    }
  }
}

}  // namespace
}  // namespace Z::Util
