#pragma once
// Checks made on many threads at once. A thread cannot stop a test with an assertion, so each
// failed check is counted under its own name, and the test shows which checks failed and how
// often rather than one sum of everything.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class FailedChecks {
 public:
  // True when the check held; otherwise counts one failure of `what`. Holding costs no lock.
  bool Check(bool held, const char* what) {
    if (held) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (counts_[what]++ == 0) order_.emplace_back(what);
    return false;
  }

  // Empty when every check held, else "what x N" for each failed check, in the order of their
  // first failures, joined by "; ".
  std::string Summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string summary;
    for (const std::string& what : order_) {
      if (!summary.empty()) summary += "; ";
      summary += what + " x " + std::to_string(counts_.at(what));
    }
    return summary;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<std::string> order_;
};

}  // namespace TestSupport
