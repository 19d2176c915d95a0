/*
 * Feeds data to several hash algorithms in one pass and looks up the digests by name. Update and
 * Final walk the set in unsigned byte order of the names, whatever the order of the Add calls, and
 * stop at the first object that fails. Digests exist only after Final has reached their object.
 * Real algorithms check the values, while small probe classes log their calls into shared static
 * state, which the fixture resets before each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cx/BLAKE2Hash.h"
#include "cx/MD5Hash.h"
#include "cx/MultiHash.h"
#include "cx/SHA1Hash.h"
#include "cx/SHA256Hash.h"
#include "platform/Heap.h"
#include "platform/HeapFaults.h"
#include "tests/cx/HashTestSupport.h"

namespace CX::Hash {
namespace {

using Testing::Hex;

// What the probes saw, in call order: "<name>:update" and "<name>:final".
std::vector<std::string>& Calls() {
  // Created on first use, so there is no dependence on the initialization order of globals.
  static std::vector<std::string> calls;
  return calls;
}

// Behaviour of the probe classes, set by each test before use.
struct ProbeControl {
  const char* failUpdate = nullptr;  // the probe of this name answers Update with 23
  const char* failFinal = nullptr;
  // Shared by the probes and read on each call, so a test can change the size between two calls of
  // Final.
  uint64_t digestSize = 4;
};
ProbeControl& Control() {
  static ProbeControl control;
  return control;
}

// A hash object that records its calls; its digest repeats the first letter of its name.
template <int Id>
class Probe final : public IHash {
 public:
  // The ids are not in sorted order, so a set that simply kept insertion order would fail the
  // order test. The name that starts with byte C3 would sort first if characters were compared as
  // signed values, where C3 is negative.
  static constexpr const char* kNames[] = {"B", "a", "ab", "\xC3\xA9t\xC3\xA9", "A"};

  const char* GetName() const override { return kNames[Id]; }
  uint64_t GetDigestSize() const override { return Control().digestSize; }
  Result Init(const void*) override { return Result::Ok(); }
  Result Update(const void*, uint64_t) override {
    // Recorded before the failure check, so that a refused call appears in the log too.
    Calls().push_back(std::string(GetName()) + ":update");
    if (Fails(Control().failUpdate)) return Result::Text(23, "probe update refused");
    return Result::Ok();
  }
  Result Final(uint8_t* digest) override {
    Calls().push_back(std::string(GetName()) + ":final");
    if (Fails(Control().failFinal)) return Result::Text(16, "probe final refused");
    // Written only on success: with the size of 4, the probe "ab" gives 61 61 61 61, as 61 is the
    // code of "a".
    for (uint64_t i = 0; i < GetDigestSize(); ++i) digest[i] = static_cast<uint8_t>(GetName()[0]);
    return Result::Ok();
  }

 private:
  // The null check has to come first, since a std::string must not be built from a null pointer.
  bool Fails(const char* name) const { return name != nullptr && std::string(name) == GetName(); }
};

class MultiHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Calls().clear();
    Control() = ProbeControl{};
  }
  void AddProbes() {
    // Each id makes a separate class, which is what lets one template stand for five algorithms.
    ASSERT_EQ(set.Add<Probe<0>>().code, 0u);
    ASSERT_EQ(set.Add<Probe<1>>().code, 0u);
    ASSERT_EQ(set.Add<Probe<2>>().code, 0u);
    ASSERT_EQ(set.Add<Probe<3>>().code, 0u);
    ASSERT_EQ(set.Add<Probe<4>>().code, 0u);
  }

  MultiHash set;
};

TEST_F(MultiHashTest, FingerprintsInOnePass) {
  ASSERT_EQ(set.Add<SHA256Hash>().code, 0u);
  ASSERT_EQ(set.Add<MD5Hash>().code, 0u);
  // Before Final a lookup of a known name answers like that of an unknown one: a null pointer and
  // size 0.
  EXPECT_EQ(set.GetDigest("MD5"), nullptr);  // nothing before Final
  EXPECT_EQ(set.GetDigestSize("MD5"), 0u);
  ASSERT_EQ(set.Update("abc", 3).code, 0u);
  ASSERT_EQ(set.Final().code, 0u);
  ASSERT_EQ(set.GetDigestSize("MD5"), 16u);
  ASSERT_EQ(set.GetDigestSize("SHA256"), 32u);
  EXPECT_EQ(Hex(set.GetDigest("MD5"), 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(set.GetDigest("SHA256"), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Names match exactly and whole.
  for (const char* other : {"sha256", "SHA", "SHA2560", "md5", "", "SHA1"}) {
    EXPECT_EQ(set.GetDigest(other), nullptr) << other;
    EXPECT_EQ(set.GetDigestSize(other), 0u) << other;
  }
}

TEST_F(MultiHashTest, OneEntryPerAlgorithm) {
  ASSERT_EQ(set.Add<MD5Hash>().code, 0u);
  // The duplicate is refused with 33 and the first entry stays usable, as the digest at the end of
  // the test shows.
  const Result again = set.Add<MD5Hash>();
  EXPECT_EQ(again.code, 33u);
  EXPECT_STREQ(again.message, "");
  ASSERT_EQ(set.Add<Probe<1>>().code, 0u);
  EXPECT_EQ(set.Add<Probe<1>>().code, 33u);
  ASSERT_EQ(set.Update("abc", 3).code, 0u);
  // Exactly one update is recorded; a second entry would have hashed the data twice.
  EXPECT_EQ(Calls(), std::vector<std::string>{"a:update"});
  ASSERT_EQ(set.Final().code, 0u);
  EXPECT_EQ(Hex(set.GetDigest("MD5"), 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(MultiHashTest, EmptySetIsNotSetUp) {
  // An empty set answers 18 for both steps, so forgetting to add an algorithm is not mistaken for
  // success.
  Result r = set.Update("abc", 3);
  EXPECT_EQ(r.code, 18u);
  EXPECT_STREQ(r.message, "");
  r = set.Final();
  EXPECT_EQ(r.code, 18u);
  EXPECT_STREQ(r.message, "");
}

// Unsigned byte order, a proper prefix first: "A" < "B" < "a" < "ab" < "été".
TEST_F(MultiHashTest, RunsInUnsignedNameOrder) {
  AddProbes();
  ASSERT_EQ(set.Update("x", 1).code, 0u);
  ASSERT_EQ(set.Final().code, 0u);
  const std::vector<std::string> expected = {
      "A:update", "B:update", "a:update", "ab:update", "\xC3\xA9t\xC3\xA9:update",
      "A:final",  "B:final",  "a:final",  "ab:final",  "\xC3\xA9t\xC3\xA9:final"};
  EXPECT_EQ(Calls(), expected);
  EXPECT_EQ(Hex(set.GetDigest("ab"), 4), "61616161");
}

TEST_F(MultiHashTest, FirstFailureEndsTheWalkUnchanged) {
  AddProbes();
  Control().failUpdate = "a";
  Result r = set.Update("x", 1);
  EXPECT_EQ(r.code, 23u);
  EXPECT_STREQ(r.message, "probe update refused");
  // "A" and "B" come before "a" and have already taken the data when the walk ends, while "ab" and
  // the last probe never see it. A failed Update therefore leaves the set with uneven states.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"A:update", "B:update", "a:update"}));

  Calls().clear();
  // The update failure set above stays in force but does not matter here, since only Final is
  // called.
  Control().failFinal = "B";
  r = set.Final();
  EXPECT_EQ(r.code, 16u);
  EXPECT_STREQ(r.message, "probe final refused");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"A:final", "B:final"}));
  // Digests finished before the failure remain available even though Final as a whole failed.
  EXPECT_NE(set.GetDigest("A"), nullptr);
  EXPECT_EQ(set.GetDigest("a"), nullptr);  // never reached
}

TEST_F(MultiHashTest, BuffersAreReusedAndFollowTheDigestSize) {
  AddProbes();
  ASSERT_EQ(set.Final().code, 0u);
  const uint8_t* first = set.GetDigest("B");
  ASSERT_EQ(set.Final().code, 0u);
  // The same address after a second Final means that the buffer was reused. Growing to 40 bytes
  // may move it, so the old pointer is not used after that.
  EXPECT_EQ(set.GetDigest("B"), first);
  Control().digestSize = 40;
  ASSERT_EQ(set.Final().code, 0u);
  EXPECT_EQ(set.GetDigestSize("B"), 40u);
  std::string expected;
  // The letter "B" has code 42 in hex, so the 40 bytes print as forty times "42".
  for (int i = 0; i < 40; ++i) expected += "42";
  EXPECT_EQ(Hex(set.GetDigest("B"), 40), expected);
}

TEST_F(MultiHashTest, DigestBufferThatCannotBeAllocated) {
  ASSERT_EQ(set.Add<SHA256Hash>().code, 0u);
  ASSERT_EQ(set.Add<Probe<0>>().code, 0u);
  ASSERT_EQ(set.Update("abc", 3).code, 0u);
  // Only process heap requests of exactly 32 bytes fail, which is the SHA256 digest size. The
  // probe's 4-byte buffer is still allocated, so the failure hits one known entry.
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t bytes) { return heap == Platform::GetProcessHeap() && bytes == 32; });
  const Result r = set.Final();
  // Lifted before the checks, so that nothing they allocate can fail as well.
  Platform::HeapFaults::Reset();
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "");
  EXPECT_EQ(set.GetDigest("SHA256"), nullptr);
  EXPECT_EQ(set.GetDigestSize("SHA256"), 0u);
  // The next Final allocates again.
  ASSERT_EQ(set.Final().code, 0u);
  // The correct value proves that the failed attempt did not disturb the hash state: "abc" is not
  // fed in again.
  EXPECT_EQ(Hex(set.GetDigest("SHA256"), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The set never calls Init: BLAKE2's refusal comes back as it is.
TEST_F(MultiHashTest, ObjectResultsPassThrough) {
  // The keyed setup is left to the caller, so adding succeeds and the refusal comes only with the
  // first Update.
  ASSERT_EQ(set.Add<BLAKE2Hash<16>>().code, 0u);
  const Result r = set.Update("abc", 3);
  EXPECT_EQ(r.code, 18u);
  EXPECT_STREQ(r.message, "Context not initialized");
}

}  // namespace
}  // namespace CX::Hash
