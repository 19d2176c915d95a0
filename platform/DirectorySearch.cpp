// FindFirstFileW, FindNextFileW and FindClose (platform/Files.h) over the host folders that the
// emulated volume namespace resolves paths to.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Native.h"
#include "platform/emu/FileObject.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/HostErrors.h"
#include "platform/emu/Text.h"
#include "platform/emu/Volumes.h"

namespace Platform {
namespace {

// The 134774 days between the FILETIME epoch and the Unix epoch, times 86400.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// The entries of one search, read when it began.
class SearchObject : public Emu::KernelObject {
 public:
  explicit SearchObject(std::vector<WIN32_FIND_DATAW> entries)
      : KernelObject(Emu::ObjectKind::Search), entries_(std::move(entries)) {}

  // False after the last entry.
  bool Next(WIN32_FIND_DATAW& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // next_ stays at the end once it gets there, so further calls keep answering false and leave
    // `out` untouched.
    if (next_ >= entries_.size()) return false;
    out = entries_[next_++];
    return true;
  }

 private:
  // Guards next_, as threads may share one search handle; entries_ is const after construction.
  std::mutex mutex_;
  const std::vector<WIN32_FIND_DATAW> entries_;
  size_t next_ = 0;
};

FILETIME FromTimespec(const timespec& time) {
  // Counts 100-nanosecond units since 1601: the Unix time 0 becomes 116444736000000000. Host times
  // before 1601 would be negative and turn into huge unsigned values, so they are held at 0.
  const int64_t units = (static_cast<int64_t>(time.tv_sec) + kSecondsFrom1601To1970) * 10000000 + time.tv_nsec / 100;
  return MakeFileTime(static_cast<uint64_t>(units < 0 ? 0 : units));
}

// Windows wildcards, without case: "*" any run of characters, "?" exactly one.
bool Matches(std::u16string_view name, std::u16string_view pattern) {
  // Greedy matching that remembers just the latest star: starP is its place in the pattern, starN
  // the place in the name where its run currently ends. Earlier stars need no second try, because
  // the latest one can absorb whatever they could have taken.
  size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || Emu::UpCase(pattern[p]) == Emu::UpCase(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      // On a mismatch the star takes one more character and the rest of the pattern starts over.
      // For "abab" against "*ab", the first "ab" leaves name over, so the run grows to "a", then
      // to "ab", and the second "ab" matches to the end.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // Pattern left over after its trailing stars means the name was too short: "a?" does not match
  // "a".
  return p == pattern.size();
}

bool HasWildcards(std::u16string_view text) { return text.find_first_of(u"*?") != std::u16string_view::npos; }

// The record of one host entry; false when it cannot be read (it vanished meanwhile).
bool Describe(const std::string& host, std::u16string_view name, WIN32_FIND_DATAW& out) {
  struct stat link;
  if (::lstat(host.c_str(), &link) != 0) return false;
  struct stat st = link;
  // A link is described by its target, so a link to a folder counts as a folder. When the target
  // cannot be reached, the link's own data stands in and the entry is still listed.
  if (S_ISLNK(link.st_mode) && ::stat(host.c_str(), &st) != 0) st = link;
  out = WIN32_FIND_DATAW{};
  out.dwFileAttributes = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
  if (!(st.st_mode & S_IWUSR)) out.dwFileAttributes |= kFileAttributeReadonly;
  if (S_ISLNK(link.st_mode)) out.dwFileAttributes |= kFileAttributeReparsePoint;
  out.ftCreationTime = FromTimespec(st.st_ctim);
  out.ftLastAccessTime = FromTimespec(st.st_atim);
  out.ftLastWriteTime = FromTimespec(st.st_mtim);
  const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  out.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  out.nFileSizeLow = static_cast<uint32_t>(size);
  // The record was zeroed above, so stopping at 259 units leaves the terminating NUL of the
  // 260-unit name field. The short name below is held to 13 of 14 for the same reason.
  const size_t nameLength = std::min<size_t>(name.size(), 259);
  std::memcpy(out.cFileName, name.data(), nameLength * sizeof(char16_t));
  const std::u16string shortName =
      Emu::Volumes::Instance().ShortName(static_cast<uint64_t>(link.st_dev), static_cast<uint64_t>(link.st_ino));
  const size_t shortLength = std::min<size_t>(shortName.size(), 13);
  std::memcpy(out.cAlternateFileName, shortName.data(), shortLength * sizeof(char16_t));
  return true;
}

// Every entry of the folder that the pattern matches; an error number when the folder cannot be
// read.
uint32_t ReadFolder(const std::string& folder, bool listDots, std::u16string_view pattern,
                    std::vector<WIN32_FIND_DATAW>& out) {
  DIR* directory = ::opendir(folder.c_str());
  // A missing folder and a path that names a file get the same answer; other failures go through
  // the general errno mapping.
  if (directory == nullptr) return errno == ENOTDIR || errno == ENOENT ? kErrorPathNotFound : Emu::WindowsErrorFromErrno(errno, folder);
  std::vector<std::pair<std::u16string, std::string>> names;
  // The dots are added by hand and the host's own are skipped below, so the caller decides whether
  // they appear. Each is paired with the host folder it stands for, from which Describe reads its
  // data. They still have to match the pattern.
  if (listDots) {
    names.emplace_back(u".", folder);
    names.emplace_back(u"..", Emu::ParentFolder(folder));
  }
  while (const dirent* entry = ::readdir(directory)) {
    const std::string hostName = entry->d_name;
    if (hostName == "." || hostName == "..") continue;
    std::u16string name;
    // A host name that does not convert to UTF-16 is left out, and the rest of the folder is still
    // listed.
    if (!Emu::FromUtf8(hostName, name)) continue;
    names.emplace_back(std::move(name), folder + (folder.back() == '/' ? "" : "/") + hostName);
  }
  ::closedir(directory);
  const bool wild = HasWildcards(pattern);
  // "*.*" stands for every name, even one without a dot: taken literally it would miss "README".
  const std::u16string_view every = pattern == u"*.*" ? std::u16string_view(u"*") : pattern;
  std::vector<std::pair<std::u16string, std::string>> matched;
  for (auto& entry : names) {
    // A pattern without wildcards is compared whole and without case. On a host that tells case
    // apart, "readme" can therefore yield both "README" and "ReadMe".
    if (wild ? Matches(entry.first, every) : Emu::EqualNoCase(entry.first, pattern)) matched.push_back(std::move(entry));
  }
  // NTFS gives names in the order of their upper-case forms; the dots come first there too.
  std::stable_sort(matched.begin(), matched.end(),
                   [](const auto& a, const auto& b) { return Emu::UpCased(a.first) < Emu::UpCased(b.first); });
  for (const auto& [name, host] : matched) {
    WIN32_FIND_DATAW record;
    // An entry that vanished since readdir is dropped without failing the search. Success can thus
    // come with an empty list, which callers must check for themselves.
    if (Describe(host, name, record)) out.push_back(record);
  }
  return kErrorSuccess;
}

// The folder's entries for a directory query (no dots: NTFS lists them, but the kit only asks
// for patterns that cannot match them).
uint32_t ReadQueryEntries(const std::string& folder, std::u16string_view pattern,
                          std::vector<Emu::DirectoryEntry>& out) {
  // Goes through the same records as FindFirstFileW, so both kinds of listing agree on matching,
  // order, attributes and sizes.
  std::vector<WIN32_FIND_DATAW> found;
  if (const uint32_t error = ReadFolder(folder, false, pattern, found); error != 0) return error;
  for (const WIN32_FIND_DATAW& record : found) {
    Emu::DirectoryEntry entry;
    entry.name.assign(record.cFileName);
    entry.attributes = record.dwFileAttributes;
    entry.creationTime = static_cast<int64_t>(FileTimeValue(record.ftCreationTime));
    entry.accessTime = static_cast<int64_t>(FileTimeValue(record.ftLastAccessTime));
    entry.writeTime = static_cast<int64_t>(FileTimeValue(record.ftLastWriteTime));
    // Joins the two halves of the size; the high one must be widened before the shift, or its bits
    // would be lost.
    entry.size = static_cast<int64_t>((uint64_t{record.nFileSizeHigh} << 32) | record.nFileSizeLow);
    struct stat st;
    const std::string host = folder + (folder.back() == '/' ? "" : "/") + Emu::ToUtf8(entry.name);
    // The find record has no file number, so the host path is built again and asked. lstat gives
    // the number of a link itself, though the other fields describe its target.
    if (::lstat(host.c_str(), &st) == 0) entry.fileId = static_cast<uint64_t>(st.st_ino);
    out.push_back(std::move(entry));
  }
  return kErrorSuccess;
}

// Writes one entry at `offset`; false when it does not fit.
bool PutEntry(const Emu::DirectoryEntry& entry, uint8_t* buffer, uint32_t length, uint32_t offset) {
  const size_t nameBytes = entry.name.size() * sizeof(char16_t);
  const size_t size = offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName) + nameBytes;
  // Testing the offset first keeps `length - offset` from wrapping around: the caller's rounded-up
  // offset may lie past the end of the buffer.
  if (offset > length || size > length - offset) return false;
  FILE_ID_FULL_DIR_INFORMATION record{};
  record.CreationTime = entry.creationTime;
  record.LastAccessTime = entry.accessTime;
  record.LastWriteTime = entry.writeTime;
  record.ChangeTime = entry.writeTime;
  record.EndOfFile = entry.size;
  // Rounds up to whole 4096-byte units: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
  record.AllocationSize = (entry.size + 4095) / 4096 * 4096;
  record.FileAttributes = entry.attributes;
  record.FileNameLength = static_cast<uint32_t>(nameBytes);
  record.FileId = static_cast<int64_t>(entry.fileId);
  // Copies just the part before the name, then the name itself without a NUL, its length being in
  // FileNameLength. The link to a next entry stays zero here, which marks the end of the chain
  // until NtQueryDirectoryFile fills it in.
  std::memcpy(buffer + offset, &record, offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName));
  std::memcpy(buffer + offset + offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName), entry.name.data(), nameBytes);
  return true;
}

// Keeps the status block and the returned status the same. The early returns for bad arguments or
// a bad handle do not come through here and leave the block as it was.
NTSTATUS QueryDone(IO_STATUS_BLOCK* ioStatus, NTSTATUS status, uintptr_t information) {
  ioStatus->Status = status;
  ioStatus->Information = information;
  return status;
}

bool IsBareDrive(std::u16string_view text) {
  // True for "C:" and also for "C:name", as just the first two characters are looked at.
  return text.size() >= 2 && text[1] == u':' && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

}  // namespace

// Splits the path at its last separator, reads and sorts all matches at once, and hands out the
// first. FindNextFileW continues from that list, so later changes in the folder do not show in a
// running search.
HANDLE FindFirstFileW(const char16_t* fileName, WIN32_FIND_DATAW* findData) {
  if (fileName == nullptr || findData == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  if (const uint32_t error = CallFaults::Check("FindFirstFileW")) {
    SetLastError(error);
    return kInvalidHandleValue;
  }
  const std::u16string_view path(fileName);
  const size_t cut = path.find_last_of(u"\\/");
  const std::u16string_view pattern = cut == std::u16string_view::npos ? path : path.substr(cut + 1);
  // The separator stays with the folder: "C:\Temp\*.txt" splits into "C:\Temp\" and "*.txt", and
  // "C:\*" asks for the root "C:\" instead of the bare drive "C:". A name without a separator is
  // sought in the current folder.
  std::u16string folder = cut == std::u16string_view::npos ? std::u16string(u".") : std::u16string(path.substr(0, cut + 1));
  // A path ending in a separator names nothing to find, and a drive without a separator is not
  // searched either; both answer as a file not found.
  if (pattern.empty() || (cut == std::u16string_view::npos && IsBareDrive(pattern))) {
    SetLastError(kErrorFileNotFound);
    return kInvalidHandleValue;
  }
  const Emu::ResolvedPath resolved = Emu::ResolveFilePath(folder.c_str());
  if (resolved.error != 0 || resolved.parentMissing) {
    SetLastError(resolved.error != 0 ? resolved.error : kErrorPathNotFound);
    return kInvalidHandleValue;
  }
  std::vector<WIN32_FIND_DATAW> entries;
  // The root of a volume has no "." and ".." entries.
  const bool listDots = !resolved.root && !resolved.device && resolved.host != "/";
  if (const uint32_t error = ReadFolder(resolved.host, listDots, pattern, entries); error != 0) {
    SetLastError(error);
    return kInvalidHandleValue;
  }
  // No match is an error of its own, and no handle is made, so there is nothing for the caller to
  // close.
  if (entries.empty()) {
    SetLastError(kErrorFileNotFound);
    return kInvalidHandleValue;
  }
  auto search = std::make_shared<SearchObject>(std::move(entries));
  // Cannot fail, as the list is not empty. It has to come before the insertion, which gives
  // `search` away.
  search->Next(*findData);
  SetLastError(kErrorSuccess);
  return Emu::HandleTable::Instance().Insert(std::move(search));
}

bool FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
  const auto search = Emu::HandleTable::Instance().LookupAs<SearchObject>(findFile, Emu::ObjectKind::Search);
  if (!search) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (findData == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // Running out also answers false; kErrorNoMoreFiles is how a caller tells the normal end from a
  // failure.
  if (!search->Next(*findData)) {
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  return true;
}

bool FindClose(HANDLE findFile) {
  // The kind is checked before the removal, so a file's handle passed here by mistake stays open.
  // If the handle goes away between the two calls, Remove reports it.
  if (!Emu::HandleTable::Instance().Lookup(findFile, Emu::ObjectKind::Search) ||
      !Emu::HandleTable::Instance().Remove(findFile)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

}  // namespace Platform

namespace Platform {

NTSTATUS NtQueryDirectoryFile(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext,
                              IO_STATUS_BLOCK* ioStatus, void* information, uint32_t length,
                              uint32_t informationClass, uint8_t returnSingleEntry,
                              UNICODE_STRING* fileName, uint8_t restartScan) {
  // The query finishes before it returns, so the means of announcing a later completion, an event
  // or an APC, are refused.
  if (ioStatus == nullptr || information == nullptr || event != nullptr || apcRoutine != nullptr ||
      apcContext != nullptr)
    return kStatusInvalidParameter;
  const auto file = Emu::HandleTable::Instance().LookupAs<Emu::FileObject>(handle, Emu::ObjectKind::File);
  if (!file) return kStatusInvalidHandle;
  if (informationClass != kFileIdFullDirectoryInformation) return QueryDone(ioStatus, kStatusInvalidInfoClass, 0);
  if (!file->directory) return QueryDone(ioStatus, kStatusInvalidParameter, 0);

  // The list and the position belong to the file object and are shared by the callers using it.
  // Held to the end, the lock keeps two calls from returning the same entry or replacing the list
  // while it is being copied.
  std::lock_guard<std::mutex> lock(file->queryMutex);
  // The list is read on the first call or on a restart; other calls go on from it and ignore
  // `fileName`.
  const bool first = !file->queryStarted || restartScan;
  if (first) {
    std::u16string pattern = u"*";
    // Length counts bytes, and the text need not end in a NUL.
    if (fileName != nullptr && fileName->Buffer != nullptr && fileName->Length > 0)
      pattern.assign(fileName->Buffer, fileName->Length / sizeof(char16_t));
    std::vector<Emu::DirectoryEntry> entries;
    // Whatever the host error was, the answer is that the path was not found. The earlier list and
    // position are kept, as they are replaced only after a successful read.
    if (const uint32_t error = ReadQueryEntries(file->host, pattern, entries); error != 0)
      return QueryDone(ioStatus, kStatusObjectPathNotFound, 0);
    file->queryEntries = std::move(entries);
    file->queryNext = 0;
    file->queryStarted = true;
    // An empty result is told apart once: this call answers kStatusNoSuchFile, and later ones
    // without a restart fall to kStatusNoMoreFiles below.
    if (file->queryEntries.empty()) return QueryDone(ioStatus, kStatusNoSuchFile, 0);
  }
  if (file->queryNext >= file->queryEntries.size()) return QueryDone(ioStatus, kStatusNoMoreFiles, 0);

  auto* buffer = static_cast<uint8_t*>(information);
  uint32_t offset = 0;
  uint32_t previous = 0;
  bool any = false;
  while (file->queryNext < file->queryEntries.size()) {
    // An entry that does not fit is not consumed, so the next call starts with it.
    if (!PutEntry(file->queryEntries[file->queryNext], buffer, length, offset)) break;
    if (any) {
      // The link is written into the entry before, and just when its successor is in the buffer.
      // The last entry thus keeps its zero and ends the chain.
      const uint32_t next = offset - previous;
      std::memcpy(buffer + previous, &next, sizeof next);
    }
    const Emu::DirectoryEntry& entry = file->queryEntries[file->queryNext++];
    previous = offset;
    any = true;
    const size_t size = offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName) + entry.name.size() * sizeof(char16_t);
    // Entries start at multiples of 8 from the buffer's start: one of 90 bytes at 0 puts the next
    // at (90 + 7) & ~7 = 96.
    offset = static_cast<uint32_t>((previous + size + 7) & ~size_t{7});
    if (returnSingleEntry) break;
  }
  // Not even one entry fitted. The position has not moved, so a call with a larger buffer gets the
  // same entry.
  if (!any) return QueryDone(ioStatus, kStatusBufferOverflow, 0);
  const size_t lastSize = offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName) +
                          file->queryEntries[file->queryNext - 1].name.size() * sizeof(char16_t);
  // Counts up to the end of the last name, without the padding that would have come before another
  // entry.
  return QueryDone(ioStatus, kStatusSuccess, previous + lastSize);
}

}  // namespace Platform
