// A legacy zpids.db in the data folder is a file from outside: the property cache's start reads
// it as a settings store and imports its ids. Whatever the file holds, the start must succeed,
// the file must be gone afterwards, and the dictionary must stay one-to-one: every id it knows
// gives a name whose id is that id again. Any uint16 the file holds is an id, 0 too.
//
// An input describes the file instead of being it: the rows of the store's tables, keys, types
// and values as it likes, then how the finished file is damaged. Mutating a whole database image
// mostly breaks its pages, and the import then finds no store at all; this way nearly every
// input reaches the entries, and a damaged page or a cut file is still one op away.
//
//   input := op*                                        each op's first byte is taken modulo 4
//   op    := 0 id:u8 key:blob                           a group
//          | 1 id:u8 group:u8 type:u8 aggregate:u8 key:blob
//                                                       an entry
//          | 2 table:u8 entry:u8 value                  a value of numvals, realvals, strvals or
//                                                       blobvals (table modulo 4)
//          | 3 offset:u24 bytes:blob                    an overwrite, at offset modulo the size;
//                                                       without bytes, the file cut there (offset
//                                                       modulo the size + 1)
//   value := 0 i64 | 1 f64 | 2 text:blob | 3 blob:blob  (tag modulo 4)
//   blob  := length:u8 bytes                            (cut short where the input ends)
//   numbers are little-endian; reads past the input's end give zeros
//
// Rows the store's constraints refuse are left out. The file is written by SQLite, on a copy of
// an empty store the kit's settings class made once per process, so that an input costs its
// rows and the import, not the making of a schema.
//
// The databases live in memory (fuzz/MemoryFiles.h), and every input starts from a copy of an
// empty zcache.db made once per process too. SQLite keeps its own allocator: the kit's database
// heap keeps freed blocks for reuse, so an input's allocations and frees would never match in
// number, and libFuzzer then looks for leaks after every input.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/MemoryFiles.h"
#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "storage/KVSQLite.h"
#include "storage/RegHelper.h"
#include "storage/Settings.h"
#include "tests/support/StandInSDK.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Reads an input front to back; past its end every read gives zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool AtEnd() const { return offset_ >= size_; }
  uint8_t U8() { return AtEnd() ? 0 : data_[offset_++]; }
  uint64_t Number(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{U8()} << (8 * i);
    return value;
  }
  // The next `wanted` bytes, or as many as there are.
  std::pair<const uint8_t*, size_t> Bytes(size_t wanted) {
    const size_t left = AtEnd() ? 0 : size_ - offset_;
    const size_t taken = wanted < left ? wanted : left;
    const uint8_t* first = data_ + offset_;
    offset_ += taken;
    return {first, taken};
  }
  // A length byte, then its bytes.
  std::pair<const uint8_t*, size_t> Blob() { return Bytes(U8()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// The legacy file an input describes, written on a connection kept open on a store made once.
// Every input starts from the store's bytes: the connection sees the file's change counter go
// back and drops its cached pages, so that the same input always makes the same file.
class LegacyFile {
 public:
  LegacyFile(FuzzSupport::MemoryFiles& files, std::string path, Z::DBSQLite::DBAsyncMgr* writer)
      : files_(files), path_(std::move(path)) {
    Z::Settings::Settings* store = Z::Settings::Settings::Create(nullptr);
    Require(store != nullptr && store->OpenWithWriter(path_.c_str(), writer, true) == 0);
    store->Close();
    store->Release();
    Require(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
    // Small pages keep the copies small; a journal in memory, not a WAL, leaves every commit in
    // the file's own bytes.
    Require(Exec("PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM; PRAGMA journal_mode=MEMORY;"));
    files_.Get(path_, empty_);
    Require(Prepare(kGroup, "INSERT INTO [groups] ([id], [key]) VALUES (?1, ?2);"));
    Require(Prepare(kEntry, "INSERT INTO [entries] ([id], [group_id], [type], [aggregate], [key]) "
                            "VALUES (?1, ?2, ?3, ?4, ?5);"));
    const char* const tables[] = {"numvals", "realvals", "strvals", "blobvals"};
    for (size_t i = 0; i < 4; ++i) {
      const std::string sql = std::string("INSERT INTO [") + tables[i] + "] ([entry_id], [value]) VALUES (?1, ?2);";
      Require(Prepare(kValues + i, sql.c_str()));
    }
  }
  ~LegacyFile() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  LegacyFile(const LegacyFile&) = delete;
  LegacyFile& operator=(const LegacyFile&) = delete;

  // The file's bytes for this input, in `image`.
  void Make(const uint8_t* data, size_t size, std::vector<uint8_t>& image) {
    files_.Put(path_, empty_.data(), empty_.size());
    damage_.clear();
    Require(Exec("BEGIN;"));
    Reader input(data, size);
    while (!input.AtEnd()) TakeOp(input);
    Require(Exec("COMMIT;"));
    files_.Get(path_, image);
    // A store the settings class wrote is in WAL mode.
    if (image.size() >= 20) image[18] = image[19] = 2;
    for (const Damage& damage : damage_) ApplyDamage(damage, image);
  }

 private:
  static constexpr size_t kGroup = 0;
  static constexpr size_t kEntry = 1;
  static constexpr size_t kValues = 2;

  // An overwrite, or a cut: one that asks for no bytes, so that cuts stay rare among random
  // ops, since a cut file is mostly no store at all.
  struct Damage {
    size_t offset;
    const uint8_t* bytes;
    size_t size;
    bool cut;
  };

  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool Prepare(size_t number, const char* sql) {
    return sqlite3_prepare_v2(db_, sql, -1, &statements_[number], nullptr) == SQLITE_OK;
  }

  void TakeOp(Reader& input) {
    switch (input.U8() % 4) {
      case 0: {
        sqlite3_stmt* row = statements_[kGroup];
        sqlite3_bind_int(row, 1, input.U8());
        BindBlob(row, 2, input.Blob());
        Run(row);
        return;
      }
      case 1: {
        sqlite3_stmt* row = statements_[kEntry];
        for (int column = 1; column <= 4; ++column) sqlite3_bind_int(row, column, input.U8());
        BindBlob(row, 5, input.Blob());
        Run(row);
        return;
      }
      case 2: {
        sqlite3_stmt* row = statements_[kValues + input.U8() % 4];
        sqlite3_bind_int(row, 1, input.U8());
        BindValue(row, 2, input);
        Run(row);
        return;
      }
      default: {
        const size_t offset = static_cast<size_t>(input.Number(3));
        if (input.AtEnd()) return;  // an op the input's end cut short damages nothing
        const size_t wanted = input.U8();
        const auto [bytes, length] = input.Bytes(wanted);
        damage_.push_back(Damage{offset, bytes, length, wanted == 0});
        return;
      }
    }
  }

  static void ApplyDamage(const Damage& damage, std::vector<uint8_t>& image) {
    if (damage.cut) {
      image.resize(damage.offset % (image.size() + 1));
      return;
    }
    if (image.empty()) return;
    for (size_t i = 0; i < damage.size; ++i) image[(damage.offset + i) % image.size()] = damage.bytes[i];
  }

  static void BindBlob(sqlite3_stmt* row, int column, std::pair<const uint8_t*, size_t> blob) {
    sqlite3_bind_blob(row, column, blob.first, static_cast<int>(blob.second), SQLITE_STATIC);
  }
  static void BindValue(sqlite3_stmt* row, int column, Reader& input) {
    switch (input.U8() % 4) {
      case 0:
        sqlite3_bind_int64(row, column, static_cast<sqlite3_int64>(input.Number(8)));
        return;
      case 1: {
        const uint64_t bits = input.Number(8);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        sqlite3_bind_double(row, column, value);
        return;
      }
      case 2: {
        const auto [text, length] = input.Blob();
        sqlite3_bind_text(row, column, reinterpret_cast<const char*>(text), static_cast<int>(length), SQLITE_STATIC);
        return;
      }
      default:
        BindBlob(row, column, input.Blob());
        return;
    }
  }
  // A refused row just stays out.
  static void Run(sqlite3_stmt* row) {
    sqlite3_step(row);
    sqlite3_reset(row);
    sqlite3_clear_bindings(row);
  }

  FuzzSupport::MemoryFiles& files_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[kValues + 4] = {};
  std::vector<uint8_t> empty_;
  std::vector<Damage> damage_;
};

class Host {
 public:
  Host()
      : folder_(std::filesystem::temp_directory_path() /
                ("zsdk-fuzz-legacy-" + std::to_string(std::random_device{}()))),
        manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)) {
    std::filesystem::create_directories(folder_ / "made");
    const std::string text = folder_.string();
    sdk_->folder.assign(text.begin(), text.end());
    files_ = &FuzzSupport::MemoryFiles::Install();  // SQLite starts here, before the writer routes it
    Require(writer_->Start() == 0);
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    Z::PropsCache::KVSQLite* cache = StartCache();
    StopCache(cache);
    emptyCache_ = files_->Get(Path(Z::PropsCache::KVSQLite::kFileName));
    legacy_ = std::make_unique<LegacyFile>(
        *files_, (folder_ / "made" / Z::PropsCache::KVSQLite::kLegacyFileName).string(), writer_);
  }

  ~Host() {
    legacy_.reset();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    writer_->Release();
    sdk_->Release();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // One start of a fresh cache over the legacy file the input describes.
  void Run(const uint8_t* data, size_t size) {
    legacy_->Make(data, size, image_);
    files_->Put(Path(Z::PropsCache::KVSQLite::kFileName), emptyCache_.data(), emptyCache_.size());
    files_->Put(Path(Z::PropsCache::KVSQLite::kLegacyFileName), image_.data(), image_.size());
    Z::PropsCache::KVSQLite* cache = StartCache();
    Require(!std::filesystem::exists(folder_ / Z::PropsCache::KVSQLite::kLegacyFileName));
    const std::vector<uint16_t> ids = cache->DictionaryIDs();
    for (const uint16_t id : ids) {
      const char* name = nullptr;
      Require(cache->GetName(id, &name) == 0);
      uint16_t again = 0;
      Require(cache->GetID(name, &again) == 0 && again == id);
    }
    Require(ids.size() == cache->DictionarySize());
    StopCache(cache);
    Unlist();
  }

 private:
  std::string Path(const char* name) const { return (folder_ / name).string(); }

  // A file the input left on the corrupt list would be deleted unread at the next input's
  // start: every input is a first start, as it is when it runs alone.
  void Unlist() {
    for (const char* name : {Z::PropsCache::KVSQLite::kLegacyFileName, Z::PropsCache::KVSQLite::kFileName}) {
      const std::u16string path = (folder_ / name).u16string();
      Z::DBSQLite::RegHelper::Instance().Remove(path.c_str());
    }
  }

  Z::PropsCache::KVSQLite* StartCache() {
    Z::PropsCache::KVSQLite* cache = Z::PropsCache::KVSQLite::Make(nullptr);
    manager_->AddObject(cache);
    Require(cache->Start() == 0);
    return cache;
  }
  void StopCache(Z::PropsCache::KVSQLite* cache) {
    cache->Stop();
    manager_->RemoveObject(Z::PropsCache::KVSQLite::kClassId);
    cache->Release();
  }

  std::filesystem::path folder_;
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  FuzzSupport::MemoryFiles* files_ = nullptr;
  std::unique_ptr<LegacyFile> legacy_;
  std::vector<uint8_t> emptyCache_;
  std::vector<uint8_t> image_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  host.Run(data, size);
  return 0;
}
