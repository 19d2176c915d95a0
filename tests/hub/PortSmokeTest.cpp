/*
 * Sends one process-start record through the emulated driver to a port callback and checks that
 * the 7 written by the callback returns as the driver's answer. Control is initialised before
 * scan, then the callback is set; the services go down in reverse order.
 */
#include <gtest/gtest.h>

#include "hub/PortLibrary.h"
#include "tests/support/DriverScope.h"
#include "tests/support/RecordBuilder.h"

namespace {

void Allow(const Z::QB::PortMessageInfo* message, Z::QB::PortReplyInfo* reply) {
  reply->Result = 7;
  (void)message;
}

TEST(PortSmoke, RoundTrip) {
  TestSupport::DriverScope scope;
  auto* ports = scope.Ports();
  ASSERT_EQ(ports->Init(Z::QB::kServiceControl), 0u);
  ASSERT_EQ(ports->Init(Z::QB::kServiceScan), 0u);
  ASSERT_EQ(ports->SetCallback(1, Z::QB::AsPortCallback(&Allow), nullptr), 0u);
  auto record = TestSupport::RecordBuilder::ProcessStart().Kind(4).Build();
  auto answer = scope.Driver().Send(record.bytes);
  EXPECT_EQ(answer.outcome, Platform::Emu::DriverEmulator::Outcome::Answered);
  EXPECT_EQ(answer.result, 7u);
  ports->Uninit(Z::QB::kServiceScan);
  ports->Uninit(Z::QB::kServiceControl);
}

}  // namespace
