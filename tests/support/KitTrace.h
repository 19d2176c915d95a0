#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cx/Wpp.h"
#include "platform/TraceController.h"

namespace TestSupport {

// Enables the kit's trace provider for one test and reads back what it sent; disables it and
// drops the records at the end, so that tests never see each other's messages.
class KitTrace {
 public:
  KitTrace(uint8_t level, uint32_t flags) {
    Platform::TraceController::Clear();
    Platform::TraceController::Enable(Z::Wpp::kControlGuid, level, flags);
  }
  ~KitTrace() {
    Platform::TraceController::Disable(Z::Wpp::kControlGuid);
    Platform::TraceController::Clear();
  }
  KitTrace(const KitTrace&) = delete;
  KitTrace& operator=(const KitTrace&) = delete;

  std::vector<Platform::TraceRecord> Records() const {
    return Platform::TraceController::Records(Z::Wpp::kControlGuid);
  }
  // The records of one statement.
  std::vector<Platform::TraceRecord> Records(const Platform::GUID& message) const {
    std::vector<Platform::TraceRecord> found;
    for (auto& record : Records()) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }
};

// A data pair read back as a value of its type; a size mismatch reads as zero.
template <typename T>
T DataAs(const std::vector<uint8_t>& bytes) {
  T value{};
  if (bytes.size() == sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// A narrow text pair without its NUL; the NUL must be there.
inline std::string DataText(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.back() != 0) return "<not terminated>";
  return std::string(bytes.begin(), bytes.end() - 1);
}

}  // namespace TestSupport
