// Property look-up by name in collections of 20, 100 and 1000 properties beside a
// std::unordered_map<std::string, uint32_t> built from the same names, and the binary form of a
// 100-property collection written and read back. Each look-up pass visits every name once in a
// shuffled order; names look like the kit's own ("file.path", "signature.sha256", ...).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/MemoryIDs.h"
#include "values/PropsV1.h"

namespace {

// Dotted names of mixed length, as providers make them.
std::vector<std::string> MakeNames(size_t count) {
  // Six families times twelve words give 72 different names. Index 7 picks family 1 and word 1,
  // "process.size"; index 79 picks the same pair and gets the suffix 79 / 72 = 1, so it becomes
  // "process.size_1". The names therefore stay distinct for any count, which the map and the
  // collection both need to hold the same number of entries.
  static const char* const kFamilies[] = {"file.", "process.", "signature.", "version.", "image.", "pe."};
  static const char* const kWords[] = {"path", "size", "sha256", "issued_to", "product_name", "ntfs_usn",
                                       "company", "trust_level", "pid", "time_created", "attributes", "md5"};
  std::vector<std::string> names;
  for (size_t i = 0; names.size() < count; ++i) {
    std::string name = std::string(kFamilies[i % 6]) + kWords[(i / 6) % 12];
    if (i >= 72) {
      name += '_';
      name += std::to_string(i / 72);
    }
    names.push_back(name);
  }
  return names;
}

// Both containers get the same names with the index as value, so the look-up loops add up the same
// numbers. The collection is reference-counted and released in the destructor.
struct LookupFixture {
  explicit LookupFixture(size_t count) : names(MakeNames(count)) {
    props = Z::Props::PropsV1::Create();
    for (size_t i = 0; i < names.size(); ++i) {
      props->SetUInt32(names[i].c_str(), static_cast<uint32_t>(i));
      baseline.emplace(names[i], static_cast<uint32_t>(i));
    }
    // The names are visited in an order unlike that of insertion, so a look-up gains nothing from
    // following the build order. The fixed seed repeats the same order from run to run.
    order = names;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
  }
  ~LookupFixture() { props->Release(); }

  std::vector<std::string> names;
  std::vector<std::string> order;
  Z::Props::PropsV1* props;
  std::unordered_map<std::string, uint32_t> baseline;
};

// The first call builds all three fixtures, whichever count it asks for, and later calls reuse
// them. A count other than 20 or 100 gets the one of 1000 names, so a new Arg needs a fixture and
// a branch here.
LookupFixture& Lookups(size_t count) {
  static LookupFixture small(20);
  static LookupFixture medium(100);
  static LookupFixture large(1000);
  return count == 20 ? small : count == 100 ? medium : large;
}

// The C-string form, which measures each name first.
void BM_PropsGetUInt32(benchmark::State& state) {
  // Fetched ahead of the loop, so that building the fixtures is not timed.
  LookupFixture& f = Lookups(static_cast<size_t>(state.range(0)));
  const Z::Props::IProps* props = f.props;
  for (auto _ : state) {
    uint64_t sum = 0;
    uint32_t status = 0;
    for (const std::string& name : f.order) sum += props->GetUInt32(name.c_str(), &status, 0);
    // Using the sum keeps the compiler from dropping the look-ups as dead code.
    benchmark::DoNotOptimize(sum);
  }
  // One iteration is a whole pass over the names, so the item rate counts single look-ups and can
  // be compared between the sizes.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.order.size()));
}
BENCHMARK(BM_PropsGetUInt32)->Arg(20)->Arg(100)->Arg(1000);

// The name-and-length form, for callers that know the length.
void BM_PropsGetUInt32Counted(benchmark::State& state) {
  LookupFixture& f = Lookups(static_cast<size_t>(state.range(0)));
  const Z::Props::IProps* props = f.props;
  for (auto _ : state) {
    uint64_t sum = 0;
    uint32_t status = 0;
    for (const std::string& name : f.order) {
      // The length is passed as 16 bits. The longest name made here has 25 characters
      // ("signature.product_name_13"), so the cast loses nothing.
      sum += props->GetUInt32(name.c_str(), static_cast<uint16_t>(name.size()), &status, 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.order.size()));
}
BENCHMARK(BM_PropsGetUInt32Counted)->Arg(20)->Arg(100)->Arg(1000);

void BM_UnorderedMapFind(benchmark::State& state) {
  LookupFixture& f = Lookups(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& name : f.order) {
      auto found = f.baseline.find(name);
      // A missing name would add 0, the same default that the collection's look-ups are given.
      sum += found != f.baseline.end() ? found->second : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.order.size()));
}
BENCHMARK(BM_UnorderedMapFind)->Arg(20)->Arg(100)->Arg(1000);

// A file's worth of properties: texts, numbers, hashes as blobs, a few arrays.
struct BinaryFixture {
  // The index modulo 5 picks the kind of value, so the 100 names split into 20 texts, 20 numbers,
  // 20 blobs, 20 number arrays and 20 text arrays.
  BinaryFixture() {
    props = Z::Props::PropsV1::Create();
    const std::vector<std::string> names = MakeNames(100);
    const uint8_t hash[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint32_t numbers[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Z::Props::View texts[] = {{5, "first"}, {6, "second"}, {5, "third"}};
    for (size_t i = 0; i < names.size(); ++i) {
      const char* name = names[i].c_str();
      switch (i % 5) {
        case 0: props->SetString(name, "C:\\Program Files\\Vendor\\Product\\binary.dll"); break;
        case 1: props->SetUInt64(name, uint64_t{0x123456789} * i); break;
        case 2: props->SetBlob(name, hash, sizeof hash); break;
        case 3: props->SetUInt32Array(name, numbers, 8); break;
        default: props->SetStringArray(name, texts, 3); break;
      }
      props->SetFlag(name, 1);
    }
    uint8_t* data = nullptr;
    props->ToBinary(&ids, &data, &size, false, nullptr, 0);
    // The bytes are copied into a vector so that the buffer can go back at once to the collection
    // that made it, while the read benchmarks keep their input.
    bytes.assign(data, data + size);
    props->FreeBinary(data);
    target = Z::Props::PropsV1::Create();
  }
  ~BinaryFixture() {
    props->Release();
    target->Release();
  }

  // The same dictionary serves the write in the constructor and the later reads, since the binary
  // form is read back through it. It has to live as long as the bytes are used.
  TestSupport::MemoryIDs ids;
  Z::Props::PropsV1* props;
  Z::Props::PropsV1* target;
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
};

// One fixture is shared by the three binary benchmarks, so the target holds whatever the last one
// to run left in it.
BinaryFixture& Binary() {
  static BinaryFixture fixture;
  return fixture;
}

void BM_PropsToBinary100(benchmark::State& state) {
  BinaryFixture& f = Binary();
  for (auto _ : state) {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    f.props->ToBinary(&f.ids, &data, &size, true, nullptr, 0);
    benchmark::DoNotOptimize(data);
    // Freed within the timed loop, so the figure covers both the making and the return of the
    // buffer.
    f.props->FreeBinary(data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
  state.counters["bytes"] = static_cast<double>(f.bytes.size());
}
BENCHMARK(BM_PropsToBinary100);

// Into a collection emptied each time (keep false), as the property cache's first load does.
void BM_PropsFromBinary100(benchmark::State& state) {
  BinaryFixture& f = Binary();
  for (auto _ : state) {
    const uint32_t status = f.target->FromBinary(&f.ids, f.bytes.data(), f.bytes.size(), false);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_PropsFromBinary100);

// Over a collection that already holds every name (keep true): values replaced in place.
void BM_PropsFromBinary100Refresh(benchmark::State& state) {
  BinaryFixture& f = Binary();
  // Loads the target once outside the timing, so that the first timed pass already finds the names
  // in place even when this benchmark runs alone.
  f.target->FromBinary(&f.ids, f.bytes.data(), f.bytes.size(), false);
  for (auto _ : state) {
    const uint32_t status = f.target->FromBinary(&f.ids, f.bytes.data(), f.bytes.size(), true);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_PropsFromBinary100Refresh);

}  // namespace

BENCHMARK_MAIN();
