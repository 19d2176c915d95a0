#include "platform/emu/ThreadMode.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Platform::Emu {
namespace {

constexpr int kIoPrioWhoProcess = 1;  // with id 0: the calling thread
constexpr int kIoPrioClassShift = 13;
constexpr int kIoPrioClassIdle = 3;

struct Mode {
  bool background = false;
  long savedIoPriority = 0;
};
thread_local Mode tMode;

}  // namespace

// The priority change is best effort: a kernel that refuses it leaves the mode's bookkeeping,
// which is what callers observe, intact.
bool EnterBackgroundMode() {
  if (tMode.background) return false;
  const long current = syscall(SYS_ioprio_get, kIoPrioWhoProcess, 0);
  tMode.savedIoPriority = current < 0 ? 0 : current;
  syscall(SYS_ioprio_set, kIoPrioWhoProcess, 0, kIoPrioClassIdle << kIoPrioClassShift);
  tMode.background = true;
  return true;
}

bool LeaveBackgroundMode() {
  if (!tMode.background) return false;
  syscall(SYS_ioprio_set, kIoPrioWhoProcess, 0, tMode.savedIoPriority);
  tMode.background = false;
  return true;
}

bool InBackgroundMode() { return tMode.background; }

}  // namespace Platform::Emu
