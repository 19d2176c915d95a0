// The Authenticode image hash: what is hashed whole, which stretches a PE image leaves out, the
// zero padding, the header checks that refuse a malformed image, and the hash set beneath it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "hub/NanoEnvironment.h"
#include "platform/CallFaults.h"
#include "platform/Cryptography.h"
#include "platform/HeapFaults.h"
#include "providers/BCryptHashSet.h"
#include "providers/PEImageHash.h"
#include "sdk/ZMem.h"
#include "tests/providers/PEImageFixture.h"
#include "tests/support/PrivateHeapFaults.h"
#include "tests/support/WindowsSkip.h"

namespace PEImageTests {
namespace {

using Bytes = std::vector<uint8_t>;
using Z::PropsProvider::BCryptHashSet;
using Z::PropsProvider::PEImageHash;

// Two lowercase digits per byte, the high half first, so 0x0A gives "0a". Strings are equal
// exactly when lengths and bytes are.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) text += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return text;
}

// The oracle: OpenSSL's digest of the bytes.
std::string Expected(const EVP_MD* md, const Bytes& bytes) {
  // EVP_MAX_MD_SIZE has room for the longest digest OpenSSL gives; `length` receives the real one,
  // 20 for SHA-1 and 32 for SHA-256, and only that much is converted.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  return Hex(digest, length);
}

// The file without the stretches [start, start + length), followed by `padding` zero bytes.
Bytes Without(const Bytes& file, std::vector<std::pair<size_t, size_t>> stretches, size_t padding) {
  // The stretches must be in ascending order and must not overlap, since `at` only moves forward
  // and a smaller start would hand insert a reversed range. With {4, 2} and {10, 3} on 16 bytes,
  // bytes 0-3, 6-9 and 13-15 are copied, then the padding follows.
  Bytes out;
  size_t at = 0;
  for (const auto& [start, length] : stretches) {
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(start));
    at = start + length;
  }
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  out.insert(out.end(), padding, 0);
  return out;
}

// Gives each test a pool and a hash context that takes its memory from it. Hash() swaps in a new
// context each time, so Digest() and ExpectDigestsOf() speak of the bytes given to the latest
// Hash() call.
class PEImageHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Z::Nano::Environment::Create();
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(PEImageHash::Create(&context_, pool_), 0u);
  }
  // The context has to go before the snapshot, because its blocks would still count as live. The
  // resets clear faults that a test left set when it stopped early, so they do not reach the next
  // test.
  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(context_->destroy(context_), 0u);
    }
    Platform::CallFaults::Reset();
    Platform::HeapFaults::Reset();
    EXPECT_EQ(pool_->Snapshot().liveBlocks, 0u) << "every block back in the pool";
    Z::Nano::Environment::Destroy(pool_);
  }

  // The status of hashing the bytes (copied to a block of exactly their size) with a fresh
  // context: the system's hashes take no data once finished.
  uint32_t Hash(const Bytes& bytes) {
    EXPECT_EQ(context_->destroy(context_), 0u);
    // Cleared so that a failing Create cannot leave the pointer aimed at the context just
    // destroyed.
    context_ = nullptr;
    EXPECT_EQ(PEImageHash::Create(&context_, pool_), 0u);
    copy_ = std::make_unique<uint8_t[]>(bytes.size() + 1);
    // data() of an empty vector may be null, which memcpy does not accept even for a length of 0.
    if (!bytes.empty()) std::memcpy(copy_.get(), bytes.data(), bytes.size());
    return context_->hash(context_, copy_.get(), static_cast<uint32_t>(bytes.size()));
  }
  std::string Digest(uint64_t index) const {
    const uint8_t* digest = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(context_->getDigest(context_, index, &digest, &length), 0u);
    // Index 0 is SHA-1 and index 1 SHA-256, the order ExpectDigestsOf relies on. A missing digest
    // becomes an empty string, which equals no expected value.
    EXPECT_EQ(length, index == 0 ? 20u : 32u);
    return digest != nullptr ? Hex(digest, length) : "";
  }
  // Both digests are those of the bytes.
  void ExpectDigestsOf(const Bytes& hashed, const char* what) const {
    EXPECT_EQ(Digest(0), Expected(EVP_sha1(), hashed)) << what;
    EXPECT_EQ(Digest(1), Expected(EVP_sha256(), hashed)) << what;
  }

  Z::Nano::Environment* pool_ = nullptr;
  PEImageHash* context_ = nullptr;
  std::unique_ptr<uint8_t[]> copy_;
};

TEST_F(PEImageHashTest, FilesThatAreNoPEImageAreHashedWholeWithoutPadding) {
  PEFile pointsPastTheEnd = BuildPEFile({});
  // Offset 60 of the file holds the offset of the new header. At size - 63 just 63 bytes would
  // follow it, one fewer than the 64 needed, so the file does not count as a PE image and is not
  // refused either.
  pointsPastTheEnd.Put32(60, static_cast<uint32_t>(pointsPastTheEnd.bytes.size() - 63));
  PEFile pointsAtOtherBytes = BuildPEFile({});
  // 0x40 is well inside the file, so the range is fine and only the missing signature decides; the
  // fixture's signature is at 0x80.
  pointsAtOtherBytes.Put32(60, 0x40);
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"63 bytes", Bytes(63, 'M')},
      {"a text file", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"nothing", Bytes{}},
      {"a new-header offset past size - 64", pointsPastTheEnd.bytes},
      {"a new-header offset at other bytes", pointsAtOtherBytes.bytes},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Hash(c.bytes), 0u) << c.what;
    // The expected input is the bytes themselves: the text file is hashed as 11 bytes, not as 16,
    // and the empty one gives the digests of no data.
    ExpectDigestsOf(c.bytes, c.what);
  }
}

TEST_F(PEImageHashTest, AnUnsignedImageLeavesOutItsCheckSumAndCertificateEntryAndIsPaddedByItsSize) {
  for (const uint32_t trailing : {1u, 0u, 5u}) {  // sizes 8n + 1, 8n and 8n + 5
    const PEFile file = BuildPEFile({.trailing = trailing});
    // The outer remainder turns 8 into 0 for a size that needs nothing. Sizes 8n + 1, 8n and 8n +
    // 5 give 7, 0 and 3 zero bytes.
    const size_t padding = (8 - file.bytes.size() % 8) % 8;
    ASSERT_EQ(Hash(file.bytes), 0u);
    // The CheckSum takes 4 bytes and the certificate entry 8, an offset and a size. With one
    // trailing byte, 8n + 1 bytes lose 12 and gain 7, so 8n - 4 are hashed: the stretches left out
    // do not change the padding.
    ExpectDigestsOf(Without(file.bytes, {{file.checkSum, 4}, {file.certificateEntry, 8}}, padding),
                    ("trailing " + std::to_string(trailing)).c_str());
  }
}

TEST_F(PEImageHashTest, ASignedImageLeavesOutItsCertificateTable) {
  // The certificate entry lies 144 bytes into the optional header in PE32+ and 128 in PE32, so
  // reading it at one fixed place would fail one of the two rounds.
  for (const bool pe32Plus : {true, false}) {
    // 8n + 4 bytes: the padding counts from the file's size, not from the bytes hashed.
    const PEFile file = BuildPEFile({.pe32Plus = pe32Plus, .machine = uint16_t(pe32Plus ? 0x8664 : 0x014C),
                                     .certificateSize = 0x104});
    // The fixture starts the table on a multiple of 8, so the table alone decides the remainder:
    // 0x104 is 260, or 32 * 8 + 4. That leaves 4 zero bytes to add.
    ASSERT_EQ(file.bytes.size() % 8, 4u);
    ASSERT_EQ(Hash(file.bytes), 0u);
    ExpectDigestsOf(Without(file.bytes, {{file.checkSum, 4}, {file.certificateEntry, 8}, {file.certificateTable, 0x104}}, 4),
                    pe32Plus ? "PE32+" : "PE32");
  }
}

TEST_F(PEImageHashTest, AnEntryOfSizeZeroLeavesOutOnlyItself) {
  PEFile file = BuildPEFile({.trailing = 7});
  // Only the offset half is written; the size half, 4 bytes further on, stays 0. The size decides
  // whether there is a table, so nothing is cut out at 0x300. Seven trailing bytes make the
  // padding a single zero.
  file.Put32(file.certificateEntry, 0x300);
  ASSERT_EQ(Hash(file.bytes), 0u);
  ExpectDigestsOf(Without(file.bytes, {{file.checkSum, 4}, {file.certificateEntry, 8}}, (8 - file.bytes.size() % 8) % 8),
                  "offset without size");
}

TEST_F(PEImageHashTest, AnyMachineOfEitherFormIsTakenWithItsOwnMagic) {
  // The rows with 16 come in two kinds. 0x8664, 0x014C and 0x3A64 are taken above in the other
  // form, so here the pairing with the magic is what fails; 0x0166 and 0x0000 appear in no
  // accepted row.
  const struct {
    uint16_t machine;
    bool pe32Plus;
    uint32_t status;
  } cases[] = {
      {0x014C, false, 0}, {0x01C0, false, 0}, {0x01C4, false, 0}, {0x3A64, false, 0},
      {0x0200, true, 0},  {0x8664, true, 0},  {0xAA64, true, 0},
      {0x8664, false, 16}, {0x014C, true, 16}, {0x3A64, true, 16}, {0x0166, false, 16}, {0x0000, true, 16},
  };
  for (const auto& c : cases) {
    const PEFile file = BuildPEFile({.pe32Plus = c.pe32Plus, .machine = c.machine});
    EXPECT_EQ(Hash(file.bytes), c.status) << std::hex << c.machine << (c.pe32Plus ? " PE32+" : " PE32");
  }
}

TEST_F(PEImageHashTest, MalformedHeadersRefuseTheImage) {
  using Damage = void (*)(PEFile&);
  // Each case starts from an image that hashes with 0, so its damage is the reason for the 16. The
  // alignment values break one rule at a time: 0x300 is no power of two but still below the
  // SectionAlignment of 0x1000, while 0x100 is a power of two and below it too, and is refused for
  // being small and different.
  const struct {
    const char* what;
    Damage damage;
  } cases[] = {
      {"another optional-header magic", [](PEFile& f) { f.Put16(f.optional, 0x107); }},
      {"no optional header", [](PEFile& f) { f.Put16(f.fileHeader + 16, 0); }},
      {"new header before offset 64", [](PEFile& f) {
         // The signature is copied along to 0x30. Without it the file would pass for one that is
         // no PE image and be hashed whole with status 0; with it, the position before byte 64 is
         // what gets refused.
         std::memcpy(f.bytes.data() + 0x30, f.bytes.data() + 0x80, 4);
         f.Put32(60, 0x30);
       }},
      {"fewer than 248 header bytes left", [](PEFile& f) {
         // The header starts at 0x80, so 247 bytes are left, one short of 248 but more than the 64
         // that make the file count as an image. The section count is set to 0 so that a cut-off
         // section table is not the reason for the refusal.
         f.bytes.resize(0x80 + 247);
         f.Put16(f.fileHeader + 2, 0);
       }},
      {"no SizeOfHeaders", [](PEFile& f) { f.Put32(f.optional + 60, 0); }},
      {"SizeOfHeaders as large as the file", [](PEFile& f) { f.Put32(f.optional + 60, uint32_t(f.bytes.size())); }},
      {"FileAlignment 0", [](PEFile& f) { f.Put32(f.optional + 36, 0); }},
      {"FileAlignment not a power of two", [](PEFile& f) { f.Put32(f.optional + 36, 0x300); }},
      {"SectionAlignment below FileAlignment", [](PEFile& f) { f.Put32(f.optional + 32, 0x100); }},
      {"a small FileAlignment unlike SectionAlignment", [](PEFile& f) { f.Put32(f.optional + 36, 0x100); }},
      {"a section table past the end", [](PEFile& f) { f.Put16(f.fileHeader + 2, 0xFFFF); }},
      {"raw data inside the section table", [](PEFile& f) { f.Put32(f.section + 20, uint32_t(f.section + 8)); }},
      {"raw data past the end", [](PEFile& f) { f.Put32(f.section + 16, 0x301); }},
      {"raw data that wraps", [](PEFile& f) { f.Put32(f.section + 16, 0xFFFFFF00); }},
  };
  // The last two cases probe the end of the raw data. The fixture appends 0x300 bytes of code, so
  // 0x301 reaches one byte too far. 0xFFFFFF00 plus the section's start passes 2^32, and a sum
  // kept in 32 bits would come out small and seem to fit.
  for (const auto& c : cases) {
    PEFile file = BuildPEFile({});
    c.damage(file);
    EXPECT_EQ(Hash(file.bytes), 16u) << c.what;
  }
}

TEST_F(PEImageHashTest, ACertificateTableMustCloseTheFileAfterEverythingElse) {
  using Damage = void (*)(PEFile&);
  const struct {
    const char* what;
    Damage damage;
  } cases[] = {
      {"short of the end", [](PEFile& f) { f.bytes.push_back(0); }},
      {"past the end", [](PEFile& f) { f.Put32(f.certificateEntry + 4, 0x108); }},
      {"not on a multiple of 4", [](PEFile& f) {
         // The start moves up by 2 and the size drops by 2, so the table still ends with the file
         // and only the alignment is wrong.
         f.Put32(f.certificateEntry, uint32_t(f.certificateTable + 2));
         f.Put32(f.certificateEntry + 4, 0x102);
       }},
      {"inside a section's raw data", [](PEFile& f) {
         // The table starts 8 bytes early and is 8 longer, so it still closes the file on an
         // aligned offset, but its first 8 bytes are now the last raw bytes of the section.
         f.Put32(f.certificateEntry, uint32_t(f.certificateTable - 8));
         f.Put32(f.certificateEntry + 4, 0x104 + 8);
       }},
      {"inside the headers", [](PEFile& f) {
         // The headers now reach 4 bytes into the table. They stay smaller than the file, since
         // the table has 0x104 bytes, so the plain limit on SizeOfHeaders does not refuse them
         // first.
         f.Put32(f.optional + 60, uint32_t(f.certificateTable + 4));
       }},
      {"an offset that wraps with its size", [](PEFile& f) { f.Put32(f.certificateEntry + 4, 0xFFFFFFF0); }},
  };
  // The last case adds 0xFFFFFFF0 to the table's offset, which in 32 bits gives the offset minus
  // 16, a value inside the file. The end has to be worked out without that wrap to be refused.
  for (const auto& c : cases) {
    PEFile file = BuildPEFile({.certificateSize = 0x104});
    c.damage(file);
    EXPECT_EQ(Hash(file.bytes), 16u) << c.what;
  }
}

TEST_F(PEImageHashTest, NullArgumentsAreRefused) {
  const uint8_t byte = 0;
  const uint8_t* digest = nullptr;
  uint32_t length = 0;
  // Null contexts go through the static functions, because the members such as context_->hash can
  // only be reached through a live context.
  EXPECT_EQ(PEImageHash::Hash(nullptr, &byte, 1), 16u);
  EXPECT_EQ(context_->hash(context_, nullptr, 1), 16u);
  EXPECT_EQ(context_->getDigest(context_, 2, &digest, &length), 16u) << "past the count";
  EXPECT_EQ(context_->getDigest(context_, 0, nullptr, &length), 16u);
  EXPECT_EQ(PEImageHash::GetDigest(nullptr, 0, &digest, &length), 16u);
  EXPECT_EQ(context_->getPool(context_), pool_);
  EXPECT_EQ(PEImageHash::GetPool(nullptr), nullptr);
  EXPECT_EQ(PEImageHash::Destroy(nullptr), 16u);
  EXPECT_EQ(PEImageHash::Create(nullptr, pool_), 16u);
  PEImageHash* none = nullptr;
  EXPECT_EQ(PEImageHash::Create(&none, nullptr), 16u);
}

TEST_F(PEImageHashTest, AContextHashesOneFile) {
  ZSDK_SKIP_ON_WINDOWS("Wine's hashes start over once finished, where Windows' take nothing more");
  ASSERT_EQ(Hash(Bytes(100, 'x')), 0u);
  const uint8_t more[8] = {};
  // No fault is set here, yet the status is the 23 of a failing system call.
  EXPECT_EQ(context_->hash(context_, more, sizeof more), 23u) << "finished digests take no more data";
  ExpectDigestsOf(Bytes(100, 'x'), "the first file's digests stay");
}

TEST_F(PEImageHashTest, AFailingSystemHashIsReported) {
  const Bytes text(100, 'x');
  const Bytes image = BuildPEFile({}).bytes;
  for (const char* call : {"BCryptHashData", "BCryptFinishHash"}) {
    for (const Bytes* file : {&text, &image}) {
      // Set before Hash() builds its new context. Creation still has to return 0 there, so the
      // fault is met only while the file is being hashed or its digests are finished.
      Platform::CallFaults::Fail(call, static_cast<uint32_t>(Platform::kStatusUnsuccessful));
      EXPECT_EQ(Hash(*file), 23u) << call << (file == &text ? " of a whole file" : " of an image");
      Platform::CallFaults::Reset();
    }
  }
}

TEST(BCryptHashSetTest, CreationFailsCleanlyAtEveryStep) {
  Z::Nano::Environment* pool = Z::Nano::Environment::Create();
  const uint32_t ids[2] = {BCryptHashSet::kSha1, BCryptHashSet::kSha256};
  BCryptHashSet* set = nullptr;

  // Each allocation from the pool in turn fails: 22, and nothing stays allocated.
  uint64_t skip = 0;
  // `skip` allocations succeed and the next one fails. The loop ends with the first `skip` for
  // which Create never reaches the failing allocation, so its final value is the number of
  // allocations: 1 + 1 + 2 * 2 = 6.
  for (;; ++skip) {
    TestSupport::FailPrivateHeap(Z::ZMem::kNano, skip);
    const uint32_t status = BCryptHashSet::Create(&set, ids, pool);
    // Reset ahead of the break, because in the last round the fault was never used up and would
    // otherwise hit a later allocation.
    Platform::HeapFaults::Reset();
    if (status == 0) break;
    EXPECT_EQ(status, 22u) << skip;
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(pool->Snapshot().liveBlocks, 0u) << skip;
  }
  EXPECT_EQ(skip, 6u) << "the set, its entries, and an object and a digest buffer for each";
  EXPECT_EQ(set->destroy(set), 0u);

  // Each system call in turn fails: 23.
  for (const char* call : {"BCryptOpenAlgorithmProvider", "BCryptGetProperty", "BCryptCreateHash"}) {
    for (uint64_t at = 0; at < 2; ++at) {
      // With `at` 0 the first such call fails; with 1 the first succeeds and the second fails, so
      // Create has more to undo before the block count is back at 0.
      Platform::CallFaults::Fail(call, static_cast<uint32_t>(Platform::kStatusUnsuccessful), at);
      EXPECT_EQ(BCryptHashSet::Create(&set, ids, pool), 23u) << call << " " << at;
      Platform::CallFaults::Reset();
      EXPECT_EQ(pool->Snapshot().liveBlocks, 0u) << call;
    }
  }

  // The known id comes first, so the final block count also covers whatever was set up for it
  // before the 19.
  const uint32_t unknown[2] = {BCryptHashSet::kSha1, 2};
  EXPECT_EQ(BCryptHashSet::Create(&set, unknown, pool), 19u);
  EXPECT_EQ(BCryptHashSet::Create(&set, ids, nullptr), 16u);
  EXPECT_EQ(BCryptHashSet::Create(nullptr, ids, pool), 16u);
  EXPECT_EQ(BCryptHashSet::Destroy(nullptr), 16u);
  EXPECT_EQ(BCryptHashSet::Update(nullptr, nullptr, 0), 16u);
  EXPECT_EQ(BCryptHashSet::Finish(nullptr), 16u);
  EXPECT_EQ(BCryptHashSet::GetPool(nullptr), nullptr);
  EXPECT_EQ(pool->Snapshot().liveBlocks, 0u);
  Z::Nano::Environment::Destroy(pool);
}

TEST(BCryptHashSetTest, GivesBothDigestsOfOneStream) {
  Z::Nano::Environment* pool = Z::Nano::Environment::Create();
  // SHA-256 is named first here, the reverse of the order in the test above, to show that a
  // digest's index follows this array and not the value of the id.
  const uint32_t ids[2] = {BCryptHashSet::kSha256, BCryptHashSet::kSha1};
  BCryptHashSet* set = nullptr;
  ASSERT_EQ(BCryptHashSet::Create(&set, ids, pool), 0u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Split into 1 and 2 bytes; the digests must be those of "abc" in one piece, so state has to
  // carry over between updates.
  EXPECT_EQ(set->update(set, abc, 1), 0u);
  EXPECT_EQ(set->update(set, abc + 1, 2), 0u);
  EXPECT_EQ(set->finish(set), 0u);
  const uint8_t* digest = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(set->getDigest(set, 0, &digest, &length), 0u);
  EXPECT_EQ(Hex(digest, length), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << "in id order";
  ASSERT_EQ(set->getDigest(set, 1, &digest, &length), 0u);
  EXPECT_EQ(Hex(digest, length), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(set->getPool(set), pool);
  EXPECT_EQ(set->destroy(set), 0u);
  EXPECT_EQ(pool->Snapshot().liveBlocks, 0u);
  Z::Nano::Environment::Destroy(pool);
}

}  // namespace
}  // namespace PEImageTests
