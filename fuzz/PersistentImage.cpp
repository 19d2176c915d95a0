// Reads any bytes as a persistent rules image read back from the registry. An accepted image
// hands out only spans inside the bytes, records whole and blobs at 8-byte boundaries.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hub/PersistentRules.h"

namespace {

namespace PR = Z::QB::PersistentRules;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Inside(const uint8_t* data, size_t size, const uint8_t* span, uint64_t length) {
  if (span == nullptr) return length == 0;
  return span >= data && span <= data + size && length <= static_cast<uint64_t>(data + size - span);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PR::ParsedRule> rules;
  const uint32_t status = PR::ParseImage(data, size, rules);
  Require(status == 0 || status == 16);
  if (status != 0) {
    Require(rules.empty());
    return 0;
  }
  for (const PR::ParsedRule& rule : rules) {
    Require(Inside(data, size, rule.processMatch, rule.processMatchSize));
    Require(rule.processMatch == nullptr || (rule.processMatch - data) % 8 == 0);
    for (const PR::ParsedCondition& condition : rule.conditions) {
      Require(Inside(data, size, condition.record, PR::kConditionSize));
      Require(Inside(data, size, condition.bytecode, condition.bytecodeSize));
      Require(condition.bytecode == nullptr || (condition.bytecode - data) % 8 == 0);
    }
  }
  return 0;
}
