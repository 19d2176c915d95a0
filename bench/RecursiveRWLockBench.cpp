// The object manager's recursive lock uncontended (one atomic step on its state word and the
// calling thread's holdings per call) beside std::shared_mutex, for a read and a write
// acquire/release pair, and for a nested read inside a read, which the standard lock cannot do
// at all.
#include <benchmark/benchmark.h>

#include <shared_mutex>

#include "platform/Synchronization.h"
#include "sdk/RecursiveRWLock.h"

namespace {

void BM_Read_Kit(benchmark::State& state) {
  Z::RecursiveRWLock lock;
  for (auto _ : state) {
    lock.ReadLock();
    benchmark::ClobberMemory();
    lock.ReadUnlock();
  }
}

void BM_Read_SharedMutex(benchmark::State& state) {
  std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
}

void BM_Write_Kit(benchmark::State& state) {
  Z::RecursiveRWLock lock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.WriteLock());
    benchmark::ClobberMemory();
    lock.WriteUnlock();
  }
}

void BM_Write_SharedMutex(benchmark::State& state) {
  std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}

// The nested form the object manager sees when a callback looks up another object.
void BM_NestedRead_Kit(benchmark::State& state) {
  Z::RecursiveRWLock lock;
  lock.ReadLock();
  for (auto _ : state) {
    lock.ReadLock();
    benchmark::ClobberMemory();
    lock.ReadUnlock();
  }
  lock.ReadUnlock();
}

// The guard entered and left twice, as every acquire and release once did; now only waits take it.
void BM_GuardOnly(benchmark::State& state) {
  Platform::CRITICAL_SECTION guard;
  Platform::InitializeCriticalSectionAndSpinCount(&guard, 400);
  for (auto _ : state) {
    Platform::EnterCriticalSection(&guard);
    Platform::LeaveCriticalSection(&guard);
    benchmark::ClobberMemory();
    Platform::EnterCriticalSection(&guard);
    Platform::LeaveCriticalSection(&guard);
  }
  Platform::DeleteCriticalSection(&guard);
}

}  // namespace

BENCHMARK(BM_Read_Kit);
BENCHMARK(BM_Read_SharedMutex);
BENCHMARK(BM_Write_Kit);
BENCHMARK(BM_Write_SharedMutex);
BENCHMARK(BM_NestedRead_Kit);
BENCHMARK(BM_GuardOnly);
BENCHMARK_MAIN();
