#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/CrashTest.h"
#include "tests/support/MemoryIDs.h"
#include "tests/support/TempFolder.h"
#include "tests/values/PropsTestSupport.h"
#include "values/BinarySerializer.h"

namespace {

using Z::Props::BinarySerializer;
using ZTest::HeldProps;

constexpr int kBlocks = 2;
// Blocks near the largest a blob holds, so that kills land inside writes as well as flushes.
constexpr uint16_t kBlockSize = 60000;

// Names get the same ids in every process.
void Preset(TestSupport::MemoryIDs& ids) {
  ids.Preset("generation", 1);
  for (int i = 0; i < kBlocks; ++i) ids.Preset("block" + std::to_string(i), static_cast<uint16_t>(2 + i));
}

std::vector<uint8_t> Block(uint64_t generation, int index) {
  std::vector<uint8_t> block(kBlockSize);
  for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(generation * 31 + index * 7 + k);
  return block;
}

void Fill(HeldProps& props, uint64_t generation) {
  props->SetUInt64("generation", generation);
  props->SetFlag("generation", 1);
  for (int i = 0; i < kBlocks; ++i) {
    const std::string name = "block" + std::to_string(i);
    const std::vector<uint8_t> block = Block(generation, i);
    props->SetBlob(name.c_str(), block.data(), static_cast<uint16_t>(block.size()));
    props->SetFlag(name.c_str(), 1);
  }
}

// "" when the file holds one whole generation, which goes to `generation`.
std::string Whole(BinarySerializer* serializer, const std::string& path, uint64_t& generation) {
  TestSupport::MemoryIDs ids;
  Preset(ids);
  HeldProps props;
  const uint32_t status = serializer->LoadFromFile(props.get(), &ids, path.c_str());
  if (status != 0) return "the file does not load: " + std::to_string(status);
  uint32_t found = 0;
  generation = props->GetUInt64("generation", &found, 0);
  if (found != 0 || props->Count() != kBlocks + 1) return "the file lacks properties";
  for (int i = 0; i < kBlocks; ++i) {
    const Z::Props::View* block = props->GetBlob(("block" + std::to_string(i)).c_str(), &found, nullptr);
    const std::vector<uint8_t> expected = Block(generation, i);
    if (found != 0 || block->length != expected.size() ||
        std::memcmp(block->data, expected.data(), expected.size()) != 0)
      return "block " + std::to_string(i) + " is not of generation " + std::to_string(generation);
  }
  return "";
}

// A kill at any moment of a save leaves the old or the new collection, whole, and at most the
// one temporary file, which the next save removes.
TEST(PropsCrash, AKilledSaverLeavesTheOldOrTheNewCollectionAndOneTemporaryFileAtMost) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "props.bin";
  BinarySerializer* serializer = BinarySerializer::Create();
  {
    TestSupport::MemoryIDs ids;
    Preset(ids);
    HeldProps props;
    Fill(props, 1);
    ASSERT_EQ(serializer->SaveToFile(props.get(), &ids, path.c_str()), 0u);
  }
  TestSupport::CrashTest crash("property collection saves");
  // A save flushes to the disk three times: long delays let several finish before the kill.
  crash.Delays(std::chrono::milliseconds(1), std::chrono::milliseconds(60));
  crash.Run(
      [&](const TestSupport::CrashTrial&) {
        uint64_t generation = 0;
        (void)Whole(serializer, path, generation);
        TestSupport::MemoryIDs ids;
        Preset(ids);
        for (;;) {
          HeldProps props;
          Fill(props, ++generation);
          if (const uint32_t status = serializer->SaveToFile(props.get(), &ids, path.c_str()); status != 0) {
            std::fprintf(stderr, "a save failed with %u\n", status);
            return;
          }
        }
      },
      [&](const TestSupport::CrashTrial&) -> std::string {
        uint64_t generation = 0;
        if (std::string problem = Whole(serializer, path, generation); !problem.empty()) return problem;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
          const std::string name = entry.path().filename().string();
          if (name != "props.bin" && name != "props.bin.tmp") return "unexpected file " + name;
        }
        TestSupport::MemoryIDs ids;
        Preset(ids);
        HeldProps props;
        Fill(props, generation + 1);
        if (serializer->SaveToFile(props.get(), &ids, path.c_str()) != 0) return "the next save failed";
        if (folder.Exists("props.bin.tmp")) return "the next save left the temporary file";
        uint64_t next = 0;
        if (std::string problem = Whole(serializer, path, next); !problem.empty() || next != generation + 1)
          return "the next save is not what was saved";
        return "";
      });
  uint64_t generation = 0;
  EXPECT_EQ(Whole(serializer, path, generation), "");
  serializer->Release();
  // The checks saved one generation each; the savers the rest.
  if (!::testing::Test::HasFailure() && generation <= crash.Trials() + 1)
    GTEST_SKIP() << "no save finished before its kill: the delays are too short for this machine";
}

}  // namespace
