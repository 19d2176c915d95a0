// A started SDK over the emulated driver, where the driver answers from what it holds of its
// own: the providers take the fingerprints and version facts the driver computes for a scan
// id, and the persistent rules the kit sent come back into a driver that starts again, under
// the kit's key setting, without a test handing it a key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hub/NanoAes.h"
#include "hub/PersistentRules.h"
#include "platform/Registry.h"
#include "policy/ILayerRules.h"
#include "providers/IPropsProvider.h"
#include "tests/hub/EmulatedDriverSDK.h"
#include "tests/support/PEBuilder.h"
#include "values/IProps.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Digest(const EVP_MD* kind, const Bytes& bytes) {
  Bytes digest(EVP_MD_size(kind));
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, kind, nullptr);
  return digest;
}

// The blob property's bytes, empty when it is not there.
Bytes Blob(const Z::Props::IProps* props, const char* name) {
  const Z::Props::View* view = props->GetBlob(name, nullptr, nullptr);
  return view == nullptr ? Bytes() : Bytes(view->Bytes(), view->Bytes() + view->length);
}

std::string Text(const Z::Props::IProps* props, const char* name) {
  const Z::Props::View* view = props->GetString(name, nullptr, nullptr);
  return view == nullptr ? std::string("(none)") : std::string(view->Chars(), view->length);
}

// Has the provider of that class id describe the image object; its status.
uint32_t Describe(HubTests::EmulatedDriverSDK& sdk, const char* provider, Z::IObject* image) {
  Z::IObject* object = sdk.Owner()->GetObject(provider);
  auto* describer = Z::QueryInterface<Z::Props::IPropsProvider>(object);
  const uint32_t status = describer != nullptr ? describer->GetProps(image, nullptr) : 3;
  if (describer != nullptr) describer->Release();
  if (object != nullptr) object->Release();
  return status;
}

TEST(DriverPeerInTheSDK, TheProvidersTakeTheDriversAnswersForAScanId) {
  HubTests::EmulatedDriverSDK sdk;
  TestSupport::VersionLayout layout;
  layout.tables = {{u"040904B0",
                  {{u"ProductName", u"Demo Product"}, {u"CompanyName", u"Quorvant"}, {u"FileDescription", u"Tool"}}}};
  const Bytes image = TestSupport::BuildVersionedPE(layout).bytes;
  sdk.Files().Write("files/tool.dll", std::string(image.begin(), image.end()));
  sdk.Driver().AddScanFile(4711, TestSupport::Wide(sdk.Files() / "files/tool.dll"));
  ASSERT_EQ(sdk.Start(), 0u) << testing::PrintToString(sdk.Errors());
  ASSERT_EQ(sdk.Configure(R"({"plugins": [
      {"name": "Z.PropsProvider.Fingerprint", "config": {"status": 1}},
      {"name": "Z.PropsProvider.Version", "config": {"status": 1}}]})"),
            0u);

  Z::IObject* object = sdk.Owner()->CreateObject("Z.Image.Image");
  ASSERT_NE(object, nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(object);
  ASSERT_NE(props, nullptr);
  // The path names no file of this system: only the driver can read it by its scan id.
  ASSERT_EQ(props->SetString("file.path", "C:\\Absent\\tool.dll"), 0u);
  ASSERT_EQ(props->SetInt64("scan_id", 4711), 0u);
  ASSERT_EQ(props->SetUInt32("pid", 1234), 0u);
  ASSERT_EQ(props->SetUInt64("start_time_ns", 133000000000000000), 0u);
  EXPECT_EQ(Describe(sdk, "Z.PropsProvider.Fingerprint", object), 0u);
  EXPECT_EQ(Describe(sdk, "Z.PropsProvider.Version", object), 0u);

  EXPECT_EQ(Blob(props, "fingerprint.md5"), Digest(EVP_md5(), image));
  EXPECT_EQ(Blob(props, "fingerprint.sha256"), Digest(EVP_sha256(), image));
  EXPECT_EQ(Text(props, "version.file"), "1.2.4.3");
  EXPECT_EQ(Text(props, "version.product"), "5.6.8.7");
  EXPECT_EQ(Text(props, "version.product_name"), "Demo Product");
  EXPECT_EQ(Text(props, "version.publisher"), "Quorvant");
  EXPECT_EQ(Text(props, "version.description"), "Tool");
  EXPECT_TRUE(sdk.KitErrors().empty()) << testing::PrintToString(sdk.Errors());
  EXPECT_TRUE(sdk.Logged("UM ").empty()) << "no provider read the file itself";

  std::vector<uint32_t> asked;
  for (const auto& command : sdk.Driver().Commands()) {
    if (command.command != 159 && command.command != 161) continue;
    asked.push_back(command.command);
    int64_t scanId = 0;
    std::memcpy(&scanId, command.payload.data(), sizeof scanId);
    EXPECT_EQ(scanId, 4711);
    EXPECT_EQ(command.result, 0);
  }
  EXPECT_EQ(asked, (std::vector<uint32_t>{159, 161}));
  props->Release();
  object->Release();
}

// The persistent layer's one rule, as the hub's rule provider takes it.
constexpr const char* kRuleData = R"({"type": "rule", "conditions": [{"name": "c1", "operationclass_id": 2,
    "operation_id": 1, "operation_type": "pre", "actions": [1], "expr": "oprval(1) == 5",
    "verdict_result": "deny"}]})";

TEST(DriverPeerInTheSDK, PersistentRulesComeBackIntoTheDriverAfterARestart) {
  std::array<uint8_t, Z::Nano::kAesKeySize> configured{};
  for (size_t i = 0; i < configured.size(); ++i) configured[i] = static_cast<uint8_t>(0x31 * (i + 1));
  const struct {
    const char* what;
    bool setting;
  } cases[] = {{"the default key", false}, {"a key setting", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setting) {
      ASSERT_EQ(Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, Z::Nano::kAesKeyKey, Z::Nano::kAesKeyValue,
                                          Platform::kRegBinary, configured.data(), Z::Nano::kAesKeySize),
                0u);
    }
    std::optional<Bytes> sent;
    {
      HubTests::EmulatedDriverSDK sdk;
      ASSERT_EQ(sdk.Start(), 0u) << testing::PrintToString(sdk.Errors());
      auto* persistent = sdk.Get<Z::Policy::IPersistentRules>();
      ASSERT_NE(persistent, nullptr);
      TestSupport::JsonValue data(kRuleData);
      EXPECT_EQ(persistent->AddRule("Z.QB.OperationManager", "cat", "plug", "r1", Z::Policy::kModeProduction, "1 == 1",
                                    data.get(), 5, false, 1),
                0u);
      EXPECT_EQ(persistent->ApplyRules(true, true), 0u);
      persistent->Release();
      sent = sdk.Driver().PersistentImage();
      ASSERT_TRUE(sent.has_value()) << "the kit sent its image";
      sdk.Stop();

      // The driver starts again: it forgets everything it was told and reads sxpr back.
      sdk.Driver().Reset();
      ASSERT_FALSE(sdk.Driver().PersistentImage().has_value());
      sdk.Driver().Load();
      EXPECT_EQ(sdk.Driver().PersistentImage(), sent);
      EXPECT_TRUE(sdk.Driver().Violations().empty());
      sdk.Driver().Unload();
    }
    Platform::RegDeleteKeyValueW(Platform::kHKeyLocalMachine, Z::QB::PersistentRules::kParametersKey,
                                 Z::QB::PersistentRules::kImageValue);
    Platform::RegDeleteKeyValueW(Platform::kHKeyLocalMachine, Z::QB::PersistentRules::kParametersKey,
                                 Z::QB::PersistentRules::kDocumentValue);
    Platform::RegDeleteKeyValueW(Platform::kHKeyLocalMachine, Z::Nano::kAesKeyKey, Z::Nano::kAesKeyValue);
  }
}

}  // namespace
