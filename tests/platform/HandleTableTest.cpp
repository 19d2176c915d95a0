/*
 * Checks that a handle stops working once closed, that lookups respect the object's kind, and that
 * a later insertion gets a different value. The tests insert a probe whose destructor sets a flag,
 * which shows when the last reference goes. They share one table instance, so each closes what it
 * inserts.
 */
#include "platform/emu/HandleTable.h"

#include <gtest/gtest.h>

#include "platform/LastError.h"

namespace Platform::Emu {
namespace {

struct Probe : KernelObject {
  explicit Probe(bool* destroyed) : KernelObject(ObjectKind::Event), destroyed(destroyed) {}
  ~Probe() override { *destroyed = true; }
  // Must outlive the probe, because the destructor writes through it.
  bool* destroyed;
};

TEST(HandleTable, CloseTwiceFailsWithInvalidHandle) {
  bool destroyed = false;
  HANDLE h = HandleTable::Instance().Insert(std::make_shared<Probe>(&destroyed));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, kInvalidHandleValue);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(destroyed);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST(HandleTable, LookupChecksKindAndKeepsObjectAliveAfterClose) {
  bool destroyed = false;
  HANDLE h = HandleTable::Instance().Insert(std::make_shared<Probe>(&destroyed));
  EXPECT_EQ(HandleTable::Instance().Lookup(h, ObjectKind::File), nullptr);
  auto held = HandleTable::Instance().LookupAs<Probe>(h, ObjectKind::Event);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  // The table has dropped its reference, but held still owns the probe.
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(HandleTable::Instance().Lookup(h), nullptr);
  held.reset();
  EXPECT_TRUE(destroyed);
}

TEST(HandleTable, ValuesAreNotReused) {
  bool d1 = false, d2 = false;
  HANDLE a = HandleTable::Instance().Insert(std::make_shared<Probe>(&d1));
  ASSERT_TRUE(CloseHandle(a));
  HANDLE b = HandleTable::Instance().Insert(std::make_shared<Probe>(&d2));
  EXPECT_NE(a, b);
  EXPECT_TRUE(CloseHandle(b));
}

}  // namespace
}  // namespace Platform::Emu
