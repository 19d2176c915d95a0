#pragma once
// An identifier service ("Z.Util.IIDGen") in memory: ids count up from 1 per (domain, bytes)
// pair and the bytes are kept for GetData; a test may also put bytes under an id of its
// choosing, and an id nobody has answers 3, as the store does. GetID can be made to fail.
//
//   auto* ids = TestSupport::MemoryIDGen::Make(nullptr);
//   manager->AddObject(ids);
//   ids->Put("Z.QB.OperationManager", 7, std::string("src\0cat\0rule\0cond\0\0", 18));
//   ids->FailGetID(23);   // every GetID answers 23 from now on; 0 restores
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
    std::lock_guard<std::mutex> lock(mutex_);
    blobs_[{domain, id}] = std::move(bytes);
  }
  void FailGetID(uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = status;
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blobs_.size();
  }
  // The bytes kept for an id of the domain; empty when unknown.
  std::string Bytes(const std::string& domain, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = blobs_.find({domain, id});
    return found != blobs_.end() ? found->second : std::string();
  }

  uint32_t GetID(uint64_t* id, const char* domain, const void* data, uint64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ != 0) return failure_;
    const std::string bytes(static_cast<const char*>(data), size);
    for (const auto& [key, blob] : blobs_) {
      if (key.first == domain && blob == bytes) {
        *id = key.second;
        return 0;
      }
    }
    do {
      ++last_;
    } while (blobs_.count({domain, last_}) != 0);
    *id = last_;
    blobs_[{domain, last_}] = bytes;
    return 0;
  }
  uint32_t DeleteID(const char* domain, uint64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blobs_.erase({domain, id});
    return 0;
  }
  uint32_t DeleteDomain(const char*) override { return 0; }
  uint32_t Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    blobs_.clear();
    return 0;
  }
  uint32_t GetData(const char* domain, uint64_t id, IData** data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = blobs_.find({domain != nullptr ? domain : "", id});
    if (found == blobs_.end()) return 3;
    *data = new Kept(found->second);
    return 0;
  }

 private:
  class Kept final : public IData {
   public:
    explicit Kept(std::string bytes) : bytes_(std::move(bytes)) {}
    void Release() override { delete this; }
    const void* Data() override { return bytes_.data(); }
    uint64_t Size() override { return bytes_.size(); }

   private:
    std::string bytes_;
  };

  std::mutex mutex_;
  std::map<std::pair<std::string, uint64_t>, std::string> blobs_;
  uint64_t last_ = 0;
  uint32_t failure_ = 0;
};

}  // namespace TestSupport
