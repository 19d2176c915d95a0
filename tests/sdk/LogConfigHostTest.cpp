// The log configuration as a host meets it: a copy of the kit's library in a folder of the
// test's own, loaded and reached through its exported entry alone. The copy's own folder is
// where its log files go.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "sdk/ILogConfig.h"
#include "sdk/IObject.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogConfigSupport.h"
#include "tests/support/Environment.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Wide;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

uint64_t MicrosecondsSince1601() {
  Platform::FILETIME now{};
  Platform::GetSystemTimeAsFileTime(&now);
  return Platform::FileTimeValue(now) / 10;
}

class LogConfigHostTest : public ::testing::Test {
 protected:
  // The copy stays loaded, as with a host: its process-wide stores live until the process ends.
  void TearDown() override {
    if (savedRoot_) {
      TestSupport::SetEnv("ZSDK_REGISTRY_ROOT", savedRoot_->c_str());
    } else {
      TestSupport::UnsetEnv("ZSDK_REGISTRY_ROOT");
    }
  }

  // Copies the library into `folder` below the test's folder and loads the copy, whose
  // registry is the test's own.
  bool Load(const fs::path& folder) {
    if (const char* root = std::getenv("ZSDK_REGISTRY_ROOT")) savedRoot_ = root;
    TestSupport::SetEnv("ZSDK_REGISTRY_ROOT", registry_.Root().c_str());
    libraryFolder_ = files_.Path() / folder;
    fs::create_directories(libraryFolder_);
    fs::copy_file(fs::path(ZSDK_OUT_DIR) / "libzsdk.so", libraryFolder_ / "libzsdk.so");
    library_ = dlopen((libraryFolder_ / "libzsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return false;
    entry_ = reinterpret_cast<Entry>(dlsym(library_, "Z_GetObject"));
    return entry_ != nullptr;
  }

  // The per-run log files in the library's folder, oldest first, with their times.
  std::vector<std::pair<uint64_t, fs::path>> PerRunFiles() const {
    static const std::regex name("zsdk_([1-9][0-9]*)\\.log");
    std::vector<std::pair<uint64_t, fs::path>> found;
    for (const auto& item : fs::directory_iterator(libraryFolder_)) {
      std::smatch match;
      const std::string file = item.path().filename().string();
      if (std::regex_match(file, match, name)) found.emplace_back(std::stoull(match[1]), item.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  using Entry = Z::IObject* (*)(const char*);
  ZTest::TestRegistry registry_;
  TestSupport::TempFolder files_;
  fs::path libraryFolder_;
  void* library_ = nullptr;
  Entry entry_ = nullptr;

 private:
  std::optional<std::string> savedRoot_;
};

// The library's path is longer than the first name buffers, so the name is read again in
// bigger ones before its folder is taken.
TEST_F(LogConfigHostTest, TheLogFileLiesInTheLibrarysFolder) {
  fs::path deep;
  for (int i = 0; i < 12; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  ASSERT_GT((files_.Path() / deep).string().size(), 720u);
  ASSERT_TRUE(Load(deep)) << dlerror();

  Z::IObject* object = entry_("Z.SDK.LogConfig");
  ASSERT_NE(object, nullptr);
  auto* config = Z::QueryInterface<Z::SDK::ILogConfig>(object);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetOutput(), 1u);
  EXPECT_EQ(config->SetOutput(2), 0u);
  EXPECT_EQ(config->SetLevel(5), 0u);
  EXPECT_TRUE(fs::exists(libraryFolder_ / "zsdk.log"));
  Z::IObject* again = entry_("Z.SDK.LogConfig");
  EXPECT_EQ(again, object);
  again->Release();
  config->Release();
  EXPECT_EQ(object->Release(), 0u);

  const std::string log = ReadFile(libraryFolder_ / "zsdk.log");
  EXPECT_EQ(Count(log, "[DBG] [  Z.SDK.API ] : Retained 'Z.SDK.LogConfig' object\n"), 1u) << log;
  EXPECT_TRUE(PerRunFiles().empty());
}

// Under the override every making of the output starts a file of its own; making the object
// does it twice, so the first file stays empty.
TEST_F(LogConfigHostTest, TheOverrideWritesPerRunFilesInTheLibrarysFolder) {
  ZTest::TestRegistry::SetOverride(5, 2, 1048576);
  ASSERT_TRUE(Load("kit")) << dlerror();

  const uint64_t before = MicrosecondsSince1601();
  Z::IObject* object = entry_("Z.SDK.LogConfig");
  const uint64_t after = MicrosecondsSince1601();
  ASSERT_NE(object, nullptr);
  auto* config = Z::QueryInterface<Z::SDK::ILogConfig>(object);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetLevel(), 5u);
  EXPECT_EQ(config->GetOutput(), 2u);
  EXPECT_EQ(config->GetMaxFileSize(), 1048576u);
  EXPECT_EQ(std::u16string(config->GetFile()), u"<not_supported>");
  EXPECT_EQ(config->SetLevel(1), 0u);
  EXPECT_EQ(config->GetLevel(), 5u);
  EXPECT_EQ(config->SetFile(Wide(files_ / "host.log").c_str(), true), 0u);
  EXPECT_EQ(config->SetOutput(3), 0u);

  // Enough lines to pass half the registry's limit: the file is rotated.
  const std::string id = "No." + std::string(500, 'n');
  for (int i = 0; i < 1200; ++i) EXPECT_EQ(entry_(id.c_str()), nullptr);
  config->Release();
  EXPECT_EQ(object->Release(), 0u);

  const auto files = PerRunFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_LE(before, files[0].first);
  EXPECT_LT(files[0].first, files[1].first);
  EXPECT_LE(files[1].first, after);
  EXPECT_EQ(fs::file_size(files[0].second), 0u);
  EXPECT_FALSE(fs::exists(files[0].second.string() + ".old"));
  const fs::path old = files[1].second.string() + ".old";
  ASSERT_TRUE(fs::exists(old));
  const std::string log = ReadFile(old) + ReadFile(files[1].second);
  EXPECT_EQ(Count(log, "Created 'Z.SDK.LogConfig' object"), 1u);
  EXPECT_EQ(Count(log, "[ERR] [  Z.SDK.API ] : Unknown 'No.nnn"), 1200u);
  EXPECT_FALSE(fs::exists(libraryFolder_ / "zsdk.log"));
  EXPECT_FALSE(files_.Exists("host.log"));
}

}  // namespace
