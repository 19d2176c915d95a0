// The fingerprint provider: its switch and routes, the driver's answers and their failures, the
// user-mode hashing of what is missing, and the SDK's whole-file hashing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cx/MD5Hash.h"
#include "cx/MultiHash.h"
#include "cx/SHA256Hash.h"
#include "providers/Fingerprint.h"
#include "tests/providers/RoutedFixture.h"

namespace RoutedTests {
namespace {

using Z::Props::kTypeBlob;
using Z::PropsProvider::Fingerprint;

using Bytes = std::vector<uint8_t>;

// Feeds all bytes in one update and copies the digest out, since the pointer belongs to the set.
// An unknown name gives an empty vector, which then fails the caller's comparison. The checks are
// not fatal ones because those cannot be used in a function that returns a value.
Bytes Digest(CX::Hash::MultiHash& set, const std::string& bytes, const char* name) {
  EXPECT_TRUE(set.Update(bytes.data(), bytes.size()).IsOk());
  EXPECT_TRUE(set.Final().IsOk());
  const uint8_t* d = set.GetDigest(name);
  return d != nullptr ? Bytes(d, d + set.GetDigestSize(name)) : Bytes();
}

// Uses the same hash registration that callers of HashFile use, so the comparisons show that the
// right bytes were hashed under the right name.
Bytes Md5Of(const std::string& bytes) {
  CX::Hash::MultiHash set;
  EXPECT_EQ(Z::PropsProvider::AddMD5Hash(set), 0u);
  return Digest(set, bytes, "MD5");
}

Bytes Sha256Of(const std::string& bytes) {
  CX::Hash::MultiHash set;
  EXPECT_EQ(Z::PropsProvider::AddSHA256Hash(set), 0u);
  return Digest(set, bytes, "SHA256");
}

// A driver reply of the given version whose digests are byte runs no file hashes to.
Bytes Reply(uint8_t version, uint8_t md5Fill = 0x55, uint8_t sha256Fill = 0xAA) {
  // The version is at byte 0, the SHA-256 at 8 to 39 and the MD5 at 60 to 75, which ends the 76
  // bytes. The rest keeps 0xEE, so a digest read from a wrong offset shows up.
  Bytes reply(76, 0xEE);
  reply[0] = version;
  std::fill(reply.begin() + 8, reply.begin() + 40, sha256Fill);
  std::fill(reply.begin() + 60, reply.end(), md5Fill);
  return reply;
}

class FingerprintTest : public RoutedFixture<Fingerprint> {
 protected:
  void SetUp() override {
    RoutedFixture::SetUp();
    // Must equal what the base fixture stores as C:\Tools\app.exe, because expected digests are
    // computed from this copy.
    content_ = BasicTests::PE(0x0022);
  }
  // On, with the driver link and a supervisor that leaves the decision to the switch.
  void TurnOn(const char* flags = "3") {
    // The flags are pasted into the JSON as text: 1 allows the driver, 2 allows user-mode hashing,
    // 3 both and 0 neither.
    ASSERT_EQ(Connect(true, true), 0u);
    ASSERT_EQ(Configure(std::string("{\"status\":1,\"flags\":") + flags + "}"), 0u);
  }
  std::string content_;
};

TEST_F(FingerprintTest, ConfigurationReadsIntegersAndCountsAnyOtherStatusAsOn) {
  struct Case {
    const char* json;
    uint32_t result;
    uint32_t checkFlags;  // what the supervisor is handed: 1 while off
  };
  // Only a missing status or the integer 0 leaves the provider off; a false or a text counts as
  // on. JSON that is not an object is refused with 16.
  const Case cases[] = {
      {"{}", 0, 1},
      {"{\"status\":0}", 0, 1},
      {"{\"status\":1}", 0, 0},
      {"{\"status\":7}", 0, 0},
      {"{\"status\":true}", 0, 0},
      {"{\"status\":false}", 0, 0},
      {"{\"status\":\"no\"}", 0, 0},
      {"[1]", 16, 1},
      {"3", 16, 1},
  };
  ASSERT_EQ(Connect(true, true), 0u);
  supervisor_->allow = true;
  for (const Case& c : cases) {
    // Start switches the provider off again. The case before "[1]" turned it on, yet the refused
    // "[1]" must still show 1.
    routed_->Start();
    EXPECT_EQ(Configure(c.json), c.result) << c.json;
    // Get answers 0 whether the provider is on or off, so the flags handed to the supervisor are
    // what tells the two apart. Clearing them leaves exactly one entry per case.
    supervisor_->seenFlags.clear();
    NewImage();
    EXPECT_EQ(Get(), 0u) << c.json;
    ASSERT_EQ(supervisor_->seenFlags.size(), 1u) << c.json;
    EXPECT_EQ(supervisor_->seenFlags[0], c.checkFlags) << c.json;
    EXPECT_EQ(supervisor_->groups.back(), "fingerprint.*");
  }
}

TEST_F(FingerprintTest, OffByDefaultTheSupervisorDeclinesAndNothingIsComputed) {
  ASSERT_EQ(Connect(true, true), 0u);
  // Nothing has been configured yet, and a declined group is still a success.
  EXPECT_EQ(Get(), 0u);
  EXPECT_FALSE(Has(kTypeBlob, "fingerprint.md5"));
  EXPECT_FALSE(Has(kTypeBlob, "fingerprint.sha256"));
  EXPECT_TRUE(Logged("GetPropInfo do not retrieve fingerprint.* C:\\Tools\\app.exe"));
  EXPECT_TRUE(driver_->Requests().empty());
}

TEST_F(FingerprintTest, RefusesNonImagesAndFilesAbove256MiB) {
  struct Case {
    const char* property;
    uint64_t value;
    uint32_t result;
  };
  // The size limit is inclusive: 0x10000000 passes and 0x10000001 is refused. A size of 0 passes
  // as well. Only the property is tested; the real file stays small and is the same in each case.
  const Case cases[] = {
      {"file.type", 0, 19},         {"file.type", 4, 19},          {"file.type", 3, 0},
      {"file.size", 0x10000001, 19}, {"file.size", 0x10000000, 0}, {"file.size", 0, 0},
  };
  // With user-mode hashing alone, an accepted file gets its digests without the driver, so the
  // presence of the MD5 mirrors the result.
  TurnOn("2");
  for (const Case& c : cases) {
    NewImage();
    if (std::string(c.property) == "file.type") {
      ASSERT_EQ(props_->SetUInt32(c.property, static_cast<uint32_t>(c.value)), 0u);
    } else {
      ASSERT_EQ(props_->SetUInt64(c.property, c.value), 0u);
    }
    EXPECT_EQ(Get(), c.result) << c.property << " " << c.value;
    EXPECT_EQ(Has(kTypeBlob, "fingerprint.md5"), c.result == 0) << c.property << " " << c.value;
  }
}

TEST_F(FingerprintTest, UserModeHashesTheFileForBothAndFlagsThemForTheCache) {
  TurnOn("2");
  // A scan id is what the driver command needs, so its presence proves that the flags alone keep
  // the driver out.
  ASSERT_EQ(props_->SetInt64("scan_id", kScanId), 0u);
  ASSERT_EQ(Get(), 0u);
  EXPECT_EQ(Blob("fingerprint.md5"), Md5Of(content_));
  EXPECT_EQ(Blob("fingerprint.sha256"), Sha256Of(content_));
  EXPECT_EQ(Flag("fingerprint.md5"), 1u);
  EXPECT_EQ(Flag("fingerprint.sha256"), 1u);
  EXPECT_TRUE(driver_->Requests().empty()) << "the driver route is off";
  EXPECT_TRUE(Logged("C:\\Tools\\app.exe : FINGERPRINT PROPS : "));
}

TEST_F(FingerprintTest, UserModeComputesOnlyWhatIsMissing) {
  TurnOn("2");
  // Not the file's real MD5, so a second computation would be noticed.
  const Bytes kept(16, 0x11);
  ASSERT_EQ(props_->SetBlob("fingerprint.md5", kept.data(), 16), 0u);
  ASSERT_EQ(Get(), 0u);
  EXPECT_EQ(Blob("fingerprint.md5"), kept);
  EXPECT_EQ(Blob("fingerprint.sha256"), Sha256Of(content_));
}

TEST_F(FingerprintTest, TheDriverCommandAnswersByScanIdAndOverwritesBoth) {
  TurnOn();
  driver_->Answer(159, Reply(1));
  // User-mode hashing would keep this value, but a driver answer replaces both digests.
  const Bytes kept(16, 0x11);
  ASSERT_EQ(props_->SetBlob("fingerprint.md5", kept.data(), 16), 0u);
  ASSERT_EQ(props_->SetInt64("scan_id", kScanId), 0u);
  // The top bit is set to expose sign extension: widened correctly this is 0x00000000FFFFFFF0,
  // otherwise the upper half would be all ones.
  ASSERT_EQ(props_->SetUInt32("pid", 0xFFFFFFF0u), 0u);
  ASSERT_EQ(props_->SetUInt64("start_time_ns", 0x1122334455667788), 0u);
  ASSERT_EQ(Get(), 0u);
  EXPECT_EQ(Blob("fingerprint.md5"), Bytes(16, 0x55));
  EXPECT_EQ(Blob("fingerprint.sha256"), Bytes(32, 0xAA));
  EXPECT_EQ(Flag("fingerprint.md5"), 1u);

  const auto requests = driver_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, 159u);
  EXPECT_EQ(requests[0].outSize, 76u);
  // The request is 40 bytes: the scan id at 0, the process id at 8 and the start time at 16, each
  // eight bytes wide, then zeros from 24 on.
  Bytes expected(40, 0);
  const int64_t scan = kScanId;
  const uint64_t pid = 0xFFFFFFF0u, start = 0x1122334455667788;
  std::memcpy(expected.data(), &scan, 8);
  std::memcpy(expected.data() + 8, &pid, 8);
  std::memcpy(expected.data() + 16, &start, 8);
  EXPECT_EQ(requests[0].in, expected) << "the process id widened, then 16 zero bytes";
}

TEST_F(FingerprintTest, DriverFailuresFallThroughToUserModeHashing) {
  struct Case {
    Bytes reply;
    uint32_t status;
    const char* line;
  };
  // One case fails by its status, the other succeeds but carries an unexpected version; both must
  // be logged and then replaced by user-mode hashing. The long decimal number in the lines is
  // kScanId, so the texts change with it.
  const Case cases[] = {
      {{}, 20, "FILTER_COMMAND_GET_FINGERPRINTS ScanId 72623859790382856 path C:\\Tools\\app.exe error 20"},
      {Reply(2), 0,
       "FILTER_COMMAND_GET_FINGERPRINTS scanid(72623859790382856) version(2) expected(1) path(C:\\Tools\\app.exe)"},
  };
  TurnOn();
  for (const Case& c : cases) {
    // A fresh image has no digests, so those found afterwards come from this case alone.
    NewImage();
    driver_->Answer(159, c.reply, c.status);
    ASSERT_EQ(props_->SetInt64("scan_id", kScanId), 0u);
    EXPECT_EQ(Get(), 0u) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
    EXPECT_EQ(Blob("fingerprint.md5"), Md5Of(content_)) << c.line;
    EXPECT_EQ(Blob("fingerprint.sha256"), Sha256Of(content_)) << c.line;
  }
}

TEST_F(FingerprintTest, WithoutAScanIdTheFileControlIsTriedThenUserMode) {
  TurnOn();
  // No scan id is set, so the command cannot be asked. The file control goes to the opened file
  // and not over the driver link, which is why no request is recorded.
  ASSERT_EQ(Get(), 0u);
  EXPECT_TRUE(Logged("KM invalid ScanId, try SX_FSCTL_QUERY_FILE_INFO_INPUT_FINGERPRINT"));
  EXPECT_TRUE(Logged("SX_FSCTL_QUERY_FILE_INFO_INPUT_FINGERPRINT path C:\\Tools\\app.exe error "))
      << "an unfiltered volume does not answer the control";
  EXPECT_TRUE(driver_->Requests().empty());
  EXPECT_EQ(Blob("fingerprint.md5"), Md5Of(content_));
}

TEST_F(FingerprintTest, AFileThatDoesNotOpenEndsTheControlRoute) {
  TurnOn();
  // A refused control falls through to user mode, but a file that cannot be opened ends the run
  // with an error, although both routes are enabled.
  const uint32_t status = Get("C:\\Tools\\missing.exe");
  EXPECT_NE(status, 0u);
  EXPECT_TRUE(Logged("KM open image error "));
  EXPECT_FALSE(Logged("UM open image error ")) << "no user-mode attempt after a failed opening";
}

TEST_F(FingerprintTest, NoUsableRouteAnswers18) {
  TurnOn("0");
  EXPECT_EQ(Get(), 18u);

  // The driver interface is fetched in PostStart, so the provider has to be stopped and taken
  // through it again to notice that the driver is gone.
  routed_->Stop();
  ASSERT_EQ(manager_->RemoveObject(ScriptedDriver::kClassId), 0u);
  ASSERT_EQ(routed_->PostStart(), 0u);
  EXPECT_TRUE(Logged("Failed to get interface 'Z.QB.IQB'"));
  // Only the driver route is allowed, so there is no user-mode hashing to fall back on and the
  // answer is 18 again.
  ASSERT_EQ(Configure("{\"status\":1,\"flags\":1}"), 0u);
  NewImage();
  EXPECT_EQ(Get(), 18u);
  EXPECT_TRUE(Logged("KM invalid interface Z.QB.IQB"));
  EXPECT_FALSE(Has(kTypeBlob, "fingerprint.md5"));
}

TEST_F(FingerprintTest, HashFileHashesTheWholeFileByPath) {
  // Hashing by path needs neither the driver nor the supervisor.
  Connect(false, false);
  CX::Hash::MultiHash both;
  ASSERT_EQ(Z::PropsProvider::AddMD5Hash(both), 0u);
  ASSERT_EQ(Z::PropsProvider::AddSHA256Hash(both), 0u);
  // A second MD5 is refused with 33, and the set stays usable: the next call fills both digests.
  EXPECT_EQ(Z::PropsProvider::AddMD5Hash(both), 33u);
  ASSERT_EQ(routed_->HashFile(both, "C:\\Tools\\app.exe"), 0u);
  const uint8_t* md5 = both.GetDigest("MD5");
  ASSERT_NE(md5, nullptr);
  EXPECT_EQ(Bytes(md5, md5 + 16), Md5Of(content_));
  const uint8_t* sha = both.GetDigest("SHA256");
  ASSERT_NE(sha, nullptr);
  EXPECT_EQ(Bytes(sha, sha + 32), Sha256Of(content_));

  CX::Hash::MultiHash none;
  // A set without any hash is refused with 16, even though the file exists.
  EXPECT_EQ(routed_->HashFile(none, "C:\\Tools\\app.exe"), 16u);
  CX::Hash::MultiHash one;
  ASSERT_EQ(Z::PropsProvider::AddMD5Hash(one), 0u);
  EXPECT_NE(routed_->HashFile(one, "C:\\Tools\\missing.exe"), 0u);
  // The set was never finished, so it offers no digest after the failed opening.
  EXPECT_EQ(one.GetDigest("MD5"), nullptr);
}

TEST_F(FingerprintTest, HashFileWithoutAnObjectManagerAnswers22) {
  // Created directly and never given an object manager, so the call ends with 22 although the set
  // is valid.
  Fingerprint* lone = Fingerprint::Create();
  CX::Hash::MultiHash one;
  ASSERT_EQ(Z::PropsProvider::AddMD5Hash(one), 0u);
  EXPECT_EQ(lone->HashFile(one, "C:\\Tools\\app.exe"), 22u);
  lone->Release();
}

TEST(FingerprintHashImage, RefusesAnEmptyView) {
  CX::Hash::MultiHash set;
  ASSERT_EQ(Z::PropsProvider::AddMD5Hash(set), 0u);
  const uint8_t byte = 0;
  // A null pointer and a zero length are each refused on their own, and neither spoils the set:
  // the same one then accepts a single byte, the smallest valid view.
  EXPECT_EQ(Fingerprint::HashImage(set, nullptr, 1), 16u);
  EXPECT_EQ(Fingerprint::HashImage(set, &byte, 0), 16u);
  EXPECT_EQ(Fingerprint::HashImage(set, &byte, 1), 0u);
}

}  // namespace
}  // namespace RoutedTests
