/*
 * Keeps a list of trace providers and an in-memory log of the records they send. State changes go
 * through Apply, which returns a notice for a registered provider, and Deliver passes it to the
 * callback after mutex_ is released, so a callback may call Lookup or Send. control_ is taken
 * before mutex_ and held during delivery, which keeps notices in the order of the changes. A
 * callback must therefore not call Register, Unregister, Enable, Disable, ApplySetting or Reset,
 * which would lock control_ again.
 */
#include "platform/emu/TraceSession.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/Threads.h"
#include "platform/Time.h"
#include "platform/emu/Immortal.h"

namespace Platform::Emu {
namespace {

// Only platform calls, so that the session is the tests' trace controller on every backend.
uint64_t NowAsFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeValue(now);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A whole unsigned number in decimal, or hexadecimal after "0x".
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  text = Trim(text);
  int base = 10;
  // Needs at least one character after the prefix, so "0x" alone is read as decimal and fails at
  // the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // Both tests are needed: from_chars reports a value too large for T, such as 256 for a uint8_t,
  // but stops without error at trailing text.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Made on first use, with the run-wide setting of the environment; never destroyed, since the
// library's detach step unregisters after static destructors may have run.
TraceSession& TraceSession::Instance() {
  static TraceSession* session = Immortal(new TraceSession());
  return *session;
}

TraceSession::TraceSession() {
  bool ok = false;
  const std::optional<Setting> setting = Parse(std::getenv("ZSDK_TRACE"), &ok);
  // An unset variable parses as "off"; a malformed one is ignored.
  if (ok) runWide_ = setting;
}

uint32_t TraceSession::Register(WMIDPREQUEST callback, void* context, const GUID& control,
                                TRACEHANDLE* registration) {
  std::lock_guard<std::mutex> serial(control_);
  std::optional<Notice> notice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Provider& provider = Find(control);
    if (provider.registration != 0) return kErrorAlreadyExists;
    // Registrations and loggers draw from the same counter, so one kind of handle does not
    // coincide with the other.
    provider.registration = nextHandle_++;
    provider.callback = callback;
    provider.context = context;
    *registration = provider.registration;
    // A provider the controller has not chosen takes the run-wide setting. One that was enabled by
    // choice before it registered is told now, with the logger handle it already has, and one
    // disabled by choice gets no notice.
    if (!provider.chosen) {
      notice = Apply(provider, runWide_);
    } else if (provider.enabled) {
      notice = Notice{callback, context, kWmiEnableEvents, provider.logger};
    }
  }
  Deliver(notice);
  return kErrorSuccess;
}

uint32_t TraceSession::Unregister(TRACEHANDLE registration) {
  // Waits for a delivery in progress, so once this returns the callback is no longer called with
  // the old context. The entry keeps its setting and logger handle for a later Register.
  std::lock_guard<std::mutex> serial(control_);
  std::lock_guard<std::mutex> lock(mutex_);
  auto* provider = const_cast<Provider*>(FindRegistered(registration));
  if (provider == nullptr) return kErrorInvalidHandle;
  provider->registration = 0;
  provider->callback = nullptr;
  provider->context = nullptr;
  return kErrorSuccess;
}

bool TraceSession::Lookup(TRACEHANDLE logger, uint8_t* level, uint32_t* flags) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Provider& provider : providers_) {
    if (provider.logger != logger || !provider.enabled) continue;
    *level = provider.enabled->level;
    *flags = provider.enabled->flags;
    return true;
  }
  return false;
}

// The record is built before the lock is taken; only the check and the append hold it.
uint32_t TraceSession::Send(TRACEHANDLE logger, uint32_t messageFlags, const GUID& message,
                            uint16_t number, const TraceDataPair* pairs, size_t count) {
  TraceRecord record{};
  record.message = message;
  record.number = number;
  record.flags = messageFlags;
  record.processId = GetCurrentProcessId();
  record.threadId = GetCurrentThreadId();
  record.time = NowAsFileTime();
  // The list ends at count or at the first null address, whichever comes first. The bytes are
  // copied, so the record does not depend on the caller's memory afterwards.
  for (size_t i = 0; i < count && pairs[i].address != nullptr; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(pairs[i].address);
    record.data.emplace_back(bytes, bytes + pairs[i].size);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const Provider* sender = nullptr;
  for (const Provider& provider : providers_) {
    if (provider.logger == logger && provider.enabled) sender = &provider;
  }
  if (sender == nullptr) return kErrorInvalidHandle;
  // Tested after the logger, so a send with an unknown handle does not use up a refusal, and
  // before the capacity, so a planned refusal shows its own error even when the log is full.
  if (refusals_ != 0) {
    --refusals_;
    return refusalError_;
  }
  // A full log turns new records away and keeps the old ones.
  if (records_.size() >= capacity_) return kErrorNotEnoughMemory;
  record.provider = sender->control;
  record.level = sender->enabled->level;
  record.enableFlags = sender->enabled->flags;
  // Counts stored records only, so refused sends leave no gap. Clear and Reset do not restart it.
  record.sequence = ++sequence_;
  records_.push_back(std::move(record));
  return kErrorSuccess;
}

uint32_t TraceSession::Enable(const GUID& provider, uint8_t level, uint32_t flags) {
  std::lock_guard<std::mutex> serial(control_);
  std::optional<Notice> notice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Provider& found = Find(provider);
    // From here on the run-wide setting passes this provider by, until Reset clears the mark.
    found.chosen = true;
    notice = Apply(found, Setting{level, flags});
  }
  // This is the callback's own result, or success when there was nobody to notify. For an
  // unregistered provider the setting waits for Register.
  return Deliver(notice);
}

uint32_t TraceSession::Disable(const GUID& provider) {
  std::lock_guard<std::mutex> serial(control_);
  std::optional<Notice> notice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Provider& found = Find(provider);
    // Also creates the entry for an unknown provider, so that a run-wide setting will not enable
    // it when it registers.
    found.chosen = true;
    notice = Apply(found, std::nullopt);
  }
  return Deliver(notice);
}

bool TraceSession::IsRegistered(const GUID& provider) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Provider& p : providers_) {
    // Searches directly rather than through Find, which would add an entry for an unknown GUID.
    if (p.control == provider) return p.registration != 0;
  }
  return false;
}

std::vector<TraceRecord> TraceSession::Records(const GUID* provider) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (provider == nullptr) return records_;
  std::vector<TraceRecord> chosen;
  for (const TraceRecord& record : records_) {
    if (record.provider == *provider) chosen.push_back(record);
  }
  return chosen;
}

void TraceSession::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void TraceSession::Refuse(uint64_t count, uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refuse(2, e) makes the next two sends from enabled loggers return e, and the third proceeds as
  // usual. A count of 0 cancels what is left.
  refusals_ = count;
  refusalError_ = error;
}

void TraceSession::SetCapacity(size_t records) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A capacity below the present number of records drops none of them, but sends fail until Clear
  // makes room.
  capacity_ = records;
}

// Providers the controller chose for itself keep their state.
bool TraceSession::ApplySetting(const char* text) {
  bool ok = false;
  const std::optional<Setting> setting = Parse(text, &ok);
  if (!ok) return false;
  std::lock_guard<std::mutex> serial(control_);
  // Notices are gathered under mutex_ and sent after it is released. Since control_ stays held, no
  // Unregister can withdraw a callback in between.
  std::vector<std::optional<Notice>> notices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runWide_ = setting;
    for (Provider& provider : providers_) {
      if (!provider.chosen) notices.push_back(Apply(provider, runWide_));
    }
  }
  for (const auto& notice : notices) Deliver(notice);
  return true;
}

void TraceSession::Reset() {
  std::lock_guard<std::mutex> serial(control_);
  std::vector<std::optional<Notice>> notices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Provider& provider : providers_) {
      // Registrations survive a reset; only the settings, the log, the capacity and the refusals
      // go back.
      provider.chosen = false;
      notices.push_back(Apply(provider, std::nullopt));
    }
    runWide_.reset();
    records_.clear();
    capacity_ = kDefaultCapacity;
    refusals_ = 0;
  }
  for (const auto& notice : notices) Deliver(notice);
}

TraceSession::Provider& TraceSession::Find(const GUID& control) {
  for (Provider& provider : providers_) {
    if (provider.control == control) return provider;
  }
  // Callers hold mutex_, since a miss changes the list.
  providers_.push_back(Provider{});
  providers_.back().control = control;
  return providers_.back();
}

const TraceSession::Provider* TraceSession::FindRegistered(TRACEHANDLE registration) const {
  // Zero marks an unregistered provider, so without this test a zero handle would match the first
  // such entry.
  if (registration == 0) return nullptr;
  for (const Provider& provider : providers_) {
    if (provider.registration == registration) return &provider;
  }
  return nullptr;
}

// An enabled provider keeps its logger handle across changes of level and flags.
std::optional<TraceSession::Notice> TraceSession::Apply(Provider& provider,
                                                        std::optional<Setting> state) {
  const bool registered = provider.registration != 0;
  if (!state) {
    if (!provider.enabled) return std::nullopt;
    // Saved before it is cleared, because the disable notice still names the logger being closed.
    // Enabling again later hands out a new handle.
    const TRACEHANDLE old = provider.logger;
    provider.enabled.reset();
    provider.logger = 0;
    if (!registered) return std::nullopt;
    return Notice{provider.callback, provider.context, kWmiDisableEvents, old};
  }
  provider.enabled = state;
  if (provider.logger == 0) provider.logger = nextHandle_++;
  if (!registered) return std::nullopt;
  // Sent even when the provider was already enabled, so that it can pick up a changed level or
  // flags.
  return Notice{provider.callback, provider.context, kWmiEnableEvents, provider.logger};
}

uint32_t TraceSession::Deliver(const std::optional<Notice>& notice) {
  if (!notice) return kErrorSuccess;
  // Buffer and size live only for this call, so the callback must take what it needs before it
  // returns.
  TraceEnableBuffer buffer{sizeof(TraceEnableBuffer), 0, notice->logger};
  uint32_t size = sizeof(buffer);
  return notice->callback(notice->request, notice->context, &size, &buffer);
}

// Null or empty is "off" and parses; anything but "level,flags" does not.
std::optional<TraceSession::Setting> TraceSession::Parse(const char* text, bool* ok) {
  *ok = true;
  if (text == nullptr || Trim(text).empty()) return std::nullopt;
  const std::string_view whole(text);
  const size_t comma = whole.find(',');
  uint8_t level = 0;
  uint32_t flags = 0;
  // "5,0x10" gives level 5 and flags 16. "5" has no comma, "256,1" exceeds the 8-bit level, and
  // "1,2,3" leaves "2,3" as flags, so all three fail.
  if (comma == std::string_view::npos || !ParseNumber(whole.substr(0, comma), &level) ||
      !ParseNumber(whole.substr(comma + 1), &flags)) {
    *ok = false;
    return std::nullopt;
  }
  return Setting{level, flags};
}

}  // namespace Platform::Emu
