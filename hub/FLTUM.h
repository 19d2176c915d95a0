#pragma once
// "Z.QB.FLTUM": the plug-in that connects the kit to the minifilter driver. Its phases bring the
// port client up in three stages (control at PreStart, the scan and asynchronous services at
// Start, the callbacks and driver options at PostStart) and take it down in reverse. Every
// driver record passes CheckDriverRecord before it goes to the operation manager's OnFilter,
// OnNotification or OnLogOperation; a filter message is always answered, with the manager's
// filter flags and the record's verdict items when it took the record, else with 0 and nothing.
// Through IQB and IQBDrivers it hands the rest of the kit the driver link and the driver's four
// operation lists; its configuration switches the driver's scanning, rules and notifications.
//
// Threads: the phases run on the SDK's thread, the callbacks on the port client's. The fields
// they share are atomics: the phases' order sets the manager before the callbacks are
// registered and clears it only after they were removed, and UpdateConfig may write the
// settings while PostStart sends them.
#include <atomic>
#include <cstdint>

#include "hub/DriverLink.h"
#include "hub/IQB.h"
#include "hub/IQBDrivers.h"
#include "policy/IConfigUpdater.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::QB {

class IOperationManager;
struct PortMessageInfo;
struct PortReplyInfo;

class FLTUM final : public Object<FLTUM, IPlugin, IQB, IQBDrivers, Policy::IConfigUpdater> {
 public:
  static constexpr const char* kClassId = "Z.QB.FLTUM";
  static constexpr const char* kTag = kClassId;

  // Statuses of the start phases.
  enum : uint32_t {
    kModuleInitFailed = 0x10001,
    kControlInitFailed = 0x10002,
    kScanInitFailed = 0x10003,
    kAsyncInitFailed = 0x10004,
    kLogCallbackFailed = 0x10005,
    kNotificationCallbackFailed = 0x10006,
  };
  // The driver's operation lists.
  enum : uint32_t {
    kListFilters = 150,
    kListNotifications = 151,
    kListDriverOperations = 164,
    kListDriverOperations2 = 165,
  };
  static constexpr uint32_t kLargeListBuffer = 0x80000;
  static constexpr uint32_t kNotificationListBuffer = 32768;
  // Statuses of the lists.
  static constexpr uint32_t kNoBuffer = 22;
  static constexpr uint32_t kDriverRefused = 23;

  // The settings, in the order of their configuration keys; 1 at every Start.
  static constexpr int kSettingCount = 15;
  struct Setting {
    const char* key;
    uint32_t option;     // 0: kept, never sent
    const char* name;    // in the failure text of its option
  };
  static const Setting kSettings[kSettingCount];

  FLTUM();
  ~FLTUM() override;

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override;
  uint32_t PostStart() override;
  uint32_t PreStop() override;
  uint32_t PostStop() override;
  uint32_t Abort(uint32_t status, const char* failedName, uint32_t phase) override;

  // IQB: the port client's entries, 21 while no table is held (hub/DriverLink.h).
  void* Alloc(uint32_t size) override { return link_.Alloc(size); }
  uint32_t Free(void* block) override { return link_.Free(block); }
  uint32_t GetOption(uint32_t number, uint64_t* value) override { return link_.GetOption(number, value); }
  uint32_t SetOption(uint32_t number, uint64_t value) override { return link_.SetOption(number, value); }
  uint32_t SendData(uint32_t command, const void* data, uint32_t size) override {
    return link_.SendData(command, data, size);
  }
  uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out, uint32_t outSize) override {
    return link_.QueryDriverInfo(command, in, inSize, out, outSize);
  }
  uint32_t GetScanObjectHandle(const uint64_t* objectId, uint32_t worker, uint8_t lowPriority,
                               uint8_t* answer) override {
    return link_.GetScanObjectHandle(objectId, worker, lowPriority, answer);
  }
  uint32_t ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const uint8_t* answer) override {
    return link_.ReleaseScanObjectHandle(worker, lowPriority, answer);
  }
  uint32_t QueryScanObjectName(const uint64_t* objectId, WChar** name) override {
    return link_.QueryScanObjectName(objectId, name);
  }
  uint32_t SendFileHandle(const WChar* path, uint8_t ntPath, uint32_t value) override {
    return link_.SendFileHandle(path, ntPath, value);
  }
  uint32_t GetDosName(const WChar* volumeName, WChar* out, uint32_t outLength) override {
    return link_.GetDosName(volumeName, out, outLength);
  }
  const PortLibrary* GetPortTable() override { return link_.Table(); }
  uint32_t QueryOperationList(OperationListCallback callback, void* context) override {
    return QueryList(kListFilters, kLargeListBuffer, callback, context);
  }
  uint32_t QueryNotificationList(OperationListCallback callback, void* context) override {
    return QueryList(kListNotifications, kNotificationListBuffer, callback, context);
  }

  // IQBDrivers
  uint32_t QueryDriverOperations(OperationListCallback callback, void* context) override {
    return QueryList(kListDriverOperations, kLargeListBuffer, callback, context);
  }
  uint32_t QueryDriverOperations2(OperationListCallback callback, void* context) override {
    return QueryList(kListDriverOperations2, kLargeListBuffer, callback, context);
  }

  // Policy::IConfigUpdater: every setting from its member (an integer, else 1), sent at once
  // while the driver link is up. Always 0.
  uint32_t UpdateConfig(const IValue* config) override;

  // One list of the driver: asked with a buffer of `startSize` bytes, regrown once when the
  // driver needs more, each record handed to `callback` (checked, as an operation) or, without
  // one, to the plug-in's own routines. 0, 22 or 23.
  uint32_t QueryList(uint32_t command, uint32_t startSize, OperationListCallback callback, void* context);
  // The buffer the second request of a list uses when the driver needed `needed` bytes for
  // `count` records: room for ten more records of their average size and 8 KiB more.
  static uint64_t RegrowSize(uint32_t needed, uint32_t count);

  // The settings as they stand.
  int64_t SettingValue(int index) const { return settings_[index].load(std::memory_order_relaxed); }
  // Held between Start and Stop.
  IOperationManager* Manager() const { return manager_.load(std::memory_order_acquire); }

  // The port client's callbacks; the context of each is the plug-in (a FLTUM*).
  static void ScanObjectCbk(const PortMessageInfo* message, PortReplyInfo* reply);
  static void OperationNotifCbk(const PortMessageInfo* message, uint32_t slot, void* context);
  static void OnLogOperationNotification(const PortMessageInfo* message, uint32_t slot, void* context);

 private:
  enum class NotificationRoad { Notification, LogOperation, ListRecord };

  static void ScanObject(const PortMessageInfo* message, PortReplyInfo* reply, bool fromList);
  static void Notify(const PortMessageInfo* message, uint32_t slot, void* context, NotificationRoad road);
  // Sends the thirteen driver options; the result is that of the last.
  uint32_t SendOptions();
  void DeliverListRecord(uint32_t command, const PortMessageInfo& message, OperationListCallback callback,
                         void* context);

  std::atomic<int64_t> settings_[kSettingCount] = {};
  DriverLink link_;
  std::atomic<IOperationManager*> manager_{nullptr};
};

}  // namespace Z::QB
