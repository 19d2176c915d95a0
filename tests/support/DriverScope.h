#pragma once
// One test's emulated driver: selected as the kit's driver and reset to its defaults, the
// system set to a processor count that keeps the port client's worker numbers small (1
// processor: 8 scan workers and an asynchronous limit of 6), no injected call failures. At the
// end the port client must have been stopped by the test; the scope then checks that the
// driver saw no protocol violation and that every handle made meanwhile was closed (on Windows,
// where the system makes the others, every connection to the driver).
//
//   TestSupport::DriverScope scope;
//   const Z::QB::PortLibrary* ports = scope.Ports();
//   ASSERT_EQ(ports->Init(Z::QB::kServiceScan), 0u);
//   ... scope.Driver().Send(record) ...
//   ports->Uninit(Z::QB::kServiceScan);
#include <gtest/gtest.h>

#include <cstdint>

#include "hub/PortClientState.h"
#include "hub/PortLibrary.h"
#include "platform/CallFaults.h"
#include "platform/Threads.h"
#include "platform/emu/DriverEmulator.h"
#include "tests/support/WaitUntil.h"
#if !defined(_WIN32)
#  include "platform/emu/HandleTable.h"
#  include "platform/emu/ProcessToken.h"
#  include "platform/emu/SystemModules.h"
#endif

namespace TestSupport {

class DriverScope {
 public:
  explicit DriverScope(uint32_t processors = 1) {
    Platform::CallFaults::Reset();
    Platform::TestHooks::OverrideActiveProcessors(processors);
#if !defined(_WIN32)
    Platform::Emu::ProcessToken::Instance().Reset();
#endif
    Driver().Select();
    Driver().Reset();
    Z::QB::module_init(&ports_);
    handles_ = OpenHandles();
  }
  ~DriverScope() {
    Platform::CallFaults::Reset();
    StopWhatIsLeft();
#if !defined(_WIN32)
    Platform::Emu::SystemModules::Instance().Restore();
#endif
    for (const std::string& violation : Driver().Violations()) ADD_FAILURE() << "driver saw: " << violation;
    if (checkHandles_) {
      // Workers that ended may still be on their way out of a wait; their handles are closed.
      const bool closed = ZTest::WaitUntil([&] { return OpenHandles() <= handles_; }, std::chrono::seconds(5));
      EXPECT_TRUE(closed) << OpenHandles() - handles_ << " handles left open";
    }
    Driver().Reset();
    Driver().Deselect();
    Platform::TestHooks::OverrideActiveProcessors(0);
  }
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

  Platform::Emu::DriverEmulator& Driver() { return Platform::Emu::DriverEmulator::Instance(); }
  const Z::QB::PortLibrary* Ports() const { return ports_; }
  // For a test that keeps handles on purpose.
  void SkipHandleCheck() { checkHandles_ = false; }
  size_t HandlesAtStart() const { return handles_; }

 private:
  // A test that ends with a service still running fails, and the service is stopped here, so
  // that the next test starts from idle; the callback slots are emptied for the same reason.
  void StopWhatIsLeft() {
    Z::QB::PortClientState& state = Z::QB::PortClientState::Instance();
    const struct {
      Z::QB::ServiceState& record;
      uint32_t kind;
    } services[] = {{state.async, Z::QB::kServiceAsync}, {state.scan, Z::QB::kServiceScan},
                    {state.control, Z::QB::kServiceControl}};
    for (const auto& service : services) {
      for (int i = 0; i < 100 && Users(service.record) != 0; ++i) {
        if (i == 0) ADD_FAILURE() << "service " << service.kind << " left running";
        ports_->Uninit(service.kind);
      }
    }
    for (uint32_t kind = 1; kind <= 3; ++kind) state.ClearCallback(kind);
  }
  static size_t OpenHandles() {
#if defined(_WIN32)
    size_t connections = 0;
    for (uint32_t port = 0; port < Platform::Emu::kDriverPortCount; ++port) {
      connections += Platform::Emu::DriverEmulator::Instance().Connections(static_cast<Platform::Emu::DriverPort>(port));
    }
    return connections;
#else
    return Platform::Emu::HandleTable::Instance().Count();
#endif
  }
  static uint32_t Users(Z::QB::ServiceState& record) {
    Platform::AcquireSRWLockShared(&record.lock);
    const uint32_t users = record.state == Z::QB::ServiceState::kIdle ? 0 : record.users;
    Platform::ReleaseSRWLockShared(&record.lock);
    return users;
  }

  const Z::QB::PortLibrary* ports_ = nullptr;
  size_t handles_ = 0;
  bool checkHandles_ = true;
};

}  // namespace TestSupport
