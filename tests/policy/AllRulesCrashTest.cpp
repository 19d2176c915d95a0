/*
 * Checks that a saver killed in the middle of its work leaves a policy file that still loads as
 * one whole save. A generation number ties the two sides together: Save derives the rule's data
 * from it, and Whole loads the file, reads the number back and computes the same data again to
 * compare. The saver counts upwards from the generation it finds, and after each kill the check
 * examines the file, the folder around it and one further save.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "policy/AllRules.h"
#include "sdk/ObjectManager.h"
#include "tests/support/CrashTest.h"
#include "tests/support/RecordingRuleProvider.h"
#include "tests/support/TempFolder.h"
#include "values/Value.h"

namespace {

// Save writes this many blocks and Whole demands the same count, so a file mixed from two saves
// shows up as a block that does not fit the stored generation.
constexpr int kBlocks = 2;
// Long texts, so that kills land inside writes as well as flushes.
constexpr size_t kBlockSize = 200000;

// Every 89th character depends on the generation, the block and the position. For generation 1 and
// block 0, position 0 gives 5 and so 'f', and position 89 gives 94 % 26 = 16 and so 'q'. The next
// generation shifts these letters by 5, the next block by 1.
std::string Block(int64_t generation, int index) {
  std::string block(kBlockSize, 'a');
  for (size_t k = 0; k < block.size(); k += 89) block[k] = static_cast<char>('a' + (generation * 5 + index + k) % 26);
  return block;
}

// A started store whose layer 1 holds one rule of a generation.
class Store {
 public:
  Store() : manager_(Z::ObjectManager::Make(nullptr)), store_(Z::Policy::AllRules::Create()) {
    provider_ = TestSupport::RecordingRuleProvider::Make(nullptr, "Z.Test.Provider", nullptr);
    manager_->AddObject(provider_);
    manager_->AddObject(store_);
    store_->Start();
  }
  // The store is stopped while the provider is still registered, then the manager lets go of both,
  // and only then are the references taken in the constructor released.
  ~Store() {
    store_->Stop();
    manager_->RemoveAll();
    store_->Release();
    provider_->Release();
    manager_->Release();
  }

  // Returns the first status that is not 0, and the file is written only if the layer was cleared
  // and refilled.
  uint32_t Save(const std::string& path, int64_t generation) {
    Z::IValue* data = Z::Value::New();
    data->Member("generation")->SetInt(generation);
    for (int i = 0; i < kBlocks; ++i) data->Member("blocks")->AddElement(-1)->SetString(Block(generation, i).c_str());
    uint32_t status = store_->ClearLayer(1);
    if (status == 0) {
      status = store_->AddRule(1, "Z.Test.Provider", "Z.Test.NoMatcher", "c", "p", "r", 2, "true", data, 0, false, 0);
    }
    // Released before the save, so the rule must hold on to the data by itself.
    data->Release();
    return status != 0 ? status : store_->SaveToFile(1, path.c_str());
  }

  // "" when the file holds one whole generation, which goes to `generation`.
  std::string Whole(const std::string& path, int64_t& generation) {
    (void)store_->ClearLayer(1);
    // The layer was emptied just before, so what is read back can only come from the file.
    if (const uint32_t status = store_->LoadFromFile(1, path.c_str(), "Z.Test.NoMatcher")) {
      return "the file does not load: " + std::to_string(status);
    }
    Z::IValue* document = nullptr;
    if (store_->GetRules(1, &document) != 0) return "the layer cannot be written";
    // Every index is 0 because Save puts a single rule into a cleared layer.
    const Z::IValue* data = static_cast<const Z::IValue*>(document)
                                ->Member("plugins")
                                ->Element(0)
                                ->Member("rules")
                                ->Member("providers")
                                ->Element(0)
                                ->Member("categories")
                                ->Element(0)
                                ->Member("rules")
                                ->Element(0)
                                ->Member("data");
    std::string problem;
    // The -1 stands in when no number can be read.
    generation = data->Member("generation")->GetInt(-1);
    const Z::IValue* blocks = data->Member("blocks");
    if (blocks->ArrayCount() != kBlocks) problem = "the rule lacks blocks";
    // Stops at the first problem, so a wrong block count is reported without reading any block.
    for (int i = 0; problem.empty() && i < kBlocks; ++i) {
      if (blocks->Element(i)->GetString("") != Block(generation, i)) {
        problem = "block " + std::to_string(i) + " is not of generation " + std::to_string(generation);
      }
    }
    document->Release();
    return problem;
  }

 private:
  Z::ObjectManager* manager_;
  Z::Policy::AllRules* store_;
  TestSupport::RecordingRuleProvider* provider_;
};

// A kill at any moment of a save leaves the layer saved before or the new one, whole, and at
// most the one temporary file, which the next save removes.
TEST(PolicyStoreCrash, AKilledSaverLeavesTheOldOrTheNewLayer) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "policy.json";
  // Gives the first trial a whole file to fall back on, even if its saver dies before finishing
  // anything.
  ASSERT_EQ(Store().Save(path, 1), 0u);
  TestSupport::CrashTest crash("policy saves");
  crash.Delays(std::chrono::milliseconds(1), std::chrono::milliseconds(60));
  crash.Run(
      [&](const TestSupport::CrashTrial&) {
        Store store;
        // Carries on from the file: if it holds generation 7, the first save here writes 8. A
        // loading problem is left for the check to report.
        int64_t generation = 0;
        (void)store.Whole(path, generation);
        for (;;) {
          if (const uint32_t status = store.Save(path, ++generation); status != 0) {
            std::fprintf(stderr, "a save failed with %u\n", status);
            return;
          }
        }
      },
      [&](const TestSupport::CrashTrial&) -> std::string {
        Store store;
        int64_t generation = 0;
        if (std::string problem = store.Whole(path, generation); !problem.empty()) return problem;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
          const std::string name = entry.path().filename().string();
          if (name != "policy.json" && name != "policy.json.tmp") return "unexpected file " + name;
        }
        // This save proves that the store still works after the kill and removes a leftover
        // temporary file. It also raises the generation by one in each trial.
        if (store.Save(path, generation + 1) != 0) return "the next save failed";
        if (folder.Exists("policy.json.tmp")) return "the next save left the temporary file";
        int64_t next = 0;
        if (std::string problem = store.Whole(path, next); !problem.empty() || next != generation + 1) {
          return "the next save is not what was saved";
        }
        return "";
      });
  int64_t generation = 0;
  EXPECT_EQ(Store().Whole(path, generation), "");
  // The first save and one per check account for trials + 1 generations: after 10 trials a file at
  // 11 means that no killed saver ever finished a save, so the kills tested too little. A failure
  // is kept and not turned into a skip.
  if (!::testing::Test::HasFailure() && generation <= static_cast<int64_t>(crash.Trials()) + 1) {
    GTEST_SKIP() << "no save finished before its kill: the delays are too short for this machine";
  }
}

}  // namespace
