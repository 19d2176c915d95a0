/*
 * Checks the environment that hands out memory on the NANO heap: its counters, its answer to
 * refused memory, its case routines and the reference-counted objects that live in it. Alloc,
 * Realloc and Free take the environment as their first argument, and Snapshot reads the counters
 * they keep. An environment made with 0 keeps none. Case routines are looked up in ntdll when an
 * environment is created, so tests that remove exports make a new one afterwards. An object is
 * freed through its environment at the last Release unless a callback takes over.
 */
#include "hub/NanoEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hub/NanoObject.h"
#include "platform/HeapFaults.h"
#include "platform/Native.h"
#include "platform/emu/SystemModules.h"
#include "sdk/ZMem.h"

namespace {

using Z::Nano::Environment;

class NanoEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    env_ = Environment::Create();
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override {
    Environment::Destroy(env_);
    Platform::HeapFaults::Reset();
    // Puts back the modules and exports that a test hid, since the emulated system is shared by
    // the whole process.
    Platform::Emu::SystemModules::Instance().Restore();
  }
  // The next allocation on the NANO heap fails.
  static void FailNextNanoAllocation() {
    void* heap = Z::ZMem::Heap(Z::ZMem::kNano).heap;
    // The condition stays true for this heap, so a test can see several calls refused in a row
    // before it resets the faults.
    Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  }

  Environment* env_ = nullptr;
};

TEST_F(NanoEnvironment, CountsLiveBlocksBytesAndSizes) {
  EXPECT_TRUE(env_->KeepsStatistics());
  void* ten = Z::Nano::Alloc(env_, 10);
  void* thirty = Z::Nano::Alloc(env_, 30);
  ASSERT_NE(ten, nullptr);
  ASSERT_NE(thirty, nullptr);
  // The size header in front of the block must not spoil the alignment of the pointer handed out.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ten) % 8, 0u);
  std::memset(ten, 1, 10);
  std::memset(thirty, 2, 30);
  Z::Nano::Statistics s = env_->Snapshot();
  EXPECT_EQ(s.liveBlocks, 2u);
  EXPECT_EQ(s.liveBytes, 40u);
  EXPECT_EQ(s.smallest, 10u);
  EXPECT_EQ(s.largest, 30u);
  EXPECT_EQ(s.allocations, 2u);
  EXPECT_EQ(s.bytesAllocated, 40u);

  Z::Nano::Free(env_, ten);
  Z::Nano::Free(env_, thirty);
  s = env_->Snapshot();
  EXPECT_EQ(s.liveBlocks, 0u);
  EXPECT_EQ(s.liveBytes, 0u);
  // Peaks outlast the frees: 2 blocks and 40 bytes were live together, although nothing is now.
  EXPECT_EQ(s.peakBlocks, 2u);
  EXPECT_EQ(s.peakBytes, 40u);

  // Alone in the environment a block sets the smallest size afresh.
  void* fifty = Z::Nano::Alloc(env_, 50);
  // The earlier minimum of 10 is dropped because no block was live when this one was made.
  EXPECT_EQ(env_->Snapshot().smallest, 50u);
  Z::Nano::Free(env_, fifty);
  // Freeing null does nothing and must not disturb the counters.
  Z::Nano::Free(env_, nullptr);
}

TEST_F(NanoEnvironment, ReallocationKeepsTheBlockCountAndItsBytes) {
  auto* block = static_cast<uint8_t*>(Z::Nano::Alloc(env_, 10));
  ASSERT_NE(block, nullptr);
  for (uint8_t i = 0; i < 10; ++i) block[i] = i;
  block = static_cast<uint8_t*>(Z::Nano::Realloc(env_, block, 50));
  ASSERT_NE(block, nullptr);
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(block[i], i);
  Z::Nano::Statistics s = env_->Snapshot();
  EXPECT_EQ(s.liveBlocks, 1u);
  EXPECT_EQ(s.liveBytes, 50u);
  EXPECT_EQ(s.peakBytes, 50u);
  EXPECT_EQ(s.largest, 50u);
  // A reallocation counts as an allocation of its full new size, so the totals are 2 calls and 10
  // + 50 = 60 bytes, while only one block is live.
  EXPECT_EQ(s.allocations, 2u);
  EXPECT_EQ(s.bytesAllocated, 60u);

  block = static_cast<uint8_t*>(Z::Nano::Realloc(env_, block, 20));
  s = env_->Snapshot();
  EXPECT_EQ(s.liveBytes, 20u);
  // Shrinking lowers the live bytes from 50 to 20 but never the peak.
  EXPECT_EQ(s.peakBytes, 50u);

  void* fresh = Z::Nano::Realloc(env_, nullptr, 8);  // a plain allocation
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(env_->Snapshot().liveBlocks, 2u);
  Z::Nano::Free(env_, fresh);
  Z::Nano::Free(env_, block);
  EXPECT_EQ(env_->Snapshot().liveBytes, 0u);
}

TEST_F(NanoEnvironment, RefusedMemoryIsNullAndCountsNothing) {
  auto* block = static_cast<uint8_t*>(Z::Nano::Alloc(env_, 16));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x77, 16);
  const Z::Nano::Statistics before = env_->Snapshot();

  FailNextNanoAllocation();
  EXPECT_EQ(Z::Nano::Alloc(env_, 8), nullptr);
  // On failure the caller still owns the old block, so the result must not overwrite the only
  // pointer to it.
  EXPECT_EQ(Z::Nano::Realloc(env_, block, 4096), nullptr);
  Platform::HeapFaults::Reset();
  const Z::Nano::Statistics after = env_->Snapshot();
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.liveBytes, before.liveBytes);
  EXPECT_EQ(after.allocations, before.allocations);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0x77) << "the old block stays intact";
  // A header of five bytes or more would wrap this size round to a tiny number, so the sum has to
  // be checked before the heap is asked.
  EXPECT_EQ(Z::Nano::Alloc(env_, UINT64_MAX - 4), nullptr) << "no room for the size header";
  Z::Nano::Free(env_, block);

  FailNextNanoAllocation();
  // The environment's own memory comes from the same heap, so its creation fails as well.
  EXPECT_EQ(Environment::Create(), nullptr);
}

TEST_F(NanoEnvironment, WithoutStatisticsBlocksArePlain) {
  Environment* plain = Environment::Create(0);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->KeepsStatistics());
  void* block = Z::Nano::Alloc(plain, 24);
  ASSERT_NE(block, nullptr);
  block = Z::Nano::Realloc(plain, block, 48);
  ASSERT_NE(block, nullptr);
  // The counters stay at zero although a block is live, so they cannot be used to find leaks here.
  EXPECT_EQ(plain->Snapshot().allocations, 0u);
  EXPECT_EQ(plain->Snapshot().liveBlocks, 0u);
  Z::Nano::Free(plain, block);
  // This ends the environment in place of Destroy, so plain must not be used after it.
  Z::Nano::Free(plain, plain);  // the environment itself
}

TEST_F(NanoEnvironment, CaseRoutinesComeFromNtdllByName) {
  EXPECT_EQ(env_->UpperCharRoutine(), &Platform::RtlUpperChar);
  EXPECT_EQ(env_->UpcaseRoutine(), &Platform::RtlUpcaseUnicodeChar);
  EXPECT_EQ(env_->DowncaseRoutine(), &Platform::RtlDowncaseUnicodeChar);
  EXPECT_EQ(env_->Upcase(u'\u00E9'), u'\u00C9');
  // Both pairs lie outside ASCII, so a routine that handles only a to z would fail here.
  EXPECT_EQ(env_->Downcase(u'\u0416'), u'\u0436');

  auto& modules = Platform::Emu::SystemModules::Instance();
  // env_ was created before this and is not used to judge the removal; the environment made next
  // does the lookup without the export.
  ASSERT_TRUE(modules.RemoveProcedure(u"ntdll.dll", "RtlDowncaseUnicodeChar"));
  Environment* partial = Environment::Create();
  ASSERT_NE(partial, nullptr);
  // A missing export leaves only its own pointer null and does not make Create fail.
  EXPECT_EQ(partial->DowncaseRoutine(), nullptr);
  EXPECT_NE(partial->UpcaseRoutine(), nullptr);
  EXPECT_EQ(partial->Downcase(u'A'), u'a') << "falls back to CharLowerW";
  EXPECT_EQ(partial->Downcase(u'\u00C9'), u'\u00E9');
  Environment::Destroy(partial);

  ASSERT_TRUE(modules.HideModule(u"ntdll.dll"));
  Environment* none = Environment::Create();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->UpperCharRoutine(), nullptr);
  EXPECT_EQ(none->UpcaseRoutine(), nullptr);
  EXPECT_EQ(none->DowncaseRoutine(), nullptr);
  EXPECT_EQ(none->Upcase(u'z'), u'Z') << "falls back to CharUpperW";
  // A character without case comes back unchanged from the fallback too.
  EXPECT_EQ(none->Upcase(u'1'), u'1');
  Environment::Destroy(none);
}

// An object that records its destruction.
class Probe : public Z::Nano::Object<Probe> {
 public:
  Probe(Environment* env, int* destroyed) : Object(env), destroyed_(destroyed) {}
  // Counts through a pointer to the test's variable, which can still be read once the object is
  // gone.
  ~Probe() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST_F(NanoEnvironment, ObjectsAreFreedInTheirEnvironmentAtTheLastRelease) {
  int destroyed = 0;
  // New passes the environment as the first constructor argument and the rest after it. The object
  // starts with one reference, held by the caller.
  Probe* probe = Z::Nano::New<Probe>(env_, &destroyed);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->GetAllocator(), env_);
  EXPECT_EQ(env_->Snapshot().liveBlocks, 1u);
  EXPECT_EQ(probe->AddRef(), 2u);
  // References can be taken and dropped through a const interface, and they share the one count.
  const Z::Nano::IObject* constant = probe;
  EXPECT_EQ(constant->AddRef(), 3u);
  EXPECT_EQ(constant->Release(), 2u);
  EXPECT_EQ(probe->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(env_->Snapshot().liveBlocks, 0u);

  FailNextNanoAllocation();
  EXPECT_EQ(Z::Nano::New<Probe>(env_, &destroyed), nullptr);
}

TEST_F(NanoEnvironment, AReleaseCallbackRunsInPlaceOfTheFree) {
  // The object sits on the stack, so handing it to the heap's free would be an error. The callback
  // takes that step's place.
  alignas(8) unsigned char storage[sizeof(Probe)];
  int destroyed = 0;
  struct Seen {
    int calls = 0;
    int destroyedAtCall = -1;
    int* destroyed = nullptr;
  } seen{0, -1, &destroyed};
  Probe* probe = new (storage) Probe(env_, &destroyed);
  probe->SetReleaseCallback(
      [](void* context) {
        // The object is already destroyed at this point, so the callback works only with its
        // context.
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->destroyedAtCall = *s->destroyed;
      },
      &seen);
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(seen.calls, 1);
  // 1 and not 0 shows that the destructor had run by the time of the call.
  EXPECT_EQ(seen.destroyedAtCall, 1) << "after the destructor";
  EXPECT_EQ(env_->Snapshot().liveBlocks, 0u);
}

}  // namespace
