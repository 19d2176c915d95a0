#pragma once
// Shared by the log configuration tests: a registry root of the test's own, and writers for
// the values of the diagnostic override.
#include <cstdint>
#include <string>

#include "platform/Registry.h"
#include "tests/support/TempFolder.h"

namespace ZTest {

inline constexpr const char16_t* kDebugKey = u"SOFTWARE\\Quorvant\\ZSDK\\Debug";
inline constexpr const char16_t* kDebugLogKey = u"SOFTWARE\\Quorvant\\ZSDK\\Debug\\Log";

// Gives the process's registry a fresh store of the fixture's own for its life.
class TestRegistry {
 public:
  TestRegistry() : saved_(Platform::TestHooks::UseRegistryStore(folder_.Path().string())) {}
  ~TestRegistry() { Platform::TestHooks::UseRegistryStore(saved_); }
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  std::string Root() const { return folder_.Path().string(); }

  static void SetDword(const char16_t* key, const char16_t* name, uint32_t value) {
    Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, key, name, Platform::kRegDword, &value, 4);
  }
  static void SetQword(const char16_t* key, const char16_t* name, uint64_t value) {
    Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, key, name, Platform::kRegQword, &value, 8);
  }
  static void SetString(const char16_t* key, const char16_t* name, const std::u16string& value) {
    Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, key, name, Platform::kRegSz, value.c_str(),
                              static_cast<uint32_t>((value.size() + 1) * 2));
  }
  static void Delete(const char16_t* key, const char16_t* name) {
    Platform::RegDeleteKeyValueW(Platform::kHKeyLocalMachine, key, name);
  }

  // The five values of an override that holds.
  static void SetOverride(uint32_t level, uint32_t output, uint32_t maxFileSize) {
    SetDword(kDebugKey, u"enabled", 1);
    SetDword(kDebugLogKey, u"enabled", 1);
    SetDword(kDebugLogKey, u"level", level);
    SetDword(kDebugLogKey, u"output", output);
    SetDword(kDebugLogKey, u"maxfilesize", maxFileSize);
  }

 private:
  TestSupport::TempFolder folder_;
  std::string saved_;
};

}  // namespace ZTest
