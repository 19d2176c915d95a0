// The emulated driver's reports while volumes are mounted and removed, and journals made anew, on
// several threads at once: each volume's arrival comes before its removal under the same scan
// id, every report reaches the kit, and nothing is lost or sent twice.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/Operation.h"
#include "platform/emu/Volumes.h"
#include "tests/support/PortClientFixture.h"
#include "tests/support/TempFolder.h"

namespace {

using Platform::Emu::DriverEmulator;
using Platform::Emu::VolumeConfig;
using Platform::Emu::Volumes;

// The ports, the driver and the recorder come from the base fixture. Volumes is one instance for
// the whole process, so the test has to remove what it adds.
class DriverVolumesConcurrencyTest : public TestSupport::PortClientFixture {};

TEST_F(DriverVolumesConcurrencyTest, ReportsFromManyThreadsKeepEachVolumesOrder) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  StartService(Z::QB::kServiceAsync);
  // The recorder must listen before the first volume is added; otherwise its count could not equal
  // the driver's at the end.
  ASSERT_EQ(recorder.RegisterAsync(ports), 0u);
  TestSupport::TempFolder base;
  VolumeConfig system;
  system.deviceName = u"\\Device\\HarddiskVolume200";
  system.hostFolder = base.Path().string();
  system.journalId = 1;
  ASSERT_EQ(Volumes::Instance().Add(system), 0u);
  const auto systemVolume = Volumes::Instance().ByDevice(system.deviceName);
  ASSERT_EQ(ports->SetOption(90, 1), 0u);

  std::vector<std::unique_ptr<TestSupport::TempFolder>> folders;
  // The folders are made before the threads start, and each thread reads only its own entry, so
  // the vector needs no lock.
  for (int i = 0; i < kThreads; ++i) folders.push_back(std::make_unique<TestSupport::TempFolder>());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        VolumeConfig config;
        // The numbers never collide: thread 0 uses 300 to 311 and thread 3 uses 600 to 611. All
        // have three digits, which the filter below relies on.
        config.deviceName = u"\\Device\\HarddiskVolume" + TestSupport::Wide(std::to_string(300 + t * 100 + r));
        config.hostFolder = folders[t]->Path().string();
        EXPECT_EQ(Volumes::Instance().Add(config), 0u);
        // Journal ids run from 2 to 49, each used once and none equal to the system volume's 1.
        // All threads reset the journal of that one shared volume.
        systemVolume->ResetJournal(2 + t * kRounds + r, 0);
        EXPECT_TRUE(Volumes::Instance().Remove(config.deviceName));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Waiting makes sense only after the joins, when no thread can add another report.
  ASSERT_TRUE(driver.WaitForNotifications(30000));

  std::map<std::u16string, std::vector<std::pair<uint64_t, int32_t>>> volumes;  // device: {actions, scan id}
  size_t journals = 0;
  size_t delivered = 0;
  for (const DriverEmulator::Notification& n : driver.Notifications()) {
    EXPECT_EQ(n.outcome, DriverEmulator::Outcome::Answered) << n.name;
    delivered += n.outcome == DriverEmulator::Outcome::Answered ? 1 : 0;
    Z::QB::Operation view(reinterpret_cast<const Z::QB::DriverRecord*>(n.record.data()), n.record.size());
    // Value 8 is the device name. The prefix has 22 characters, so a length of 25 means three
    // digits, and the test of character 22 keeps numbers from 200 up, the ones used here.
    if (n.name == "Z.QB.Journal") {
      ++journals;
    } else if (const std::u16string device = view.GetValueWString(8);
               n.name == "Z.QB.Volume" && device.starts_with(u"\\Device\\HarddiskVolume") && device.size() == 25 &&
               device[22] >= u'2') {
      volumes[device].emplace_back(view.GetActions(), view.GetValueInt32(1));
    }
  }
  EXPECT_EQ(journals, static_cast<size_t>(kThreads * kRounds));
  // 4 * 12 volumes from the threads and the system volume make 49.
  EXPECT_EQ(volumes.size(), static_cast<size_t>(kThreads * kRounds + 1));
  for (const auto& [device, reports] : volumes) {
    // The system volume is still mounted at this point, so it has an arrival and no removal.
    if (device == system.deviceName) {
      EXPECT_EQ(reports.size(), 1u);
      continue;
    }
    ASSERT_EQ(reports.size(), 2u) << TestSupport::Narrow(device);
    EXPECT_EQ(reports[0].first, 1u) << "the arrival first";
    EXPECT_EQ(reports[1].first, 2u);
    EXPECT_EQ(reports[0].second, reports[1].second) << "one scan id";
  }
  EXPECT_EQ(recorder.Count(), delivered) << "the kit had every one";
  // Removed only after the counts are compared, as its removal would be one more report.
  Volumes::Instance().Remove(system.deviceName);
  StopService(Z::QB::kServiceAsync);
}

}  // namespace
