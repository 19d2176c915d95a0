// The certificate provider started among the path services: its catalog-change rule in the SDK
// layer, and the filter that reads a closed catalog through the driver's section.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "hub/Operation.h"
#include "providers/Certificate.h"
#include "sdk/ISDKInternal.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/CatalogBuilder.h"
#include "tests/support/PathServices.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/RecordBuilder.h"

namespace {

using TestSupport::Bytes;
using TestSupport::TypedValue;
using Z::PropsProvider::Certificate;

constexpr char kCatalogFolder[] = "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
constexpr char16_t kFolderNt[] = u"\\Device\\HarddiskVolume1\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
constexpr char16_t kFolderDos[] = u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";

class NoSupervisor final : public TestSupport::QuietPlugin<NoSupervisor, Z::SDK::ISDKInternal> {
 public:
  static constexpr const char* kClassId = "Z.Test.NoSupervisor";
  uint32_t GetPropInfo(Z::IObject*, const char*, uint32_t*, void*) override { return 0; }
  uint32_t GetState() override { return 0; }
};

// The NtClose pre-operation the driver reports for a closed file.
struct Close {
  std::u16string ntPath;
  std::u16string volume = std::u16string(u"\\??\\Volume") + TestSupport::kSystemGuid;
  uint64_t fileId = 0x11, usn = 0x22;
  uint64_t idLow = 0x0A0B0C0D, idHigh = 7;
  uint32_t values = Certificate::kNtCloseValueCount;
  uint64_t classId = 1, operationId = 4;
};

TestSupport::BuiltRecord CloseRecord(const Close& c) {
  TestSupport::RecordBuilder builder;
  builder.Class(c.classId).Id(c.operationId).Pre().Process(4);
  for (uint32_t i = 0; i < c.values; ++i) {
    switch (i) {
      case 7: builder.Value(TypedValue::WString(c.volume)); break;
      case 9: builder.Value(TypedValue::WString(c.ntPath)); break;
      case 10: builder.Value(TypedValue::WString(u"cat")); break;
      case 13: builder.Value(TypedValue::UInt64(c.fileId)); break;
      case 14: builder.Value(TypedValue::UInt64(c.usn)); break;
      case 21: builder.Value(TypedValue::UInt32(static_cast<uint32_t>(c.idHigh))); break;
      case 22: builder.Value(TypedValue::UInt64(c.idLow)); break;
      default: builder.Value(TypedValue::NotSet()); break;
    }
  }
  return builder.Build();
}

class CatalogFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(services_.Volume().Path() / kCatalogFolder);
    WriteCatalog("seed.cat", TestSupport::Catalog({TestSupport::Hash(1)}));
    Platform::Emu::Volumes::Instance().ByDevice(u"\\Device\\HarddiskVolume1")->ResetJournal(0x7777, 0x100);
    supervisor_ = NoSupervisor::Make(nullptr);
    provider_ = Certificate::Create();
    services_.Manager()->AddObject(supervisor_);
    services_.Manager()->AddObject(provider_);
    ASSERT_EQ(provider_->PreStart(), 0u);
    ASSERT_EQ(provider_->Start(), 0u);
    ASSERT_TRUE(provider_->Database().IsReady());
    ASSERT_EQ(provider_->PostStart(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(provider_->Stop(), 0u);
    provider_->Release();
    supervisor_->Release();
  }

  void WriteCatalog(const std::string& name, const Bytes& bytes) {
    std::ofstream(services_.Volume().Path() / kCatalogFolder / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The driver knows the closed file by the record's identity.
  void Known(const Close& c, const std::u16string& dosPath) {
    uint8_t id[16] = {};
    std::memcpy(id, &c.idLow, 8);
    std::memcpy(id + 8, &c.idHigh, 8);
    services_.Driver().AddScanObject(id, c.ntPath, dosPath);
  }
  uint32_t Filter(const Close& c, const char* name = Certificate::kRuleName) {
    const TestSupport::BuiltRecord record = CloseRecord(c);
    Z::QB::Operation operation(record.Record(), record.Size());
    uint32_t result = 0, state = 0;
    uint64_t flags = 0;
    // A fresh worker slot each call, as each message of the driver has one.
    const uint32_t status = provider_->OnFilter(name, Certificate::kRuleFilter, &operation, true, ++worker_, false, 1,
                                                1, 2, &result, &state, &flags);
    EXPECT_EQ(result, 0u) << "no verdict";
    ReleaseSection(c);
    return status;
  }
  // What the hub does once the message is answered: the section the driver made goes.
  void ReleaseSection(const Close&) {
    for (Platform::HANDLE handle : services_.Driver().IssuedHandles()) Platform::CloseHandle(handle);
  }
  std::u16string Find(const Bytes& hash) {
    provider_->Database().GetWriter()->FlushAsyncOperations(&provider_->Database());
    Z::WString path;
    if (provider_->Database().FindCatalogInDatabase(hash.data(), static_cast<uint32_t>(hash.size()), path) != 0)
      return u"<none>";
    return std::u16string(path.begin(), path.end());
  }

  TestSupport::PathServices services_;
  NoSupervisor* supervisor_ = nullptr;
  Certificate* provider_ = nullptr;
  uint32_t worker_ = 0;
};

TEST_F(CatalogFilter, PostStartAddsTheCatalogRuleToTheSDKLayer) {
  // The path helper's rule comes first.
  ASSERT_EQ(services_.Rules()->Added().size(), 2u);
  const TestSupport::FakeSDKRules::Rule& rule = services_.Rules()->Added()[1];
  EXPECT_EQ(rule.provider, "Z.QB.OperationManager");
  EXPECT_EQ(rule.category, "internal_filters_cert");
  EXPECT_EQ(rule.plugin, "Z.PropsProvider.Certificate");
  EXPECT_EQ(rule.rule, "catalogs_change");
  EXPECT_EQ(rule.mode, 2u);
  EXPECT_EQ(rule.expression, "true");
  EXPECT_EQ(rule.priority, INT64_MAX);
  EXPECT_FALSE(rule.replace);
  EXPECT_EQ(rule.categoryPriority, INT64_MAX);
  const Z::IValue* data = rule.data;
  EXPECT_STREQ(data->Member("type")->GetString(""), "filter");
  ASSERT_EQ(data->Member("conditions")->ArrayCount(), 1);
  const Z::IValue* c = data->Member("conditions")->Element(0);
  const std::vector<std::string> keys = {"name", "description", "status", "operationclass_id", "operation_id",
                                         "operation_type", "filter_name", "expr", "actions"};
  ASSERT_EQ(c->MemberCount(), static_cast<int32_t>(keys.size()));
  for (int32_t i = 0; i < c->MemberCount(); ++i) EXPECT_EQ(c->MemberName(i), keys[static_cast<size_t>(i)]);
  EXPECT_STREQ(c->Member("filter_name")->GetString(""), "Z.PropsProvider.Certificate#catalogs_change");
  EXPECT_STREQ(c->Member("operation_type")->GetString(""), "pre");
  EXPECT_EQ(c->Member("operationclass_id")->GetInt(0), 1);
  EXPECT_EQ(c->Member("operation_id")->GetInt(0), 4);
  EXPECT_STREQ(c->Member("expr")->GetString(""),
               R"(oprval(10) === L"cat" && oprval(9) ### dos2nt(path(senv(L"%SYSTEMROOT%\\System32\\catroot\\*\\*"))))");
  ASSERT_EQ(c->Member("actions")->ArrayCount(), 1);
  EXPECT_EQ(c->Member("actions")->Element(0)->GetInt(0), 1);
}

TEST_F(CatalogFilter, AClosedCatalogIsRegisteredAtOnceAndAnUnchangedOneAnswers33) {
  const Bytes member = TestSupport::Hash(42);
  WriteCatalog("new.cat", TestSupport::Catalog({member}));
  Close close;
  close.ntPath = std::u16string(kFolderNt) + u"\\new.cat";
  const std::u16string dosPath = std::u16string(kFolderDos) + u"\\new.cat";
  Known(close, dosPath);
  ZTest::LogCapture log;
  EXPECT_EQ(Filter(close), 0u);
  EXPECT_EQ(Find(member), dosPath);
  EXPECT_EQ(provider_->Database().PendingCount(), 0u) << "handed to the writer";

  EXPECT_EQ(Filter(close), 33u);
  const std::vector<std::string> errors = log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("OnFilter ProcessCatalogData error(33) file(C:\\Windows", 0), 0u) << errors[0];

  // A new USN: the rows are written again, with the members the catalog lists now.
  const Bytes other = TestSupport::Hash(43);
  WriteCatalog("new.cat", TestSupport::Catalog({other}));
  close.usn += 8;
  EXPECT_EQ(Filter(close), 0u);
  EXPECT_EQ(Find(other), dosPath);
  EXPECT_EQ(Find(member), u"<none>");
}

TEST_F(CatalogFilter, OperationsOfAnotherShapeAreRefused) {
  Close close;
  close.ntPath = std::u16string(kFolderNt) + u"\\x.cat";
  struct Case {
    const char* what;
    Close record;
    const char* name;
    uint32_t status;
    const char* log;
  } cases[] = {
      {"another filter", close, "env_change", 17, "OnFilter error 17 name env_change"},
      {"another class", [&] { Close c = close; c.classId = 4; return c; }(), Certificate::kRuleName, 16,
       "OnFilter not a FileSystem operation 4"},
      {"another operation", [&] { Close c = close; c.operationId = 5; return c; }(), Certificate::kRuleName, 16,
       "OnFilter not a NtClose operation 5"},
      {"28 values", [&] { Close c = close; c.values = 28; return c; }(), Certificate::kRuleName, 16,
       "OnFilter invalid args count expected 29 was 28"},
      {"a one-character volume name", [&] { Close c = close; c.volume = u"\\"; return c; }(), Certificate::kRuleName,
       16, "OnFilter invalid volume name \\"},
      {"a file the driver has no section for", close, Certificate::kRuleName, 0, "OnFilter CreateSection "},
  };
  for (const Case& c : cases) {
    ZTest::LogCapture log;
    const uint32_t status = Filter(c.record, c.name);
    if (c.status != 0) EXPECT_EQ(status, c.status) << c.what;
    else EXPECT_NE(status, 0u) << c.what;
    const std::vector<std::string> errors = log.Errors();
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].rfind(c.log, 0), 0u) << c.what << ": " << errors[0];
  }
}

}  // namespace
