/*
 * Checks that a rules file still holds one whole generation after its saver is killed. Save puts a
 * number into a rule together with blocks derived from it, loads that into layer 1 and writes the
 * layer out. Whole reads the file into a fresh store and derives the blocks again from the number
 * it finds, so a mix of two saves shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process/IAllRules.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/support/SaveCrash.h"
#include "tests/support/TempFolder.h"
#include "tests/values/ValueTestSupport.h"

namespace {

using ZTest::Held;

constexpr int kBlocks = 2;

// Loads a layer whose one rule carries the generation, then saves the layer.
uint32_t Save(TestSupport::RulesStore& rules, const std::string& path, int64_t generation) {
  Held document;
  document->ReadJSON(R"({"plugins": [{"name": "plug", "rules": {"providers": [{"name": "Z.Test.P",
      "categories": [{"name": "c", "rules": [{"name": "r", "data": {}}]}]}]}}]})");
  Z::IValue* data = document->Member("plugins")->Element(0)->Member("rules")->Member("providers")->Element(0)
                        ->Member("categories")->Element(0)->Member("rules")->Element(0)->Member("data");
  // The number and its blocks go in before SetRules, because the document is parsed there.
  data->Member("generation")->SetInt(generation);
  for (int i = 0; i < kBlocks; ++i) {
    // Whole compares block i with element i, so the blocks are added in index order.
    data->Member("blocks")->AddElement(-1)->SetString(TestSupport::GenerationBlock(generation, i).c_str());
  }
  if (const uint32_t status = rules.store->SetRules(1, document.get())) return status;
  return rules.store->SaveToFile(1, path.c_str());
}

// "" when the file loads as one whole generation, which goes to `generation`.
std::string Whole(const std::string& path, int64_t& generation) {
  // A load keeps categories the file does not name, so only a new, empty store shows the file's
  // content alone.
  TestSupport::RulesStore rules;
  rules.Provider("Z.Test.P", false);
  if (const uint32_t status = rules.store->LoadFromFile(1, path.c_str()); status != 0) {
    return "the file does not load: " + std::to_string(status);
  }
  Z::IValue* layer = nullptr;
  if (rules.store->GetRules(1, &layer) != 0) return "the layer cannot be read";
  // Takes over the reference from GetRules, so the early returns below need no release.
  Held held(layer);
  const Z::IValue* plugins = static_cast<const Z::IValue*>(layer)->Member("plugins");
  const Z::IValue* data = plugins->Element(0)->Member("rules")->Member("providers")->Element(0)->Member("categories")
                              ->Element(0)->Member("rules")->Element(0)->Member("data");
  generation = data->Member("generation")->GetInt(-1);
  const Z::IValue* blocks = data->Member("blocks");
  if (blocks->ArrayCount() != kBlocks) return "the rule lacks blocks";
  for (int i = 0; i < kBlocks; ++i) {
    if (blocks->Element(i)->GetString("") != TestSupport::GenerationBlock(generation, i)) {
      return "block " + std::to_string(i) + " is not of generation " + std::to_string(generation);
    }
  }
  return "";
}

TEST(RulesDocumentCrash, AKilledSaverLeavesTheOldOrTheNewDocument) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "rules.json";
  TestSupport::SavedFile saved;
  saved.whole = [&](int64_t& generation) { return Whole(path, generation); };
  saved.saver = [&] {
    // Shared ownership keeps the store alive inside the returned callable; each later Save
    // replaces category c in it.
    auto rules = std::make_shared<TestSupport::RulesStore>();
    rules->Provider("Z.Test.P", false);
    return [rules, path](int64_t generation) { return Save(*rules, path, generation); };
  };
  TestSupport::RunSaveCrashCase("rules document saves", folder, "rules.json", saved);
}

}  // namespace
