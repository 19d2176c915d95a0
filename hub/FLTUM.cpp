/*
 * Connects the driver's port library to the operation manager: it opens the port services, passes
 * driver messages on and sends verdicts and options back. PreStart attaches the library table,
 * Start takes the manager and the scan and async services, PostStart registers the callbacks, and
 * the stop phases undo this in reverse. Driver messages and the records of a queried list meet in
 * ScanObject and Notify, which check a record before the manager sees it. The attached table and
 * the manager pointer double as state: PostStart, the stop phases and the message handlers test
 * the ones they need and do nothing on null.
 */
#include "hub/FLTUM.h"

#include <cstddef>
#include <cstring>

#include "cx/Logger.h"
#include "hub/ConfigSwitch.h"
#include "hub/DriverRecord.h"
#include "hub/IOperationManager.h"
#include "hub/Operation.h"
#include "hub/OperationManager.h"
#include "hub/PortLibrary.h"
#include "platform/Time.h"
#include "cx/ScopeTimer.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ZMem.h"

namespace Z::QB {
namespace {

const SDK::ClassRegistration kRegistration{FLTUM::kClassId, &FLTUM::Factory};

constexpr uint32_t kMoreData = 234;
// The answer of a list: {u32 needed size (on 234), u32 count}, then the records.
constexpr uint32_t kListHeaderSize = 8;

// A seconds clock for the lists' timing lines.
class Stopwatch {
 public:
  Stopwatch() {
    if (!Platform::QueryPerformanceFrequency(&frequency_)) frequency_ = 0;
    if (!Platform::QueryPerformanceCounter(&start_)) start_ = 0;
  }
  double Seconds() const {
    int64_t now = 0;
    return Platform::QueryPerformanceCounter(&now) ? Util::ScopeTimer::Seconds(start_, now, frequency_) : 0.0;
  }

 private:
  int64_t frequency_ = 0;
  int64_t start_ = 0;
};

// A list buffer from the kit's general heap, zero-filled so that a short answer reads as no
// records; freed with its scope.
class ListBuffer {
 public:
  // The result of Reset is dropped here, so whoever constructs a buffer has to test Data for null.
  explicit ListBuffer(uint64_t size) { Reset(size); }
  ~ListBuffer() { Release(); }
  ListBuffer(const ListBuffer&) = delete;
  ListBuffer& operator=(const ListBuffer&) = delete;

  bool Reset(uint64_t size) {
    // The old bytes go before the new block is taken: anything needed from them has to be read
    // first, and a failed Reset leaves the buffer empty.
    Release();
    // The size is kept and passed on in 32 bits; a larger value would be cut short by the cast
    // below.
    if (size > UINT32_MAX) return false;
    data_ = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kGenHeap, size));
    if (data_ == nullptr) return false;
    std::memset(data_, 0, size);
    size_ = static_cast<uint32_t>(size);
    return true;
  }
  uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }

 private:
  void Release() {
    if (data_ != nullptr) ZMem::Free(ZMem::kGenHeap, data_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// The record a message carries, checked; null when it fails the check.
const DriverRecord* CheckedRecord(const PortMessageInfo* message, uint64_t* size) {
  if (message == nullptr || message->Record == nullptr) return nullptr;
  return CheckDriverRecord(message->Record, message->RecordSize, size) ? message->Record : nullptr;
}

// The verdict items of a checked record, as the answer's data.
void ReplyWithVerdicts(const DriverRecord* record, uint64_t filterFlags, PortReplyInfo* reply) {
  reply->Result = filterFlags;
  reply->Data = nullptr;
  reply->DataSize = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  const uint32_t offset = LoadField<uint32_t>(bytes + offsetof(DriverRecord, Verdicts));
  // Offset 0 means that the record has no verdict array; the flags set above are then the whole
  // answer.
  if (offset == 0) return;
  const uint32_t count = LoadField<uint32_t>(bytes + offset);
  if (count == 0) return;
  // The answer points into the record and copies nothing, so the record has to outlive the reading
  // of the reply. With offset 200 and count 2 the data starts at 200 plus the array header and
  // spans two RecordVerdict items.
  reply->Data = bytes + offset + sizeof(RecordArray);
  reply->DataSize = count * static_cast<uint32_t>(sizeof(RecordVerdict));
}

}  // namespace

// The position of a row is its identity: settings_ and the send order use the same indexes, so a
// row may not be moved alone. The two network rows, 9 and 14, have option 0 and no name; they are
// read from the configuration but left out of the send order.
const FLTUM::Setting FLTUM::kSettings[kSettingCount] = {
    {"status", 70, "FILTER_COMMAND_USE_AC_SCAN"},
    {"filter_filesystem", 80, "QB_FILTER_USE_FILTER_SCAN_FILES"},
    {"filter_registry", 81, "QB_FILTER_USE_FILTER_SCAN_REGISTRY"},
    {"filter_images", 82, "QB_FILTER_USE_FILTER_SCAN_IMAGES"},
    {"filter_processes", 83, "QB_FILTER_USE_FILTER_SCAN_PROCESS_OB"},
    {"rules_filesystem", 71, "FILTER_COMMAND_USE_RULES_FILES"},
    {"rules_registry", 72, "FILTER_COMMAND_USE_RULES_REGS"},
    {"rules_images", 73, "FILTER_COMMAND_USE_RULES_IMAGES"},
    {"rules_processes", 74, "FILTER_COMMAND_USE_RULES_PROCESSES"},
    {"rules_network", 0, nullptr},
    {"notifications_filesystem", 90, "QB_FILTER_USE_NOTIFICATIONS_FILES"},
    {"notifications_registry", 91, "QB_FILTER_USE_NOTIFICATIONS_REGISTRY"},
    {"notifications_images", 92, "QB_FILTER_USE_NOTIFICATIONS_IMAGES"},
    {"notifications_processes", 93, "QB_FILTER_USE_NOTIFICATIONS_PROCESSES"},
    {"notifications_network", 0, nullptr},
};

FLTUM::FLTUM() { CX_LOG(CX::Log::kDebug, kTag, "FLTUM::FLTUM"); }

FLTUM::~FLTUM() { CX_LOG(CX::Log::kDebug, kTag, "FLTUM::~FLTUM"); }

// ---------------------------------------------------------------------------------------------
// Plug-in phases

// The control connection: up from here to PostStop; a failure leaves nothing behind.
uint32_t FLTUM::PreStart() {
  const PortLibrary* table = nullptr;
  if (const uint32_t error = module_init(&table); error != 0 || table == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "'QBFLTUM.module_init failed with code {1}", error);
    return kModuleInitFailed;
  }
  if (const uint32_t error = table->Init(kServiceControl); error != 0) {
    CX_LOG(CX::Log::kError, kTag, "'QBFLTUM.init failed with code {1}", error);
    return kControlInitFailed;
  }
  // Attached only once the control service is up, so a non-null table tells the later phases that
  // there is a connection to use and to close.
  link_.Attach(table);
  return 0;
}

// Without an operation manager the plug-in runs idle: no services, no callbacks.
uint32_t FLTUM::Start() {
  for (std::atomic<int64_t>& setting : settings_) setting.store(1, std::memory_order_relaxed);
  IObjectManager* owner = GetOwner();
  IObject* object = owner != nullptr ? owner->GetObject(OperationManager::kClassId) : nullptr;
  // The cast makes sure that the object behind the class id is of the expected class before it is
  // asked for the manager. The reference from GetObject is given back on each way out.
  if (object == nullptr || dynamic_cast<OperationManager*>(object) == nullptr) {
    if (object != nullptr) object->Release();
    return 0;
  }
  // Set before the notification list is queried, because Notify drops records while Manager is
  // null. The reference stays until Stop.
  manager_.store(QueryOperationManager(object), std::memory_order_release);
  if (Manager() == nullptr) {
    object->Release();
    return 0;
  }
  (void)QueryList(kListNotifications, kNotificationListBuffer, nullptr, nullptr);

  uint32_t status = 0;
  const PortLibrary* table = link_.Table();
  if (table == nullptr) {
    status = kScanInitFailed;
  } else if (const uint32_t error = table->Init(kServiceScan); error != 0) {
    CX_LOG(CX::Log::kError, kTag, "Init(SXFLT_FEATURE_SCAN_OBJECTS) failed with error {1}", error);
    status = kScanInitFailed;
  } else if (const uint32_t error = table->Init(kServiceAsync); error != 0) {
    CX_LOG(CX::Log::kError, kTag, "Init(SXFLT_FEATURE_ASYNC) failed with error {1}", error);
    status = kAsyncInitFailed;
  }
  object->Release();
  // Stop lets go of the manager and uninitialises both services, whichever of them failed, so a
  // failed Start leaves only the control connection.
  if (status != 0) (void)Stop();
  return status;
}

// Registration and option failures are logged only: the plug-in comes up with fewer kinds of
// message reaching the kit. The filter list is read whatever happened.
uint32_t FLTUM::PostStart() {
  const PortLibrary* table = link_.Table();
  if (Manager() == nullptr || table == nullptr) return 0;
  // The callbacks cast this pointer back to FLTUM, so it has to be stored as an FLTUM pointer and
  // not as one to a base.
  void* context = this;
  // The chain ends at the first failure: if the log callback is refused, the notification one
  // stays registered, the scan one is not tried and no options are sent.
  if (const uint32_t error = table->SetCallback(kCallbackNotification, AsPortCallback(&OperationNotifCbk), context);
      error != 0) {
    CX_LOG(CX::Log::kError, kTag, "SetCallback(QBFLT_CBK_NOTIF_OPERATION) failed with error {1}", error);
  } else if (const uint32_t error =
                 table->SetCallback(kCallbackLogOperation, AsPortCallback(&OnLogOperationNotification), context);
             error != 0) {
    CX_LOG(CX::Log::kError, kTag, "SetCallback(QBFLT_CBK_NOTIF_LOG_OPERATION) failed with error {1}", error);
  } else if (const uint32_t error = table->SetCallback(kCallbackScanObject, AsPortCallback(&ScanObjectCbk), context);
             error != 0) {
    CX_LOG(CX::Log::kError, kTag, "SetCallback(QBFLT_CBK_SCAN_OBJECT) failed with error {1}", error);
  } else {
    (void)SendOptions();
  }
  (void)QueryList(kListFilters, kLargeListBuffer, nullptr, nullptr);
  return 0;
}

uint32_t FLTUM::PreStop() {
  const PortLibrary* table = link_.Table();
  if (Manager() == nullptr || table == nullptr) return 0;
  table->RemoveCallback(kCallbackNotification);
  table->RemoveCallback(kCallbackLogOperation);
  table->RemoveCallback(kCallbackScanObject);
  return 0;
}

// The services' stops join their threads, so no callback runs once the manager is let go.
uint32_t FLTUM::Stop() {
  if (Manager() == nullptr) return 0;
  if (const PortLibrary* table = link_.Table()) {
    table->Uninit(kServiceAsync);
    table->Uninit(kServiceScan);
  }
  // Swapping in null first makes a handler that asks from now on see no manager, and lets only one
  // caller release it.
  if (IOperationManager* manager = manager_.exchange(nullptr, std::memory_order_acq_rel)) manager->Release();
  return 0;
}

uint32_t FLTUM::PostStop() {
  if (const PortLibrary* table = link_.Table()) {
    // Detached before the service closes, so that UpdateConfig finds no table from here on; the
    // local copy serves the last call.
    link_.Detach();
    table->Uninit(kServiceControl);
  }
  return 0;
}

// The SDK runs no PostStop after a failed phase: Abort gives the control connection back too,
// so that the driver is left as a clean stop leaves it.
uint32_t FLTUM::Abort(uint32_t, const char*, uint32_t) {
  (void)PreStop();
  (void)Stop();
  (void)PostStop();
  // Each step tests what is still held. After a failed PreStart there is no table and all three do
  // nothing; after a failed Start only the control connection is left to close.
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Configuration and driver options

uint32_t FLTUM::UpdateConfig(const IValue* config) {
  for (int i = 0; i < kSettingCount; ++i) {
    settings_[i].store(ReadSwitch(config, kSettings[i].key), std::memory_order_relaxed);
  }
  if (link_.Table() != nullptr) (void)SendOptions();
  return 0;
}

// The driver's fixed order, which is not the order of the keys.
uint32_t FLTUM::SendOptions() {
  // Indexes into kSettings: the second entry, 5, sends option 71 from the rules_filesystem switch.
  static constexpr int kOrder[] = {0, 5, 6, 7, 8, 1, 2, 3, 4, 10, 11, 12, 13};
  // A refused option is logged and the rest are still sent; the returned value is that of the last
  // one, index 13.
  uint32_t result = 0;
  for (const int index : kOrder) {
    const Setting& setting = kSettings[index];
    result = link_.SetOption(setting.option, static_cast<uint64_t>(SettingValue(index)));
    if (result != 0) {
      CX_LOG(CX::Log::kError, kTag, "SetOption({1}) failed with error {2}", setting.name, result);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Driver messages

void FLTUM::ScanObjectCbk(const PortMessageInfo* message, PortReplyInfo* reply) {
  ScanObject(message, reply, false);
}

void FLTUM::OperationNotifCbk(const PortMessageInfo* message, uint32_t slot, void* context) {
  Notify(message, slot, context, NotificationRoad::Notification);
}

void FLTUM::OnLogOperationNotification(const PortMessageInfo* message, uint32_t slot, void* context) {
  Notify(message, slot, context, NotificationRoad::LogOperation);
}

// The answer starts as result 0 and no data, which is what the driver gets unless the
// operation manager took the record.
void FLTUM::ScanObject(const PortMessageInfo* message, PortReplyInfo* reply, bool fromList) {
  if (reply != nullptr) {
    reply->Result = 0;
    reply->Data = nullptr;
    reply->DataSize = 0;
  }
  uint64_t size = 0;
  const DriverRecord* record = CheckedRecord(message, &size);
  if (record == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "ScanObjectCbk failed to create operation with size {1}",
           message != nullptr ? message->RecordSize : 0u);
    return;
  }
  auto* plugin = static_cast<FLTUM*>(message->Context);
  IOperationManager* manager = plugin != nullptr ? plugin->Manager() : nullptr;
  if (manager == nullptr) return;
  uint64_t filterFlags = 0;
  // The third argument is true for a live message and false for a list record. The verdicts are
  // read out of the record once the call has succeeded; on failure the answer stays zeroed.
  const uint32_t status = manager->OnFilter(record, size, !fromList, message->Worker, message->LowPriority != 0,
                                            &filterFlags);
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter failed with error {1}", status);
    return;
  }
  if (reply != nullptr) ReplyWithVerdicts(record, filterFlags, reply);
}

void FLTUM::Notify(const PortMessageInfo* message, uint32_t slot, void* context, NotificationRoad road) {
  static constexpr const char* kRejected[] = {"OperationNotifCbk failed to create operation with size {1}",
                                              "OnLogOperationNotification failed to create operation with size {1}",
                                              "OnNotificationObject failed to create operation with size {1}"};
  const auto roadIndex = static_cast<size_t>(road);
  uint64_t size = 0;
  const DriverRecord* record = CheckedRecord(message, &size);
  if (record == nullptr) {
    CX_LOG(CX::Log::kError, kTag, kRejected[roadIndex], message != nullptr ? message->RecordSize : 0u);
    return;
  }
  auto* plugin = static_cast<FLTUM*>(context);
  IOperationManager* manager = plugin != nullptr ? plugin->Manager() : nullptr;
  if (manager == nullptr) return;
  if (road == NotificationRoad::LogOperation) {
    if (const uint32_t status = manager->OnLogOperation(record, size, slot); status != 0) {
      CX_LOG(CX::Log::kError, kTag, "OnLogOperation failed with error {1}", status);
    }
    return;
  }
  // List records come this way as well as live notifications; between those two the road changes
  // only the text logged for a rejected record.
  if (const uint32_t status = manager->OnNotification(record, size, slot); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "OnNotification failed with error {1}", status);
  }
}

// ---------------------------------------------------------------------------------------------
// Operation lists

// Computed in 64 bits: the driver's numbers are not trusted to leave room. No records give no
// average, so the regrow adds only the 8 KiB.
uint64_t FLTUM::RegrowSize(uint32_t needed, uint32_t count) {
  // For needed 65536 and count 64 the average is 1024 and the result 65536 + 2 * (1024 + 4 * 2048)
  // = 83968. The slack leaves room for a list that grows between the two queries.
  const uint64_t average = count != 0 ? uint64_t{needed} / count : 0;
  return uint64_t{needed} + 2 * (average + 4 * (average + 1024));
}

uint32_t FLTUM::QueryList(uint32_t command, uint32_t startSize, OperationListCallback callback, void* context) {
  const Stopwatch total;
  uint32_t count = 0;
  // Captures count by reference, so each exit logs the number known at that moment: 0 until the
  // driver has answered with a list.
  const auto finish = [&](uint32_t status) {
    CX_LOG(CX::Log::kInformation, kTag, "QuerySXFLTOperationList command {1} nOperations {2} took {3:.5} seconds",
           command, count, total.Seconds());
    return status;
  };
  // startSize has to cover the 8-byte header, because the fields at 0 and 4 are read and the walk
  // starts at 8.
  ListBuffer buffer(startSize);
  if (buffer.Data() == nullptr) return finish(kNoBuffer);
  uint32_t result = link_.QueryDriverInfo(command, nullptr, 0, buffer.Data(), buffer.Size());
  if (result == kMoreData) {
    const uint32_t needed = LoadField<uint32_t>(buffer.Data());
    CX_LOG(CX::Log::kWarning, kTag, "QuerySXFLTOperationList command {1} buffer too small, need {2}", command,
           needed);
    // Both numbers are read before Reset frees the old buffer. There is one regrow only: a second
    // 234 ends as kDriverRefused.
    if (!buffer.Reset(RegrowSize(needed, LoadField<uint32_t>(buffer.Data() + 4)))) return finish(kNoBuffer);
    result = link_.QueryDriverInfo(command, nullptr, 0, buffer.Data(), buffer.Size());
  }
  if (result != 0) return finish(kDriverRefused);
  count = LoadField<uint32_t>(buffer.Data() + 4);
  CX_LOG(CX::Log::kDebug, kTag, "QuerySXFLTOperationList command {1} Query Driver nOperations {2} took {3:.5} seconds",
         command, count, total.Seconds());

  // The walk ends at the first record whose length or bytes would pass the buffer's end.
  uint64_t at = kListHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // Compares what remains instead of adding to at, so a huge length cannot wrap the sum. With
    // size 100 and at 90, ten bytes remain; a length of 7 exceeds the 6 left after the length
    // field and ends the walk.
    if (buffer.Size() - at < sizeof(uint32_t)) break;
    const uint32_t length = LoadField<uint32_t>(buffer.Data() + at);
    if (buffer.Size() - at - sizeof(uint32_t) < length) break;
    const Stopwatch one;
    PortMessageInfo message{};
    message.Size = sizeof(PortMessageInfo);
    message.Record = reinterpret_cast<DriverRecord*>(buffer.Data() + at + sizeof(uint32_t));
    message.RecordSize = length;
    message.Context = this;
    DeliverListRecord(command, message, callback, context);
    CX_LOG(CX::Log::kDebug, kTag, "ObjectCbk {1} took {2:.5} seconds", i, one.Seconds());
    at += sizeof(uint32_t) + uint64_t{length};
  }
  return finish(0);
}

void FLTUM::DeliverListRecord(uint32_t command, const PortMessageInfo& message, OperationListCallback callback,
                              void* context) {
  const bool known = command == kListFilters || command == kListNotifications ||
                     command == kListDriverOperations || command == kListDriverOperations2;
  if (!known) return;
  if (callback != nullptr) {
    uint64_t size = 0;
    const DriverRecord* record = CheckedRecord(&message, &size);
    if (record == nullptr) return;
    // The operation is a local object, so the callback may not keep the pointer after it returns.
    Operation operation(record, size);
    (void)callback(&operation, context);
    return;
  }
  if (command == kListFilters) {
    // No driver waits for this answer: it gives ScanObject something to fill and is then dropped.
    PortReplyInfo reply{};
    reply.Size = sizeof(PortReplyInfo);
    ScanObject(&message, &reply, true);
    return;
  }
  Notify(&message, 0, message.Context, NotificationRoad::ListRecord);
}

}  // namespace Z::QB
