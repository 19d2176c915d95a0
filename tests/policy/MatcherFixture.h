/*
 * Describes one process, pid 4321, in two ways: as a start record inside image_ and as level 0 of
 * chain_, so that either matcher can be asked about it. SetUp registers the services, starts the
 * matchers and fills both descriptions; TearDown undoes this in an order that keeps the services
 * alive until the matchers have stopped. Tests use Compile to look at compiling alone, or Match to
 * compile an expression and evaluate it both with the kept form and without.
 */
#pragma once
// Both process matchers started in an object manager of their own beside stand-ins for the
// services they take, a process-start record in an image object, and a three-level ancestor
// chain, for the matcher tests and their concurrency tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hub/IProcessStartInfoEx.h"
#include "paths/VolumeDesignators.h"
#include "policy/ExprPropsRuleProcessMatcher.h"
#include "policy/ExprStartRuleProcessMatcher.h"
#include "process/Image.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/JsonValue.h"
#include "tests/support/PropsChain.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "tests/support/RecordBuilder.h"
#include "values/PropsV1.h"
#include "values/Value.h"

namespace MatcherTests {

using TestSupport::ProcessManagerStandIn;
using Z::Policy::ExprPropsRuleProcessMatcher;
using Z::Policy::ExprStartRuleProcessMatcher;
using MatchData = Z::Policy::IRuleProcessMatcher::IProcessMatchData;

using Json = TestSupport::JsonValue;

// {"expr": text} with the text escaped for JSON.
inline std::string Expr(const std::string& text) {
  // Only quotes and backslashes are escaped, so the text must hold no control characters. For
  // example, a == "x" becomes {"expr": "a == \"x\""}.
  std::string json = "{\"expr\": \"";
  for (char c : text) {
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  return json + "\"}";
}

class MatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = Z::ObjectManager::Make(nullptr);
    envVars_ = TestSupport::FakeEnvVars::Make(nullptr);
    envVars_->Set("SystemRoot", "C:\\Windows");
    paths_ = TestSupport::FakePaths::Make(nullptr);
    shortNames_ = TestSupport::FakeShortNames::Make(nullptr);
    designators_ = Z::Paths::VolumeDesignators::Make(nullptr);
    processManager_ = ProcessManagerStandIn::Make(nullptr);
    // Done before the matchers are added and started, so that both find their services in the
    // manager.
    for (Z::IObject* service : Services()) manager_->AddObject(service);

    start_ = ExprStartRuleProcessMatcher::Make(nullptr);
    props_ = ExprPropsRuleProcessMatcher::Make(nullptr);
    manager_->AddObject(start_);
    manager_->AddObject(props_);
    ASSERT_EQ(start_->Start(), 0u);
    ASSERT_EQ(props_->Start(), 0u);

    image_ = Z::Image::Image::Create(nullptr);
    // Values keep the order of these calls, and the numbers at the right are their indices. The
    // path appears twice, narrow at 1 and wide at 2, so expressions can be tried on both kinds of
    // string.
    record_ = TestSupport::RecordBuilder()
                  .Class(2)
                  .Id(1)
                  .Pre()
                  .Process(4321)
                  .Value(TestSupport::TypedValue::UInt32(4321))                          // 0
                  .Value(TestSupport::TypedValue::String("C:\\Windows\\notepad.exe"))   // 1
                  .Value(TestSupport::TypedValue::WString(u"C:\\Windows\\notepad.exe"))  // 2
                  .Build();
    // record_ is a member, so its bytes stay in place until after TearDown has released image_.
    auto* startInfo = Z::QueryInterface<Z::QB::IProcessStartInfoEx>(image_);
    ASSERT_NE(startInfo, nullptr);
    ASSERT_EQ(startInfo->SetRecord(record_.Record(), record_.Size(), 1), 0u);
    startInfo->Release();

    // Level 0 repeats the record's pid and path; levels 1 and 2 are the ancestors. Level 1 has no
    // pid and level 2 no path, which leaves properties that an expression can ask for in vain.
    chain_.Level(0)->SetUInt32("pid", 4321);
    chain_.Level(0)->SetString("file.path", "C:\\Windows\\notepad.exe");
    chain_.Level(1)->SetString("file.path", "C:\\Windows\\explorer.exe");
    chain_.Level(2)->SetUInt32("pid", 4);
  }
  // The matchers stop while the manager and the services still exist. RemoveAll drops the
  // manager's references, then the fixture gives back its own, the manager last.
  void TearDown() override {
    image_->Release();
    start_->Stop();
    props_->Stop();
    manager_->RemoveAll();
    start_->Release();
    props_->Release();
    for (Z::IObject* service : Services()) service->Release();
    manager_->Release();
  }

  // Used by both SetUp and TearDown, so a service added to this list is registered and released
  // alike.
  std::vector<Z::IObject*> Services() const {
    return {envVars_, paths_, shortNames_, designators_, processManager_};
  }

  // Compiles with a matcher; the form, or null with the failure in *status.
  static MatchData* Compile(Z::Policy::IRuleProcessMatcher* matcher, const std::string& processMatch,
                            uint32_t* status) {
    Json value(processMatch);
    // A non-null marker that is never dereferenced: it shows that a failing Compile sets the
    // pointer to null rather than leaving it as it was.
    MatchData* data = reinterpret_cast<MatchData*>(1);
    *status = matcher->Compile(value.get(), &data);
    if (*status != 0) {
      EXPECT_EQ(data, nullptr) << "a failed compile hands out nothing";
    }
    return data;
  }
  // Matches an expression text with a kept form and without one; both must agree. The status,
  // and the answer in *matches.
  uint32_t Match(Z::Policy::IRuleProcessMatcher* matcher, Z::IObject* process, const std::string& text,
                 bool* matches) {
    Json value(Expr(text));
    MatchData* data = nullptr;
    uint32_t status = matcher->Compile(value.get(), &data);
    // *matches is untouched on this path, so callers must give it a value beforehand.
    if (status != 0) return status;
    status = matcher->Match(process, &chain_, value.get(), data, matches);
    // Starts as the opposite of the first answer, so a second call that does not write its result
    // is caught as a disagreement.
    bool once = !*matches;
    EXPECT_EQ(matcher->Match(process, &chain_, value.get(), nullptr, &once), status) << text;
    EXPECT_EQ(once, *matches) << text << ": the form compiled for one call answers the same";
    data->Release();
    return status;
  }

  // Each pointer down to image_ owns the reference from its Make or Create, which TearDown gives
  // back.
  Z::ObjectManager* manager_ = nullptr;
  TestSupport::FakeEnvVars* envVars_ = nullptr;
  TestSupport::FakePaths* paths_ = nullptr;
  TestSupport::FakeShortNames* shortNames_ = nullptr;
  Z::Paths::VolumeDesignators* designators_ = nullptr;
  ProcessManagerStandIn* processManager_ = nullptr;
  ExprStartRuleProcessMatcher* start_ = nullptr;
  ExprPropsRuleProcessMatcher* props_ = nullptr;
  Z::IObject* image_ = nullptr;
  TestSupport::BuiltRecord record_;
  TestSupport::PropsChain chain_{3};
};

}  // namespace MatcherTests
