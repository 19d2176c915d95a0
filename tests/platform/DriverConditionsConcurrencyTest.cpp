// The emulated driver's conditions while the kit changes them: senders match operations on
// several threads at once while blocks, images and process starts and stops arrive, and each
// match sees one whole state or the next, never half of one.
#include "platform/emu/DriverConditions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/emu/DriverEmulator.h"
#include "tests/support/DriverPolicies.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Platform::Emu::DriverConditions;
using TestSupport::ConditionLayout;

// Four senders match without pause while this thread makes 300 rounds of changes. A match that
// caught a change halfway would give an id list outside the permitted set and be counted as torn.
TEST(DriverConditionsConcurrency, MatchesSeeWholeStatesWhileTheKitChangesThem) {
  Platform::Emu::DriverEmulator::Instance().Reset();
  TestSupport::Expressions expressions;
  // The conditions differ just in id and layer. Their operation and expression all fit the record,
  // whose value is 5, so an id missing from a match means its block or image was not in force.
  const auto layout = [&](uint64_t id, uint32_t layer) {
    return ConditionLayout{.operationClass = 1, .operation = 2, .actions = 2, .verdict = 2, .id = id, .layer = layer,
                         .bytecode = expressions.Bytecode("oprval(0) == 5")};
  };
  const TestSupport::PolicyBlockBytes first = TestSupport::PolicyBlock({layout(1, 0), layout(2, 3)});
  const TestSupport::PolicyBlockBytes second = TestSupport::PolicyBlock({layout(3, 3)});
  const std::vector<uint8_t> image =
      TestSupport::PersistentImage({{expressions.Bytecode("true"), {layout(4, 1), layout(5, 1)}}});
  const TestSupport::BuiltRecord record =
      TestSupport::RecordBuilder().Class(1).Id(2).Pre().Process(1000).Actions(2).Value(TestSupport::TypedValue::UInt32(5)).Build();
  DriverConditions& conditions = DriverConditions::Instance();

  // Every list a match may give: a block's own (or none) around the image's (or none).
  const std::set<std::vector<uint64_t>> whole = {{},        {1, 2},       {3},          {4, 5},
                                                 {1, 4, 5, 2}, {4, 5, 3}};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> matched{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      Platform::Emu::OperationFacts facts;
      facts.pid = 1000;
      facts.phase = 1;
      facts.operationClass = 1;
      facts.operation = 2;
      facts.actions = 2;
      facts.record = record.bytes.data();
      facts.recordSize = record.bytes.size();
      while (!done.load()) {
        Platform::Emu::MatchedConditions out;
        conditions.Match(facts, out);
        std::vector<uint64_t> ids;
        for (const auto* c : out.list) ids.push_back(c->id);
        // Ids follow the layers: block {1, 2} has layers 0 and 3 and the image's 4 and 5 lie on
        // layer 1, which gives {1, 4, 5, 2}. A list such as {1, 4, 5} would be half a block.
        if (whole.count(ids) == 0) torn.fetch_add(1);
        matched.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    // Even rounds pass the block's key and odd rounds 0, with the same bytes.
    conditions.BlockAccepted(1000, round % 2 == 0 ? first.key : 0, first.bytes.data(), first.bytes.size());
    conditions.ImageAccepted(image.data(), image.size());
    conditions.BlockAccepted(1000, second.key, second.bytes.data(), second.bytes.size());
    conditions.ProcessStarted(1000, record.bytes);
    // A null image takes the persistent conditions away, which brings the lists without 4 and 5
    // back into play.
    conditions.ImageAccepted(nullptr, 0);
    conditions.ProcessStopped(1000);
  }
  while (matched.load() < 1000) std::this_thread::yield();
  // The wait above keeps the test from passing on a handful of matches when the rounds finish
  // before the senders have got going.
  done.store(true);
  // The senders use this function's locals by reference, so they must end before the counters are
  // judged and the locals go.
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_TRUE(Platform::Emu::DriverEmulator::Instance().Violations().empty());
  Platform::Emu::DriverEmulator::Instance().Reset();
}

}  // namespace
