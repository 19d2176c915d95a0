// A scan message's round trip through the port client: the emulated driver sends a process-start
// record on the process port, a registered scan callback answers it (result and the record's
// verdict items, as the driver plug-in does), and the driver receives and checks the answer.
// k senders run at once (1, 2, 4, 8), so k of the scan workers are busy; sender i sends on the
// normal scan port i mod 4 (file, registry, image, process), as a driver spreads its families.
// Each reports messages per second and the p50 and p99 of its round trips in microseconds.
//
// Two baselines: the same exchange between two threads over a pair of pipes, each side
// blocking in read, the kernel round trip a user-space allow/deny daemon makes per decision;
// and the same messages answered by the thinnest client of the same platform calls (reads kept
// pending, one completion port, as many workers), which is what the emulated driver itself
// costs: the scan round trip beyond it is the port client's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/PortLibrary.h"
#include "platform/FilterManager.h"
#include "platform/IoCompletion.h"
#include "platform/Synchronization.h"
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

// The senders' loop, on whichever client answers.
void SendScans(benchmark::State& state) {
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

const Z::QB::PortLibrary* gPorts = nullptr;
uint32_t gWorkers = 0;

// The scan service runs only while its benchmark does, so that the bare client below has the
// ports to itself.
void StartScanService(const benchmark::State&) {
  if (gPorts->Init(Z::QB::kServiceScan) != 0 ||
      gPorts->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(&AnswerScan), nullptr) != 0) {
    std::fprintf(stderr, "the scan service did not start\n");
    std::abort();
  }
}
void StopScanService(const benchmark::State&) { gPorts->Uninit(Z::QB::kServiceScan); }

void BM_ScanRoundTrip(benchmark::State& state) { SendScans(state); }
BENCHMARK(BM_ScanRoundTrip)->ThreadRange(1, 8)->UseRealTime()->Setup(StartScanService)->Teardown(StopScanService);

// The thinnest client of the calls the port client makes: 2 W reads with their events on each
// normal scan port, one completion port, W workers that answer each message at once with the
// record's items allowed and post the read again.
class BareClient {
 public:
  void Start(uint32_t workers) {
    port_ = Platform::CreateIoCompletionPort(Platform::kInvalidHandleValue, nullptr, 0, workers - 2);
    for (const char16_t* name : {u"\\SXScanFilePort", u"\\SXScanRegPort", u"\\SXScanImagePort", u"\\SXScanProcessPort"}) {
      Platform::HANDLE connection = nullptr;
      if (Platform::FilterConnectCommunicationPort(name, 0, nullptr, 0, nullptr, &connection) != 0 ||
          Platform::CreateIoCompletionPort(connection, port_, connections_.size() + 1, 0) == nullptr) {
        std::fprintf(stderr, "the bare client did not connect\n");
        std::abort();
      }
      connections_.push_back(connection);
    }
    for (size_t c = 0; c < connections_.size(); ++c) {
      for (uint32_t i = 0; i < 2 * workers; ++i) {
        reads_.push_back(std::make_unique<Read>());
        reads_.back()->connection = connections_[c];
        reads_.back()->Post();
      }
    }
    for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Serve(); });
  }
  void Stop() {
    for (Platform::HANDLE connection : connections_) Platform::CloseHandle(connection);
    for (size_t i = 0; i < threads_.size(); ++i) Platform::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    for (std::thread& thread : threads_) thread.join();
    Platform::CloseHandle(port_);
    connections_.clear();
    threads_.clear();
    reads_.clear();
  }

 private:
  struct Read {
    Read() { overlapped.hEvent = Platform::CreateEventW(nullptr, true, false, nullptr); }
    ~Read() { Platform::CloseHandle(overlapped.hEvent); }
    void Post() {
      Platform::FilterGetMessage(connection, reinterpret_cast<Platform::FILTER_MESSAGE_HEADER*>(area), sizeof area,
                                 &overlapped);
    }
    Platform::OVERLAPPED overlapped{};
    Platform::HANDLE connection = nullptr;
    alignas(8) uint8_t area[131032];
  };

  void Serve() {
    for (;;) {
      uint32_t bytes = 0;
      uintptr_t key = 0;
      Platform::OVERLAPPED* overlapped = nullptr;
      const bool ok = Platform::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, Platform::kInfinite);
      if (key == 0 || overlapped == nullptr) return;
      if (!ok) continue;
      Read& read = *reinterpret_cast<Read*>(reinterpret_cast<uint8_t*>(overlapped) - offsetof(Read, overlapped));
      Answer(read);
      read.Post();
    }
  }
  static void Answer(Read& read) {
    Z::QB::PortMessageInfo message{};
    message.Record = reinterpret_cast<Z::QB::DriverRecord*>(read.area + 16);
    Z::QB::PortReplyInfo reply{};
    AnswerScan(&message, &reply);
    alignas(8) uint8_t answer[1024] = {};
    if (reply.DataSize > sizeof answer - 40) return;
    std::memcpy(answer + 8, read.area + 8, 8);
    const uint32_t words[4] = {208, 1, reply.DataSize + 24, 0};
    std::memcpy(answer + 16, words, sizeof words);
    std::memcpy(answer + 32, &reply.Result, 8);
    std::memcpy(answer + 40, reply.Data, reply.DataSize);
    Platform::FilterReplyMessage(read.connection, reinterpret_cast<Platform::FILTER_REPLY_HEADER*>(answer),
                                 40 + reply.DataSize);
  }

  Platform::HANDLE port_ = nullptr;
  std::vector<Platform::HANDLE> connections_;
  std::vector<std::unique_ptr<Read>> reads_;
  std::vector<std::thread> threads_;
};

BareClient gBare;
void StartBareClient(const benchmark::State&) { gBare.Start(gWorkers); }
void StopBareClient(const benchmark::State&) { gBare.Stop(); }

void BM_EmulatorRoundTrip(benchmark::State& state) { SendScans(state); }
BENCHMARK(BM_EmulatorRoundTrip)->ThreadRange(1, 8)->UseRealTime()->Setup(StartBareClient)->Teardown(StopBareClient);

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

// The port client's control side runs for the whole program, as it does for the kit's session.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  DriverEmulator::Instance().Reset();
  Z::QB::module_init(&gPorts);
  if (gPorts->Init(Z::QB::kServiceControl) != 0) {
    std::fprintf(stderr, "the port client did not start\n");
    return 1;
  }
  uint64_t workers = 0;
  gPorts->GetOption(Z::QB::kLocalNormalWorkers, &workers);
  gWorkers = static_cast<uint32_t>(workers);
  benchmark::AddCustomContext("scan_workers", std::to_string(workers));
  benchmark::RunSpecifiedBenchmarks();
  gPorts->Uninit(Z::QB::kServiceControl);
  for (const std::string& violation : DriverEmulator::Instance().Violations()) {
    std::fprintf(stderr, "driver saw: %s\n", violation.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
