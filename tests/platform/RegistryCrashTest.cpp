/*
 * Lets a writer store registry values without pause until it is killed, then checks that what is
 * on disk belongs together. The writer and the checker share nothing but the folder, and both
 * point the registry at it. Three values carry a generation number and are written in a fixed
 * order, which lets the checker recognise a mix of saves. The checker answers with an empty string
 * for a sound store and with a description otherwise.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/emu/Registry.h"
#include "tests/support/CrashTest.h"
#include "tests/support/TempFolder.h"

namespace Platform {
namespace {

using Emu::Registry;

const char16_t kKey[] = u"SOFTWARE\\Quorvant\\ZSDK\\CrashTest";
// Large enough that a kill often lands while the hive file is written.
constexpr size_t kBlockSize = 64 * 1024;

// The content depends on the generation alone, so the checker can rebuild and compare a whole
// block. The first 8 bytes hold the number and the rest repeats its sevenfold modulo 256:
// generation 40 gives 280, stored as 24. Neighbouring generations therefore differ in every filler
// byte.
std::vector<uint8_t> Block(uint64_t generation) {
  std::vector<uint8_t> block(kBlockSize, static_cast<uint8_t>(generation * 7));
  std::memcpy(block.data(), &generation, sizeof generation);
  return block;
}

// A block too short to hold a number counts as generation 0, and then fails the comparison with
// the full-sized Block(0).
uint64_t Generation(const std::vector<uint8_t>& block) {
  uint64_t generation = 0;
  if (block.size() >= sizeof generation) std::memcpy(&generation, block.data(), sizeof generation);
  return generation;
}

uint32_t SetQword(const char16_t* name, uint64_t value) {
  return RegSetKeyValueW(kHKeyLocalMachine, kKey, name, kRegQword, &value, sizeof value);
}

// The value is cleared first, so an absent one reads as 0.
uint32_t GetQword(const char16_t* name, uint64_t& value) {
  uint32_t size = sizeof value;
  value = 0;
  return RegGetValueW(kHKeyLocalMachine, kKey, name, kRrfRtRegQword, nullptr, &value, &size);
}

// Asks for the size first and then for the data, trimming the block to the size finally reported.
// The content counts only when the result is 0.
uint32_t GetBlock(std::vector<uint8_t>& block) {
  uint32_t size = 0;
  uint32_t error = RegGetValueW(kHKeyLocalMachine, kKey, u"block", kRrfRtRegBinary, nullptr, nullptr, &size);
  if (error != 0) return error;
  block.resize(size);
  error = RegGetValueW(kHKeyLocalMachine, kKey, u"block", kRrfRtRegBinary, nullptr, block.data(), &size);
  block.resize(size);
  return error;
}

// Each step sets "first", then "block", then "second" to the next generation, every change a
// whole save of the hive. Whatever moment the kill takes, a sound store shows
// second <= block <= first <= second + 1, and a block whole in one generation.
TEST(RegistryCrash, AKilledWriterLeavesTheOldOrTheNewValues) {
  TestSupport::TempFolder root;
  const std::string folder = root.Path().string();
  TestSupport::CrashTest crash("registry store");
  crash.Run(
      [&](const TestSupport::CrashTrial&) {
        Registry::Instance().SetRoot(folder);
        // A step the last kill cut short is done again.
        uint64_t generation = 0;
        (void)GetQword(u"second", generation);
        for (;;) {
          // With nothing stored the first step is generation 1. If second holds 5, the work
          // resumes at 6, even if first already says 6.
          ++generation;
          const std::vector<uint8_t> block = Block(generation);
          // The short-circuit keeps the order first, block, second that the checker relies on. A
          // kill after the block of generation 6 leaves 6, 6 and 5, which satisfies 5 <= 6 <= 6 <=
          // 5 + 1.
          if (SetQword(u"first", generation) != 0 ||
              RegSetKeyValueW(kHKeyLocalMachine, kKey, u"block", kRegBinary, block.data(),
                              static_cast<uint32_t>(block.size())) != 0 ||
              SetQword(u"second", generation) != 0) {
            std::fprintf(stderr, "a registry write failed\n");
            return;
          }
        }
      },
      [&](const TestSupport::CrashTrial&) -> std::string {
        Registry::Instance().SetRoot(folder);
        uint64_t first = 0, second = 0;
        std::vector<uint8_t> block;
        const uint32_t a = GetQword(u"first", first);
        const uint32_t b = GetQword(u"second", second);
        const uint32_t c = GetBlock(block);
        if (a == 1015 || b == 1015 || c == 1015) return "the hive is damaged";
        if (a == 2) return "";  // killed before the first write
        // Error 2 means absent, which is allowed for block and second because the kill may fall
        // within the very first step.
        if (a != 0 || (b != 0 && b != 2) || (c != 0 && c != 2)) return "a value cannot be read";
        // An absent block counts as 0, so first = 1 with nothing else stored still passes: 0 <= 0
        // <= 1 <= 1.
        const uint64_t generation = c == 0 ? Generation(block) : 0;
        if (c == 0 && block != Block(generation)) return "the block is torn";
        if (!(second <= generation && generation <= first && first <= second + 1))
          return "values of different saves: first " + std::to_string(first) + ", block " +
                 std::to_string(generation) + ", second " + std::to_string(second);
        // A kill can leave the temporary file and the lock file behind, so both are accepted
        // beside the hive.
        const std::set<std::string> allowed = {"HKLM.hive", "HKLM.hive.tmp", "HKLM.lock"};
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
          if (!allowed.count(entry.path().filename().string()))
            return "unexpected file " + entry.path().filename().string();
        }
        return "";
      });

  if (::testing::Test::HasFailure()) return;
  // A registry object of its own reads the folder afresh. If first is absent even now, the checks
  // above had nothing to examine, and the test is skipped instead of counted as passed.
  Registry reopened(folder);
  Emu::RegistryValue first;
  if (reopened.GetValue(Emu::Hive::LocalMachine, kKey, u"first", first) != 0)
    GTEST_SKIP() << "no write finished before its kill: the delays are too short for this machine";
}

}  // namespace
}  // namespace Platform
