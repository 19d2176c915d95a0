/*
 * Runs evaluations of a policy store on several threads while others replace layers, save and
 * restore them, or stop and start the store. The tests share one pattern: the layers are set up on
 * the main thread, RunTogether calls a lambda with each thread's index, and the index picks the
 * role. Threads that evaluate each use a recording process of their own and read back which rules
 * were copied into it. Mistakes are counted in atomics and compared after the run, so the threads
 * themselves make no test assertions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/IDebugManager.h"
#include "policy/AllRules.h"
#include "tests/policy/PolicyStoreFixture.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/RunTogether.h"

namespace PolicyTests {
namespace {

// A debug manager that only counts how often applied rules are announced. The counter is atomic
// because the announcement comes on whichever thread calls ApplyRules.
class CountingDebug final : public TestSupport::QuietPlugin<CountingDebug, Z::Debug::IManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.Debug";
  std::atomic<int> notified{0};
  uint32_t NotifyApplyRules(Z::Policy::IAllRules*) override {
    ++notified;
    return 0;
  }
  uint32_t OnProcessRecord(Z::IObject*) override { return 0; }
  uint32_t OnProcessWritten(Z::IObject*) override { return 0; }
};

// Keeps a pointer to the matcher so that a test can take it out of the object manager, put it back
// and read its counters.
class PolicyStoreRaces : public PolicyStore {
 protected:
  PolicyStoreRaces() {
    matcher_ = Matcher();
    // No call log: the threads make many calls.
    Keep(RecordingRuleProvider::Make(nullptr, "Z.A", nullptr));
  }
  // Builds a document with one plugin, one provider and one category around the given rules, so
  // Document({"a1", "a2"}) differs from another document only in its list of rules. The names are
  // pasted in unescaped and must hold no quotes or backslashes.
  static std::string Document(const std::vector<std::string>& rules) {
    std::string list;
    for (const std::string& rule : rules) {
      list += (list.empty() ? "" : ", ") +
              (R"({"name": ")" + rule + R"(", "process_match": {"expr": "true"}, "data": {}})");
    }
    return R"({"plugins": [{"name": "p", "rules": {"providers": [{"name": "Z.A", "categories": [{"name": "c", "rules": [)" +
           list + "]}]}]}}]}";
  }
  // The rule names a process got from one layer.
  static std::set<std::string> Copied(RecordingProcessRules* process, uint32_t layer) {
    // As a set, the result tells which rules arrived; their order and repeats do not count.
    std::set<std::string> names;
    for (const TestSupport::CopiedRule& rule : process->Rules()) {
      if (rule.layer == layer) names.insert(rule.rule);
    }
    return names;
  }

  FakeMatcher* matcher_;
};

// Evaluations share the lock and see a layer either before or after a document replaced it,
// never half of each, while other threads replace layers, apply, dump and write documents.
TEST_F(PolicyStoreRaces, EvaluationsSeeWholeLayersWhileOthersReplaceThem) {
  // The two sets share no name, so a partial layer such as {"a1"} or a mixed one such as {"a1",
  // "b2"} equals neither and is counted as torn.
  const std::set<std::string> first = {"a1", "a2"};
  const std::set<std::string> second = {"b1", "b2", "b3"};
  JsonValue documents[] = {JsonValue(Document({"a1", "a2"})), JsonValue(Document({"b1", "b2", "b3"}))};
  ASSERT_EQ(store_->SetRules(3, documents[0].get(), kMatcher), 0u);
  // No thread touches layer 0, so each evaluation must bring exactly "s" from it, whatever happens
  // to layer 3.
  ASSERT_EQ(Add(0, "Z.A", "stable", "s"), 0u);

  std::vector<RecordingProcessRules*> processes;
  // One process for each evaluating thread, because a process is cleared and refilled in every
  // round and a shared one would mix the results of two evaluations.
  for (int i = 0; i < 4; ++i) processes.push_back(Process());
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  TestSupport::RunTogether(7, [&](int thread) {
    if (thread < 4) {
      RecordingProcessRules* process = processes[thread];
      for (int i = 0; i < 200; ++i) {
        process->Clear();
        if (store_->EvaluateProcess(true, process, nullptr, true, false) != 0) ++failed;
        const std::set<std::string> got = Copied(process, 3);
        if (got != first && got != second) ++torn;
        if (Copied(process, 0) != std::set<std::string>{"s"}) ++torn;
      }
    } else if (thread < 6) {
      for (int i = 0; i < 100; ++i) {
        // Adding the thread index makes the two writers start on different documents: thread 4
        // begins with documents[0] and thread 5 with documents[1].
        if (store_->SetRules(3, documents[(i + thread) % 2].get(), kMatcher) != 0) ++failed;
      }
    } else {
      for (int i = 0; i < 50; ++i) {
        if (store_->ApplyRules(false, false) != 0) ++failed;
        (void)store_->Dump(3, nullptr, nullptr);
        Z::IValue* written = nullptr;
        // If GetRules fails, the `||` skips SetRules, so a null document is never passed on. Layer
        // 4 belongs to this thread alone, and the evaluating threads look only at layers 3 and 0,
        // so filling and clearing it cannot upset their checks.
        if (store_->GetRules(3, &written) != 0 || store_->SetRules(4, written, kMatcher) != 0) ++failed;
        if (written != nullptr) written->Release();
        if (store_->ClearLayer(4) != 0) ++failed;
      }
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// Many evaluations meet a rule without a compiled form at once: the form they keep is one, and
// every one of them matches.
TEST_F(PolicyStoreRaces, TheFirstEvaluationsCompileALateRuleOnceBetweenThem) {
  // The order matters: the rule is added while its matcher is missing, so it is stored without a
  // compiled form, and the matcher returns before the threads start. Otherwise the form would
  // exist already and there would be nothing to race for.
  manager_->RemoveObject(kMatcher);
  ASSERT_EQ(Add(2, "Z.A", "c", "late"), 0u);
  manager_->AddObject(matcher_);
  constexpr int kThreads = 8;
  std::vector<RecordingProcessRules*> processes;
  for (int i = 0; i < kThreads; ++i) processes.push_back(Process());
  // Taken after the rule is added and before any thread runs, so the difference at the end is what
  // the evaluations left behind.
  const int liveForms = FakeMatchData::live;
  std::atomic<int> matched{0};
  TestSupport::RunTogether(kThreads, [&](int thread) {
    for (int i = 0; i < 20; ++i) {
      processes[thread]->Clear();
      (void)store_->EvaluateProcess(true, processes[thread], nullptr, false, false);
      // Layer 2 holds one rule, so each evaluation that matches adds 1, and 8 threads with 20
      // rounds must reach 160.
      matched += static_cast<int>(Copied(processes[thread], 2).size());
    }
  });
  EXPECT_EQ(matched.load(), kThreads * 20);
  // Several threads may find the form missing at the same moment and each compile one, but none
  // should do so twice. With 8 threads anything from 1 to 8 is right.
  EXPECT_GE(matcher_->compiles.load(), 1);
  EXPECT_LE(matcher_->compiles.load(), kThreads);
  EXPECT_EQ(FakeMatchData::live, liveForms + 1) << "the forms that lost the race are released";
  EXPECT_EQ(matcher_->withoutForm.load(), 0);
}

// Documents naming matchers no rule named before fill the store's table of matcher names and
// have it swept, while the layers they replace are released outside the lock and evaluations
// walk rules of those names.
TEST_F(PolicyStoreRaces, MatcherNamesComeAndGoWhileEvaluationsUseThem) {
  // Only rule r0 names the registered matcher. The nine others name matchers that exist nowhere,
  // such as "Z.Test.Gone3001.2" for round 3001 and j = 2, so they can never match.
  const auto document = [](int round) {
    std::string list;
    for (int j = 0; j < 10; ++j) {
      const std::string matcher = j == 0 ? kMatcher : "Z.Test.Gone" + std::to_string(round) + "." + std::to_string(j);
      list += (list.empty() ? "" : ", ") + (R"({"name": "r)" + std::to_string(j) +
                                            R"(", "process_match": {"expr": "true", "matcher": ")" + matcher +
                                            R"("}, "data": {}})");
    }
    return R"({"plugins": [{"name": "p", "rules": {"providers": [{"name": "Z.A", "categories": [{"name": "c", "rules": [)" +
           list + "]}]}]}}]}";
  };
  JsonValue initial(document(0));
  ASSERT_EQ(store_->SetRules(3, initial.get(), kMatcher), 0u);
  std::vector<RecordingProcessRules*> processes;
  for (int i = 0; i < 3; ++i) processes.push_back(Process());
  std::atomic<int> wrong{0};
  TestSupport::RunTogether(5, [&](int thread) {
    if (thread < 3) {
      for (int i = 0; i < 200; ++i) {
        processes[thread]->Clear();
        if (store_->EvaluateProcess(true, processes[thread], nullptr, false, false) != 0) ++wrong;
        // Each document holds r0, so whichever one is in place at the moment, the result must be
        // exactly that rule.
        if (Copied(processes[thread], 3) != std::set<std::string>{"r0"}) ++wrong;
      }
      return;
    }
    for (int i = 0; i < 60; ++i) {
      // Threads 3 and 4 use rounds 3000 to 3059 and 4000 to 4059, so no round repeats and each
      // document brings nine new names, 1080 in all.
      JsonValue next(document(thread * 1000 + i));
      if (store_->SetRules(3, next.get(), kMatcher) != 0) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

// Starts and stops take the services the store holds while other threads apply and evaluate.
TEST_F(PolicyStoreRaces, ApplyingAndEvaluatingRaceStartsAndStops) {
  CountingDebug* debug = Keep(CountingDebug::Make(nullptr));
  RecordingProcessRules* process = Process();
  std::atomic<int> wrong{0};
  TestSupport::RunTogether(3, [&](int thread) {
    for (int i = 0; i < 200; ++i) {
      if (thread == 0) {
        (void)(i % 2 == 0 ? store_->Stop() : store_->Start());
        (void)Add(1, "Z.A", "c", "r");
      } else if (thread == 1) {
        const uint32_t status = store_->ApplyRules(true, false);
        // Thread 0 stops and starts the store meanwhile, so this call accepts 17 as well as 0; any
        // other status counts as wrong. The evaluating thread follows the same rule and does not
        // look at the copied rules, which depend on the moment.
        if (status != 0 && status != 17) ++wrong;
      } else {
        process->Clear();
        const uint32_t status = store_->EvaluateProcess(true, process, nullptr, false, false);
        if (status != 0 && status != 17) ++wrong;
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // The last round of thread 0, i = 199, was odd and so called Start already; another Start must
  // still answer 0.
  ASSERT_EQ(store_->Start(), 0u);
  // The racing calls may have announced any number of times, so only the difference across one
  // ApplyRules is checked, and it must be exactly 1.
  const int notified = debug->notified;
  ASSERT_EQ(store_->ApplyRules(true, false), 0u);
  EXPECT_EQ(debug->notified - notified, 1);
}

}  // namespace
}  // namespace PolicyTests
