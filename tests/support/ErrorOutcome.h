#pragma once
// A status and message pair taken from an error result, so that a test compares whole results
// at once and a failure prints both.
#include <cstdint>
#include <ostream>
#include <string>

#include "cx/ErrorResult.h"

namespace TestSupport {

struct Outcome {
  uint32_t status;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

inline Outcome Of(const Z::ErrorResult& result) { return {result.Status(), result.Message()}; }

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.status << " \"" << outcome.message << "\"";
}

}  // namespace TestSupport
