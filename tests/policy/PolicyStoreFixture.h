/*
 * Gives tests a running rule store whose surroundings can be observed from outside. The fixture
 * starts the store in its constructor, hands out providers and matchers through Keep, and stops
 * the store before it releases any of them. Add stores rules that name the fake matcher and leaves
 * the expression text to the caller. Outline reads a layer back through the logged dump, while
 * Document reads it through GetRules, so the two look at the same state by separate paths.
 */
#pragma once
// A started policy store in an object manager of its own, with recording rule providers, a
// matcher that decides by a test's hook and counts its compiles, and helpers that read a layer
// back in its order (from the dump) and as a document.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "policy/AllRules.h"
#include "policy/IRuleProcessMatcher.h"
#include "sdk/IBuffer.h"
#include "sdk/ObjectManager.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordingProcessRules.h"
#include "tests/support/RecordingRuleProvider.h"
#include "values/Value.h"

namespace PolicyTests {

using TestSupport::JsonValue;
using TestSupport::ProviderCallLog;
using TestSupport::RecordingProcessRules;
using TestSupport::RecordingRuleProvider;
using Lines = std::vector<std::string>;
using MatchData = Z::Policy::IRuleProcessMatcher::IProcessMatchData;

constexpr uint32_t kDisabled = 0;
constexpr uint32_t kTest = 1;
constexpr uint32_t kProduction = 2;
constexpr int64_t kNoPriority = INT64_MAX;
constexpr const char* kMatcher = "Z.Test.Matcher";

// What the test matcher compiles: the expression text.
class FakeMatchData final : public Z::Object<FakeMatchData, MatchData> {
 public:
  static constexpr const char* kClassId = "Z.Test.MatchData";
  // One counter for the whole test program, raised by the constructor and lowered by the
  // destructor, so it returns to its earlier value only when each compiled form has been released.
  static inline std::atomic<int> live{0};
  std::string expression;

 private:
  friend class Z::Object<FakeMatchData, MatchData>;
  FakeMatchData() { ++live; }
  ~FakeMatchData() override { --live; }
};

// Compiles any "expr" but "fail" (5) and "refuse" (16); matches by `decide`, by default when
// the expression is "true".
class FakeMatcher final : public Z::Object<FakeMatcher, Z::Policy::IRuleProcessMatcher> {
 public:
  static constexpr const char* kClassId = kMatcher;

  // Empty means the default comparison. Unlike the counters beside it this is not atomic, so set
  // it before other threads can reach Match.
  std::function<bool(const std::string& expression, Z::IObject* process)> decide;
  std::atomic<int> compiles{0};
  std::atomic<int> matches{0};
  // The forms Match was handed.
  std::atomic<int> withoutForm{0};

  // Answers with the instance's name, not kClassId, so several matchers with different ids can
  // stand in one manager.
  const char* GetClassId() const override { return name_.c_str(); }

  uint32_t Compile(Z::IValue* processMatch, MatchData** out) override {
    ++compiles;
    *out = nullptr;
    const std::string expression = static_cast<const Z::IValue*>(processMatch)->Member("expr")->GetString("");
    // A refusal leaves the caller with a null form, since the output was cleared first. An empty
    // expression is not refused.
    if (expression == "fail") return 5;
    if (expression == "refuse") return 16;
    // The reference from Make passes to the caller through the output; whoever called Compile
    // releases it.
    FakeMatchData* made = Z::Object<FakeMatchData, MatchData>::Make(nullptr);
    made->expression = expression;
    *out = made;
    return 0;
  }
  // With a compiled form this only reads the text stored in it. With a null one it compiles for
  // this single call and releases the result at the end; if that compile fails, its status (5 or
  // 16) is returned and the answer is not written.
  uint32_t Match(Z::IObject* process, Z::Props::ITree*, Z::IValue* processMatch, MatchData* compiled,
                 bool* answer) override {
    ++matches;
    MatchData* made = nullptr;
    if (compiled == nullptr) {
      ++withoutForm;
      if (const uint32_t status = Compile(processMatch, &made)) return status;
      compiled = made;
    }
    // The cast is unchecked, so the form must come from this class's Compile.
    const std::string expression = static_cast<FakeMatchData*>(compiled)->expression;
    *answer = decide ? decide(expression, process) : expression == "true";
    if (made != nullptr) made->Release();
    return 0;
  }

  static FakeMatcher* Make(const std::string& name = kMatcher) {
    FakeMatcher* made = Z::Object<FakeMatcher, IRuleProcessMatcher>::Make(nullptr);
    made->name_ = name;
    return made;
  }

 private:
  friend class Z::Object<FakeMatcher, Z::Policy::IRuleProcessMatcher>;
  FakeMatcher() = default;
  ~FakeMatcher() override = default;
  std::string name_;
};

// {"expr": text}
inline std::string Expr(const std::string& text) { return "{\"expr\": \"" + text + "\"}"; }

class PolicyStore : public ::testing::Test {
 protected:
  // The store joins the manager before it starts. A failed start is reported with EXPECT because
  // the fatal ASSERT macros cannot be used in a constructor.
  PolicyStore() : manager_(Z::ObjectManager::Make(nullptr)), store_(Z::Policy::AllRules::Create()) {
    manager_->AddObject(store_);
    EXPECT_EQ(store_->Start(), 0u);
  }
  // The order matters: the store stops while its providers and matchers are still registered and
  // referenced, then the manager is emptied, and only then do the fixture's own references go.
  ~PolicyStore() override {
    store_->Stop();
    manager_->RemoveAll();
    for (Z::IObject* object : objects_) object->Release();
    store_->Release();
    manager_->Release();
  }

  // Objects made here live until the fixture ends; those added are in the manager.
  template <typename T>
  T* Keep(T* object, bool add = true) {
    // Takes over the one reference the caller got from Make. Objects that are not added are
    // recorded too, or nothing would release them.
    objects_.push_back(object);
    if (add) manager_->AddObject(object);
    return object;
  }
  RecordingRuleProvider* Provider(const std::string& name, int64_t order = 0,
                                  uint32_t passFlags = Z::Policy::IRuleProvider::kPassProcess, bool add = true) {
    RecordingRuleProvider* provider = RecordingRuleProvider::Make(nullptr, name, &log_);
    // Order and flags are set before Keep adds the provider, so it enters the manager with its
    // final values.
    provider->order = order;
    provider->passFlags = passFlags;
    return Keep(provider, add);
  }
  FakeMatcher* Matcher(const std::string& name = kMatcher, bool add = true) {
    return Keep(FakeMatcher::Make(name), add);
  }
  RecordingProcessRules* Process() { return Keep(RecordingProcessRules::Make(nullptr), false); }

  // A rule with the test matcher, data {"type": "rule"}.
  uint32_t Add(uint32_t layer, const char* provider, const char* category, const char* rule, int64_t priority = 0,
               int64_t categoryPriority = 0, const std::string& expression = "true", uint32_t mode = kProduction,
               bool replace = false) {
    // Only names the matcher; a test that needs it present calls Matcher() itself.
    JsonValue data(R"({"type": "rule"})");
    // AddRule takes replace before categoryPriority, unlike the parameters above. Both convert
    // silently to each other, so a swap would still compile.
    return store_->AddRule(layer, provider, kMatcher, category, "plug", rule, mode, expression.c_str(), data.get(),
                           priority, replace, categoryPriority);
  }

  // The dump's text of a layer, all of it.
  std::string DumpText(uint32_t layer, const char* provider = nullptr, const char* plugin = nullptr) {
    // The capture must exist before Dump runs. The last message is taken as the dump, so anything
    // logged ahead of it is ignored.
    ZTest::LogCapture capture;
    EXPECT_EQ(store_->Dump(layer, provider, plugin), 0u);
    const Lines messages = capture.Messages();
    return messages.empty() ? std::string() : messages.back();
  }
  // The layer in its order: "provider", "provider/category", "provider/category/rule".
  Lines Outline(uint32_t layer) {
    Lines outline;
    std::istringstream text(DumpText(layer));
    std::string provider;
    std::string category;
    // Depth is told by leading tabs. A line starting with one tab and Provider 'P', then one with
    // two tabs and Category 'C', yields "P" and "P/C".
    for (std::string line; std::getline(text, line);) {
      const size_t open = line.find('\'');
      // If no quote was found, open + 1 wraps round to 0; the search is harmless and the next line
      // skips the entry.
      const size_t close = line.find('\'', open + 1);
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      if (line.rfind("\tProvider", 0) == 0) {
        outline.push_back(provider = name);
      } else if (line.rfind("\t\tCategory", 0) == 0) {
        outline.push_back(provider + "/" + (category = name));
      } else if (line.rfind("\t\t\tRule", 0) == 0) {
        outline.push_back(provider + "/" + category + "/" + name);
      }
    }
    return outline;
  }
  // The layer as a document, in JSON text without layout.
  std::string Document(uint32_t layer) {
    Z::IValue* value = nullptr;
    EXPECT_EQ(store_->GetRules(layer, &value), 0u);
    if (value == nullptr) return "";
    std::string compact = Compact(value);
    value->Release();
    return compact;
  }
  // Drops white space outside strings only, so {"a b": 1} becomes {"a b":1}. A failed write gives
  // an empty text.
  static std::string Compact(const Z::IValue* value) {
    Z::Util::IBuffer* buffer = nullptr;
    std::string text;
    if (value->WriteJSON(&buffer) == 0 && buffer != nullptr) {
      text.assign(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
      buffer->Release();
    }
    std::string compact;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        compact += c;
        // An escaped pair is copied in one step, so \" does not end the string, while in \\" the
        // final quote does.
        if (c == '\\' && i + 1 < text.size()) {
          compact += text[++i];
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
        compact += c;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        compact += c;
      }
    }
    return compact;
  }

  Z::ObjectManager* manager_;
  Z::Policy::AllRules* store_;
  // Providers are given its address; the destructor's body releases them before this member is
  // destroyed.
  ProviderCallLog log_;
  std::vector<Z::IObject*> objects_;
};

}  // namespace PolicyTests
