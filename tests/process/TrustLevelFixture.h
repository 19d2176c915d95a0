#pragma once
// A trust-level manager beside a process table in one object manager, with host objects that
// decide, translate and handle as a test tells them and write down what they were given.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "process/ITrustLevelHandler.h"
#include "process/ITrustLevelInitializer.h"
#include "process/ITrustLevelTranslator.h"
#include "process/ITree.h"
#include "process/TrustLevelManager.h"
#include "tests/process/ProcessTableFixture.h"
#include "paths/IEnvVars.h"
#include "tests/support/QuietPlugin.h"
#include "values/IProps.h"
#include "values/Value.h"

namespace TrustLevelTests {

// ASCII text between the two widths, enough for the paths and names of these tests.
inline std::u16string Widened(const std::string& text) { return std::u16string(text.begin(), text.end()); }
inline std::string Narrowed(const Z::WChar* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// The environment-variables service over a fixed table: %NAME% (any case) expands once, an
// unknown name stays as written. Buffers come from the C heap.
class FixedEnvVars final : public TestSupport::QuietPlugin<FixedEnvVars, Z::Paths::IEnvVars> {
 public:
  static constexpr const char* kClassId = "Z.Test.FixedEnvVars";
  std::map<std::string, std::string> variables;  // names in lower case

  uint32_t GetVersion() override { return 1; }
  uint32_t Refresh() override { return 0; }
  uint32_t ExpandA(const char* text, char** out) override {
    *out = Copy<char>(Expanded(text));
    return 0;
  }
  uint32_t Expand(const Z::WChar* text, Z::WChar** out) override {
    *out = Copy<Z::WChar>(Widened(Expanded(Narrowed(text))));
    return 0;
  }
  uint32_t ExpandAToW(const char* text, Z::WChar** out) override {
    *out = Copy<Z::WChar>(Widened(Expanded(text)));
    return 0;
  }
  uint32_t ExpandWToA(const Z::WChar* text, char** out) override {
    *out = Copy<char>(Expanded(Narrowed(text)));
    return 0;
  }
  uint32_t FreeBuffer(void* buffer) const override {
    std::free(buffer);
    return 0;
  }
  uint32_t FreeBuffer(void* buffer) override {
    std::free(buffer);
    return 0;
  }

 private:
  std::string Expanded(const std::string& text) const {
    std::string out;
    size_t at = 0;
    for (size_t open; (open = text.find('%', at)) != std::string::npos;) {
      const size_t close = text.find('%', open + 1);
      if (close == std::string::npos) break;
      std::string name = text.substr(open + 1, close - open - 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto found = variables.find(name);
      out.append(text, at, open - at);
      out += found != variables.end() ? found->second : text.substr(open, close - open + 1);
      at = close + 1;
    }
    return out + text.substr(at);
  }
  template <typename C>
  static C* Copy(const std::basic_string<C>& text) {
    auto* out = static_cast<C*>(std::malloc((text.size() + 1) * sizeof(C)));
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(C));
    return out;
  }
};

// Accepts the processes its predicate accepts (none by default) and counts its calls.
class TestInitializer final : public Z::Object<TestInitializer, Z::TrustLevels::IInitializer> {
 public:
  static constexpr const char* kClassId = "Z.Test.TrustInitializer";
  std::function<bool(Z::Props::ITree*)> accepts = [](Z::Props::ITree*) { return false; };
  uint32_t answer = 0;
  std::atomic<int> calls{0};

  uint32_t SetLevelId(uint32_t id) override {
    id_ = id;
    return 0;
  }
  uint32_t GetLevelId() override { return id_; }
  uint32_t Evaluate(Z::IObjectManager*, Z::Props::ITree* tree, bool* match) override {
    ++calls;
    *match = accepts(tree);
    return answer;
  }

 private:
  uint32_t id_ = 0;
};

// Writes "<parent pid>><child pid>" for each call.
class TestTranslator final : public Z::Object<TestTranslator, Z::TrustLevels::ITranslator> {
 public:
  static constexpr const char* kClassId = "Z.Test.TrustTranslator";
  uint32_t Translate(Z::Props::IProps* parent, Z::Props::IProps* child) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::to_string(parent->GetUInt32("pid", nullptr, 0)) + ">" +
                     std::to_string(child->GetUInt32("pid", nullptr, 0)));
    return 0;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Writes "<label>:<handler id>" for each call.
class TestHandler final : public Z::Object<TestHandler, Z::TrustLevels::IHandler> {
 public:
  static constexpr const char* kClassId = "Z.Test.TrustHandler";
  std::string label;
  std::vector<std::string>* trail = nullptr;
  uint32_t OnHandlerEvent(const char* id, Z::QB::IOperation*) override {
    trail->push_back(label + ":" + id);
    return 0;
  }
};

class TrustLevelFixture : public ProcessTableTests::ProcessTableFixture {
 protected:
  void SetUp() override {
    ProcessTableFixture::SetUp();
    envVars_ = FixedEnvVars::Make(nullptr);
    ASSERT_EQ(objects_->AddObject(envVars_), 0u);
    trust_ = Z::TrustLevels::Manager::Make(nullptr);
    ASSERT_EQ(objects_->AddObject(trust_), 0u);
  }
  void TearDown() override {
    for (Z::IObject* object : made_) object->Release();
    for (Z::IValue* value : values_) value->Release();
    trust_->Release();
    envVars_->Release();
    ProcessTableFixture::TearDown();
  }

  // Starts the table and the manager.
  void StartAll() {
    StartTable();
    ASSERT_EQ(trust_->Start(), 0u);
  }

  // A host initializer kept until the test ends; no reference for the caller.
  TestInitializer* Initializer(std::function<bool(Z::Props::ITree*)> accepts = nullptr) {
    TestInitializer* made = TestInitializer::Make(nullptr);
    if (accepts) made->accepts = std::move(accepts);
    made_.push_back(made);
    return made;
  }

  // Levels with host initializers, in this order, each with an empty rules document.
  void AddLevels(const std::vector<uint32_t>& ids) {
    for (const uint32_t id : ids) ASSERT_EQ(trust_->AddTrustLevel(id, Initializer(), Rules(), UINT64_MAX), 0u);
  }

  // A rules document kept until the test ends.
  Z::IValue* Rules(const char* json = "{}") {
    Z::IValue* rules = Z::Value::New();
    EXPECT_EQ(rules->ReadJSON(json), 0u);
    values_.push_back(rules);
    return rules;
  }

  std::vector<uint32_t> LevelIds() {
    std::vector<uint32_t> ids;
    for (uint64_t i = 0; i < trust_->GetTrustLevelCount(); ++i) ids.push_back(trust_->GetTrustLevelId(i));
    return ids;
  }

  // The u32 "trust_level" of a process in the table, or -1 when it has none.
  int64_t LevelOf(uint32_t pid) {
    Z::Process::IReader* reader = manager_->GetReaderByPid(pid);
    if (reader == nullptr) return -2;
    auto* props = Z::QueryInterface<Z::Props::IProps>(reader->GetObject());
    uint32_t status = 0;
    const uint32_t level = props->GetUInt32("trust_level", &status, 0);
    props->Release();
    reader->Release();
    return status == 0 ? int64_t{level} : -1;
  }

  FixedEnvVars* envVars_ = nullptr;
  Z::TrustLevels::Manager* trust_ = nullptr;

 private:
  std::vector<Z::IObject*> made_;
  std::vector<Z::IValue*> values_;
};

}  // namespace TrustLevelTests
