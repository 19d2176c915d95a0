#pragma once
// The library's entry routine and what the runtime's entry code does around it: attach
// registers the trace provider and creates the private heaps, detach reports what is still
// live, destroys the heaps and unregisters. The library's constructor and destructor stand in
// for the loader's calls (sdk/ZMem.cpp): on Linux from the ELF loader, in zsdk.dll from the
// MinGW runtime's entry at process attach and detach.
#include <cstdint>

#include "platform/Guid.h"

namespace Z {

// Reasons of the entry routine.
enum : uint32_t {
  kDllProcessDetach = 0,
  kDllProcessAttach = 1,
  kDllThreadAttach = 2,
  kDllThreadDetach = 3,
};

// The entry routine: TRUE (1), or FALSE (0) when process attach cannot create the heaps.
int32_t DllMain(void* instance, uint32_t reason, void* reserved);

// Load: the attach step, and the detach step at once when attach fails (a failed load cannot
// fail dlopen here, so the library stays loaded but unusable: Z::ZMem::IsAttached() is false).
bool ProcessAttach();
// Unload: waits for the thread pools' threads to end, then the detach step, unless attach
// failed and ran it already.
void ProcessDetach();

// Identifiers of the library's trace messages (area 2), published with the build.
namespace TraceId {
using Platform::GUID;
// attach and detach (level 5, no data), heap failure (level 1, no data)
inline constexpr GUID kAttach{0x085E65CF, 0x2172, 0x40AF, {0xA3, 0xC1, 0x2F, 0x1F, 0x0E, 0x2F, 0xFD, 0xFE}};
inline constexpr GUID kDetach{0xBF3C42A8, 0x16F5, 0x4796, {0x8C, 0x2D, 0x73, 0x1C, 0xF7, 0x50, 0xA5, 0x03}};
inline constexpr GUID kHeapFailure{0x3EE0841B, 0xA0AF, 0x4801, {0x9E, 0xED, 0xE5, 0x03, 0x2A, 0x41, 0x1F, 0xD9}};
// thread attach and detach (level 5, the thread id u32)
inline constexpr GUID kThreadAttach{0xDD3CE450, 0x8C71, 0x4722, {0xBC, 0xC1, 0x1F, 0x18, 0x9A, 0x62, 0x62, 0x06}};
inline constexpr GUID kThreadDetach{0x631C9EFA, 0x21CF, 0x46E8, {0x96, 0x19, 0xF2, 0x0E, 0xEE, 0x9C, 0xF4, 0x75}};
}  // namespace TraceId

}  // namespace Z
