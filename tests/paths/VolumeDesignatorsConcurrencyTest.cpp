// Volume notifications on the hub's threads racing with conversions and look-ups on others.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cx/Logger.h"
#include "tests/paths/VolumeFixture.h"

namespace PathsTest {
namespace {

using TestSupport::JournalNotification;
using TestSupport::VolumeNotification;

constexpr int kRounds = 600;
constexpr int kConverters = 3;

class VolumeRaceTest : public VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    ArriveAll();
    CX::Log::Logger::Instance().level = CX::Log::kOff;  // thousands of lines would only slow the race
  }

  // What went wrong on any thread, kept for the end.
  void Problem(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (problems_.size() < 20) problems_.push_back(what);
  }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
  }

  void Expect(bool ok, const std::string& what) {
    if (!ok) Problem(what);
  }

  std::mutex mutex_;
  std::vector<std::string> problems_;
};

// Volume 3 moves to a new scan id every round, is removed and comes back every few rounds, and
// its journal is reported all along from another thread; C: and F: stay. Readers must only ever
// see whole records of the volume they asked for, and a removed volume must stay removed.
TEST_F(VolumeRaceTest, NotificationsRaceWithConversionsAndLookUps) {
  std::atomic<bool> done{false};
  std::atomic<int32_t> currentScanId{3};

  std::thread volumes([&] {
    int32_t scanId = 3;
    for (int round = 0; round < kRounds; ++round) {
      VolumeFacts facts = FactsOf(3);
      facts.scanId = 1000 + round;
      facts.journalId = 0x7000 + static_cast<uint64_t>(round);
      Expect(Arrive(designators_, facts) == 0, "arrival");
      // The old scan id's removal comes late and is ignored.
      Expect(designators_->DeleteVolumeInfo(scanId, 4) == 16, "late removal of a replaced scan id");
      scanId = facts.scanId;
      currentScanId.store(scanId);
      if (round % 5 == 4) {
        Expect(Remove(designators_, scanId) == 0, "removal");
        Expect(Arrive(designators_, FactsOf(5), TestSupport::kVolumeNameChange) == 0, "name change");
        facts.scanId = 5000 + round;
        Expect(Arrive(designators_, facts) == 0, "arrival after removal");
        scanId = facts.scanId;
        currentScanId.store(scanId);
      }
    }
    Expect(Remove(designators_, scanId) == 0, "last removal");
    currentScanId.store(-1);
    done = true;
  });

  // Journal notifications that ask the volume, for volume 3 and for C:.
  std::thread journals([&] {
    int extra = 0;
    while (!done || extra++ < 50) {
      (void)Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(3), 0));
      (void)Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(1), 0));
      (void)Deliver(designators_, "Z.QB.Journal", JournalNotification(2, DriverGuidName(3), 0x6000));
    }
  });

  std::vector<std::thread> converters;
  for (int t = 0; t < kConverters; ++t) {
    converters.emplace_back([&] {
      Z::WString out;
      VolumeInfo record;
      while (!done) {
        Expect(designators_->GetDosPathFromNTPath(u"\\Device\\HarddiskVolume3\\f.txt", out) == 0 &&
                   Std(out) == u"C:\\Mounts\\Data\\f.txt",
               "NT to DOS: " + Utf8(Std(out)));
        Expect(designators_->GetDosPathFromVGPath((DriverGuidName(3) + u"\\f").c_str(), out) == 0 &&
                   Std(out) == u"C:\\Mounts\\Data\\f",
               "GUID to DOS: " + Utf8(Std(out)));
        // Without volume 3's record the longest mount point is C:, as the table has it.
        const uint32_t nt = designators_->GetNTPathFromDosPath(u"C:\\Mounts\\Data\\f.txt", out);
        Expect(nt == 0 && (Std(out) == u"\\Device\\HarddiskVolume3\\f.txt" ||
                           Std(out) == u"\\Device\\HarddiskVolume1\\Mounts\\Data\\f.txt"),
               "DOS to NT: " + Utf8(Std(out)));
        if (designators_->GetVolumeInfoByVGName(DriverGuidName(3).c_str(), record) == 0) {
          Expect(Std(record.ntName) == u"\\Device\\HarddiskVolume3" && record.mountPoints.size() == 1 &&
                     Std(*record.mountPoints.begin()) == u"C:\\Mounts\\Data" &&
                     (record.scanId == 3 || record.scanId >= 1000),
                 "volume 3's record under " + std::to_string(record.scanId));
          const uint64_t j = record.journalId;
          Expect((j >= 0x7000 && j < 0x7000 + kRounds) || j == 0x6000 || j == VolumeOf(3).journalId,
                 "volume 3's journal id " + std::to_string(j));
        }
        Expect(designators_->GetVolumeInfoByDriveLetter(u'C', record) == 0 && record.scanId == 1 &&
                   record.journalId == VolumeOf(1).journalId,
               "C:'s record");
        Expect(designators_->GetVolumeInfoForPath(u"C:\\Mounts\\Stick\\x", record) == 0 && record.scanId == 5,
               "F:'s record by its folder");
      }
    });
  }

  volumes.join();
  journals.join();
  for (std::thread& t : converters) t.join();
  EXPECT_EQ(Problems(), std::vector<std::string>{});
  // Gone for good: no journal notification brought volume 3 back.
  VolumeInfo record;
  EXPECT_EQ(designators_->GetVolumeInfoByVGName(DriverGuidName(3).c_str(), record), 3u);
  for (int32_t scanId : {3, 1000, 1000 + kRounds - 1, 5000 + kRounds - 1}) {
    EXPECT_EQ(designators_->GetVolumeInfoByScanID(scanId, record), 3u) << scanId;
  }
  EXPECT_EQ(designators_->GetVolumeInfoByScanID(5, record), 0u);
}

// The driver link may go (Stop) and come back (Start) while fallbacks use it.
TEST_F(VolumeRaceTest, TheDriverLinkGoesWhileFallbacksUseIt) {
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (int i = 0; i < 200; ++i) {
      designators_->Stop();
      designators_->Start();
    }
    done = true;
  });
  std::vector<std::thread> converters;
  for (int t = 0; t < kConverters; ++t) {
    converters.emplace_back([&] {
      Z::WString out;
      while (!done) {
        const uint32_t status = designators_->GetDosPathFromNTPathFallback(u"\\Device\\HarddiskVolume3\\f", out);
        Expect(status == 18 || (status == 0 && Std(out) == u"C:\\Mounts\\Data\\f"),
               "fallback " + std::to_string(status) + " " + Utf8(Std(out)));
        Expect(designators_->GetNTPathFromDosPath(u"F:\\x", out) == 0 && Std(out) == u"\\Device\\HarddiskVolume5\\x",
               "table " + Utf8(Std(out)));
      }
    });
  }
  toggler.join();
  for (std::thread& t : converters) t.join();
  EXPECT_EQ(Problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace PathsTest
