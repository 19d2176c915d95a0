// The kit's positional formatter beside {fmt} on the log messages the kit writes most: three to
// five placeholders of numbers, texts and hexadecimal values, each call making a new string.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "cx/Formatter.h"
#include "cx/String.h"

namespace {

// Times two rounds that render the same five messages, one through the kit and one through {fmt}.
// Each round works the loop counter into at least one argument of every message and returns the
// summed text lengths, which the benchmark loops add up and report as bytes. The two rounds have
// to stay in step: a message or argument changed in one needs the same change in the other, or the
// figures no longer compare equal work.
const void* const kData = reinterpret_cast<const void*>(uintptr_t{0x00007FF612345678});
const char* const kSql = "INSERT INTO props(id, name, value) VALUES(?, ?, ?)";

// One round of the five messages through the kit's formatter.
size_t KitRound(uint32_t i) {
  size_t total = 0;
  {
    // Every message has a block of its own, so its string is destroyed before the next is made and
    // the timing includes freeing each one.
    CX::String s;
    // With i = 1 the two hexadecimal arguments are DEADBEEE and 12345679.
    CX::Str::Format(s, "Applying rules for {1} pData {2} cbsize {3} nOldCRC32 {4:X} nNewCRC32 {5:X}", 4242u + i,
                    kData, uint64_t{65536} + i, 0xDEADBEEFu ^ i, 0x12345678u + i);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    CX::String s;
    // The mask keeps this number within 2067 to 2074, so it has four digits for any i; i = 9 gives
    // 2068.
    CX::Str::Format(s, "Exec error({1}) exterror({2}) msg({3}) sql({4}) db({5})", 19, 2067 + static_cast<int>(i & 7),
                    "UNIQUE constraint failed", kSql, "props.db");
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    CX::String s;
    CX::Str::Format(s, "Failed to set process policies PID {1} ({2} bytes) with error {3}", 1000u + i, 4096u,
                    -1073741823);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    CX::String s;
    CX::Str::Format(s, "UpdateProcessPolicies QuerySetDriverInfo PID : {1} NrConds : {2} cbSize : {3} Error : {4}",
                    1000u + i, uint64_t{17}, uint64_t{9216}, 0);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    CX::String s;
    CX::Str::Format(s, "NtOpenFile path({1}) ntstatus({2:X}) attempt {3}", "\\??\\C:\\Windows\\System32\\ntdll.dll",
                    static_cast<int32_t>(0xC0000034), i & 3);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  return total;
}

// The same round through {fmt}, with the same renderings where {fmt} has them.
size_t FmtRound(uint32_t i) {
  size_t total = 0;
  {
    // Empty braces take the arguments in order, so this order must follow the kit's numbers {1} to
    // {5}.
    std::string s = fmt::format("Applying rules for {} pData {} cbsize {} nOldCRC32 {:08X} nNewCRC32 {:08X}",
                                4242u + i, kData, uint64_t{65536} + i, 0xDEADBEEFu ^ i, 0x12345678u + i);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    std::string s = fmt::format("Exec error({}) exterror({}) msg({}) sql({}) db({})", 19, 2067 + static_cast<int>(i & 7),
                                "UNIQUE constraint failed", kSql, "props.db");
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    std::string s =
        fmt::format("Failed to set process policies PID {} ({} bytes) with error {}", 1000u + i, 4096u, -1073741823);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    std::string s = fmt::format("UpdateProcessPolicies QuerySetDriverInfo PID : {} NrConds : {} cbSize : {} Error : {}",
                                1000u + i, uint64_t{17}, uint64_t{9216}, 0);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  {
    // The cast is unsigned here because {fmt} writes a negative int in hexadecimal with a minus
    // sign: as an int32_t this value would come out as -3FFFFFCC.
    std::string s = fmt::format("NtOpenFile path({}) ntstatus({:08X}) attempt {}", "\\??\\C:\\Windows\\System32\\ntdll.dll",
                                static_cast<uint32_t>(0xC0000034), i & 3);
    total += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  return total;
}

void BM_KitFormatter(benchmark::State& state) {
  uint32_t i = 0;
  size_t bytes = 0;
  // The counter starts at 0 on each run, as in BM_FmtFormat, so both formatters see the same
  // sequence of values.
  for (auto _ : state) bytes += KitRound(i++);
  // One iteration is a whole round, so the factor must equal the number of messages in KitRound.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 5);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_KitFormatter);

void BM_FmtFormat(benchmark::State& state) {
  uint32_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) bytes += FmtRound(i++);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 5);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FmtFormat);

}  // namespace

BENCHMARK_MAIN();
