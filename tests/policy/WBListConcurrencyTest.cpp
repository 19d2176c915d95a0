#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "policy/ProcessWBList.h"
#include "sdk/ObjectManager.h"
#include "tests/policy/ConfigsTestSupport.h"
#include "process/IAllRules.h"
#include "process/Image.h"
#include "sdk/QueryInterface.h"
#include "tests/support/RunTogether.h"

namespace {

using Z::Process::WBList;
using Outcome = std::tuple<uint32_t, uint32_t, uint32_t>;  // mode, verdict result, verdict state

// Decisions on the hub's threads while the host reconfigures the list and a process's rules
// change: each decision reads one configuration and walks one state of the rules.
TEST(WBListConcurrency, DecisionsHoldWhileTheConfigurationAndTheRulesChange) {
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  WBList* list = WBList::Create();
  manager->AddObject(list);
  list->Start();

  ZTest::Held denyData(ZTest::Json(R"({"action": "deny"})"));
  ZTest::Held allowData(ZTest::Json(R"({"action": "allow"})"));
  Z::IObject* denyRule = nullptr;
  Z::IObject* allowRule = nullptr;
  ASSERT_EQ(list->ParseRuleData(0, denyData.get(), WBList::kClassId, "p", "c", 0, "d", 0, 1, &denyRule), 0u);
  ASSERT_EQ(list->ParseRuleData(0, allowData.get(), WBList::kClassId, "p", "c", 0, "a", 0, 1, &allowRule), 0u);

  // A shared process whose rules change, and one process per deciding thread.
  constexpr int kDeciders = 6;
  Z::IObject* images[kDeciders + 1];
  Z::Process::IAllRules* stores[kDeciders + 1];
  for (int i = 0; i <= kDeciders; ++i) {
    images[i] = Z::Image::Image::Create(nullptr);
    stores[i] = Z::QueryInterface<Z::Process::IAllRules>(images[i]);
    stores[i]->Attach(manager, images[i]);
  }
  Z::Process::IAllRules* shared = stores[kDeciders];
  for (int i = 0; i < kDeciders; ++i) {
    Z::Process::IAllRules* store = stores[i];
    ASSERT_EQ(store->AddRule(1, WBList::kClassId, "c", "p", "d", 1, denyData.get(), denyRule, 0, false, true, 0), 0u);
    ASSERT_EQ(store->AddRule(3, WBList::kClassId, "c", "p", "a", 1, allowData.get(), allowRule, 0, false, true, 0),
              0u);
  }

  // Every outcome a whole configuration and a whole rule set can give: disabled; deny list
  // without and with its deny rule; allow list without and with its allow rule.
  const std::set<Outcome> possible = {{2, 0, 0}, {2, 1, 0}, {1, 2, 1}, {2, 2, 0}, {1, 1, 1}};
  const char* configs[] = {R"({"status": 1, "default_verdict_result": "allow"})",
                           R"({"status": 1, "default_verdict_result": "deny"})", R"({"status": 0})"};
  constexpr int kRounds = 300;
  std::atomic<int> deciders{kDeciders};
  std::atomic<int> impossible{0};
  TestSupport::RunTogether(kDeciders + 2, [&](int thread) {
    if (thread == kDeciders) {
      for (int round = 0; deciders.load() > 0; ++round) {
        ZTest::Held config(ZTest::Json(configs[round % 3]));
        EXPECT_EQ(list->UpdateConfig(config.get()), 0u);
      }
      return;
    }
    if (thread == kDeciders + 1) {
      for (int round = 0; deciders.load() > 0; ++round) {
        if (round % 2 == 0) {
          shared->AddRule(0, WBList::kClassId, "c", "p", "d", 1, denyData.get(), denyRule, 0, false, true, 0);
          shared->AddRule(2, WBList::kClassId, "c", "p", "a", 1, allowData.get(), allowRule, 0, false, true, 0);
        } else {
          shared->RemoveRule(0, WBList::kClassId, "c", "d", false);
          shared->RemoveRule(2, WBList::kClassId, "c", "a", false);
        }
      }
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      for (Z::IObject* process : {images[thread], images[kDeciders]}) {
        uint32_t mode = 0, result = 0, state = 0;
        bool log = false, event = false;
        EXPECT_EQ(list->OnProcessStart(nullptr, process, true, &mode, &result, &state, &log, &event), 0u);
        if (possible.count({mode, result, state}) == 0 || (result != 0 && log != (state == 1)) || log != event) {
          ++impossible;
        }
      }
    }
    --deciders;
  });
  EXPECT_EQ(impossible.load(), 0);

  for (int i = 0; i <= kDeciders; ++i) {
    stores[i]->Release();
    images[i]->Release();
  }
  denyRule->Release();
  allowRule->Release();
  manager->RemoveAll();
  list->Release();
  manager->Release();
}

}  // namespace
