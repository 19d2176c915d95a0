// The driver plug-in's callbacks on many port-client threads at once, while the host changes
// its configuration (which sends the driver options) on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/hub/FLTUMFixture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Platform::Emu::DriverEmulator;
using TestSupport::RecordBuilder;

class FLTUMConcurrencyTest : public HubTests::FLTUMFixture {};

// Queues 64 scan messages and 64 notifications, then takes the answers while a second thread keeps
// changing the configuration. Each message must be answered and no process start may be lost.
TEST_F(FLTUMConcurrencyTest, ScanAndNotificationsFlowWhileTheConfigurationChanges) {
  processes_->savePropsAnswer = 0;
  StartAll();
  constexpr int kMessages = 64;
  for (int i = 0; i < kMessages; ++i) {
    DriverEmulator::Message message;
    const uint32_t kind = 1 + static_cast<uint32_t>(i % 4);
    // Every eighth message is a process start with its own process id, 5000, 5008 and so on, which
    // makes 8 of the 64. The others are plain records whose kind cycles through 1 to 4.
    message.record = i % 8 == 0 ? RecordBuilder::ProcessStart({.pid = 5000u + i}).Kind(4).Build().bytes
                                : RecordBuilder().Class(1).Id(1).Pre().Actions(1).VerdictPerAction().Kind(kind).Build().bytes;
    driver_.Queue(std::move(message), 4);
    DriverEmulator::Message notification;
    notification.record = RecordBuilder().Class(1).Id(1).Post().Kind(7 + static_cast<uint32_t>(i % 4)).Build().bytes;
    driver_.Queue(std::move(notification), 4);
  }
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int round = 0; !done.load(); ++round) {
      // Alternates the setting between 0 and 1, so successive updates differ.
      TestSupport::JsonValue config("{\"filter_registry\": " + std::to_string(round % 2) + "}");
      plugin_->UpdateConfig(config.get());
    }
  });
  const auto answers = driver_.TakeAnswers(2 * kMessages);
  done.store(true);
  // The flag is set before the join, or the loop would not end. The join comes before the first
  // ASSERT, which may leave the test early: destroying a thread that is still joinable ends the
  // process.
  host.join();
  ASSERT_EQ(answers.size(), 2u * kMessages);
  for (const auto& [tag, answer] : answers) {
    EXPECT_EQ(answer.outcome, DriverEmulator::Outcome::Answered) << tag;
  }
  EXPECT_EQ(internal_->added.Get().size(), kMessages / 8u);
}

}  // namespace
