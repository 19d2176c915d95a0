/*
 * Follows one event handle through its life to check that its flags start clear, change under a
 * mask and can no longer be read or set after closing.
 */
#include "platform/Handle.h"

#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/Synchronization.h"

namespace Platform {
namespace {

// A handle's flags are its own: set, cleared by mask, and gone with the handle.
TEST(HandleInformation, FlagsAreSetByMaskAndGoWithTheHandle) {
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  ASSERT_NE(event, nullptr);
  // Starts non-zero, so the zero expected below proves that the call wrote the value.
  uint32_t flags = 0xFF;
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, 0u) << "a new handle is not inherited";
  ASSERT_TRUE(SetHandleInformation(event, kHandleFlagInherit, kHandleFlagInherit));
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, kHandleFlagInherit);
  // The mask picks protect-from-close and the value lacks that bit, so it stays clear and the
  // CloseHandle below can succeed.
  ASSERT_TRUE(SetHandleInformation(event, kHandleFlagProtectFromClose, kHandleFlagInherit))
      << "only the masked flag changes";
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, kHandleFlagInherit);
  ASSERT_TRUE(SetHandleInformation(event, kHandleFlagInherit, 0));
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, 0u);
  ASSERT_TRUE(CloseHandle(event));

  SetLastError(0);
  EXPECT_FALSE(GetHandleInformation(event, &flags));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  SetLastError(0);
  EXPECT_FALSE(SetHandleInformation(event, kHandleFlagInherit, kHandleFlagInherit));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace Platform
