/*
 * Checks Event's calls and its two reset modes on a single thread. Without a handle, Set and Reset
 * return 18 with empty text, while Close succeeds. Create may be called again on a live object and
 * swaps in a fresh event.
 */
#include "cx/Event.h"

#include <gtest/gtest.h>

#include "platform/Handle.h"
#include "platform/Synchronization.h"
#include "tests/support/WindowsSkip.h"

namespace CX::Sys {
namespace {

// A zero timeout polls without blocking. On an automatic event a true answer also uses up the
// signal, so asking twice gives true, then false.
bool Signalled(const Event& event) {
  return Platform::WaitForSingleObject(event.GetHandle(), 0) == Platform::kWaitObject0;
}

TEST(SysEvent, SetAndResetNeedAnEvent) {
  Event event;
  EXPECT_EQ(event.Set().code, 18u);
  EXPECT_EQ(event.Reset().code, 18u);
  EXPECT_STREQ(event.Set().message, "");
  EXPECT_EQ(event.Close().code, 0u);  // closing nothing is fine
  ASSERT_EQ(event.Create(false).code, 0u);
  EXPECT_EQ(event.Set().code, 0u);
  EXPECT_EQ(event.Close().code, 0u);
  EXPECT_EQ(event.GetHandle(), nullptr);
  // Close puts the object back in its initial state, so Set is refused as it was before Create.
  EXPECT_EQ(event.Set().code, 18u);
}

TEST(SysEvent, AutomaticResetIsConsumedByOneWait) {
  Event event;
  ASSERT_EQ(event.Create(false).code, 0u);
  EXPECT_FALSE(Signalled(event));  // starts non-signalled
  ASSERT_EQ(event.Set().code, 0u);
  ASSERT_EQ(event.Set().code, 0u);  // two signals before a wait count as one
  EXPECT_TRUE(Signalled(event));
  EXPECT_FALSE(Signalled(event));
}

TEST(SysEvent, ManualResetStaysSignalledUntilReset) {
  Event event;
  ASSERT_EQ(event.Create(true).code, 0u);
  EXPECT_FALSE(Signalled(event));
  ASSERT_EQ(event.Set().code, 0u);
  EXPECT_TRUE(Signalled(event));
  EXPECT_TRUE(Signalled(event));
  ASSERT_EQ(event.Reset().code, 0u);
  EXPECT_FALSE(Signalled(event));
}

TEST(SysEvent, CreateReplacesTheEventHeld) {
  ZSDK_SKIP_ON_WINDOWS("the system hands a closed handle's value to the next object, so closing it again succeeds");
  Event event;
  ASSERT_EQ(event.Create(true).code, 0u);
  // The raw value is kept because GetHandle returns the new event's handle after the second
  // Create.
  const Platform::HANDLE first = event.GetHandle();
  ASSERT_EQ(event.Set().code, 0u);
  ASSERT_EQ(event.Create(false).code, 0u);
  EXPECT_FALSE(Signalled(event));  // the new one starts non-signalled
  // The first handle was closed: closing it again fails.
  EXPECT_FALSE(Platform::CloseHandle(first));
}

}  // namespace
}  // namespace CX::Sys
