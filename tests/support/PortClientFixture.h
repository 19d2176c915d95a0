#pragma once
// A test of the port client over the emulated driver: a clean driver scope, the port client's
// table, a recorder for its callbacks, and the start and stop of one message service with the
// control side beneath it.
//
//   class MyTest : public TestSupport::PortClientFixture {};
//   TEST_F(MyTest, Something) {
//     StartService(Z::QB::kServiceScan);
//     ASSERT_EQ(recorder.Register(ports), 0u);
//     ... driver.Send(record) ...
//     StopService(Z::QB::kServiceScan);
//   }
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "hub/PortLibrary.h"
#include "platform/emu/DriverEmulator.h"
#include "tests/support/DriverScope.h"
#include "tests/support/PortCallbacks.h"

namespace TestSupport {

class PortClientFixture : public ::testing::Test {
 protected:
  DriverScope scope;
  const Z::QB::PortLibrary* ports = scope.Ports();
  Platform::Emu::DriverEmulator& driver = scope.Driver();
  PortRecorder recorder;

  void StartService(uint32_t kind) {
    ASSERT_EQ(ports->Init(Z::QB::kServiceControl), 0u);
    ASSERT_EQ(ports->Init(kind), 0u);
  }
  void StopService(uint32_t kind) {
    ports->Uninit(kind);
    ports->Uninit(Z::QB::kServiceControl);
  }
  // The option writes the driver saw for numbers in [first, last], in order.
  std::vector<std::pair<uint32_t, uint64_t>> WritesOf(uint32_t first, uint32_t last) const {
    std::vector<std::pair<uint32_t, uint64_t>> found;
    for (const auto& write : driver.OptionWrites()) {
      if (write.first >= first && write.first <= last) found.push_back(write);
    }
    return found;
  }
};

}  // namespace TestSupport
