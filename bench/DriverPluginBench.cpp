// A scan message's round trip through the driver plug-in and the operation manager, with no
// handler registered: the emulated driver sends a record on the process port, the plug-in
// checks it and hands it to the manager's filter road, and the driver receives and checks the
// answer with the record's verdict item. Two records: a process start (the manager makes the
// process's image, completes and saves it through stand-ins of the process side, and adds the
// process) and a file operation (the verdict road alone).
//
// The baseline is the raw port-client round trip of the same records: a scan callback that
// only writes an allow into the items and answers, as bench_PortRoundTripBench measures it.
// Beside both, the two callbacks called directly, without the driver's delivery.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/FLTUM.h"
#include "hub/OperationManager.h"
#include "hub/PortLibrary.h"
#include "platform/emu/DriverEmulator.h"
#include "process/Image.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Platform::Emu::DriverEmulator;
using TestSupport::RecordBuilder;

// Learns no process; counts them, so a long run keeps no list.
class CountingProcesses final : public TestSupport::QuietPlugin<CountingProcesses, Z::Process::IInternalManager> {
 public:
  static constexpr const char* kClassId = "Z.Bench.InternalProcesses";
  uint32_t AddProcess(Z::IObject*, bool, int64_t) override {
    added.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  uint32_t RemoveProcess(const char*) override { return 3; }
  uint32_t ResolveParentPuid(Z::IObject*) override { return 0; }
  uint32_t ForEachProcessLocked(bool, bool, bool) override { return 20; }
  uint32_t EvaluateAncestry(bool, Z::IObject*, uint32_t, int64_t, bool, bool) override { return 20; }
  uint32_t RemoveCustomDataOfOwner(const char*) override { return 20; }
  uint32_t GetTreeByPuid(const char*, Z::Props::Tree**) override { return 20; }
  std::atomic<uint64_t> added{0};
};

std::vector<uint8_t> ProcessStart() { return RecordBuilder::ProcessStart().Kind(4).Build().bytes; }
std::vector<uint8_t> FileOperation() {
  return RecordBuilder().Class(1).Id(1).Pre().Process(20).Actions(1).VerdictPerAction().Kind(4).Build().bytes;
}

Z::QB::PortMessageInfo Message(std::vector<uint8_t>& record) {
  Z::QB::PortMessageInfo message{};
  message.Size = sizeof message;
  message.Record = reinterpret_cast<Z::QB::DriverRecord*>(record.data());
  message.RecordSize = static_cast<uint32_t>(record.size());
  return message;
}

bool RoundTrips(benchmark::State& state, const std::vector<uint8_t>& record) {
  DriverEmulator& driver = DriverEmulator::Instance();
  DriverEmulator::Message message;
  message.record = record;
  for (auto _ : state) {
    const DriverEmulator::Answer answer = driver.Send(message);
    if (answer.outcome != DriverEmulator::Outcome::Answered || answer.verdicts.size() != 1) {
      state.SkipWithError("not answered");
      return false;
    }
  }
  state.SetItemsProcessed(state.iterations());
  return true;
}

// The operation manager with stand-ins for what its Start takes, and the plug-in after it, in
// one object manager, started in the SDK's phase order for one run.
class Started {
 public:
  Started() : owner_(Z::ObjectManager::Make(nullptr)) {
    // The image class registers itself from its own file, which this program must link: making
    // one here is what links it.
    if (Z::IObject* image = Z::Image::Image::Create(nullptr)) image->Release();
    Add(TestSupport::StandInSDK::Make(nullptr));
    Add(HubTests::Designators::Make(nullptr));
    auto* processes = TestSupport::ProcessManagerStandIn::Make(nullptr);
    processes->savePropsAnswer = 0;
    Add(processes);
    processes_ = Add(CountingProcesses::Make(nullptr));
    Add(TestSupport::FakeSDKRules::Make(nullptr));
    Add(HubTests::SDKInternal::Make(nullptr));
    Add(HubTests::PathServices::Make(nullptr));
    Add(TestSupport::FakeShortNames::Make(nullptr));
    Add(HubTests::IDs::Make(nullptr));
    Add(Z::Events::Manager::Make(nullptr));
    Add(Z::Util::Time::Make(nullptr));
    Add(Z::SDK::GlobalObjectFactory::Make(nullptr));
    hub_ = Add(Z::QB::OperationManager::Make(nullptr));
    plugin_ = Add(Z::QB::FLTUM::Make(nullptr));
    ok_ = plugin_->PreStart() == 0 && hub_->Start() == 0 && plugin_->Start() == 0 && hub_->PostStart() == 0 &&
          plugin_->PostStart() == 0;
  }
  ~Started() {
    plugin_->PreStop();
    hub_->PreStop();
    plugin_->Stop();
    hub_->Stop();
    plugin_->PostStop();
    Z::Callbacks::ClearNamedLists();
    owner_->RemoveAll();
    for (Z::IObject* object : kept_) object->Release();
    owner_->Release();
  }
  bool Ok() const { return ok_; }
  Z::QB::FLTUM* Plugin() const { return plugin_; }
  // Processes the manager added per round trip: 1 for a process start that took the whole road.
  void CountProcesses(benchmark::State& state) const {
    state.counters["processes_added"] =
        benchmark::Counter(static_cast<double>(processes_->added.load()), benchmark::Counter::kAvgIterations);
  }

 private:
  template <typename T>
  T* Add(T* object) {
    owner_->AddObject(object);
    kept_.push_back(object);
    return object;
  }
  Z::ObjectManager* owner_;
  std::vector<Z::IObject*> kept_;
  Z::QB::OperationManager* hub_ = nullptr;
  Z::QB::FLTUM* plugin_ = nullptr;
  CountingProcesses* processes_ = nullptr;
  bool ok_ = false;
};

void PluginRoundTrip(benchmark::State& state, const std::vector<uint8_t>& record) {
  Started started;
  if (!started.Ok()) {
    state.SkipWithError("the plug-in did not start");
    return;
  }
  RoundTrips(state, record);
  started.CountProcesses(state);
}

void BM_PluginProcessStart(benchmark::State& state) { PluginRoundTrip(state, ProcessStart()); }
BENCHMARK(BM_PluginProcessStart)->UseRealTime();

void BM_PluginFileOperation(benchmark::State& state) { PluginRoundTrip(state, FileOperation()); }
BENCHMARK(BM_PluginFileOperation)->UseRealTime();

// The callback alone, called on this thread as a scan worker would: what the kit adds to a
// round trip, without the emulated driver's delivery.
void PluginCallback(benchmark::State& state, std::vector<uint8_t> record) {
  Started started;
  if (!started.Ok()) {
    state.SkipWithError("the plug-in did not start");
    return;
  }
  Z::QB::PortMessageInfo message = Message(record);
  message.Context = started.Plugin();
  for (auto _ : state) {
    Z::QB::PortReplyInfo reply{};
    Z::QB::FLTUM::ScanObjectCbk(&message, &reply);
    benchmark::DoNotOptimize(reply.DataSize);
  }
  state.SetItemsProcessed(state.iterations());
  started.CountProcesses(state);
}

void BM_PluginCallbackProcessStart(benchmark::State& state) { PluginCallback(state, ProcessStart()); }
BENCHMARK(BM_PluginCallbackProcessStart);

void BM_PluginCallbackFileOperation(benchmark::State& state) { PluginCallback(state, FileOperation()); }
BENCHMARK(BM_PluginCallbackFileOperation);

// ---- baseline ----

void AnswerScan(const Z::QB::PortMessageInfo* message, Z::QB::PortReplyInfo* reply) {
  auto* bytes = reinterpret_cast<uint8_t*>(message->Record);
  const uint32_t offset = Z::QB::LoadField<uint32_t>(bytes + offsetof(Z::QB::DriverRecord, Verdicts));
  reply->Result = 1;
  if (offset == 0) return;
  uint8_t* items = bytes + offset + sizeof(Z::QB::RecordArray);
  const uint32_t count = Z::QB::LoadField<uint32_t>(bytes + offset);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t allow = Z::QB::kVerdictAllow;
    std::memcpy(items + i * sizeof(Z::QB::RecordVerdict) + offsetof(Z::QB::RecordVerdict, VerdictResult), &allow,
                sizeof allow);
  }
  reply->Data = items;
  reply->DataSize = count * static_cast<uint32_t>(sizeof(Z::QB::RecordVerdict));
}

void RawRoundTrip(benchmark::State& state, const std::vector<uint8_t>& record) {
  const Z::QB::PortLibrary* ports = nullptr;
  Z::QB::module_init(&ports);
  if (ports->Init(Z::QB::kServiceControl) != 0 || ports->Init(Z::QB::kServiceScan) != 0 ||
      ports->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(&AnswerScan), nullptr) != 0) {
    state.SkipWithError("the port client did not start");
  } else {
    RoundTrips(state, record);
  }
  ports->RemoveCallback(Z::QB::kCallbackScanObject);
  ports->Uninit(Z::QB::kServiceScan);
  ports->Uninit(Z::QB::kServiceControl);
}

void BM_RawProcessStart(benchmark::State& state) { RawRoundTrip(state, ProcessStart()); }
BENCHMARK(BM_RawProcessStart)->UseRealTime();

void BM_RawFileOperation(benchmark::State& state) { RawRoundTrip(state, FileOperation()); }
BENCHMARK(BM_RawFileOperation)->UseRealTime();

void RawCallback(benchmark::State& state, std::vector<uint8_t> record) {
  const Z::QB::PortMessageInfo message = Message(record);
  for (auto _ : state) {
    Z::QB::PortReplyInfo reply{};
    AnswerScan(&message, &reply);
    benchmark::DoNotOptimize(reply.DataSize);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawCallbackProcessStart(benchmark::State& state) { RawCallback(state, ProcessStart()); }
BENCHMARK(BM_RawCallbackProcessStart);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  DriverEmulator::Instance().Reset();
  benchmark::RunSpecifiedBenchmarks();
  for (const std::string& violation : DriverEmulator::Instance().Violations()) {
    std::fprintf(stderr, "driver saw: %s\n", violation.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
