/*
 * Collects what an engine host observes so that it can be compared or replayed later. Callbacks
 * turn operations into text keys, store the verdicts of events under those keys, and tally policy
 * blocks per process. Raw driver records and policies are passed on to an optional recorder, which
 * is reference counted and can be swapped at run time. One mutex guards all the collected state
 * and the recorder pointer, and the accessors at the end return copies taken under it.
 */
#include "Observer.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "Host.h"
#include "hub/DriverRecord.h"
#include "sdk/IEvent.h"
#include "sdk/IEventOperationVerdicts.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"

namespace DemoHost {
namespace {

using Z::QB::DriverRecord;
using Z::QB::RecordArray;
using Z::QB::RecordVerdict;

// A value of another type gives an empty string, so a key can still be built from it.
std::string WideValue(Z::QB::IOperation* operation, uint64_t index) {
  return operation->ValueType(index) == Z::QB::kValueWString ? Utf8(operation->GetValueWString(index)) : "";
}

// The record as the driver sent it: the verdict items the hub wrote back are open again, so
// that a replay decides them anew.
std::string AsSent(const DriverRecord* record, uint64_t size) {
  std::string bytes(reinterpret_cast<const char*>(record), size);
  const uint32_t at = Z::QB::LoadField<uint32_t>(bytes.data() + offsetof(DriverRecord, Verdicts));
  // The order matters: at > size is ruled out first, because size - at is unsigned. With size 100
  // and at 120 it would wrap to a huge number and pass the last test.
  if (at == 0 || at > size || size - at < sizeof(RecordArray)) return bytes;
  const uint32_t count = Z::QB::LoadField<uint32_t>(bytes.data() + at);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t item = at + sizeof(RecordArray) + i * sizeof(RecordVerdict);
    // The count comes from the record itself, so an item that would run past the copied bytes ends
    // the loop.
    if (item + sizeof(RecordVerdict) > size) break;
    // One memset covers three fields, so it depends on their lying side by side from VerdictResult
    // on.
    std::memset(&bytes[item + offsetof(RecordVerdict, VerdictResult)], 0, 12);  // result, type, mode
    std::memset(&bytes[item + offsetof(RecordVerdict, ConditionID)], 0, sizeof(uint64_t));
  }
  return bytes;
}

// Now, in microseconds since 1601, as the recorder keeps time.
uint64_t Now() {
  const auto since1970 =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return static_cast<uint64_t>(since1970) + 11644473600ull * 1000000;
}

}  // namespace

// Events and asked operations share this key format, so changing it changes both. Kind 2 with id 1
// and value 4321 at index 1 gives "start 4321", keyed by that value and not by the calling
// process. Kind 2 with any id but 1 or 16 falls through to the general form, such as "op 2/5 4321
// " plus the value at index 0.
std::string OperationKey(Z::QB::IOperation* operation) {
  const uint64_t kind = operation->GetOperationClassId();
  const uint64_t id = operation->GetOperationId();
  const std::string pid = std::to_string(operation->GetProcessId());
  if (kind == 2 && id == 1) return "start " + std::to_string(operation->GetValueUInt32(1));
  if (kind == 2 && id == 16) return "stop " + pid;
  if (kind == 8) return "load " + pid + " " + WideValue(operation, 10);
  return "op " + std::to_string(kind) + "/" + std::to_string(id) + " " + pid + " " + WideValue(operation, 0);
}

Observer::~Observer() {
  if (recorder_ != nullptr) recorder_->Release();
}

void Observer::RecordInto(Z::Debug::ITimeTravel* recorder) {
  // The new reference is taken before the old one is dropped, so passing the recorder already held
  // cannot bring its count to zero. Null stops the recording.
  if (recorder != nullptr) recorder->AddRef();
  std::lock_guard<std::mutex> lock(mutex_);
  if (recorder_ != nullptr) recorder_->Release();
  recorder_ = recorder;
}

uint32_t Observer::OnFilter(const char*, const char*, Z::QB::IOperation* operation, bool, uint32_t, bool, uint64_t,
                            uint64_t, uint32_t, uint32_t* verdictResult, uint32_t* verdictState, uint64_t*) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(OperationKey(operation));
  }
  *verdictResult = 2;
  *verdictState = 1;
  return 0;
}

uint32_t Observer::OnEvent(Z::IObject* object) {
  Ref<Z::Events::IEventOperationVerdicts> verdicts(Z::QueryInterface<Z::Events::IEventOperationVerdicts>(object));
  Ref<Z::Events::IEvent> event(Z::QueryInterface<Z::Events::IEvent>(object));
  Z::QB::IOperation* operation = verdicts.p != nullptr ? verdicts->GetOperation() : nullptr;
  if (operation == nullptr || event.p == nullptr) return 0;
  Seen seen;
  seen.event = event->GetName();
  for (uint64_t i = 0; i < verdicts->GetVerdictCount(); ++i) {
    Z::Events::VerdictView view;
    // A verdict that cannot be read is skipped, so the stored list may be shorter than
    // GetVerdictCount.
    if (verdicts->GetVerdict(i, &view) != 0) continue;
    const Z::Events::VerdictRecord& item = *view.record;
    Decision decision{item.actionId,
                      item.verdictResult,
                      item.verdictResultType,
                      item.mode,
                      item.conditionId,
                      item.conditionId != 0 ? view.rule : "",
                      item.conditionId != 0 ? view.category : "",
                      view.text != nullptr ? view.text : ""};
    seen.verdicts.push_back(std::move(decision));
  }
  const std::string key = OperationKey(operation);
  std::lock_guard<std::mutex> lock(mutex_);
  // A later event with the same key replaces the earlier one.
  events_[key] = std::move(seen);
  return 0;
}

uint32_t Observer::NotifyApplyRules(Z::Policy::IAllRules* rules) {
  Z::Debug::ITimeTravel* recorder = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The extra reference keeps the recorder alive after the lock is released, even if RecordInto
    // swaps it during the call. The recorder is thus called without holding the mutex.
    if ((recorder = recorder_) != nullptr) recorder->AddRef();
  }
  if (recorder == nullptr) return 0;
  const uint32_t status = recorder->RecordPolicy(rules);
  recorder->Release();
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == 0) ++counts_.policies;
  return status;
}

// Common path of filters and notifications. Each call is counted as one or the other even without
// a recorder, while recorded grows only when the recorder returns 0. A failing status goes back to
// the caller.
uint32_t Observer::Record(const DriverRecord* record, uint64_t size, uint32_t threadIndex, bool isFilter, bool blocking,
                          bool lowPriority, uint64_t flagsIn, uint64_t flagsOut, uint64_t time) {
  Z::Debug::ITimeTravel* recorder = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(isFilter ? counts_.filters : counts_.notifications);
    if ((recorder = recorder_) != nullptr) recorder->AddRef();
  }
  if (recorder == nullptr) return 0;
  const std::string sent = isFilter ? AsSent(record, size) : std::string(reinterpret_cast<const char*>(record), size);
  const uint32_t status = recorder->RecordOperation(sent.data(), sent.size(), threadIndex, isFilter, blocking,
                                                    lowPriority, flagsIn, flagsOut, time);
  recorder->Release();
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == 0) ++counts_.recorded;
  return status;
}

uint32_t Observer::OnFilter(const DriverRecord* record, uint64_t size, bool blocking, uint32_t threadIndex,
                            bool lowPriority, uint64_t flagsIn, uint64_t flagsOut, uint64_t entryTime) {
  return Record(record, size, threadIndex, true, blocking, lowPriority, flagsIn, flagsOut, entryTime);
}

// No time is passed in here, so the moment of the call is used.
uint32_t Observer::OnNotification(const DriverRecord* record, uint64_t size, uint32_t threadIndex) {
  return Record(record, size, threadIndex, false, false, false, 0, 0, Now());
}

uint32_t Observer::OnProcessPolicies(Z::IObject* process, uint32_t, uint32_t newKey,
                                     const Z::QB::ProcessPolicies::Writer*, const void*, uint64_t size) {
  Ref<Z::Props::IProps> props(Z::QueryInterface<Z::Props::IProps>(process));
  if (props.p == nullptr) return 0;
  const uint32_t pid = props->GetUInt32("pid", nullptr, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  // The first block for a pid creates its entry. Size and key then hold the latest values while
  // sent accumulates: blocks of 100 and 120 bytes leave size at 120 and raise sent by two.
  Block& block = blocks_[pid];
  block.size = size;
  block.key = newKey;
  ++block.sent;
  return 0;
}

// The copy is made before the lock is released, so the caller can walk it while callbacks go on
// adding events.
std::map<std::string, Seen> Observer::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> Observer::Asked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return asked_;
}

std::map<uint32_t, Block> Observer::Blocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

Counts Observer::Counted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

}  // namespace DemoHost
