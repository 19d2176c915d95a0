/*
 * Drives RegHelper against real registry values and checks both sides of it: what the helper
 * answers from memory and what lies stored. The helper keeps a set of paths in one multi-string
 * value and a vacuum time in another. Tests of loading store raw bytes before they construct the
 * helper, while tests of changes call the helper and then read the value back past it. Return
 * codes and captured log lines are pinned as well.
 */
#include "storage/RegHelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/TempFolder.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"
#if !defined(_WIN32)
#  include "platform/emu/Registry.h"
#endif

namespace {

using Z::DBSQLite::RegHelper;

// The stored value's type and bytes; type 0 when it is missing.
struct Stored {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

// Asks twice: the call without a buffer yields the type and size, the second fills the bytes. A
// failed first call gives type 0, which the tests take as proof that no value is there.
Stored Read(const char16_t* name) {
  Stored stored;
  uint32_t size = 0;
  if (Platform::RegGetValueW(Platform::kHKeyLocalMachine, RegHelper::kKey, name, Platform::kRrfRtAny,
                             &stored.type, nullptr, &size) != 0) {
    return Stored{};
  }
  stored.bytes.resize(size);
  Platform::RegGetValueW(Platform::kHKeyLocalMachine, RegHelper::kKey, name, Platform::kRrfRtAny,
                         &stored.type, stored.bytes.data(), &size);
  return stored;
}

// ASSERT_EQ needs a void function, and on failure it leaves only this helper: the failure is
// recorded, but the calling test runs on.
void Write(const char16_t* name, uint32_t type, const void* data, uint32_t size) {
  ASSERT_EQ(Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, RegHelper::kKey, name, type, data, size), 0u);
}

// The multi-string of the paths, each terminated, then one more terminator.
std::vector<uint8_t> MultiString(const std::vector<std::u16string>& paths) {
  std::u16string units;
  // The terminator is appended as a character, so it counts in the length. {"/b.db"} gives 5 + 1 +
  // 1 = 7 units, 14 bytes; an empty list gives the lone final terminator, 2 bytes.
  for (const auto& path : paths) units += path + u'\0';
  units += u'\0';
  std::vector<uint8_t> bytes(units.size() * 2);
  std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

void WriteList(const std::vector<std::u16string>& paths) {
  const auto bytes = MultiString(paths);
  Write(RegHelper::kCorruptValue, Platform::kRegMultiSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// GoogleTest builds a new fixture for each test, and the log capture exists before the test body
// constructs its helper.
class RegHelperTest : public ::testing::Test {
 protected:
  ZTest::TempRegistry registry_;
  ZTest::LogCapture log_;
};

TEST_F(RegHelperTest, MissingValuesLoadEmptyWithDebugLinesOnly) {
  RegHelper helper;
  EXPECT_FALSE(helper.IsCorrupt(u"/data/zcache.db"));
  EXPECT_EQ(helper.LastVacuum(), 0);
  // Compares the whole log, so an extra line or the two reads in the other order would fail.
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"RegGetValueW value(cdb) status(2)",
                                                       "RegGetValueW value(zclv) status(2)"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(log_.Tags(), (std::vector<std::string>{"RegHelper", "RegHelper"}));
}

// More than the first read's 64 bytes, duplicates collapsing, and a walk that stops at the
// first empty string.
TEST_F(RegHelperTest, LoadsAListLongerThanTheFirstRead) {
  const std::u16string longPath = u"/var/lib/zsdk/a-rather-long-folder-name/for-the-cache/zcache.db";
  // Guards the premise of the test: the path is 63 units, 126 bytes, so the first name alone
  // outgrows 64 bytes.
  ASSERT_GT(longPath.size() * 2, 64u);
  // Joined from a std::u16string so that the embedded terminators survive. The two in a row end
  // the second "/b.db" and form the empty string; "/after.db" is still inside the stored size.
  std::u16string units = longPath + u'\0' + u"/b.db" + u'\0' + u"/b.db" + u'\0' + u'\0' + u"/after.db" +
                         u'\0' + u'\0';
  Write(RegHelper::kCorruptValue, Platform::kRegMultiSz, units.data(), static_cast<uint32_t>(units.size() * 2));
  RegHelper helper;
  EXPECT_TRUE(helper.IsCorrupt(longPath.c_str()));
  EXPECT_TRUE(helper.IsCorrupt(u"/b.db"));
  EXPECT_FALSE(helper.IsCorrupt(u"/after.db"));
  // Rewritten by the next change in code-unit order: the duplicate is gone.
  ASSERT_EQ(helper.Add(u"/c.db"), 0u);
  EXPECT_EQ(Read(RegHelper::kCorruptValue).bytes, MultiString({u"/b.db", u"/c.db", longPath}));
}

TEST_F(RegHelperTest, RefusesValuesOfAnotherType) {
  const std::u16string text = u"/a.db";
  // The size counts the terminator: 5 * 2 + 2 = 12 bytes. The text is the very path asked for
  // below, so only the type can be the reason it is not found.
  Write(RegHelper::kCorruptValue, Platform::kRegSz, text.c_str(), static_cast<uint32_t>(text.size() * 2 + 2));
  const uint32_t time = 1700000000;
  Write(RegHelper::kLastVacuumValue, Platform::kRegDword, &time, sizeof(time));
  RegHelper helper;
  EXPECT_FALSE(helper.IsCorrupt(u"/a.db"));
  EXPECT_EQ(helper.LastVacuum(), 0);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"RegGetValueW value(cdb) status(1630)",
                                                       "RegGetValueW value(zclv) status(1630)"}));
}

TEST_F(RegHelperTest, LoadsTheVacuumTimeAndTurnsANegativeOneToZero) {
  for (const int64_t stored : {int64_t{1700000000}, int64_t{-5}}) {
    Write(RegHelper::kLastVacuumValue, Platform::kRegQword, &stored, sizeof(stored));
    // Constructed inside the loop, so each helper meets the value just written.
    RegHelper helper;
    EXPECT_EQ(helper.LastVacuum(), stored < 0 ? 0 : stored);
  }
}

TEST_F(RegHelperTest, AddWritesTheWholeListInOrderAndRefusesADuplicate) {
  RegHelper helper;
  EXPECT_EQ(helper.Add(u"/data/b.db"), 0u);
  EXPECT_EQ(helper.Add(u"/data/a.db"), 0u);
  // Letter case makes another path.
  EXPECT_EQ(helper.Add(u"/data/A.db"), 0u);
  const Stored stored = Read(RegHelper::kCorruptValue);
  EXPECT_EQ(stored.type, Platform::kRegMultiSz);
  // Added as b, a, A but stored by code unit: 'A' (0x41), 'a' (0x61), 'b' (0x62).
  EXPECT_EQ(stored.bytes, MultiString({u"/data/A.db", u"/data/a.db", u"/data/b.db"}));

  // A duplicate writes nothing: the value deleted behind the helper's back stays deleted.
  ASSERT_EQ(Platform::RegDeleteKeyValueW(Platform::kHKeyLocalMachine, RegHelper::kKey, RegHelper::kCorruptValue), 0u);
  EXPECT_EQ(helper.Add(u"/data/a.db"), 33u);
  EXPECT_EQ(Read(RegHelper::kCorruptValue).type, 0u);
  // With the value gone from the registry, this answer can only come from memory.
  EXPECT_TRUE(helper.IsCorrupt(u"/data/a.db"));
  EXPECT_FALSE(helper.IsCorrupt(u"/DATA/A.DB"));
}

TEST_F(RegHelperTest, RemoveRewritesTheListAndDeletesTheValueWithTheLastName) {
  WriteList({u"/a.db", u"/b.db"});
  RegHelper helper;
  EXPECT_EQ(helper.Remove(u"/c.db"), 3u);
  EXPECT_EQ(helper.Remove(u"/a.db"), 0u);
  EXPECT_EQ(Read(RegHelper::kCorruptValue).bytes, MultiString({u"/b.db"}));
  EXPECT_EQ(helper.Remove(u"/b.db"), 0u);
  // Type 0 tells a deleted value from an empty list, which would still have the multi-string type.
  EXPECT_EQ(Read(RegHelper::kCorruptValue).type, 0u);
  EXPECT_FALSE(helper.IsCorrupt(u"/b.db"));
  EXPECT_EQ(helper.Remove(u"/b.db"), 3u);
}

// A list that survives the process: what one instance wrote, a fresh one reads.
TEST_F(RegHelperTest, AFreshInstanceReadsWhatAnotherWrote) {
  {
    // The inner scope destroys this helper before the second exists, leaving the registry as the
    // only link between them.
    RegHelper first;
    ASSERT_EQ(first.Add(u"/x/zids.db"), 0u);
    ASSERT_EQ(first.Add(u"/x/zcache.db"), 0u);
    ASSERT_EQ(first.Remove(u"/x/zids.db"), 0u);
  }
  RegHelper second;
  EXPECT_TRUE(second.IsCorrupt(u"/x/zcache.db"));
  EXPECT_FALSE(second.IsCorrupt(u"/x/zids.db"));
}

#if !defined(_WIN32)  // drives the emulated kernel of the Linux backend
// A registry that cannot be written: the change holds in memory for this run.
TEST_F(RegHelperTest, WriteFailuresAreErrorsAndKeepTheChangeInMemory) {
  RegHelper helper;
  // Added while writes still work, so that the later Remove has a name to find.
  ASSERT_EQ(helper.Add(u"/kept.db"), 0u);
  const TestSupport::TempFolder folder;
  folder.Write("plain-file", "x");
  // The root now points at a regular file, which cannot hold anything beneath it, so writes fail
  // from here on.
  Platform::Emu::Registry::Instance().SetRoot(folder / "plain-file");

  EXPECT_EQ(helper.Add(u"/new.db"), 23u);
  EXPECT_TRUE(helper.IsCorrupt(u"/new.db"));
  // "/new.db" is still in the list, so this removal takes the rewriting path and logs a failed
  // set, not a failed delete.
  EXPECT_EQ(helper.Remove(u"/kept.db"), 23u);
  EXPECT_FALSE(helper.IsCorrupt(u"/kept.db"));
  EXPECT_NE(helper.SetLastVacuum(1800000000), 0u);
  // Unlike the list, the time changes only when the write succeeds.
  EXPECT_EQ(helper.LastVacuum(), 0);

  const auto messages = log_.Messages();
  // Keeps the unsigned subtractions below from wrapping. Counting from the end skips whatever was
  // logged before the three failures.
  ASSERT_GE(messages.size(), 3u);
  // rfind with position 0 returns 0 only when the message starts with the text, so the error
  // detail after the bracket stays open.
  EXPECT_EQ(messages[messages.size() - 3].rfind("RegSetKeyValueW value(cdb) error(", 0), 0u);
  EXPECT_EQ(messages[messages.size() - 2].rfind("RegSetKeyValueW error(", 0), 0u);
  EXPECT_EQ(messages.back().rfind("RegSetKeyValueW value(zclv) error(", 0), 0u);
}
#endif

TEST_F(RegHelperTest, SetLastVacuumStoresAQwordAndTheField) {
  RegHelper helper;
  EXPECT_EQ(helper.SetLastVacuum(1800000000), 0u);
  EXPECT_EQ(helper.LastVacuum(), 1800000000);
  const Stored stored = Read(RegHelper::kLastVacuumValue);
  EXPECT_EQ(stored.type, Platform::kRegQword);
  // Must stop the test on a mismatch, since the memcpy below reads 8 bytes.
  ASSERT_EQ(stored.bytes.size(), 8u);
  int64_t time = 0;
  std::memcpy(&time, stored.bytes.data(), 8);
  EXPECT_EQ(time, 1800000000);
  EXPECT_EQ(log_.Messages().back(), "RegSetKeyValueW value(zclv) last(1800000000)");
}

}  // namespace
