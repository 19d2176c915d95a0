/*
 * Turns one event object into a block of text and logs it at information level. OnEvent asks the
 * object for its event interface and, if it has one, its verdicts interface; the helpers then
 * append to a single String in a fixed order: header, operation, actions, filters, notifications,
 * values. An append that fails throws std::bad_alloc, which passes up through the helpers to
 * OnEvent and becomes status 22, so a half-built dump is not logged.
 */
#include "sdk/EventLogger.h"

#include <new>

#include "cx/Formatter.h"
#include "cx/Logger.h"
#include "cx/WideToUtf8.h"
#include "cx/Wpp.h"
#include "cx/ZHexBinStr.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IEvent.h"
#include "sdk/IEventOperationVerdicts.h"
#include "sdk/QueryInterface.h"

// The operation that a verdict event carries: the one thing of a higher subsystem that sdk/
// reads outside the SDK host.
#include "hub/IOperation.h"

namespace Z::Events {
namespace {

constexpr const char* kTag = "Z.Events.Logger";

const SDK::ClassRegistration kRegistration{Logger::kClassId, &Logger::Factory};

// The dump grows in one string; running out of memory abandons it.
template <typename... Args>
void Append(String& text, const char* format, const Args&... args) {
  // Format answers with a status; turning any nonzero one into an exception lets the nested
  // helpers return nothing and still stop at once.
  if (CX::Str::Format(text, format, args...) != 0) throw std::bad_alloc();
}

template <typename... Args>
void Line(String& text, const char* format, const Args&... args) {
  Append(text, format, args...);
  text.push_back('\n');
}

void WideLine(String& text, const char* label, const WChar* wide) {
  text.append(label);
  // The path comes without a length, so kMeasure is passed in its place; the wstring values below
  // pass their own.
  CX::Log::AppendWideString(text, wide, CX::Str::kMeasure);
  text.push_back('\n');
}

void AppendHeader(String& text, IEvent& event) {
  // The leading line break puts the first field on a line of its own, below whatever the log
  // writes ahead of the text.
  text.push_back('\n');
  Line(text, "Session id               = {1}", event.GetSessionId());
  Line(text, "Level                    = {1}", EventLevelName(event.GetLevel()));
  Line(text, "UTC timestamp            = {1}", event.GetTimestamp());
  Line(text, "Type                     = {1}", event.GetName());
}

// The ids and the type are shown as the signed 32-bit numbers the hub works with.
void AppendOperation(String& text, QB::IOperation& operation) {
  // The cast changes only how the number reads: a 32-bit id of 0xFFFFFFFF is shown as -1.
  Line(text, "Operation class id       = {1}", static_cast<int32_t>(operation.GetOperationClassId()));
  Line(text, "Operation id             = {1}", static_cast<int32_t>(operation.GetOperationId()));
  Line(text, "Operation type           = {1}", static_cast<int32_t>(operation.GetOperationType()));
  Line(text, "Operation uid            = {1}", operation.GetOperationUid());
  Line(text, "Timestamp                = {1}", operation.GetTimestamp());
  WideLine(text, "Process path             = ", operation.GetProcessPath());
  Line(text, "Process id               = {1}", operation.GetProcessId());
  Line(text, "Process uid              = {1}", operation.GetProcessUid());
  Line(text, "Thread id                = {1}", operation.GetThreadId());
  Line(text, "Actions                  = {1}", operation.GetActions());
}

// An index shows its action only when both the event's verdict and the operation's action item
// of that index can be had; the count is asked again at every step.
void AppendActions(String& text, IEventOperationVerdicts& verdicts, QB::IOperation& operation) {
  for (uint64_t index = 0; index < verdicts.GetVerdictCount(); ++index) {
    VerdictView view;
    // The view only decides whether the index is shown; the numbers printed below all come from
    // the operation's item.
    if (verdicts.GetVerdict(index, &view) != 0) continue;
    QB::OperationVerdict item{};
    if (operation.GetVerdict(index, &item) != 0) continue;
    Line(text, "   Action id             = {1}", item.ActionID);
    Line(text, "   Verdict result        = {1}", static_cast<int32_t>(item.VerdictResult));
    Line(text, "   Verdict result type   = {1}", static_cast<int32_t>(item.VerdictResultType));
    Line(text, "   Mode                  = {1}", static_cast<int32_t>(item.Mode));
    // Cut to the low 32 bits first, then read as signed.
    Line(text, "   Condition ID          = {1}", static_cast<int32_t>(static_cast<uint32_t>(item.ConditionID)));
  }
}

// Prints the count, then that many names, starting at index `first` of the getter passed in.
// `countLine` is itself a format string and must contain {1}.
void AppendNames(String& text, const char* countLine, uint32_t count, uint64_t first,
                 const char* (QB::IOperation::*name)(uint64_t), QB::IOperation& operation) {
  Line(text, countLine, count);
  for (uint64_t i = 0; i < count; ++i) Line(text, "   {1}", (operation.*name)(first + i));
}

// The type part of one value line and its value.
void AppendValue(String& text, QB::IOperation& operation, uint64_t index) {
  // Each case calls only the getter that fits the reported type. None ends the line; AppendValues
  // does that after the call.
  switch (operation.ValueType(index)) {
    case QB::kValueInvalid: return Append(text, " invalid");
    case QB::kValueNotSet: return Append(text, " notset");
    case QB::kValueBool:
      return Append(text, " bool               = {1}", operation.GetValueBool(index) != 0);
    case QB::kValueInt8:
      return Append(text, " int8               = {1}", static_cast<int32_t>(operation.GetValueInt8(index)));
    case QB::kValueUInt8: return Append(text, " uint8              = {1}", operation.GetValueUInt8(index));
    case QB::kValueInt16:
      return Append(text, " int16              = {1}", static_cast<int32_t>(operation.GetValueInt16(index)));
    case QB::kValueUInt16: return Append(text, " uint16             = {1}", operation.GetValueUInt16(index));
    case QB::kValueInt32: return Append(text, " int32              = {1}", operation.GetValueInt32(index));
    case QB::kValueUInt32: return Append(text, " uint32             = {1}", operation.GetValueUInt32(index));
    case QB::kValueInt64: return Append(text, " int64              = {1}", operation.GetValueInt64(index));
    case QB::kValueUInt64: return Append(text, " uint64             = {1}", operation.GetValueUInt64(index));
    case QB::kValueChar:
      Append(text, " char               = ");
      // Goes in as one raw byte, not through the formatter.
      text.push_back(static_cast<char>(operation.GetValueChar(index)));
      return;
    case QB::kValueWChar: {
      Append(text, " wchar              = ");
      const WChar unit = static_cast<WChar>(operation.GetValueWChar(index));
      // The explicit length of 1 matters: `unit` is a lone variable with no terminator after it.
      return CX::Log::AppendWideString(text, &unit, 1);
    }
    case QB::kValueString:
      return Append(text, " string             = {1} ({2} chars)", operation.GetValueString(index),
                    operation.GetValueStringLength(index));
    case QB::kValueWString: {
      // Read once, so the length used for the text and the one printed after it agree.
      const uint32_t length = operation.GetValueWStringLength(index);
      Append(text, " wstring            = ");
      CX::Log::AppendWideString(text, operation.GetValueWString(index), length);
      return Append(text, " ({1} chars)", length);
    }
    case QB::kValueBuffer: {
      const uint8_t* bytes = operation.GetValueBuffer(index);
      const uint32_t size = operation.GetValueBufferSize(index);
      Append(text, " buffer             = ");
      // A null buffer skips the encoding, but its line still ends with the size the operation
      // reports.
      if (bytes != nullptr && Str::HexBinStr(Str::HexBinStr::kUpperCase).AppendEncoded(bytes, size, text) != 0) {
        throw std::bad_alloc();
      }
      return Append(text, " ({1} bytes)", size);
    }
    // A type outside the list still gets this fixed text, so the value keeps its line and the
    // later ones follow.
    default: return Append(text, " ?!? (3)");
  }
}

void AppendValues(String& text, QB::IOperation& operation) {
  const uint32_t count = operation.GetValueCount();
  Line(text, "Values                   = {1}", count);
  // The index, the type part and the line break make up one line: a uint32 of 7 at index 0 gives "
  // 0 uint32             = 7".
  for (uint64_t index = 0; index < count; ++index) {
    Append(text, "    {1}", index);
    AppendValue(text, operation, index);
    text.push_back('\n');
  }
}

// Steps 5 to 10 of the dump; an event without an operation has nothing to show there.
void AppendOperationPart(String& text, IEventOperationVerdicts& verdicts) {
  // The pointer is only lent by the event, so it is not released here.
  QB::IOperation* operation = verdicts.GetOperation();
  if (operation == nullptr) return;
  AppendOperation(text, *operation);
  AppendActions(text, verdicts, *operation);
  AppendNames(text, "Filters                  = {1}", operation->GetFilterCount(), 0, &QB::IOperation::GetFilterName,
              *operation);
  // Both kinds of notification share one index range, the sync ones first, so this count is also
  // where the async names start. With 2 sync and 3 async, the first list reads indexes 0 and 1,
  // the second 2 to 4.
  const uint32_t sync = operation->GetSyncNotificationCount();
  AppendNames(text, "Sync notifications       = {1}", sync, 0, &QB::IOperation::GetNotificationName, *operation);
  AppendNames(text, "Async notifications      = {1}", operation->GetAsyncNotificationCount(), sync,
              &QB::IOperation::GetNotificationName, *operation);
  AppendValues(text, *operation);
}

// Nobody would see the dump: neither the log nor the trace beside it takes level 3.
bool DumpIsWanted() {
  // One interested destination is enough to build the dump.
  return CX::Log::Logger::IsWritten(CX::Log::kInformation) ||
         Wpp::IsEnabled(Wpp::TraceLevelOf(CX::Log::kInformation), Wpp::kAreaComponents);
}

}  // namespace

// Compares the whole value and does not test bits, so a mix such as 3 is "unknown".
const char* EventLevelName(uint32_t level) {
  switch (level) {
    case 0: return "none";
    case kCritical: return "critical";
    case kError: return "error";
    case kWarning: return "warning";
    case kInformation: return "information";
    case kVerbose: return "verbose";
    case kDebug: return "debug";
    default: return "unknown";
  }
}

Logger::Logger() { CX_LOG(CX::Log::kDebug, kTag, "Logger::Logger"); }

Logger::~Logger() { CX_LOG(CX::Log::kDebug, kTag, "Logger::~Logger"); }

// The whole dump goes to the log in one call, so one event is one entry however many lines it has.
uint32_t Logger::OnEvent(IObject* object) {
  // Each successful query holds a reference that must be dropped before returning. When this one
  // fails there is nothing to drop yet.
  IEvent* event = Z::QueryInterface<IEvent>(object);
  if (event == nullptr) return 16;
  // Null is normal here: a plain event has no verdicts, and its dump is the header alone.
  IEventOperationVerdicts* verdicts = Z::QueryInterface<IEventOperationVerdicts>(object);
  uint32_t status = 0;
  // An unwanted dump is skipped before any text is built, and the event still counts as handled
  // with status 0.
  if (DumpIsWanted()) {
    try {
      String text;
      AppendHeader(text, *event);
      if (verdicts != nullptr) AppendOperationPart(text, *verdicts);
      text.push_back('\n');
      // The text is passed as an argument, not as the format, so braces inside event names or
      // values are not taken for placeholders.
      CX_LOG(CX::Log::kInformation, kTag, "{1}", text);
    } catch (const std::bad_alloc&) {
      // Catching it here instead of letting it leave the method means the releases below still
      // run.
      status = 22;
    }
  }
  // Released only now, because the dump reads through both interfaces.
  if (verdicts != nullptr) verdicts->Release();
  event->Release();
  return status;
}

}  // namespace Z::Events
