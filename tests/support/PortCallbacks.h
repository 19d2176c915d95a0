#pragma once
// Callbacks for the port client's three kinds that record what they were handed, for tests
// that drive the port client through the emulated driver. The recorder is the registered
// context; a scan call answers with `result` and, when `deny` is set, writes verdict 2 into
// every item of the record and returns the items, as the driver plug-in does.
//
//   TestSupport::PortRecorder recorder;
//   recorder.Register(ports);                  // kinds 1, 2 and 3
//   ... driver.Send(record) ...
//   EXPECT_EQ(recorder.Calls().size(), 1u);
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/PortLibrary.h"

namespace TestSupport {

class PortRecorder {
 public:
  struct Call {
    uint32_t callbackKind = 0;  // 1 scan, 2 notification, 3 log operation
    uint32_t messageKind = 0;   // record byte 12
    uint32_t recordSize = 0;
    uint32_t worker = 0;
    uint32_t lowPriority = 0;
    uint32_t slot = 0;
    uint64_t sizeField = 0;  // the description's Size
  };

  uint64_t result = 0;
  bool deny = false;
  // Runs inside each call, after it was recorded (on the port client's thread).
  std::function<void(const Z::QB::PortMessageInfo&)> during;

  uint32_t Register(const Z::QB::PortLibrary* ports) {
    if (uint32_t e = RegisterAsync(ports)) return e;
    return RegisterScan(ports);
  }

  // The scan callback alone (a scan stop empties its slot; the others stay).
  uint32_t RegisterScan(const Z::QB::PortLibrary* ports) {
    return ports->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(&OnScan), this);
  }
  uint32_t RegisterAsync(const Z::QB::PortLibrary* ports) {
    if (uint32_t e = ports->SetCallback(Z::QB::kCallbackNotification, Z::QB::AsPortCallback(&OnNotification), this)) return e;
    return ports->SetCallback(Z::QB::kCallbackLogOperation, Z::QB::AsPortCallback(&OnLog), this);
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  static uint32_t KindOf(const Z::QB::PortMessageInfo& message) {
    return Z::QB::LoadField<uint32_t>(reinterpret_cast<const uint8_t*>(message.Record) + 12);
  }

  void Record(uint32_t callbackKind, const Z::QB::PortMessageInfo& message, uint32_t slot) {
    Call call{callbackKind, KindOf(message), message.RecordSize, message.Worker, message.LowPriority, slot,
              message.Size};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    if (during) during(message);
  }

  static void OnScan(const Z::QB::PortMessageInfo* message, Z::QB::PortReplyInfo* reply) {
    auto* self = static_cast<PortRecorder*>(message->Context);
    self->Record(1, *message, 0);
    reply->Result = self->result;
    if (!self->deny) return;
    auto* bytes = reinterpret_cast<uint8_t*>(message->Record);
    const uint32_t offset = Z::QB::LoadField<uint32_t>(bytes + 144);
    if (offset == 0) return;
    const uint32_t count = Z::QB::LoadField<uint32_t>(bytes + offset);
    uint8_t* items = bytes + offset + 8;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t verdict[3] = {Z::QB::kVerdictDeny, Z::QB::kVerdictByKit, Z::QB::kModeProduction};
      std::memcpy(items + i * 48 + 24, verdict, sizeof verdict);
    }
    reply->Data = count != 0 ? items : nullptr;
    reply->DataSize = count * 48;
  }

  static void OnNotification(const Z::QB::PortMessageInfo* message, uint32_t slot, void* context) {
    static_cast<PortRecorder*>(context)->Record(2, *message, slot);
  }

  static void OnLog(const Z::QB::PortMessageInfo* message, uint32_t slot, void* context) {
    static_cast<PortRecorder*>(context)->Record(3, *message, slot);
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace TestSupport
