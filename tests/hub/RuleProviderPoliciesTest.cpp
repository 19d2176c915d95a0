// A process apply through the hub's rule provider: which processes get a policy block, the
// request the driver receives (8216 with the block, 8223 with the key alone), what is skipped
// when nothing changed, and how failures leave the process to be sent again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hub/PortLibrary.h"
#include "hub/ProcessPoliciesWriter.h"
#include "hub/RuleProvider.h"
#include "process/IAllRules.h"
#include "process/IInternal.h"
#include "process/ILayerRules.h"
#include "policy/PropConvRules.h"
#include "process/Image.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/HubRuleProvider.h"
#include "tests/support/JsonValue.h"
#include "tests/support/PortTableLink.h"
#include "tests/support/QuietPlugin.h"
#include "values/IProps.h"
#if !defined(_WIN32)
#  include "tests/support/DriverScope.h"
#  include "tests/support/PortDriverLink.h"
#endif

namespace {

using Z::QB::RuleProvider;

// What the stand-in driver received, and how it answers.
struct Sent {
  uint32_t command;
  std::vector<uint8_t> request;
  uint32_t answerSize;
};
// One instance serves every test in the file and outlives the fixture, so SetUp has to reset it.
// The mutex guards sent where the driver function appends to it and where Taken empties it.
struct DriverState {
  std::mutex mutex;
  std::vector<Sent> sent;
  uint32_t result = 0;
  uint32_t missing = 0;  // the 8223 answer: 1 when the driver lacks the block
} gDriver;

// Takes the place of QuerySetDriverInfo in the link's port table. It copies the request bytes, so
// a test can still read them after the call has returned, and answers with whatever status the
// test put in result, where 0 is success.
uint32_t RecordSetDriverInfo(uint32_t command, void* buffer, uint32_t size, void* out, uint32_t outSize) {
  std::lock_guard<std::mutex> lock(gDriver.mutex);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  gDriver.sent.push_back({command, std::vector<uint8_t>(bytes, bytes + size), outSize});
  // The by-key answer carries its flag as four bytes at offset 16, so the output must hold at
  // least 16 + 4 = 20 bytes. A shorter output is left untouched.
  if (command == Z::QB::kCommandSetBlockByKey && outSize >= 20) std::memcpy(static_cast<uint8_t*>(out) + 16, &gDriver.missing, 4);
  return gDriver.result;
}

// One rule with one pre and one post condition. The first test reads these two counts back from
// the block, so a change here must be matched there.
constexpr const char* kFilterRules = R"({"plugins": [{"name": "plug", "rules": {"providers": [
    {"name": "Z.QB.OperationManager", "categories": [{"name": "cat", "priority": 1, "rules": [
      {"name": "r1", "mode": "production", "priority": 2, "data": {"type": "filter", "conditions": [
        {"name": "c1", "operationclass_id": 1, "operation_id": 1, "operation_type": "pre", "actions": [1],
         "expr": "oprval(1) == 5", "filter_name": "my.filter"},
        {"name": "c2", "operationclass_id": 2, "operation_id": 16, "operation_type": "post", "actions": [2],
         "expr": "true", "filter_name": "my.filter"}]}}]}]}]}}]})";

// One process's image object, its rules in the SDK layer, applied through the provider.
class Process {
 public:
  // The rule store is attached to the manager and the image's properties are set before any rules
  // go in. Each interface obtained by a query is released again, which leaves image_ as the one
  // reference this class keeps.
  Process(Z::IObjectManager* manager, uint32_t pid, const char* rules = kFilterRules)
      : image_(Z::Image::Image::Create(nullptr)) {
    auto* store = Z::QueryInterface<Z::Process::IAllRules>(image_);
    EXPECT_EQ(store->Attach(manager, image_), 0u);
    store->Release();
    auto* props = Props();
    props->SetUInt32("pid", pid);
    props->SetString("file.path", "C:\\Tools\\app.exe");
    // Derived from the pid so that a request can be matched to its process: pid 10 gives 1010, the
    // value the first test finds at offset 24 of the request.
    props->SetUInt64("start_time_ns", 1000 + pid);
    props->Release();
    SetRules(rules);
  }
  ~Process() { image_->Release(); }

  // Hands out a reference the caller must release.
  Z::Props::IProps* Props() const { return Z::QueryInterface<Z::Props::IProps>(image_); }
  // Replaces the process's rules without sending anything; a request goes out with Apply. A test
  // of refused rules passes the status it expects, such as 16.
  uint32_t SetRules(const char* rules, uint32_t expected = 0) {
    TestSupport::JsonValue document(rules);
    auto* sdk = Z::QueryInterface<Z::Process::ISDKRules>(image_);
    const uint32_t status = sdk->SetRules(document.get());
    EXPECT_EQ(status, expected);
    sdk->Release();
    return status;
  }
  // The walk reports 0 even when the driver could not be reached or refused the block. Tests of
  // failure therefore look at the log and at StoredKey, not at this status.
  void Apply() {
    auto* sdk = Z::QueryInterface<Z::Process::ISDKRules>(image_);
    EXPECT_EQ(sdk->Apply(false), 0u);
    sdk->Release();
  }
  // The key the image remembers from the last block that was delivered, or 0 while none has been.
  // An apply that arrives at the same key sends nothing.
  uint32_t StoredKey() const {
    auto* internal = Z::QueryInterface<Z::Process::IInternal>(image_);
    const uint32_t key = internal->GetValue();
    internal->Release();
    return key;
  }
  Z::IObject* Object() const { return image_; }

 private:
  Z::IObject* image_;
};

// Copies the bytes instead of casting the pointer, because a field inside a byte vector need not
// be aligned for T. The offset is not checked, so offset + sizeof(T) must lie within the vector.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

class PoliciesTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(gDriver.mutex);
    gDriver.sent.clear();
    gDriver.result = 0;
    gDriver.missing = 0;
    link_ = TestSupport::PortTableLink::Make(nullptr);
    link_->Table().QuerySetDriverInfo = &RecordSetDriverInfo;
    provider()->SetDriverLink(link_);
    // The version is given minor first: {167, 1} is driver 1.167, the lowest version in these
    // tests that is offered a block by its key.
    provider()->SetDriverVersion({167, 1});
  }
  void TearDown() override {
    // The provider is detached from the link before the fixture gives up its own reference, so it
    // is not left pointing at a released link.
    provider()->SetDriverLink(nullptr);
    link_->Release();
  }
  RuleProvider* provider() const { return hub_.Provider(); }
  // Ten minutes pass: the blocks only the cache holds go.
  void ForgetCachedBlocks() {
    // The clock jumps to 2^40 ms, about 1.1 million million, far past the 600000 ms an unused
    // block is kept. It is taken away again after the one cleaning, so blocks built later do not
    // get this time.
    provider()->SetClock([] { return uint64_t{1} << 40; });
    provider()->CleanBuffers();
    provider()->SetClock(nullptr);
  }
  // Empties the record as it returns it, so a second call gives just what arrived since the first.
  // Commands goes through here and consumes the requests too.
  std::vector<Sent> Taken() {
    std::lock_guard<std::mutex> lock(gDriver.mutex);
    return std::exchange(gDriver.sent, {});
  }
  std::vector<uint32_t> Commands() {
    std::vector<uint32_t> commands;
    for (const Sent& s : Taken()) commands.push_back(s.command);
    return commands;
  }

  // These members are public because the failure cases reach them through a PoliciesTest pointer,
  // which a derived test class could not do if they were protected.
  TestSupport::HubRuleProvider hub_;
  TestSupport::PortTableLink* link_ = nullptr;
};

// The lines of the provider's tag.
std::vector<std::string> ProviderLines(const ZTest::LogCapture& log) {
  std::vector<std::string> lines;
  const auto messages = log.Messages();
  const auto tags = log.Tags();
  // The capture returns messages and tags as parallel lists, where index i is the same log line in
  // both.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (tags[i] == RuleProvider::kTag) lines.push_back(messages[i]);
  }
  return lines;
}

TEST_F(PoliciesTest, AProcessGetsItsBlockOnceWhileItsRulesStay) {
  Process process(hub_.Manager(), 10);
  process.Apply();
  const std::vector<Sent> sent = Taken();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t>& request = sent[0].request;
  EXPECT_EQ(sent[0].command, 8216u);
  EXPECT_EQ(sent[0].answerSize, 16u);
  // The request has a 40-byte head, with the pid at 16, the start time at 24, the block size at 32
  // and the key at 36. The block itself follows from offset 40.
  ASSERT_GT(request.size(), 40u);
  EXPECT_EQ(At<uint32_t>(request, 16), 10u);
  EXPECT_EQ(At<uint32_t>(request, 20), 0u);
  EXPECT_EQ(At<uint64_t>(request, 24), 1010u);
  const uint32_t blockSize = At<uint32_t>(request, 32);
  EXPECT_EQ(request.size(), 40u + blockSize);
  // Offset 44 is byte 4 of the block, since the block starts at 40. In the same way 72 and 76 are
  // bytes 32 and 36 of the block.
  EXPECT_EQ(At<uint32_t>(request, 44), blockSize) << "the block's own total";
  EXPECT_EQ(At<uint32_t>(request, 72), 1u) << "one pre condition";
  EXPECT_EQ(At<uint32_t>(request, 76), 1u) << "one post condition";
  const uint32_t key = At<uint32_t>(request, 36);
  // A zero key would look the same as a process that has not been given a block.
  EXPECT_NE(key, 0u);
  EXPECT_EQ(process.StoredKey(), key);

  ZTest::LogCapture log;
  process.Apply();
  EXPECT_TRUE(Taken().empty());
  const std::vector<std::string> lines = ProviderLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Applying rules for 10 : C:\\Tools\\app.exe => NO CHANGE");
}

TEST_F(PoliciesTest, OnlyImagesOfTypeTwoOrUnknownTypeGetABlock) {
  struct Case {
    int fileType;  // -1: no "file.type"
    bool sent;
  };
  // A new process is made for each case, so its stored key starts at 0 and a missing request
  // cannot be explained by unchanged rules.
  for (const Case c : {Case{-1, true}, Case{2, true}, Case{1, false}, Case{3, false}}) {
    Process process(hub_.Manager(), 20);
    if (c.fileType >= 0) {
      auto* props = process.Props();
      props->SetUInt32("file.type", static_cast<uint32_t>(c.fileType));
      props->Release();
    }
    ZTest::LogCapture log;
    process.Apply();
    // The number of requests is compared, not the command: the first case leaves its block in the
    // cache, so a later process with the same rules may get it by key. Taking the requests also
    // clears them for the next case.
    EXPECT_EQ(Taken().size(), c.sent ? 1u : 0u) << c.fileType;
    if (!c.sent) {
      // A skipped process still gets its line, but with no "=>" result after the path.
      EXPECT_EQ(ProviderLines(log), (std::vector<std::string>{"OnApplyRulesEnd OK",
                                                              "Applying rules for 20 : C:\\Tools\\app.exe"}));
    }
  }
}

TEST_F(PoliciesTest, ANewerDriverIsOfferedACachedBlockByItsKeyFirst) {
  struct Case {
    uint32_t major, minor, missing;
    std::vector<uint32_t> second;
  };
  // The major number is compared before the minor: 2.0 counts as newer than 1.167 although its
  // minor is 0. When the driver answers that it lacks the block, the same apply goes on to send it
  // whole, hence 8223 followed by 8216.
  const Case cases[] = {
      {1, 166, 0, {8216}},
      {1, 167, 0, {8223}},
      {1, 167, 1, {8223, 8216}},
      {2, 0, 0, {8223}},
  };
  for (const Case& c : cases) {
    // A block left from the case before would still be cached, and the first process would then be
    // offered it by key instead of having it sent whole.
    ForgetCachedBlocks();
    provider()->SetDriverVersion({c.minor, c.major});
    gDriver.missing = c.missing;
    // The two processes differ in pid but have the same rules, so they compile to the same block
    // and share its key.
    Process first(hub_.Manager(), 30);
    Process second(hub_.Manager(), 31);
    first.Apply();
    EXPECT_EQ(Commands(), std::vector<uint32_t>{8216}) << "built now: sent whole";
    second.Apply();
    const std::vector<Sent> sent = Taken();
    std::vector<uint32_t> commands;
    for (const Sent& s : sent) commands.push_back(s.command);
    EXPECT_EQ(commands, c.second) << c.major << "." << c.minor;
    if (commands.front() == 8223) {
      EXPECT_EQ(sent[0].request.size(), 40u);
      EXPECT_EQ(sent[0].answerSize, 20u);
      // No block follows the head, so its size is 0 and the key at offset 36 is all the driver has
      // to go by.
      EXPECT_EQ(At<uint32_t>(sent[0].request, 32), 0u);
      EXPECT_EQ(At<uint32_t>(sent[0].request, 36), first.StoredKey());
    }
    EXPECT_EQ(second.StoredKey(), first.StoredKey());
    EXPECT_EQ(provider()->CachedBuffers(), 1u) << "two processes, one block";
  }
}

TEST_F(PoliciesTest, AFailedSendIsRetriedByTheNextApply) {
  struct Case {
    const char* name;
    std::function<void(PoliciesTest*)> breakIt;
    // Compared as prefixes, because the driver's refusal message goes on after the opening bracket
    // with text the test does not fix.
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"no driver link", [](PoliciesTest* t) { t->provider()->SetDriverLink(nullptr); },
       {"Applying rules for 40 : C:\\Tools\\app.exe => UPDATE ERROR"}},
      {"no port table", [](PoliciesTest* t) { t->link_->hasTable = false; },
       {"Applying rules for 40 : C:\\Tools\\app.exe => UPDATE ERROR"}},
      {"the driver refuses", [](PoliciesTest*) { gDriver.result = 31; },
       {"Failed to set process policies PID 40 (", "Applying rules for 40 : C:\\Tools\\app.exe => UPDATE ERROR"}},
  };
  // Driver 1.166 is not offered keys, so the retry must be 8216 even though the block built by the
  // failed apply may still be cached.
  provider()->SetDriverVersion({166, 1});
  for (const Case& c : cases) {
    Process process(hub_.Manager(), 40);
    c.breakIt(this);
    {
      ZTest::LogCapture log;
      process.Apply();
      std::vector<std::string> errors = log.Errors();
      // The loop below indexes both lists by the same i, so unequal lengths must stop the test
      // here.
      ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
      for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    }
    // Storing the key before the driver has accepted the block would make the next apply see no
    // change, and the process would stay without its policy.
    EXPECT_EQ(process.StoredKey(), 0u) << c.name;
    provider()->SetDriverLink(link_);
    link_->hasTable = true;
    gDriver.result = 0;
    // The refusing driver has recorded the request it turned down. It is dropped here so that the
    // next check sees the retry alone.
    Taken();
    process.Apply();
    EXPECT_EQ(Commands(), std::vector<uint32_t>{8216}) << c.name;
    EXPECT_NE(process.StoredKey(), 0u);
  }
}

TEST_F(PoliciesTest, ChangedRulesSendANewBlock) {
  Process process(hub_.Manager(), 50);
  process.Apply();
  const uint32_t before = process.StoredKey();
  process.SetRules(R"({"plugins": [{"name": "plug", "rules": {"providers": [
      {"name": "Z.QB.OperationManager", "categories": [{"name": "cat", "rules": [
        {"name": "r2", "data": {"type": "rule", "conditions": [
          {"name": "c1", "operationclass_id": 2, "operation_id": 1, "operation_type": "pre", "actions": [1],
           "verdict_result": "deny", "expr": "true"}]}}]}]}]}}]})");
  // Drops the request of the first apply, which would otherwise be counted with the one for the
  // changed rules.
  Taken();
  process.Apply();
  EXPECT_EQ(Commands(), std::vector<uint32_t>{8216});
  EXPECT_NE(process.StoredKey(), before);
}

TEST_F(PoliciesTest, ARefusedRuleLeavesTheProcessItsOldRules) {
  Process process(hub_.Manager(), 55);
  process.Apply();
  const uint32_t before = process.StoredKey();
  ZTest::LogCapture log;
  // Type names are case sensitive, so "Rule" is refused. The provider's status 16 comes back
  // through the store's SetRules.
  process.SetRules(R"({"plugins": [{"name": "plug", "rules": {"providers": [
      {"name": "Z.QB.OperationManager", "categories": [{"name": "cat", "rules": [
        {"name": "r2", "data": {"type": "Rule", "conditions": []}}]}]}]}}]})",
                   16);
  EXPECT_EQ(ProviderLines(log), std::vector<std::string>{
                                    "rule type must be a 'rule', 'filter', 'notification' or 'syncnotification'"});
  Taken();
  // If the refused document had replaced or emptied the old rules, this apply would have something
  // new to send.
  process.Apply();
  EXPECT_TRUE(Taken().empty()) << "the same rules as before";
  EXPECT_EQ(process.StoredKey(), before);
}

TEST_F(PoliciesTest, RulesOfOtherProvidersOnlyCauseNoBlock) {
  Z::IObject* other = Z::PropsProvider::PropConvRules::Create();
  // The other provider is registered with the manager under the name the rules use. The inner
  // scope ends the process before the test releases this provider.
  hub_.Manager()->AddObject(other);
  {
    Process process(hub_.Manager(), 60, R"({"plugins": [{"name": "plug", "rules": {"providers": [
        {"name": "Z.PropsProvider.PropConvRules", "categories": [{"name": "cat", "rules": [
          {"name": "r", "data": {"props": []}}]}]}]}}]})");
    ZTest::LogCapture log;
    process.Apply();
    EXPECT_TRUE(Taken().empty());
    EXPECT_TRUE(ProviderLines(log).empty());
  }
  other->Release();
}

TEST_F(PoliciesTest, AWalkThatFailedSendsNothing) {
  Process process(hub_.Manager(), 70);
  uint64_t context = 0;
  ASSERT_EQ(provider()->OnApplyRulesBegin(process.Object(), &context, nullptr), 0u);
  ZTest::LogCapture log;
  // The 7 is the walk's own error handed to the end callback. The callback still has to be given
  // the context from Begin, and it returns 0 because the failure is not its own.
  EXPECT_EQ(provider()->OnApplyRulesEnd(process.Object(), context, 7), 0u);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"OnApplyRulesEnd bailing out due to error 7"});
  EXPECT_TRUE(Taken().empty());
}

#if !defined(_WIN32)
// The whole road: the port client carries the request to the emulated driver, which checks the
// header and recomputes the block's content key (the scope fails the test on any violation).
TEST(RuleProviderDriver, TheDriverKeepsTheBlockUnderItsKey) {
  TestSupport::DriverScope scope;
  ASSERT_EQ(scope.Ports()->Init(Z::QB::kServiceControl), 0u);
  auto* link = TestSupport::PortDriverLink::Make(nullptr);
  link->link.Attach(scope.Ports());
  {
    TestSupport::HubRuleProvider hub;
    hub.Provider()->SetDriverLink(link);
    hub.Provider()->SetDriverVersion({167, 1});
    Process first(hub.Manager(), 80);
    Process second(hub.Manager(), 81);
    first.Apply();
    second.Apply();
    const auto blocks = scope.Driver().Blocks();
    // The driver keeps one entry per process: both carry the same key although the block's bytes
    // travelled once.
    ASSERT_EQ(blocks.size(), 2u) << "the second taken by its key";
    EXPECT_EQ(blocks[0].key, first.StoredKey());
    EXPECT_EQ(blocks[1].key, first.StoredKey());
    EXPECT_EQ(second.StoredKey(), first.StoredKey());
    // Taken down in reverse order: the provider lets go of the link, the link lets go of the port
    // client, and the control service is stopped last.
    hub.Provider()->SetDriverLink(nullptr);
  }
  link->link.Detach();
  link->Release();
  scope.Ports()->Uninit(Z::QB::kServiceControl);
}
#endif

}  // namespace
