/*
 * Keeps a per-thread countdown that lets some conversions pass and then fails the next ones: with
 * skip 1 and count 2, the first call works, the second and third fail, the fourth works again.
 */
#include "platform/TextConversionHooks.h"

#include "platform/LastError.h"
#include "platform/TextConversion.h"

namespace Platform::TestHooks {
namespace {

struct FailHook {
  uint32_t skip = 0;
  uint32_t count = 0;
  uint32_t error = 0;
};
thread_local FailHook tFailHook;

}  // namespace

bool TextConversionFails() {
  FailHook& hook = tFailHook;
  if (hook.count == 0) return false;
  if (hook.skip > 0) {
    --hook.skip;
    return false;
  }
  --hook.count;
  SetLastError(hook.error);
  return true;
}

void FailTextConversions(uint32_t skip, uint32_t count, uint32_t error) { tFailHook = {skip, count, error}; }
void ResetTextConversions() { tFailHook = {}; }

}  // namespace Platform::TestHooks
