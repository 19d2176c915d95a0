#pragma once
// A task executor that keeps the tasks it is given without running them, or refuses them with
// a chosen status.
#include <vector>

#include "sdk/ITaskExecutor.h"
#include "sdk/Object.h"

namespace TestSupport {

class FakeExecutor final : public Z::Object<FakeExecutor, Z::TaskExecutor::ITaskExecutor> {
 public:
  static constexpr const char* kClassId = "Z.Test.FakeExecutor";
  ~FakeExecutor() override {
    for (Z::IObject* task : tasks) task->Release();
  }
  uint32_t AddTask(Z::IObject* task) override {
    if (refusal != 0) return refusal;
    task->AddRef();
    tasks.push_back(task);
    return 0;
  }
  uint32_t refusal = 0;
  std::vector<Z::IObject*> tasks;
};

}  // namespace TestSupport
