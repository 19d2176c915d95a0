/*
 * Keeps each hive as a sorted map of full key paths, cached in memory and backed by one file.
 * Reading calls take the mutex, let Refresh compare the file's generation with the cached one, and
 * then search the map. Changing calls pass a lambda to Modify, which locks, refreshes, runs the
 * lambda on a copy, and saves only if it reports a change. Save and Refresh meet in the file
 * format: Serialize writes it and Parse checks it. The private methods expect the mutex to be held
 * already and must not take it again.
 */
#include "platform/emu/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"
#include "platform/emu/HostErrors.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/Text.h"

namespace Platform::Emu {
namespace {

constexpr char kMagic[8] = {'Z', 'S', 'D', 'K', 'H', 'I', 'V', 'E'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderSize = 24;  // magic, version, reserved, generation

// A generation no other save is likely to have written, in this process or another.
uint64_t NewGeneration() {
  static std::atomic<uint64_t> counter{0};
  // Drawn once per process; the random draws and the process id keep two processes from walking
  // the same sequence.
  static const uint64_t seed = std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32) ^
                               (static_cast<uint64_t>(::getpid()) << 16);
  uint64_t g = seed + 0x9E3779B97F4A7C15ull * ++counter;
  g ^= g >> 31;
  // Zero is what a Stamp holds when there is no file or its header is cut short, so a saved
  // generation must differ from it.
  return g == 0 ? 1 : g;
}
const char* const kHiveNames[2] = {"HKLM", "HKCU"};

// The checksum that closes a hive file.
uint64_t Fnv1a(const uint8_t* data, size_t size) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

class Writer {
 public:
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void Text(std::u16string_view t) {
    U16(static_cast<uint16_t>(t.size()));
    Raw(t.data(), t.size() * 2);
  }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  std::vector<uint8_t> bytes;
};

// Every read is bounds-checked; a failed read poisons the reader.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Raw(void* out, size_t n) {
    // Comparing with the bytes left can't wrap, as pos_ never passes size_; pos_ + n could wrap
    // for a huge n.
    if (!ok_ || n > size_ - pos_) return ok_ = false;
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  // Gives 0 once the reader has failed, so callers may chain several reads and ask Ok() once,
  // before they use the results.
  uint16_t U16() {
    uint16_t v = 0;
    Raw(&v, 2);
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    Raw(&v, 4);
    return v;
  }
  std::u16string Text() {
    // The length is 16 bits wide, so a bad one costs at most 65535 characters of memory before Raw
    // refuses it.
    const uint16_t n = U16();
    std::u16string t(n, u'\0');
    if (n > 0) Raw(t.data(), n * 2u);
    return ok_ ? t : std::u16string();
  }
  bool Ok() const { return ok_; }
  size_t Remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The path of the parent key, "" below the root.
std::u16string ParentOf(std::u16string_view path) {
  // "A\B\C" gives "A\B", and "A" gives "", which ends the parent walk in Parse.
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash));
}

// The last name of a key path.
std::u16string LastComponent(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// Reads a file to its end.
bool ReadWhole(int fd, std::vector<uint8_t>& out) {
  out.clear();
  uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buffer, buffer + n);
  }
}

// Writes every byte, or fails with errno set.
bool WriteWhole(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, and the caller turns errno into its result.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes the folder and its parents.
bool MakeFolders(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // Another process may create the folder between the stat and this call, so EEXIST counts as
  // success.
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Holds the hive's lock file for one change, across every copy of the store.
class FileLock {
 public:
  // The lock sits on a file of its own because Save replaces the hive file by rename, and a lock
  // on the hive would stay with the replaced one. flock belongs to the open file, so two Registry
  // objects in one process exclude each other too.
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

Registry& Registry::Instance() {
  static Registry* registry = [] {
    const char* root = std::getenv("ZSDK_REGISTRY_ROOT");
    return Immortal(new Registry(root ? root : ""));
  }();  // never destroyed: key handles may outlive statics
  return *registry;
}

Registry::Registry(std::string root) : root_(std::move(root)) {}

void Registry::SetRoot(std::string root) {
  std::lock_guard<std::mutex> lock(mutex_);
  root_ = std::move(root);
  // Clearing loaded makes the next call read from the new root. Keys of a memory-only store are
  // lost here; hive files stay on disk.
  for (HiveState& h : hives_) h = HiveState();
}

std::string Registry::Root() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return root_;
}

// The hive's file.
std::string Registry::HivePath(Hive hive) const {
  return root_ + "/" + kHiveNames[static_cast<uint32_t>(hive)] + ".hive";
}

// The caller holds mutex_. Without a root the cache is the store itself, so it is set up once with
// just the root key and then left alone.
uint32_t Registry::Refresh(Hive hive) {
  HiveState& h = hives_[static_cast<uint32_t>(hive)];
  if (root_.empty()) {
    if (!h.loaded) {
      h.keys.clear();
      h.keys[u""] = Key{};
      h.loaded = true;
    }
    return kErrorSuccess;
  }
  const std::string path = HivePath(hive);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is an empty hive, not an error. Other failures return before the cache is
  // touched.
  if (fd < 0 && errno != ENOENT) return WindowsErrorFromErrno(errno, path);
  Stamp stamp;
  uint8_t header[kHeaderSize];
  if (fd >= 0) {
    stamp.present = true;
    // pread leaves the file position at 0, so ReadWhole below still starts at the first byte. The
    // generation follows magic, version and reserved word: 8 + 4 + 4 = 16.
    if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header))
      std::memcpy(&stamp.generation, header + 16, 8);
  }
  // Two absent files compare equal as well, so an unsaved hive isn't rebuilt on each call. A
  // damaged hive doesn't take this way out: it is read again every time and recovers once its file
  // is replaced.
  if (h.loaded && !h.damaged && h.stamp == stamp) {
    if (fd >= 0) ::close(fd);
    return kErrorSuccess;
  }
  Keys keys;
  bool damaged = false;
  if (fd >= 0) {
    std::vector<uint8_t> bytes;
    const bool read = ReadWhole(fd, bytes);
    // Saved before close, which may overwrite errno.
    const int readError = errno;
    ::close(fd);
    if (!read) return WindowsErrorFromErrno(readError, path);
    damaged = !Parse(bytes, keys);
  }
  if (!damaged && keys.empty()) keys[u""] = Key{};
  h.keys = damaged ? Keys() : std::move(keys);
  h.damaged = damaged;
  h.stamp = stamp;
  h.loaded = true;
  return damaged ? kErrorRegistryCorrupt : kErrorSuccess;
}

// Runs under the hive's lock file, which is why one fixed temporary name is enough.
uint32_t Registry::Save(Hive hive, const Keys& keys) {
  if (!MakeFolders(root_)) return WindowsErrorFromErrno(errno, root_);
  const std::string path = HivePath(hive);
  const std::string temp = path + ".tmp";
  const std::vector<uint8_t> bytes = Serialize(keys, NewGeneration());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return WindowsErrorFromErrno(errno, temp);
  // The data must reach the disk before the rename; otherwise a crash could leave the hive's name
  // on an incomplete file.
  const bool written = WriteWhole(fd, bytes) && ::fsync(fd) == 0;
  const int writeError = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return WindowsErrorFromErrno(writeError, temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temp.c_str());
    return WindowsErrorFromErrno(renameError, path);
  }
  // Flushes the folder entry so that the rename itself outlasts a crash. Failure is ignored, since
  // the new hive is already in place.
  const int folder = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return kErrorSuccess;
}

// The change gets the map and a dirty flag, and returns a Windows error number. With no root it
// works on the live map with no copy to fall back on, so it has to make its checks before it
// alters a key.
template <typename Change>
uint32_t Registry::Modify(Hive hive, Change change) {
  HiveState& h = hives_[static_cast<uint32_t>(hive)];
  if (root_.empty()) {
    Refresh(hive);
    bool dirty = false;
    return change(h.keys, dirty);
  }
  if (!MakeFolders(root_)) return WindowsErrorFromErrno(errno, root_);
  FileLock fileLock(root_ + "/" + kHiveNames[static_cast<uint32_t>(hive)] + ".lock");
  if (!fileLock.Held()) return WindowsErrorFromErrno(errno, root_);
  // Must come after the lock: a copy refreshed earlier could miss another store's save and then
  // overwrite it.
  if (const uint32_t error = Refresh(hive)) return error;
  Keys keys = h.keys;
  bool dirty = false;
  if (const uint32_t error = change(keys, dirty)) return error;
  // Creating a key that exists ends here, so the file keeps its generation and other copies need
  // not reload.
  if (!dirty) return kErrorSuccess;
  if (const uint32_t error = Save(hive, keys)) return error;
  h.keys = std::move(keys);
  h.loaded = false;  // the next call takes the new file's stamp
  return Refresh(hive);
}

// Walks the path from the top and adds each level that is absent. For "A\b" the first pass handles
// "A" and the second "A\b"; only the second can set created. An empty path runs no pass and
// succeeds.
uint32_t Registry::CreateKey(Hive hive, std::u16string_view path, bool* created) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (created) *created = false;
  return Modify(hive, [&](Keys& keys, bool& dirty) {
    std::u16string sofar;
    size_t start = 0;
    while (start < path.size()) {
      size_t end = path.find(u'\\', start);
      if (end == std::u16string_view::npos) end = path.size();
      // Holds the caller's spelling of the parents too, even if they were created in another case.
      // EnumKey reads just the last name of it, so each level still shows its own case.
      sofar = std::u16string(path.substr(0, end));
      const std::u16string folded = UpCased(sofar);
      if (keys.find(folded) == keys.end()) {
        keys[folded] = Key{sofar, {}};
        dirty = true;
        if (end == path.size() && created) *created = true;
      }
      start = end + 1;
    }
    return kErrorSuccess;
  });
}

uint32_t Registry::KeyExists(Hive hive, std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const uint32_t error = Refresh(hive)) return error;
  const Keys& keys = hives_[static_cast<uint32_t>(hive)].keys;
  return keys.count(UpCased(path)) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t Registry::DeleteKey(Hive hive, std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The root is refused before any file or lock is touched.
  if (path.empty()) return kErrorAccessDenied;
  return Modify(hive, [&](Keys& keys, bool& dirty) {
    const std::u16string folded = UpCased(path);
    const auto it = keys.find(folded);
    if (it == keys.end()) return kErrorFileNotFound;
    const auto next = std::next(it);
    const std::u16string prefix = folded + u"\\";
    if (next != keys.end() && next->first.compare(0, prefix.size(), prefix) == 0)
      return kErrorAccessDenied;
    keys.erase(it);
    dirty = true;
    return kErrorSuccess;
  });
}

uint32_t Registry::SetValue(Hive hive, std::u16string_view path, std::u16string_view name,
                            uint32_t type, const uint8_t* data, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Modify(hive, [&](Keys& keys, bool& dirty) {
    const auto it = keys.find(UpCased(path));
    if (it == keys.end()) return kErrorKeyDeleted;
    RegistryValue value{std::u16string(name), type, std::vector<uint8_t>(data, data + size)};
    dirty = true;
    // An existing value keeps its name and its place, which holds EnumValue's order steady:
    // setting "Path" and then "PATH" leaves one value called "Path" with the second data.
    for (RegistryValue& v : it->second.values) {
      if (EqualNoCase(v.name, name)) {
        v.type = type;
        v.data = std::move(value.data);
        return kErrorSuccess;
      }
    }
    it->second.values.push_back(std::move(value));
    return kErrorSuccess;
  });
}

uint32_t Registry::GetValue(Hive hive, std::u16string_view path, std::u16string_view name,
                            RegistryValue& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const uint32_t error = Refresh(hive)) return error;
  const Keys& keys = hives_[static_cast<uint32_t>(hive)].keys;
  const auto it = keys.find(UpCased(path));
  // A missing key and a missing value give different errors, here and in DeleteValue.
  if (it == keys.end()) return kErrorKeyDeleted;
  for (const RegistryValue& v : it->second.values) {
    if (EqualNoCase(v.name, name)) {
      out = v;
      return kErrorSuccess;
    }
  }
  return kErrorFileNotFound;
}

uint32_t Registry::DeleteValue(Hive hive, std::u16string_view path, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Modify(hive, [&](Keys& keys, bool& dirty) {
    const auto it = keys.find(UpCased(path));
    if (it == keys.end()) return kErrorKeyDeleted;
    auto& values = it->second.values;
    for (auto v = values.begin(); v != values.end(); ++v) {
      if (EqualNoCase(v->name, name)) {
        values.erase(v);
        dirty = true;
        return kErrorSuccess;
      }
    }
    return kErrorFileNotFound;
  });
}

// Counts from the start on every call, so an index refers to the keys as they are now; removing a
// subkey moves the later ones down by one.
uint32_t Registry::EnumKey(Hive hive, std::u16string_view path, uint32_t index, std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const uint32_t error = Refresh(hive)) return error;
  const Keys& keys = hives_[static_cast<uint32_t>(hive)].keys;
  const std::u16string folded = UpCased(path);
  if (!keys.count(folded)) return kErrorKeyDeleted;
  // The root's prefix is empty, so the scan then begins at the root's own entry, which the
  // rest.empty() test skips.
  const std::u16string prefix = folded.empty() ? folded : folded + u"\\";
  uint32_t seen = 0;
  for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    const std::u16string_view rest = std::u16string_view(it->first).substr(prefix.size());
    // Passes over deeper descendants. With "A", "A\B", "A\B\C" and "A\D", index 1 under "A" counts
    // B, skips B\C and returns D.
    if (rest.empty() || rest.find(u'\\') != std::u16string_view::npos) continue;
    if (seen++ == index) {
      name = LastComponent(it->second.path);
      return kErrorSuccess;
    }
  }
  return kErrorNoMoreItems;
}

uint32_t Registry::EnumValue(Hive hive, std::u16string_view path, uint32_t index, RegistryValue& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const uint32_t error = Refresh(hive)) return error;
  const Keys& keys = hives_[static_cast<uint32_t>(hive)].keys;
  const auto it = keys.find(UpCased(path));
  if (it == keys.end()) return kErrorKeyDeleted;
  if (index >= it->second.values.size()) return kErrorNoMoreItems;
  out = it->second.values[index];
  return kErrorSuccess;
}

// The order of fields has to match Parse, and the generation has to stay at offset 16, where
// Refresh reads it without parsing the rest.
std::vector<uint8_t> Registry::Serialize(const Keys& keys, uint64_t generation) {
  Writer w;
  w.Raw(kMagic, sizeof kMagic);
  w.U32(kFormatVersion);
  w.U32(0);
  w.U64(generation);
  w.U32(static_cast<uint32_t>(keys.size()));
  for (const auto& [folded, key] : keys) {
    w.Text(key.path);
    w.U32(static_cast<uint32_t>(key.values.size()));
    for (const RegistryValue& v : key.values) {
      w.Text(v.name);
      w.U32(v.type);
      w.U32(static_cast<uint32_t>(v.data.size()));
      w.Raw(v.data.data(), v.data.size());
    }
  }
  // The argument is computed before U64 appends, so the checksum doesn't cover itself.
  w.U64(Fnv1a(w.bytes.data(), w.bytes.size()));
  return std::move(w.bytes);
}

// On false, keys may hold part of the file; Refresh throws that away and caches an empty map
// marked damaged.
bool Registry::Parse(const std::vector<uint8_t>& bytes, Keys& keys) {
  keys.clear();
  // The smallest hive is 36 bytes: 24 of header, 4 of key count and 8 of checksum.
  if (bytes.size() < kHeaderSize + 4 + 8) return false;
  const size_t body = bytes.size() - 8;
  uint64_t checksum;
  std::memcpy(&checksum, bytes.data() + body, 8);
  if (checksum != Fnv1a(bytes.data(), body)) return false;
  Reader r(bytes.data(), body);
  char magic[8];
  if (!r.Raw(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) return false;
  if (r.U32() != kFormatVersion || r.U32() != 0) return false;
  uint8_t generation[8];
  // Read only to move past it; Refresh has its stamp from its own look at the header.
  r.Raw(generation, sizeof generation);
  const uint32_t keyCount = r.U32();
  // Nothing is reserved from keyCount, so an overlarge count just runs until a read fails.
  for (uint32_t k = 0; k < keyCount && r.Ok(); ++k) {
    Key key;
    key.path = r.Text();
    const uint32_t valueCount = r.U32();
    if (!r.Ok() || valueCount > r.Remaining() / 10) return false;  // a value takes 10 bytes at least
    for (uint32_t i = 0; i < valueCount && r.Ok(); ++i) {
      RegistryValue v;
      v.name = r.Text();
      v.type = r.U32();
      const uint32_t size = r.U32();
      // Checked before the resize, so a bad size can't ask for more memory than the file has
      // bytes.
      if (!r.Ok() || size > r.Remaining()) return false;
      v.data.resize(size);
      if (size > 0) r.Raw(v.data.data(), size);
      for (const RegistryValue& other : key.values) {
        if (EqualNoCase(other.name, v.name)) return false;
      }
      key.values.push_back(std::move(v));
    }
    if (!r.Ok()) return false;
    // std::move is only a cast here: the upper-cased path is made before emplace moves the key. A
    // second key that differs only in case fails the file.
    if (!keys.emplace(UpCased(key.path), std::move(key)).second) return false;
  }
  if (!r.Ok() || r.Remaining() != 0) return false;
  // Every key's parents exist, whatever wrote the file.
  std::vector<std::u16string> missing;
  for (const auto& [folded, key] : keys) {
    // A file holding only "A\B\C" gains "A\B" and "A", spelled as in the child's path.
    for (std::u16string p = ParentOf(key.path); !p.empty(); p = ParentOf(p)) {
      if (!keys.count(UpCased(p))) missing.push_back(p);
    }
  }
  // Two children may report the same parent; emplace keeps the first and ignores the rest. In the
  // same way the next line leaves a root read from the file, with its values, as it is.
  for (const std::u16string& p : missing) keys.emplace(UpCased(p), Key{p, {}});
  keys.emplace(u"", Key{});
  return true;
}

}  // namespace Platform::Emu
