/*
 * Keeps the emulated volumes and maps Windows path forms to host paths and back. A path is first
 * matched to a volume by drive letter, GUID or device name, then folded, carried across folder
 * mounts and finally looked up on the host without case. Each volume also holds a change journal
 * in memory, fed by NoteChange and NoteClose and read by USN. A separate table holds extended
 * attributes, signing levels and short names by host device and inode. The registry and each
 * journal have their own mutex, and the listener is called after these are released because it
 * calls back into both.
 */
#include "platform/emu/Volumes.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "platform/LastError.h"
#include "platform/emu/HostErrors.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/Text.h"

namespace Platform::Emu {
namespace {

constexpr uint32_t kRecordHeader = 60;  // bytes before the file name in a version-2 record

// Not owned. The release store in SetListener pairs with the acquire load below, so a thread that
// sees the pointer also sees what was written to the object before it was registered.
std::atomic<VolumeListener*> gListener{nullptr};

VolumeListener* Listener() { return gListener.load(std::memory_order_acquire); }

// Little-endian stores into a record.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A drive letter.
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "X:" at the start.
bool IsDrive(std::u16string_view p) { return p.size() >= 2 && IsLetter(p[0]) && p[1] == u':'; }

// "Volume{...}" at the start of the text: the GUID with its braces, else empty.
std::u16string_view VolumeGuidAt(std::u16string_view p) {
  if (!StartsWithNoCase(p, u"Volume{")) return {};
  const size_t close = p.find(u'}');
  if (close == std::u16string_view::npos) return {};
  // "Volume" takes 6 characters. For a full 38-character GUID the closing brace is at index 43,
  // and 43 - 5 gives those 38, both braces included. The digits are not checked here; a malformed
  // GUID just matches no volume.
  return p.substr(6, close - 5);
}

// A hexadecimal digit.
bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// A GUID with braces: {8-4-4-4-12}.
bool IsGuidText(std::u16string_view g) {
  // 32 digits, 4 dashes and 2 braces make 38.
  if (g.size() != 38 || g.front() != u'{' || g.back() != u'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Index 0 is the brace, so the first 8 digits fill 1 to 8 and the first dash stands at 9.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? g[i] != u'-' : !IsHex(g[i])) return false;
  }
  return true;
}

// A stable made-up GUID for a volume configured without one.
std::u16string GuidFor(std::u16string_view deviceName) {
  // Two running hashes give the 128 bits. Characters are upper-cased first, so device names that
  // differ only in case, which Add treats as equal, also give the same GUID.
  uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull;
  for (char16_t c : deviceName) {
    h1 = (h1 ^ UpCase(c)) * 1099511628211ull;
    h2 = (h2 ^ UpCase(c)) * 6364136223846793005ull + 1;
  }
  static const char kHex[] = "0123456789abcdef";
  std::u16string g = u"{";
  const uint64_t parts[2] = {h1, h2};
  for (int i = 0; i < 32; ++i) {
    // Counts digits, not characters written, which puts the dashes where IsGuidText expects them.
    if (i == 8 || i == 12 || i == 16 || i == 20) g.push_back(u'-');
    // Takes four bits at a time, lowest first: digits 0 to 15 come from h1 and 16 to 31 from h2.
    g.push_back(static_cast<char16_t>(kHex[(parts[i / 16] >> ((i % 16) * 4)) & 15]));
  }
  g.push_back(u'}');
  return g;
}

// Characters no Windows file name may hold.
bool IsInvalidNameChar(char16_t c) {
  // Backslash and slash are absent because callers test components, which were already split at
  // both.
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
         c == u'?' || c == u'*';
}

// The absolute, canonical form of a host path whose last components may not exist yet.
std::string Canonical(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    absolute = std::string(cwd) + "/" + path;
  }
  // realpath fails on a path that doesn't exist, so trailing components move to `missing` until
  // the rest resolves. With only /srv/vol present, /srv/vol/new/a.txt fails twice, then /srv/vol
  // resolves with its links followed and "new/a.txt" is put back.
  std::string missing;
  std::string probe = absolute;
  while (true) {
    char resolved[PATH_MAX];
    if (realpath(probe.c_str(), resolved)) {
      std::string out = resolved;
      // The root already ends in a slash; adding another would give "//name" and break the prefix
      // comparison in ByHostPath.
      if (!missing.empty()) out += (out == "/" ? "" : "/") + missing;
      return out;
    }
    const size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos || probe == "/") return absolute;
    const std::string tail = probe.substr(slash + 1);
    missing = missing.empty() ? tail : tail + "/" + missing;
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
}

// The entry of `folder` that matches `name` without case: the exact spelling first, else the
// smallest of the case-insensitive matches. Empty when there is none.
std::string FindEntry(const std::string& folder, std::u16string_view name) {
  const std::string exact = ToUtf8(name);
  struct stat st;
  // lstat rather than stat, so a link whose target is gone still counts as an entry.
  if (lstat((folder + "/" + exact).c_str(), &st) == 0) return exact;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  std::string best;
  std::u16string wide;
  while (dirent* entry = readdir(dir)) {
    // Host names that can't be converted from UTF-8 are passed over, as no Windows text could
    // match them.
    if (!FromUtf8(entry->d_name, wide) || !EqualNoCase(wide, name)) continue;
    // readdir gives no fixed order; taking the smallest makes the choice repeatable when "Readme"
    // and "README" both exist.
    if (best.empty() || entry->d_name < best) best = entry->d_name;
  }
  closedir(dir);
  return best;
}

// The components of a path text: empty ones skipped, "." dropped and ".." taking the one before
// it away, never climbing above the first.
std::vector<std::u16string_view> Components(std::u16string_view rest) {
  // The parts are views into the caller's text, which must outlive them.
  std::vector<std::u16string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == u'\\' || rest[i] == u'/')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != u'\\' && rest[j] != u'/') ++j;
    if (j > i) {
      const std::u16string_view part = rest.substr(i, j - i);
      if (part == u"..") {
        // At the top there is nothing to take away, so "a\..\..\b" gives just "b".
        if (!parts.empty()) parts.pop_back();
      } else if (part != u".") {
        parts.push_back(part);
      }
    }
    i = j;
  }
  return parts;
}

// A mount folder in its stored form: "X:\dir\dir", upper-case letter, no trailing backslash.
bool NormalizeMountFolder(std::u16string& folder) {
  // The length test leaves "X:\" whole; it then fails the next check, since a drive root is not a
  // mount folder.
  if (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  if (folder.size() < 4 || !IsDrive(folder) || folder[2] != u'\\') return false;
  for (const std::u16string_view part : Components(std::u16string_view(folder).substr(3))) {
    for (char16_t c : part) {
      if (IsInvalidNameChar(c)) return false;
    }
  }
  folder[0] = UpCase(folder[0]);
  // Rejects a folder such as "C:\." that folds away to the bare drive.
  return Components(std::u16string_view(folder).substr(3)).size() > 0;
}

// A mount folder's components, its "X:" first.
std::vector<std::u16string_view> FolderComponents(std::u16string_view folder) {
  // Expects the stored form, with the drive in the first two characters; the views point into
  // `folder`.
  std::vector<std::u16string_view> parts = Components(folder.substr(2));
  parts.insert(parts.begin(), folder.substr(0, 2));
  return parts;
}

// The longest mount folder of any volume that the DOS components begin with, compared one
// component at a time without case, and only among folders of more than `shortest` components.
// The number of components it spans (0 when none does) and the volume mounted there.
size_t LongestMount(const std::vector<std::shared_ptr<Volume>>& volumes,
                    const std::vector<std::u16string_view>& dos, size_t shortest,
                    std::shared_ptr<Volume>& mounted) {
  size_t best = 0;
  for (const auto& v : volumes) {
    for (const std::u16string& folder : v->Config().mountFolders) {
      const std::vector<std::u16string_view> parts = FolderComponents(folder);
      // The last test keeps dos[i] in range below. Of two folders with equal length the first
      // found stays. For C:\data\logs\x with mounts at C:\data and C:\data\logs, the second wins
      // with 3 components.
      if (parts.size() <= shortest || parts.size() <= best || parts.size() > dos.size()) continue;
      bool same = true;
      for (size_t i = 0; i < parts.size() && same; ++i) same = EqualNoCase(parts[i], dos[i]);
      if (!same) continue;
      best = parts.size();
      mounted = v;
    }
  }
  return best;
}

// "server\share\" from the text after a UNC prefix; false without both names.
bool ShareRoot(std::u16string_view p, std::u16string& out) {
  const size_t server = p.find(u'\\');
  // Refuses an empty server name and text that ends right after the server.
  if (server == 0 || server == std::u16string_view::npos || server + 1 >= p.size()) return false;
  const size_t share = p.find(u'\\', server + 1);
  if (share == server + 1) return false;
  // Without a further backslash `share` is npos and the whole text is taken: "srv\pub" and
  // "srv\pub\dir" both give "srv\pub\".
  out.assign(p.substr(0, share));
  out += u'\\';
  return true;
}

}  // namespace

int64_t FileTimeNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr int64_t kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
  // Counts 100-nanosecond units from 1601; the start of 1970 comes out as 116444736000000000.
  return (static_cast<int64_t>(ts.tv_sec) + kEpochDelta) * 10000000 + ts.tv_nsec / 100;
}

uint32_t JournalRecordLength(const JournalRecord& record) {
  const uint32_t raw = kRecordHeader + static_cast<uint32_t>(record.fileName.size() * 2);
  // Rounded up to a multiple of 8. "a.txt" has 60 + 10 = 70 bytes and takes 72. AppendLocked
  // advances the USN by this same length, so both stay in step.
  return (raw + 7) & ~7u;
}

// The caller provides at least JournalRecordLength bytes at `out`.
void WriteJournalRecord(const JournalRecord& record, uint8_t* out) {
  const uint32_t length = JournalRecordLength(record);
  // Clears the padding after the name too, so no stale bytes of the buffer go out with the record.
  std::memset(out, 0, length);
  Put32(out + 0, length);
  Put16(out + 4, 2);  // major version
  Put16(out + 6, 0);
  Put64(out + 8, record.fileId);
  Put64(out + 16, record.parentId);
  Put64(out + 24, record.usn);
  Put64(out + 32, static_cast<uint64_t>(record.timeStamp));
  Put32(out + 40, record.reason);
  Put32(out + 44, record.sourceInfo);
  Put32(out + 48, 0);  // security id
  Put32(out + 52, record.attributes);
  // The name length is in bytes and leaves out the padding: 10 for "a.txt".
  Put16(out + 56, static_cast<uint16_t>(record.fileName.size() * 2));
  Put16(out + 58, kRecordHeader);
  std::memcpy(out + kRecordHeader, record.fileName.data(), record.fileName.size() * 2);
}

// ---------------------------------------------------------------------------------------------
// Volume

Volume::Volume(VolumeConfig config, std::string hostFolder)
    : config_(std::move(config)), host_(std::move(hostFolder)) {
  // Calls StartJournal and not ResetJournal, so the listener hears nothing of a volume that is
  // still being built.
  StartJournal(config_.journalId, config_.firstUsn);
}

std::u16string Volume::GuidName() const { return u"\\\\?\\Volume" + config_.guid + u"\\"; }

std::vector<std::u16string> Volume::MountPoints() const {
  std::vector<std::u16string> points;
  if (config_.driveLetter != 0) points.push_back(std::u16string{config_.driveLetter, u':', u'\\'});
  for (const std::u16string& folder : config_.mountFolders) points.push_back(folder + u'\\');
  return points;
}

Volume::JournalState Volume::Journal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  JournalState s;
  s.active = active_;
  s.journalId = journalId_;
  // The oldest record still held, or the next USN when there is none. It can lie above
  // lowestValidUsn, which moves with a reset or a purge.
  s.firstUsn = records_.empty() ? nextUsn_ : records_.front().usn;
  s.nextUsn = nextUsn_;
  s.lowestValidUsn = firstUsn_;
  s.maxUsn = 0x7FFFFFFFFFFF0000ull;
  return s;
}

void Volume::ResetJournal(uint64_t journalId, uint64_t firstUsn) {
  StartJournal(journalId, firstUsn);
  // StartJournal has released the mutex by now; the listener may call Journal(), which locks it
  // again.
  if (VolumeListener* listener = Listener()) listener->JournalRenewed(*this);
}

void Volume::StartJournal(uint64_t journalId, uint64_t firstUsn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id of 0 means the volume has no journal, and later appends are dropped.
  active_ = journalId != 0;
  journalId_ = journalId;
  // Rounded up to a multiple of 8, so 100 becomes 104. As record lengths are multiples of 8 as
  // well, the USNs given out stay aligned.
  firstUsn_ = (firstUsn + 7) & ~7ull;
  nextUsn_ = firstUsn_;
  records_.clear();
  // Reasons gathered for the old journal must not turn up in a close record of the new one.
  pending_.clear();
}

void Volume::PurgeJournal(uint64_t usn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Records are appended with rising USNs, so the first one at or above the limit starts the part
  // to keep.
  const auto keep = std::find_if(records_.begin(), records_.end(),
                                 [usn](const JournalRecord& r) { return r.usn >= usn; });
  records_.erase(records_.begin(), keep);
  // The lower bound doesn't move back and doesn't pass the end: with first 1000 and next 5000, a
  // purge to 9000 empties the journal and gives 5000.
  firstUsn_ = std::min(std::max(firstUsn_, usn), nextUsn_);
}

// Expects mutex_ to be held. The caller's USN is replaced, but a time stamp is filled in just when
// it is 0.
uint64_t Volume::AppendLocked(JournalRecord record) {
  if (!active_) return 0;
  record.usn = nextUsn_;
  if (record.timeStamp == 0) record.timeStamp = FileTimeNow();
  // A USN works as a byte offset: a 72-byte record at 4096 puts the next one at 4168.
  nextUsn_ += JournalRecordLength(record);
  records_.push_back(std::move(record));
  return records_.back().usn;
}

uint64_t Volume::AppendRecord(JournalRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AppendLocked(std::move(record));
}

std::vector<JournalRecord> Volume::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

uint32_t Volume::ReadRecords(uint64_t start, uint32_t reasonMask, bool onlyOnClose,
                             size_t capacity, std::vector<JournalRecord>& out,
                             uint64_t& next) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out.clear();
  if (!active_) return kErrorJournalNotActive;
  // Zero stands for the oldest record held; any other start below the purge point names records
  // that are gone.
  if (start != 0 && start < firstUsn_) return kErrorJournalEntryDeleted;
  // Holds if the loop reaches the end. Records the filters left out then count as read.
  next = nextUsn_;
  size_t used = 0;
  for (const JournalRecord& r : records_) {
    if (r.usn < start) continue;
    if ((r.reason & reasonMask) == 0) continue;
    if (onlyOnClose && (r.reason & kUsnReasonClose) == 0) continue;
    // Capacity is measured in written bytes, not in records: 150 bytes hold two records of 72, and
    // the third ends the read.
    const uint32_t length = JournalRecordLength(r);
    if (used + length > capacity) {
      // Not even the first match fits. A success with no records would leave the caller asking
      // again from the same place.
      if (out.empty()) return kErrorInsufficientBuffer;
      // The record that didn't fit becomes the next start, so a following read picks it up.
      next = r.usn;
      break;
    }
    used += length;
    out.push_back(r);
  }
  return kErrorSuccess;
}

uint64_t Volume::LastUsnOf(uint64_t fileId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searched from the newest end, so the first hit is the file's latest record.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->fileId == fileId) return it->usn;
  }
  return 0;
}

void Volume::NoteChange(const FileIdentity& file, uint32_t reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  // Holds the file's latest identity and the reasons gathered since its last close.
  auto& slot = pending_[file.fileId];
  const uint32_t before = slot.second;
  slot.first = file;
  slot.second |= reason;
  JournalRecord record;
  record.fileId = file.fileId;
  record.parentId = file.parentId;
  record.attributes = file.attributes;
  record.fileName = file.name;
  // Writes a record just when a new reason bit appears. Reasons A, B and B again give two records,
  // A and A|B, so repeated writes to an open file don't flood the journal.
  if (slot.second != before) {
    record.reason = slot.second;
    // Passed as a copy because the deletion below uses the record again.
    AppendLocked(record);
  }
  // A deleted or renamed-away name is closed at once: later changes belong to another name.
  if (reason & (kUsnReasonFileDelete | kUsnReasonRenameOldName)) {
    // A deletion gets its close record here, and the later NoteClose then finds nothing pending.
    // An old name gets none; its gathered reasons are simply dropped.
    if (reason & kUsnReasonFileDelete) {
      record.reason = slot.second | kUsnReasonClose;
      AppendLocked(record);
    }
    // Ends the life of `slot`, which refers into the map, so it has to come last.
    pending_.erase(file.fileId);
  }
}

void Volume::NoteClose(uint64_t fileId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = pending_.find(fileId);
  // A file closed without changes leaves no trace in the journal.
  if (it == pending_.end()) return;
  JournalRecord record;
  record.fileId = fileId;
  record.parentId = it->second.first.parentId;
  record.attributes = it->second.first.attributes;
  record.fileName = it->second.first.name;
  // The close record repeats the reasons gathered while the file was open, so a reader that asks
  // for closes alone still learns what happened.
  record.reason = it->second.second | kUsnReasonClose;
  pending_.erase(it);
  AppendLocked(std::move(record));
}

// ---------------------------------------------------------------------------------------------
// Volumes

Volumes& Volumes::Instance() {
  static Volumes* volumes = Immortal(new Volumes());  // never destroyed: handles may outlive statics
  return *volumes;
}

// Reads entries such as "C:=/srv/c;C:\data=/srv/d". Entries that don't parse are skipped without
// using up a device number.
std::vector<VolumeConfig> Volumes::FromSetting(std::string_view text) {
  std::vector<VolumeConfig> configs;
  uint32_t number = 3;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t equals = entry.find('=');
    // Needs an equals sign with a host folder after it.
    if (equals == std::string_view::npos || equals + 1 >= entry.size()) continue;
    VolumeConfig config;
    std::u16string key;
    if (!FromUtf8(entry.substr(0, equals), key)) continue;
    // A key is either a bare "X:" or a mount folder; "C:\" is neither and is skipped.
    if (key.size() == 2 && IsDrive(key)) {
      config.driveLetter = key[0];
    } else if (NormalizeMountFolder(key)) {
      config.mountFolders.push_back(key);
    } else {
      continue;
    }
    // The increment happens here, so the serial number and journal id below use the following
    // number: HarddiskVolume3 goes with 4.
    const std::string device = "\\Device\\HarddiskVolume" + std::to_string(number++);
    FromUtf8(device, config.deviceName);
    config.hostFolder = std::string(entry.substr(equals + 1));
    config.serialNumber = 0x5A5D0000u + number;
    config.journalId = 0x01D9000000000000ull + number;
    configs.push_back(std::move(config));
  }
  return configs;
}

// Volumes named in the environment, for hosts that cannot call Add themselves.
Volumes::Volumes() {
  const char* setting = std::getenv("ZSDK_VOLUMES");
  if (!setting) return;
  // The result of Add is ignored, so an entry that it refuses, such as one with no host folder on
  // disk, leaves the others in place.
  for (VolumeConfig& config : FromSetting(setting)) Add(std::move(config));
}

uint32_t Volumes::Add(VolumeConfig config) {
  // "\Device\" has 8 characters; after it there must be exactly one component, because Resolve
  // cuts a device path at the next backslash.
  if (!StartsWithNoCase(config.deviceName, u"\\Device\\") || config.deviceName.size() <= 8 ||
      config.deviceName.find(u'\\', 8) != std::u16string::npos || config.hostFolder.empty())
    return kErrorInvalidParameter;
  if (config.driveLetter != 0) {
    if (!IsLetter(config.driveLetter)) return kErrorInvalidParameter;
    config.driveLetter = UpCase(config.driveLetter);
  }
  if (config.guid.empty()) config.guid = GuidFor(config.deviceName);
  if (!IsGuidText(config.guid)) return kErrorInvalidParameter;
  for (std::u16string& folder : config.mountFolders) {
    if (!NormalizeMountFolder(folder)) return kErrorInvalidParameter;
  }
  struct stat st;
  if (stat(config.hostFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
  // Done before locking, since it asks the file system. ByHostPath compares canonical paths, so
  // the stored root has to be canonical as well.
  std::string host = Canonical(config.hostFolder);
  std::unique_lock<std::mutex> lock(mutex_);
  for (const auto& v : volumes_) {
    const VolumeConfig& c = v->Config();
    // Device name, GUID, letter and mount folder each serve as a lookup key, so a clash in any one
    // refuses the whole volume. Check and insertion share one lock, so two equal additions can't
    // both pass.
    if (EqualNoCase(c.deviceName, config.deviceName) || EqualNoCase(c.guid, config.guid) ||
        (config.driveLetter != 0 && c.driveLetter == config.driveLetter))
      return kErrorAlreadyExists;
    for (const std::u16string& folder : config.mountFolders) {
      for (const std::u16string& taken : c.mountFolders) {
        if (EqualNoCase(folder, taken)) return kErrorAlreadyExists;
      }
    }
  }
  volumes_.push_back(std::make_shared<Volume>(std::move(config), std::move(host)));
  // An own reference, since another thread may remove the volume or grow the vector once the lock
  // is gone.
  const std::shared_ptr<Volume> added = volumes_.back();
  lock.unlock();
  if (VolumeListener* listener = Listener()) listener->Mounted(added);
  return kErrorSuccess;
}

void Volumes::SetListener(VolumeListener* listener) { gListener.store(listener, std::memory_order_release); }

bool Volumes::Remove(std::u16string_view deviceName) {
  std::shared_ptr<Volume> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](const auto& v) {
      return EqualNoCase(v->Config().deviceName, deviceName);
    });
    if (it == volumes_.end()) return false;
    // The volume leaves the registry but lives on while someone still holds a reference, the
    // listener call below included.
    removed = std::move(*it);
    volumes_.erase(it);
  }
  if (VolumeListener* listener = Listener()) listener->Removed(removed);
  return true;
}

void Volumes::Clear() {
  std::vector<std::shared_ptr<Volume>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the whole list in one step, so the listener runs unlocked and finds the registry
    // already empty.
    removed.swap(volumes_);
  }
  if (VolumeListener* listener = Listener()) {
    for (const auto& volume : removed) listener->Removed(volume);
  }
}

std::vector<std::shared_ptr<Volume>> Volumes::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return volumes_;
}

std::shared_ptr<Volume> Volumes::ByLetter(char16_t letter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& v : volumes_) {
    // Add stores letters in upper case, so just the argument needs folding. The test for 0 keeps
    // volumes without a letter from matching a letter of 0.
    if (v->Config().driveLetter != 0 && v->Config().driveLetter == UpCase(letter)) return v;
  }
  return nullptr;
}

std::shared_ptr<Volume> Volumes::ByDevice(std::u16string_view deviceName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& v : volumes_) {
    if (EqualNoCase(v->Config().deviceName, deviceName)) return v;
  }
  return nullptr;
}

std::shared_ptr<Volume> Volumes::ByGuid(std::u16string_view guid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& v : volumes_) {
    if (EqualNoCase(v->Config().guid, guid)) return v;
  }
  return nullptr;
}

std::shared_ptr<Volume> Volumes::ByHostPath(const std::string& hostPath,
                                            std::string* relative) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Spares the file-system calls of Canonical when there are no volumes.
    if (volumes_.empty()) return nullptr;
  }
  const std::string canonical = Canonical(hostPath);
  std::shared_ptr<Volume> best;
  for (const auto& v : All()) {
    const std::string& root = v->HostFolder();
    // The character after the root must be a slash: /srv/c holds /srv/c/x but not /srv/cd. The
    // root "/" is the exception, as it ends in that slash itself.
    const bool inside = canonical == root ||
                        (canonical.size() > root.size() && canonical.compare(0, root.size(), root) == 0 &&
                         (canonical[root.size()] == '/' || root == "/"));
    // When host folders nest, the deepest one owns the path.
    if (inside && (!best || root.size() > best->HostFolder().size())) best = v;
  }
  if (best && relative) {
    // The relative part has no leading slash: "a/b" for /srv/c/a/b under /srv/c, and empty for the
    // root itself.
    const std::string& root = best->HostFolder();
    *relative = canonical.size() > root.size() ? canonical.substr(root == "/" ? 1 : root.size() + 1) : "";
  }
  return best;
}

ResolvedPath Volumes::Resolve(std::u16string_view path) const {
  ResolvedPath out;
  std::u16string_view p = path;
  std::u16string_view rest;
  bool prefixed = false;  // a form that can name the volume device itself
  if (StartsWithNoCase(p, u"\\\\?\\GLOBALROOT\\") || StartsWithNoCase(p, u"\\\\.\\GLOBALROOT\\"))
    p = p.substr(14);
  // Declared out here because `p`, and later the path components, point into it until the function
  // ends.
  std::u16string global;
  if (StartsWithNoCase(p, u"\\GLOBAL??\\")) {
    global = u"\\??\\" + std::u16string(p.substr(10));
    p = global;
  }
  const bool win32Prefix = p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"\\\\.\\";
  const bool ntPrefix = p.substr(0, 4) == u"\\??\\";
  if (win32Prefix || ntPrefix) {
    prefixed = true;
    const std::u16string_view q = p.substr(4);
    const std::u16string_view guid = VolumeGuidAt(q);
    if (!guid.empty()) {
      out.volume = ByGuid(guid);
      rest = q.substr(6 + guid.size());
    } else if (IsDrive(q)) {
      out.volume = ByLetter(q[0]);
      rest = q.substr(2);
    } else if (StartsWithNoCase(q, u"UNC\\")) {
      out.error = kErrorBadNetpath;
      return out;
    } else {
      out.error = kErrorInvalidName;
      return out;
    }
  } else if (StartsWithNoCase(p, u"\\Device\\")) {
    prefixed = true;
    const size_t end = p.find(u'\\', 8);
    // With no further backslash `end` is npos, the whole text is the device name and the rest is
    // empty.
    out.volume = ByDevice(p.substr(0, end));
    rest = end == std::u16string_view::npos ? std::u16string_view() : p.substr(end);
  } else if (p.substr(0, 2) == u"\\\\") {
    out.error = kErrorBadNetpath;
    return out;
  } else if (IsDrive(p)) {
    out.volume = ByLetter(p[0]);
    rest = p.substr(2);
  } else {
    out.error = kErrorPathNotFound;
    return out;
  }
  if (!out.volume) {
    out.error = kErrorPathNotFound;
    return out;
  }
  // "\\?\C:" names the volume device, while "\\?\C:\" goes on and gives its root folder. A plain
  // "C:" is not prefixed and ends at the root as well.
  if (rest.empty() && prefixed) {
    out.device = true;
    out.host = out.volume->HostFolder();
    return out;
  }
  // Text glued to the volume name, as in "\\?\C:dir", is refused. Without a prefix "C:dir" passes
  // and is taken from the root of the volume.
  if (!rest.empty() && rest[0] != u'\\' && rest[0] != u'/' && prefixed) {
    out.error = kErrorInvalidName;
    return out;
  }

  // '.' and '..' fold away without ever leaving the volume's root; folder mounts are crossed
  // after that, as the text names them.
  std::vector<std::u16string_view> parts = Components(rest);
  // Names are checked before mounts are crossed, so components that a crossing takes away are
  // checked too.
  for (const std::u16string_view part : parts) {
    for (char16_t c : part) {
      if (IsInvalidNameChar(c)) {
        out.error = kErrorInvalidName;
        return out;
      }
    }
  }
  // May replace the volume and shorten the parts, so the length limit below is that of the volume
  // finally reached.
  CrossMounts(out.volume, parts);
  for (const std::u16string_view part : parts) {
    if (part.size() > out.volume->Config().maxComponentLength) {
      out.error = kErrorFilenameExcedRange;
      return out;
    }
  }

  std::string host = out.volume->HostFolder();
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string entry;
    // Once a folder is missing nothing can exist below it, so the remaining names are taken as
    // typed without a lookup.
    if (!out.parentMissing) entry = FindEntry(host, parts[k]);
    if (entry.empty()) {
      entry = ToUtf8(parts[k]);
      // A missing last component does not count, since it may be a file about to be created. For
      // "a\b\c" with no "a", the flag is set at the first step.
      if (k + 1 < parts.size()) out.parentMissing = true;
    }
    host += (host == "/" ? "" : "/") + entry;
  }
  out.root = parts.empty();
  out.host = std::move(host);
  return out;
}

void Volumes::CrossMounts(std::shared_ptr<Volume>& volume, std::vector<std::u16string_view>& parts) const {
  const std::vector<std::shared_ptr<Volume>> all = All();
  // Without folder mounts there is nothing to cross.
  if (std::none_of(all.begin(), all.end(), [](const auto& v) { return !v->Config().mountFolders.empty(); }))
    return;
  // Each crossing takes at least one component away, so a volume mounted inside itself ends too.
  while (true) {
    const VolumeConfig& c = volume->Config();
    std::vector<std::u16string_view> dos;
    const std::u16string letter{c.driveLetter, u':'};
    // Rebuilds the DOS path of the current volume, because mount folders are stored as DOS paths.
    // A volume with neither letter nor folder can't hold a mount.
    if (c.driveLetter != 0) {
      dos.push_back(letter);
    } else if (!c.mountFolders.empty()) {
      dos = FolderComponents(c.mountFolders.front());
    } else {
      return;
    }
    // Mounts of no more than this many components are the volume itself or lie above it, and must
    // not match again.
    const size_t root = dos.size();
    dos.insert(dos.end(), parts.begin(), parts.end());
    std::shared_ptr<Volume> mounted;
    const size_t spans = LongestMount(all, dos, root, mounted);
    if (spans == 0) return;
    // With a volume mounted at C:\data, the path C:\data\logs has root 1 and spans 2; one part
    // goes and "logs" remains on the new volume.
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(spans - root));
    volume = std::move(mounted);
  }
}

// Works mostly on the text and doesn't ask whether the volume exists: "X:\dir" gives "X:\" even
// when nothing has that letter.
uint32_t Volumes::MountPointOf(std::u16string_view path, std::u16string& out) const {
  std::u16string_view p = path;
  std::u16string prefix;
  if (p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"\\\\.\\") {
    prefix.assign(p.substr(0, 4));
    p = p.substr(4);
    const std::u16string_view guid = VolumeGuidAt(p);
    if (!guid.empty()) {
      out = prefix + std::u16string(p.substr(0, 6 + guid.size())) + u'\\';
      return kErrorSuccess;
    }
    std::u16string share;
    if (StartsWithNoCase(p, u"UNC\\")) {
      if (!ShareRoot(p.substr(4), share)) return kErrorInvalidName;
      // The four characters are "UNC\", so "\\?\UNC\srv\pub\dir" gives "\\?\UNC\srv\pub\".
      out = prefix + std::u16string(p.substr(0, 4)) + share;
      return kErrorSuccess;
    }
  } else if (p.substr(0, 2) == u"\\\\") {
    std::u16string share;
    if (!ShareRoot(p.substr(2), share)) return kErrorInvalidName;
    out = u"\\\\" + share;
    return kErrorSuccess;
  }
  if (!IsDrive(p)) return kErrorInvalidName;
  std::vector<std::u16string_view> dos = Components(p.substr(2));
  dos.insert(dos.begin(), p.substr(0, 2));
  std::shared_ptr<Volume> mounted;
  // The 1 leaves out the bare drive, so `spans` is 0 unless a mount folder matches.
  const size_t spans = LongestMount(All(), dos, 1, mounted);
  out = prefix;
  out += p.substr(0, 2);
  out += u'\\';
  // With a mount at C:\data, C:\data\logs gives "C:\data\". The names keep the spelling of the
  // caller's path.
  for (size_t i = 1; i < spans; ++i) {
    out += dos[i];
    out += u'\\';
  }
  return kErrorSuccess;
}

bool Volumes::ToDosPath(const std::string& hostPath, std::u16string& out) const {
  std::string relative;
  const auto volume = ByHostPath(hostPath, &relative);
  if (!volume) return false;
  std::u16string wide;
  if (!FromUtf8(relative, wide)) return false;
  std::replace(wide.begin(), wide.end(), u'/', u'\\');
  const std::vector<std::u16string> points = volume->MountPoints();
  // Either choice ends in a backslash, so the relative part is simply appended.
  out = points.empty() ? volume->GuidName() : points.front();
  out += wide;
  return true;
}

bool Volumes::ToNtPath(const std::string& hostPath, std::u16string& out) const {
  std::string relative;
  const auto volume = ByHostPath(hostPath, &relative);
  if (!volume) return false;
  std::u16string wide;
  if (!FromUtf8(relative, wide)) return false;
  std::replace(wide.begin(), wide.end(), u'/', u'\\');
  // For the volume's root the relative part is empty and the result ends in the backslash.
  out = volume->Config().deviceName + u"\\" + wide;
  return true;
}

// The emulator data of a host file (made when missing); null when the file is not there.
Volumes::FileData* Volumes::FileDataOf(const std::string& hostPath) {
  // Expects mutex_ to be held. The key is device and inode, so hard links to one file share its
  // data and a rename within the file system keeps it.
  struct stat st;
  if (stat(hostPath.c_str(), &st) != 0) return nullptr;
  return &files_[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}];
}

bool Volumes::SetExtendedAttribute(const std::string& hostPath, const std::string& name,
                                   std::vector<uint8_t> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileData* data = FileDataOf(hostPath);
  if (!data) return false;
  std::string key = name;
  // Stored in upper case, which makes the lookup in ExtendedAttribute ignore case. The cast is
  // needed because toupper is undefined for negative values.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  data->attributes[key] = std::move(value);
  return true;
}

bool Volumes::SetCachedSigningLevel(const std::string& hostPath, uint32_t flags, uint8_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileData* data = FileDataOf(hostPath);
  if (!data) return false;
  // Tells a level set to 0 apart from one that was not set.
  data->hasSigningLevel = true;
  data->signingFlags = flags;
  data->signingLevel = level;
  return true;
}

bool Volumes::SetShortName(const std::string& hostPath, std::u16string shortName) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileData* data = FileDataOf(hostPath);
  if (!data) return false;
  data->shortName = std::move(shortName);
  return true;
}

bool Volumes::SetShortNameOnCreate(const std::string& hostPath, std::u16string shortName) {
  struct stat st;
  // An existing file is refused; SetShortName serves those.
  if (lstat(hostPath.c_str(), &st) == 0) return false;
  // NoteCreated looks the name up in the same canonical form, so another spelling of the path
  // through a link still matches.
  const std::string canonical = Canonical(hostPath);
  std::lock_guard<std::mutex> lock(mutex_);
  shortNamesOnCreate_[canonical] = std::move(shortName);
  return true;
}

void Volumes::NoteCreated(const std::string& hostPath) {
  std::u16string shortName;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shortNamesOnCreate_.empty()) return;
    const auto it = shortNamesOnCreate_.find(Canonical(hostPath));
    if (it == shortNamesOnCreate_.end()) return;
    shortName = std::move(it->second);
    // The entry serves one creation and is used up even if the file has gone again or the short
    // name is empty.
    shortNamesOnCreate_.erase(it);
    FileData* data = FileDataOf(hostPath);
    if (data == nullptr || shortName.empty()) return;
    data->shortName = shortName;
  }
  // Outside the lock: ByHostPath takes the same mutex, and so does the listener through ToNtPath.
  const auto volume = ByHostPath(hostPath);
  VolumeListener* listener = Listener();
  if (volume && listener) listener->ShortNameCreated(*volume, hostPath, shortName);
}

void Volumes::ClearFileData() {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.clear();
  // Short names still waiting for a file to be created go as well.
  shortNamesOnCreate_.clear();
}

bool Volumes::ExtendedAttribute(uint64_t device, uint64_t inode, const std::string& name,
                                std::vector<uint8_t>& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto file = files_.find({device, inode});
  if (file == files_.end()) return false;
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto it = file->second.attributes.find(key);
  if (it == file->second.attributes.end()) return false;
  // Copied out under the lock, so a later change of the attribute doesn't touch the caller's
  // bytes.
  value = it->second;
  return true;
}

std::vector<std::string> Volumes::ExtendedAttributeNames(uint64_t device, uint64_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  const auto file = files_.find({device, inode});
  if (file == files_.end()) return names;
  // The names come out in upper case, as they were stored.
  for (const auto& [name, value] : file->second.attributes) names.push_back(name);
  return names;
}

bool Volumes::CachedSigningLevel(uint64_t device, uint64_t inode, uint32_t& flags,
                                 uint8_t& level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto file = files_.find({device, inode});
  // On failure `flags` and `level` keep what the caller had in them.
  if (file == files_.end() || !file->second.hasSigningLevel) return false;
  flags = file->second.signingFlags;
  level = file->second.signingLevel;
  return true;
}

std::u16string Volumes::ShortName(uint64_t device, uint64_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto file = files_.find({device, inode});
  // Empty both for a file without data here and for one whose data has no short name.
  return file == files_.end() ? std::u16string() : file->second.shortName;
}

}  // namespace Platform::Emu
