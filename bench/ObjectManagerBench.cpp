// Looking up an interface among 30 objects: the object manager (recursive reader/writer lock,
// ordered interface table, the object's own query) beside a std::map keyed by std::string under
// a std::shared_mutex that ends in the same query. First, middle and last added, and an id no
// object offers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sdk/IInterface.h"
#include "sdk/Object.h"
#include "sdk/ObjectManager.h"

namespace {

class IService : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Bench.IService";
  const char* GetInterfaceId() const override { return kInterfaceId; }
  virtual int32_t Serve() = 0;
};

// An object with a name and one interface id of its own, as the kit's components have.
class Service final : public Z::Object<Service, IService> {
 public:
  static constexpr const char* kClassId = "Z.Bench.Service";

  explicit Service(int index)
      : name_("Z.Bench.Service" + std::to_string(index)), id_("Z.Bench.IService" + std::to_string(index)) {}

  const char* GetClassId() const override { return name_.c_str(); }
  bool Supports(const char* id) const override { return Own(id); }
  Z::IInterface* QueryInterface(const char* id) const override {
    return Own(id) ? Object::QueryInterface(IService::kInterfaceId) : nullptr;
  }
  Z::IInterface* QueryInterface(const char* id) override {
    return Own(id) ? Object::QueryInterface(IService::kInterfaceId) : nullptr;
  }
  void EnumInterfaces(Z::IInterfaceList* list) const override { list->Add(id_.c_str()); }
  int32_t Serve() override { return 1; }

  const std::string& Id() const { return id_; }

 private:
  bool Own(const char* id) const { return id != nullptr && std::strcmp(id, id_.c_str()) == 0; }

  std::string name_;
  std::string id_;
};

constexpr int kObjects = 30;

struct Fixture {
  Fixture() {
    manager = Z::ObjectManager::Make(nullptr);
    for (int i = 0; i < kObjects; ++i) {
      Service* service = Service::Make(nullptr, i);
      manager->AddObject(service);
      baseline.emplace(service->Id(), service);
      ids.push_back(service->Id());
    }
    ids.push_back("Z.Bench.IMissing");
  }
  ~Fixture() {
    for (auto& [id, object] : baseline) object->Release();
    manager->Release();
  }

  Z::ObjectManager* manager = nullptr;
  std::map<std::string, Z::IObject*, std::less<>> baseline;
  std::shared_mutex baselineLock;
  std::vector<std::string> ids;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Index into the ids: first, middle, last added, missing.
const char* IdFor(int64_t which) { return TheFixture().ids[static_cast<size_t>(which)].c_str(); }

void BM_ObjectManagerGetInterface(benchmark::State& state) {
  Z::ObjectManager* manager = TheFixture().manager;
  const char* id = IdFor(state.range(0));
  for (auto _ : state) {
    Z::IInterface* found = manager->GetInterface(id);
    benchmark::DoNotOptimize(found);
    if (found != nullptr) found->Release();
  }
}
BENCHMARK(BM_ObjectManagerGetInterface)->Arg(0)->Arg(kObjects / 2)->Arg(kObjects - 1)->Arg(kObjects);

void BM_SharedMutexMapLookup(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  const char* id = IdFor(state.range(0));
  for (auto _ : state) {
    Z::IInterface* found = nullptr;
    {
      std::shared_lock<std::shared_mutex> hold(fixture.baselineLock);
      auto entry = fixture.baseline.find(std::string_view(id));
      if (entry != fixture.baseline.end()) found = entry->second->QueryInterface(id);
    }
    benchmark::DoNotOptimize(found);
    if (found != nullptr) found->Release();
  }
}
BENCHMARK(BM_SharedMutexMapLookup)->Arg(0)->Arg(kObjects / 2)->Arg(kObjects - 1)->Arg(kObjects);

}  // namespace

BENCHMARK_MAIN();
