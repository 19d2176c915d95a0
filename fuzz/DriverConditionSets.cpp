// Reads any bytes as the conditions the emulated driver keeps: a per-process policy block or a
// persistent rules image (the first byte picks which), then matches an operation against them.
// Whatever the bytes, the driver reads inside them and runs only what prepared.
#include <cstdint>
#include <vector>

#include "hub/DriverConditionMachine.h"
#include "platform/emu/DriverConditions.h"
#include "platform/emu/DriverEmulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (Z::QB::InstallDriverConditionMachine(), true);
  (void)installed;
  if (size == 0) return 0;
  Platform::Emu::DriverConditions& conditions = Platform::Emu::DriverConditions::Instance();
  // Each input gets buffers of its own size, so that any read past them is seen.
  const std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    conditions.BlockAccepted(7, 0, bytes.data(), bytes.size());
  } else {
    conditions.ImageAccepted(bytes.data(), bytes.size());
  }
  // A record of 168 bytes with no values: the conditions' runs read nothing beyond it.
  std::vector<uint8_t> record(168, 0);
  for (uint32_t phase = 1; phase <= 2; ++phase) {
    Platform::Emu::OperationFacts facts;
    facts.pid = 7;
    facts.phase = phase;
    facts.operationClass = 1;
    facts.operation = 2;
    facts.actions = ~uint64_t{0};
    facts.record = record.data();
    facts.recordSize = record.size();
    Platform::Emu::MatchedConditions matched;
    conditions.Match(facts, matched);
  }
  conditions.ProcessStopped(7);
  conditions.ImageAccepted(nullptr, 0);
  Platform::Emu::DriverEmulator::Instance().ClearLogs();
  return 0;
}
