/*
 * Turns one driver operation and its two verdict lists into a log dump, an event on the bus, or
 * both. The public report methods work out the two triggers and pass on to Report, which copies
 * the record's verdicts into fixed arrays, adds the condition texts, derives a level, dumps and
 * then raises. The texts come from the identifier service and the event names from a table built
 * by Init, so Init has to precede the reports and Uninit has to follow the last one. The bus
 * pointer is atomic; the other fields are read without a lock.
 */
#include "hub/EventsHelper.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "cx/Logger.h"
#include "cx/WideToUtf8.h"
#include "cx/Wpp.h"
#include "hub/DriverRecord.h"
#include "hub/Operation.h"
#include "hub/RecordText.h"
#include "sdk/EventOperationVerdicts.h"
#include "sdk/IEvent.h"
#include "sdk/IEventManager.h"
#include "sdk/IObjectManager.h"
#include "storage/IIDGen.h"

namespace Z::QB {
namespace {

constexpr const char* kTag = EventsHelper::kTag;
// The order is source, category, rule, condition, the same as the texts in a blob and the outputs
// of GetConditionInfo, which match them by index.
constexpr const char* kNoTexts[4] = {"<no source>", "<no category>", "<no rule>", "<no condition>"};

struct NameRow {
  uint64_t classId;
  const char* className;
  uint64_t operationId;
  const char* operationName;
};

// Flat rows, one per operation, with the class name repeated in each. A pair that has no row is
// not lost: Report names it by its numbers, so class 8 with operation 2 becomes 8#2.
constexpr NameRow kNameRows[] = {
    {1, "filesystem", 1, "create_file"},   {1, "filesystem", 2, "set_file_info"},
    {1, "filesystem", 4, "close"},         {1, "filesystem", 32, "scan_boot"},
    {2, "process", 1, "start_process"},    {2, "process", 2, "open_process"},
    {2, "process", 4, "open_thread"},      {2, "process", 16, "stop_process"},
    {4, "registry", 1, "create_key"},      {4, "registry", 2, "generic"},
    {8, "image", 1, "acquire_for_section_sync"}, {8, "image", 4, "notification_load"},
};

// What a report notes while it fills one verdict list.
struct ListFacts {
  uint64_t count = 0;
  bool denied = false;
  bool decided = false;
};

// The deciding name of the first table entry for the action that has one.
const String* DecidingName(uint64_t actionId, uint64_t slotCount, const VerdictSlot* slots) {
  if (slots == nullptr) return nullptr;
  for (uint64_t i = 0; i < slotCount; ++i) {
    // An entry with an empty name is passed over, so a later entry for the same action can still
    // give one. The result points into the caller's table and lives only as long as that does.
    if (slots[i].ActionID == actionId && !slots[i].DecidingName.empty()) return &slots[i].DecidingName;
  }
  return nullptr;
}

bool IsProcessStart(IOperation* operation) {
  return operation->GetOperationClassId() == kClassProcess && operation->GetOperationId() == kProcessStart &&
         operation->GetActions() == 1;
}

bool IsImageLoad(IOperation* operation) {
  return operation->GetOperationClassId() == kClassImage && operation->GetOperationId() == kImageLoad &&
         operation->GetActions() == 1;
}

// A wide text of the record written as UTF-8, or as the conversion's failure.
void AppendWide(String& text, const WChar* wide, uint64_t count) {
  WString copy;
  CopyRecordText(wide, count, copy);
  CX::Log::AppendWideString(text, copy.c_str(), copy.size());
}

void AppendVerdicts(String& text, const EventVerdict* verdicts, uint64_t count, bool endsText) {
  auto out = std::back_inserter(text);
  for (uint64_t i = 0; i < count; ++i) {
    const EventVerdict& v = verdicts[i];
    text += "      {\n";
    fmt::format_to(out, "         Action ID : {}\n", v.actionId);
    fmt::format_to(out, "         Verdict   : {} ({})\n", v.verdictResult, v.verdictResultType);
    fmt::format_to(out, "         Source    : {}\n", v.source.c_str());
    fmt::format_to(out, "         Category  : {}\n", v.category.c_str());
    fmt::format_to(out, "         Rule      : {}\n", v.rule.c_str());
    fmt::format_to(out, "         Condition : {}\n", v.condition.c_str());
    fmt::format_to(out, "         Filter    : {}\n", v.text.c_str());
    text += endsText && i + 1 == count ? "      }" : "      }\n";
  }
}

}  // namespace

// Expects a helper that holds nothing, because the pointers are overwritten and not released
// first. Each failure path calls Uninit, which gives back whatever had been taken by then.
uint32_t EventsHelper::Init(IObjectManager* objectManager, const char* sessionId) {
  objects_ = objectManager;
  sessionId_ = sessionId != nullptr ? sessionId : "";
  ids_ = GetInterface<Util::IIDGen>(objectManager);
  if (ids_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Util::IIDGen::kInterfaceId);
    (void)Uninit();
    return 3;
  }
  Events::IManager* bus = GetInterface<Events::IManager>(objectManager);
  if (bus == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Events::IManager::kInterfaceId);
    (void)Uninit();
    return 3;
  }
  // The release store pairs with the acquire load in EventBus, so a thread that sees the pointer
  // also sees the object behind it as set up.
  bus_.store(bus, std::memory_order_release);
  FillNameTable();
  return 0;
}

uint32_t EventsHelper::Uninit() {
  // The exchange takes the pointer out in one step, so a second Uninit, such as the destructor's
  // after an explicit one, finds null and releases nothing twice.
  if (Events::IManager* bus = bus_.exchange(nullptr, std::memory_order_acq_rel)) bus->Release();
  if (ids_ != nullptr) {
    ids_->Release();
    ids_ = nullptr;
  }
  names_.clear();
  sessionId_.clear();
  objects_ = nullptr;
  return 0;
}

void EventsHelper::FillNameTable() {
  names_.clear();
  for (const NameRow& row : kNameRows) {
    // The index operator makes the class at its first row and finds it at the later ones, so the
    // twelve rows give four classes; setting the name again changes nothing.
    ClassNames& names = names_[row.classId];
    names.name = row.className;
    names.operations[row.operationId] = row.operationName;
  }
}

uint32_t EventsHelper::GetEventName(uint64_t operationClass, uint64_t operationId, String* name) const {
  const auto found = names_.find(operationClass);
  if (found == names_.end()) return 3;
  *name = found->second.name;
  const auto operation = found->second.operations.find(operationId);
  if (operation == found->second.operations.end()) return 3;
  // Class 2 with operation 1 gives process#start_process. With operation 8 the return above leaves
  // just process in the name.
  name->append("#").append(operation->second);
  return 0;
}

// The blob is the four texts, each with its zero byte, and one more zero byte; a text is taken
// only when its zero byte lies inside the blob.
uint32_t EventsHelper::GetConditionInfo(uint64_t conditionId, const char* domain, String* source,
                                        String* category, String* rule, String* condition) const {
  String* outputs[4] = {source, category, rule, condition};
  String texts[4] = {kNoTexts[0], kNoTexts[1], kNoTexts[2], kNoTexts[3]};
  uint32_t result = 18;
  Util::IIDGen::IData* data = nullptr;
  if (ids_ != nullptr) result = ids_->GetData(domain, conditionId, &data);
  if (result != 0) {
    CX_LOG(CX::Log::kError, kTag, "GetData {1} {2} {3}", result, domain != nullptr ? domain : "", conditionId);
  } else if (data != nullptr) {
    const char* bytes = static_cast<const char*>(data->Data());
    const uint64_t size = bytes != nullptr ? data->Size() : 0;
    uint64_t at = 0;
    for (String& text : texts) {
      // The search is limited to the bytes that remain, and at never passes size. For the nine
      // bytes a0b0c0d00, writing 0 for a zero byte, at goes 2, 4, 6, 8 and one zero byte is left
      // for the check after the loop.
      const void* end = at < size ? std::memchr(bytes + at, 0, size - at) : nullptr;
      if (end == nullptr) {
        result = 3;
        break;
      }
      const uint64_t length = static_cast<const char*>(end) - (bytes + at);
      text.assign(bytes + at, length);
      at += length + 1;
    }
    // Left-over or missing bytes make the blob malformed, yet the four texts read are still handed
    // out.
    if (result == 0 && (size - at != 1 || bytes[at] != 0)) result = 3;
    data->Release();
  }
  // Written whatever the result was, so callers may ignore the status; a null output is one the
  // caller does not want.
  for (int i = 0; i < 4; ++i) {
    if (outputs[i] != nullptr) *outputs[i] = texts[i];
  }
  return result;
}

Events::IManager* EventsHelper::EventBus() {
  // The pointer is lent: the helper keeps the reference and callers do not release it.
  Events::IManager* bus = bus_.load(std::memory_order_acquire);
  if (bus != nullptr) return bus;
  Events::IManager* found = GetInterface<Events::IManager>(objects_);
  if (found == nullptr) return nullptr;
  // Two reports may look it up at once: one keeps its reference, the other gives its own back.
  if (bus_.compare_exchange_strong(bus, found, std::memory_order_acq_rel)) return found;
  found->Release();
  // The failed exchange has loaded the winner's pointer into bus.
  return bus;
}

uint32_t EventsHelper::ReportUMEvent(IOperation* operation, uint64_t slotCount, const VerdictSlot* slots,
                                     bool logTrigger, bool eventTrigger) {
  // The record's bits can add a report but not take one away: with a trigger of 2 and logTrigger
  // set, both the dump and the event are asked for.
  const uint32_t trigger = operation->GetTriggerEventOrLog();
  return Report(operation, slotCount, slots, logTrigger || (trigger & 1) != 0, eventTrigger || (trigger & 2) != 0,
                false);
}

uint32_t EventsHelper::ReportKMEvent(IOperation* operation) {
  const uint32_t trigger = operation->GetTriggerEventOrLog();
  return Report(operation, 0, nullptr, (trigger & 1) != 0, (trigger & 2) != 0, true);
}

uint32_t EventsHelper::Report(IOperation* operation, uint64_t slotCount, const VerdictSlot* slots, bool log,
                              bool event, bool kernelMode) {
  if (!log && !event) return 0;
  // A filter report needs the bus before anything; a kernel-mode dump never does.
  if (!kernelMode && EventBus() == nullptr) return 18;

  EventVerdict lists[2][kVerdictSlots];
  ListFacts facts[2];
  for (int list = 0; list < 2; ++list) {
    const bool test = list == 1;
    // Items past the room of a list keep their bytes in the record and are not reported.
    const uint64_t count = test ? operation->GetTestVerdictCount() : operation->GetVerdictCount();
    facts[list].count = count < kVerdictSlots ? count : kVerdictSlots;
    for (uint64_t i = 0; i < facts[list].count; ++i) {
      OperationVerdict item{};
      // An item that cannot be read keeps its place as an unfilled entry and is still counted, so
      // index i means the same in the record and in the list.
      if ((test ? operation->GetTestVerdict(i, &item) : operation->GetVerdict(i, &item)) != 0) continue;
      EventVerdict& entry = lists[list][i];
      entry.actionId = item.ActionID;
      entry.verdictResult = item.VerdictResult;
      entry.verdictResultType = item.VerdictResultType;
      entry.mode = item.Mode;
      entry.conditionId = item.ConditionID;
      facts[list].denied |= item.VerdictResult == kVerdictDeny;
      facts[list].decided |= item.VerdictResultType != 0;
      if (const String* name = DecidingName(item.ActionID, slotCount, slots)) entry.text = *name;
      if (item.ConditionID != 0) {
        (void)GetConditionInfo(item.ConditionID, kConditionDomain, &entry.source, &entry.category, &entry.rule,
                               &entry.condition);
      } else {
        entry.source = kNoTexts[0];
        entry.category = kNoTexts[1];
        entry.rule = kNoTexts[2];
        entry.condition = kNoTexts[3];
      }
    }
  }

  // Two separate facts make the level. A denial in either list gives 128 instead of 64; a decided
  // verdict picks the severity, the first list before the test list. A denial found only among the
  // test verdicts, with a result type of 0 throughout, gives 128 with kInformation.
  uint32_t level = facts[0].denied || facts[1].denied ? 128 : 64;
  if (facts[0].decided) {
    level |= Events::kCritical;
  } else if (facts[1].decided) {
    level |= Events::kWarning;
  } else {
    level |= Events::kInformation;
  }

  if (log) {
    (void)DumpOperation(kernelMode ? "KM EVENT" : "UM EVENT", operation, lists[0], facts[0].count, lists[1],
                        facts[1].count);
  }
  if (!event) return 0;
  // Asked again because a kernel-mode report has not looked for the bus yet; its dump is written
  // by now, so 18 costs only the event.
  Events::IManager* bus = EventBus();
  if (bus == nullptr) return 18;

  String name;
  const uint64_t operationClass = operation->GetOperationClassId();
  const uint64_t operationId = operation->GetOperationId();
  if (GetEventName(operationClass, operationId, &name) != 0) {
    // A known class with an unknown operation has left the class name here, which would otherwise
    // stand before the numbers.
    name.clear();
    fmt::format_to(std::back_inserter(name), "{}#{}", operationClass, operationId);
  }

  Events::EventOperationVerdicts* raised = Events::EventOperationVerdicts::Create();
  if (raised == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Create EventOperationVerdicts");
    return 22;
  }
  (void)raised->SetEvent(Operation::Now() / 1000, sessionId_.c_str(), name.c_str(), level);
  raised->SetOperation(operation);
  raised->SetVerdicts(lists[0], facts[0].count);
  raised->SetSecondVerdicts(lists[1], facts[1].count);
  (void)bus->Raise(raised);
  raised->Release();
  return 0;
}

uint32_t EventsHelper::DumpOperation(const char* title, IOperation* operation, const EventVerdict* verdicts,
                                     uint64_t verdictCount, const EventVerdict* testVerdicts,
                                     uint64_t testVerdictCount) const {
  if (!CX::Log::Logger::IsWritten(CX::Log::kInformation) &&
      !Z::Wpp::IsEnabled(Z::Wpp::kLevelInformation, Z::Wpp::kAreaComponents)) {
    return 0;
  }
  String text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "{}\n", title != nullptr ? title : "");

  fmt::format_to(out, "   Process        : {}:", operation->GetProcessId());
  AppendWide(text, operation->GetProcessPath(), UINT64_MAX);
  text += '\n';
  if (IsProcessStart(operation)) {
    fmt::format_to(out, "   Child process  : {}:", operation->GetValueUInt32(1));
    AppendWide(text, operation->GetValueWString(12), operation->GetValueWStringLength(12));
    text += '\n';
  } else if (IsImageLoad(operation)) {
    text += "   DLL            : ";
    AppendWide(text, operation->GetValueWString(10), operation->GetValueWStringLength(10));
    text += '\n';
  }
  fmt::format_to(out, "   Operation      : {} - {} ({})\n", operation->GetOperationClassId(),
                 operation->GetOperationId(), operation->GetOperationType() == kOperationPre ? "PRE" : "POST");
  fmt::format_to(out, "   Actions        : {}\n", operation->GetActions());
  fmt::format_to(out, "   Verdicts       : {}\n", verdictCount);
  AppendVerdicts(text, verdicts, verdictCount, false);
  if (testVerdictCount == 0) {
    // The text ends without a line break here as well as in the branch below, where endsText drops
    // the last one.
    fmt::format_to(out, "   Test Verdicts   : {}", 0);
  } else {
    fmt::format_to(out, "   Test Verdicts   : {}\n", testVerdictCount);
    AppendVerdicts(text, testVerdicts, testVerdictCount, true);
  }
  // The dump goes in as an argument and not as the format, so braces in it are not taken for
  // placeholders.
  CX_LOG(CX::Log::kInformation, kTag, "{1}", text.c_str());
  return 0;
}

}  // namespace Z::QB
