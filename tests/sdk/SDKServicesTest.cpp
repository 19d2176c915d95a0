/*
 * Runs the SDK's host-facing services against fakes: external plug-ins, file digests, certificate
 * thumbprints, property supervisors and the split of a configuration document. The fixture fetches
 * the SDK singleton, a test starts it with a short entry list, calls one service, and compares the
 * status with the captured log and the journal. Fakes go in as ready objects through the first
 * field of an entry, while the test keeps its own pointer to script them and drops it after the
 * stop. Journal and SDK are shared by the whole process, so the fixture clears the one and stops
 * the other around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cx/MultiHash.h"
#include "providers/ICertificateQuery.h"
#include "providers/IFileHashing.h"
#include "sdk/ClassRegistry.h"
#include "sdk/HandlerLists.h"
#include "sdk/IPropsSupervisor.h"
#include "sdk/SDK.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/TempFolder.h"
#include "values/PropsV1.h"

namespace {

using namespace ZTest;
using Z::SDK::PluginEntry;

// Lets an entry that carries only the name kA be turned into a PluginA; most tests here use it as
// the smallest list that starts the SDK.
const Z::SDK::ClassRegistration kRegisterA{kA, &PluginA::Factory};

// Hashes the whole file as the fingerprint provider would, or fails with a scripted status.
class FakeFingerprint final : public TestSupport::QuietPlugin<FakeFingerprint>,
                              public Z::PropsProvider::IFileHashing {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Fingerprint";
  uint32_t HashFile(CX::Hash::MultiHash& hashes, const char* path) override {
    // Noted before the scripted failure is looked at, so a failing call still shows which path
    // reached the provider.
    Journal::Get().Add(std::string("hash ") + path);
    if (failWith != 0) return failWith;
    std::ifstream in(path, std::ios::binary);
    if (!in) return 13;
    // The extra parentheses around the first iterator keep this a variable; without them it would
    // parse as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!hashes.Update(bytes.data(), bytes.size()).IsOk()) return 23;
    return hashes.Final().IsOk() ? 0 : 23;
  }
  uint32_t failWith = 0;
};

// Answers fixed signature facts.
class FakeCertificate final : public TestSupport::QuietPlugin<FakeCertificate>,
                              public Z::PropsProvider::ICertificateQuery {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Certificate";
  // An unsigned file is a success with *isSigned false and info left untouched, not an error
  // status.
  uint32_t GetCertificates(const Z::WChar*, bool* isSigned, Z::PropsProvider::SignatureInfo* info) override {
    *isSigned = signedFile;
    if (!signedFile) return 0;
    // Inserted out of order on purpose: when the caller later finds 0x10 at the head of its list,
    // that cannot come from the order of insertion.
    for (uint8_t first : {0x30, 0x10, 0x20}) {
      Z::PropsProvider::SignatureInfo::Sha1 print{};
      print.fill(first);
      info->sha1Thumbprints.insert(print);
    }
    Z::PropsProvider::SignatureInfo::Sha256 print{};
    print.fill(0x77);
    info->sha256Thumbprints.insert(print);
    return 0;
  }
  bool signedFile = true;
};

// A supervisor with a scripted answer.
template <const char* const& Name>
class Supervisor final : public Z::Object<Supervisor<Name>, Z::Props::IPropsSupervisor> {
 public:
  static constexpr const char* kClassId = Name;
  // Overwrites the whole flag word instead of or-ing into it, and does so even when status is a
  // failure, so a test can pair a set bit with a failing answer.
  uint32_t GetPropInfo(Z::IObject*, const char* group, uint32_t* flags, void*) override {
    Journal::Get().Add(std::string(Name) + " asked " + group);
    *flags = setBit ? 1 : 0;
    return status;
  }
  bool setBit = false;
  uint32_t status = 0;
};
// The template takes a reference to a pointer, and a string literal cannot be a template argument,
// so each name needs a constant with static storage.
constexpr const char* kSupervisor1 = "Z.Test.Supervisor1";
constexpr const char* kSupervisor2 = "Z.Test.Supervisor2";
using Supervisor1 = Supervisor<kSupervisor1>;
using Supervisor2 = Supervisor<kSupervisor2>;

class SDKServicesTest : public ::testing::Test {
 protected:
  // Clear drops both the lines and the scripted failures that an earlier test left in the shared
  // journal.
  void SetUp() override {
    Journal::Get().Clear();
    sdk_ = GetSDK();
    ASSERT_NE(sdk_, nullptr);
  }
  void TearDown() override {
    // Starts are counted, so one Stop may only lower the count. The loop runs until a nonzero
    // status, which is 17 once nothing is started, and so also cleans up after a test that broke
    // off early.
    while (sdk_->Stop() == 0) {
    }
    sdk_->Release();
  }

  // Takes the vector by value so tests can pass a braced list; the array exists only for the
  // duration of the call.
  uint32_t StartWith(std::vector<PluginEntry> entries) { return sdk_->StartList(entries.data(), entries.size()); }

  // Matches a whole message, not a part of it. The messages are held in one local so that begin
  // and end belong to the same container.
  bool Logged(const std::string& message) const {
    const auto messages = log_.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // As a member it exists before SetUp and until after TearDown, so it spans the stops made there
  // too.
  LogCapture log_;
  // Owns one reference, taken by GetSDK and given back in TearDown.
  Z::SDK::ISDK* sdk_ = nullptr;
};

TEST_F(SDKServicesTest, ExternalPluginIsStartedAndAnnouncedToTheOthers) {
  // The event manager is in the list because External::Start registers on the bus only if it finds
  // one; the forced removal checked below depends on that registration.
  ASSERT_EQ(StartWith({{nullptr, kA, nullptr}, {nullptr, "Z.Events.Manager", nullptr}}), 0u);
  External1* first = External1::Make(nullptr);
  External2* second = External2::Make(nullptr);
  ASSERT_EQ(sdk_->AddExternalPlugin(first), 0u);
  ASSERT_EQ(sdk_->AddExternalPlugin(second), 0u);
  EXPECT_TRUE(Logged("Adding extplg Z.Test.Ext1"));
  // The first plug-in starts with nobody to tell. Adding the second starts it and then notifies
  // the first; the second gets no notice about the one already there.
  const std::vector<std::string> added = {"Z.Test.Ext1 ext Start", "Z.Test.Ext2 ext Start",
                                          "Z.Test.Ext1 added Z.Test.Ext2"};
  EXPECT_EQ(JournalLines("Z.Test.Ext"), added);

  Journal::Get().Clear();
  EXPECT_EQ(sdk_->RemoveExternalPlugin(kExt1), 0u);
  EXPECT_TRUE(Logged("Removing extplg Z.Test.Ext1"));
  // Its event registration was still there: taken out by force, with a line.
  EXPECT_TRUE(Logged("Force removal of Z.Test.Ext1 from event_callbacks"));
  // Removal goes the other way round: the remaining plug-in is told first, then the removed one is
  // stopped, while its owner is still set.
  const std::vector<std::string> removed = {"Z.Test.Ext2 removed Z.Test.Ext1", "Z.Test.Ext1 ext Stop owner set"};
  EXPECT_EQ(JournalLines("Z.Test.Ext"), removed);
  EXPECT_EQ(Z::Callbacks::EventCallbacks().Count(), 1u) << "only the second plug-in's registration is left";
  // Zero means the test held the last reference, so first must not be used after this line.
  EXPECT_EQ(first->Release(), 0u) << "the SDK let go of the removed plug-in";
  EXPECT_EQ(sdk_->RemoveExternalPlugin(kExt1), 3u);

  // The one left is released with the others at the last stop.
  ASSERT_EQ(sdk_->Stop(), 0u);
  EXPECT_EQ(second->Release(), 0u);
}

TEST_F(SDKServicesTest, ExternalPluginRefusals) {
  // Without an event manager External::Start finds no bus and skips the registration.
  ASSERT_EQ(StartWith({{nullptr, kA, nullptr}}), 0u);
  PluginB* plain = PluginB::Make(nullptr);
  // PluginB has IPlugin but not IExternalPlugin, hence 16. The next line gets 16 as well, because
  // kA is held but is no external plug-in, while an unknown name gets 3.
  EXPECT_EQ(sdk_->AddExternalPlugin(plain), 16u);
  EXPECT_EQ(sdk_->RemoveExternalPlugin(kA), 16u);
  EXPECT_EQ(sdk_->RemoveExternalPlugin("Z.Test.None"), 3u);
  EXPECT_EQ(plain->Release(), 0u);

  // A plug-in whose Start fails is not kept, and nobody hears of it.
  External1* watcher = External1::Make(nullptr);
  ASSERT_EQ(sdk_->AddExternalPlugin(watcher), 0u);
  // The script key is class id plus phase, here "Z.Test.Ext2 ext Start", which is what
  // External::Start looks up after noting its line.
  Journal::Get().FailAt(kExt2, "ext Start", 9);
  External2* failing = External2::Make(nullptr);
  EXPECT_EQ(sdk_->AddExternalPlugin(failing), 9u);
  EXPECT_TRUE(JournalLines("Z.Test.Ext1 added").empty());
  EXPECT_EQ(sdk_->RemoveExternalPlugin(kExt2), 3u);
  EXPECT_EQ(failing->Release(), 0u);
  // The SDK still holds this one until TearDown stops it, so the count left is not compared with
  // zero.
  watcher->Release();
}

// A second object under a name already held is refused: it is not started, nobody is told, and
// the plug-in that holds the name stays.
TEST_F(SDKServicesTest, ExternalPluginWithAHeldNameIsRefused) {
  ASSERT_EQ(StartWith({{nullptr, kA, nullptr}}), 0u);
  External1* first = External1::Make(nullptr);
  External2* watcher = External2::Make(nullptr);
  ASSERT_EQ(sdk_->AddExternalPlugin(first), 0u);
  ASSERT_EQ(sdk_->AddExternalPlugin(watcher), 0u);
  Journal::Get().Clear();
  // Scripted after Clear, which would erase it. If the second object were started after all, the
  // call could answer 5 instead of 33.
  Journal::Get().FailAt(kExt1, "ext Start", 5);
  External1* impostor = External1::Make(nullptr);
  EXPECT_EQ(sdk_->AddExternalPlugin(impostor), 33u);
  EXPECT_TRUE(JournalLines().empty()) << "no Start, no notices";
  EXPECT_EQ(impostor->Release(), 0u);
  EXPECT_EQ(sdk_->RemoveExternalPlugin(kExt1), 0u) << "the first plug-in is still held";
  EXPECT_EQ(first->Release(), 0u);
  watcher->Release();
}

// Both digests of a file, and the refusals before the provider is asked.
TEST_F(SDKServicesTest, FileHashThroughTheFingerprintProvider) {
  TestSupport::TempFolder folder;
  folder.Write("abc.txt", "abc");
  const std::string path = folder / "abc.txt";
  uint8_t md5[16];
  uint8_t sha256[32];
  EXPECT_EQ(sdk_->GetFileHash(path.c_str(), 3, md5, sha256), 23u) << "not started: no provider";

  FakeFingerprint* provider = FakeFingerprint::Make(nullptr);
  // The entry gives the object and no name. The test's own reference keeps provider usable until
  // the Release after the stop.
  ASSERT_EQ(StartWith({{provider, nullptr, nullptr}}), 0u);
  // Bit 0 asks for the MD5 and bit 1 for the SHA-256, so 3 wants both buffers filled.
  ASSERT_EQ(sdk_->GetFileHash(path.c_str(), 3, md5, sha256), 0u);
  // The known MD5 of the three bytes "abc". For SHA-256 the first four bytes and the last one are
  // compared.
  const uint8_t md5Abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  const uint8_t sha256Start[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(std::memcmp(md5, md5Abc, 16), 0);
  EXPECT_EQ(std::memcmp(sha256, sha256Start, 4), 0);
  EXPECT_EQ(sha256[31], 0xad);

  Journal::Get().Clear();
  // Refused arguments: no digest asked for, then each digest asked for without its buffer. The
  // empty journal shows that the provider was not called.
  EXPECT_EQ(sdk_->GetFileHash(path.c_str(), 0, md5, sha256), 16u);
  EXPECT_EQ(sdk_->GetFileHash(path.c_str(), 2, md5, nullptr), 16u);
  EXPECT_EQ(sdk_->GetFileHash(path.c_str(), 1, nullptr, sha256), 16u);
  EXPECT_TRUE(JournalLines("hash").empty());
  // Widens char by char, which is right only for ASCII paths. The journal line expected below is
  // narrow again, so it also checks the conversion back.
  const std::u16string wide(path.begin(), path.end());
  // The provider's own status is to reach the caller unchanged.
  provider->failWith = 13;
  EXPECT_EQ(sdk_->GetFileHash(wide.c_str(), 1, md5, nullptr), 13u);
  EXPECT_EQ(JournalLines("hash"), std::vector<std::string>{"hash " + path});
  ASSERT_EQ(sdk_->Stop(), 0u);
  provider->Release();
}

TEST_F(SDKServicesTest, CertificateThumbprintsUpToTheListsCapacity) {
  // Stands in memory for a ThumbprintList: capacity, count, then the raw digests. The cast in
  // get() holds only while the order and sizes of these fields match it. The 64 entry bytes take
  // two SHA-256 or three SHA-1 digests.
  struct List {
    uint64_t capacity = 0;
    // 99 is a count no check expects, so a field the call fails to write is noticed.
    uint64_t count = 99;
    uint8_t entries[2 * 32] = {};
    Z::SDK::ThumbprintList* get() { return reinterpret_cast<Z::SDK::ThumbprintList*>(this); }
  };
  List sha1;
  List sha256;
  uint64_t sha1Total = 99;
  uint64_t sha256Total = 99;
  EXPECT_EQ(sdk_->GetFileCertificateInfo("/any", 3, sha1.get(), &sha1Total, sha256.get(), &sha256Total), 23u);

  FakeCertificate* provider = FakeCertificate::Make(nullptr);
  ASSERT_EQ(StartWith({{provider, nullptr, nullptr}}), 0u);
  // Three SHA-1 prints meet room for one: the total says 3, the count 1, and byte 20, where a
  // second print would begin, stays zero. One SHA-256 print meets room for two, so both numbers
  // are 1.
  sha1.capacity = 1;
  sha256.capacity = 2;
  ASSERT_EQ(sdk_->GetFileCertificateInfo("/any", 3, sha1.get(), &sha1Total, sha256.get(), &sha256Total), 0u);
  EXPECT_EQ(sha1Total, 3u);
  EXPECT_EQ(sha1.count, 1u);
  EXPECT_EQ(sha1.entries[0], 0x10) << "the smallest thumbprint";
  EXPECT_EQ(sha1.entries[20], 0x00) << "nothing past the capacity";
  EXPECT_EQ(sha256Total, 1u);
  EXPECT_EQ(sha256.count, 1u);
  EXPECT_EQ(sha256.entries[31], 0x77);

  // Bit 0 asks for SHA-1 prints, and a missing list for them is refused even though the total has
  // a place to go.
  EXPECT_EQ(sdk_->GetFileCertificateInfo("/any", 1, nullptr, &sha1Total, nullptr, nullptr), 16u);
  provider->signedFile = false;
  // The UTF-16 overload, with lists still filled from the call before: counts and totals must be
  // written back to 0, not left alone.
  ASSERT_EQ(sdk_->GetFileCertificateInfo(u"/any", 3, sha1.get(), &sha1Total, sha256.get(), &sha256Total), 0u);
  EXPECT_EQ(sha1.count, 0u);
  EXPECT_EQ(sha256.count, 0u);
  EXPECT_EQ(sha1Total, 0u);
  EXPECT_EQ(sha256Total, 0u);
  ASSERT_EQ(sdk_->Stop(), 0u);
  provider->Release();
}

// The caller's bit 0 stays set only when every supervisor asked says not to retrieve.
TEST_F(SDKServicesTest, PropertySupervisorsDecideInOrder) {
  struct Case {
    bool firstSets;
    uint32_t firstStatus;
    bool secondSets;
    uint32_t startFlags;
    uint32_t flags;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> both = {"Z.Test.Supervisor1 asked file.hash", "Z.Test.Supervisor2 asked file.hash"};
  const std::vector<std::string> first = {"Z.Test.Supervisor1 asked file.hash"};
  // If the first sets the bit and succeeds, the second is asked and its answer stands: 0 in the
  // first case, 1 in the second. If the first clears the bit, asking ends there and a starting 1
  // becomes 0. With status 4 asking ends too and the result is 0, even in the last case where the
  // bit was set.
  const Case cases[] = {
      {true, 0, false, 0, 0, both},   {true, 0, true, 0, 1, both},  {false, 0, true, 1, 0, first},
      {false, 4, true, 1, 0, first},  {true, 4, true, 1, 0, first},
  };
  for (const Case& c : cases) {
    Journal::Get().Clear();
    Supervisor1* one = Supervisor1::Make(nullptr);
    Supervisor2* two = Supervisor2::Make(nullptr);
    one->setBit = c.firstSets;
    one->status = c.firstStatus;
    two->setBit = c.secondSets;
    // Each case needs a full stop before the next start; a start on a running SDK is only counted
    // and would not add the new supervisors.
    ASSERT_EQ(StartWith({{one, nullptr, nullptr}, {two, nullptr, nullptr}}), 0u);
    auto* internal = As<Z::SDK::ISDKInternal>(sdk_);
    uint32_t flags = c.startFlags;
    // The call itself answers 0 even in the cases where a supervisor failed with 4.
    EXPECT_EQ(internal->GetPropInfo(nullptr, "file.hash", &flags, nullptr), 0u);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(JournalLines("Z.Test.Supervisor"), c.asked);
    internal->Release();
    ASSERT_EQ(sdk_->Stop(), 0u);
    one->Release();
    two->Release();
  }
  // Without supervisors the flags stay as the caller set them.
  ASSERT_EQ(StartWith({{nullptr, kA, nullptr}}), 0u);
  auto* internal = As<Z::SDK::ISDKInternal>(sdk_);
  // Begins at 1 so that a call which zeroed the flags would be caught.
  uint32_t flags = 1;
  EXPECT_EQ(internal->GetPropInfo(nullptr, "file.hash", &flags, nullptr), 0u);
  EXPECT_EQ(flags, 1u);
  internal->Release();
}

// The split of a configuration document: what reaches the map and where a malformed element
// stops it.
TEST(SDKConfigSplit, DocumentsIntoTheMap) {
  struct Case {
    const char* json;
    uint32_t status;
    std::vector<std::string> names;
  };
  // An element without "config" is skipped, but one whose "config" is null or an array ends the
  // split with 16. What came before stays in the map and what follows is not reached: with Z.B
  // malformed, Z.A is kept and Z.C is missing.
  const Case cases[] = {
      {R"({"plugins": []})", 0, {}},
      {R"({"plugins": {}})", 16, {}},
      {R"({"other": []})", 16, {}},
      {R"({"plugins": [{"name": "Z.A", "config": {}}, {"name": "Z.B"}, {"name": "Z.C", "config": {"x": 1}}]})", 0,
       {"Z.A", "Z.C"}},
      {R"({"plugins": [{"name": "Z.A", "config": {}}, {"name": "Z.B", "config": null}, {"name": "Z.C", "config": {}}]})",
       16, {"Z.A"}},
      {R"({"plugins": [{"name": "Z.A", "config": {}}, {"name": "Z.B", "config": []}]})", 16, {"Z.A"}},
      {R"({"plugins": [{"name": "Z.A", "config": {}}, 7]})", 16, {"Z.A"}},
      {R"({"plugins": [{"name": "", "config": {}}]})", 16, {}},
      {R"({"plugins": [{"name": 5, "config": {}}]})", 16, {}},
      {R"({"plugins": [{"name": "Z.A", "config": {"v": 1}}, {"name": "Z.A", "config": {"v": 2}}]})", 0, {"Z.A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Value");
    ASSERT_NE(object, nullptr);
    // QueryInterface yields a reference of its own, so the one from Create can be dropped at once.
    auto* document = Z::QueryInterface<Z::IValue>(object);
    object->Release();
    // Every text here is valid JSON, so a 16 below comes from the split and not from the parser.
    ASSERT_EQ(document->ReadJSON(c.json), 0u);
    Z::SDK::SDK::ConfigMap configs;
    EXPECT_EQ(Z::SDK::SDK::SplitConfigs(document, configs), c.status);
    std::vector<std::string> names;
    for (const auto& entry : configs) names.emplace_back(entry.first.c_str());
    EXPECT_EQ(names, c.names);
    // Only the duplicate-name case has "v" in its first configuration: Z.A comes with 1 and then
    // 2, and the single entry must read 2.
    if (!configs.empty() && configs.begin()->second->HasMember("v")) {
      EXPECT_EQ(configs.begin()->second->Member("v")->GetInt(0), 2) << "a later element replaces the earlier";
    }
    document->Release();
  }
}


// The supervisor lines name the collection's "file.path" when it has one.
TEST_F(SDKServicesTest, PropertySupervisorLinesNameTheFilePath) {
  Supervisor1* one = Supervisor1::Make(nullptr);
  one->setBit = true;
  ASSERT_EQ(StartWith({{one, nullptr, nullptr}}), 0u);
  auto* internal = As<Z::SDK::ISDKInternal>(sdk_);
  Z::Props::PropsV1* props = Z::Props::PropsV1::Create();
  ASSERT_NE(props, nullptr);
  // Each doubled backslash is one character in the string; the log line must carry the path
  // unaltered.
  ASSERT_EQ(props->SetString("file.path", "C:\\app\\tool.exe"), 0u);
  uint32_t flags = 0;
  EXPECT_EQ(internal->GetPropInfo(props, "file.hash", &flags, nullptr), 0u);
  EXPECT_EQ(flags, 1u);
  // After the fixed words come the property, the supervisor's class id and the path, separated by
  // single spaces.
  EXPECT_TRUE(Logged("GetPropInfo do NOT retrieve file.hash Z.Test.Supervisor1 C:\\app\\tool.exe"));
  props->Release();
  internal->Release();
  ASSERT_EQ(sdk_->Stop(), 0u);
  one->Release();
}

}  // namespace
