#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The emulated volume namespace: which Windows volumes exist, which host folder holds each one's
// files, and each volume's change journal. Examined paths stay Windows texts everywhere in the
// kit; they reach host files only through Volumes::Resolve.
//
// A process starts with no volumes. Tests and the demo add them with Volumes::Add; a process that
// cannot reach the API (a host that only loads the library) may name them in the environment
// variable ZSDK_VOLUMES, read on first use: "C:=/srv/c;D:=/srv/d" gives volume C: backed by
// /srv/c as "\Device\HarddiskVolume3", D: as "\Device\HarddiskVolume4", each with a journal;
// an entry named by a folder ("C:\Mounts\Data=/srv/data") is a volume mounted in that folder.
//
// A volume is reached by its letter, its device name, its GUID name and every folder it is
// mounted in. Folder mounts are matched against the DOS form of a path, component by component
// and without case, the longest first, so a volume mounted inside another folder-mounted volume
// is named by its full folder ("C:\Mounts\Data\Inner").
namespace Platform::Emu {

// Change-journal reasons, as the kit filters them.
enum : uint32_t {
  kUsnReasonDataOverwrite = 0x00000001,
  kUsnReasonDataExtend = 0x00000002,
  kUsnReasonDataTruncation = 0x00000004,
  kUsnReasonFileCreate = 0x00000100,
  kUsnReasonFileDelete = 0x00000200,
  kUsnReasonRenameOldName = 0x00001000,
  kUsnReasonRenameNewName = 0x00002000,
  kUsnReasonBasicInfoChange = 0x00008000,
  kUsnReasonObjectIdChange = 0x00080000,
  kUsnReasonClose = 0x80000000,
};

// Windows drive types.
enum : uint32_t {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
  kDriveRamdisk = 6,
};

struct VolumeConfig {
  std::u16string deviceName;       // "\Device\HarddiskVolume3"
  char16_t driveLetter = 0;        // u'C', or 0 for a volume reached only by name or GUID
  // Folders where the volume is mounted as well ("C:\Mounts\Data": a letter, a colon, a
  // backslash and at least one component; a trailing backslash is dropped).
  std::vector<std::u16string> mountFolders;
  std::u16string guid;             // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; made up when empty
  std::u16string label;
  std::u16string fileSystem = u"NTFS";
  uint32_t serialNumber = 0;
  uint32_t maxComponentLength = 255;
  uint32_t fileSystemFlags = 0x03E706FF;  // what an NTFS volume reports
  uint32_t driveType = kDriveFixed;
  // When set, the volume's files open only for a thread that acts as this user (a SID text), as
  // a share would let in only its own users; platform/emu/Processes.h has the users.
  std::u16string allowedUser;
  std::string hostFolder;          // existing host directory holding the volume's files
  uint64_t journalId = 0;          // 0: the volume has no active change journal
  uint64_t firstUsn = 0;
  // Seen by the emulated driver: it reports the volume and answers its files' controls.
  bool filtered = true;
};

// One change-journal record; the layout the kit reads is built from it on demand.
struct JournalRecord {
  uint64_t usn = 0;
  uint64_t fileId = 0;
  uint64_t parentId = 0;
  int64_t timeStamp = 0;  // 100 ns units since 1601
  uint32_t reason = 0;
  uint32_t sourceInfo = 0;
  uint32_t attributes = 0;
  std::u16string fileName;
};

// The size of a record in the journal's byte layout (a multiple of eight).
uint32_t JournalRecordLength(const JournalRecord& record);
// Writes the record as a version-2 journal record; `out` holds JournalRecordLength bytes.
void WriteJournalRecord(const JournalRecord& record, uint8_t* out);

// What a change through the platform layer knows about the file it changed.
struct FileIdentity {
  uint64_t fileId = 0;
  uint64_t parentId = 0;
  uint32_t attributes = 0;
  std::u16string name;
};

class Volume;

// What the emulated driver hears of the namespace, each told after the change and outside the
// namespace's locks.
class VolumeListener {
 public:
  virtual ~VolumeListener() = default;
  virtual void Mounted(const std::shared_ptr<Volume>& volume) = 0;
  virtual void Removed(const std::shared_ptr<Volume>& volume) = 0;
  virtual void JournalRenewed(const Volume& volume) = 0;
  // A file was created that has an 8.3 name.
  virtual void ShortNameCreated(const Volume& volume, const std::string& hostPath, const std::u16string& shortName) = 0;
};

class Volume {
 public:
  Volume(VolumeConfig config, std::string hostFolder);
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const VolumeConfig& Config() const { return config_; }
  // The canonical backing folder (no trailing '/').
  const std::string& HostFolder() const { return host_; }
  // "\\?\Volume{...}\".
  std::u16string GuidName() const;
  // Every mount point with its trailing backslash: the letter's root first, then the folders.
  std::vector<std::u16string> MountPoints() const;

  struct JournalState {
    bool active = false;
    uint64_t journalId = 0;
    uint64_t firstUsn = 0;
    uint64_t nextUsn = 0;
    uint64_t lowestValidUsn = 0;
    uint64_t maxUsn = 0;
  };
  JournalState Journal() const;
  // Starts a new journal (records dropped); id 0 leaves the volume without one. The listener
  // hears of it.
  void ResetJournal(uint64_t journalId, uint64_t firstUsn);
  // Drops the records below `usn`, as when the journal wraps.
  void PurgeJournal(uint64_t usn);
  // Appends a record as it stands (usn assigned); 0 when the volume has no journal.
  uint64_t AppendRecord(JournalRecord record);
  std::vector<JournalRecord> Records() const;
  // Records from `start` on (0: from the first) that match the reasons, as many as `capacity`
  // bytes hold; `next` is the usn to continue from. 0, or a Windows error.
  uint32_t ReadRecords(uint64_t start, uint32_t reasonMask, bool onlyOnClose, size_t capacity,
                       std::vector<JournalRecord>& out, uint64_t& next) const;
  // The usn of the file's latest record, 0 when it has none.
  uint64_t LastUsnOf(uint64_t fileId) const;

  // Changes made through the platform layer. As on NTFS, a file's reasons accumulate until its
  // last handle closes, and a record is written whenever a new reason appears.
  void NoteChange(const FileIdentity& file, uint32_t reason);
  void NoteClose(uint64_t fileId);

 private:
  uint64_t AppendLocked(JournalRecord record);
  void StartJournal(uint64_t journalId, uint64_t firstUsn);

  const VolumeConfig config_;
  const std::string host_;
  mutable std::mutex mutex_;
  bool active_ = false;
  uint64_t journalId_ = 0;
  uint64_t firstUsn_ = 0;
  uint64_t nextUsn_ = 0;
  std::vector<JournalRecord> records_;
  std::unordered_map<uint64_t, std::pair<FileIdentity, uint32_t>> pending_;
};

// A Windows path after resolution.
struct ResolvedPath {
  uint32_t error = 0;                // Windows error when the path cannot be resolved
  std::shared_ptr<Volume> volume;    // null for a host path outside every volume
  bool device = false;               // names the volume itself ("\\.\C:", "\Device\HarddiskVolume3")
  bool root = false;                 // names the volume's root folder
  bool parentMissing = false;        // a folder on the way does not exist
  std::string host;                  // the host path (for a device, the backing folder)
};

class Volumes {
 public:
  static Volumes& Instance();

  // The volumes a ZSDK_VOLUMES text names, numbered from "\Device\HarddiskVolume3"; malformed
  // entries are skipped.
  static std::vector<VolumeConfig> FromSetting(std::string_view setting);

  // One listener at a time (null: none); it hears of mounts, removals, new journals and files
  // created with short names from then on.
  static void SetListener(VolumeListener* listener);

  // 0, 87 for an incomplete or malformed record, 3 when the host folder is not a directory,
  // 183 when the device name, letter, GUID or a mount folder is taken.
  uint32_t Add(VolumeConfig config);
  bool Remove(std::u16string_view deviceName);
  void Clear();

  std::vector<std::shared_ptr<Volume>> All() const;
  std::shared_ptr<Volume> ByLetter(char16_t letter) const;
  std::shared_ptr<Volume> ByDevice(std::u16string_view deviceName) const;
  // The GUID with its braces.
  std::shared_ptr<Volume> ByGuid(std::u16string_view guid) const;
  // The volume whose backing folder holds the host path (made absolute and canonical first);
  // `relative` receives the rest, '/'-separated, without a leading '/'.
  std::shared_ptr<Volume> ByHostPath(const std::string& hostPath, std::string* relative = nullptr) const;

  // Windows path (DOS, "\\?\", "\\.\", "\??\", "\Device\...", volume GUID) to a host path. Names
  // are matched without case; a missing last component keeps the given spelling.
  ResolvedPath Resolve(std::u16string_view windowsPath) const;
  // The mount point that holds a DOS path ("X:\...", also behind "\\?\" or "\\.\", which stay),
  // with its trailing backslash: the longest folder mount on the way, else the drive's root, as
  // the text spells it; "\\?\Volume{...}\" and "\\server\share\" for those forms. 0, or 123
  // for a path of no such form.
  uint32_t MountPointOf(std::u16string_view path, std::u16string& out) const;
  // Host path to "C:\dir\file" (or its first mount folder, or "\\?\Volume{...}\dir\file" without
  // either); false outside every volume.
  bool ToDosPath(const std::string& hostPath, std::u16string& out) const;
  // Host path to "\Device\HarddiskVolume3\dir\file".
  bool ToNtPath(const std::string& hostPath, std::u16string& out) const;

  // Per-file emulator data (absent by default), keyed by the host file.
  bool SetExtendedAttribute(const std::string& hostPath, const std::string& name,
                            std::vector<uint8_t> value);
  bool SetCachedSigningLevel(const std::string& hostPath, uint32_t flags, uint8_t level);
  // The 8.3 name a directory search reports for the file or folder ("PROGRA~1"); none by
  // default, and an empty name takes it away.
  bool SetShortName(const std::string& hostPath, std::u16string shortName);
  // The 8.3 name the file gets when the platform layer creates it at the host path, as NTFS
  // makes one at creation (the listener then hears of it); false when something is there now.
  bool SetShortNameOnCreate(const std::string& hostPath, std::u16string shortName);
  // The platform layer created a file or folder at the host path.
  void NoteCreated(const std::string& hostPath);
  void ClearFileData();
  bool ExtendedAttribute(uint64_t device, uint64_t inode, const std::string& name,
                         std::vector<uint8_t>& value) const;
  std::vector<std::string> ExtendedAttributeNames(uint64_t device, uint64_t inode) const;
  bool CachedSigningLevel(uint64_t device, uint64_t inode, uint32_t& flags, uint8_t& level) const;
  std::u16string ShortName(uint64_t device, uint64_t inode) const;

 private:
  Volumes();
  struct FileData {
    std::map<std::string, std::vector<uint8_t>> attributes;  // names upper-cased
    bool hasSigningLevel = false;
    uint32_t signingFlags = 0;
    uint8_t signingLevel = 0;
    std::u16string shortName;
  };
  FileData* FileDataOf(const std::string& hostPath);
  // Moves a volume and the components below it across the folder mounts they reach.
  void CrossMounts(std::shared_ptr<Volume>& volume, std::vector<std::u16string_view>& parts) const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Volume>> volumes_;
  std::map<std::pair<uint64_t, uint64_t>, FileData> files_;
  std::map<std::string, std::u16string> shortNamesOnCreate_;  // by canonical host path
};

// The current time as a Windows file time.
int64_t FileTimeNow();

}  // namespace Platform::Emu
