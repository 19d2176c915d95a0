#pragma once
#include <cstdint>
#include <map>
#include <utility>

#include "cx/ErrorResult.h"
#include "cx/WideString.h"
#include "hub/INotificationHandler.h"
#include "paths/IEnvVars.h"
#include "paths/IPaths.h"
#include "paths/IVolumeDesignators.h"
#include "paths/PathText.h"
#include "platform/Synchronization.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z::Paths {

// "Z.Paths.Helper": environment variables and the path facade.
//
// Expansion asks the system each time, against the system's own variables only, in at most two
// passes (the second when the first result still holds a percent sign), with buffers of 520
// characters doubled up to 16640. The component also keeps a snapshot of the system block with
// a generation counter that every refresh moves on, successful or not: callers that keep an
// expansion expand again when the counter moved. It refreshes at start and whenever the driver
// reports a change under the system's Environment key, which its internal notification rule
// "env_change" in the SDK rule layer asks the driver for.
//
// The path facade hands out the volume designators' four table conversions in UTF-8 and UTF-16
// buffers. Every buffer either face hands out lives on the paths heap and goes back through
// FreeBuffer.
//
// Locks: the environment lock guards the snapshot and the counter (expansions take no lock);
// the designators lock guards the designators reference, which a conversion holds (with a
// reference of its own) for the length of the call, so that Stop cannot take it away midway.
class Helper final : public Object<Helper, IPlugin, IEnvVars, IPaths, QB::INotificationHandler> {
 public:
  static constexpr const char* kClassId = "Z.Paths.Helper";
  static constexpr const char* kRuleName = "env_change";
  // The buffers of an expansion: the first size, and the last before it fails.
  static constexpr uint32_t kFirstBuffer = 520;
  static constexpr uint32_t kLastBuffer = 16640;

  using NarrowTable = std::map<String, String, PathText::NoCaseLess,
                               ZMem::STLAlloc<std::pair<const String, String>, ZMem::kStl>>;
  using WideTable = std::map<WString, WString, PathText::NoCaseLess,
                             ZMem::STLAlloc<std::pair<const WString, WString>, ZMem::kStl>>;

  static IObject* Create(IObject* outer) { return Make(outer); }

  Helper();
  ~Helper() override;

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override;
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // IEnvVars
  uint32_t GetVersion() override;
  uint32_t Refresh() override;
  uint32_t ExpandA(const char* text, char** out) override;
  uint32_t Expand(const WChar* text, WChar** out) override;
  uint32_t ExpandAToW(const char* text, WChar** out) override;
  uint32_t ExpandWToA(const WChar* text, char** out) override;
  uint32_t FreeBuffer(void* buffer) const override;
  uint32_t FreeBuffer(void* buffer) override;

  // IPaths
  uint32_t DosToNtA(const char* path, char** out) override;
  uint32_t DosToNtW(const WChar* path, WChar** out) override;
  uint32_t DosToNtAW(const char* path, WChar** out) override;
  uint32_t DosToNtWA(const WChar* path, char** out) override;
  uint32_t NtToDosA(const char* path, char** out) override;
  uint32_t NtToDosW(const WChar* path, WChar** out) override;
  uint32_t NtToDosAW(const char* path, WChar** out) override;
  uint32_t NtToDosWA(const WChar* path, char** out) override;
  uint32_t DosToVgA(const char* path, char** out) override;
  uint32_t DosToVgW(const WChar* path, WChar** out) override;
  uint32_t DosToVgAW(const char* path, WChar** out) override;
  uint32_t DosToVgWA(const WChar* path, char** out) override;
  uint32_t VgToDosA(const char* path, char** out) override;
  uint32_t VgToDosW(const WChar* path, WChar** out) override;
  uint32_t VgToDosAW(const char* path, WChar** out) override;
  uint32_t VgToDosWA(const WChar* path, char** out) override;

  // INotificationHandler: the internal rule's notifications, by the name after its "#".
  uint32_t OnNotification(const char* customName, const char* name, QB::IOperation* operation,
                          uint32_t threadIndex) override;

  // Refresh with the failure's message.
  ErrorResult RefreshSnapshot();
  // Copies of the snapshot.
  NarrowTable NarrowSnapshot();
  WideTable WideSnapshot();

 private:
  using Conversion = uint32_t (IVolumeDesignators::*)(const WChar*, WString&);

  // The designators with a reference the caller releases, or null.
  IVolumeDesignators* HoldDesignators();
  // The facade's steps for one conversion of a UTF-16 path.
  uint32_t Convert(Conversion conversion, const WChar* path, WString& out);
  uint32_t ConvertTo(Conversion conversion, const WChar* path, WChar** out);
  uint32_t ConvertTo(Conversion conversion, const WChar* path, char** out);
  // A UTF-8 path, converted first; either output.
  template <typename C>
  uint32_t ConvertFromUtf8(Conversion conversion, const char* path, C** out);
  uint32_t AddInternalRule();

  Platform::SRWLOCK lock_;
  NarrowTable narrow_;
  WideTable wide_;
  uint32_t version_ = 0;
  Platform::SRWLOCK designatorsLock_;
  IVolumeDesignators* designators_ = nullptr;
};

}  // namespace Z::Paths
