#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Trace.h"
#include "platform/TraceController.h"

namespace Platform::Emu {

// The process's one trace session: the controller's settings per provider, the registrations,
// and the sink that keeps what was sent. Control operations are serialised among themselves
// and run the providers' callbacks outside the data lock, so a callback may ask for its level
// and flags, or send.
class TraceSession {
 public:
  static TraceSession& Instance();

  uint32_t Register(WMIDPREQUEST callback, void* context, const GUID& control,
                    TRACEHANDLE* registration);
  uint32_t Unregister(TRACEHANDLE registration);
  // The enable level and flags of a logger handle that is enabled now.
  bool Lookup(TRACEHANDLE logger, uint8_t* level, uint32_t* flags) const;
  uint32_t Send(TRACEHANDLE logger, uint32_t messageFlags, const GUID& message, uint16_t number,
                const TraceDataPair* pairs, size_t count);

  uint32_t Enable(const GUID& provider, uint8_t level, uint32_t flags);
  uint32_t Disable(const GUID& provider);
  bool IsRegistered(const GUID& provider) const;
  std::vector<TraceRecord> Records(const GUID* provider) const;
  void Clear();
  void Refuse(uint64_t count, uint32_t error);
  void SetCapacity(size_t records);
  bool ApplySetting(const char* text);
  void Reset();

  static constexpr size_t kDefaultCapacity = 262144;

 private:
  struct Setting {
    uint8_t level;
    uint32_t flags;
  };
  struct Provider {
    GUID control{};
    bool chosen = false;  // the controller enabled or disabled it itself
    std::optional<Setting> enabled;
    TRACEHANDLE logger = 0;  // while enabled
    TRACEHANDLE registration = 0;
    WMIDPREQUEST callback = nullptr;
    void* context = nullptr;
  };
  // A callback to run once the data lock is released.
  struct Notice {
    WMIDPREQUEST callback;
    void* context;
    uint32_t request;
    TRACEHANDLE logger;
  };

  TraceSession();
  Provider& Find(const GUID& control);  // made when missing
  const Provider* FindRegistered(TRACEHANDLE registration) const;
  // Brings a provider to the given state and notes the request its callback is owed.
  std::optional<Notice> Apply(Provider& provider, std::optional<Setting> state);
  static uint32_t Deliver(const std::optional<Notice>& notice);
  static std::optional<Setting> Parse(const char* text, bool* ok);

  std::mutex control_;  // serialises control operations and their callbacks
  mutable std::mutex mutex_;
  std::vector<Provider> providers_;
  std::optional<Setting> runWide_;
  std::vector<TraceRecord> records_;
  size_t capacity_ = kDefaultCapacity;
  uint64_t refusals_ = 0;
  uint32_t refusalError_ = 0;
  uint64_t sequence_ = 0;
  TRACEHANDLE nextHandle_ = 0x1000;
};

}  // namespace Platform::Emu
