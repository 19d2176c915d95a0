// The process manager completes a process's paths, volume facts and file ids, then lets the
// property caches and providers fill in the rest, and hands the process to the caches to keep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "process/Manager.h"
#include "sdk/ObjectManager.h"
#include "tests/process/ImageFixture.h"
#include "tests/process/PropsServices.h"

namespace ImageTests {
namespace {

using PropsServices::Trail;
using Strings = std::vector<std::string>;

// Handed to the load and expected again in the providers' entries, which shows that it is passed
// through. A null context appears there as "(null)".
constexpr char kContext[] = "ctx";

// In this fixture manager_ is the process manager and objects_ the object manager. Caches and
// providers write to the shared trail_, so their order can be compared; the designators keep a
// trail of their own.
class ManagerPropsTest : public ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    objects_ = Z::ObjectManager::Make(nullptr);
    manager_ = Z::Process::Manager::Make(nullptr);
    designators_ = PropsServices::Designators::Make(nullptr);
  }
  void TearDown() override {
    // Comes before RemoveAll, so the manager stops while its services are still registered. It
    // must also succeed on a manager that was never started, as in the construction test.
    EXPECT_EQ(manager_->Stop(), 0u);
    objects_->RemoveAll();
    objects_->Release();
    manager_->Release();
    designators_->Release();
    ImageFixture::TearDown();
  }

  // Adds two caches and two providers in turns, with or without the designators, then starts
  // the manager as the SDK does.
  void StartWith(bool designators, bool caches = true) {
    // The services are added before the manager starts. Caches and providers alternate on purpose:
    // calling them simply in the order added would give cache1, provider1, cache2, provider2, so a
    // trail with both caches first proves that they are grouped.
    if (designators) objects_->AddObject(designators_);
    if (caches) Own(PropsServices::Cache<1>::Make(nullptr, "cache1", &trail_));
    Own(PropsServices::Provider<1>::Make(nullptr, "provider1", &trail_));
    if (caches) Own(PropsServices::Cache<2>::Make(nullptr, "cache2", &trail_));
    Own(PropsServices::Provider<2>::Make(nullptr, "provider2", &trail_));
    objects_->AddObject(manager_);
    ASSERT_EQ(manager_->Start(), 0u);
    ASSERT_EQ(manager_->PostStart(), 0u);
  }
  // Leaves the object manager's reference as the one that keeps the object, so the fixture has no
  // service to release. The manager and the designators are added without this because the fixture
  // goes on using them.
  void Own(Z::IObject* object) {
    objects_->AddObject(object);
    object->Release();
  }
  // The caller gets a reference and must release it.
  PropsServices::Cache<1>* FirstCache() {
    return static_cast<PropsServices::Cache<1>*>(objects_->GetObject(PropsServices::Cache<1>::kClassId));
  }

  std::string Text(const char* name) const {
    // The type check comes first because GetString is given a null default, and its result is used
    // at once. A missing property and one of another type both read as "(none)".
    if (!props_->IsType(14, name)) return "(none)";
    return props_->GetString(name, nullptr, nullptr)->Chars();
  }

  Z::ObjectManager* objects_ = nullptr;
  Z::Process::Manager* manager_ = nullptr;
  PropsServices::Designators* designators_ = nullptr;
  // The services keep its address, so it has to outlive them; TearDown removes them before this
  // member goes.
  Trail trail_;
};

TEST_F(ManagerPropsTest, ADosPathGetsItsNtPathVolumeFactsAndFileIdsBeforeCachesAndProviders) {
  StartWith(true);
  // The NT path comes first and the DOS path second, with null for one that is not set.
  Describe(nullptr, "C:\\Windows\\notepad.exe");
  ASSERT_EQ(manager_->LoadProps(object_, const_cast<char*>(kContext)), 0u);

  EXPECT_EQ(Text("file.ntpath"), "\\Device\\HarddiskVolume3\\Windows\\notepad.exe");
  EXPECT_EQ(Text("file.path"), "C:\\Windows\\notepad.exe");
  EXPECT_EQ(props_->GetUInt32("volume.filesystem", nullptr, 0), 2u);
  ASSERT_TRUE(props_->IsType(16, "volume.guid"));
  const Z::Props::View* guid = props_->GetBlob("volume.guid", nullptr, nullptr);
  ASSERT_EQ(guid->length, 16u);
  EXPECT_EQ(std::memcmp(guid->data, PropsServices::kGuidBytes, 16), 0) << "bytes in the order of the text";
  // The journal id is kept as a signed 64-bit property, so the expected value is cast to the same
  // type.
  EXPECT_EQ(props_->GetInt64("volume.ntfs_journal_id", nullptr, 0), static_cast<int64_t>(PropsServices::kJournalId));
  ASSERT_TRUE(props_->IsType(8, "file.ntfs_id"));
  ASSERT_TRUE(props_->IsType(8, "file.ntfs_usn"));
  // The id belongs to the file on the machine running the test, so no exact value can be expected.
  EXPECT_NE(props_->GetInt64("file.ntfs_id", nullptr, 0), 0);

  // The volume is looked up by an NT path the process did not have at first, so completing the
  // paths has to come before the volume look-up.
  EXPECT_EQ(designators_->trail.Entries(), (Strings{"nt from dos", "volume by nt"}));
  EXPECT_EQ(trail_.Entries(), (Strings{"cache1 load", "cache2 load", "provider1 props ctx", "provider2 props ctx"}))
      << "every cache, then every provider, in the order added, whatever each answers";
  // Neither cache was told to add a property, and that is what makes the manager write this line.
  EXPECT_TRUE(Logged("C:\\Windows\\notepad.exe : NOT CACHED"));
  EXPECT_EQ(LoggedStartingWith("C:\\Windows\\notepad.exe : LOAD PROPS : ").size(), 1u) << "the load is timed";
  EXPECT_TRUE(image_->IsOpen()) << "the providers opened twice; the manager ends one opening";
  // Two openings less the one the manager ended leave one, so a single Close must shut the image.
  ASSERT_EQ(image_->Close(), 0u);
  EXPECT_FALSE(image_->IsOpen());
}

// Paths in any script make the trip to UTF-16 and back unchanged, ASCII ones and others alike,
// and so do paths of 260 units, 261 and many more.
TEST_F(ManagerPropsTest, PathsOfEveryScriptAreCompletedUnchanged) {
  StartWith(true);
  // "C:\Windows\" takes 11 units, so names of 249, 250 and 700 letters give paths of 260, 261 and
  // 711: at, just over and far over a 260-unit buffer. The name with the four-byte UTF-8 sequence
  // needs two UTF-16 units for one character.
  for (const std::string& name : {std::string("notepad.exe"), std::string("\xc3\x84pfel\\\xe6\x97\xa5\xe6\x9c\xac.exe"),
                                 std::string("x\xf0\x9f\x98\x80.exe"), std::string(249, 'a'), std::string(250, 'b'),
                                 std::string(700, 'c')}) {
    Z::IObject* dos = Z::Image::Image::Create(nullptr);
    auto* props = Z::QueryInterface<Z::Props::IProps>(dos);
    ASSERT_EQ(props->SetString("file.path", ("C:\\Windows\\" + name).c_str()), 0u);
    EXPECT_EQ(manager_->LoadProps(dos, nullptr), 0u) << name;
    EXPECT_STREQ(props->GetString("file.ntpath", nullptr, nullptr)->Chars(),
                 ("\\Device\\HarddiskVolume3\\Windows\\" + name).c_str());
    props->Release();
    dos->Release();

    // The way back uses a new object, because the first one already holds both paths and would
    // have nothing to complete.
    Z::IObject* nt = Z::Image::Image::Create(nullptr);
    props = Z::QueryInterface<Z::Props::IProps>(nt);
    ASSERT_EQ(props->SetString("file.ntpath", ("\\Device\\HarddiskVolume3\\Windows\\" + name).c_str()), 0u);
    EXPECT_EQ(manager_->LoadProps(nt, nullptr), 0u) << name;
    EXPECT_STREQ(props->GetString("file.path", nullptr, nullptr)->Chars(), ("C:\\Windows\\" + name).c_str());
    props->Release();
    nt->Release();
  }
}

TEST_F(ManagerPropsTest, TheFileIdsAreThoseOfTheFileItself) {
  StartWith(true);
  Describe(nullptr, "C:\\Windows\\notepad.exe");
  ASSERT_EQ(manager_->LoadProps(object_, nullptr), 0u);
  const int64_t notepad = props_->GetInt64("file.ntfs_id", nullptr, 0);

  Z::IObject* other = Z::Image::Image::Create(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(other);
  // Another file in the same folder, reached with different letter case, on the same volume:
  // whatever differs must come from the file.
  EXPECT_EQ(props->SetString("file.path", "C:\\WINDOWS\\empty.dat"), 0u);
  EXPECT_EQ(manager_->LoadProps(other, nullptr), 0u);
  EXPECT_TRUE(props->IsType(8, "file.ntfs_id"));
  // The first file's id is also the default, so a missing property would fail here just as an
  // equal id would.
  EXPECT_NE(props->GetInt64("file.ntfs_id", nullptr, notepad), notepad);
  props->Release();
  other->Release();
}

TEST_F(ManagerPropsTest, AnNtPathGetsItsDosPathOrEndsTheLoadWhenItHasNone) {
  StartWith(true);
  Describe("\\Device\\HarddiskVolume3\\Windows\\notepad.exe", nullptr);
  ASSERT_EQ(manager_->LoadProps(object_, nullptr), 0u);
  EXPECT_EQ(Text("file.path"), "C:\\Windows\\notepad.exe");
  // Starting from an NT path, the volume is again looked up by that path.
  EXPECT_EQ(designators_->trail.Entries(), (Strings{"dos from nt", "volume by nt"}));
  // Two caches and two providers, one entry each. The same count further down shows that the
  // failed load reached none of them.
  EXPECT_EQ(trail_.Entries().size(), 4u);

  Z::IObject* unknown = Z::Image::Image::Create(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(unknown);
  ASSERT_EQ(props->SetString("file.ntpath", "\\Device\\HarddiskVolume7\\x.exe"), 0u);
  EXPECT_EQ(manager_->LoadProps(unknown, nullptr), 3u) << "the look-up's status";
  EXPECT_TRUE(Logged("GetDosPathFromNTPath error(3) ntpath(\\Device\\HarddiskVolume7\\x.exe)"));
  EXPECT_EQ(trail_.Entries().size(), 4u) << "no cache or provider was asked";
  // The load ends at the failed path look-up, before the volume is asked about.
  EXPECT_FALSE(props->Has("volume.filesystem"));
  props->Release();
  unknown->Release();
}

TEST_F(ManagerPropsTest, ADosPathWithoutNtFormIsLoggedAndLoadsOn) {
  StartWith(true);
  Describe(nullptr, "D:\\tools\\a.exe");
  // Unlike a missing DOS path, a missing NT path does not end the load. The volume look-up falls
  // back to the DOS path, and its failure does not end the load either.
  EXPECT_EQ(manager_->LoadProps(object_, nullptr), 0u);
  EXPECT_TRUE(Logged("GetNTPathFromDosPath error(3) dospath(D:\\tools\\a.exe)"));
  EXPECT_EQ(designators_->trail.Entries(), (Strings{"nt from dos", "volume by dos"}));
  EXPECT_FALSE(props_->Has("volume.filesystem")) << "a failed volume look-up sets nothing";
  EXPECT_EQ(trail_.Entries().size(), 4u);
}

TEST_F(ManagerPropsTest, WithoutAnyPathOrPropsNothingIsLoaded) {
  StartWith(true);
  // Three different numbers, so the log line shows that each one lands in its own place.
  ASSERT_EQ(props_->SetInt64("scan_id", 7), 0u);
  ASSERT_EQ(props_->SetUInt32("parent_pid", 700), 0u);
  ASSERT_EQ(props_->SetUInt32("pid", 10), 0u);
  ASSERT_EQ(props_->SetUInt32("file.path", 5), 0u);  // not a string: no path
  EXPECT_EQ(manager_->LoadProps(object_, nullptr), 16u);
  EXPECT_TRUE(Logged("Empty dospath ntpath scanid(7) ppid(700) pid(10)"));
  EXPECT_EQ(manager_->LoadProps(designators_, nullptr), 16u) << "an object without props";
  // An object without props is an error to load but not to save.
  EXPECT_EQ(manager_->SaveProps(designators_), 0u);
  EXPECT_TRUE(trail_.Entries().empty());
  EXPECT_TRUE(designators_->trail.Entries().empty());
}

// Which volume facts a process already has, and with which types.
struct VolumeCase {
  const char* name;
  bool fileSystem, guid, journal;  // preset with the right type
  bool fileSystemAsU64;            // preset with another type
  // True when at least one of the three facts is missing or has the wrong type.
  bool lookedUp;
};

class ManagerVolumeFactsTest : public ManagerPropsTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(ManagerVolumeFactsTest, OnlyMissingOrMistypedFactsAreSet) {
  const VolumeCase& c = GetParam();
  StartWith(true);
  // Both paths are given so that no path look-up enters the trail, leaving the volume look-up as
  // its one possible entry.
  Describe("\\Device\\HarddiskVolume3\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe");
  // The first byte is 9 and the rest are zero, so a kept guid can be told from the one the volume
  // look-up supplies.
  const uint8_t preset[16] = {9};
  if (c.fileSystem) {
    EXPECT_EQ(props_->SetUInt32("volume.filesystem", 2), 0u);
  }
  if (c.fileSystemAsU64) {
    EXPECT_EQ(props_->SetUInt64("volume.filesystem", 2), 0u);
  }
  if (c.guid) {
    EXPECT_EQ(props_->SetBlob("volume.guid", preset, 16), 0u);
  }
  if (c.journal) {
    EXPECT_EQ(props_->SetInt64("volume.ntfs_journal_id", 5), 0u);
  }
  ASSERT_EQ(manager_->LoadProps(object_, nullptr), 0u);

  EXPECT_EQ(designators_->trail.Entries(), c.lookedUp ? Strings{"volume by nt"} : Strings{});
  // In the mistyped case this shows that the 64-bit value was replaced by one of the right type.
  EXPECT_TRUE(props_->IsType(7, "volume.filesystem"));
  // A journal id of 5 must survive even when another fact caused the look-up: with the guid
  // missing, the guid is filled in and the 5 stays.
  EXPECT_EQ(props_->GetInt64("volume.ntfs_journal_id", nullptr, 0),
            c.journal ? 5 : static_cast<int64_t>(PropsServices::kJournalId));
  const Z::Props::View* guid = props_->GetBlob("volume.guid", nullptr, nullptr);
  ASSERT_NE(guid, nullptr);
  EXPECT_EQ(std::memcmp(guid->data, c.guid ? preset : PropsServices::kGuidBytes, 16), 0);
}

// A single gap is enough to cause the look-up, and it is made once however many facts are missing.
INSTANTIATE_TEST_SUITE_P(Cases, ManagerVolumeFactsTest,
                         ::testing::Values(VolumeCase{"AllThree", true, true, true, false, false},
                                           VolumeCase{"GuidMissing", true, false, true, false, true},
                                           VolumeCase{"FileSystemMistyped", false, true, true, true, true},
                                           VolumeCase{"NoneYet", false, false, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerPropsTest, OnlyAnNtfsVolumeHasItsFileIdsRead) {
  // Any value other than 2, the one used for NTFS in these tests, will do to keep the file ids
  // from being read.
  designators_->fileSystem = 14;
  StartWith(true);
  Describe(nullptr, "C:\\Windows\\notepad.exe");
  ASSERT_EQ(manager_->LoadProps(object_, nullptr), 0u);
  EXPECT_EQ(props_->GetUInt32("volume.filesystem", nullptr, 0), 14u);
  EXPECT_FALSE(props_->Has("file.ntfs_id"));
  EXPECT_FALSE(props_->Has("file.ntfs_usn"));

  // On NTFS, ids already held with their type are not read again.
  props_->SetUInt32("volume.filesystem", 2);
  props_->SetInt64("file.ntfs_id", 1);
  props_->SetInt64("file.ntfs_usn", 2);
  // The designators would still answer 14, but the first load left all three volume facts with
  // their types, so no look-up replaces the 2 just set. The ids 1 and 2 would be overwritten if
  // the file were read.
  ASSERT_EQ(manager_->LoadProps(object_, nullptr), 0u);
  EXPECT_EQ(props_->GetInt64("file.ntfs_id", nullptr, 0), 1);
  EXPECT_EQ(props_->GetInt64("file.ntfs_usn", nullptr, 0), 2);
}

TEST_F(ManagerPropsTest, ACacheThatAddsSilencesTheNotCachedLineAndSavesGoToEveryCache) {
  StartWith(true);
  PropsServices::Cache<1>* cache = FirstCache();
  // The property this cache sets when it is asked to load. One cache adding something is enough to
  // keep the line out of the log.
  cache->adds = "cached.size";
  Describe(nullptr, "C:\\Windows\\notepad.exe");
  ASSERT_EQ(manager_->LoadProps(object_, nullptr), 0u);
  EXPECT_TRUE(props_->Has("cached.size"));
  EXPECT_TRUE(LoggedStartingWith("C:\\Windows\\notepad.exe : NOT").empty());
  // Gives back the reference that FirstCache returned.
  cache->Release();

  ASSERT_EQ(manager_->SaveProps(object_), 0u);
  const Strings entries = trail_.Entries();
  // The load already left four entries, so the save's are the last two. Providers take no part in
  // a save.
  EXPECT_EQ(Strings(entries.end() - 2, entries.end()), (Strings{"cache1 save", "cache2 save"}));
  EXPECT_EQ(LoggedStartingWith("C:\\Windows\\notepad.exe : SAVE PROPS : ").size(), 1u) << "the save is timed";
}

TEST_F(ManagerPropsTest, WithoutCachesOrDesignatorsTheProvidersStillRun) {
  StartWith(false, false);
  Describe(nullptr, "C:\\Windows\\notepad.exe");
  ASSERT_EQ(manager_->LoadProps(object_, nullptr), 0u);
  EXPECT_TRUE(Logged("C:\\Windows\\notepad.exe : NOT CACHED"));
  // Providers run without a cache before them, and a null context reaches them as null.
  EXPECT_EQ(trail_.Entries(), (Strings{"provider1 props (null)", "provider2 props (null)"}));
  EXPECT_FALSE(props_->Has("file.ntpath")) << "no path is completed";
  EXPECT_FALSE(props_->Has("volume.filesystem")) << "no volume is looked up";
  EXPECT_EQ(manager_->SaveProps(object_), 0u);
  // With no cache to save to, the save succeeds and adds nothing to the two entries from the load.
  EXPECT_EQ(trail_.Entries().size(), 2u);
}

TEST_F(ManagerPropsTest, PostStartWithoutAPolicyStoreLeavesEvaluationsUnset) {
  StartWith(true);
  // PostStart itself succeeded, as StartWith asserts. The missing store shows first when an
  // evaluation or a walk is asked for, and both answer 18.
  EXPECT_EQ(manager_->EvaluateAncestry(true, object_, 1, 100, false, false), 18u);
  EXPECT_EQ(manager_->ForEachProcessLocked(false, false, false), 18u);
}

TEST_F(ManagerPropsTest, ConstructionAndDestructionAreLogged) {
  // A second manager is needed because the fixture's own lives until TearDown, too late for its
  // end to be checked here.
  Z::Process::Manager* another = Z::Process::Manager::Make(nullptr);
  EXPECT_TRUE(Logged("Manager::Manager"));
  EXPECT_FALSE(Logged("Manager::~Manager"));
  // Drops the last reference, so the destructor has run by the time the log is read.
  another->Release();
  EXPECT_TRUE(Logged("Manager::~Manager"));
}

}  // namespace
}  // namespace ImageTests
