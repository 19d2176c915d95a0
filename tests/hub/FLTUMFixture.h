#pragma once
// The operation manager's fixture with the driver plug-in added after the hub, over a clean
// emulated driver, and the SDK's phase order for both.
//
//   class MyTest : public HubTests::FLTUMFixture {};
//   TEST_F(MyTest, ...) {
//     StartAll();
//     ... driver_.Send(record) ...
//   }                                 // TearDown runs the stop phases
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hub/FLTUM.h"
#include "platform/emu/DriverEmulator.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/DriverScope.h"

namespace HubTests {

class FLTUMFixture : public OperationManagerFixture {
 protected:
  void SetUp() override {
    OperationManagerFixture::SetUp();
    plugin_ = Keep(Z::QB::FLTUM::Make(nullptr));
  }
  void TearDown() override {
    StopAll();
    OperationManagerFixture::TearDown();
  }

  // The SDK's order: each phase over the hub, then over the plug-in added after it.
  void StartAll() {
    ASSERT_EQ(plugin_->PreStart(), 0u);
    ASSERT_EQ(hub_->Start(), 0u);
    ASSERT_EQ(plugin_->Start(), 0u);
    ASSERT_EQ(hub_->PostStart(), 0u);
    ASSERT_EQ(plugin_->PostStart(), 0u);
    started_ = true;
  }
  void StopAll() {
    if (!started_) return;
    started_ = false;
    plugin_->PreStop();
    hub_->PreStop();
    plugin_->Stop();
    hub_->Stop();
    plugin_->PostStop();
  }

  std::vector<std::pair<uint32_t, uint64_t>> OptionWrites() const {
    std::vector<std::pair<uint32_t, uint64_t>> found;
    for (const auto& write : driver_.OptionWrites()) {
      if (write.first >= 70 && write.first <= 93) found.push_back(write);
    }
    return found;
  }
  // The commands the driver saw, by number, in order.
  std::vector<uint32_t> CommandNumbers() const {
    std::vector<uint32_t> numbers;
    for (const Platform::Emu::DriverEmulator::Command& command : driver_.Commands()) numbers.push_back(command.command);
    return numbers;
  }
  std::vector<Platform::Emu::DriverEmulator::Command> CommandsOf(uint32_t number) const {
    std::vector<Platform::Emu::DriverEmulator::Command> found;
    for (const Platform::Emu::DriverEmulator::Command& command : driver_.Commands()) {
      if (command.command == number) found.push_back(command);
    }
    return found;
  }
  std::vector<std::string> KitErrors() const { return log_.KitErrors(); }

  TestSupport::DriverScope scope_;
  Platform::Emu::DriverEmulator& driver_ = scope_.Driver();
  ZTest::LogCapture log_;
  Z::QB::FLTUM* plugin_ = nullptr;
  bool started_ = false;
};

}  // namespace HubTests
