// One walk of the hub's global filter-handler list with 8 handlers registered through the
// operation manager, on one thread and on four at once, beside a std::vector of the same
// handlers and patterns walked under a std::shared_mutex held for the calls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cx/UTF8Wildcard.h"
#include "hub/IFilterHandler.h"
#include "hub/OperationManager.h"
#include "sdk/HandlerLists.h"
#include "tests/support/HandlerObjects.h"

namespace {

using ZTest::Caller;

constexpr int kHandlers = 8;
constexpr const char* kName = "file.write";
constexpr const char* kPatterns[] = {"file.*", "*.write", "FILE.WRITE", "f*e.w*e"};

uint32_t CallFilter(Z::QB::IFilterHandler* handler, const char* pattern) {
  uint32_t result = 0;
  uint32_t state = 0;
  uint64_t flags = 0;
  return handler->OnFilter(pattern, kName, nullptr, true, 0, false, 7, 1, 2, &result, &state, &flags);
}

// The hub in a name table with its handlers registered, shared by every thread of a run.
struct Registered {
  Registered() : names(ZTest::NameTable::Make(nullptr)), hub(Z::QB::OperationManager::Make(nullptr)) {
    names->Add(Z::QB::OperationManager::kClassId, hub);
    for (int i = 0; i < kHandlers; ++i) {
      Caller* caller = Caller::Make(nullptr, "", nullptr);
      const std::string name = "handler" + std::to_string(i);
      names->Add(name, caller);
      const char* pattern = kPatterns[i % 4];
      hub->RegisterFilterHandler(name.c_str(), pattern);
      baseline.push_back({caller, pattern});
      caller->Release();
    }
  }
  struct Entry {
    Z::QB::IFilterHandler* handler;
    std::string pattern;
  };
  ZTest::NameTable* names;
  Z::QB::OperationManager* hub;
  std::shared_mutex mutex;
  std::vector<Entry> baseline;
};

Registered& Shared() {
  static Registered* registered = new Registered;  // lives to the end of the program
  return *registered;
}

void BM_HubFilterWalk(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    Z::Callbacks::GlobalFilterCallbacks().Dispatch<Z::QB::IFilterHandler>(
        Z::Callbacks::PatternMatches(kName),
        [](Z::QB::IFilterHandler* handler, const Z::Callbacks::ObjectCallbacks::Element& element) {
          benchmark::DoNotOptimize(CallFilter(handler, element.pattern));
        });
  }
  state.SetItemsProcessed(state.iterations() * kHandlers);
}
BENCHMARK(BM_HubFilterWalk)->Threads(1)->Threads(4)->UseRealTime();

void BM_SharedMutexVectorWalk(benchmark::State& state) {
  Registered& registered = Shared();
  const char* end = kName + std::strlen(kName);
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> lock(registered.mutex);
    for (const Registered::Entry& entry : registered.baseline) {
      const char* pattern = entry.pattern.c_str();
      if (!Z::Str::UTF8WildcardMatch(kName, end, pattern, pattern + entry.pattern.size(), true)) continue;
      benchmark::DoNotOptimize(CallFilter(entry.handler, pattern));
    }
  }
  state.SetItemsProcessed(state.iterations() * kHandlers);
}
BENCHMARK(BM_SharedMutexVectorWalk)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
