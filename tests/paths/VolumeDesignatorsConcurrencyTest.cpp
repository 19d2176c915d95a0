// Volume notifications on the hub's threads racing with conversions and look-ups on others.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cx/Logger.h"
#include "tests/paths/VolumeFixture.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"

namespace PathsTest {
namespace {

using TestSupport::JournalNotification;

constexpr int kRounds = 600;
constexpr int kConverters = 3;

class VolumeRaceTest : public VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    ArriveAll();
    CX::Log::Logger::Instance().level = CX::Log::kOff;  // thousands of lines would only slow the race
  }

  TestSupport::FailedChecks checks_;
};

// Volume 3 moves to a new scan id every round, is removed and comes back every few rounds, and
// its journal is reported all along from another thread; C: and F: stay. Readers must only ever
// see whole records of the volume they asked for, and a removed volume must stay removed.
TEST_F(VolumeRaceTest, NotificationsRaceWithConversionsAndLookUps) {
  std::atomic<bool> done{false};

  auto notify = [&] {
    int32_t scanId = 3;
    for (int round = 0; round < kRounds; ++round) {
      VolumeFacts facts = FactsOf(3);
      facts.scanId = 1000 + round;
      facts.journalId = 0x7000 + static_cast<uint64_t>(round);
      checks_.Check(Arrive(designators_, facts) == 0, "arrival");
      // The old scan id's removal comes late and is ignored.
      checks_.Check(designators_->DeleteVolumeInfo(scanId, 4) == 16, "late removal of a replaced scan id");
      scanId = facts.scanId;
      if (round % 5 == 4) {
        checks_.Check(Remove(designators_, scanId) == 0, "removal");
        checks_.Check(Arrive(designators_, FactsOf(5), TestSupport::kVolumeNameChange) == 0, "name change");
        facts.scanId = 5000 + round;
        checks_.Check(Arrive(designators_, facts) == 0, "arrival after removal");
        scanId = facts.scanId;
      }
    }
    checks_.Check(Remove(designators_, scanId) == 0, "last removal");
    done = true;
  };

  // Journal notifications that ask the volume, for volume 3 and for C:, going on a while after
  // volume 3 is gone.
  auto report = [&] {
    int extra = 0;
    while (!done || extra++ < 50) {
      (void)Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(3), 0));
      (void)Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(1), 0));
      (void)Deliver(designators_, "Z.QB.Journal", JournalNotification(2, DriverGuidName(3), 0x6000));
    }
  };

  auto convert = [&] {
    Z::WString out;
    VolumeInfo record;
    const std::u16string guidPath = DriverGuidName(3) + u"\\f";
    while (!done) {
      checks_.Check(designators_->GetDosPathFromNTPath(u"\\Device\\HarddiskVolume3\\f.txt", out) == 0 &&
                        Std(out) == u"C:\\Mounts\\Data\\f.txt",
                    "NT to DOS");
      checks_.Check(designators_->GetDosPathFromVGPath(guidPath.c_str(), out) == 0 &&
                        Std(out) == u"C:\\Mounts\\Data\\f",
                    "GUID to DOS");
      // Without volume 3's record the longest mount point is C:, as the table has it.
      const uint32_t nt = designators_->GetNTPathFromDosPath(u"C:\\Mounts\\Data\\f.txt", out);
      checks_.Check(nt == 0 && (Std(out) == u"\\Device\\HarddiskVolume3\\f.txt" ||
                                Std(out) == u"\\Device\\HarddiskVolume1\\Mounts\\Data\\f.txt"),
                    "DOS to NT");
      if (designators_->GetVolumeInfoByVGName(DriverGuidName(3).c_str(), record) == 0) {
        checks_.Check(Std(record.ntName) == u"\\Device\\HarddiskVolume3" && record.mountPoints.size() == 1 &&
                          Std(*record.mountPoints.begin()) == u"C:\\Mounts\\Data" &&
                          (record.scanId == 3 || record.scanId >= 1000),
                      "volume 3's record");
        const uint64_t j = record.journalId;
        checks_.Check((j >= 0x7000 && j < 0x7000 + kRounds) || j == 0x6000 || j == VolumeOf(3).journalId,
                      "volume 3's journal id");
      }
      checks_.Check(designators_->GetVolumeInfoByDriveLetter(u'C', record) == 0 && record.scanId == 1 &&
                        record.journalId == VolumeOf(1).journalId,
                    "C:'s record");
      checks_.Check(designators_->GetVolumeInfoForPath(u"C:\\Mounts\\Stick\\x", record) == 0 && record.scanId == 5,
                    "F:'s record by its folder");
    }
  };

  TestSupport::RunTogether(2 + kConverters, [&](int t) {
    if (t == 0) {
      notify();
    } else if (t == 1) {
      report();
    } else {
      convert();
    }
  });
  EXPECT_EQ(checks_.Summary(), "");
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
  TestSupport::RunTogether(1 + kConverters, [&](int t) {
    if (t == 0) {
      for (int i = 0; i < 200; ++i) {
        designators_->Stop();
        designators_->Start();
      }
      done = true;
      return;
    }
    Z::WString out;
    while (!done) {
      const uint32_t status = designators_->GetDosPathFromNTPathFallback(u"\\Device\\HarddiskVolume3\\f", out);
      checks_.Check(status == 18 || (status == 0 && Std(out) == u"C:\\Mounts\\Data\\f"), "fallback");
      checks_.Check(designators_->GetNTPathFromDosPath(u"F:\\x", out) == 0 &&
                        Std(out) == u"\\Device\\HarddiskVolume5\\x",
                    "table");
    }
  });
  EXPECT_EQ(checks_.Summary(), "");
}

}  // namespace
}  // namespace PathsTest
