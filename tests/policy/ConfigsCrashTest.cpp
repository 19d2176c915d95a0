/*
 * Checks that a configuration file is whole after its saver was killed. Save writes a document
 * whose blocks are all derived from one generation number, and Whole loads the file into a fresh
 * store and recomputes those blocks, so a mix of two saves is noticed. The test passes both as
 * callbacks to RunSaveCrashCase.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "policy/Configs.h"
#include "tests/support/SaveCrash.h"
#include "tests/support/TempFolder.h"
#include "tests/values/ValueTestSupport.h"

namespace {

using ZTest::Held;

// Shared by the writer and the reader, which must agree on the number of blocks.
constexpr int kBlocks = 2;

uint32_t Save(Z::Policy::Configs* store, const std::string& path, int64_t generation) {
  Held config;
  config->Member("generation")->SetInt(generation);
  for (int i = 0; i < kBlocks; ++i) {
    config->Member("blocks")->AddElement(-1)->SetString(TestSupport::GenerationBlock(generation, i).c_str());
  }
  // A refused configuration returns its status here, before the file is touched.
  if (const uint32_t status = store->SetConfig("Z.Test.Generations", config.get())) return status;
  return store->SaveToFile(path.c_str());
}

// "" when the file holds one whole generation, which goes to `generation`.
std::string Whole(const std::string& path, int64_t& generation) {
  // This store has no object manager, so loading into it stores the entries without telling a
  // plug-in.
  Z::Policy::Configs* store = Z::Policy::Configs::Create();
  std::string problem;
  Z::IValue* entry = nullptr;
  if (const uint32_t status = store->LoadFromFile(path.c_str()); status != 0) {
    problem = "the file does not load: " + std::to_string(status);
  } else if (store->GetConfig("Z.Test.Generations", &entry) != 0) {
    problem = "the file holds no configuration";
  } else {
    const Z::IValue* config = static_cast<const Z::IValue*>(entry)->Member("config");
    // Written before the blocks are checked, so the caller may rely on it only when the result is
    // "".
    generation = config->Member("generation")->GetInt(-1);
    const Z::IValue* blocks = config->Member("blocks");
    if (blocks->ArrayCount() != kBlocks) problem = "the configuration lacks blocks";
    // Stops at the first block that does not match. If the file says generation 7 but its second
    // block was made for 6, the result is "block 1 is not of generation 7".
    for (int i = 0; problem.empty() && i < kBlocks; ++i) {
      if (blocks->Element(i)->GetString("") != TestSupport::GenerationBlock(generation, i))
        problem = "block " + std::to_string(i) + " is not of generation " + std::to_string(generation);
    }
  }
  // Reached on every path; entry stays null when the load or the lookup failed.
  if (entry != nullptr) entry->Release();
  store->Release();
  return problem;
}

// A kill at any moment of a save leaves the old or the new document, whole, and at most the
// one temporary file, which the next save removes.
TEST(ConfigsCrash, AKilledSaverLeavesTheOldOrTheNewDocument) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "configs.json";
  TestSupport::SavedFile saved;
  saved.whole = [&](int64_t& generation) { return Whole(path, generation); };
  saved.saver = [&] {
    // The returned function keeps the store alive for as long as it or a copy of it exists, and
    // saves each generation through that same store. The custom deleter is needed because the
    // store is reference counted and must be given up with Release, not delete.
    std::shared_ptr<Z::Policy::Configs> store(Z::Policy::Configs::Create(),
                                              [](Z::Policy::Configs* made) { made->Release(); });
    return [store, path](int64_t generation) { return Save(store.get(), path, generation); };
  };
  TestSupport::RunSaveCrashCase("configuration saves", folder, "configs.json", saved);
}

}  // namespace
