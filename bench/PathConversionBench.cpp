// A DOS path converted to its NT form and back through the volume table, with 4 and with 64
// volumes mounted (letters first, the rest in folders of C:), each iteration on the next
// volume's path. Beside it, a plain prefix replace on std::u16string over the same volumes: a
// linear search of (DOS, NT) prefix pairs, longest first (so that C:\Mounts\... wins over C: and
// HarddiskVolume10 over HarddiskVolume1), compared with case, then the prefix swapped; and back. "per_conversion" is the time of one conversion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "paths/VolumeDesignators.h"
#include "platform/emu/Volumes.h"
#include "tests/support/StartedDesignators.h"
#include "tests/support/TempFolder.h"

namespace {

using Platform::Emu::Volumes;

constexpr char16_t kRest[] = u"\\Users\\Public\\Documents\\report-2024.docx";

struct Mounted {
  std::u16string mountPoint;  // "D:" or "C:\Mounts\Volume30"
  std::u16string device;      // "\Device\HarddiskVolume30"
};

// The volumes of one run: emulated, and reported to the designators as the driver would.
class Machine {
 public:
  explicit Machine(int count) {
    for (int i = 0; i < count; ++i) {
      Platform::Emu::VolumeConfig config;
      const std::string device = "\\Device\\HarddiskVolume" + std::to_string(i + 1);
      config.deviceName.assign(device.begin(), device.end());
      if (i < 24) {
        config.driveLetter = static_cast<char16_t>(u'C' + i);
      } else {
        const std::string folder = "C:\\Mounts\\Volume" + std::to_string(i + 1);
        config.mountFolders.push_back(std::u16string(folder.begin(), folder.end()));
      }
      config.hostFolder = host_.Path().string();
      if (Volumes::Instance().Add(config) != 0) continue;
      const auto volume = Volumes::Instance().ByDevice(config.deviceName);
      volumes_.push_back({volume->MountPoints().front(), config.deviceName});
      volumes_.back().mountPoint.pop_back();
      TestSupport::VolumeFacts facts;
      facts.scanId = i + 1;
      facts.ntName = config.deviceName;
      facts.guidName = u"\\??\\Volume" + volume->Config().guid;
      facts.journalId = 1;
      facts_.push_back(facts);
    }
    for (const TestSupport::VolumeFacts& facts : facts_) TestSupport::Arrive(designators_.Get(), facts);
  }
  ~Machine() { Volumes::Instance().Clear(); }

  Z::Paths::IVolumeDesignators* Designators() { return designators_.Get(); }
  const std::vector<Mounted>& Mounts() const { return volumes_; }

 private:
  TestSupport::TempFolder host_;
  std::vector<Mounted> volumes_;
  std::vector<TestSupport::VolumeFacts> facts_;
  TestSupport::StartedDesignators designators_;
};

void PerConversion(benchmark::State& state) {
  state.counters["per_conversion"] =
      benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_VolumeTableDosToNtAndBack(benchmark::State& state) {
  Machine machine(static_cast<int>(state.range(0)));
  std::vector<Z::WString> paths;
  for (const Mounted& m : machine.Mounts()) paths.push_back(Z::WString(m.mountPoint.c_str()) + kRest);
  Z::Paths::IVolumeDesignators* designators = machine.Designators();
  Z::WString nt, dos;
  size_t next = 0;
  for (auto _ : state) {
    const Z::WString& path = paths[next];
    next = next + 1 == paths.size() ? 0 : next + 1;
    if (designators->GetNTPathFromDosPath(path.c_str(), nt) != 0 ||
        designators->GetDosPathFromNTPath(nt.c_str(), dos) != 0 || dos != path) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(dos.data());
  }
  PerConversion(state);
}
BENCHMARK(BM_VolumeTableDosToNtAndBack)->Arg(4)->Arg(64);

void BM_PlainPrefixReplace(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::pair<std::u16string, std::u16string>> prefixes;
  for (int i = 0; i < count; ++i) {
    const std::string device = "\\Device\\HarddiskVolume" + std::to_string(i + 1);
    const std::string mount =
        i < 24 ? std::string(1, static_cast<char>('C' + i)) + ":" : "C:\\Mounts\\Volume" + std::to_string(i + 1);
    prefixes.emplace_back(std::u16string(mount.begin(), mount.end()), std::u16string(device.begin(), device.end()));
  }
  std::vector<std::u16string> paths;
  for (const auto& [mount, device] : prefixes) paths.push_back(mount + kRest);
  std::vector<std::pair<std::u16string, std::u16string>> byDos = prefixes, byNt = prefixes;
  std::stable_sort(byDos.begin(), byDos.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::stable_sort(byNt.begin(), byNt.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  auto replace = [](const std::u16string& path, const auto& pairs, bool toNt, std::u16string& out) {
    for (const auto& [dosPrefix, ntPrefix] : pairs) {
      const std::u16string& from = toNt ? dosPrefix : ntPrefix;
      if (path.compare(0, from.size(), from) != 0) continue;
      out = (toNt ? ntPrefix : dosPrefix) + path.substr(from.size());
      return true;
    }
    return false;
  };
  std::u16string nt, dos;
  size_t next = 0;
  for (auto _ : state) {
    const std::u16string& path = paths[next];
    next = next + 1 == paths.size() ? 0 : next + 1;
    if (!replace(path, byDos, true, nt) || !replace(nt, byNt, false, dos) || dos != path) {
      state.SkipWithError("replace failed");
      break;
    }
    benchmark::DoNotOptimize(dos.data());
  }
  PerConversion(state);
}
BENCHMARK(BM_PlainPrefixReplace)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
