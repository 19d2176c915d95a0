// The operation hub's rule provider: a typical operation rule set compiled into condition records
// (ParseRuleData: member checks, expression compile, condition ids, record layout) beside
// building the same records from bytecode compiled beforehand with std::vector and memcpy; and
// one process's policy block laid out with its content key, built anew, taken from the cache,
// and beside appending the same records to a std::vector and checksumming them with zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub/ProcessPoliciesWriter.h"
#include "hub/RuleProvider.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/MemoryIDGen.h"
#include "values/Value.h"

namespace {

using Z::QB::ConditionRecord;
using Z::QB::RuleProvider;
using Z::QB::ProcessPolicies::Writer;

RuleProvider* Provider() {
  static RuleProvider* provider = [] {
    Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
    auto* envVars = TestSupport::FakeEnvVars::Make(nullptr);
    envVars->Set("SystemRoot", "C:\\Windows");
    manager->AddObject(envVars);
    manager->AddObject(TestSupport::FakePaths::Make(nullptr));
    manager->AddObject(TestSupport::FakeShortNames::Make(nullptr));
    manager->AddObject(TestSupport::MemoryIDGen::Make(nullptr));
    RuleProvider* made = RuleProvider::Make(nullptr);
    if (made == nullptr || made->Init(manager) != 0) std::abort();
    return made;
  }();
  return provider;
}

// Eight rules of three conditions each, of the kinds a product's policy holds.
std::vector<Z::IValue*> RuleSet() {
  static const char* const kExpressions[] = {
      "oprval(1) == 5",
      "intersect_ci(oprval(5), [\"cmd.exe\", \"powershell.exe\", \"wscript.exe\"])",
      "oprvalpath(12) ### \"*\\\\Temp\\\\*\" && uint32(oprval(3)) > 4",
  };
  static const char* const kTypes[] = {"rule", "filter", "notification", "asyncfilter"};
  std::vector<Z::IValue*> rules;
  for (int r = 0; r < 8; ++r) {
    const std::string type = kTypes[r % 4];
    std::string text = "{\"type\": \"" + type + "\", \"conditions\": [";
    for (int c = 0; c < 3; ++c) {
      if (c != 0) text += ", ";
      text += "{\"name\": \"c" + std::to_string(c) + "\", \"operationclass_id\": " + std::to_string(1 << (r % 4)) +
              ", \"operation_id\": " + std::to_string(1 << c) + ", \"operation_type\": \"" +
              (c == 2 ? "post" : "pre") + "\", \"actions\": [1, 4], \"expr\": \"" ;
      for (const char* e = kExpressions[c]; *e != '\0'; ++e) {
        if (*e == '"' || *e == '\\') text += '\\';
        text += *e;
      }
      text += "\"";
      if (type == "rule") text += ", \"verdict_result\": \"deny\"";
      if (type == "filter" || type == "asyncfilter") text += ", \"filter_name\": \"vendor.filter\"";
      if (type == "notification") text += ", \"notification_name\": \"vendor.note\"";
      text += "}";
    }
    text += "]}";
    Z::IValue* value = Z::Value::New();
    if (value->ReadJSON(text.c_str()) != 0) std::abort();
    rules.push_back(value);
  }
  return rules;
}

std::vector<Z::IObject*> Compiled(const std::vector<Z::IValue*>& rules) {
  std::vector<Z::IObject*> out;
  for (size_t i = 0; i < rules.size(); ++i) {
    Z::IObject* data = nullptr;
    const std::string name = "r" + std::to_string(i);
    if (Provider()->ParseRuleData(3, rules[i], RuleProvider::kProviderName, "plug", "cat", 0, name.c_str(), 0, 2,
                                  &data) != 0) {
      std::abort();
    }
    out.push_back(data);
  }
  return out;
}

void BM_ParseRuleSet(benchmark::State& state) {
  const std::vector<Z::IValue*> rules = RuleSet();
  RuleProvider* provider = Provider();
  for (auto _ : state) {
    for (size_t i = 0; i < rules.size(); ++i) {
      Z::IObject* data = nullptr;
      provider->ParseRuleData(3, rules[i], RuleProvider::kProviderName, "plug", "cat", 0, "r", 0, 2, &data);
      benchmark::DoNotOptimize(data);
      data->Release();
    }
  }
  state.SetItemsProcessed(state.iterations() * 24);
}
BENCHMARK(BM_ParseRuleSet);

// The floor: the same members read, the record head filled and bytecode made beforehand copied
// in, into a std::vector per record.
void BM_BuildRecordsByHand(benchmark::State& state) {
  const std::vector<Z::IValue*> rules = RuleSet();
  std::vector<Z::IObject*> compiled = Compiled(rules);
  std::vector<std::vector<uint8_t>> bytecode;
  for (Z::IObject* data : compiled) {
    for (const ConditionRecord* r : RuleProvider::RuleData::From(data)->Conditions()) {
      bytecode.emplace_back(r->Bytecode(), r->Bytecode() + r->bytecodeSize);
    }
  }
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> records;
    size_t b = 0;
    for (const Z::IValue* rule : rules) {
      const Z::IValue* conditions = rule->Member("conditions");
      for (int32_t c = 0; c < conditions->ArrayCount(); ++c) {
        const Z::IValue* condition = conditions->Element(c);
        const Z::IValue* name = condition->Member("filter_name");
        const uint64_t nameLength = name->IsString() ? name->GetStringLength(0) : 0;
        const std::vector<uint8_t>& code = bytecode[b++];
        std::vector<uint8_t> record(ConditionRecord::SizeFor(nameLength, code.size()));
        auto* head = reinterpret_cast<ConditionRecord*>(record.data());
        head->size = static_cast<uint32_t>(record.size());
        head->operationClass = condition->Member("operationclass_id")->GetInt(0);
        head->operation = condition->Member("operation_id")->GetInt(0);
        head->bytecodeSize = static_cast<uint32_t>(code.size());
        head->handlerNameLength = static_cast<uint32_t>(nameLength);
        if (nameLength != 0) std::memcpy(record.data() + 112, name->GetString(""), nameLength);
        std::memcpy(record.data() + record.size() - code.size(), code.data(), code.size());
        records.push_back(std::move(record));
      }
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * 24);
  for (Z::IObject* data : compiled) data->Release();
}
BENCHMARK(BM_BuildRecordsByHand);

std::vector<const ConditionRecord*> Records(const std::vector<Z::IObject*>& compiled) {
  std::vector<const ConditionRecord*> records;
  for (Z::IObject* data : compiled) {
    for (const ConditionRecord* r : RuleProvider::RuleData::From(data)->Conditions()) records.push_back(r);
  }
  return records;
}

// A walk's writer with the records, as a process apply fills it.
Writer* Filled(Z::Nano::Environment* env, const std::vector<const ConditionRecord*>& records) {
  Writer* writer = Writer::Create(env);
  for (size_t i = 0; i < records.size(); ++i) writer->AddCondition(records[i], 3, 0, static_cast<int64_t>(i));
  return writer;
}

// A walk's writer filled and the block laid out with its key, without the cache (built anew).
void BM_SerializeBlock(benchmark::State& state) {
  std::vector<Z::IObject*> compiled = Compiled(RuleSet());
  const std::vector<const ConditionRecord*> records = Records(compiled);
  Z::Nano::Environment* env = Provider()->Environment();
  for (auto _ : state) {
    Writer* writer = Filled(env, records);
    uint32_t key = 0;
    void* block = nullptr;
    uint64_t size = 0;
    writer->Serialize(nullptr, &key, &block, &size, nullptr);
    benchmark::DoNotOptimize(key);
    Z::Nano::Free(env, block);
    Writer::Destroy(writer);
  }
  for (Z::IObject* data : compiled) data->Release();
}
BENCHMARK(BM_SerializeBlock);

// The same walk for a process whose block is cached: the key alone, then the cached block.
void BM_SerializeCachedBlock(benchmark::State& state) {
  std::vector<Z::IObject*> compiled = Compiled(RuleSet());
  const std::vector<const ConditionRecord*> records = Records(compiled);
  RuleProvider* provider = Provider();
  for (auto _ : state) {
    Writer* writer = Filled(provider->Environment(), records);
    uint32_t key = 0;
    void* block = nullptr;
    uint64_t size = 0;
    writer->Serialize(provider, &key, &block, &size, nullptr);
    benchmark::DoNotOptimize(block);
    provider->Release(key);
    Writer::Destroy(writer);
  }
  for (Z::IObject* data : compiled) data->Release();
}
BENCHMARK(BM_SerializeCachedBlock);

// The floor: the records appended to one std::vector and checksummed with zlib's crc32.
void BM_AppendRecordsAndCrc(benchmark::State& state) {
  std::vector<Z::IObject*> compiled = Compiled(RuleSet());
  const std::vector<const ConditionRecord*> records = Records(compiled);
  for (auto _ : state) {
    std::vector<uint8_t> block(88);
    for (const ConditionRecord* r : records) {
      const size_t at = block.size();
      block.resize(at + r->size);
      std::memcpy(block.data() + at, r, r->size);
    }
    const uLong crc = crc32(0, block.data() + 88, static_cast<uInt>(block.size() - 88));
    benchmark::DoNotOptimize(crc);
  }
  for (Z::IObject* data : compiled) data->Release();
}
BENCHMARK(BM_AppendRecordsAndCrc);

}  // namespace

BENCHMARK_MAIN();
