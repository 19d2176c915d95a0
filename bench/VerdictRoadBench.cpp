// A rule-matched file operation decided end to end: the emulated driver reports it (builds the
// record, runs the acting process's conditions on the kit's machine and lists the one that
// matches), the driver plug-in hands it to the operation manager, which takes the rule
// condition's deny, and the driver receives and checks the answer. k senders (1, 2, 4, 8)
// report at once, as the driver's threads do; each reports messages per second and the p50 and
// p99 of its decisions in microseconds.
//
// The baseline is the raw port-client round trip of the same record, as the driver built it: a
// scan callback that writes an allow into the items and answers, with the record sent as it
// stands. Beside them, the two halves alone: the driver's side (record, conditions, delivery)
// answered by the raw callback, and the kit's callback called on this thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "hub/DriverConditionMachine.h"
#include "hub/DriverRecord.h"
#include "hub/FLTUM.h"
#include "hub/OperationManager.h"
#include "hub/PortLibrary.h"
#include "platform/emu/DriverOperation.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/support/DriverPolicies.h"

namespace {

using Clock = std::chrono::steady_clock;
using Platform::Emu::DriverEmulator;
using Platform::Emu::DriverOperation;
using Platform::Emu::OperationValue;

constexpr uint32_t kWriter = 20;

// The operation manager and the driver plug-in after it, with stand-ins for what the manager's
// Start takes, started in the SDK's phase order for the whole program.
class Kit {
 public:
  Kit() : owner_(Z::ObjectManager::Make(nullptr)) {
    Add(TestSupport::StandInSDK::Make(nullptr));
    Add(HubTests::Designators::Make(nullptr));
    Add(TestSupport::ProcessManagerStandIn::Make(nullptr));
    Add(HubTests::InternalProcesses::Make(nullptr));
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
  ~Kit() {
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
  bool ok_ = false;
};

const Z::QB::PortLibrary* gPorts = nullptr;
Kit* gKit = nullptr;
std::vector<uint8_t> gRecord;  // the write's record as the driver builds it

// A write into a folder the writer's rule guards.
DriverOperation Write() {
  DriverOperation write;
  write.operationClass = 1;
  write.operation = 2;
  write.pid = kWriter;
  write.thread = kWriter + 4;
  write.actions = 2;
  write.Value(0, OperationValue::WString(u"C:\\Users\\ann\\Secret\\plan.txt"));
  write.Value(1, OperationValue::UInt32(4096));
  return write;
}

// Answers as the driver plug-in does, with an allow in the record's own items.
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

// Keeps the record it answers, for the baseline to send as it stands.
void KeepRecord(const Z::QB::PortMessageInfo* message, Z::QB::PortReplyInfo* reply) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message->Record);
  gRecord.assign(bytes, bytes + message->RecordSize);
  AnswerScan(message, reply);
}

// The scan callback in place of the one set.
void Use(void (*callback)(const Z::QB::PortMessageInfo*, Z::QB::PortReplyInfo*), void* context) {
  gPorts->RemoveCallback(Z::QB::kCallbackScanObject);
  gPorts->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(callback), context);
}
void UseKit() { Use(&Z::QB::FLTUM::ScanObjectCbk, gKit->Plugin()); }
void UseRawCallback() { Use(&AnswerScan, nullptr); }

void ReportLatencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each sender's round trips, timed one by one; `expectDeny` is what its answer must say.
template <typename RoundTrip>
void Senders(benchmark::State& state, RoundTrip roundTrip, void (*callback)()) {
  if (state.thread_index() == 0) callback();
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = roundTrip();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("not answered as expected");
      break;
    }
  }
  ReportLatencies(state, micros);
}

void BM_DecidedEndToEnd(benchmark::State& state) {
  const DriverOperation write = Write();
  Senders(
      state,
      [&] {
        const Platform::Emu::OperationReport report = DriverEmulator::Instance().Report(write);
        return report.Denied() && report.conditions.size() == 1;
      },
      &UseKit);
}
BENCHMARK(BM_DecidedEndToEnd)->ThreadRange(1, 8)->UseRealTime();

void BM_RawRoundTripOfTheRecord(benchmark::State& state) {
  DriverEmulator::Message message;
  message.record = gRecord;
  Senders(
      state,
      [&] {
        const DriverEmulator::Answer answer = DriverEmulator::Instance().Send(message);
        return answer.outcome == DriverEmulator::Outcome::Answered && answer.verdicts.size() == 1;
      },
      &UseRawCallback);
}
BENCHMARK(BM_RawRoundTripOfTheRecord)->ThreadRange(1, 8)->UseRealTime();

// The driver's half: the record built and the conditions run, answered by the raw callback.
void BM_DriverSideOnly(benchmark::State& state) {
  const DriverOperation write = Write();
  Senders(
      state,
      [&] {
        const Platform::Emu::OperationReport report = DriverEmulator::Instance().Report(write);
        return report.Answered() && report.conditions.size() == 1;
      },
      &UseRawCallback);
}
BENCHMARK(BM_DriverSideOnly)->ThreadRange(1, 8)->UseRealTime();

// The kit's half: the plug-in's callback on this thread, as a scan worker calls it.
void BM_KitCallbackOnly(benchmark::State& state) {
  std::vector<uint8_t> record = gRecord;
  Z::QB::PortMessageInfo message{};
  message.Size = sizeof message;
  message.Record = reinterpret_cast<Z::QB::DriverRecord*>(record.data());
  message.RecordSize = static_cast<uint32_t>(record.size());
  message.Context = gKit->Plugin();
  for (auto _ : state) {
    Z::QB::PortReplyInfo reply{};
    Z::QB::FLTUM::ScanObjectCbk(&message, &reply);
    benchmark::DoNotOptimize(reply.DataSize);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KitCallbackOnly);

}  // namespace

// The kit, its driver link and the writer's block live for the whole program, as they do for
// a session.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Z::QB::InstallDriverConditionMachine();
  DriverEmulator& driver = DriverEmulator::Instance();
  driver.Reset();
  Z::QB::module_init(&gPorts);
  Kit kit;
  gKit = &kit;
  TestSupport::Expressions expressions;
  const TestSupport::PolicyBlockBytes block = TestSupport::PolicyBlock(
      {TestSupport::ConditionLayout{.operationClass = 1, .operation = 2, .actions = 2, .verdict = 2, .id = 77,
                                  .bytecode = expressions.Bytecode("oprval(0) ### L\"**\\\\secret\\\\**\"")}});
  if (!kit.Ok() || TestSupport::SendBlock(gPorts, kWriter, block) != 0) {
    std::fprintf(stderr, "the kit did not start\n");
    return 1;
  }
  Use(&KeepRecord, nullptr);
  const Platform::Emu::OperationReport first = driver.Report(Write());
  if (!first.Answered() || first.conditions.size() != 1 || gRecord.empty()) {
    std::fprintf(stderr, "the driver did not match the writer's condition (%zu listed, %zu bytes)\n",
                 first.conditions.size(), gRecord.size());
    return 1;
  }
  uint64_t workers = 0;
  gPorts->GetOption(Z::QB::kLocalNormalWorkers, &workers);
  benchmark::AddCustomContext("scan_workers", std::to_string(workers));
  benchmark::RunSpecifiedBenchmarks();
  for (const std::string& violation : driver.Violations()) std::fprintf(stderr, "driver saw: %s\n", violation.c_str());
  gKit = nullptr;
  benchmark::Shutdown();
  return 0;
}
