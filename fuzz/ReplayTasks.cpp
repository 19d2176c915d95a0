// The driver simulator's tasks replay rows of a recording, which is outside input: the first
// byte picks the kind of task, the rest is the row's data. Driver records must reach the hub
// only when they pass the record check; rule and policy documents of any shape must be walked
// without harm, the rule store's lock given back once for every look-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diagnostics/SimulatorTask.h"
#include "hub/DriverRecord.h"
#include "process/IWriter.h"
#include "sdk/IBuffer.h"
#include "sdk/ObjectManager.h"
#include "tests/support/RecordTakingHub.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "tests/support/RecordingProcessRules.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

class CheckingHub final : public TestSupport::RecordTakingHub<CheckingHub> {
 public:
  uint32_t OnFilter(const Z::QB::DriverRecord* record, uint64_t size, bool, uint32_t, bool, uint64_t*) override {
    return Seen(record, size);
  }
  uint32_t OnNotification(const Z::QB::DriverRecord* record, uint64_t size, uint32_t) override {
    return Seen(record, size);
  }

 private:
  static uint32_t Seen(const Z::QB::DriverRecord* record, uint64_t size) {
    Require(Z::QB::CheckDriverRecord(record, size, nullptr));
    return 0;
  }
};

class Writer final : public Z::Process::IWriter {
 public:
  explicit Writer(Z::IObject* process) : process_(process) {}
  Z::IObject* GetObject() override { return process_; }
  void Release() override { ++released; }
  bool IsActive() override { return true; }
  uint32_t GetPid() override { return 1; }
  const char* GetPuid() override { return "P"; }
  uint32_t SetRuleDumpMode(uint32_t) override { return 0; }
  uint32_t GetRuleDumpMode() override { return 0; }
  int released = 0;

 private:
  Z::IObject* process_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<Z::QB::Simulator::TaskKind>(data[0] % 4);
  std::unique_ptr<Z::QB::Simulator::ITask> task(Z::QB::Simulator::CreateTask(kind));
  Require(task != nullptr);
  Z::Util::IBuffer* buffer = task->Data();
  Require(buffer->Resize(size - 1) == 0);
  if (size > 1) std::memcpy(buffer->GetData(), data + 1, size - 1);

  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  CheckingHub* hub = CheckingHub::Make(nullptr);
  auto* processes = TestSupport::ProcessManagerStandIn::Make(nullptr);
  auto* process = TestSupport::RecordingProcessRules::Make(nullptr);
  process->noteSetRules = true;
  Writer writer(process);
  processes->writer = &writer;
  processes->writerPuid = "P";
  manager->AddObject(hub);
  manager->AddObject(processes);
  (void)task->Run(hub, manager);
  Require(writer.released <= 1);
  manager->RemoveAll();
  manager->Release();
  processes->Release();
  process->Release();
  hub->Release();
  return 0;
}
