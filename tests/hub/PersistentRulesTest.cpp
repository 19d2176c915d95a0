// The persistent layer's rules of the hub's rule provider: the image the driver gets, the two
// registry values, their deletion when the layer is empty, the walk's failures that leave the
// previous values alone, and the restore at start.
#include "hub/PersistentRules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cx/AES128InputFilter.h"
#include "cx/CRC32.h"
#include "cx/Copy.h"
#include "cx/DynMemPool.h"
#include "cx/FilteredInputStream.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SnappyInputFilter.h"
#include "expr/Bytecode.h"
#include "expr/VirtualMachine.h"
#include "hub/NanoAes.h"
#include "hub/PortLibrary.h"
#include "hub/RuleProvider.h"
#include "platform/Registry.h"
#include "policy/ExprStartRuleProcessMatcher.h"
#include "policy/ILayerRules.h"
#include "sdk/IBuffer.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/HubRuleProvider.h"
#include "tests/support/JsonValue.h"
#include "tests/support/PortTableLink.h"
#include "tests/support/QuietPlugin.h"
#include "values/Value.h"
#if !defined(_WIN32)
#  include "tests/support/DriverScope.h"
#endif

namespace {

namespace PR = Z::QB::PersistentRules;
using Bytes = std::vector<uint8_t>;
using Z::QB::RuleProvider;

// Copies the bytes out because a field in a byte vector need not be aligned for T. A read past the
// end is recorded as a failure and gives zero; the tests follow offsets taken from the image, so
// one wrong offset must not turn into a stray read.
template <typename T>
T At(const Bytes& bytes, size_t offset) {
  T value{};
  EXPECT_LE(offset + sizeof value, bytes.size());
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Every command 8219 the driver received.
std::vector<Bytes> gSent;
// Status that RecordQuery returns. It is a global, as gSent is, because the port table holds a
// plain function pointer with no place for a context; the fixture resets both.
uint32_t gDriverResult = 0;

// Takes the place of the port table's driver query. It copies the message, so a test can look at
// it after the caller's buffer is gone, and it records the message also when gDriverResult makes
// the call fail.
uint32_t RecordQuery(uint32_t command, const void* in, uint32_t inSize, void*, uint32_t outSize) {
  EXPECT_EQ(command, PR::kCommand);
  EXPECT_EQ(outSize, 0u);
  const auto* bytes = static_cast<const uint8_t*>(in);
  gSent.emplace_back(bytes, bytes + inSize);
  return gDriverResult;
}

// The persistent layer: keeps the documents handed to SetRules as JSON text.
class LayerStandIn final : public Z::Object<LayerStandIn, Z::Policy::IPersistentRules> {
 public:
  // The id by which a test takes this object out of the manager again.
  static constexpr const char* kClassId = "Z.Test.PersistentLayer";
  std::vector<std::string> documents;

  uint32_t SetRules(const Z::IValue* document) override {
    Z::Util::IBuffer* text = nullptr;
    // WriteJSON hands over a buffer that is released here. The text is copied with its size, so it
    // does not depend on a terminator.
    EXPECT_EQ(document->WriteJSON(&text), 0u);
    documents.emplace_back(reinterpret_cast<const char*>(text->GetData()), text->GetSize());
    text->Release();
    return 0;
  }
  // Loading needs only SetRules. The remaining methods answer with a nonzero status, so code that
  // came to rely on one of them would see a failure and not a silent success.
  uint32_t AddProvider(const char*) override { return 20; }
  uint32_t RemoveProvider(const char*) override { return 20; }
  uint32_t ClearLayer() override { return 20; }
  uint32_t AddCategory(const char*, const char*, const char*, int64_t) override { return 20; }
  uint32_t RemoveCategory(const char*, const char*) override { return 20; }
  uint32_t ClearProvider(const char*) override { return 20; }
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, const char*, const Z::IValue*,
                   int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*, const Z::IValue*,
                   int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*,
                       const Z::IValue*, int64_t, bool) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const char*, const Z::IValue*,
                       int64_t, bool) override {
    return 20;
  }
  uint32_t RemoveRule(const char*, const char*, const char*) override { return 20; }
  uint32_t ClearCategory(const char*, const char*) override { return 20; }
  uint32_t LoadFromFile(const Z::WChar*) override { return 20; }
  uint32_t LoadFromFile(const char*) override { return 20; }
  uint32_t SaveToFile(const Z::WChar*) override { return 20; }
  uint32_t SaveToFile(const char*) override { return 20; }
  uint32_t GetRules(Z::IValue**) override { return 20; }
  uint32_t ApplyRules(bool, bool) override { return 20; }
  uint32_t Dump(const char*, const char*) override { return 20; }
};

// A compiled process match of another matcher than the start matcher.
class OtherMatchData final
    : public Z::Object<OtherMatchData, Z::Policy::IRuleProcessMatcher::IProcessMatchData> {
 public:
  static constexpr const char* kClassId = "Z.Test.OtherMatchData";
};

// Builds the JSON by joining strings without escaping, so a quote or backslash in `name` or `expr`
// must arrive already escaped. match_values is 2^32 + 2, more than 32 bits can hold, which lets
// the layout test see what happens to the high half.
std::string RuleCondition(const std::string& name, const std::string& expr) {
  return R"({"name": ")" + name +
         R"(", "operationclass_id": 2, "operation_id": 3, "operation_type": "post", "actions": [1, 4],
             "expr": ")" + expr + R"(", "verdict_result": "deny", "trigger_log_event": 1,
             "match_values": 4294967298, "um_values": -2})";
}

// Reads one of the two registry values. Callers that pass no `status` see only the bytes, so a
// test that has to know whether the value exists must ask for it.
Bytes Stored(const char16_t* name, uint32_t* status = nullptr) {
  Bytes bytes;
  const uint32_t result = PR::ReadParameterValue(name, bytes);
  if (status != nullptr) *status = result;
  return bytes;
}

// One persistent rule as the policy walk hands it over, with what it keeps alive.
struct WalkRule {
  std::string category = "cat";
  std::string plugin = "plug";
  std::string name = "r1";
  // In the stored document 0 reads as "disabled", 1 as "test" and 2 as "production".
  uint32_t mode = 1;
  std::unique_ptr<TestSupport::JsonValue> match;
  std::unique_ptr<TestSupport::JsonValue> data;
  // This and ruleData are counted references owned by the struct; a test that replaces one has to
  // release the old one itself. The unique_ptr members rule out copies, so a reference cannot be
  // released twice.
  Z::Policy::IRuleProcessMatcher::IProcessMatchData* compiled = nullptr;
  Z::IObject* ruleData = nullptr;
  ~WalkRule() {
    // Either pointer may still be null if a step of Rule() failed.
    if (compiled != nullptr) compiled->Release();
    if (ruleData != nullptr) ruleData->Release();
  }
};

// Sets up a rule provider whose driver calls end in RecordQuery. Tests make rules with Rule(),
// pass them through the provider's callbacks with Walk(), then look at gSent for what the driver
// got and at the registry for what was stored.
class PersistentRulesTest : public ::testing::Test {
 protected:
  PersistentRulesTest() : link_(TestSupport::PortTableLink::Make(nullptr)) {
    // The recorder must be in the table before the provider gets the link, so that no call can go
    // elsewhere.
    link_->Table().QueryDriverInfo = &RecordQuery;
    gSent.clear();
    gDriverResult = 0;
    provider_ = hub_.Provider();
    provider_->SetDriverLink(link_);
  }
  ~PersistentRulesTest() override {
    // hub_, and the provider with it, is destroyed only after this body. The link is taken away
    // first, so the provider is not left with one that has been given up.
    provider_->SetDriverLink(nullptr);
    link_->Release();
  }

  // A rule of `conditions` (JSON objects joined by commas) under the start matcher.
  std::unique_ptr<WalkRule> Rule(const std::string& conditions, const std::string& name = "r1", uint32_t mode = 1,
                                 const std::string& match = R"({"expr": "1 == 1"})") {
    // Prepares what the policy walk would pass along: the match and the data as JSON, the compiled
    // match, and the provider's own parsed form of the data. The JSON is kept too, since the
    // stored document is written from it.
    auto rule = std::make_unique<WalkRule>();
    rule->name = name;
    rule->mode = mode;
    rule->match = std::make_unique<TestSupport::JsonValue>(match);
    rule->data = std::make_unique<TestSupport::JsonValue>(R"({"type": "rule", "conditions": [)" + conditions + "]}");
    const Z::Expr::CompileEnv table{env_.get(), nullptr, 0};
    EXPECT_EQ(Z::Policy::ExprStartRuleProcessMatcher::ProcessMatchData::Compile("test", table, rule->match->get(),
                                                                                &rule->compiled),
              0u);
    // Layer 1 is the persistent one; 5 is the category's priority and 9 the rule's. Walk() passes
    // the same numbers again and the document is checked for them.
    EXPECT_EQ(provider_->ParseRuleData(1, rule->data->get(), RuleProvider::kProviderName, rule->plugin.c_str(),
                                       rule->category.c_str(), 5, name.c_str(), 9, mode, &rule->ruleData),
              0u);
    return rule;
  }

  // One walk over the given persistent rules; OnApplyPolicyRulesEnd's status.
  uint32_t Walk(const std::vector<const WalkRule*>& rules, uint32_t result = 0) {
    // Goes through the provider's callbacks in their order: begin, then a category and a rule for
    // each entry, then the end. The context from the begin call ties them together. `result` is
    // the walk's own outcome, and a nonzero one tells the provider to drop what it gathered.
    uint64_t context = 0;
    EXPECT_EQ(provider_->OnApplyPolicyRulesBegin(&context, 0), 0u);
    for (const WalkRule* rule : rules) {
      // The category is begun anew for each rule, even if the one before had the same name. The
      // provider has to merge them into one category of the document.
      EXPECT_EQ(provider_->OnApplyPolicyRulesBeginCategory(context, 1, rule->category.c_str(), rule->plugin.c_str(), 5),
                0u);
      // Must answer 0 even for a rule that cannot be used; such a failure comes out only in the
      // status of the end call.
      EXPECT_EQ(provider_->OnApplyPolicyRulesRule(context, 1, rule->category.c_str(), rule->plugin.c_str(), 5,
                                                  rule->name.c_str(), 9, rule->mode, rule->match->get(),
                                                  rule->compiled, rule->data->get(), rule->ruleData),
                0u);
    }
    // Other layers leave nothing in the context.
    EXPECT_EQ(provider_->OnApplyPolicyRulesBeginCategory(context, 3, "other", "plug", 1), 0u);
    return provider_->OnApplyPolicyRulesEnd(context, result);
  }

  static Bytes Decipher(const Bytes& sealed) {
    auto* env = Z::Nano::Environment::Create();
    void* plain = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(Z::Nano::AesDecryptBuffer(env, sealed.data(), sealed.size(), &plain, &size), 0u);
    // Copied before Free, because the plain bytes belong to the environment, which is destroyed
    // last.
    Bytes bytes(static_cast<uint8_t*>(plain), static_cast<uint8_t*>(plain) + size);
    Z::Nano::Free(env, plain);
    Z::Nano::Environment::Destroy(env);
    return bytes;
  }

  // Undoes the storing of the document: the bytes are deciphered first and decompressed after
  // that. The key is made from the CRC of the image, so a document opens only with the image it
  // was written beside.
  static std::string OpenDocument(const Bytes& sealed, uint32_t crc) {
    uint8_t material[4];
    std::memcpy(material, &crc, 4);
    // The streams are stacked, each reading from the one declared before it, and Copy pulls from
    // the top. Their order of declaration matters, since locals are destroyed in reverse and none
    // may outlive its source.
    CX::IO::MemInputStream bottom(sealed.data(), sealed.size());
    CX::IO::FilteredInputStream cipher(std::make_unique<CX::Crypt::AES128InputFilter>(material), &bottom);
    CX::IO::FilteredInputStream compress(std::make_unique<CX::Archive::SnappyInputFilter>(), &cipher);
    CX::Util::DynMemPool out;
    CX::IO::MemOutputStream sink(out);
    EXPECT_EQ(CX::IO::Copy(compress, sink).code, 0u);
    return std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize());
  }

  struct EnvDeleter {
    void operator()(Z::Nano::Environment* env) const { Z::Nano::Environment::Destroy(env); }
  };
  // Declared first, so it exists before the provider can write to the registry and is destroyed
  // after it.
  ZTest::TempRegistry registry_;
  // Used to compile the process matches. The rules are locals of a test and so are released before
  // it.
  std::unique_ptr<Z::Nano::Environment, EnvDeleter> env_{Z::Nano::Environment::Create()};
  TestSupport::HubRuleProvider hub_;
  // Belongs to hub_ and is not released here, unlike link_, which the destructor gives up.
  RuleProvider* provider_;
  TestSupport::PortTableLink* link_;
};

TEST_F(PersistentRulesTest, OneRuleOfOneConditionLaysOutTheImageAndWritesBothValues) {
  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"));
  ASSERT_EQ(Walk({rule.get()}), 0u);

  ASSERT_EQ(gSent.size(), 1u);
  const Bytes& message = gSent[0];
  // The message is the image's size and its CRC32, four bytes each, followed by the image.
  const uint32_t size = At<uint32_t>(message, 0);
  ASSERT_EQ(message.size(), 8u + size);
  const Bytes image(message.begin() + 8, message.end());
  EXPECT_EQ(At<uint32_t>(message, 4), Z::Util::CRC32(image.data(), image.size(), 0));

  // root 20, the rules array at 24 (8 + 24), then the blob, the conditions (8 + 120), the blob.
  EXPECT_EQ(At<uint32_t>(image, 16), 24u);
  EXPECT_EQ(At<uint32_t>(image, 24), 1u);
  // The root's 20 bytes are rounded up to 24, and the array's count takes 8 more, so the first
  // rule starts at 32.
  const size_t ruleAt = 32;
  // Offsets count from the start of the record that holds them, not of the image. A rule is 24
  // bytes long, so the stored offset is 24 and the blob lies at 32 + 24 = 56.
  const size_t matchAt = ruleAt + At<uint32_t>(image, ruleAt + 16);
  EXPECT_EQ(matchAt, 56u);
  const auto* compiled = dynamic_cast<const Z::Policy::ExprStartRuleProcessMatcher::ProcessMatchData*>(rule->compiled);
  ASSERT_NE(compiled, nullptr);
  ASSERT_EQ(At<uint32_t>(image, matchAt), compiled->Size());
  // The direct comparison works because "1 == 1" has no text arrays, so preparing the code leaves
  // it as written. A later test covers an expression where the two differ.
  EXPECT_EQ(std::memcmp(image.data() + matchAt + 8, compiled->Code(), compiled->Size()), 0);
  const size_t conditionsAt = ruleAt + At<uint32_t>(image, ruleAt + 20);
  // Rounds up to a multiple of 8: a blob of 50 bytes would end at 114 and put the conditions at
  // 120.
  EXPECT_EQ(conditionsAt, (matchAt + 8 + compiled->Size() + 7) / 8 * 8);
  EXPECT_EQ(At<uint32_t>(image, conditionsAt), 1u);

  const size_t c = conditionsAt + 8;
  // The provider's parsed condition gives the expected values that a test cannot write down
  // itself, such as the condition id, the flags and the bytecode.
  const auto& record = *RuleProvider::RuleData::From(rule->ruleData)->Conditions().at(0);
  EXPECT_EQ(At<int64_t>(image, c + 24), 2);
  EXPECT_EQ(At<int64_t>(image, c + 32), 3);
  EXPECT_EQ(At<uint64_t>(image, c + 40), record.conditionId);
  EXPECT_EQ(At<uint32_t>(image, c + 48), 2u);  // post
  EXPECT_EQ(At<uint32_t>(image, c + 52), record.valueFlags);
  // The image keeps the low 32 bits of the mask, extended as a signed number: 0x100000002 becomes
  // 2, while a low half of 0x80000000 would become 0xFFFFFFFF80000000.
  EXPECT_EQ(At<uint64_t>(image, c + 56), static_cast<uint64_t>(static_cast<int32_t>(record.valueMask)));
  EXPECT_NE(record.valueMask >> 32, 0u) << "the high half is what the image drops";
  EXPECT_EQ(At<int64_t>(image, c + 64), -2);
  EXPECT_EQ(At<uint32_t>(image, c + 72), 0u);
  EXPECT_EQ(At<uint32_t>(image, c + 76), 1u);
  EXPECT_EQ(At<uint32_t>(image, c + 80), 1u);
  EXPECT_EQ(At<uint64_t>(image, c + 104), record.actions);
  EXPECT_EQ(At<uint32_t>(image, c + 112), 2u);  // deny
  EXPECT_EQ(At<uint32_t>(image, c + 116), 1u);
  const size_t codeAt = c + At<uint32_t>(image, c + 16);
  // A condition takes 120 bytes and c is already a multiple of 8, so the bytecode follows at once.
  EXPECT_EQ(codeAt, (c + 120 + 7) / 8 * 8);
  ASSERT_EQ(At<uint32_t>(image, codeAt), record.bytecodeSize);
  EXPECT_EQ(std::memcmp(image.data() + codeAt + 8, record.Bytecode(), record.bytecodeSize), 0);
  EXPECT_EQ(image.size(), codeAt + 8 + record.bytecodeSize) << "the image ends with its last blob";

  // ParseImage must accept what the writer made and find the same sizes in it.
  std::vector<PR::ParsedRule> parsed;
  ASSERT_EQ(PR::ParseImage(image.data(), image.size(), parsed), 0u);
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_EQ(parsed[0].conditions.size(), 1u);
  EXPECT_EQ(parsed[0].conditions[0].bytecodeSize, record.bytecodeSize);

  const Bytes sealed = Stored(PR::kImageValue);
  // Padding is added even when the size is a multiple of 16: both 160 and 170 bytes give 176.
  EXPECT_EQ(sealed.size(), (image.size() / 16 + 1) * 16);
  EXPECT_EQ(Decipher(sealed), image);
  // The CRC sent to the driver is the one that opens the document, which ties the two registry
  // values together.
  const std::string text = OpenDocument(Stored(PR::kDocumentValue), At<uint32_t>(message, 4));
  TestSupport::JsonValue document(text);
  const Z::IValue* plugin = document.get()->Member("plugins")->Element(0);
  EXPECT_STREQ(plugin->Member("name")->GetString(""), "plug");
  const Z::IValue* provider = plugin->Member("rules")->Member("providers")->Element(0);
  EXPECT_STREQ(provider->Member("name")->GetString(""), "Z.QB.OperationManager");
  const Z::IValue* category = provider->Member("categories")->Element(0);
  EXPECT_STREQ(category->Member("name")->GetString(""), "cat");
  EXPECT_EQ(category->Member("priority")->GetInt(0), 5);
  const Z::IValue* stored = category->Member("rules")->Element(0);
  EXPECT_STREQ(stored->Member("name")->GetString(""), "r1");
  EXPECT_EQ(stored->Member("priority")->GetInt(0), 9);
  EXPECT_STREQ(stored->Member("mode")->GetString(""), "test");
  // The match and the data are stored as the JSON they came from, not in compiled form, so the
  // layer can take them in again at start.
  EXPECT_TRUE(Z::Value::Equal(stored->Member("process_match"), rule->match->get()));
  EXPECT_TRUE(Z::Value::Equal(stored->Member("data"), rule->data->get()));
}

// The matcher runs its code prepared, with addresses of this process in its text arrays; the
// driver must get the bytecode as written, whose CRC still holds.
TEST_F(PersistentRulesTest, TheImageCarriesTheProcessMatchAsWrittenNotAsPrepared) {
  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"), "r1", 1,
                         R"({"expr": "[\"a\", \"b\"] == [\"c\"] || 1 == 1"})");
  ASSERT_EQ(Walk({rule.get()}), 0u);
  ASSERT_EQ(gSent.size(), 1u);
  const Bytes image(gSent[0].begin() + 8, gSent[0].end());
  std::vector<PR::ParsedRule> parsed;
  ASSERT_EQ(PR::ParseImage(image.data(), image.size(), parsed), 0u);
  ASSERT_EQ(parsed.size(), 1u);
  // The rule is at 32 and its field at +16 leads to the blob. Adding 8 skips the blob's header, so
  // the size is found 8 bytes before the code.
  const size_t matchAt = 32 + At<uint32_t>(image, 32 + 16) + 8;
  const uint32_t size = At<uint32_t>(image, matchAt - 8);
  // Checked on the image's own bytes, before anything prepares them; preparing changes the code,
  // and the CRC would no longer hold.
  EXPECT_EQ(Z::Expr::VerifyBytecode(image.data() + matchAt, size), 0u);
  // Prepare works in place, so it gets a copy and the image stays as it was sent for the
  // comparison below.
  Bytes copy(image.begin() + static_cast<ptrdiff_t>(matchAt), image.begin() + static_cast<ptrdiff_t>(matchAt + size));
  EXPECT_EQ(Z::Expr::Prepare(copy.data(), copy.size()), 0u) << "the driver prepares it where it keeps it";
  const auto* compiled = dynamic_cast<const Z::Policy::ExprStartRuleProcessMatcher::ProcessMatchData*>(rule->compiled);
  ASSERT_NE(compiled, nullptr);
  // Proves that the expression was a fair choice: if preparing it changed nothing, the checks
  // above could not tell the two forms apart.
  EXPECT_NE(std::memcmp(compiled->Code(), image.data() + matchAt, size), 0) << "the matcher's own code is prepared";
}

// The image and the document treat a repeated name differently. The driver gets all three rules,
// the disabled one included, while the document holds r1 once, since it keeps one entry for a name
// within a category.
TEST_F(PersistentRulesTest, ModesAndRepeatedRulesInTheDocument) {
  const auto first = Rule(RuleCondition("c1", "oprval(1) == 5"), "r1", 2);
  const auto again = Rule(RuleCondition("c2", "oprval(1) == 6"), "r1", 2);
  const auto off = Rule(RuleCondition("c3", "oprval(1) == 7"), "r2", 0);
  ASSERT_EQ(Walk({first.get(), again.get(), off.get()}), 0u);
  ASSERT_EQ(gSent.size(), 1u);
  const Bytes image(gSent[0].begin() + 8, gSent[0].end());
  EXPECT_EQ(At<uint32_t>(image, 24), 3u) << "every rule met is in the image";

  TestSupport::JsonValue document(OpenDocument(Stored(PR::kDocumentValue), At<uint32_t>(gSent[0], 4)));
  const Z::IValue* rules =
      document.get()->Member("plugins")->Element(0)->Member("rules")->Member("providers")->Element(0)->Member(
          "categories")->Element(0)->Member("rules");
  ASSERT_EQ(rules->ArrayCount(), 2) << "a name already in its category is not added twice";
  EXPECT_STREQ(rules->Element(0)->Member("mode")->GetString(""), "production");
  EXPECT_STREQ(rules->Element(1)->Member("mode")->GetString(""), "disabled");
}

TEST_F(PersistentRulesTest, TheSameRulesGiveTheSameImageValue) {
  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"));
  ASSERT_EQ(Walk({rule.get()}), 0u);
  const Bytes first = Stored(PR::kImageValue);
  ASSERT_EQ(Walk({rule.get()}), 0u);
  // Equal bytes need an encryption with no random part: the same image under the same key must
  // seal to the same value.
  EXPECT_EQ(Stored(PR::kImageValue), first);
  ASSERT_EQ(gSent.size(), 2u);
  EXPECT_EQ(gSent[0], gSent[1]);
}

TEST_F(PersistentRulesTest, AWalkWithoutPersistentRulesDeletesBothValuesAndSendsTheEmptyImage) {
  ASSERT_EQ(Walk({}), 0u);
  ASSERT_EQ(gSent.size(), 1u);
  // The empty image is sent as a header alone, with size 0 and CRC 0, so the driver still learns
  // that there are no rules left.
  EXPECT_EQ(gSent[0], Bytes(8, 0));
  // The open is expected to fail, so there is no handle to close.
  Platform::HKEY key = nullptr;
  EXPECT_EQ(Platform::RegOpenKeyExW(Platform::kHKeyLocalMachine, PR::kParametersKey, 0, Platform::kKeyQueryValue, &key),
            2u)
      << "nothing to delete creates no key";
  // Forgets the first message, so the count further down covers only the two walks that follow.
  gSent.clear();

  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"));
  ASSERT_EQ(Walk({rule.get()}), 0u);
  // Without a value in place first, the deletion could pass by having had nothing to do.
  ASSERT_FALSE(Stored(PR::kImageValue).empty());
  ASSERT_EQ(Walk({}), 0u);
  for (const char16_t* name : {PR::kImageValue, PR::kDocumentValue}) {
    uint32_t status = 0;
    Stored(name, &status);
    EXPECT_EQ(status, 23u) << "the value is gone";
  }
  ASSERT_EQ(gSent.size(), 2u);
  EXPECT_EQ(gSent[1], Bytes(8, 0));
}

// A failed walk changes nothing: neither registry value is rewritten and nothing is sent. The good
// walk at the start gives the state to compare with, and three kinds of failure follow.
TEST_F(PersistentRulesTest, FailedWalksKeepThePreviousValuesAndImage) {
  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"));
  ASSERT_EQ(Walk({rule.get()}), 0u);
  const Bytes image = Stored(PR::kImageValue);
  const Bytes document = Stored(PR::kDocumentValue);

  const auto other = Rule(RuleCondition("c2", "oprval(1) == 9"), "r9");
  {
    ZTest::LogCapture log;
    // The end call returns 0 even though the walk failed with 7. The provider did not fail itself;
    // it logs the error and leaves the previous state alone.
    EXPECT_EQ(Walk({other.get()}, 7), 0u);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"OnApplyRulesEnd (persistent) bailing out due to error 7"});
  }
  {
    // A rule matched by another matcher cannot go to the driver.
    other->compiled->Release();
    other->compiled = OtherMatchData::Make(nullptr);
    ZTest::LogCapture log;
    // The first rule is good and only the second is refused, so this also shows that no image is
    // made from the part gathered before the failure.
    EXPECT_EQ(Walk({rule.get(), other.get()}), 23u);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"Failed to get matcher data"});
  }
  {
    // Rule data of another provider.
    auto* data = Z::Value::Create();
    // After the swap `data` is the old rule data, which the next line releases, and the struct
    // owns the new value.
    std::swap(other->ruleData, data);
    data->Release();
    // Puts a proper compiled match back, so that the rule data is the only thing left to refuse.
    other->compiled->Release();
    const Z::Expr::CompileEnv table{env_.get(), nullptr, 0};
    ASSERT_EQ(Z::Policy::ExprStartRuleProcessMatcher::ProcessMatchData::Compile("test", table, other->match->get(),
                                                                               &other->compiled),
              0u);
    ZTest::LogCapture log;
    EXPECT_EQ(Walk({other.get()}), 23u);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"Failed to get provider data"});
  }
  // The one message is from the good walk at the start.
  EXPECT_EQ(gSent.size(), 1u) << "nothing more went to the driver";
  EXPECT_EQ(Stored(PR::kImageValue), image);
  EXPECT_EQ(Stored(PR::kDocumentValue), document);
}

TEST_F(PersistentRulesTest, DriverFailuresAreReported) {
  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"));
  // The driver is reached and refuses. The walk reports 23, not the driver's own 5.
  gDriverResult = 5;
  EXPECT_EQ(Walk({rule.get()}), 23u);
  gDriverResult = 0;
  // The link is still set but has no port table to call through, which gives a status of its own.
  link_->hasTable = false;
  EXPECT_EQ(Walk({rule.get()}), 0x10001u);
  // With no link at all the status is 18, the same that SendImage gives when it is called directly
  // with a null link.
  provider_->SetDriverLink(nullptr);
  EXPECT_EQ(Walk({rule.get()}), 18u);
  EXPECT_EQ(PR::SendImage(nullptr, nullptr, 0), 18u);
}

TEST_F(PersistentRulesTest, LoadHandsTheStoredDocumentToThePersistentLayer) {
  auto* layer = LayerStandIn::Make(nullptr);
  // The provider finds the persistent layer through the manager, so the layer has to be added
  // before loading.
  hub_.Manager()->AddObject(layer);
  EXPECT_EQ(provider_->LoadPersistentRules(), 23u) << "no values yet";

  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"), "r1", 2);
  ASSERT_EQ(Walk({rule.get()}), 0u);
  ASSERT_EQ(provider_->LoadPersistentRules(), 0u);
  // Exactly one document: the walk stored it without telling the layer, and only the load handed
  // it over.
  ASSERT_EQ(layer->documents.size(), 1u);
  TestSupport::JsonValue document(layer->documents[0]);
  const Z::IValue* stored = document.get()->Member("plugins")->Element(0)->Member("rules")->Member("providers")
                                ->Element(0)->Member("categories")->Element(0)->Member("rules")->Element(0);
  EXPECT_STREQ(stored->Member("name")->GetString(""), "r1");
  EXPECT_STREQ(stored->Member("mode")->GetString(""), "production");

  // A newer image beside the older document: the document's key no longer matches.
  void* sealed = nullptr;
  uint64_t sealedSize = 0;
  const Bytes other(40, 0x5A);
  // The new image is sealed properly and can be deciphered, so the load gets as far as the
  // document. That was sealed with the CRC of the former image and does not open with this one's.
  ASSERT_EQ(Z::Nano::AesEncryptBuffer(env_.get(), other.data(), other.size(), &sealed, &sealedSize), 0u);
  ASSERT_EQ(Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, PR::kParametersKey, PR::kImageValue,
                                      Platform::kRegBinary, sealed, static_cast<uint32_t>(sealedSize)),
            0u);
  // Freed only after the registry call has taken the bytes.
  Z::Nano::Free(env_.get(), sealed);
  // Only asks for a failure: a wrong key gives meaningless bytes, and which step notices them
  // first is left open.
  EXPECT_NE(provider_->LoadPersistentRules(), 0u);
  EXPECT_EQ(layer->documents.size(), 1u) << "the layer is left as it was";

  // A value of another type.
  const uint32_t number = 1;
  ASSERT_EQ(Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, PR::kParametersKey, PR::kImageValue,
                                      Platform::kRegDword, &number, 4),
            0u);
  EXPECT_EQ(provider_->LoadPersistentRules(), 5u);
  // Taken out of the manager before the test gives up its own reference from Make.
  hub_.Manager()->RemoveObject(LayerStandIn::kClassId);
  layer->Release();
}

TEST_F(PersistentRulesTest, LoadWithoutTheLayerFails) {
  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"));
  // Stores good values first, so the failure below can only come from the absent layer. The status
  // is 23 as well, the same as for absent values, so a caller cannot tell the two cases apart.
  ASSERT_EQ(Walk({rule.get()}), 0u);
  EXPECT_EQ(provider_->LoadPersistentRules(), 23u);
}

#if !defined(_WIN32)
TEST_F(PersistentRulesTest, TheEmulatedDriverStartsFromTheStoredImage) {
  const auto rule = Rule(RuleCondition("c1", "oprval(1) == 5"));
  ASSERT_EQ(Walk({rule.get()}), 0u);
  ASSERT_EQ(gSent.size(), 1u);
  // Drops the 8 bytes of size and CRC; the driver keeps the image alone.
  const Bytes image(gSent[0].begin() + 8, gSent[0].end());

  TestSupport::DriverScope scope;
  uint8_t key[Z::Nano::kAesKeySize];
  Z::Nano::AesKey(key);
  std::array<uint8_t, 16> setting{};
  // Copies the whole key, so kAesKeySize must not be larger than the 16 bytes of `setting`.
  std::memcpy(setting.data(), key, sizeof key);
  // The key has to be set before Load, which reads the stored image and deciphers it.
  scope.Driver().SetImageKey(setting);
  scope.Driver().Load();
  // Compared as an optional, so a driver that found no image is told apart from one that holds an
  // empty image.
  EXPECT_EQ(scope.Driver().PersistentImage(), std::optional<Bytes>(image));
  scope.Driver().Unload();
}
#endif

TEST(PersistentRulesImage, ParsingRefusesImagesThatDoNotHoldTogether) {
  // root, rules {1}, rule {blob @+24, conditions @+40}, blob {3 bytes}, conditions {0}
  Bytes good(88, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(good.data() + at, &v, 4); };
  put(16, 24);
  put(24, 1);
  // Both offsets count from the rule at 32: 24 leads to the blob at 56 and 40 to the conditions at
  // 72.
  put(32 + 16, 24);
  put(32 + 20, 40);
  put(56, 3);
  put(72, 0);
  std::vector<PR::ParsedRule> rules;
  ASSERT_EQ(PR::ParseImage(good.data(), good.size(), rules), 0u);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].processMatchSize, 3u);
  EXPECT_TRUE(rules[0].conditions.empty());

  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Each case spoils one field of the good image. With a count of 2 the second rule would cover
  // bytes 56 to 79, still inside the 88, but its two offsets, at 72 and 76, are 0. One condition
  // would need 120 bytes from 80 on.
  for (const Case& c : {Case{"no rules array", 16, 0}, Case{"rules array past the end", 16, 88},
                        Case{"too many rules", 24, 2}, Case{"blob past the end", 56, 100},
                        Case{"unaligned blob", 32 + 16, 25}, Case{"too many conditions", 72, 1},
                        Case{"no conditions array", 32 + 20, 0}}) {
    Bytes bad = good;
    std::memcpy(bad.data() + c.at, &c.value, 4);
    EXPECT_EQ(PR::ParseImage(bad.data(), bad.size(), rules), 16u) << c.what;
    // `rules` still holds the good image's rule when the first case runs, so a refused image must
    // also clear what the caller passed in.
    EXPECT_TRUE(rules.empty()) << c.what;
  }
  // The root needs 20 bytes; with 19 its last field, the offset at 16, would be cut off.
  EXPECT_EQ(PR::ParseImage(good.data(), 19, rules), 16u) << "shorter than the root";
}

}  // namespace
