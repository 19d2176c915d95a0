// One call through a handler list to N handlers, and one raise on the event bus to 1 and 64
// handlers, beside a plain vector of std::function called under a shared lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sdk/EventCommon.h"
#include "sdk/EventManager.h"
#include "sdk/HandlerLists.h"
#include "sdk/IEventHandler.h"
#include "sdk/IObjectManager.h"
#include "sdk/Object.h"
#include "sdk/ObjectCallbacks.h"

namespace {

std::atomic<uint64_t> gCalls{0};

class ITick : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Bench.ITick";
  const char* GetInterfaceId() const override { return kInterfaceId; }
  virtual uint32_t Tick() = 0;
};

// Counts its calls; offers a list interface and the bus's handler interface.
class Ticker final : public Z::Object<Ticker, ITick, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Z.Bench.Ticker";
  uint32_t Tick() override {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  uint32_t OnEvent(Z::IObject*) override { return Tick(); }
};

// Resolves handler names for the bus; nothing else.
class Names final : public Z::Object<Names, Z::IObjectManager> {
 public:
  static constexpr const char* kClassId = "Z.Bench.Names";
  ~Names() override {
    for (auto& entry : objects_) entry.second->Release();
  }
  void Add(const std::string& name, Z::IObject* object) {
    object->AddRef();
    object->SetOwner(this);
    objects_.emplace(name, object);
  }
  Z::IObject* GetObject(const char* name) override {
    auto found = objects_.find(name);
    if (found == objects_.end()) return nullptr;
    found->second->AddRef();
    return found->second;
  }
  uint32_t AddObject(const Z::WChar*, const char*) override { return 20; }
  uint32_t AddObject(const char*) override { return 20; }
  uint32_t AddObject(Z::IObject*) override { return 20; }
  uint32_t RemoveObject(const char*) override { return 20; }
  uint32_t RemoveAll() override { return 20; }
  Z::IObject* CreateObject(const char*) override { return nullptr; }
  Z::IInterface* GetInterface(const char*) override { return nullptr; }
  uint32_t ForEach(ForEachCallback, void*, bool, bool, const char* const*, const char* const*) const override {
    return 20;
  }
  uint32_t ForEach(ForEachCallback, void*, bool, bool, const char* const*, const char* const*) override {
    return 20;
  }

 private:
  std::map<std::string, Z::IObject*> objects_;
};

void BM_ListDispatch(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Z::Callbacks::ObjectCallbacks list("bench_callbacks", false);
  std::vector<Ticker*> tickers;
  for (int i = 0; i < count; ++i) {
    tickers.push_back(Ticker::Make(nullptr));
    list.Register(tickers.back());
  }
  for (auto _ : state) {
    list.Dispatch<ITick>(Z::Callbacks::EveryElement{},
                         [](ITick* tick, const Z::Callbacks::ObjectCallbacks::Element&) { tick->Tick(); });
  }
  state.SetItemsProcessed(state.iterations() * count);
  list.Clear();
  for (Ticker* ticker : tickers) ticker->Release();
}
BENCHMARK(BM_ListDispatch)->Arg(1)->Arg(8)->Arg(64);

// The pattern lists match each element's pattern against the call's name.
void BM_ListDispatchByPattern(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Z::Callbacks::ObjectCallbacks list("bench_callbacks", false);
  std::vector<Ticker*> tickers;
  for (int i = 0; i < count; ++i) {
    tickers.push_back(Ticker::Make(nullptr));
    list.Register(tickers.back(), "Z.QB.*Timeout");
  }
  for (auto _ : state) {
    list.Dispatch<ITick>(Z::Callbacks::PatternMatches("Z.QB.FileTimeout"),
                         [](ITick* tick, const Z::Callbacks::ObjectCallbacks::Element&) { tick->Tick(); });
  }
  state.SetItemsProcessed(state.iterations() * count);
  list.Clear();
  for (Ticker* ticker : tickers) ticker->Release();
}
BENCHMARK(BM_ListDispatchByPattern)->Arg(1)->Arg(8)->Arg(64);

// The baseline: the same calls through std::function under a shared lock.
void BM_VectorOfFunctions(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::shared_mutex mutex;
  std::vector<std::function<uint32_t()>> handlers;
  std::vector<Ticker*> tickers;
  for (int i = 0; i < count; ++i) {
    tickers.push_back(Ticker::Make(nullptr));
    Ticker* ticker = tickers.back();
    handlers.emplace_back([ticker] { return ticker->Tick(); });
  }
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    for (auto& handler : handlers) handler();
  }
  state.SetItemsProcessed(state.iterations() * count);
  for (Ticker* ticker : tickers) ticker->Release();
}
BENCHMARK(BM_VectorOfFunctions)->Arg(1)->Arg(8)->Arg(64);

void BM_Raise(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Names* names = Names::Make(nullptr);
  Z::Events::Manager* bus = Z::Events::Manager::Make(nullptr);
  names->Add("Z.Events.Manager", bus);
  for (int i = 0; i < count; ++i) {
    Ticker* ticker = Ticker::Make(nullptr);
    const std::string name = "ticker" + std::to_string(i);
    names->Add(name, ticker);
    ticker->Release();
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
