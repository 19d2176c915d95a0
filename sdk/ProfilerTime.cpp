#include "sdk/ProfilerTime.h"

#include "cx/DynMemPool.h"

namespace Z::Profiler {

// No probe is available.
bool Time::Probe1() { return false; }

// Nothing is fetched; the arguments are left alone.
uint32_t Time::Fetch1(void**, uint64_t*) { return 20; }

// No probe is available.
bool Time::Probe2() { return false; }

// Nothing is fetched; the arguments are left alone.
uint32_t Time::Fetch2(void**, uint64_t*) { return 20; }

// A pool over the process heap gives the block back; its result says nothing worth passing on.
void Time::FreeBuffer(void* buffer) {
  if (buffer == nullptr) return;
  CX::Util::DynMemPool pool;
  (void)pool.Free(buffer);
}

}  // namespace Z::Profiler
