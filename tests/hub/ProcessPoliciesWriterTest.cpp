// The per-process policy block: how the writer groups and orders condition records, the block's
// heads and sizes, its content key (which the driver recomputes), and the cache road.
#include "hub/ProcessPoliciesWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/ProcessPoliciesBlock.h"
#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/HubRuleProvider.h"
#if !defined(_WIN32)
#  include "platform/emu/DriverControl.h"
#endif

namespace {

using Z::QB::ConditionRecord;
using Z::QB::ProcessPolicies::BlockHeader;
using Z::QB::ProcessPolicies::ClassEntry;
using Z::QB::ProcessPolicies::OperationEntry;
using Z::QB::ProcessPolicies::SetHeader;
using Z::QB::ProcessPolicies::Writer;

// A condition record made by hand; the id tells records apart, the bytecode is filler.
class Record {
 public:
  // The defaults give a pre-operation record of rule type 0 with action bits 1, no handler name
  // and nine bytes of bytecode, so a test spells out only what it varies. Type 1 puts a record in
  // the block's first set and type 2 in its second.
  Record(uint64_t id, int64_t operationClass, int64_t operation, uint32_t type = 1, uint32_t ruleType = 0,
         uint64_t actions = 1, const std::string& handler = "", uint32_t bytecode = 9) {
    const uint64_t size = ConditionRecord::SizeFor(handler.size(), bytecode);
    // Words of 64 bits keep the record aligned for its 8-byte fields. The division rounds up, so a
    // size of 121 would take 16 words, 128 bytes; the zero fill gives every field and padding byte
    // not written below a fixed value, which byte comparisons and content keys depend on.
    storage_.assign((size + 7) / 8, 0);
    auto* r = reinterpret_cast<ConditionRecord*>(storage_.data());
    r->size = static_cast<uint32_t>(size);
    r->operationClass = operationClass;
    r->operation = operation;
    r->operationType = type;
    r->conditionId = id;
    r->ruleType = ruleType;
    r->actions = actions;
    r->bytecodeSize = bytecode;
    r->handlerNameLength = static_cast<uint32_t>(handler.size());
    // The handler name starts at byte 112 and has no terminator; its end is known only from
    // handlerNameLength. An empty name copies nothing.
    std::memcpy(reinterpret_cast<uint8_t*>(r) + 112, handler.data(), handler.size());
    std::memset(r->Bytecode(), 0xA5, bytecode);
  }
  const ConditionRecord* get() const { return reinterpret_cast<const ConditionRecord*>(storage_.data()); }

 private:
  std::vector<uint64_t> storage_;
};

// Copies the value out instead of casting a pointer, because the offset need not be aligned for T.
// There is no bounds check, so offset plus the size of T must stay within the block.
template <typename T>
T At(const std::vector<uint8_t>& block, size_t offset) {
  T value{};
  std::memcpy(&value, block.data() + offset, sizeof value);
  return value;
}

// A writer in its own environment; every block it serialises without a cache comes back as bytes.
class PolicyWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Z::Nano::Environment::Create();
    writer_ = Writer::Create(env_);
    ASSERT_NE(writer_, nullptr);
  }
  // Faults are lifted first so that one left by a test that stopped early cannot reach the
  // cleanup. The writer must go before the count of live blocks, and the environment last, since
  // both the writer and the count need it.
  void TearDown() override {
    Platform::HeapFaults::Reset();
    Writer::Destroy(writer_);
    EXPECT_EQ(env_->Snapshot().liveBlocks, 0u) << "the writer gives every array back";
    Z::Nano::Environment::Destroy(env_);
  }

  // Passing no cache makes the block the caller's, so it is copied into a vector and freed to the
  // environment at once. Every call also checks that Serialize, ContentKey and, off Windows, the
  // driver's own walk agree on the key. The checks are EXPECTs because ASSERT works only in
  // functions returning void.
  std::vector<uint8_t> Block(uint32_t* key = nullptr) {
    void* block = nullptr;
    uint64_t size = 0;
    uint32_t ownKey = 0;
    EXPECT_EQ(writer_->Serialize(nullptr, &ownKey, &block, &size, nullptr), 0u);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    Z::Nano::Free(env_, block);
    if (key != nullptr) *key = ownKey;
    EXPECT_EQ(ownKey, writer_->ContentKey());
#if !defined(_WIN32)
    uint32_t driverKey = 0;
    EXPECT_TRUE(Platform::Emu::PolicyBlockKey(bytes.data(), bytes.size(), &driverKey)) << "the driver's walk";
    EXPECT_EQ(driverKey, ownKey) << "the driver computes the same content key";
#endif
    return bytes;
  }

  // The condition ids of the records in block order, "|" between operations.
  static std::vector<uint64_t> Ids(const std::vector<uint8_t>& block) {
    std::vector<uint64_t> ids;
    // The walk starts after the 40-byte block header and passes the pre set, then the post set.
    // Each count is read before its head is stepped over: 24 bytes for a set, 48 for a class or an
    // operation. A record is passed by its own size field, so a wrong size anywhere shifts every
    // later read.
    size_t at = 40;
    for (int set = 0; set < 2; ++set) {
      const uint32_t classes = At<uint32_t>(block, at + 4);
      at += 24;
      for (uint32_t c = 0; c < classes; ++c) {
        const uint32_t operations = At<uint32_t>(block, at + 16);
        at += 48;
        for (uint32_t o = 0; o < operations; ++o) {
          const uint32_t records = At<uint32_t>(block, at + 16);
          at += 48;
          for (uint32_t r = 0; r < records; ++r) {
            ids.push_back(At<uint64_t>(block, at + 32));
            at += At<uint32_t>(block, at);
          }
        }
      }
    }
    return ids;
  }

  Z::Nano::Environment* env_ = nullptr;
  Writer* writer_ = nullptr;
};

TEST_F(PolicyWriterTest, AnEmptyWriterGivesTheBareHeads) {
  const std::vector<uint8_t> block = Block();
  // With no conditions the block is still 40 bytes of header plus two set heads of 24, which puts
  // the second set at 64. A reader can therefore count on both sets being present.
  ASSERT_EQ(block.size(), 88u);
  EXPECT_EQ(At<uint32_t>(block, 0), 3u);
  EXPECT_EQ(At<uint32_t>(block, 4), 88u);
  EXPECT_EQ(At<uint32_t>(block, 24), 24u);
  EXPECT_EQ(At<uint32_t>(block, 28), 24u);
  EXPECT_EQ(At<uint32_t>(block, 40), 24u);
  EXPECT_EQ(At<uint32_t>(block, 64), 24u);
  for (size_t at : {8, 12, 16, 20, 32, 36, 44, 48, 52, 56, 60, 68, 72, 76, 80, 84}) {
    EXPECT_EQ(At<uint32_t>(block, at), 0u) << at;
  }
}

// Lower values come first: layer decides, then category priority, then rule priority, and full
// ties keep the order of adding. In the last case 4 leads with layer 0, 5 follows with category
// priority -4, 2 with rule priority 2, and 1 and 3 tie at 8.
TEST_F(PolicyWriterTest, RecordsOfOneOperationStandInKeyOrder) {
  struct Added {
    uint64_t id;
    int32_t layer;
    int64_t categoryPriority;
    int64_t rulePriority;
  };
  struct Case {
    std::vector<Added> added;
    std::vector<uint64_t> order;
  };
  const Case cases[] = {
      {{{1, 2, 0, 5}, {2, 1, 9, 9}}, {2, 1}},
      {{{1, 2, 0, 5}, {2, 2, 0, 5}}, {1, 2}},
      {{{1, 0, 0, 0}, {2, 0, -1, 0}}, {2, 1}},
      {{{1, 3, 4, 8}, {2, 3, 4, 2}, {3, 3, 4, 8}, {4, 0, 100, 100}, {5, 3, -4, 9}}, {4, 5, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    // Each case needs an empty writer, otherwise the conditions of the case before would be sorted
    // in with its own.
    Writer::Destroy(writer_);
    writer_ = Writer::Create(env_);
    std::vector<std::unique_ptr<Record>> records;
    for (const Added& a : c.added) {
      // The records are held until the block has been made, so the pointers given to AddCondition
      // stay good for the whole case.
      records.push_back(std::make_unique<Record>(a.id, 2, 1));
      ASSERT_EQ(writer_->AddCondition(records.back()->get(), a.layer, a.categoryPriority, a.rulePriority), 0u);
    }
    EXPECT_EQ(Ids(Block()), c.order);
  }
}

TEST_F(PolicyWriterTest, GroupsByDirectionClassAndOperationWithTheirMasks) {
  // The numbers after the id are class, operation, direction, rule type and actions. Each record
  // has its own action bit, so a bit that ends up in the wrong operation or under the wrong rule
  // type shows at once.
  const Record rule(1, 2, 1, 1, 0, 4);
  const Record filter(2, 2, 2, 1, 1, 8, "flt");
  const Record note(3, 2, 2, 1, 3, 16, "nt");
  const Record otherClass(4, 8, 4, 1, 4, 32, "af");
  const Record post(5, 2, 1, 2, 2, 64, "n");
  for (const Record* r : {&rule, &filter, &note, &otherClass, &post}) {
    ASSERT_EQ(writer_->AddCondition(r->get(), 3, 0, 0), 0u);
  }
  const std::vector<uint8_t> block = Block();
  EXPECT_EQ(Ids(block), (std::vector<uint64_t>{1, 2, 3, 4, 5})) << "classes and operations in first-come order";
  const uint64_t records = rule.get()->size + filter.get()->size + note.get()->size + otherClass.get()->size;
  // One set head, two class heads (2 and 8) and three operation heads (1 and 2 under class 2, 4
  // under class 8) come to 24 + 96 + 144 = 264 bytes before the records. The post set has one of
  // each head, 120 bytes.
  const uint64_t pre = 24 + 2 * 48 + 3 * 48 + records;
  const uint64_t postSize = 24 + 48 + 48 + post.get()->size;
  EXPECT_EQ(At<uint32_t>(block, 4), 40 + pre + postSize);
  EXPECT_EQ(At<uint32_t>(block, 24), pre);
  EXPECT_EQ(At<uint32_t>(block, 28), postSize);
  EXPECT_EQ(At<uint32_t>(block, 32), 4u);
  EXPECT_EQ(At<uint32_t>(block, 36), 1u);

  const SetHeader set = At<SetHeader>(block, 40);
  EXPECT_EQ(set.classCount, 2u);
  EXPECT_EQ(set.conditionCount, 4u);
  // Class and operation numbers are bits here and the masks are their union: classes 2 and 8 give
  // 10. In the class entry, operation 1 holds the rule, hence mask 1, and operation 2 holds both
  // the filter and the notification, hence 2 in each of those masks.
  EXPECT_EQ(set.classMask, 2u | 8u);
  const ClassEntry first = At<ClassEntry>(block, 64);
  EXPECT_EQ(first.operationClass, 2);
  EXPECT_EQ(first.operationCount, 2u);
  EXPECT_EQ(first.conditionCount, 3u);
  EXPECT_EQ(first.ruleMask, 1u);
  EXPECT_EQ(first.filterMask, 2u);
  EXPECT_EQ(first.notificationMask, 2u);
  const OperationEntry one = At<OperationEntry>(block, 64 + 48);
  EXPECT_EQ(one.operation, 1);
  EXPECT_EQ(one.size, 48 + rule.get()->size);
  EXPECT_EQ(one.ruleActions, 4u);
  EXPECT_EQ(one.filterActions, 0u);
  // An entry's size covers its own head and all that is nested in it, so adding it to the entry's
  // offset leads to the next sibling. The same holds for classes below.
  const OperationEntry two = At<OperationEntry>(block, 64 + 48 + one.size);
  EXPECT_EQ(two.operation, 2);
  EXPECT_EQ(two.conditionCount, 2u);
  EXPECT_EQ(two.filterActions, 8u);
  EXPECT_EQ(two.notificationActions, 16u);
  EXPECT_EQ(first.size, 48 + one.size + two.size);
  const ClassEntry second = At<ClassEntry>(block, 64 + first.size);
  EXPECT_EQ(second.filterMask, 4u) << "asyncfilter counts as filter";
  // Offset 160 is the first record: the class entry at 64, then 48 bytes of class head and 48 of
  // operation head.
  EXPECT_EQ(std::memcmp(block.data() + 64 + 96, rule.get(), rule.get()->size), 0) << "records copied whole";
}

// An unknown direction is logged and skipped, yet AddCondition returns 0, so one bad condition
// does not stop a caller that adds a whole list.
TEST_F(PolicyWriterTest, AConditionOfNeitherDirectionIsLeftOut) {
  const Record bad(1, 2, 1, 3);
  const Record good(2, 2, 1, 1);
  ZTest::LogCapture log;
  EXPECT_EQ(writer_->AddCondition(bad.get(), 0, 0, 0), 0u);
  EXPECT_EQ(writer_->AddCondition(good.get(), 0, 0, 0), 0u);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Invalid operation type 3"});
  EXPECT_EQ(Ids(Block()), std::vector<uint64_t>{2});
}

// A class or operation entry is of use only with its nested array. The first half fails the array
// of operations in a new class, the second the array of conditions for a new operation in an
// existing class; both return 22 and must leave the block as it was.
TEST_F(PolicyWriterTest, AnEntryWhoseArrayCannotBeMadeIsNotLeftInTheBlock) {
  const Record first(1, 2, 1);
  const Record second(2, 2, 4);
  const void* heap = Z::ZMem::Heap(Z::ZMem::kNano).heap;
  // Only the nested arrays' objects have this size; the arrays' element blocks do not.
  const size_t arrayObject = sizeof(Writer::Operations) + 8;
  // One size in the filter has to match both kinds of array object; if the two types ever
  // differed, one half of the test would inject no fault.
  static_assert(sizeof(Writer::Operations) == sizeof(Writer::Conditions));
  Platform::HeapFaults::FailAllocationsWhen(
      [heap, arrayObject](Platform::HANDLE h, size_t bytes) { return h == heap && bytes == arrayObject; });
  {
    ZTest::LogCapture log;
    EXPECT_EQ(writer_->AddCondition(first.get(), 0, 0, 0), 22u);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"Failed to create operation info vector"});
  }
  EXPECT_EQ(Block().size(), 88u) << "no class entry without its operations";
  Platform::HeapFaults::Reset();
  // Adding the same record again after the failure has to succeed, which shows that no half-made
  // class entry is in the way. It also supplies the existing class needed by the second half.
  ASSERT_EQ(writer_->AddCondition(first.get(), 0, 0, 0), 0u);
  Platform::HeapFaults::FailAllocationsWhen(
      [heap, arrayObject](Platform::HANDLE h, size_t bytes) { return h == heap && bytes == arrayObject; });
  {
    ZTest::LogCapture log;
    EXPECT_EQ(writer_->AddCondition(second.get(), 0, 0, 0), 22u);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"Failed to create condition info vector"});
  }
  Platform::HeapFaults::Reset();
  const std::vector<uint8_t> block = Block();
  // The 96 bytes are one class head and one operation head; operation 4 adds nothing, not even an
  // empty head.
  EXPECT_EQ(block.size(), 88u + 96u + first.get()->size) << "the class keeps its one complete operation";
  EXPECT_EQ(Ids(block), std::vector<uint64_t>{1});
}

TEST_F(PolicyWriterTest, TheContentKeyFollowsTheRecords) {
  const Record a(1, 2, 1);
  const Record b(2, 2, 1);
  ASSERT_EQ(writer_->AddCondition(a.get(), 0, 0, 0), 0u);
  uint32_t one = 0;
  Block(&one);
  ASSERT_EQ(writer_->AddCondition(b.get(), 0, 0, 0), 0u);
  uint32_t two = 0;
  Block(&two);
  EXPECT_NE(one, two);

  // A second writer given the same records in the same order must reach the same key, so the key
  // depends on content and not on the writer or its addresses.
  Writer* same = Writer::Create(env_);
  ASSERT_EQ(same->AddCondition(a.get(), 0, 0, 0), 0u);
  ASSERT_EQ(same->AddCondition(b.get(), 0, 0, 0), 0u);
  EXPECT_EQ(same->ContentKey(), two) << "equal content, equal key";
  Writer::Destroy(same);
}

// Two writers with equal content must share one block, found by content key. The first Serialize
// builds and stores it, the second returns the same pointer, and each takes a hold that its caller
// gives back through Release with the key.
TEST(ProcessPoliciesWriter, SerialisingTheSameContentTwiceTakesTheCachedBlock) {
  TestSupport::HubRuleProvider hub;
  Z::QB::RuleProvider* cache = hub.Provider();
  const Record a(1, 2, 1);
  void* blocks[2] = {};
  uint32_t keys[2] = {};
  bool fromCache[2] = {};
  for (int i = 0; i < 2; ++i) {
    Writer* writer = Writer::Create(cache->Environment());
    ASSERT_EQ(writer->AddCondition(a.get(), 0, 0, 0), 0u);
    uint64_t size = 0;
    ASSERT_EQ(writer->Serialize(cache, &keys[i], &blocks[i], &size, &fromCache[i]), 0u);
    EXPECT_EQ(size, writer->Total());
    // The writer is gone before the block is used again, so a cached block must not depend on the
    // writer that built it.
    Writer::Destroy(writer);
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_FALSE(fromCache[0]);
  EXPECT_TRUE(fromCache[1]);
  EXPECT_EQ(cache->CachedBuffers(), 1u);
  EXPECT_EQ(cache->Release(keys[0]), 0u);
  EXPECT_EQ(cache->Release(keys[1]), 0u);
  EXPECT_EQ(cache->CachedBuffers(), 1u) << "the cache's own hold stays";

  // Without a key nothing is cached: the block is the caller's.
  Writer* writer = Writer::Create(cache->Environment());
  void* block = nullptr;
  uint64_t size = 0;
  bool cached = true;
  ASSERT_EQ(writer->Serialize(cache, nullptr, &block, &size, &cached), 0u);
  EXPECT_FALSE(cached);
  EXPECT_EQ(size, 88u);
  // This block never entered the cache, so it is freed directly and not through Release, which
  // needs a key.
  cache->Free(block);
  Writer::Destroy(writer);
  EXPECT_EQ(cache->CachedBuffers(), 1u);
}

}  // namespace
