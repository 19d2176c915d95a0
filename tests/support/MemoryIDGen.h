#pragma once
// An identifier service ("Z.Util.IIDGen") in memory: ids count up from 1 per (domain, bytes)
// pair and the bytes are kept for GetData. GetID can be made to fail.
//
//   auto* ids = TestSupport::MemoryIDGen::Make(nullptr);
//   manager->AddObject(ids);
//   ids->FailGetID(23);   // every GetID answers 23 from now on; 0 restores
#include <cstdint>
#include <cstdlib>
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

  void FailGetID(uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = status;
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.size();
  }
  // The bytes kept for an id of the domain; empty when unknown.
  std::string Bytes(const std::string& domain, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, value] : ids_) {
      if (key.first == domain && value == id) return key.second;
    }
    return {};
  }

  uint32_t GetID(uint64_t* id, const char* domain, const void* data, uint64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ != 0) return failure_;
    const auto key = std::make_pair(std::string(domain), std::string(static_cast<const char*>(data), size));
    auto found = ids_.find(key);
    if (found == ids_.end()) found = ids_.emplace(key, ++last_).first;
    *id = found->second;
    return 0;
  }
  uint32_t DeleteID(const char*, uint64_t) override { return 0; }
  uint32_t DeleteDomain(const char*) override { return 0; }
  uint32_t Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.clear();
    return 0;
  }
  uint32_t GetData(const char* domain, uint64_t id, IData** data) override {
    const std::string bytes = Bytes(domain, id);
    if (bytes.empty()) return 3;
    *data = new Kept(bytes);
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
  std::map<std::pair<std::string, std::string>, uint64_t> ids_;
  uint64_t last_ = 0;
  uint32_t failure_ = 0;
};

}  // namespace TestSupport
