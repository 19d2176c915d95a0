/*
 * Checks a thread wrapper that copies a callable, runs it on a new thread and is joined by Wait. A
 * successful Start fills the handle, further starts are refused until Wait has returned, and Wait
 * clears the handle so that the object can start again. A start that fails on an idle object
 * leaves the handle null. Results shared with the thread are atomics and are read after Wait.
 */
#include "cx/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cx/Event.h"
#include "platform/Synchronization.h"
#include "platform/Threads.h"

namespace CX::Sys {
namespace {

TEST(SysThread, RunsItsOwnCopyOfTheCallableOnceAndFreesIt) {
  auto marker = std::make_shared<int>(7);
  std::atomic<int> runs{0};
  std::atomic<uint32_t> ranOn{0};
  Thread thread;
  {
    auto body = [marker, &runs, &ranOn] {
      runs += *marker;
      ranOn = Platform::GetCurrentThreadId();
    };
    ASSERT_EQ(thread.Start(body).code, 0u);
  }  // the caller's callable is gone; the thread holds a copy
  EXPECT_NE(thread.GetHandle(), nullptr);
  // The id is taken before Wait, which gives up the thread.
  const uint32_t id = thread.GetId();
  ASSERT_EQ(thread.Wait().code, 0u);
  EXPECT_EQ(runs.load(), 7);
  EXPECT_EQ(ranOn.load(), id);
  EXPECT_NE(id, Platform::GetCurrentThreadId());
  EXPECT_EQ(marker.use_count(), 1);  // the copy was destroyed on the thread
  EXPECT_EQ(thread.GetHandle(), nullptr);
}

TEST(SysThread, SecondStartIsRefusedWhileTheFirstRuns) {
  Event release;
  ASSERT_EQ(release.Create(true).code, 0u);
  std::atomic<int> runs{0};
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
    // Waiting here keeps the first thread alive while the second Start is tried.
    Platform::WaitForSingleObject(release.GetHandle(), Platform::kInfinite);
    ++runs;
  }).code, 0u);
  const Platform::HANDLE first = thread.GetHandle();
  const Result again = thread.Start([&] { runs += 100; });
  EXPECT_EQ(again.code, 28u);
  EXPECT_STREQ(again.message, "Thread already started");
  EXPECT_EQ(thread.GetHandle(), first);
  ASSERT_EQ(release.Set().code, 0u);
  ASSERT_EQ(thread.Wait().code, 0u);
  EXPECT_EQ(runs.load(), 1);
  // After Wait the same object starts a new thread.
  ASSERT_EQ(thread.Start([&] { runs += 10; }).code, 0u);
  ASSERT_EQ(thread.Wait().code, 0u);
  // 1 from the first run plus 10 from the restart; the refused callable would have added 100.
  EXPECT_EQ(runs.load(), 11);
}

TEST(SysThread, WaitWithoutAThreadAnswers18) {
  Thread thread;
  const Result r = thread.Wait();
  EXPECT_EQ(r.code, 18u);
  EXPECT_STREQ(r.message, "Thread not started");
  ASSERT_EQ(thread.Start([] {}).code, 0u);
  ASSERT_EQ(thread.Wait().code, 0u);
  EXPECT_EQ(thread.Wait().code, 18u);  // waited once already
}

TEST(SysThread, EmptyCallablesStartNothing) {
  Thread thread;
  // Calling an empty std::function throws, so it has to be refused before a thread exists.
  EXPECT_EQ(thread.Start(std::function<void()>()).code, 16u);
  void (*none)() = nullptr;
  EXPECT_EQ(thread.Start(none).code, 16u);
  EXPECT_EQ(thread.GetHandle(), nullptr);
  EXPECT_EQ(thread.Wait().code, 18u);
}

TEST(SysThread, CallableThatCannotBeCopiedGives22) {
  struct Throwing {
    Throwing() = default;
    // Start has to copy its argument, and this copy fails as if memory had run out. The exception
    // must come back as code 22 and not escape from Start.
    Throwing(const Throwing&) { throw std::bad_alloc(); }
    void operator()() const {}
  };
  Thread thread;
  const Throwing callable;
  const Result r = thread.Start(callable);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Memory allocation error");
  EXPECT_EQ(thread.GetHandle(), nullptr);
}

}  // namespace
}  // namespace CX::Sys
