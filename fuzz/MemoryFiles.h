#pragma once
// SQLite's default file system for a fuzz target, kept in memory: database files are read and
// written without touching the disk, and never synced. Their names stay on disk, as empty
// files, because the kit finds and deletes store files through the platform layer: a file whose
// name the kit deleted opens again empty, as a new file would. A database's WAL and journal
// exist in memory only, since the kit reaches them through SQLite alone; they go with their
// database, when it is put anew or opens again after the kit deleted it.
//
//   MemoryFiles& files = MemoryFiles::Install();   // before the stores open
//   files.Put("/tmp/x/zpids.db", bytes, size);     // the next open of that name reads these
//   std::vector<uint8_t> now = files.Get("/tmp/x/zcache.db");
//   files.Get("/tmp/x/zcache.db", now);            // the same, into room kept from the last call
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace FuzzSupport {

class MemoryFiles {
 public:
  // Past this a file refuses to grow: a damaged database must not take the machine's memory.
  static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;

  // The one instance, registered as SQLite's default file system on the first call. That starts
  // SQLite, whose memory can then no longer be routed elsewhere.
  static MemoryFiles& Install() {
    static MemoryFiles* files = [] {
      auto* made = new MemoryFiles();  // lives as long as SQLite may call it
      if (sqlite3_vfs_register(&made->vfs_, 1) != SQLITE_OK) std::abort();
      return made;
    }();
    return *files;
  }

  // Makes the database hold these bytes, without a WAL or journal (and its name exist on disk).
  void Put(const std::string& path, const void* bytes, size_t size) {
    Touch(path);
    DropCompanions(path);
    Content& content = Named(path);
    std::lock_guard<std::mutex> lock(content.mutex);
    content.Reset();
    const auto* first = static_cast<const uint8_t*>(bytes);
    content.bytes.assign(first, first + size);
  }
  std::vector<uint8_t> Get(const std::string& path) {
    std::vector<uint8_t> bytes;
    Get(path, bytes);
    return bytes;
  }
  // Into a vector kept by the caller, so that its room serves the next call too.
  void Get(const std::string& path, std::vector<uint8_t>& into) {
    Content& content = Named(path);
    std::lock_guard<std::mutex> lock(content.mutex);
    into.assign(content.bytes.begin(), content.bytes.end());
  }

 private:
  static constexpr int kCompanionFlags = SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL;

  // A file's bytes and its WAL index. Contents are never freed but reused, with their
  // capacity, so that an input allocates nothing once the files have grown to their sizes: an
  // input that ends with more blocks than it began with costs a leak check.
  struct Content {
    void Reset() {
      bytes.clear();
      for (auto& region : shm) std::memset(region.data(), 0, region.size());
      shmMapped = 0;
    }
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> shm;
    size_t shmMapped = 0;
    bool companion = false;  // a WAL or journal: it exists while `present`, never on disk
    bool present = false;
  };
  struct File {
    sqlite3_file base;
    Content* content;
    bool temporary;  // given back to the spares at its close
  };

  MemoryFiles() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) std::abort();
    vfs_.iVersion = 2;
    vfs_.szOsFile = sizeof(File);
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "zsdk-memory";
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = &Delete;
    vfs_.xAccess = &Access;
    vfs_.xFullPathname = &FullPathname;
    vfs_.xRandomness = &Randomness;
    vfs_.xSleep = [](sqlite3_vfs*, int) { return 0; };
    vfs_.xCurrentTime = &CurrentTime;
    vfs_.xGetLastError = [](sqlite3_vfs*, int, char*) { return 0; };
    vfs_.xCurrentTimeInt64 = &CurrentTimeInt64;

    methods_.iVersion = 2;
    methods_.xClose = &Close;
    methods_.xRead = &Read;
    methods_.xWrite = &Write;
    methods_.xTruncate = &Truncate;
    methods_.xSync = [](sqlite3_file*, int) { return SQLITE_OK; };
    methods_.xFileSize = &FileSize;
    methods_.xLock = [](sqlite3_file*, int) { return SQLITE_OK; };
    methods_.xUnlock = [](sqlite3_file*, int) { return SQLITE_OK; };
    methods_.xCheckReservedLock = [](sqlite3_file*, int* out) {
      *out = 0;
      return SQLITE_OK;
    };
    methods_.xFileControl = [](sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; };
    methods_.xSectorSize = [](sqlite3_file*) { return 4096; };
    methods_.xDeviceCharacteristics = [](sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; };
    methods_.xShmMap = &ShmMap;
    methods_.xShmLock = [](sqlite3_file*, int, int, int) { return SQLITE_OK; };
    methods_.xShmBarrier = [](sqlite3_file*) {};
    methods_.xShmUnmap = &ShmUnmap;
  }

  static MemoryFiles& Of(sqlite3_vfs* vfs) { return *static_cast<MemoryFiles*>(vfs->pAppData); }
  static Content& Of(sqlite3_file* file) { return *reinterpret_cast<File*>(file)->content; }

  static bool Exists(const char* path) { return ::access(path, F_OK) == 0; }
  // A look costs less than an open and a close.
  static void Touch(const std::string& path) {
    if (Exists(path.c_str())) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
  }

  Content& Named(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Content>& slot = named_[path];
    if (!slot) slot = std::make_unique<Content>();
    return *slot;
  }
  // Null for a name never opened nor put.
  Content* Find(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = named_.find(path);
    return found == named_.end() ? nullptr : found->second.get();
  }
  void DropCompanions(const std::string& path) {
    for (const char* suffix : {"-wal", "-journal"}) {
      Content* content = Find(path + suffix);
      if (content == nullptr) continue;
      std::lock_guard<std::mutex> lock(content->mutex);
      content->Reset();
      content->present = false;
    }
  }
  Content* TakeSpare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.empty()) return new Content();
    Content* spare = spares_.back();
    spares_.pop_back();
    return spare;
  }
  void GiveBack(Content* spare) {
    spare->Reset();
    std::lock_guard<std::mutex> lock(mutex_);
    spares_.push_back(spare);
  }

  // A database name missing on disk is a new, empty file: the kit deleted the old one, and its
  // companions with it. Files without a name are SQLite's temporary ones.
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* out, int flags, int* outFlags) {
    MemoryFiles& self = Of(vfs);
    auto* file = reinterpret_cast<File*>(out);
    std::memset(file, 0, sizeof(File));
    if (name == nullptr) {
      file->content = self.TakeSpare();
      file->temporary = true;
    } else if ((flags & kCompanionFlags) != 0) {
      Content& content = self.Named(name);
      std::lock_guard<std::mutex> lock(content.mutex);
      if (!content.present && (flags & SQLITE_OPEN_CREATE) == 0) return SQLITE_CANTOPEN;
      if (!content.present) content.Reset();
      content.companion = true;
      content.present = true;
      file->content = &content;
    } else {
      const bool exists = Exists(name);
      if (!exists && (flags & SQLITE_OPEN_CREATE) == 0) return SQLITE_CANTOPEN;
      if (!exists) {
        Touch(name);
        self.DropCompanions(name);
      }
      file->content = &self.Named(name);
      if (!exists) {
        std::lock_guard<std::mutex> lock(file->content->mutex);
        file->content->Reset();
      }
    }
    file->base.pMethods = &self.methods_;
    if (outFlags != nullptr) *outFlags = flags;
    return SQLITE_OK;
  }
  static int Close(sqlite3_file* out) {
    auto* file = reinterpret_cast<File*>(out);
    if (file->temporary) Install().GiveBack(file->content);
    return SQLITE_OK;
  }
  static int Delete(sqlite3_vfs* vfs, const char* name, int) {
    Content& content = Of(vfs).Named(name);
    bool companion = false;
    {
      std::lock_guard<std::mutex> lock(content.mutex);
      content.Reset();
      content.present = false;
      companion = content.companion;
    }
    if (!companion) ::unlink(name);
    return SQLITE_OK;
  }
  static int Access(sqlite3_vfs* vfs, const char* name, int, int* out) {
    if (Content* content = Of(vfs).Find(name); content != nullptr) {
      std::lock_guard<std::mutex> lock(content->mutex);
      if (content->companion) {
        *out = content->present ? 1 : 0;
        return SQLITE_OK;
      }
    }
    *out = Exists(name) ? 1 : 0;
    return SQLITE_OK;
  }
  // The kit's names are absolute already; resolving them would cost a look per folder.
  static int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    if (name[0] != '/') return Of(vfs).real_->xFullPathname(Of(vfs).real_, name, size, out);
    const size_t length = std::strlen(name);
    if (length >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
  }
  static int Randomness(sqlite3_vfs* vfs, int size, char* out) {
    return Of(vfs).real_->xRandomness(Of(vfs).real_, size, out);
  }
  static int CurrentTime(sqlite3_vfs* vfs, double* out) { return Of(vfs).real_->xCurrentTime(Of(vfs).real_, out); }
  static int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return Of(vfs).real_->xCurrentTimeInt64(Of(vfs).real_, out);
  }

  static int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    Content& content = Of(file);
    std::lock_guard<std::mutex> lock(content.mutex);
    const uint64_t size = content.bytes.size();
    const uint64_t from = std::min<uint64_t>(static_cast<uint64_t>(offset), size);
    const uint64_t got = std::min<uint64_t>(size - from, static_cast<uint64_t>(amount));
    if (got != 0) std::memcpy(out, content.bytes.data() + from, got);
    if (got == static_cast<uint64_t>(amount)) return SQLITE_OK;
    std::memset(static_cast<uint8_t*>(out) + got, 0, static_cast<size_t>(amount) - got);
    return SQLITE_IOERR_SHORT_READ;
  }
  static int Write(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
    Content& content = Of(file);
    std::lock_guard<std::mutex> lock(content.mutex);
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount);
    if (end > kMaxBytes) return SQLITE_FULL;
    if (content.bytes.size() < end) content.bytes.resize(end);
    std::memcpy(content.bytes.data() + offset, bytes, static_cast<size_t>(amount));
    return SQLITE_OK;
  }
  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    Content& content = Of(file);
    std::lock_guard<std::mutex> lock(content.mutex);
    if (content.bytes.size() > static_cast<uint64_t>(size)) content.bytes.resize(static_cast<size_t>(size));
    return SQLITE_OK;
  }
  static int FileSize(sqlite3_file* file, sqlite3_int64* out) {
    Content& content = Of(file);
    std::lock_guard<std::mutex> lock(content.mutex);
    *out = static_cast<sqlite3_int64>(content.bytes.size());
    return SQLITE_OK;
  }
  static int ShmMap(sqlite3_file* file, int region, int regionSize, int extend, void volatile** out) {
    Content& content = Of(file);
    std::lock_guard<std::mutex> lock(content.mutex);
    const auto wanted = static_cast<size_t>(region) + 1;
    while (content.shmMapped < wanted && extend != 0) {
      if (content.shm.size() == content.shmMapped) content.shm.emplace_back(static_cast<size_t>(regionSize));
      ++content.shmMapped;
    }
    *out = content.shmMapped >= wanted ? content.shm[static_cast<size_t>(region)].data() : nullptr;
    return SQLITE_OK;
  }
  static int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    Content& content = Of(file);
    std::lock_guard<std::mutex> lock(content.mutex);
    if (deleteFlag != 0) {
      for (size_t i = 0; i < content.shmMapped; ++i) std::memset(content.shm[i].data(), 0, content.shm[i].size());
      content.shmMapped = 0;
    }
    return SQLITE_OK;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Content>> named_;
  std::vector<Content*> spares_;
};

}  // namespace FuzzSupport
