/*
 * Keeps a provider's switch and route bits together with the two interfaces it takes from the
 * object manager, and builds the requests that go to the driver. Update writes the settings and
 * Read copies them out under one lock. That lock covers the settings alone, so Take and Release
 * must not overlap a call that uses either interface.
 */
#include "providers/RouteSettings.h"

#include <cstring>

#include "cx/Logger.h"
#include "platform/FileSystem.h"
#include "hub/IQB.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDKInternal.h"
#include "sdk/SRWLockGuard.h"
#include "values/IProps.h"
#include "values/IValue.h"

namespace Z::PropsProvider {

RouteSettings::RouteSettings(const char* tag) : tag_(tag) { Platform::InitializeSRWLock(&lock_); }

RouteSettings::~RouteSettings() { Release(); }

void RouteSettings::Reset() {
  SRWExclusiveGuard guard(lock_);
  settings_ = Snapshot();
}

uint32_t RouteSettings::Take(IObjectManager* manager) {
  // Gives back the references of an earlier Take, which the assignments below would lose, and
  // leaves driver_ null should the supervisor be missing.
  Release();
  sdkInternal_ = GetInterface<SDK::ISDKInternal>(manager);
  if (sdkInternal_ == nullptr) {
    CX_LOG(CX::Log::kError, tag_, "Failed to get interface '{1}'\n", SDK::ISDKInternal::kInterfaceId);
    return 3;
  }
  driver_ = GetInterface<QB::IQB>(manager);
  if (driver_ == nullptr) CX_LOG(CX::Log::kWarning, tag_, "Failed to get interface '{1}'", QB::IQB::kInterfaceId);
  return 0;
}

void RouteSettings::Release() {
  if (sdkInternal_ != nullptr) sdkInternal_->Release();
  if (driver_ != nullptr) driver_->Release();
  sdkInternal_ = nullptr;
  driver_ = nullptr;
}

// A JSON boolean is not an integer: "status": false turns the provider on, as configurations
// in the field expect.
uint32_t RouteSettings::Update(const IValue* config) {
  if (config == nullptr || !config->IsObject()) return 16;
  SRWExclusiveGuard guard(lock_);
  // A missing member keeps its present value, while one that is not an integer falls back to the
  // default: {"flags": 1} leaves the status alone, and {"flags": "x"} sets 3.
  if (const IValue* status = config->HasMember("status") ? config->Member("status") : nullptr) {
    settings_.status = (status->IsInt() ? status->GetInt(1) : 1) != 0;
  }
  if (const IValue* flags = config->HasMember("flags") ? config->Member("flags") : nullptr) {
    settings_.flags = flags->IsInt() ? static_cast<uint64_t>(flags->GetInt(3)) : 3;
  }
  return 0;
}

RouteSettings::Snapshot RouteSettings::Read() const {
  SRWSharedGuard guard(lock_);
  return settings_;
}

bool RouteSettings::Declined(bool status, IObject* owner, const char* group, const char* path,
                             void* context) const {
  if (sdkInternal_ == nullptr) return false;
  // Bit 0 goes in as the switch's answer and is tested again after the call, so the supervisor can
  // overrule it either way; a failing call declines nothing.
  uint32_t flags = status ? 0 : 1;
  if (sdkInternal_->GetPropInfo(owner, group, &flags, context) != 0 || (flags & 1) == 0) return false;
  CX_LOG(CX::Log::kVerbose, tag_, "GetPropInfo do not retrieve {1} {2}", group, path);
  return true;
}

FileInfoRequest MakeFileInfoRequest(const Props::IProps& props) {
  FileInfoRequest request;
  const int64_t scanId = props.GetInt64("scan_id", nullptr, 0);
  // Widened to 64 bits so that the copy fills bytes 8 to 15; bytes 24 to 39 stay zero.
  const uint64_t pid = props.GetUInt32("pid", nullptr, 0);
  const uint64_t startTime = props.GetUInt64("start_time_ns", nullptr, 0);
  std::memcpy(request.bytes, &scanId, 8);
  std::memcpy(request.bytes + 8, &pid, 8);
  std::memcpy(request.bytes + 16, &startTime, 8);
  return request;
}

bool QueryFileInfo(Platform::HANDLE file, uint32_t what, void* reply, uint32_t size) {
  // DeviceIoControl needs this count when no OVERLAPPED is given; it is not passed on, so callers
  // cannot tell how much was filled.
  uint32_t returned = 0;
  return Platform::DeviceIoControl(file, kFsctlQueryFileInfo, &what, sizeof what, reply, size, &returned, nullptr);
}

std::string_view TextOf(const Props::IProps& props, const char* name) {
  uint32_t status = 0;
  const Props::View* view = props.GetString(name, &status, nullptr);
  if (status != 0 || view == nullptr || view->data == nullptr) return {};
  return std::string_view(view->Chars(), view->length);
}

}  // namespace Z::PropsProvider
