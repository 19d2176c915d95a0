/*
 * Both tests get the object by its class id, query its typed interface, call through that, and
 * then give back the two references.
 */
#include "sdk/ProfilerTime.h"

#include <gtest/gtest.h>

#include "cx/ProcessHeap.h"
#include "sdk/Exports.h"
#include "sdk/IProfilerTime.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"

namespace {

TEST(ProfilerTime, MeasuresNothing) {
  // Taken before the object exists, so the last check covers its whole life.
  const int32_t live = Z::LiveObjectBytes();
  Z::IObject* object = Z_GetObject("Z.Profiler.Time");
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->Supports("Z.Profiler.ITime"));
  auto* time = Z::QueryInterface<Z::Profiler::ITime>(object);
  ASSERT_NE(time, nullptr);
  EXPECT_STREQ(time->GetInterfaceId(), "Z.Profiler.ITime");
  int marker = 0;
  // Known starting values make any write by the fetches show after the loop.
  void* buffer = &marker;
  uint64_t size = 77;
  for (int call = 0; call < 3; ++call) {
    EXPECT_FALSE(time->Probe1());
    EXPECT_FALSE(time->Probe2());
    EXPECT_EQ(time->Fetch1(&buffer, &size), 20u);
    EXPECT_EQ(time->Fetch2(&buffer, &size), 20u);
  }
  EXPECT_EQ(buffer, &marker);
  EXPECT_EQ(size, 77u);
  // Lookup and query each hold one reference, so the count goes 2, 1, 0.
  EXPECT_EQ(time->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

// FreeBuffer takes blocks of the process heap; the sanitizer builds see a wrong free.
TEST(ProfilerTime, FreeBufferReturnsProcessHeapBlocks) {
  Z::IObject* object = Z_GetObject("Z.Profiler.Time");
  auto* time = Z::QueryInterface<Z::Profiler::ITime>(object);
  ASSERT_NE(time, nullptr);
  time->FreeBuffer(nullptr);
  time->FreeBuffer(CX::ProcessHeap::Alloc(64));
  // 1 MiB, beside the 64-byte block and the null above.
  time->FreeBuffer(CX::ProcessHeap::Alloc(1 << 20));
  time->Release();
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
