#pragma once
// A stand-in for the short-name service that records what it is given, apart from the other
// path services so that tests needing only it stay free of the emulated kernel.
//
//   auto* shortNames = TestSupport::FakeShortNames::Make(nullptr);
//   manager->AddObject(shortNames);                    // found by "Z.Paths.IShortNames"
//   EXPECT_EQ(shortNames->Writes(), (std::vector<bool>{true}));
#include <mutex>
#include <string>
#include <vector>

#include "paths/IShortNames.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

// Records every path it is given and every write of the table for the driver (its argument).
class FakeShortNames final : public QuietPlugin<FakeShortNames, Z::Paths::IShortNames> {
 public:
  static constexpr const char* kClassId = "Z.Test.ShortNames";

  std::vector<std::u16string> Paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  std::vector<std::string> NarrowPaths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return narrowPaths_;
  }

  uint32_t AddName(const Z::WChar*) override { return 0; }
  uint32_t SetShortName(const Z::WChar*, const Z::WChar*) override { return 0; }
  uint32_t AddPath(const Z::WChar* path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.emplace_back(path);
    return 7;  // the callers ignore what comes back
  }
  uint32_t AddPathA(const char* path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    narrowPaths_.emplace_back(path);
    return 7;
  }
  std::vector<bool> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  uint32_t WriteToRegistry(bool inMemoryOnly) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(inMemoryOnly);
    return 18;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> writes_;
  std::vector<std::u16string> paths_;
  std::vector<std::string> narrowPaths_;
};

}  // namespace TestSupport
