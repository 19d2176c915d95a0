#include "sdk/DllMain.h"

#include "cx/Wpp.h"
#include "platform/ThreadPool.h"
#include "platform/Threads.h"
#include "sdk/ZMem.h"

namespace Z {
namespace {

constexpr int32_t kTrue = 1;
constexpr int32_t kFalse = 0;

template <typename... Args>
void LibraryTrace(uint8_t level, const Platform::GUID& id, const Args&... args) {
  Wpp::Trace(Wpp::kAreaLibrary, level, id, args...);
}

int32_t Attach() {
  Wpp::Register();
  LibraryTrace(Wpp::kLevelVerbose, TraceId::kAttach);
  if (ZMem::CreateHeaps()) return kTrue;
  ZMem::DestroyHeaps();
  LibraryTrace(Wpp::kLevelCritical, TraceId::kHeapFailure);
  return kFalse;
}

int32_t Detach() {
  LibraryTrace(Wpp::kLevelVerbose, TraceId::kDetach);
  // Whatever is still live goes into the trace, whether or not the host stopped the SDK.
  ZMem::ReportLiveBlocks();
  if (!ZMem::DestroyHeaps()) LibraryTrace(Wpp::kLevelCritical, TraceId::kHeapFailure);
  Wpp::Unregister();
  return kTrue;
}

}  // namespace

int32_t DllMain(void* /*instance*/, uint32_t reason, void* /*reserved*/) {
  switch (reason) {
    case kDllProcessAttach:
      return Attach();
    case kDllProcessDetach:
      return Detach();
    case kDllThreadAttach:
      LibraryTrace(Wpp::kLevelVerbose, TraceId::kThreadAttach, Platform::GetCurrentThreadId());
      return kTrue;
    case kDllThreadDetach:
      LibraryTrace(Wpp::kLevelVerbose, TraceId::kThreadDetach, Platform::GetCurrentThreadId());
      return kTrue;
    default:
      return kTrue;
  }
}

bool ProcessAttach() {
  if (DllMain(nullptr, kDllProcessAttach, nullptr) != kFalse) return true;
  DllMain(nullptr, kDllProcessDetach, nullptr);
  return false;
}

// The pools' threads end first: they may still be on their way out of the library's code.
void ProcessDetach() {
  Platform::ReleaseThreadpoolThreads();
  if (ZMem::IsAttached()) DllMain(nullptr, kDllProcessDetach, nullptr);
}

}  // namespace Z
