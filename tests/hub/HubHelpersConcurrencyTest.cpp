// The image helper and the events helper take no lock of their own: workers create images and
// report operations at once over one helper of each, and every call keeps to its own data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/EventsHelper.h"
#include "hub/Operation.h"
#include "tests/hub/ImageHelperFixture.h"
#include "tests/support/MemoryIDGen.h"
#include "tests/support/RecordingEventBus.h"
#include "tests/support/RunTogether.h"

namespace {

using namespace HubTests;

// The PUID check below builds one digit from '0' + t, so it holds for at most ten workers.
constexpr int kThreads = 4;
constexpr int kPerThread = 25;

class ImageHelperConcurrencyTest : public ImageHelperFixture {};

TEST_F(ImageHelperConcurrencyTest, StartsAndLoadsOnSeveralWorkersEachGetTheirOwnImage) {
  // Both vectors get their full size before the workers start, and worker t touches element t
  // alone, so the results need no lock.
  std::vector<std::vector<std::string>> puids(kThreads);
  std::vector<int> loadsWithParent(kThreads, 0);
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      ProcessStartFacts start;
      // Worker 2 uses pids 2200 to 2224. The ranges stay apart while kPerThread is at most 100;
      // overlapping pids could let a load find another worker's process.
      start.pid = static_cast<uint32_t>(2000 + t * 100 + i);
      // The first two PUID bytes hold worker and turn, which makes a PUID traceable: worker 3 on
      // turn 1 starts with "0301".
      start.puid[0] = static_cast<uint8_t>(t);
      start.puid[1] = static_cast<uint8_t>(i);
      const BuiltRecord record = RecordBuilder::ProcessStart(start).Build();
      Z::QB::Operation operation(record.Record(), record.Size());
      Z::IObject* image = nullptr;
      Z::String puid;
      uint64_t startTime = 0;
      // A failed turn is skipped here and shows up later as a short puids[t].
      if (helper_.CreateImage(&operation, &image, true, &puid, &startTime) != 0 || image == nullptr) continue;
      puids[t].push_back(puid.c_str());
      (void)manager_->AddProcess(image, true, static_cast<int64_t>(startTime));
      image->Release();

      ImageLoadFacts load;
      load.pid = start.pid;
      const BuiltRecord loadRecord = RecordBuilder::ImageLoad(load).Build();
      Z::QB::Operation loadOperation(loadRecord.Record(), loadRecord.Size());
      Z::IObject* module = nullptr;
      if (helper_.CreateImage(&loadOperation, &module, false, nullptr, nullptr) != 0 || module == nullptr) continue;
      auto* props = Z::QueryInterface<Z::Props::IProps>(module);
      // The type test comes first because the default passed to GetString is null and the result
      // is dereferenced.
      if (props->IsType(Z::Props::kTypeString, "parent_puid") &&
          std::string(props->GetString("parent_puid", nullptr, nullptr)->Chars()) == puid.c_str()) {
        ++loadsWithParent[t];
      }
      // QueryInterface gave a reference of its own, released apart from the module's.
      props->Release();
      module->Release();
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(puids[t].size(), static_cast<size_t>(kPerThread));
    // Entry 1 is turn 1, because a worker appends in order and the size check above rules out a
    // skipped turn.
    EXPECT_EQ(puids[t][1].substr(0, 4), std::string("0") + char('0' + t) + "01");
    EXPECT_EQ(loadsWithParent[t], kPerThread) << "each load found the process its worker had added";
  }
}

TEST(EventsHelperConcurrencyTest, ReportsOnSeveralWorkersEachRaiseTheirOwnEvent) {
  Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
  auto* ids = TestSupport::MemoryIDGen::Make(nullptr);
  auto* bus = TestSupport::RecordingEventBus::Make(nullptr);
  ASSERT_EQ(objects->AddObject(ids), 0u);
  ASSERT_EQ(objects->AddObject(bus), 0u);
  for (uint64_t id = 1; id <= kThreads; ++id) {
    const std::string rule = "rule" + std::to_string(id);
    // The length 8 keeps both zero bytes of the literal. For id 2 the stored texts are src, cat,
    // rule2, cond and an empty one, each ended by a zero byte.
    ids->Put("Z.QB.OperationManager", id, std::string("src\0cat\0", 8) + rule + '\0' + "cond" + '\0' + '\0');
  }
  Z::QB::EventsHelper helper;
  ASSERT_EQ(helper.Init(objects, "00AB"), 0u);

  TestSupport::RunTogether(kThreads, [&](int t) {
    const uint64_t condition = static_cast<uint64_t>(t) + 1;
    const BuiltRecord record =
        RecordBuilder()
            .Class(2).Id(1).Pre().Process(static_cast<uint32_t>(t)).Actions(1).Trigger(2)
            .Verdict({.action = 1, .result = 2, .resultType = 1, .mode = 2, .condition = condition})
            .Build();
    std::vector<Z::QB::VerdictSlot> slots(1);
    slots[0].ActionID = 1;
    slots[0].DecidingName = "worker" + std::to_string(t);
    for (int i = 0; i < kPerThread; ++i) {
      Z::QB::Operation operation(record.Record(), record.Size());
      EXPECT_EQ(helper.ReportUMEvent(&operation, 1, slots.data(), false, false), 0u);
    }
  });

  const auto events = bus->Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const TestSupport::RaisedEvent& event : events) {
    ASSERT_EQ(event.verdicts.size(), 1u);
    // Dropping the six letters of "worker" leaves the number: "worker2" gives 2 and must come with
    // "rule3", since worker t reports under condition t + 1.
    const std::string worker = event.verdicts[0].filter.substr(6);
    EXPECT_EQ(event.verdicts[0].rule, "rule" + std::to_string(std::stoi(worker) + 1))
        << "the texts of the report's own condition";
    EXPECT_EQ(event.level, 129u);
  }
  // Uninit runs while the services are still registered; the test's own references to them go
  // last.
  EXPECT_EQ(helper.Uninit(), 0u);
  objects->RemoveAll();
  objects->Release();
  ids->Release();
  bus->Release();
}

}  // namespace
