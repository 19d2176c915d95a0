// A rule's literal paths and environment references are outside input: the short names walk a
// path pattern component by component over the volume, and the environment helper expands any
// text in two passes. The first byte chooses the form of the rest: even, UTF-16; odd, UTF-8.
// The list the short names build must be exactly their name set, and an expansion must either
// hand out a terminated buffer or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "paths/Helper.h"
#include "paths/ShortNames.h"
#include "platform/emu/Volumes.h"
#include "sdk/ZMem.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// C: with a few folders, one of them with an 8.3 name.
class Machine {
 public:
  Machine() : helper_(Z::Paths::Helper::Make(nullptr)) {
    const std::filesystem::path host = std::filesystem::temp_directory_path() / "zsdk-fuzz-rule-paths";
    std::filesystem::create_directories(host / "Program Files" / "App");
    std::filesystem::create_directories(host / "Windows" / "System32");
    Platform::Emu::VolumeConfig config;
    config.deviceName = u"\\Device\\HarddiskVolume1";
    config.driveLetter = u'C';
    config.hostFolder = host.string();
    Platform::Emu::Volumes::Instance().Add(config);
    Platform::Emu::Volumes::Instance().SetShortName((host / "Program Files").string(), u"PROGRA~1");
  }
  ~Machine() {
    helper_->Release();
    Platform::Emu::Volumes::Instance().Clear();
  }
  Z::Paths::Helper* Helper() { return helper_; }

 private:
  Z::Paths::Helper* helper_;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// The list's names must be the set's, in order, each with its NUL, and one NUL more.
void CheckList(Z::Paths::ShortNames* names) {
  uint8_t* list = nullptr;
  uint64_t size = 0;
  Require(names->BuildList(true, &list, &size) == 0);
  Require(size == names->ByteTotal() + 2 && size % 2 == 0);
  uint64_t at = 0;
  for (const Z::WString& name : names->Names()) {
    Require(!name.empty());
    Require(std::memcmp(list + at, name.c_str(), (name.size() + 1) * 2) == 0);
    at += (name.size() + 1) * 2;
  }
  Require(at + 2 == size && list[at] == 0 && list[at + 1] == 0);
  Z::ZMem::Free(Z::ZMem::kPaths, list);
}

template <typename C>
void CheckExpansion(uint32_t status, C* out) {
  Require((status == 0) == (out != nullptr));
  if (out != nullptr) {
    Require(std::char_traits<C>::length(out) < Z::Paths::Helper::kLastBuffer);
    TheMachine().Helper()->FreeBuffer(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Machine& machine = TheMachine();
  const uint8_t mode = data[0];
  ++data;
  --size;
  Z::Paths::ShortNames* names = Z::Paths::ShortNames::Make(nullptr);
  if ((mode & 1) == 0) {
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    names->AddPath(text.c_str());
    Z::WChar* wide = nullptr;
    CheckExpansion(machine.Helper()->Expand(text.c_str(), &wide), wide);
    char* narrow = nullptr;
    CheckExpansion(machine.Helper()->ExpandWToA(text.c_str(), &narrow), narrow);
  } else {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    names->AddPathA(text.c_str());
    char* narrow = nullptr;
    CheckExpansion(machine.Helper()->ExpandA(text.c_str(), &narrow), narrow);
    Z::WChar* wide = nullptr;
    CheckExpansion(machine.Helper()->ExpandAToW(text.c_str(), &wide), wide);
  }
  CheckList(names);
  names->Release();
  return 0;
}
