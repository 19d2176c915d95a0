// The volume table: the drive map read at start, and the records the driver's volume and
// journal notifications add, re-key, rename and remove.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hub/IOperationManager.h"
#include "paths/VolumeDesignators.h"
#include "sdk/ISDK.h"
#include "tests/paths/VolumeFixture.h"
#include "tests/sdk/SDKTestPlugins.h"

namespace PathsTest {
namespace {

using TestSupport::JournalNotification;
using TestSupport::VolumeNotification;

// Keeps the order in which the record's container yields the points. The expected lists in these
// tests are in text order, whatever order the volume was configured with: D:\Data, C:\Moved comes
// back as C:\Moved, D:\Data.
std::vector<std::u16string> Points(const VolumeInfo& record) {
  std::vector<std::u16string> points;
  for (const Z::WString& point : record.mountPoints) points.push_back(Std(point));
  return points;
}

// SetUp starts the designators but reports no volume, so each test begins with an empty table and
// sends its own arrivals, or calls ArriveAll for the whole layout.
class VolumeTableTest : public VolumeFixture {
 protected:
  // Uses EXPECT because an ASSERT cannot return from a function with a result. When the look-up
  // fails the test goes on with whatever the record then holds, so later mismatches may only be
  // consequences of the failure noted here.
  VolumeInfo Record(int32_t scanId) {
    VolumeInfo record;
    EXPECT_EQ(designators_->GetVolumeInfoByScanID(scanId, record), 0u) << scanId;
    return record;
  }
  // Counts every non-zero status as absent and records no failure, which is why checks for a
  // removed or refused volume use this and not Record.
  bool Has(int32_t scanId) {
    VolumeInfo record;
    return designators_->GetVolumeInfoByScanID(scanId, record) == 0;
  }
};

TEST_F(VolumeTableTest, StartReadsEveryLetterOfTheSystem) {
  uint32_t mask = 0;
  const VolumeDesignators::DriveMap drives = designators_->StaticDrives(mask);
  // Bit n of the mask stands for the letter 'A' + n: C, E and F give bits 2, 4 and 5, so 0x34.
  // Volumes 3, 4 and 7 have no letter and appear in neither the mask nor the map.
  EXPECT_EQ(mask, (1u << 2) | (1u << 4) | (1u << 5));
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives.at(u'C'), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(drives.at(u'E'), u"\\Device\\HarddiskVolume10");
  EXPECT_EQ(drives.at(u'F'), u"\\Device\\HarddiskVolume5");
  EXPECT_TRUE(Logged("PopulateStaticDrivesMap drive(C) ntname(\\Device\\HarddiskVolume1)"));
  EXPECT_TRUE(Logged("VolumeDesignators::VolumeDesignators"));
  // Nothing in the table until the driver reports a volume.
  EXPECT_FALSE(Has(1));
}

// An arrival copies every value and asks the system for every mount point.
TEST_F(VolumeTableTest, ArrivalKeepsTheDriversValuesAndTheSystemsMountPoints) {
  // Volume 5 has both a letter and a folder, so a single mount point in the record would show that
  // the system's list was cut short. The numbers below all differ, so two fields copied into each
  // other's place would be noticed.
  VolumeFacts facts = FactsOf(5);
  facts.flags = 0xB;  // bits 0, 1 and 3
  facts.third = 33;
  facts.deviceType = 8;
  facts.seventh = 77;
  facts.dosName = u"X:";  // not used while the system lists the mount points
  // Sent as an instance setup, not as the default arrival: both actions insert a record.
  ASSERT_EQ(Arrive(designators_, facts, TestSupport::kVolumeInstanceSetup), 0u);
  const VolumeInfo record = Record(5);
  EXPECT_EQ(Points(record), (std::vector<std::u16string>{u"C:\\Mounts\\Stick", u"F:"}));
  EXPECT_EQ(Std(record.guidName), DriverGuidName(5));
  EXPECT_EQ(record.ntName, u"\\Device\\HarddiskVolume5");
  EXPECT_EQ(record.fileSystemType, 2u);
  EXPECT_EQ(record.deviceType, 8u);
  EXPECT_EQ(record.thirdValue, 33u);
  EXPECT_EQ(record.seventhValue, 77u);
  EXPECT_EQ(record.flagBit0, 1);
  EXPECT_EQ(record.flagBit1, 1);
  EXPECT_EQ(record.flagBit3, 1);
  EXPECT_EQ(record.journalId, 0x01D9000000000005u);
  // The points are quoted and joined with semicolons, and the journal id is printed as 16
  // hexadecimal digits with leading zeros. The text is matched whole, so a change to the log
  // format has to be made here too.
  EXPECT_TRUE(Logged("InsertVolumeInfo insert scanid(5) pid(4) mountpoint(\"C:\\Mounts\\Stick\";\"F:\") "
                     "ntname(\\Device\\HarddiskVolume5) guid(" +
                     Utf8(DriverGuidName(5)) + ") journal(01D9000000000005)"));

  // A volume the system knows without any mount point.
  ASSERT_EQ(Arrive(designators_, FactsOf(7)), 0u);
  // An empty list is a valid answer from the system. The volume still gets its record, and the log
  // shows N/A in place of the points.
  EXPECT_TRUE(Record(7).mountPoints.empty());
  EXPECT_TRUE(Logged("InsertVolumeInfo insert scanid(7) pid(4) mountpoint(N/A) ntname(\\Device\\HarddiskVolume7) "
                     "guid(" +
                     Utf8(DriverGuidName(7)) + ") journal(01D9000000000007)"));
}

// More mount points than the first buffer holds: the system is asked again with the length it
// reported.
TEST_F(VolumeTableTest, ManyMountPointsOutgrowTheFirstBuffer) {
  TestSupport::TempFolder host;
  VolumeConfig config;
  config.deviceName = u"\\Device\\HarddiskVolume21";
  config.guid = u"{21212121-0000-4000-8000-000000000021}";
  config.hostFolder = host.Path().string();
  std::vector<std::u16string> expected;
  // Each folder is "C:\Mounts\" plus 80 letters, 90 characters, so the four need 360 before any
  // separators are counted. The letters a to d keep the expected list in text order.
  for (char16_t c : {u'a', u'b', u'c', u'd'}) {
    config.mountFolders.push_back(u"C:\\Mounts\\" + std::u16string(80, c));
    expected.push_back(config.mountFolders.back());
  }
  // Added to the same emulated namespace as the layout. The fixture's EmulatedVolumes clears that
  // namespace as a whole, so the test does not take the volume away itself.
  ASSERT_EQ(Volumes::Instance().Add(config), 0u);
  VolumeFacts facts;
  facts.scanId = 21;
  facts.ntName = config.deviceName;
  facts.guidName = u"\\??\\Volume" + config.guid;
  facts.journalId = 1;
  ASSERT_EQ(Arrive(designators_, facts), 0u);
  EXPECT_EQ(Points(Record(21)), expected);
}

TEST_F(VolumeTableTest, ArrivalsThatCannotBeBuiltChangeNothing) {
  // An empty GUID name alone does not stop an arrival, as the records called bare further down
  // show. Here it comes with file system type 1, and the build answers 16.
  VolumeFacts raw;
  raw.scanId = 40;
  raw.fileSystemType = 1;
  raw.ntName = u"\\Device\\HarddiskVolume40";
  EXPECT_EQ(Arrive(designators_, raw), 16u);
  EXPECT_TRUE(Logged("BuildVolumeInfoFromOperation scanid(40) guidlen(0) fstype(1)"));
  // Everything but the NT name is valid here, so the 16 can only come from the empty name.
  VolumeFacts unnamed = FactsOf(1);
  unnamed.ntName.clear();
  EXPECT_EQ(Arrive(designators_, unnamed), 16u);
  EXPECT_FALSE(Has(40));
  EXPECT_FALSE(Has(1));
}

// When the system cannot list the mount points, one is found by the first source that answers.
TEST_F(VolumeTableTest, MountPointFallbacksWhenTheSystemDoesNotKnowTheVolume) {
  // The emulated system has no volume with this GUID, so listing its mount points fails and the
  // fallbacks get their turn, even where the NT name is one from the layout.
  const std::u16string unknownGuid = u"\\??\\Volume{00000000-1111-4000-8000-000000000099}";
  struct Case {
    const char* what;
    std::u16string guidName;
    std::u16string ntName;
    std::u16string dosName;
    uint32_t deviceType;
    std::u16string driverAnswer;  // for the GUID name, or the NT name without one
    std::vector<std::u16string> points;
    std::string logged;
  };
  const Case cases[] = {
      {"the driver's DOS name", unknownGuid, u"\\Device\\HarddiskVolume1", u"Q:", 7, u"R:", {u"Q:"}, ""},
      {"a network share has none", u"", u"\\Device\\Mup", u"", 20, u"R:", {},
       "NOBP ntname(\\Device\\Mup) devicetype(20) fstype(2)"},
      {"the driver link", unknownGuid, u"\\Device\\HarddiskVolume1", u"\\\\?\\x", 7, u"R:\\Mounts", {u"R:\\Mounts"},
       "Call FilterGetDosName guid(" + Utf8(unknownGuid) + ") ntname(\\Device\\HarddiskVolume1)"},
      {"the driver link by NT name", u"", u"\\Device\\HarddiskVolume44", u"", 7, u"S:", {u"S:"}, ""},
      {"the drive map", unknownGuid, u"\\device\\harddiskvolume10", u"", 7, u"\\\\?\\Volume", {u"E:"},
       "GetMountPointFromNTNSName ntname(\\device\\harddiskvolume10) dosname()"},
      {"nothing", unknownGuid, u"\\Device\\HarddiskVolume44", u"", 7, u"", {},
       "GetMountPointFromNTNSName ntname(\\Device\\HarddiskVolume44) error(3)"},
  };
  // The cases run under 101 to 106, clear of the layout's scan ids.
  int32_t scanId = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The same choice the designators make when they ask the link: the GUID name if there is one,
    // else the NT name. The answer has to be stored under that key to be found.
    const std::u16string asked = k.guidName.empty() ? k.ntName : k.guidName;
    if (!k.driverAnswer.empty()) link_->SetDosName(asked, k.driverAnswer);
    VolumeFacts facts;
    facts.scanId = ++scanId;
    facts.guidName = k.guidName;
    facts.ntName = k.ntName;
    facts.dosName = k.dosName;
    facts.deviceType = k.deviceType;
    // A non-zero id is kept as reported, so the case does not depend on what the volume says about
    // its journal.
    facts.journalId = 1;
    ASSERT_EQ(Arrive(designators_, facts), 0u);
    EXPECT_EQ(Points(Record(scanId)), k.points);
    if (!k.logged.empty()) {
      EXPECT_TRUE(Logged(k.logged)) << k.logged;
    }
    // Several cases share the unknown GUID name, and the last expects the link to have no answer
    // for it, so an answer must not outlive its case.
    link_->ForgetDosName(asked);
    // Without the removal, the next arrival with the same GUID name would take this record over
    // under its new scan id and not be inserted as a new one.
    ASSERT_EQ(Remove(designators_, scanId), 0u);
  }
  // The system is asked first in these cases, and its failure is logged before a fallback is used:
  // 23 for a GUID name it does not know, 16 for an empty one.
  EXPECT_TRUE(Logged("GetMountPointsFromVolumeGUID guid(" + Utf8(unknownGuid) + ") error(23)"));
  EXPECT_TRUE(Logged("GetMountPointsFromVolumeGUID guid() error(16)"));
}

// A letter that appeared after start is found through the system, not the drive map.
TEST_F(VolumeTableTest, LettersThatCameAfterStartAreAskedOfTheSystem) {
  // The fixture has already started the designators, so their drive map was read before G:
  // existed.
  TestSupport::TempFolder late;
  VolumeConfig config;
  config.deviceName = u"\\Device\\HarddiskVolume20";
  config.driveLetter = u'G';
  config.hostFolder = late.Path().string();
  ASSERT_EQ(Volumes::Instance().Add(config), 0u);
  VolumeFacts facts;
  facts.scanId = 20;
  facts.ntName = u"\\Device\\HarddiskVolume20";
  facts.guidName = u"\\??\\Volume{00000000-2222-4000-8000-000000000020}";  // not the system's
  facts.journalId = 1;
  ASSERT_EQ(Arrive(designators_, facts), 0u);
  EXPECT_EQ(Points(Record(20)), std::vector<std::u16string>{u"G:"});
  uint32_t mask = 0;
  // Finding the letter for the record does not add it to the drive map, which still holds only
  // what was read at start.
  EXPECT_EQ(designators_->StaticDrives(mask).count(u'G'), 0u);
}

TEST_F(VolumeTableTest, JournalIdComesFromTheDriverOrTheVolume) {
  struct Case {
    int32_t scanId;
    uint32_t fileSystemType;
    uint32_t flags;
    uint64_t reported;
    uint64_t kept;
  };
  // The rows pair the real volume with file system types and flags of the test's choosing. Bit 6
  // of the flags (64) suppresses the question even for type 2, and the last row reports the FAT
  // volume as type 2 so that the question is asked and fails, leaving 0.
  const Case cases[] = {
      {1, 2, 0, 0x77, 0x77},                      // the driver's value wins
      {1, 2, 0, 0, 0x01D9000000000001},           // NTFS: asked of the volume
      {1, 28, 0, 0, 0x01D9000000000001},          // ReFS too
      {1, 2, 1u << 6, 0, 0},                      // the driver says there is none
      {1, 3, 0, 0, 0},                            // FAT is never asked
      {10, 2, 0, 0, 0},                           // asked, but the volume has no journal
  };
  for (const Case& k : cases) {
    VolumeFacts facts = FactsOf(k.scanId);
    facts.fileSystemType = k.fileSystemType;
    facts.flags = k.flags;
    facts.journalId = k.reported;
    ASSERT_EQ(Arrive(designators_, facts), 0u);
    EXPECT_EQ(Record(k.scanId).journalId, k.kept) << k.scanId << " " << k.fileSystemType << " " << k.reported;
    // Empties the table again, so the next row is a fresh insert and cannot inherit a journal id
    // from this one.
    ASSERT_EQ(Remove(designators_, k.scanId), 0u);
  }
}

// A volume that comes back under a new scan id keeps one record; the old id's removal is
// ignored once.
TEST_F(VolumeTableTest, ArrivalUnderANewScanIdTakesTheRecordOver) {
  ASSERT_EQ(Arrive(designators_, FactsOf(3)), 0u);
  // Same GUID name, new scan id and journal id. The GUID name is what ties the second arrival to
  // the first record.
  VolumeFacts again = FactsOf(3);
  again.scanId = 30;
  again.journalId = 0x3030;
  ASSERT_EQ(Arrive(designators_, again), 0u);
  EXPECT_FALSE(Has(3));
  EXPECT_EQ(Record(30).journalId, 0x3030u);
  EXPECT_EQ(Points(Record(30)), std::vector<std::u16string>{u"C:\\Mounts\\Data"});
  EXPECT_TRUE(Logged("InsertVolumeInfo change by GUID scanid(3) newscanid(30) pid(4) 1stmountpoint(C:\\Mounts\\Data) "
                     "ntname(\\Device\\HarddiskVolume3) guid(" +
                     Utf8(DriverGuidName(3)) + ")"));
  // The late removal is answered with 16 and spends the note that 3 was replaced. The record now
  // under 30 must not be touched by it.
  EXPECT_EQ(designators_->DeleteVolumeInfo(3, 4), 16u);
  EXPECT_TRUE(Logged("DeleteVolumeInfo scanid(3) pid(4) was already changed"));
  EXPECT_TRUE(Has(30));
  // Only once: the next removal of 3 counts as one that came before its arrival.
  EXPECT_EQ(designators_->DeleteVolumeInfo(3, 4), 3u);
  // The current scan id still removes the record in the ordinary way, so the take-over left
  // nothing behind that would block it.
  EXPECT_EQ(designators_->DeleteVolumeInfo(30, 4), 0u);
  EXPECT_FALSE(Has(30));

  // Without a GUID name the NT name finds the old record.
  VolumeFacts bare;
  // With no GUID name the system cannot be asked for mount points, so M: comes from the
  // notification's DOS name. The log line below then names NTNSName, not GUID, as the key that
  // matched.
  bare.scanId = 50;
  bare.ntName = u"\\Device\\HarddiskVolume50";
  bare.dosName = u"M:";
  ASSERT_EQ(Arrive(designators_, bare), 0u);
  bare.scanId = 51;
  ASSERT_EQ(Arrive(designators_, bare), 0u);
  EXPECT_FALSE(Has(50));
  EXPECT_TRUE(Has(51));
  EXPECT_TRUE(Logged("InsertVolumeInfo change by NTNSName scanid(50) newscanid(51) pid(4) 1stmountpoint(M:) "
                     "ntname(\\Device\\HarddiskVolume50) guid()"));
}

TEST_F(VolumeTableTest, ARecordAlreadyUnderTheNewScanIdStays) {
  ASSERT_EQ(Arrive(designators_, FactsOf(3)), 0u);
  ASSERT_EQ(Arrive(designators_, FactsOf(4)), 0u);
  // Volume 3 is reported under the scan id that volume 4 holds. The old record under 3 goes, and
  // volume 4's record is not overwritten, so volume 3 ends with no record at all.
  VolumeFacts moved = FactsOf(3);
  moved.scanId = 4;
  // The 0 says only that a record could be built from the notification; the outcome of the insert
  // is visible only in the table.
  ASSERT_EQ(Arrive(designators_, moved), 0u);
  EXPECT_FALSE(Has(3));
  EXPECT_EQ(Record(4).ntName, u"\\Device\\HarddiskVolume4");
}

// The same arrival twice is one instance renewed: its removal must still remove it.
TEST_F(VolumeTableTest, AnArrivalRepeatedUnderItsScanIdRenewsTheRecord) {
  ASSERT_EQ(Arrive(designators_, FactsOf(1)), 0u);
  // A changed seventh value makes the renewal visible in the record, while the scan id and both
  // names stay the same.
  VolumeFacts again = FactsOf(1);
  again.seventh = 9;
  ASSERT_EQ(Arrive(designators_, again, TestSupport::kVolumeInstanceSetup), 0u);
  EXPECT_EQ(Record(1).seventhValue, 9u);
  // Must be 0, not the 16 of a replaced scan id: a renewal under the same id may not leave a note
  // that would swallow the real removal.
  EXPECT_EQ(designators_->DeleteVolumeInfo(1, 4), 0u);
  EXPECT_FALSE(Has(1));
}

TEST_F(VolumeTableTest, RemovalBeforeArrivalRefusesTheArrivalOnce) {
  // The 3 reports that there was no such record, but the removal is remembered for scan id 5 and
  // process 8. The arrival that follows carries the same pair.
  EXPECT_EQ(designators_->DeleteVolumeInfo(5, 8), 3u);
  EXPECT_TRUE(Logged("DeleteVolumeInfo missing mount scanid(5) pid(8)"));
  // The handler answers the build's 0; the insert's 30 stays inside.
  EXPECT_EQ(Deliver(designators_, "Z.QB.Volume", VolumeNotification(TestSupport::kVolumeArrival, FactsOf(5), 8)), 0u);
  EXPECT_TRUE(Logged("InsertVolumeInfo erase scanid(5) pid(8)"));
  EXPECT_FALSE(Has(5));
  VolumeInfo record;
  // Build and insert are called separately from here on, because the handler would hide the
  // insert's own status. The view's operator& yields the operation, and the named object keeps the
  // record alive for the call.
  RecordView arrival(VolumeNotification(TestSupport::kVolumeArrival, FactsOf(5)));
  ASSERT_EQ(designators_->BuildVolumeInfoFromOperation(&arrival, record), 0u);
  // The remembered removal was used up by the refused arrival, so the same scan id and process are
  // accepted now.
  EXPECT_EQ(designators_->InsertVolumeInfo(record, 8), 0u);
  EXPECT_TRUE(Has(5));
}

TEST_F(VolumeTableTest, RemovingALettersVolumeTakesTheLetterOutOfTheDriveMap) {
  ArriveAll();
  EXPECT_EQ(Remove(designators_, 10), 0u);
  EXPECT_TRUE(Logged("DeleteVolumeInfo scanid(10) pid(4)"));
  uint32_t mask = 0;
  const VolumeDesignators::DriveMap drives = designators_->StaticDrives(mask);
  // Bit 4 for E: is gone and 0x34 becomes 0x24. The mask and the map have to change together.
  EXPECT_EQ(mask, (1u << 2) | (1u << 5));
  EXPECT_EQ(drives.count(u'E'), 0u);
  EXPECT_EQ(drives.size(), 2u);
  // A volume without a letter leaves the map alone.
  EXPECT_EQ(Remove(designators_, 3), 0u);
  EXPECT_EQ(designators_->StaticDrives(mask).size(), 2u);
}

TEST_F(VolumeTableTest, NameChangeReadsTheMountPointsAgain) {
  ASSERT_EQ(Arrive(designators_, FactsOf(3)), 0u);
  // The system now mounts the volume in another folder.
  const std::shared_ptr<Platform::Emu::Volume> old = Volumes::Instance().ByDevice(u"\\Device\\HarddiskVolume3");
  // The configuration is taken from the existing volume so that the device, GUID and journal stay
  // the same and only the folders differ. The volume is then removed and added again under the new
  // configuration.
  VolumeConfig config = old->Config();
  config.mountFolders = {u"D:\\Data", u"C:\\Moved"};
  ASSERT_TRUE(Volumes::Instance().Remove(u"\\Device\\HarddiskVolume3"));
  ASSERT_EQ(Volumes::Instance().Add(config), 0u);
  VolumeFacts facts = FactsOf(3);
  facts.dosName = u"D:\\Data";
  ASSERT_EQ(Arrive(designators_, facts, TestSupport::kVolumeNameChange), 0u);
  // Both folders come from the system's list. The notification's DOS name names only one of them
  // and serves here for the log line.
  EXPECT_EQ(Points(Record(3)), (std::vector<std::u16string>{u"C:\\Moved", u"D:\\Data"}));
  EXPECT_TRUE(Logged("FileSystem_Notification_Volume_Name_Change scanid(3) guid(" + Utf8(DriverGuidName(3)) +
                     ") ntname(\\Device\\HarddiskVolume3) dosname(D:\\Data)"));

  // A volume the system no longer knows keeps its record as it was.
  ASSERT_TRUE(Volumes::Instance().Remove(u"\\Device\\HarddiskVolume3"));
  // The update is called directly so that its own status can be checked: 23, the error of the
  // system's list. The old mount points stay, since a failed question must not empty a record.
  RecordView change(VolumeNotification(TestSupport::kVolumeNameChange, FactsOf(3)));
  EXPECT_EQ(designators_->UpdateVolumeInfoFromOperation(&change), 23u);
  EXPECT_EQ(Points(Record(3)), (std::vector<std::u16string>{u"C:\\Moved", u"D:\\Data"}));
  EXPECT_TRUE(Logged("UpdateVolumeInfoFromOperation GetMountPointsFromVolumeGUID error(23) scanid(3) guid(" +
                     Utf8(DriverGuidName(3)) + ")"));

  // Unknown scan ids and records without a GUID name.
  VolumeFacts unknown = FactsOf(1);
  // A name change never creates a record: an unknown scan id is logged and the handler still
  // answers 0.
  unknown.scanId = 99;
  EXPECT_EQ(Arrive(designators_, unknown, TestSupport::kVolumeNameChange), 0u);
  EXPECT_TRUE(Logged("UpdateVolumeInfoFromOperation not found scanid(99)"));
  VolumeFacts bare;
  // A record without a GUID name gives the update nothing to ask the system with, so N: from the
  // arrival is kept.
  bare.scanId = 60;
  bare.ntName = u"\\Device\\HarddiskVolume60";
  bare.dosName = u"N:";
  ASSERT_EQ(Arrive(designators_, bare), 0u);
  EXPECT_EQ(Arrive(designators_, bare, TestSupport::kVolumeNameChange), 0u);
  EXPECT_TRUE(Logged("UpdateVolumeInfoFromOperation empty GUID for scanid(60)"));
  EXPECT_EQ(Points(Record(60)), std::vector<std::u16string>{u"N:"});
}

TEST_F(VolumeTableTest, OtherActionsAndNamesAreIgnored) {
  // Bit 4 is the value 16 seen in the log. An unknown action is logged and answered with 0, and no
  // record is made.
  EXPECT_EQ(Arrive(designators_, FactsOf(1), 1u << 4), 0u);
  EXPECT_TRUE(Logged("Unknown actions 16"));
  // The notification name is compared exactly: neither another name nor the right one in lower
  // case leads to an insert, though both carry a valid arrival.
  EXPECT_EQ(Deliver(designators_, "Z.QB.ShortName", VolumeNotification(TestSupport::kVolumeArrival, FactsOf(1))), 0u);
  EXPECT_EQ(Deliver(designators_, "z.qb.volume", VolumeNotification(TestSupport::kVolumeArrival, FactsOf(1))), 0u);
  EXPECT_FALSE(Has(1));
  // A name change is looked for before a removal.
  ASSERT_EQ(Arrive(designators_, FactsOf(1)), 0u);
  // With both bits set only the name change is carried out, so the record survives.
  EXPECT_EQ(Arrive(designators_, FactsOf(1), TestSupport::kVolumeRemoval | TestSupport::kVolumeNameChange), 0u);
  EXPECT_TRUE(Has(1));
}

TEST_F(VolumeTableTest, JournalNotificationsSetTheJournalIdOfTheirVolume) {
  ArriveAll();
  std::u16string upper = DriverGuidName(3);
  // Raises the ASCII letters by hand: 'd' is 100 and 'D' is 68, 32 apart. The look-up by GUID name
  // has to match the stored lower-case name all the same.
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(2, upper, 0xABC)), 0u);
  EXPECT_EQ(Record(3).journalId, 0xABCu);
  // rfind with position 0 tests whether a message starts with the text. The check has to stand
  // before the first notification with action 1, which does write such a line.
  const auto messages = log_.Messages();
  EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("OnJournalNotification", 0) == 0;
  }));  // logged for action 1 only
  // Action 1 without an id asks the volume.
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(3), 0)), 0u);
  // The answer from the volume replaces the 0xABC written above, which proves that it was asked
  // and that the reported 0 was not stored.
  EXPECT_EQ(Record(3).journalId, 0x01D9000000000003u);
  EXPECT_TRUE(Logged("OnJournalNotification scanid(3) mountpoint(C:\\Mounts\\Data) ntname(\\Device\\HarddiskVolume3) "
                     "guid(" +
                     Utf8(DriverGuidName(3)) + ") journal(01D9000000000003)"));
  // Another action with id 0 writes the 0.
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(4, DriverGuidName(3), 0)), 0u);
  EXPECT_EQ(Record(3).journalId, 0u);
  // A volume without a journal: the failed query leaves 0; without mount points "N/A".
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(10), 0)), 0u);
  EXPECT_EQ(Record(10).journalId, 0u);
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(7), 0x70)), 0u);
  EXPECT_TRUE(Logged("OnJournalNotification scanid(7) mountpoint(N/A) ntname(\\Device\\HarddiskVolume7) guid(" +
                     Utf8(DriverGuidName(7)) + ") journal(0000000000000070)"));
  // An unknown GUID name changes nothing.
  const size_t before = log_.Messages().size();
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal",
                    JournalNotification(1, u"\\??\\Volume{00000000-0000-0000-0000-000000000000}", 5)),
            0u);
  EXPECT_EQ(log_.Messages().size(), before);
}

// The journal is asked without the lock; what happens to the volume meanwhile decides where the
// answer may go.
class JournalRaceTest : public VolumeTableTest {
 protected:
  // SetUp calls this on the finished fixture, so the override is in effect and this can serve as
  // the query's context. TearDown lets the designators go before the fixture's members are
  // destroyed, so the context outlives them.
  VolumeDesignators* MakeDesignators() override { return VolumeDesignators::Make(nullptr, &Query, this); }

  // Stands in for the question to the volume and runs the test's step in the middle of it, on the
  // same thread. The step calls back into the designators, which works only because the query is
  // made without their lock.
  static uint32_t Query(void* context, const Z::WChar*, uint64_t* journalId) {
    auto* self = static_cast<JournalRaceTest*>(context);
    if (self->during) {
      // The step is taken out before it runs, so a query made by the step itself cannot start it
      // again. A moved-from function has no defined content, hence the explicit nullptr, which
      // also lets a test check that the query took place.
      std::function<void()> once = std::move(self->during);
      self->during = nullptr;
      once();
    }
    *journalId = 0xBAD;
    return 0;
  }

  std::function<void()> during;
};

TEST_F(JournalRaceTest, AVolumeReKeyedDuringTheQueryKeepsItsOwnJournalId) {
  ASSERT_EQ(Arrive(designators_, FactsOf(3)), 0u);
  VolumeFacts again = FactsOf(3);
  again.scanId = 33;
  again.journalId = 0x3333;
  // The take-over happens between the question and the answer: scan id 3 is gone by the time 0xBAD
  // comes back, and the record under 33 already has an id of its own.
  during = [&] { ASSERT_EQ(Arrive(designators_, again), 0u); };
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(3), 0)), 0u);
  // An empty function proves that the query ran; otherwise the test would pass without any race.
  EXPECT_FALSE(during);
  EXPECT_FALSE(Has(3));
  EXPECT_EQ(Record(33).journalId, 0x3333u);
}

TEST_F(JournalRaceTest, AVolumeRemovedDuringTheQueryIsNotWritten) {
  ASSERT_EQ(Arrive(designators_, FactsOf(3)), 0u);
  during = [&] { ASSERT_EQ(Remove(designators_, 3), 0u); };
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(3), 0)), 0u);
  EXPECT_FALSE(Has(3));
  // Another volume that arrived under the same scan id is not the one asked about.
  ASSERT_EQ(Arrive(designators_, FactsOf(1)), 0u);
  // Scan id 1 exists before and after the query but belongs to volume 4 in the end. Finding the
  // scan id again is therefore not enough to accept the answer; it has to be the same volume.
  during = [&] {
    ASSERT_EQ(Remove(designators_, 1), 0u);
    VolumeFacts other = FactsOf(4);
    other.scanId = 1;
    ASSERT_EQ(Arrive(designators_, other), 0u);
  };
  EXPECT_EQ(Deliver(designators_, "Z.QB.Journal", JournalNotification(1, DriverGuidName(1), 0)), 0u);
  EXPECT_EQ(Record(1).ntName, u"\\Device\\HarddiskVolume4");
  EXPECT_EQ(Record(1).journalId, 0x01D9000000000004u);
}

TEST_F(VolumeTableTest, WithoutADriverLinkStartRegistersNothing) {
  // A manager of its own, without the fixture's driver link, so that the designators find no
  // Z.QB.IQB when they start. Start still answers 0.
  Z::ObjectManager* alone = Z::ObjectManager::Make(nullptr);
  VolumeDesignators* designators = VolumeDesignators::Make(nullptr);
  ASSERT_EQ(alone->AddObject(designators), 0u);
  EXPECT_EQ(designators->Start(), 0u);
  EXPECT_TRUE(Logged("Failed to get interface 'Z.QB.IQB'"));
  // The drive map still serves, and the driver's fallbacks have no link.
  Z::WString out;
  EXPECT_EQ(designators->GetDosPathFromNTPathFallback(u"\\Device\\HarddiskVolume1\\x", out), 18u);
  // No volume was reported here, so the table is empty and C: can only come from the drive map.
  EXPECT_EQ(designators->GetNTPathFromDosPath(u"C:\\x", out), 0u);
  EXPECT_EQ(out, u"\\Device\\HarddiskVolume1\\x");
  EXPECT_EQ(designators->Stop(), 0u);
  // The test gives up its own reference first, then the manager drops its objects, and the manager
  // itself goes last.
  designators->Release();
  alone->RemoveAll();
  alone->Release();
}

TEST_F(VolumeTableTest, StopLetsTheDriverLinkGo) {
  Z::WString out;
  // The table is empty here too, so C: comes from the link, which the fixture's SetUp supplied
  // with the layout's DOS names. That makes the 18 after Stop a sign that the link is gone.
  EXPECT_EQ(designators_->GetDosPathFromNTPathFallback(u"\\Device\\HarddiskVolume1\\x", out), 0u);
  EXPECT_EQ(out, u"C:\\x");
  EXPECT_EQ(designators_->Stop(), 0u);
  EXPECT_EQ(designators_->GetDosPathFromNTPathFallback(u"\\Device\\HarddiskVolume1\\x", out), 18u);
}

// ---------------------------------------------------------------------------------------------
// The notifications' road: registration through the SDK with the operation hub, delivery by
// notification name, and unregistration at stop.

class RecordingHub final : public ZTest::Recording<RecordingHub, Z::QB::IOperationManager> {
 public:
  // The same text as the hub's entry in the plug-in list below.
  static constexpr const char* kClassId = "Z.QB.OperationManager";

  // The filter, log and interceptor calls only fill out the interface and answer success. The hub
  // records nothing but the registration of notification handlers.
  uint32_t OnFilter(const Z::QB::DriverRecord*, uint64_t, bool, uint32_t, bool, uint64_t*) override { return 0; }
  uint32_t OnNotification(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnLogOperation(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t RegisterFilterHandler(const char*, const char*) override { return 0; }
  uint32_t UnregisterFilterHandler(const char*, const char*) override { return 0; }
  uint32_t RegisterProcessInterceptor(const char*) override { return 0; }
  uint32_t UnregisterProcessInterceptor(const char*) override { return 0; }
  uint32_t RegisterDLLInterceptorHandler(const char*) override { return 0; }
  uint32_t UnregisterDLLInterceptorHandler(const char*) override { return 0; }

  // Notes the call for the order checks and keeps the pair for Notify, which uses it to find the
  // handler again.
  uint32_t RegisterNotificationHandler(const char* object, const char* name) override {
    calls.push_back(std::string("+ ") + object + " " + name);
    patterns.emplace_back(object, name);
    return 0;
  }
  // Only notes the call; the pair stays in patterns. Notify is therefore meant for the time before
  // the designators unregister.
  uint32_t UnregisterNotificationHandler(const char* object, const char* name) override {
    calls.push_back(std::string("- ") + object + " " + name);
    return 0;
  }

  // What the hub does with a notification record: every handler registered under its name.
  uint32_t Notify(const std::string& name, const BuiltRecord& record) {
    // The view reads the caller's record in place, so the record has to live until every handler
    // has returned.
    Z::QB::Operation view(record.Record(), record.Size());
    uint32_t delivered = 0;
    for (const auto& [object, pattern] : patterns) {
      if (pattern != name) continue;
      // The handler is looked up by object name in the hub's own manager at each delivery. The
      // object and the interface obtained from it are two references, and each is released
      // separately.
      Z::IObject* handler = GetOwner()->GetObject(object.c_str());
      auto* notification = Z::QueryInterface<Z::QB::INotificationHandler>(handler);
      if (notification != nullptr) {
        (void)notification->OnNotification(pattern.c_str(), name.c_str(), &view, 0);
        notification->Release();
        ++delivered;
      }
      if (handler != nullptr) handler->Release();
    }
    // The number of handlers reached, not their answers, so a test can tell a notification nobody
    // took from one that was delivered.
    return delivered;
  }

  // Registrations ("+") and unregistrations ("-") in the order they came.
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> patterns;
};

TEST(VolumeNotificationRoad, RegisteredThroughTheSDKAndUnregisteredAtStop) {
  // Declared first and so destroyed last, after the SDK has stopped and the references are
  // released: the volumes exist for as long as the designators may ask about them.
  EmulatedVolumes volumes;
  ASSERT_EQ(volumes.Result(), 0u);
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  ASSERT_NE(sdk, nullptr);
  RecordingHub* hub = RecordingHub::Make(nullptr);
  FakeDriverLink* link = FakeDriverLink::Make(nullptr);
  // The first two entries bring the test's own objects. The third gives only a name, so the
  // designators under test are the ones the SDK provides for it.
  const Z::SDK::PluginEntry entries[] = {
      {link, nullptr, nullptr},
      {hub, "Z.QB.OperationManager", nullptr},
      {nullptr, "Z.Paths.VolumeDesignators", nullptr},
  };
  ASSERT_EQ(sdk->StartList(entries, 3), 0u);
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"+ Z.Paths.VolumeDesignators Z.QB.Journal",
                                                  "+ Z.Paths.VolumeDesignators Z.QB.Volume"}));
  // One delivery each shows that the names are told apart: the designators are registered twice
  // but take a notification only under the name it was sent with.
  EXPECT_EQ(hub->Notify("Z.QB.Volume", VolumeNotification(TestSupport::kVolumeArrival, FactsOf(3))), 1u);
  EXPECT_EQ(hub->Notify("Z.QB.Journal", JournalNotification(2, DriverGuidName(3), 0x4242)), 1u);

  auto* designators = Z::GetInterface<Z::Paths::IVolumeDesignators>(hub->GetOwner());
  ASSERT_NE(designators, nullptr);
  Z::WString out;
  // Follows the arrival from the hub into the table: the folder comes from the system's list, read
  // when the notification was handled. The 0x4242 checked below came by the journal notification.
  EXPECT_EQ(designators->GetDosPathFromNTPath(u"\\Device\\HarddiskVolume3\\f.txt", out), 0u);
  EXPECT_EQ(out, u"C:\\Mounts\\Data\\f.txt");
  VolumeInfo record;
  ASSERT_EQ(designators->GetVolumeInfoByScanID(3, record), 0u);
  EXPECT_EQ(record.journalId, 0x4242u);
  // The interface is a counted reference of the test's and is given back before the SDK stops.
  designators->Release();

  ASSERT_EQ(sdk->Stop(), 0u);
  // Stop undoes the registrations in reverse order, Volume before Journal. The hub can still be
  // read here because the test holds its own reference until the Release below.
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"+ Z.Paths.VolumeDesignators Z.QB.Journal",
                                                  "+ Z.Paths.VolumeDesignators Z.QB.Volume",
                                                  "- Z.Paths.VolumeDesignators Z.QB.Volume",
                                                  "- Z.Paths.VolumeDesignators Z.QB.Journal"}));
  hub->Release();
  link->Release();
  sdk->Release();
}

}  // namespace
}  // namespace PathsTest
