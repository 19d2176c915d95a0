// One call through a handler list to N handlers, and one raise on the event bus to 1 and 64
// handlers, beside a plain vector of std::function called under a shared lock.
#include <benchmark/benchmark.h>

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sdk/EventCommon.h"
#include "sdk/EventManager.h"
#include "sdk/HandlerLists.h"
#include "sdk/ObjectCallbacks.h"
#include "tests/support/HandlerObjects.h"

namespace {

using ZTest::Caller;
using ZTest::ICall;
using ZTest::NameTable;

// A handler as the tests use it, with no trail and no hook: each call counts itself.
Caller* MakeHandler() { return Caller::Make(nullptr, "", nullptr); }

void BM_ListDispatch(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Z::Callbacks::ObjectCallbacks list("bench_callbacks", false);
  std::vector<Caller*> callers;
  for (int i = 0; i < count; ++i) {
    callers.push_back(MakeHandler());
    list.Register(callers.back());
  }
  for (auto _ : state) {
    list.Dispatch<ICall>(Z::Callbacks::EveryElement{},
                         [](ICall* handler, const Z::Callbacks::ObjectCallbacks::Element&) { handler->Call(); });
  }
  state.SetItemsProcessed(state.iterations() * count);
  list.Clear();
  for (Caller* caller : callers) caller->Release();
}
BENCHMARK(BM_ListDispatch)->Arg(1)->Arg(8)->Arg(64);

// The pattern lists match each element's pattern against the call's name.
void BM_ListDispatchByPattern(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Z::Callbacks::ObjectCallbacks list("bench_callbacks", false);
  std::vector<Caller*> callers;
  for (int i = 0; i < count; ++i) {
    callers.push_back(MakeHandler());
    list.Register(callers.back(), "Z.QB.*Timeout");
  }
  for (auto _ : state) {
    list.Dispatch<ICall>(Z::Callbacks::PatternMatches("Z.QB.FileTimeout"),
                         [](ICall* handler, const Z::Callbacks::ObjectCallbacks::Element&) { handler->Call(); });
  }
  state.SetItemsProcessed(state.iterations() * count);
  list.Clear();
  for (Caller* caller : callers) caller->Release();
}
BENCHMARK(BM_ListDispatchByPattern)->Arg(1)->Arg(8)->Arg(64);

// The baseline: the same calls through std::function under a shared lock.
void BM_VectorOfFunctions(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::shared_mutex mutex;
  std::vector<std::function<uint32_t()>> handlers;
  std::vector<Caller*> callers;
  for (int i = 0; i < count; ++i) {
    callers.push_back(MakeHandler());
    Caller* caller = callers.back();
    handlers.emplace_back([caller] { return caller->Call(); });
  }
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    for (auto& handler : handlers) handler();
  }
  state.SetItemsProcessed(state.iterations() * count);
  for (Caller* caller : callers) caller->Release();
}
BENCHMARK(BM_VectorOfFunctions)->Arg(1)->Arg(8)->Arg(64);

void BM_Raise(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  NameTable* names = NameTable::Make(nullptr);
  Z::Events::Manager* bus = Z::Events::Manager::Make(nullptr);
  names->Add("Z.Events.Manager", bus);
  for (int i = 0; i < count; ++i) {
    Caller* caller = MakeHandler();
    const std::string name = "ticker" + std::to_string(i);
    names->Add(name, caller);
    caller->Release();
    bus->Register(name.c_str(), 8 | 64, "Z.QB.Operation*");
  }
  auto* event = static_cast<Z::Events::EventCommon*>(Z::Events::EventCommon::Create(nullptr));
  event->Set(1700000000, "0123456789ABCDEF", "Z.QB.OperationLog", 64);
  for (auto _ : state) bus->Raise(event);
  state.SetItemsProcessed(state.iterations() * count);
  Z::Callbacks::EventCallbacks().Clear();
  event->Release();
  bus->Release();
  names->Release();
}
BENCHMARK(BM_Raise)->Arg(1)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
