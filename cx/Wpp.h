#pragma once
// The kit's trace provider. Beside its text log the library sends the same events as raw-data
// trace messages: one provider for the whole library, a controller outside the caller that
// enables it with a level and a flag word, and per trace statement a fixed message identifier
// and the statement's arguments as (address, size) pairs. The library holds no trace texts; a
// reader needs the build's identifiers to show them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Guid.h"
#include "platform/Trace.h"

namespace Z::Wpp {

using Platform::GUID;
using Platform::TraceDataPair;

// Areas of the enable flags.
enum : uint32_t {
  kAreaLibrary = 2,     // attach and detach, process and thread notifications
  kAreaComponents = 4,  // the statements beside log calls and the components' own
  kAreaHeaps = 8,       // the private heaps
  kAreaScopes = 16,     // entry and exit of the library's interface operations
};

// Trace levels.
enum : uint8_t {
  kLevelCritical = 1,
  kLevelError = 2,
  kLevelWarning = 3,
  kLevelInformation = 4,
  kLevelVerbose = 5,
};

// Sequence number, message identifier, time stamp and system information.
inline constexpr uint32_t kMessageFlags = Platform::kTraceMessageSequence |
                                          Platform::kTraceMessageGuid |
                                          Platform::kTraceMessageTimestamp |
                                          Platform::kTraceMessageSystemInfo;
static_assert(kMessageFlags == 43);
inline constexpr uint16_t kMessageNumber = 10;
// Most data pairs one message carries (the largest form in use has nine).
inline constexpr size_t kMaxPairs = 16;
// Scope names are cut to this many characters.
inline constexpr size_t kScopeNameMax = 63;

// The provider's identifiers, published with the build.
inline constexpr GUID kControlGuid{0x775A1D5A, 0x41FA, 0x48C2, {0xA5, 0xE2, 0x32, 0x23, 0xBA, 0x85, 0x59, 0xA2}};
inline constexpr GUID kBuildGuid{0xFA3880EB, 0x5E69, 0x45E2, {0xB8, 0x3E, 0xE2, 0x12, 0xB7, 0x80, 0x61, 0xC8}};
inline constexpr GUID kStartMessage{0x2D067B2A, 0xFF85, 0x454B, {0x8B, 0x3C, 0x75, 0x95, 0x6B, 0x1E, 0xB6, 0x6D}};
inline constexpr GUID kStatisticsMessage{0x7802D2D2, 0x17B7, 0x4176, {0x8E, 0x3C, 0xFE, 0xEF, 0xE0, 0x1D, 0x18, 0xDB}};
inline constexpr GUID kScopeEntryMessage{0xB483FD85, 0xAFC8, 0x46C7, {0x89, 0x23, 0x7F, 0x74, 0x83, 0xA3, 0x23, 0xFC}};
inline constexpr GUID kScopeExitMessage{0x527E2572, 0xF68A, 0x4C98, {0xB1, 0x46, 0xDD, 0x22, 0x72, 0x04, 0x52, 0xF7}};

// What the controller set; all zero while tracing is disabled. The control callback writes it
// on a thread of the system's choosing while statements test it, hence relaxed atomics.
struct ControlBlock {
  std::atomic<uint64_t> logger{0};
  std::atomic<uint8_t> level{0};
  std::atomic<uint32_t> flags{0};
};

namespace Detail {
extern ControlBlock gControl;

template <typename T>
struct IsNarrowString : std::false_type {};
template <typename Traits, typename Alloc>
struct IsNarrowString<std::basic_string<char, Traits, Alloc>> : std::true_type {};
template <typename T>
struct IsWideString : std::false_type {};
template <typename Traits, typename Alloc>
struct IsWideString<std::basic_string<char16_t, Traits, Alloc>> : std::true_type {};
}  // namespace Detail

// Registers the provider unless it is registered, then sends the start message.
void Register();
// Sends the statistics message and unregisters; nothing when not registered.
void Unregister();
bool IsRegistered();

// The request callback of the registration: 4 enables, 5 disables; 87 for anything else or
// without a control block as context.
uint32_t ControlCallback(uint32_t requestCode, void* context, uint32_t* bufferSize, void* buffer);

// True when the controller enabled the area at this level or a more detailed one.
inline bool IsEnabled(uint8_t level, uint32_t flag) {
  return (Detail::gControl.flags.load(std::memory_order_relaxed) & flag) != 0 &&
         Detail::gControl.level.load(std::memory_order_relaxed) >= level;
}

// Messages the system took and refused since load.
uint64_t SentCount();
uint64_t FailedCount();

// Sends one message of `count` pairs (the closing pair is added here) and counts the outcome;
// more than kMaxPairs pairs count as refused.
bool SendPairs(const GUID& id, const TraceDataPair* pairs, size_t count);

// The fixed-size forms: one message with the pairs given.
template <typename... Pairs>
bool Send(const GUID& id, Pairs... pairs) {
  static_assert((std::is_same_v<Pairs, TraceDataPair> && ...), "Send takes data pairs");
  static_assert(sizeof...(Pairs) <= kMaxPairs, "too many data pairs for one message");
  if constexpr (sizeof...(Pairs) == 0) {
    return SendPairs(id, nullptr, 0);
  } else {
    const TraceDataPair data[] = {pairs...};
    return SendPairs(id, data, sizeof...(Pairs));
  }
}

// 32-bit values by address, each sent as 4 bytes.
template <typename... Values>
bool SendValues32(const GUID& id, const Values*... values) {
  static_assert((std::is_same_v<std::remove_cv_t<Values>, uint32_t> && ...), "32-bit values");
  return Send(id, TraceDataPair{values, sizeof(uint32_t)}...);
}

// The data pair of one statement argument: scalars by address with their own size, a narrow
// text with its NUL (length + 1 bytes), a wide text with its NUL in 16-bit units (2 x length + 2).
template <typename T>
TraceDataPair Pair(const T& value) {
  using D = std::remove_cv_t<std::decay_t<T>>;
  using Element = std::remove_cv_t<std::remove_all_extents_t<T>>;
  if constexpr (std::is_same_v<D, wchar_t*> || std::is_same_v<D, const wchar_t*>) {
    static_assert(sizeof(D) == 0, "wide text is char16_t");
  } else if constexpr (std::is_array_v<T> && std::is_same_v<Element, char>) {
    return {value, std::strlen(value) + 1};
  } else if constexpr (std::is_array_v<T> && std::is_same_v<Element, char16_t>) {
    return {value, 2 * std::char_traits<char16_t>::length(value) + 2};
  } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    const char* text = value != nullptr ? static_cast<const char*>(value) : "";
    return {text, std::strlen(text) + 1};
  } else if constexpr (std::is_same_v<D, char16_t*> || std::is_same_v<D, const char16_t*>) {
    const char16_t* text = value != nullptr ? static_cast<const char16_t*>(value) : u"";
    return {text, 2 * std::char_traits<char16_t>::length(text) + 2};
  } else if constexpr (Detail::IsNarrowString<D>::value) {
    return {value.c_str(), value.size() + 1};
  } else if constexpr (Detail::IsWideString<D>::value) {
    return {value.c_str(), 2 * value.size() + 2};
  } else if constexpr (std::is_same_v<D, std::string_view>) {
    // A view has no terminator to send.
    return {value.empty() ? "" : value.data(), value.size()};
  } else {
    static_assert(std::is_arithmetic_v<D> || std::is_enum_v<D> || std::is_pointer_v<D> ||
                      std::is_null_pointer_v<D>,
                  "no trace data form for this argument type");
    return {&value, sizeof(value)};
  }
}

// One message with the arguments' pairs, in their order.
template <typename... Args>
bool SendArgs(const GUID& id, const Args&... args) {
  return Send(id, Pair(args)...);
}

// A trace statement: sends only when the area is enabled at the level.
template <typename... Args>
void Trace(uint32_t area, uint8_t level, const GUID& id, const Args&... args) {
  if (IsEnabled(level, area)) SendArgs(id, args...);
}

// The trace level of a log call's level (1 error ... 5 debug).
constexpr uint8_t TraceLevelOf(uint32_t logLevel) {
  switch (logLevel) {
    case 1: return kLevelError;
    case 2: return kLevelWarning;
    case 3: return kLevelInformation;
    default: return kLevelVerbose;
  }
}

// A statement's identifier from its place in the sources: fixed per build, distinct per
// statement, the same wherever shared code runs.
constexpr GUID StatementId(const char* file, uint32_t line) {
  uint64_t low = 0xCBF29CE484222325ULL;
  uint64_t high = 0x84222325CBF29CE4ULL;
  const auto mix = [&](uint8_t byte) {
    low = (low ^ byte) * 0x100000001B3ULL;
    high = (high ^ byte) * 0x100000001B3ULL + 0x9E3779B97F4A7C15ULL;
  };
  for (const char* p = file; *p != '\0'; ++p) mix(static_cast<uint8_t>(*p));
  for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(line >> shift));
  GUID id{};
  id.data1 = static_cast<uint32_t>(high >> 32);
  id.data2 = static_cast<uint16_t>(high >> 16);
  id.data3 = static_cast<uint16_t>(high);
  for (int i = 0; i < 8; ++i) id.data4[i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  return id;
}

// Scope entry: copies the name into the caller's 64-character buffer (at most 63 characters
// and a NUL) and traces it (area 16, level 5). Returns the buffer.
char* TraceString64(char* buffer, const char* name);
// Scope exit: traces the buffer's text again under the exit identifier.
void TraceString(const char* buffer);

// Traces a scope's entry now and its exit on every way out, exceptions included.
class ScopeTrace {
 public:
  explicit ScopeTrace(const char* name) { TraceString64(buffer_, name); }
  ~ScopeTrace() { TraceString(buffer_); }
  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

 private:
  char buffer_[kScopeNameMax + 1];
};

}  // namespace Z::Wpp

// A trace statement of its own: area, trace level, then the arguments. They are evaluated only
// when the statement is enabled; texts are measured only then.
#define Z_WPP_TRACE(area, level, ...)                                             \
  do {                                                                            \
    if (::Z::Wpp::IsEnabled((level), (area))) {                                   \
      static constexpr ::Platform::GUID zWppStatementId =                         \
          ::Z::Wpp::StatementId(__FILE__, __LINE__);                              \
      ::Z::Wpp::SendArgs(zWppStatementId __VA_OPT__(, ) __VA_ARGS__);             \
    }                                                                             \
  } while (false)

// The trace statement beside a log call: the components' area at the level matching the log
// level, whatever the logger's own level.
#define Z_WPP_LOG_TRACE(logLevel, ...) \
  Z_WPP_TRACE(::Z::Wpp::kAreaComponents, ::Z::Wpp::TraceLevelOf(logLevel) __VA_OPT__(, ) __VA_ARGS__)

// Traces the enclosing operation's entry and exit under its scope name.
#define Z_WPP_SCOPE(name) ::Z::Wpp::ScopeTrace zWppScope(name)
