/*
 * These single-threaded tests pin down how the lock counts nested holdings, as seen through
 * Inspect snapshots. Each test is a run of acquisitions and releases, and ExpectState compares a
 * snapshot with the expected counters between steps. The thread's holding is one packed word in
 * which a write adds 0x10000 and a read adds 1, so 0x20001 means two writes and one read. The
 * writer and reader counters count the thread once, however deep it nests.
 */
#include "sdk/RecursiveRWLock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace Z {
namespace {

using Snapshot = RecursiveRWLock::Snapshot;

// The lock's counters after the calling thread's acquisitions so far.
void ExpectState(RecursiveRWLock& lock, uint32_t writers, uint32_t readers, uint32_t holding, const char* when) {
  const Snapshot s = lock.Inspect();
  EXPECT_EQ(s.writers, writers) << when;
  EXPECT_EQ(s.readers, readers) << when;
  EXPECT_EQ(s.holding, holding) << when;
  // With a single thread in play, the number of holders follows from whether that thread holds
  // anything.
  EXPECT_EQ(s.holders, holding == 0 ? 0u : 1u) << when;
  // One thread never waits, so no event is ever made.
  EXPECT_FALSE(s.writerEvent) << when;
  EXPECT_FALSE(s.readerEvent) << when;
  EXPECT_EQ(s.waitingReaders, 0u) << when;
}

TEST(RecursiveRWLock, NestedReadsCountOnceAsAReader) {
  RecursiveRWLock lock;
  lock.ReadLock();
  lock.ReadLock();
  lock.ReadLock();
  ExpectState(lock, 0, 1, 3, "three reads");
  lock.ReadUnlock();
  lock.ReadUnlock();
  ExpectState(lock, 0, 1, 1, "one read left");
  lock.ReadUnlock();
  ExpectState(lock, 0, 0, 0, "all released");
}

TEST(RecursiveRWLock, WriterNestsReadsAndWritesInEitherOrder) {
  RecursiveRWLock lock;
  ASSERT_TRUE(lock.WriteLock());
  lock.ReadLock();
  ASSERT_TRUE(lock.WriteLock());
  // Nested writes by a writer do not count it again.
  ExpectState(lock, 1, 0, 0x20001, "write, read, write");
  lock.WriteUnlock();
  ExpectState(lock, 1, 0, 0x10001, "inner write released");
  lock.ReadUnlock();
  ExpectState(lock, 1, 0, 0x10000, "read released");
  lock.WriteUnlock();
  ExpectState(lock, 0, 0, 0, "all released");
}

TEST(RecursiveRWLock, WriterThatKeepsReadsBecomesAReader) {
  RecursiveRWLock lock;
  ASSERT_TRUE(lock.WriteLock());
  lock.ReadLock();
  lock.ReadLock();
  // Taking one write from 0x10002 leaves 2, so the thread moves from the writer counter to the
  // reader counter and still holds the lock.
  lock.WriteUnlock();
  ExpectState(lock, 0, 1, 2, "write released under two reads");
  lock.ReadUnlock();
  lock.ReadUnlock();
  ExpectState(lock, 0, 0, 0, "all released");
}

TEST(RecursiveRWLock, SoleReaderUpgradesAtOnceAndKeepsItsReads) {
  RecursiveRWLock lock;
  lock.ReadLock();
  lock.ReadLock();
  // The holding goes from 2 to 0x10002, and the thread leaves the reader counter as it enters the
  // writer counter.
  ASSERT_TRUE(lock.WriteLock());
  ExpectState(lock, 1, 0, 0x10002, "upgraded");
  ASSERT_TRUE(lock.WriteLock());
  ExpectState(lock, 1, 0, 0x20002, "nested write after the upgrade");
  lock.WriteUnlock();
  lock.WriteUnlock();
  ExpectState(lock, 0, 1, 2, "back to reading");
  lock.ReadUnlock();
  lock.ReadUnlock();
  ExpectState(lock, 0, 0, 0, "all released");
}

TEST(RecursiveRWLock, The65536thNestedReadCarriesIntoTheWriteCount) {
  RecursiveRWLock lock;
  // This fills the low 16 bits, so the next read adds 1 to 0xFFFF and gives 0x10000, the same word
  // as a single write.
  for (uint32_t i = 0; i < 0xFFFF; ++i) lock.ReadLock();
  ExpectState(lock, 0, 1, 0xFFFF, "at the read limit");
  lock.ReadLock();
  ExpectState(lock, 0, 1, 0x10000, "one past the limit");
  // The word now looks like a write holding: a write request nests without counting a writer.
  ASSERT_TRUE(lock.WriteLock());
  ExpectState(lock, 0, 1, 0x20000, "write after the carry");
  lock.WriteUnlock();
  // Matching releases still come back to nothing.
  for (uint32_t i = 0; i < 0x10000; ++i) lock.ReadUnlock();
  ExpectState(lock, 0, 0, 0, "all released");
}

// A thread keeps its holdings of many locks apart, beyond the few it keeps in place, and in
// any order of release.
TEST(RecursiveRWLock, OneThreadHoldsManyLocksAtOnce) {
  constexpr int kLocks = 20;
  RecursiveRWLock locks[kLocks];
  for (int i = 0; i < kLocks; ++i) {
    locks[i].ReadLock();
    if (i % 2 == 0) {
      ASSERT_TRUE(locks[i].WriteLock());
    }
    for (int j = 0; j < i % 3; ++j) locks[i].ReadLock();
  }
  for (int i = 0; i < kLocks; ++i) {
    // For i = 8 the loop above took one read, one write and two more reads, which gives 1 + 2 +
    // kWriteStep.
    const uint32_t expected = 1 + i % 3 + (i % 2 == 0 ? RecursiveRWLock::kWriteStep : 0);
    EXPECT_EQ(locks[i].Inspect().holding, expected) << i;
  }
  // This pass frees locks 0, 3, 6 and so on up to 18, which leaves gaps among the locks still
  // held.
  for (int i = 0; i < kLocks; i += 3) {
    for (int j = 0; j < i % 3; ++j) locks[i].ReadUnlock();
    if (i % 2 == 0) locks[i].WriteUnlock();
    locks[i].ReadUnlock();
    ExpectState(locks[i], 0, 0, 0, "released out of order");
  }
  // The test compares before it decrements, so the body sees 19 down to 0 and the rest go in
  // reverse order.
  for (int i = kLocks; i-- > 0;) {
    if (i % 3 == 0) continue;
    for (int j = 0; j < i % 3; ++j) locks[i].ReadUnlock();
    if (i % 2 == 0) locks[i].WriteUnlock();
    locks[i].ReadUnlock();
    ExpectState(locks[i], 0, 0, 0, "released");
  }
}

TEST(RecursiveRWLock, GuardsReleaseWhatTheyTook) {
  RecursiveRWLock lock(0);
  {
    RecursiveRWLock::ReadGuard read(&lock);
    {
      RecursiveRWLock::WriteGuard write(&lock);
      EXPECT_TRUE(write.Acquired());
      RecursiveRWLock::ReadGuard nested(&lock);
      ExpectState(lock, 1, 0, 0x10002, "read, write, read");
    }
    // Guards are destroyed in reverse order of declaration: the nested read takes 0x10002 to
    // 0x10001, then the write guard leaves 1.
    ExpectState(lock, 0, 1, 1, "inner guards gone");
  }
  ExpectState(lock, 0, 0, 0, "all guards gone");
}

}  // namespace
}  // namespace Z
