#pragma once
// Makes allocations on the process heap fail for the length of a test.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Heap.h"
#include "platform/HeapFaults.h"

namespace TestSupport {

class ProcessHeapFaults : public ::testing::Test {
 protected:
  void TearDown() override { Platform::HeapFaults::Reset(); }

  // Every process-heap allocation from now on fails.
  static void FailAll() {
    Platform::HeapFaults::FailAllocationsWhen(
        [](Platform::HANDLE heap, size_t) { return heap == Platform::GetProcessHeap(); });
  }
  static void Heal() { Platform::HeapFaults::Reset(); }
  static uint64_t Injected() { return Platform::HeapFaults::Injected(); }
};

}  // namespace TestSupport
