// The driver's operation lists are outside input: whatever the answer holds (a record count,
// lengths and records), the plug-in's walk must stay inside its buffer and hand on only
// records that pass the record check, which lie one after another inside that buffer.
// The answer comes from the emulated driver's control port, as a list query receives it.
//
// The list is asked with a smaller buffer than the plug-in's own: the walk is the same, but it
// visits every empty record of the buffer's zeroed tail, which for the 512 KiB buffer is most
// of an input's time. Answers that would not fit are left out, since the regrown buffer's size
// comes from the answer and could take gigabytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hub/FLTUM.h"
#include "hub/IOperation.h"
#include "platform/emu/DriverEmulator.h"

namespace {

constexpr uint32_t kBuffer = 16384;

struct Walk {
  uint64_t delivered = 0;
  uint64_t bytes = 0;
  uint64_t limit = 0;
};

uint32_t OnRecord(Z::QB::IOperation* operation, void* context) {
  auto* walk = static_cast<Walk*>(context);
  ++walk->delivered;
  walk->bytes += operation->GetRecordSize();
  if (operation->GetRecordSize() < 168 || walk->bytes > walk->limit) std::abort();
  return 0;
}

// One plug-in with its control connection for the whole run.
Z::QB::FLTUM* Plugin() {
  static Z::QB::FLTUM* plugin = [] {
    Platform::Emu::DriverEmulator::Instance().Reset();
    Z::QB::FLTUM* made = Z::QB::FLTUM::Make(nullptr);
    if (made == nullptr || made->PreStart() != 0) std::abort();
    return made;
  }();
  return plugin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kBuffer) return 0;
  Z::QB::FLTUM* plugin = Plugin();
  Platform::Emu::DriverEmulator::Instance().SetAnswer(Z::QB::FLTUM::kListDriverOperations,
                                                      std::vector<uint8_t>(data, data + size), 1);
  Walk walk;
  walk.limit = kBuffer;
  const uint32_t status = plugin->QueryList(Z::QB::FLTUM::kListDriverOperations, kBuffer, &OnRecord, &walk);
  if (status != 0 && walk.delivered != 0) std::abort();
  return 0;
}
