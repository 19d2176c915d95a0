#pragma once
// An identifier service in memory for tests: the blobs a test puts under (domain, id) are what
// GetData hands out; an id nobody put answers 3, as the store does.
//
//   auto* ids = TestSupport::MemoryIDGen::Make(nullptr);
//   ids->Put("Z.QB.OperationManager", 7, std::string("src\0cat\0rule\0cond\0\0", 18));
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "storage/IIDGen.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class MemoryIDGen final : public QuietPlugin<MemoryIDGen, Z::Util::IIDGen> {
 public:
  static constexpr const char* kClassId = "Z.Test.MemoryIDGen";

  void Put(const std::string& domain, uint64_t id, std::string bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    blobs_[{domain, id}] = std::move(bytes);
  }

  uint32_t GetID(uint64_t* id, const char* domain, const void* data, uint64_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string bytes(static_cast<const char*>(data), size);
    for (const auto& [key, blob] : blobs_) {
      if (key.first == domain && blob == bytes) {
        *id = key.second;
        return 0;
      }
    }
    *id = ++last_;
    blobs_[{domain, *id}] = bytes;
    return 0;
  }
  uint32_t DeleteID(const char* domain, uint64_t id) override {
    std::lock_guard<std::mutex> hold(lock_);
    blobs_.erase({domain, id});
    return 0;
  }
  uint32_t DeleteDomain(const char*) override { return 20; }
  uint32_t Clear() override {
    std::lock_guard<std::mutex> hold(lock_);
    blobs_.clear();
    return 0;
  }
  uint32_t GetData(const char* domain, uint64_t id, IData** data) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = blobs_.find({domain != nullptr ? domain : "", id});
    if (found == blobs_.end()) return 3;
    *data = new Blob(found->second);
    return 0;
  }

 private:
  class Blob final : public IData {
   public:
    explicit Blob(std::string bytes) : bytes_(std::move(bytes)) {}
    void Release() override { delete this; }
    const void* Data() override { return bytes_.data(); }
    uint64_t Size() override { return bytes_.size(); }

   private:
    std::string bytes_;
  };

  std::mutex lock_;
  std::map<std::pair<std::string, uint64_t>, std::string> blobs_;
  uint64_t last_ = 1000;
};

}  // namespace TestSupport
