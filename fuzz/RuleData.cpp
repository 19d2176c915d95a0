// Reads any text as JSON and hands it to the operation hub's rule provider as a rule's data, on
// the integrator layer or, for inputs of odd length, the persistent one. A refusal is 16 or 5
// with no rule data; an accepted rule holds one sound record per condition, and the block the
// writer lays out of them carries the content key the driver recomputes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "expr/Bytecode.h"
#include "hub/ProcessPoliciesWriter.h"
#include "hub/RuleProvider.h"
#include "platform/emu/DriverControl.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/MemoryIDGen.h"
#include "values/Value.h"

namespace {

using Z::QB::ConditionRecord;
using Z::QB::RuleProvider;

// The provider and the services it takes at Init, made at the first input and ended at exit
// (before the kit's heaps go).
class Machine {
 public:
  Machine()
      : manager_(Z::ObjectManager::Make(nullptr)),
        envVars_(TestSupport::FakeEnvVars::Make(nullptr)),
        paths_(TestSupport::FakePaths::Make(nullptr)),
        shortNames_(TestSupport::FakeShortNames::Make(nullptr)),
        ids_(TestSupport::MemoryIDGen::Make(nullptr)),
        provider_(RuleProvider::Make(nullptr)) {
    envVars_->Set("SystemRoot", "C:\\Windows");
    for (Z::IObject* service : {static_cast<Z::IObject*>(envVars_), static_cast<Z::IObject*>(paths_),
                                static_cast<Z::IObject*>(shortNames_), static_cast<Z::IObject*>(ids_)}) {
      manager_->AddObject(service);
    }
    if (provider_ == nullptr || provider_->Init(manager_) != 0) std::abort();
  }
  ~Machine() {
    provider_->Uninit();
    provider_->Release();
    manager_->RemoveAll();
    manager_->Release();
    ids_->Release();
    shortNames_->Release();
    paths_->Release();
    envVars_->Release();
  }

  RuleProvider* Provider() {
    // Every new condition name takes an id: a fresh store now and then keeps the run small.
    if (++inputs_ % 4096 == 0) ids_->Clear();
    return provider_;
  }

 private:
  Z::ObjectManager* manager_;
  TestSupport::FakeEnvVars* envVars_;
  TestSupport::FakePaths* paths_;
  TestSupport::FakeShortNames* shortNames_;
  TestSupport::MemoryIDGen* ids_;
  RuleProvider* provider_;
  uint64_t inputs_ = 0;
};

RuleProvider* Provider() {
  static Machine machine;
  return machine.Provider();
}

void CheckRecord(const ConditionRecord& record, uint32_t layer) {
  if (record.size != record.ComputedSize() || record.layer != layer || record.ruleType > 4) std::abort();
  if (record.operationType != 1 && record.operationType != 2) std::abort();
  if (Z::Expr::VerifyBytecode(record.Bytecode(), record.bytecodeSize) != 0) std::abort();
  const bool plain = record.ruleType == 0;
  if (plain != (record.handlerNameLength == 0) || (plain && record.verdict == 0) || (!plain && record.verdict != 0)) {
    std::abort();
  }
  if (!plain && std::strlen(record.HandlerName()) != record.handlerNameLength) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Z::IValue* value = Z::Value::New();
  if (value == nullptr) std::abort();
  if (value->ReadJSON(data, size) != 0) {
    value->Release();
    return 0;
  }
  RuleProvider* provider = Provider();
  const uint32_t layer = size % 2 == 1 ? 1 : 3;
  Z::IObject* ruleData = nullptr;
  const uint32_t status =
      provider->ParseRuleData(layer, value, RuleProvider::kProviderName, "plug", "cat", 0, "r", 0, 2, &ruleData);
  if (status != 0) {
    if (ruleData != nullptr || (status != 16 && status != 5)) std::abort();
    value->Release();
    return 0;
  }
  const RuleProvider::RuleData* rule = RuleProvider::RuleData::From(ruleData);
  const Z::IValue* conditions = static_cast<const Z::IValue*>(value)->Member("conditions");
  if (rule == nullptr || rule->Conditions().size() != static_cast<size_t>(conditions->ArrayCount())) std::abort();

  auto* writer = Z::QB::ProcessPolicies::Writer::Create(provider->Environment());
  if (writer == nullptr) std::abort();
  for (const ConditionRecord* record : rule->Conditions()) {
    CheckRecord(*record, layer);
    if (writer->AddCondition(record, static_cast<int32_t>(layer), 0, 0) != 0) std::abort();
  }
  uint32_t key = 0;
  void* block = nullptr;
  uint64_t blockSize = 0;
  if (writer->Serialize(nullptr, &key, &block, &blockSize, nullptr) != 0) std::abort();
  uint32_t driverKey = 0;
  if (!Platform::Emu::PolicyBlockKey(static_cast<const uint8_t*>(block), blockSize, &driverKey) || driverKey != key) {
    std::abort();
  }
  Z::Nano::Free(provider->Environment(), block);
  Z::QB::ProcessPolicies::Writer::Destroy(writer);
  ruleData->Release();
  value->Release();
  return 0;
}
