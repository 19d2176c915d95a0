// A scan message's round trip through the port client: the emulated driver sends a process-start
// record on the process port, a registered scan callback answers it (result and the record's
// verdict items, as the driver plug-in does), and the driver receives and checks the answer.
// k senders run at once (1, 2, 4, 8), so k of the scan workers are busy; sender i sends on the
// normal scan port i mod 4 (file, registry, image, process), as a driver spreads its families.
// Each reports messages per second and the p50 and p99 of its round trips in microseconds.
//
// The baseline is the same exchange between two threads over a pair of pipes, each side
// blocking in read: the kernel round trip a user-space allow/deny daemon makes per decision.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/PortLibrary.h"
#include "platform/emu/DriverEmulator.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Platform::Emu::DriverEmulator;

// Answers as the driver plug-in does: the verdicts go back in the record's own items.
void AnswerScan(const Z::QB::PortMessageInfo* message, Z::QB::PortReplyInfo* reply) {
  const auto* bytes = reinterpret_cast<uint8_t*>(message->Record);
  const uint32_t offset = Z::QB::LoadField<uint32_t>(bytes + 144);
  reply->Result = 1;
  if (offset == 0) return;
  auto* items = const_cast<uint8_t*>(bytes) + offset + 8;
  const uint32_t count = Z::QB::LoadField<uint32_t>(bytes + offset);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t allow = Z::QB::kVerdictAllow;
    std::memcpy(items + i * 48 + 24, &allow, 4);
  }
  reply->Data = items;
  reply->DataSize = count * 48;
}

void ReportLatencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ScanRoundTrip(benchmark::State& state) {
  const uint32_t kind = 1 + static_cast<uint32_t>(state.thread_index()) % 4;
  const TestSupport::BuiltRecord record = TestSupport::RecordBuilder::ProcessStart().Kind(kind).Build();
  DriverEmulator& driver = DriverEmulator::Instance();
  DriverEmulator::Message message;
  message.record = record.bytes;
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    const DriverEmulator::Answer answer = driver.Send(message);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer.outcome != DriverEmulator::Outcome::Answered || answer.verdicts.size() != 1) {
      state.SkipWithError("not answered");
      break;
    }
  }
  ReportLatencies(state, micros);
}
BENCHMARK(BM_ScanRoundTrip)->ThreadRange(1, 8)->UseRealTime();

// One daemon thread per sender, each pair on its own two pipes.
class PipePair {
 public:
  PipePair() {
    if (pipe(request_) != 0 || pipe(response_) != 0) std::abort();
    daemon_ = std::thread([this] {
      uint8_t event[256];
      for (;;) {
        if (read(request_[0], event, sizeof event) <= 0 || event[0] == 0xFF) return;
        const uint8_t verdict = 1;
        if (write(response_[1], &verdict, 1) != 1) return;
      }
    });
  }
  ~PipePair() {
    const uint8_t stop[256] = {0xFF};
    (void)!write(request_[1], stop, sizeof stop);
    daemon_.join();
    for (int fd : {request_[0], request_[1], response_[0], response_[1]}) close(fd);
  }
  bool RoundTrip(const uint8_t* event, size_t size) {
    uint8_t verdict = 0;
    return write(request_[1], event, size) == static_cast<ssize_t>(size) && read(response_[0], &verdict, 1) == 1;
  }

 private:
  int request_[2];
  int response_[2];
  std::thread daemon_;
};

void BM_PipeDaemonRoundTrip(benchmark::State& state) {
  PipePair pair;
  uint8_t event[256] = {1};
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pair.RoundTrip(event, sizeof event)) {
      state.SkipWithError("pipe failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportLatencies(state, micros);
}
BENCHMARK(BM_PipeDaemonRoundTrip)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

// The port client runs for the whole program, as it does for the kit's whole session.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  DriverEmulator::Instance().Reset();
  const Z::QB::PortLibrary* ports = nullptr;
  Z::QB::module_init(&ports);
  if (ports->Init(Z::QB::kServiceControl) != 0 || ports->Init(Z::QB::kServiceScan) != 0 ||
      ports->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(&AnswerScan), nullptr) != 0) {
    std::fprintf(stderr, "the port client did not start\n");
    return 1;
  }
  uint64_t workers = 0;
  ports->GetOption(Z::QB::kLocalNormalWorkers, &workers);
  benchmark::AddCustomContext("scan_workers", std::to_string(workers));
  benchmark::RunSpecifiedBenchmarks();
  ports->Uninit(Z::QB::kServiceScan);
  ports->Uninit(Z::QB::kServiceControl);
  for (const std::string& violation : DriverEmulator::Instance().Violations()) {
    std::fprintf(stderr, "driver saw: %s\n", violation.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
