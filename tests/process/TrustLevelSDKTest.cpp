// The trust-level manager in a started SDK beside the operation hub: its handler records become
// rules that the hub's rule provider keeps, a driver record whose condition names a record
// reaches that record's handler, a process start gives the new process its initial level, and
// the stop takes the rules and the records away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/IOperationManager.h"
#include "policy/ILayerRules.h"
#include "process/IManager.h"
#include "sdk/IBuffer.h"
#include "sdk/ISDK.h"
#include "sdk/PluginEntry.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/process/TrustLevelFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/RecordBuilder.h"
#include "values/Value.h"

namespace TrustLevelTests {
namespace {

using TestSupport::RecordBuilder;

// Reads the SDK rule layer back as JSON text, so the test can search it for record names. A
// missing interface, a failed call or a null result yields an empty string, which makes the
// searches below fail instead of crashing. The document, the buffer and the interface are each
// released here, because the text is copied out first.
std::string SDKLayerText(Z::IObjectManager* objects) {
  auto* rules = Z::GetInterface<Z::Policy::ISDKRules>(objects);
  if (rules == nullptr) return "";
  Z::IValue* document = nullptr;
  std::string text;
  if (rules->GetRules(&document) == 0 && document != nullptr) {
    Z::Util::IBuffer* buffer = nullptr;
    if (document->WriteJSON(&buffer) == 0 && buffer != nullptr) {
      text.assign(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
      buffer->Release();
    }
    document->Release();
  }
  rules->Release();
  return text;
}

TEST(TrustLevelsInTheSDK, HandlerRecordsReceiveTheHubsOperations) {
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  ASSERT_NE(sdk, nullptr);
  HubTests::IDs* ids = HubTests::IDs::Make(nullptr);
  auto* shortNames = TestSupport::FakeShortNames::Make(nullptr);
  auto* link = TestSupport::FakeDriverLink::Make(nullptr);
  auto* trust = Z::TrustLevels::Manager::Make(nullptr);
  auto* initializer = TestInitializer::Make(nullptr);
  // The handler keeps a plain pointer to this vector, so the vector has to outlive each call the
  // hub may make to it.
  std::vector<std::string> calls;
  auto* handler = TestHandler::Make(nullptr);
  handler->label = "host";
  handler->trail = &calls;
  Z::IValue* rules = Z::Value::New();
  ASSERT_EQ(rules->ReadJSON("{\"plugins\": []}"), 0u);
  ASSERT_EQ(trust->AddTrustLevel(10, initializer, rules, 0), 0u);
  // Level 30 applies when its expression holds, here for pid 4321. Level 10 is made the default
  // below, so the two outcomes can be told apart later.
  ASSERT_EQ(trust->AddTrustLevel(30, "prop(\"pid\") == uint32(4321)", rules), 0u);
  ASSERT_EQ(trust->SetDefaultTrustLevel(10), 0u);
  ASSERT_EQ(trust->AddHandler("watch", "true", 2, 7, 3, 1, 1, "true", 0, handler), 0u);
  // The manager registers itself as the handler of process starts; this is the road by which a new
  // process gets its level.
  ASSERT_EQ(trust->AddHandler("internal.process_start", "true", 2, static_cast<int32_t>(Z::QB::kClassProcess), Z::QB::kProcessStart, 1, 1,
                              "true", 0, trust),
            0u);

  // The list starts with the objects made by the test, goes on with the registered plugins picked
  // by name, and ends with the manager. Its levels and handlers are already in place by then,
  // since handlers are refused after the start.
  std::vector<Z::SDK::PluginEntry> entries = {
      {ids, nullptr, nullptr}, {shortNames, nullptr, nullptr}, {link, nullptr, nullptr}};
  for (const Z::SDK::PluginEntry& entry : ZTest::Named(
           {"Z.Util.Time", "Z.Events.Manager", "Z.Paths.VolumeDesignators", "Z.Paths.Helper", "Z.Process.Manager",
            "Z.Policy.Configs", "Z.Policy.ExprPropsRuleProcessMatcher", "Z.Policy.AllRules", "Z.Policy.SDKRules",
            "Z.QB.OperationManager"})) {
    entries.push_back(entry);
  }
  entries.push_back({trust, nullptr, nullptr});
  ZTest::LogCapture log;
  ASSERT_EQ(sdk->StartList(entries.data(), entries.size()), 0u) << testing::PrintToString(log.Errors());
  Z::IObjectManager* objects = trust->GetOwner();
  ASSERT_NE(objects, nullptr);
  const std::string stored = SDKLayerText(objects);
  // A rule is named after the manager and the handler's own name, joined by "#". The driver
  // records below use the same form in their conditions.
  EXPECT_NE(stored.find("\"Z.TrustLevels.Manager#watch\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"Z.TrustLevels.Manager#internal.process_start\""), std::string::npos) << stored;
  // Once the SDK runs, a further handler is refused with 17.
  EXPECT_EQ(trust->AddHandler("late", "true", 2, 7, 3, 1, 1, "true", 0, handler), 17u);

  auto* hub = Z::GetInterface<Z::QB::IOperationManager>(objects);
  ASSERT_NE(hub, nullptr);
  uint64_t flags = 0;
  // Class 7, id 3 and action 1 repeat what "watch" was registered with, and the condition names
  // its rule. Exactly one entry in the trail shows that the handler ran once.
  auto watched = RecordBuilder().Class(7).Id(3).Pre().Actions(1).Condition(
      {.name = "Z.TrustLevels.Manager#watch", .actions = 1, .type = Z::QB::kConditionFilter}).Build();
  EXPECT_EQ(hub->OnFilter(watched.Record(), watched.Size(), true, 0, false, &flags), 0u);
  EXPECT_EQ(calls, std::vector<std::string>{"host:watch"});

  TestSupport::ProcessStartFacts facts;
  // This pid satisfies the expression of level 30, so the process must not get the default 10.
  facts.pid = 4321;
  auto start = RecordBuilder::ProcessStart(facts)
                   .Condition({.name = "Z.TrustLevels.Manager#internal.process_start", .actions = 1,
                               .type = Z::QB::kConditionFilter})
                   .Build();
  EXPECT_EQ(hub->OnFilter(start.Record(), start.Size(), true, 0, false, &flags), 0u);
  auto* processes = Z::GetInterface<Z::Process::IManager>(objects);
  ASSERT_NE(processes, nullptr);
  // A null reader means that the start registered no process; the else branch reports this instead
  // of using the pointer.
  if (Z::Process::IReader* reader = processes->GetReaderByPid(4321)) {
    auto* props = Z::QueryInterface<Z::Props::IProps>(reader->GetObject());
    uint32_t status = 0;
    // The fallback 0 differs from both levels, so a missing property cannot pass for a level.
    EXPECT_EQ(props->GetUInt32("trust_level", &status, 0), 30u) << "chosen by the expression level";
    EXPECT_EQ(status, 0u);
    props->Release();
    reader->Release();
  } else {
    ADD_FAILURE() << "the process start added no process";
  }
  processes->Release();
  hub->Release();

  EXPECT_EQ(sdk->Stop(), 0u);
  // The stop drops both handlers, while the two levels added before the start remain.
  EXPECT_EQ(trust->GetHandlerCount(), 0u);
  EXPECT_EQ(trust->GetTrustLevelCount(), 2u) << "levels survive a stop";
  sdk->Release();
  rules->Release();
  handler->Release();
  initializer->Release();
  trust->Release();
  link->Release();
  shortNames->Release();
  ids->Release();
}

}  // namespace
}  // namespace TrustLevelTests
