#pragma once
// Stand-ins for the environment-variable, path and short-name services, for the expression
// functions that use them and the components that assemble those functions. Each is a component
// that an object manager can hold; each counts the buffers it hands out that have not come back.
//
//   auto* envVars = TestSupport::FakeEnvVars::Make(nullptr);
//   envVars->Set("SystemRoot", "C:\\Windows");       // %systemroot% expands from now on
//   envVars->Refresh();                               // the version moves on
//   auto* paths = TestSupport::FakePaths::Make(nullptr);   // C: and D:, see kVolumes
//   auto* shortNames = TestSupport::FakeShortNames::Make(nullptr);
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "paths/IEnvVars.h"
#include "paths/IPaths.h"
#include "platform/emu/Text.h"
#include "tests/support/FakeShortNames.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/TempFolder.h"

namespace TestSupport {

// Hands out NUL-terminated copies on the C heap and counts those not given back.
class BufferLedger {
 public:
  template <typename C>
  C* Copy(std::basic_string_view<C> text) {
    auto* out = static_cast<C*>(std::malloc((text.size() + 1) * sizeof(C)));
    if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(C));
    out[text.size()] = 0;
    live_.fetch_add(1);
    return out;
  }
  uint32_t Give(void* buffer) {
    if (buffer != nullptr) live_.fetch_sub(1);
    std::free(buffer);
    return 0;
  }
  int Live() const { return live_.load(); }

 private:
  std::atomic<int> live_{0};
};

inline std::u16string Widened(std::string_view text) {
  std::u16string out;
  Platform::Emu::FromUtf8(text, out);
  return out;
}

// Expands %NAME% from the variables a test sets (names without case); an unknown name stays as
// written, and a second pass runs when a percent sign is left, as the real service does.
class FakeEnvVars final : public QuietPlugin<FakeEnvVars, Z::Paths::IEnvVars> {
 public:
  static constexpr const char* kClassId = "Z.Test.EnvVars";

  void Set(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    variables_[Folded(name)] = value;
  }
  // Every expansion answers this status from now on (0: they work again).
  void FailExpansions(uint32_t status) { failure_ = status; }
  int LiveBuffers() const { return ledger_.Live(); }
  int Expansions() const { return expansions_.load(); }

  uint32_t GetVersion() override { return version_.load(); }
  uint32_t Refresh() override {
    version_.fetch_add(1);
    return 0;
  }
  uint32_t ExpandA(const char* text, char** out) override {
    std::string expanded;
    if (const uint32_t status = Run(text, expanded)) return status;
    *out = ledger_.Copy<char>(expanded);
    return 0;
  }
  uint32_t Expand(const Z::WChar* text, Z::WChar** out) override {
    std::string expanded;
    if (const uint32_t status = Run(Narrow(text).c_str(), expanded)) return status;
    *out = ledger_.Copy<char16_t>(Widened(expanded));
    return 0;
  }
  uint32_t ExpandAToW(const char* text, Z::WChar** out) override {
    std::string expanded;
    if (const uint32_t status = Run(text, expanded)) return status;
    *out = ledger_.Copy<char16_t>(Widened(expanded));
    return 0;
  }
  uint32_t ExpandWToA(const Z::WChar* text, char** out) override {
    std::string expanded;
    if (const uint32_t status = Run(Narrow(text).c_str(), expanded)) return status;
    *out = ledger_.Copy<char>(expanded);
    return 0;
  }
  uint32_t FreeBuffer(void* buffer) const override { return const_cast<BufferLedger&>(ledger_).Give(buffer); }
  uint32_t FreeBuffer(void* buffer) override { return ledger_.Give(buffer); }

 private:
  static std::string Folded(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
  }

  std::string Pass(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      const size_t open = text.find('%', at);
      const size_t close = open == std::string::npos ? open : text.find('%', open + 1);
      if (close == std::string::npos) break;
      out.append(text, at, open - at);
      const auto found = variables_.find(Folded(text.substr(open + 1, close - open - 1)));
      if (found != variables_.end()) {
        out += found->second;
        at = close + 1;
      } else {
        out += '%';
        at = open + 1;
      }
    }
    out.append(text, at, std::string::npos);
    return out;
  }

  uint32_t Run(const char* text, std::string& out) {
    expansions_.fetch_add(1);
    if (failure_ != 0) return failure_;
    std::lock_guard<std::mutex> lock(mutex_);
    out = Pass(text);
    if (out.find('%') != std::string::npos) out = Pass(out);
    return 0;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  std::atomic<uint32_t> version_{1};
  std::atomic<uint32_t> failure_{0};
  std::atomic<int> expansions_{0};
  BufferLedger ledger_;
};

// Converts between the DOS, NT and volume-GUID forms of the volumes below by prefix (without
// case); a path on any other volume answers 3, as the volume designators do.
class FakePaths final : public QuietPlugin<FakePaths, Z::Paths::IPaths> {
 public:
  static constexpr const char* kClassId = "Z.Test.Paths";

  struct Volume {
    const char16_t* dos;
    const char16_t* nt;
    const char16_t* guid;
  };
  static constexpr Volume kVolumes[] = {
      {u"C:", u"\\Device\\HarddiskVolume1", u"\\??\\Volume{c0c0c0c0-0000-4000-8000-000000000001}"},
      {u"D:", u"\\Device\\HarddiskVolume2", u"\\??\\Volume{d0d0d0d0-0000-4000-8000-000000000002}"},
  };

  int LiveBuffers() const { return ledger_.Live(); }
  // Every conversion answers this status from now on (0: they work again).
  void Fail(uint32_t status) { failure_ = status; }

#define ZTEST_PATH_GROUP(Name, From, To)                                                          \
  uint32_t Name##A(const char* path, char** out) override {                                      \
    std::u16string converted;                                                                    \
    if (const uint32_t status = Convert(Widened(path), &Volume::From, &Volume::To, converted)) \
      return status;                                                                             \
    *out = ledger_.Copy<char>(Narrow(converted));                                                \
    return 0;                                                                                    \
  }                                                                                              \
  uint32_t Name##W(const Z::WChar* path, Z::WChar** out) override {                             \
    std::u16string converted;                                                                    \
    if (const uint32_t status = Convert(path, &Volume::From, &Volume::To, converted)) return status; \
    *out = ledger_.Copy<char16_t>(converted);                                                    \
    return 0;                                                                                    \
  }                                                                                              \
  uint32_t Name##AW(const char* path, Z::WChar** out) override {                                \
    std::u16string converted;                                                                    \
    if (const uint32_t status = Convert(Widened(path), &Volume::From, &Volume::To, converted)) \
      return status;                                                                             \
    *out = ledger_.Copy<char16_t>(converted);                                                    \
    return 0;                                                                                    \
  }                                                                                              \
  uint32_t Name##WA(const Z::WChar* path, char** out) override {                                \
    std::u16string converted;                                                                    \
    if (const uint32_t status = Convert(path, &Volume::From, &Volume::To, converted)) return status; \
    *out = ledger_.Copy<char>(Narrow(converted));                                                \
    return 0;                                                                                    \
  }
  ZTEST_PATH_GROUP(DosToNt, dos, nt)
  ZTEST_PATH_GROUP(NtToDos, nt, dos)
  ZTEST_PATH_GROUP(DosToVg, dos, guid)
  ZTEST_PATH_GROUP(VgToDos, guid, dos)
#undef ZTEST_PATH_GROUP

  uint32_t FreeBuffer(void* buffer) const override { return const_cast<BufferLedger&>(ledger_).Give(buffer); }
  uint32_t FreeBuffer(void* buffer) override { return ledger_.Give(buffer); }

 private:
  uint32_t Convert(std::u16string_view path, const char16_t* Volume::*from, const char16_t* Volume::*to,
                   std::u16string& out) const {
    if (failure_ != 0) return failure_;
    for (const Volume& volume : kVolumes) {
      const std::u16string_view prefix = volume.*from;
      if (!Platform::Emu::StartsWithNoCase(path, prefix)) continue;
      if (path.size() > prefix.size() && path[prefix.size()] != u'\\') continue;
      out = std::u16string(volume.*to) + std::u16string(path.substr(prefix.size()));
      return 0;
    }
    return 3;
  }

  std::atomic<uint32_t> failure_{0};
  BufferLedger ledger_;
};

}  // namespace TestSupport
