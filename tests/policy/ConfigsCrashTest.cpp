#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "policy/Configs.h"
#include "tests/support/CrashTest.h"
#include "tests/support/TempFolder.h"
#include "tests/values/ValueTestSupport.h"

namespace {

using ZTest::Held;

constexpr int kBlocks = 2;
// Long texts, so that kills land inside writes as well as flushes.
constexpr size_t kBlockSize = 200000;

std::string Block(int64_t generation, int index) {
  std::string block(kBlockSize, 'a');
  for (size_t k = 0; k < block.size(); k += 97) block[k] = static_cast<char>('a' + (generation * 7 + index + k) % 26);
  return block;
}

uint32_t Save(Z::Policy::Configs* store, const std::string& path, int64_t generation) {
  Held config;
  config->Member("generation")->SetInt(generation);
  for (int i = 0; i < kBlocks; ++i) config->Member("blocks")->AddElement(-1)->SetString(Block(generation, i).c_str());
  if (const uint32_t status = store->SetConfig("Z.Test.Generations", config.get())) return status;
  return store->SaveToFile(path.c_str());
}

// "" when the file holds one whole generation, which goes to `generation`.
std::string Whole(const std::string& path, int64_t& generation) {
  Z::Policy::Configs* store = Z::Policy::Configs::Create();
  std::string problem;
  Z::IValue* entry = nullptr;
  if (const uint32_t status = store->LoadFromFile(path.c_str()); status != 0) {
    problem = "the file does not load: " + std::to_string(status);
  } else if (store->GetConfig("Z.Test.Generations", &entry) != 0) {
    problem = "the file holds no configuration";
  } else {
    const Z::IValue* config = static_cast<const Z::IValue*>(entry)->Member("config");
    generation = config->Member("generation")->GetInt(-1);
    const Z::IValue* blocks = config->Member("blocks");
    if (blocks->ArrayCount() != kBlocks) problem = "the configuration lacks blocks";
    for (int i = 0; problem.empty() && i < kBlocks; ++i) {
      if (blocks->Element(i)->GetString("") != Block(generation, i))
        problem = "block " + std::to_string(i) + " is not of generation " + std::to_string(generation);
    }
  }
  if (entry != nullptr) entry->Release();
  store->Release();
  return problem;
}

// A kill at any moment of a save leaves the old or the new document, whole, and at most the
// one temporary file, which the next save removes.
TEST(ConfigsCrash, AKilledSaverLeavesTheOldOrTheNewDocument) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "configs.json";
  {
    Z::Policy::Configs* store = Z::Policy::Configs::Create();
    ASSERT_EQ(Save(store, path, 1), 0u);
    store->Release();
  }
  TestSupport::CrashTest crash("configuration saves");
  crash.Delays(std::chrono::milliseconds(1), std::chrono::milliseconds(60));
  crash.Run(
      [&](const TestSupport::CrashTrial&) {
        int64_t generation = 0;
        (void)Whole(path, generation);
        Z::Policy::Configs* store = Z::Policy::Configs::Create();
        for (;;) {
          if (const uint32_t status = Save(store, path, ++generation); status != 0) {
            std::fprintf(stderr, "a save failed with %u\n", status);
            return;
          }
        }
      },
      [&](const TestSupport::CrashTrial&) -> std::string {
        int64_t generation = 0;
        if (std::string problem = Whole(path, generation); !problem.empty()) return problem;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
          const std::string name = entry.path().filename().string();
          if (name != "configs.json" && name != "configs.json.tmp") return "unexpected file " + name;
        }
        Z::Policy::Configs* store = Z::Policy::Configs::Create();
        const uint32_t saved = Save(store, path, generation + 1);
        store->Release();
        if (saved != 0) return "the next save failed";
        if (folder.Exists("configs.json.tmp")) return "the next save left the temporary file";
        int64_t next = 0;
        if (std::string problem = Whole(path, next); !problem.empty() || next != generation + 1)
          return "the next save is not what was saved";
        return "";
      });
  int64_t generation = 0;
  EXPECT_EQ(Whole(path, generation), "");
  if (!::testing::Test::HasFailure() && generation <= static_cast<int64_t>(crash.Trials()) + 1)
    GTEST_SKIP() << "no save finished before its kill: the delays are too short for this machine";
}

}  // namespace
