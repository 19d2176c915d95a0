#pragma once
// An object that offers "Z.Process.IManager" with nothing behind it but the rules dump mode,
// for components that only take and hold the process manager or read that mode.
#include <atomic>
#include <cstdint>

#include "process/IManager.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class ProcessManagerStandIn final : public QuietPlugin<ProcessManagerStandIn, Z::Process::IManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.ProcessManager";

  uint32_t SetU32Setting(uint32_t mode) override {
    mode_ = mode;
    return 0;
  }
  uint32_t GetU32Setting() override { return mode_; }

 private:
  std::atomic<uint32_t> mode_{0};
};

}  // namespace TestSupport
