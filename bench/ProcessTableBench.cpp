// The process table on the hub's road: a process start linked into a table of running
// processes and its end, a look-up that hands a record out under its lock, and the tree of a
// process and its ancestors that rule expressions read; each beside two ordered maps under a
// shared mutex with reference-counted records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "process/Image.h"
#include "process/Manager.h"
#include "process/Tree.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"

namespace {

using Relation = Z::Process::Manager::Relation;

Z::IObject* NewProcess(const std::string& puid, uint32_t pid, uint32_t parentPid) {
  Z::IObject* object = Z::Image::Image::Create(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(object);
  props->SetString("puid", puid.c_str());
  props->SetUInt32("pid", pid);
  props->SetUInt32("parent_pid", parentPid);
  props->SetString("file.path", "C:\\Windows\\System32\\svchost.exe");
  props->Release();
  return object;
}

std::string PuidOf(uint32_t n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032X", n);
  return text;
}

// A table of `count` running processes, ten children under each of the first tenth.
struct Table {
  explicit Table(uint32_t count) : manager(Z::Process::Manager::Make(nullptr)) {
    manager->Start();
    for (uint32_t n = 1; n <= count; ++n) {
      Z::IObject* object = NewProcess(PuidOf(n), 1000 + n, n > count / 10 ? 1000 + n % (count / 10) + 1 : 4);
      manager->AddProcess(object, true, n);
      object->Release();
    }
  }
  ~Table() {
    manager->Stop();
    manager->Release();
  }
  Z::Process::Manager* manager;
};

// A start under a running parent and its end; the object is made once, outside the loop.
void BM_TableStartAndEnd(benchmark::State& state) {
  Table table(static_cast<uint32_t>(state.range(0)));
  Z::IObject* object = NewProcess("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 99999, 1001);
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.manager->AddProcess(object, true, 1 << 30));
    benchmark::DoNotOptimize(table.manager->RemoveProcess("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
  }
  object->Release();
}
BENCHMARK(BM_TableStartAndEnd)->Arg(1000);

void BM_TableReaderByPid(benchmark::State& state) {
  Table table(static_cast<uint32_t>(state.range(0)));
  uint32_t n = 0;
  for (auto _ : state) {
    Z::Process::IReader* reader = table.manager->GetReader(1001 + n++ % 1000, Relation::kSelf);
    benchmark::DoNotOptimize(reader->GetObject());
    reader->Release();
  }
}
BENCHMARK(BM_TableReaderByPid)->Arg(1000);

constexpr uint32_t kChainDepth = 8;
constexpr uint32_t kChainPid = 50000;

// A chain of `kChainDepth` processes at the top of the table; only the top one has a
// "user.sid", so a "*." name is asked of every level.
void AddChain(Z::Process::Manager* manager) {
  for (uint32_t n = 1; n <= kChainDepth; ++n) {
    Z::IObject* object = NewProcess(PuidOf(kChainPid + n), kChainPid + n, n == 1 ? 4 : kChainPid + n - 1);
    if (n == 1) {
      auto* props = Z::QueryInterface<Z::Props::IProps>(object);
      props->SetString("user.sid", "S-1-5-18");
      props->Release();
    }
    manager->AddProcess(object, true, 1 << 20);
    object->Release();
  }
}

// The tree of the chain's last process, locked in order and released, and one name found in it.
void BM_TableAncestorTree(benchmark::State& state) {
  Table table(static_cast<uint32_t>(state.range(0)));
  AddChain(table.manager);
  for (auto _ : state) {
    Z::Props::Tree* tree = nullptr;
    table.manager->GetTreeByPid(kChainPid + kChainDepth, &tree);
    benchmark::DoNotOptimize(tree->Find("*.user.sid"));
    table.manager->ReleaseTree(tree);
  }
}
BENCHMARK(BM_TableAncestorTree)->Arg(1000);

// Baseline: records shared by pointer in two maps under one shared mutex, each with a mutex
// of its own and the process's image (made as the table is filled, so that the maps' entries
// lie among images as the table's do); a start allocates the record and both entries, an end
// erases them, with the same property reads and write as the table's.
struct PlainRecord {
  ~PlainRecord() {
    if (object != nullptr) object->Release();
  }
  std::shared_mutex lock;
  Z::IObject* object = nullptr;
  uint32_t pid = 0;
  std::string puid;
  std::string parentPuid;
};
struct PlainTable {
  std::shared_mutex lock;
  std::map<uint32_t, std::shared_ptr<PlainRecord>> byPid;
  std::map<std::string, std::shared_ptr<PlainRecord>, std::less<>> byPuid;
};

void Fill(PlainTable& table, uint32_t count) {
  for (uint32_t n = 1; n <= count; ++n) {
    auto record = std::make_shared<PlainRecord>();
    record->pid = 1000 + n;
    record->puid = PuidOf(n);
    record->object = NewProcess(record->puid, record->pid, 4);
    table.byPid.emplace(record->pid, record);
    table.byPuid.emplace(record->puid, record);
  }
}

void BM_PlainMapsStartAndEnd(benchmark::State& state) {
  PlainTable table;
  Fill(table, static_cast<uint32_t>(state.range(0)));
  const std::string puid = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  Z::IObject* object = NewProcess(puid, 99999, 1001);
  for (auto _ : state) {
    {
      // The same reads of the process's properties and the same "parent_puid" write.
      auto* props = Z::QueryInterface<Z::Props::IProps>(object);
      auto record = std::make_shared<PlainRecord>();
      record->pid = props->GetUInt32("pid", nullptr, 0);
      record->puid = props->GetString("puid", nullptr, nullptr)->Chars();
      benchmark::DoNotOptimize(props->GetString("file.path", nullptr, nullptr));
      const uint32_t parentPid = props->GetUInt32("parent_pid", nullptr, 0);
      std::unique_lock<std::shared_mutex> guard(table.lock);
      record->parentPuid = table.byPid.find(parentPid)->second->puid;
      props->SetString("parent_puid", record->parentPuid.c_str());
      table.byPid.emplace(record->pid, record);
      table.byPuid.emplace(record->puid, record);
      props->Release();
    }
    std::unique_lock<std::shared_mutex> guard(table.lock);
    const auto found = table.byPuid.find(puid);
    table.byPid.erase(found->second->pid);
    table.byPuid.erase(found);
  }
  object->Release();
}
BENCHMARK(BM_PlainMapsStartAndEnd)->Arg(1000);

void BM_PlainMapsReaderByPid(benchmark::State& state) {
  PlainTable table;
  Fill(table, static_cast<uint32_t>(state.range(0)));
  uint32_t n = 0;
  for (auto _ : state) {
    std::shared_ptr<PlainRecord> record;
    {
      std::shared_lock<std::shared_mutex> guard(table.lock);
      record = table.byPid.find(1001 + n++ % 1000)->second;
    }
    record->lock.lock_shared();
    benchmark::DoNotOptimize(record->pid);
    record->lock.unlock_shared();
  }
}
BENCHMARK(BM_PlainMapsReaderByPid)->Arg(1000);

// Baseline of the tree: the chain's records found by parent pointers under the table's lock,
// each record's lock taken shared in the order found, the props asked of each level until one
// has the name, and the locks given back.
struct PlainChainRecord {
  std::shared_mutex lock;
  std::shared_ptr<PlainChainRecord> parent;
  Z::IObject* object = nullptr;
  ~PlainChainRecord() {
    if (object != nullptr) object->Release();
  }
};

void BM_PlainMapsAncestorChain(benchmark::State& state) {
  PlainTable table;
  Fill(table, static_cast<uint32_t>(state.range(0)));
  // As many entries as the table's pid map holds.
  std::map<uint32_t, std::shared_ptr<PlainChainRecord>> chain;
  for (uint32_t n = 1; n <= static_cast<uint32_t>(state.range(0)); ++n) chain.emplace(1000 + n, nullptr);
  std::shared_ptr<PlainChainRecord> above;
  for (uint32_t n = 1; n <= kChainDepth; ++n) {
    auto record = std::make_shared<PlainChainRecord>();
    record->parent = above;
    record->object = NewProcess(PuidOf(kChainPid + n), kChainPid + n, 0);
    if (n == 1) {
      auto* props = Z::QueryInterface<Z::Props::IProps>(record->object);
      props->SetString("user.sid", "S-1-5-18");
      props->Release();
    }
    chain.emplace(kChainPid + n, record);
    above = record;
  }
  std::vector<std::shared_ptr<PlainChainRecord>> held;
  std::vector<Z::Props::IProps*> levels;
  for (auto _ : state) {
    {
      std::shared_lock<std::shared_mutex> guard(table.lock);
      for (auto record = chain.find(kChainPid + kChainDepth)->second; record; record = record->parent) {
        held.push_back(record);
      }
    }
    for (auto& record : held) {
      record->lock.lock_shared();
      auto* props = Z::QueryInterface<Z::Props::IProps>(record->object);
      levels.push_back(props);
      props->Release();
    }
    const Z::Props::IProp* found = nullptr;
    for (Z::Props::IProps* props : levels) {
      if ((found = props->GetProp("user.sid", nullptr)) != nullptr) break;
    }
    benchmark::DoNotOptimize(found);
    for (auto& record : held) record->lock.unlock_shared();
    held.clear();
    levels.clear();
  }
}
BENCHMARK(BM_PlainMapsAncestorChain)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
