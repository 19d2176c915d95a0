#pragma once
#include <cstdint>

#include <string_view>

#include "platform/Handle.h"
#include "platform/Synchronization.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z
namespace Z::Props {
class IProps;
}  // namespace Z::Props
namespace Z::QB {
class IQB;
}  // namespace Z::QB
namespace Z::SDK {
class ISDKInternal;
}  // namespace Z::SDK

namespace Z::PropsProvider {

// What the providers that ask the driver first share: the on/off switch and the route bits a
// configuration sets, the props supervisor's door and the driver link. The settings are copied
// under a shared lock so that GetProps runs on many threads while a configuration arrives.
class RouteSettings {
 public:
  enum : uint64_t { kRouteDriver = 1, kRouteUserMode = 2 };

  struct Snapshot {
    bool status = false;
    uint64_t flags = kRouteDriver | kRouteUserMode;
  };

  explicit RouteSettings(const char* tag);
  ~RouteSettings();
  RouteSettings(const RouteSettings&) = delete;
  RouteSettings& operator=(const RouteSettings&) = delete;

  // Off, both routes.
  void Reset();
  // Takes the supervisor's door (3 without it) and the driver link (may stay null).
  uint32_t Take(IObjectManager* manager);
  void Release();
  // "status" and "flags" of a JSON object; 16 for anything else.
  uint32_t Update(const IValue* config);

  Snapshot Read() const;
  QB::IQB* Driver() const { return driver_; }

  // Whether the supervisor (or the switch being off) declines the group for this file, which
  // then gets nothing; logged with the path.
  bool Declined(bool status, IObject* owner, const char* group, const char* path, void* context) const;

 private:
  const char* tag_;
  SDK::ISDKInternal* sdkInternal_ = nullptr;
  QB::IQB* driver_ = nullptr;
  mutable Platform::SRWLOCK lock_;
  Snapshot settings_;
};

// The driver's file-information control, answered for a file on a filtered volume.
inline constexpr uint32_t kFsctlQueryFileInfo = 0x93DFF;
enum : uint32_t { kFileInfoFingerprint = 1, kFileInfoVersion = 2 };

// The 40-byte request of the driver's per-file commands: scan id, process id, start time.
struct FileInfoRequest {
  uint8_t bytes[40] = {};
};
FileInfoRequest MakeFileInfoRequest(const Props::IProps& props);

// The control sent to an open file; false with the system's last error set.
bool QueryFileInfo(Platform::HANDLE file, uint32_t what, void* reply, uint32_t size);

// The property's text, empty when it is not a text; valid until the collection changes.
std::string_view TextOf(const Props::IProps& props, const char* name);

}  // namespace Z::PropsProvider
