#pragma once
// A driver link ("Z.QB.IQB") without a driver, for components that ask it for volume DOS names.
// Every port call answers 20, as under the replay plug-in, except GetDosName, which answers from
// names a test gives it (matched without case) and records each call with its buffer size, and
// the version query once a test gives the version. QueryDriverInfo notes every command it gets
// ("1 in 0 out 8").
//
//   auto* link = TestSupport::FakeDriverLink::Make(nullptr);
//   link->SetDosName(u"\\Device\\HarddiskVolume3", u"C:");
//   link->FailDosName(21);            // every query fails with 21 from now on
//   link->NeedCapacity(1000);         // answers 122 until a buffer of 1000 characters comes
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hub/IQB.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class FakeDriverLink final : public QuietPlugin<FakeDriverLink, Z::QB::IQB> {
 public:
  static constexpr const char* kClassId = "Z.Test.DriverLink";

  struct DosNameCall {
    std::u16string volume;
    uint32_t capacity;
  };

  void SetDosName(const std::u16string& volume, const std::u16string& dosName) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[Key(volume)] = dosName;
  }
  void ForgetDosName(const std::u16string& volume) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(Key(volume));
  }
  void FailDosName(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
  }
  void NeedCapacity(uint32_t characters) {
    std::lock_guard<std::mutex> lock(mutex_);
    needed_ = characters;
  }
  std::vector<DosNameCall> DosNameCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void AnswerVersion(uint32_t major, uint32_t minor) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = {minor, major};
    answersVersion_ = true;
  }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  void ForgetCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // Unknown names answer 2, as the filter library does for a volume it cannot find.
  uint32_t GetDosName(const Z::WChar* volumeName, Z::WChar* out, uint32_t outLength) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::u16string volume = volumeName != nullptr ? std::u16string(volumeName) : std::u16string();
    calls_.push_back({volume, outLength});
    if (error_ != 0) return error_;
    const auto found = names_.find(Key(volume));
    if (found == names_.end()) return 2;
    if (outLength < needed_ || found->second.size() + 1 > outLength) return 122;
    std::memcpy(out, found->second.c_str(), (found->second.size() + 1) * sizeof(Z::WChar));
    return 0;
  }

  void* Alloc(uint32_t) override { return nullptr; }
  uint32_t Free(void*) override { return 20; }
  uint32_t GetOption(uint32_t, uint64_t*) override { return 20; }
  uint32_t SetOption(uint32_t, uint64_t) override { return 20; }
  uint32_t SendData(uint32_t, const void*, uint32_t) override { return 20; }
  uint32_t QueryDriverInfo(uint32_t command, const void*, uint32_t inSize, void* out, uint32_t outSize) override {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(std::to_string(command) + " in " + std::to_string(inSize) + " out " + std::to_string(outSize));
    if (!answersVersion_ || command != Z::QB::kCommandDriverVersion || outSize < sizeof(version_)) return 20;
    std::memcpy(out, &version_, sizeof(version_));
    return 0;
  }
  uint32_t GetScanObjectHandle(const uint64_t*, uint32_t, uint8_t, uint8_t*) override { return 20; }
  uint32_t ReleaseScanObjectHandle(uint32_t, uint8_t, const uint8_t*) override { return 20; }
  uint32_t QueryScanObjectName(const uint64_t*, Z::WChar**) override { return 20; }
  uint32_t SendFileHandle(const Z::WChar*, uint8_t, uint32_t) override { return 20; }
  const Z::QB::PortLibrary* GetPortTable() override { return nullptr; }
  uint32_t QueryOperationList(Z::QB::OperationListCallback, void*) override { return 20; }
  uint32_t QueryNotificationList(Z::QB::OperationListCallback, void*) override { return 20; }

 private:
  // Names compare without case: the key is the ASCII lower-case form.
  static std::u16string Key(std::u16string text) {
    for (char16_t& c : text) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return text;
  }

  std::mutex mutex_;
  std::map<std::u16string, std::u16string> names_;
  std::vector<DosNameCall> calls_;
  uint32_t error_ = 0;
  uint32_t needed_ = 0;
  std::vector<std::string> commands_;
  Z::QB::DriverVersion version_{0, 0};
  bool answersVersion_ = false;
};

}  // namespace TestSupport
