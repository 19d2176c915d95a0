// Conversions between the NT, DOS and volume-GUID forms, from the volume table and through the
// driver's and the system's fallbacks, and the record look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths/IVolumeDesignators.h"
#include "tests/paths/VolumeFixture.h"

namespace PathsTest {
namespace {

// The driver's GUID name of a volume with a path behind it.
std::u16string G(int32_t scanId, const char16_t* rest = u"") { return DriverGuidName(scanId) + rest; }

std::u16string UpperCase(std::u16string text) {
  for (char16_t& c : text) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return text;
}

using Conversion = uint32_t (Z::Paths::IVolumeDesignators::*)(const Z::WChar*, Z::WString&);
constexpr Conversion kDosToNt = &Z::Paths::IVolumeDesignators::GetNTPathFromDosPath;
constexpr Conversion kNtToDos = &Z::Paths::IVolumeDesignators::GetDosPathFromNTPath;
constexpr Conversion kDosToGuid = &Z::Paths::IVolumeDesignators::GetVGPathFromDosPath;
constexpr Conversion kGuidToDos = &Z::Paths::IVolumeDesignators::GetDosPathFromVGPath;
constexpr Conversion kNormalize = &Z::Paths::IVolumeDesignators::NormalizeToNTPath;

// Every form of one place; the conversions must lead from each to the others.
struct Place {
  std::u16string dos;
  std::u16string nt;
  std::u16string guid;
};

const std::vector<Place>& Places() {
  static const std::vector<Place> places = {
      {u"C:\\", u"\\Device\\HarddiskVolume1\\", G(1, u"\\")},
      {u"C:\\Windows\\System32\\kernel32.dll", u"\\Device\\HarddiskVolume1\\Windows\\System32\\kernel32.dll",
       G(1, u"\\Windows\\System32\\kernel32.dll")},
      {u"C:\\Mounts\\Data\\", u"\\Device\\HarddiskVolume3\\", G(3, u"\\")},
      {u"C:\\Mounts\\Data\\f.txt", u"\\Device\\HarddiskVolume3\\f.txt", G(3, u"\\f.txt")},
      {u"C:\\Mounts\\Data\\Inner\\deep\\g.txt", u"\\Device\\HarddiskVolume4\\deep\\g.txt", G(4, u"\\deep\\g.txt")},
      // Mount points end at a component: DataX is a folder on C:.
      {u"C:\\Mounts\\DataX\\f", u"\\Device\\HarddiskVolume1\\Mounts\\DataX\\f", G(1, u"\\Mounts\\DataX\\f")},
      {u"C:\\Mounts\\Dat", u"\\Device\\HarddiskVolume1\\Mounts\\Dat", G(1, u"\\Mounts\\Dat")},
      // HarddiskVolume1 is no prefix of HarddiskVolume10.
      {u"E:\\x", u"\\Device\\HarddiskVolume10\\x", G(10, u"\\x")},
      {u"F:\\x\\", u"\\Device\\HarddiskVolume5\\x\\", G(5, u"\\x\\")},
  };
  return places;
}

// One conversion of one path: what it answers, table or fallback alike.
struct OneWay {
  Conversion conversion;
  std::u16string in;
  std::u16string out;
};

const std::vector<OneWay>& OneWays() {
  static const std::vector<OneWay> cases = {
      // Another mount point of F: leads to F:'s NT name; back comes the shortest, the letter.
      {kDosToNt, u"C:\\Mounts\\Stick\\x", u"\\Device\\HarddiskVolume5\\x"},
      {kDosToGuid, u"C:\\Mounts\\Stick\\x", G(5, u"\\x")},
      // Case and the Win32 prefixes.
      {kDosToNt, u"c:\\WINDOWS", u"\\Device\\HarddiskVolume1\\WINDOWS"},
      {kDosToNt, u"c:\\mounts\\DATA\\f", u"\\Device\\HarddiskVolume3\\f"},
      {kDosToNt, u"\\\\?\\C:\\Windows", u"\\Device\\HarddiskVolume1\\Windows"},
      {kDosToNt, u"\\\\.\\C:\\Mounts\\Data\\Inner\\x", u"\\Device\\HarddiskVolume4\\x"},
      {kDosToGuid, u"\\\\?\\C:\\Mounts\\Data\\f", G(3, u"\\f")},
      {kNtToDos, u"\\device\\HARDDISKVOLUME1\\x", u"C:\\x"},
      {kGuidToDos, UpperCase(G(3)) + u"\\f.txt", u"C:\\Mounts\\Data\\f.txt"},
      {kGuidToDos, u"\\\\?\\Volume" + std::u16string(VolumeOf(4).guid) + u"\\g", u"C:\\Mounts\\Data\\Inner\\g"},
      // A volume's name alone is its root.
      {kNtToDos, u"\\Device\\HarddiskVolume1", u"C:\\"},
      {kNtToDos, u"\\Device\\HarddiskVolume3", u"C:\\Mounts\\Data\\"},
      {kGuidToDos, G(1), u"C:\\"},
      {kGuidToDos, G(5), u"F:\\"},
      // Network paths need no volume.
      {kNtToDos, u"\\Device\\Mup\\server\\share\\file", u"\\\\server\\share\\file"},
      {kNtToDos, u"\\device\\MUP\\s\\x", u"\\\\s\\x"},
  };
  return cases;
}

class PathConversionsTest : public VolumeFixture {
 protected:
  std::u16string Convert(Conversion conversion, const std::u16string& in, uint32_t expected = 0) {
    Z::WString out(u"previous");
    EXPECT_EQ((designators_->*conversion)(in.c_str(), out), expected) << Utf8(in);
    return Std(out);
  }

  // Both ways between every form of every place, and the one-way cases.
  void CheckEveryForm() {
    for (const Place& p : Places()) {
      EXPECT_EQ(Convert(kDosToNt, p.dos), p.nt) << Utf8(p.dos);
      EXPECT_EQ(Convert(kDosToGuid, p.dos), p.guid) << Utf8(p.dos);
      EXPECT_EQ(Convert(kNtToDos, p.nt), p.dos) << Utf8(p.nt);
      EXPECT_EQ(Convert(kGuidToDos, p.guid), p.dos) << Utf8(p.guid);
    }
    for (const OneWay& k : OneWays()) EXPECT_EQ(Convert(k.conversion, k.in), k.out) << Utf8(k.in);
  }
};

TEST_F(PathConversionsTest, EveryFormFromTheTable) {
  ArriveAll();
  CheckEveryForm();
  EXPECT_EQ(CountLogged("GetNTPathFromDosPath not found -> fallback"), 0u);
  EXPECT_EQ(CountLogged("GetDosPathFromNTPath not found -> fallback"), 0u);
  // The table answers without the driver.
  EXPECT_TRUE(link_->DosNameCalls().empty());
}

// With an empty table every conversion asks the driver or the system, warns, and answers the
// same as the table would.
TEST_F(PathConversionsTest, EveryFormThroughTheFallbacks) {
  CheckEveryForm();
  EXPECT_GT(CountLogged("GetNTPathFromDosPath not found -> fallback"), 0u);
  EXPECT_GT(CountLogged("GetDosPathFromNTPath not found -> fallback"), 0u);
  EXPECT_GT(CountLogged("GetVGPathFromDosPath not found -> fallback"), 0u);
  EXPECT_GT(CountLogged("GetDosPathFromVGPath not found -> fallback"), 0u);
  EXPECT_FALSE(link_->DosNameCalls().empty());
}

// Where the table and the system part: a mount point without its backslash.
TEST_F(PathConversionsTest, AMountPointWithoutItsBackslash) {
  EXPECT_EQ(Convert(kDosToNt, u"C:\\Mounts\\Data"), u"\\Device\\HarddiskVolume3\\");
  EXPECT_EQ(Convert(kDosToGuid, u"C:\\Mounts\\Data"), G(3, u"\\"));
  ArriveAll();
  EXPECT_EQ(Convert(kDosToNt, u"C:\\Mounts\\Data"), u"\\Device\\HarddiskVolume3");
  EXPECT_EQ(Convert(kDosToGuid, u"C:\\Mounts\\Data"), G(3));
}

// Any DOS path the table knows becomes NT, by its longest mount point; the rest passes.
TEST_F(PathConversionsTest, NormalizeNeverFails) {
  struct Case {
    std::u16string in;
    std::u16string known;    // with the table filled
    std::u16string unknown;  // with an empty table
  };
  const Case cases[] = {
      {u"C:\\Mounts\\Data\\f", u"\\Device\\HarddiskVolume3\\f", u"C:\\Mounts\\Data\\f"},
      {u"C:\\Mounts\\DataX\\f", u"\\Device\\HarddiskVolume1\\Mounts\\DataX\\f", u"C:\\Mounts\\DataX\\f"},
      {u"c:\\mounts\\data\\inner", u"\\Device\\HarddiskVolume4", u"c:\\mounts\\data\\inner"},
      {u"\\\\?\\C:\\x", u"\\Device\\HarddiskVolume1\\x", u"C:\\x"},
      {u"C:", u"\\Device\\HarddiskVolume1", u"C:"},
      {u"C:x", u"C:x", u"C:x"},  // no component boundary after "C:"
      {u"Q:\\x", u"Q:\\x", u"Q:\\x"},
      {u"\\\\?\\UNC\\server\\share", u"UNC\\server\\share", u"UNC\\server\\share"},
      {u"\\Device\\HarddiskVolume1\\x", u"\\Device\\HarddiskVolume1\\x", u"\\Device\\HarddiskVolume1\\x"},
      {u"", u"", u""},
  };
  for (const Case& k : cases) EXPECT_EQ(Convert(kNormalize, k.in), k.unknown) << Utf8(k.in);
  ArriveAll();
  for (const Case& k : cases) EXPECT_EQ(Convert(kNormalize, k.in), k.known) << Utf8(k.in);
  Z::WString out(u"previous");
  EXPECT_EQ(designators_->NormalizeToNTPath(nullptr, out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST_F(PathConversionsTest, MalformedPathsAndWhatTheOutputKeeps) {
  ArriveAll();
  using Z::Paths::IVolumeDesignators;
  struct Case {
    Conversion conversion;
    std::u16string in;
    uint32_t status;
    bool emptied;
  };
  const std::u16string guid = G(1);
  const Case cases[] = {
      {kNtToDos, u"", 16, true},
      {kNtToDos, u"\\Device\\", 16, true},
      {kNtToDos, u"\\Devices\\x", 16, true},
      {kNtToDos, u"C:\\Windows", 16, true},
      {&IVolumeDesignators::GetDosPathFromNTPathFallback, u"\\Device\\", 16, false},
      {kDosToNt, u"C:", 16, true},
      {kDosToNt, u"C:x", 16, true},
      {kDosToNt, u"\\\\?\\C:", 16, true},
      {kDosToNt, u"1:\\x", 16, true},
      {kDosToNt, u"\\\\server\\share\\x", 16, true},
      {kDosToNt, u"\\??\\C:\\x", 16, true},  // only "\\?\" and "\\.\" are taken off
      {kDosToNt, u"\\Device\\HarddiskVolume1\\x", 16, true},
      {kDosToGuid, u"C:", 16, true},
      {&IVolumeDesignators::GetNTPathFromDosPathFallback, u"C:", 16, false},
      {&IVolumeDesignators::GetVGPathFromDosPathFallback, u"relative", 16, false},
      {kGuidToDos, guid.substr(0, 47), 16, true},
      {kGuidToDos, guid.substr(0, 47) + u")", 16, true},
      {kGuidToDos, u"\\\\x\\" + guid.substr(4), 16, true},
      {kGuidToDos, u"/" + guid.substr(1), 16, true},
      {kGuidToDos, u"\\??\\Drive" + guid.substr(9), 16, true},
      {&IVolumeDesignators::GetDosPathFromVGPathFallback, u"\\??\\Volume{", 16, false},
      // Unknown to the system.
      {&IVolumeDesignators::GetNTPathFromDosPathFallback, u"Q:\\x", 3, false},
      {&IVolumeDesignators::GetVGPathFromDosPathFallback, u"Q:\\x", 3, false},
      {kDosToNt, u"Q:\\x", 3, true},
      // Unknown to the driver: the filter library's error.
      {kNtToDos, u"\\Device\\HarddiskVolume99\\x", 23, true},
      {&IVolumeDesignators::GetDosPathFromVGPathFallback,
       u"\\??\\Volume{00000000-0000-0000-0000-000000000000}\\x", 23, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Convert(k.conversion, k.in, k.status), k.emptied ? u"" : u"previous") << Utf8(k.in);
  }
}

TEST_F(PathConversionsTest, DriverNamesThatDoNotFitAtFirst) {
  const std::u16string longName = u"C:\\" + std::u16string(700, u'm');
  link_->SetDosName(u"\\Device\\HarddiskVolume30", longName);
  EXPECT_EQ(Convert(&Z::Paths::IVolumeDesignators::GetDosPathFromNTPathFallback, u"\\Device\\HarddiskVolume30\\f"),
            longName + u"\\f");
  auto sizes = [this] {
    std::vector<uint32_t> out;
    for (const auto& call : link_->DosNameCalls()) out.push_back(call.capacity);
    return out;
  };
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{260, 512, 1024}));

  // Never enough: 7 after the largest buffer.
  link_->NeedCapacity(40000);
  const size_t before = link_->DosNameCalls().size();
  EXPECT_EQ(Convert(&Z::Paths::IVolumeDesignators::GetDosPathFromNTPathFallback, u"\\Device\\HarddiskVolume30\\f",
                    7),
            u"previous");
  std::vector<uint32_t> grown = sizes();
  grown.erase(grown.begin(), grown.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(grown, (std::vector<uint32_t>{260, 512, 1024, 2048, 4096, 8192, 16384, 32768}));
  link_->NeedCapacity(0);

  // An empty name is no answer; any other error is 23.
  link_->SetDosName(u"\\Device\\HarddiskVolume31", u"");
  Convert(&Z::Paths::IVolumeDesignators::GetDosPathFromNTPathFallback, u"\\Device\\HarddiskVolume31\\f", 3);
  link_->FailDosName(21);
  Convert(&Z::Paths::IVolumeDesignators::GetDosPathFromVGPathFallback, G(1, u"\\x"), 23);
}

// A mount point longer than the first buffer of the system call.
TEST_F(PathConversionsTest, LongMountPointsGrowTheSystemsBuffer) {
  TestSupport::TempFolder deep;
  const std::u16string folder = u"C:\\" + std::u16string(200, u'a') + u"\\" + std::u16string(150, u'b');
  VolumeConfig config;
  config.deviceName = u"\\Device\\HarddiskVolume40";
  config.mountFolders = {folder};
  config.hostFolder = deep.Path().string();
  ASSERT_EQ(Volumes::Instance().Add(config), 0u);
  EXPECT_EQ(Convert(kDosToNt, folder + u"\\file"), u"\\Device\\HarddiskVolume40\\file");
  Z::Paths::VolumeInfo record;
  EXPECT_EQ(designators_->GetVolumeInfoForPath((folder + u"\\file").c_str(), record), 3u);  // not reported
}

TEST_F(PathConversionsTest, RecordLookUps) {
  ArriveAll();
  using Z::Paths::IVolumeDesignators;
  Z::Paths::VolumeInfo record;
  auto scanOf = [&](uint32_t status) { return status == 0 ? record.scanId : -static_cast<int32_t>(status); };
  struct ByText {
    uint32_t (IVolumeDesignators::*lookUp)(const Z::WChar*, Z::Paths::VolumeInfo&);
    std::u16string in;
    int32_t scanId;  // or minus the status
  };
  const ByText byText[] = {
      {&IVolumeDesignators::GetVolumeInfoByNTPath, u"\\Device\\HarddiskVolume10\\x", 10},
      {&IVolumeDesignators::GetVolumeInfoByNTPath, u"\\device\\harddiskvolume1", 1},
      {&IVolumeDesignators::GetVolumeInfoByNTPath, u"\\Device\\HarddiskVolume1\\", 1},
      {&IVolumeDesignators::GetVolumeInfoByNTPath, u"\\Device\\HarddiskVolume1x\\a", -3},
      {&IVolumeDesignators::GetVolumeInfoByNTPath, u"\\Device\\HarddiskVolume2\\a", -3},
      {&IVolumeDesignators::GetVolumeInfoByVGName, UpperCase(G(3)), 3},
      {&IVolumeDesignators::GetVolumeInfoByVGName, G(3, u"\\"), -3},
      {&IVolumeDesignators::GetVolumeInfoByVGName, SystemGuidName(3), -3},
      {&IVolumeDesignators::GetVolumeInfoByMountPoint, u"C:", 1},
      {&IVolumeDesignators::GetVolumeInfoByMountPoint, u"C:\\", 1},
      {&IVolumeDesignators::GetVolumeInfoByMountPoint, u"C:\\Mounts\\Data\\", 3},
      {&IVolumeDesignators::GetVolumeInfoByMountPoint, u"c:", -3},
      {&IVolumeDesignators::GetVolumeInfoByMountPoint, u"C:\\\\", -3},
      {&IVolumeDesignators::GetVolumeInfoByMountPoint, u"", -16},
      {&IVolumeDesignators::GetVolumeInfoForPath, u"C:\\Mounts\\Data\\f", 3},
      {&IVolumeDesignators::GetVolumeInfoForPath, u"\\\\?\\C:\\Mounts\\Data\\Inner\\x", 4},
      {&IVolumeDesignators::GetVolumeInfoForPath, u"C:\\Mounts\\DataX", 1},
      {&IVolumeDesignators::GetVolumeInfoForPath, u"C:\\Mounts\\Stick\\x", 5},
      {&IVolumeDesignators::GetVolumeInfoForPath, u"Q:\\x", -3},
      {&IVolumeDesignators::GetVolumeInfoForPath, u"x", -16},
  };
  for (const ByText& k : byText) {
    record = Z::Paths::VolumeInfo();
    EXPECT_EQ(scanOf((designators_->*k.lookUp)(k.in.c_str(), record)), k.scanId) << Utf8(k.in);
  }
  // The letter's case matters.
  const std::pair<char16_t, int32_t> byLetter[] = {{u'C', 1}, {u'c', -3}, {u'F', 5}, {u'E', 10}, {u'Q', -3}};
  for (const auto& [letter, scanId] : byLetter) {
    EXPECT_EQ(scanOf(designators_->GetVolumeInfoByDriveLetter(letter, record)), scanId) << char(letter);
  }
  EXPECT_EQ(scanOf(designators_->GetVolumeInfoByScanID(4, record)), 4);
  EXPECT_EQ(scanOf(designators_->GetVolumeInfoByScanID(99, record)), -3);
  EXPECT_EQ(Std(record.ntName), u"\\Device\\HarddiskVolume4");  // a miss leaves the record alone

  struct Letter {
    std::u16string guid;
    uint32_t status;
    char16_t letter;
  };
  const Letter letters[] = {{UpperCase(G(1)), 0, u'C'},
                            {G(5), 0, u'F'},  // the first two-character mount point
                            {G(3), 3, u'-'},
                            {G(7), 3, u'-'},
                            {u"\\??\\Volume{00000000-0000-0000-0000-000000000000}", 3, u'-'}};
  for (const Letter& k : letters) {
    char16_t letter = u'-';
    EXPECT_EQ(designators_->GetDriveLetterFromVGName(k.guid.c_str(), letter), k.status) << Utf8(k.guid);
    EXPECT_EQ(letter, k.letter) << Utf8(k.guid);
  }
}

// A record the driver gave no GUID name has no GUID form: the system is asked.
TEST_F(PathConversionsTest, ARecordWithoutAGuidNameIsNoGuidAnswer) {
  ArriveAll();
  VolumeFacts share;
  share.scanId = 60;
  share.ntName = u"\\Device\\LanmanRedirector\\;Z:\\server\\share";
  share.dosName = u"Z:";
  share.journalId = 1;
  ASSERT_EQ(Arrive(designators_, share), 0u);
  EXPECT_EQ(Convert(kDosToNt, u"Z:\\dir\\f"), u"\\Device\\LanmanRedirector\\;Z:\\server\\share\\dir\\f");
  EXPECT_EQ(Convert(kDosToGuid, u"Z:\\dir\\f", 3), u"");
  EXPECT_EQ(CountLogged("GetVGPathFromDosPath not found -> fallback"), 1u);
}

}  // namespace
}  // namespace PathsTest
