#include "sdk/LoadOrder.h"

#include "sdk/ClassRegistry.h"
#include "sdk/Exports.h"
#include "sdk/HandlerLists.h"
#include "sdk/TypeTags.h"
#include "sdk/ZMem.h"

namespace Z::SDK {

// The classes fill the registry from static initialisers of their own source files, before or
// after this runs; the other tables join here at their places as their subsystems arrive.
void RunLoadOrder() {
  ClassRegistry::Instance();
  Props::UnflaggedMark();
  Props::TypeTags();
  Callbacks::MakeNamedLists();
  ZMem::Heap(ZMem::kGenHeap);  // the heap table; the heaps themselves are created at attach
  // The expression language's two operator tables come here.
  SingletonLock();
  // The port client's three counted-initialisation records come here.
}

namespace {
[[maybe_unused]] const bool loaded = (RunLoadOrder(), true);
}  // namespace

}  // namespace Z::SDK
