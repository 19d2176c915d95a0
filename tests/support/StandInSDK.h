/*
 * Serves the SDK interface from a few settable fields and a list of notes, with no real SDK behind
 * it. Register and unregister calls both end in Note, which appends one line per call under the
 * mutex, and the test takes a copy of that list through Registrations. The public fields are read
 * without the lock, so a test sets them before another thread can use the object.
 */
#pragma once
// The SDK as a component sees it from inside an object manager of a test: a data folder and the
// notification registrations, which it notes ("+ Z.Paths.ShortNames Z.QB.ShortName", "- ...").
// The identity is what a test sets; every other operation answers 20.
//
//   auto* sdk = TestSupport::StandInSDK::Make(nullptr);
//   sdk->folder = TestSupport::Wide(temp.Path().string());
//   manager->AddObject(sdk);
#include <mutex>
#include <string>
#include <vector>

#include "sdk/ISDK.h"
#include "sdk/Object.h"

namespace TestSupport {

class StandInSDK final : public Z::Object<StandInSDK, Z::SDK::ISDK> {
 public:
  static constexpr const char* kClassId = "Z.Test.StandInSDK";

  // GetDataFolder hands out a pointer into this string, so it must stay unchanged while a
  // component holds that pointer. The same goes for the two id strings below.
  std::u16string folder;
  std::string sessionId;
  std::string machineId;
  uint64_t bootTime = 0;

  std::vector<std::string> Registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made while the lock is held, so the caller can walk it while other threads go on
    // registering.
    return registrations_;
  }

  const Z::WChar* GetDataFolder() override { return folder.c_str(); }
  uint32_t RegisterNotificationHandler(const char* object, const char* name) override {
    return Note("+ ", object, name);
  }
  // Needs no earlier "+ " line and removes none, so the list keeps the full order of calls.
  uint32_t UnregisterNotificationHandler(const char* object, const char* name) override {
    return Note("- ", object, name);
  }

  uint32_t Start(const Z::SDK::PluginEntry*, uint64_t, const Z::SDK::StartOptions*) override { return 20; }
  uint32_t StartList(const Z::SDK::PluginEntry*, uint64_t) override { return 20; }
  const Z::SDK::PluginEntry* GetDefaultPlugins(uint64_t*) override { return nullptr; }
  uint32_t Stop() override { return 20; }
  bool IsStarted() override { return true; }
  uint32_t AddExternalPlugin(Z::IObject*) override { return 20; }
  uint32_t RemoveExternalPlugin(const char*) override { return 20; }
  uint32_t RegisterProcessInterceptorHandler(const char*) override { return 20; }
  uint32_t UnregisterProcessInterceptorHandler(const char*) override { return 20; }
  uint32_t RegisterDLLInterceptorHandler(const char*) override { return 20; }
  uint32_t UnregisterDLLInterceptorHandler(const char*) override { return 20; }
  const char* GetSessionIDString() override { return sessionId.c_str(); }
  // Stays null with size 0 even when sessionId is set; only the string form follows the field.
  const uint8_t* GetSessionID() override { return nullptr; }
  uint64_t GetSessionIDSize() override { return 0; }
  uint64_t GetBootTime() override { return bootTime; }
  const char* GetMachineIDString() override { return machineId.c_str(); }
  const uint8_t* GetMachineID() override { return nullptr; }
  uint64_t GetMachineIDSize() override { return 0; }
  uint32_t GetFileHash(const char*, uint32_t, uint8_t*, uint8_t*) override { return 20; }
  uint32_t GetFileHash(const Z::WChar*, uint32_t, uint8_t*, uint8_t*) override { return 20; }
  uint32_t GetFileCertificateInfo(const char*, uint32_t, Z::SDK::ThumbprintList*, uint64_t*, Z::SDK::ThumbprintList*,
                                  uint64_t*) override {
    return 20;
  }
  uint32_t GetFileCertificateInfo(const Z::WChar*, uint32_t, Z::SDK::ThumbprintList*, uint64_t*,
                                  Z::SDK::ThumbprintList*, uint64_t*) override {
    return 20;
  }
  uint32_t RegisterFilterHandler(const char*, const char*) override { return 20; }
  uint32_t UnregisterFilterHandler(const char*, const char*) override { return 20; }

 private:
  uint32_t Note(const char* sign, const char* object, const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nulls are spelled out because adding a null char pointer to a std::string is undefined:
    // Note("- ", nullptr, "X") notes "- (null) X".
    registrations_.push_back(std::string(sign) + (object ? object : "(null)") + " " + (name ? name : "(null)"));
    return 0;
  }

  std::mutex mutex_;
  std::vector<std::string> registrations_;
};

}  // namespace TestSupport
