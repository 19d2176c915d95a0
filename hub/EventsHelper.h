#pragma once
// The operation hub's way of making an operation visible beside its verdicts: a text dump in
// the log and an "EventOperationVerdicts" event on the event bus, named after the operation
// (process#start_process) and levelled by whether something was denied and who decided.
//
// The operation manager embeds one, initialises it at its Start and uninitialises it at its
// Stop. Reports come from the driver's worker and notification threads, several at once; apart
// from the event bus, which a report may look up again, the fields are written only by Init
// and Uninit.
#include <atomic>
#include <cstdint>
#include <map>

#include "hub/VerdictSlot.h"
#include "sdk/IEventOperationVerdicts.h"
#include "sdk/STLAlloc.h"

namespace Z {
class IObjectManager;
}
namespace Z::Events {
class IManager;
}
namespace Z::Util {
class IIDGen;
}

namespace Z::QB {

class IOperation;

// One verdict of an event: the record's item, the texts of the condition behind it and the
// name of the handler or interceptor that decided it.
using EventVerdict = Events::VerdictRecord;

class EventsHelper {
 public:
  static constexpr const char* kTag = "Z.QB.EventsHelper";
  // The identifier domain of the rule conditions' texts.
  static constexpr const char* kConditionDomain = "Z.QB.OperationManager";

  EventsHelper() = default;
  ~EventsHelper() { (void)Uninit(); }
  EventsHelper(const EventsHelper&) = delete;
  EventsHelper& operator=(const EventsHelper&) = delete;

  // Keeps the owner (not referenced) and the session id, takes the identifier service and the
  // event bus, fills the name table. 0; 3 when either service is missing (logged, the helper
  // left uninitialised).
  uint32_t Init(IObjectManager* objectManager, const char* sessionId);
  // Gives both services back and forgets everything. Always 0; safe at any time.
  uint32_t Uninit();

  // "class#operation" for the record's class and operation id. 3 when the class is unknown
  // (name untouched) or the operation is (name holds the class name).
  uint32_t GetEventName(uint64_t operationClass, uint64_t operationId, String* name) const;
  // The four texts stored for a condition id in the domain; a text that cannot be had keeps
  // its "<no ...>" default. 0; 3 for a malformed blob; the service's status when it has none.
  uint32_t GetConditionInfo(uint64_t conditionId, const char* domain, String* source, String* category,
                            String* rule, String* condition) const;
  // A decided filter operation: a dump when logTrigger or the record's bit 0 asks, an event
  // when eventTrigger or its bit 1 does. `slots` is the filter road's verdict table, the first
  // `slotCount` entries read. 0; 18 without an event bus; 22 when the event cannot be made.
  uint32_t ReportUMEvent(IOperation* operation, uint64_t slotCount, const VerdictSlot* slots, bool logTrigger,
                         bool eventTrigger);
  // A notification or log operation, as the record's two bits ask.
  uint32_t ReportKMEvent(IOperation* operation);
  // Logs the operation and its verdict lists as one text, when the logger (level 3) or the
  // trace would take it. Always 0.
  uint32_t DumpOperation(const char* title, IOperation* operation, const EventVerdict* verdicts,
                         uint64_t verdictCount, const EventVerdict* testVerdicts, uint64_t testVerdictCount) const;

  bool IsInitialised() const { return ids_ != nullptr; }

 private:
  using OperationNames = std::map<uint64_t, String, std::less<uint64_t>,
                                  ZMem::STLAlloc<std::pair<const uint64_t, String>, ZMem::kStl>>;
  struct ClassNames {
    String name;
    OperationNames operations;
  };
  using NameTable = std::map<uint64_t, ClassNames, std::less<uint64_t>,
                             ZMem::STLAlloc<std::pair<const uint64_t, ClassNames>, ZMem::kStl>>;

  uint32_t Report(IOperation* operation, uint64_t slotCount, const VerdictSlot* slots, bool log, bool event,
                  bool kernelMode);
  // The event bus held, looked up again when missing; null when there is none.
  Events::IManager* EventBus();
  void FillNameTable();

  String sessionId_;
  NameTable names_;
  IObjectManager* objects_ = nullptr;
  Util::IIDGen* ids_ = nullptr;
  std::atomic<Events::IManager*> bus_{nullptr};
};

}  // namespace Z::QB
