/*
 * Checks that a scope guard calls one chosen member function when it is built and the other when
 * its block is left.
 */
#include "cx/Scope.h"

#include <gtest/gtest.h>

#include <string>

namespace CX {
namespace {

// A lock that writes down what the guard does to it.
struct RecordingLock {
  void Enter() { trail += "E"; }
  void Leave() { trail += "L"; }
  std::string trail;
};

TEST(Scope, EntersOnConstructionAndLeavesOnEveryWayOut) {
  RecordingLock lock;
  using Guard = Scope<RecordingLock, &RecordingLock::Enter, &RecordingLock::Leave>;
  {
    Guard guard(&lock);
    EXPECT_EQ(lock.trail, "E");
  }
  EXPECT_EQ(lock.trail, "EL");
  const auto leaveEarly = [&lock](bool early) {
    Guard guard(&lock);
    if (early) return 1;
    lock.trail += "-";
    return 2;
  };
  EXPECT_EQ(leaveEarly(true), 1);
  EXPECT_EQ(leaveEarly(false), 2);
  // Three guards in a row: "EL" from the block, "EL" from the early return, "E-L" from the late
  // one.
  EXPECT_EQ(lock.trail, "ELELE-L");
}

}  // namespace
}  // namespace CX
