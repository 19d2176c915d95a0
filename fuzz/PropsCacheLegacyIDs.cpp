// A legacy zpids.db in the data folder is a file from outside: the property cache's start reads
// it as a settings store and imports its ids. Whatever the bytes, the start must succeed, the
// file must be gone afterwards, and the dictionary must stay one-to-one: every id it knows gives
// a name whose id is that id again. Any uint16 the file holds is an id, 0 too.
//
// The databases live in memory (fuzz/MemoryFiles.h), and every input starts from a copy of an
// empty zcache.db made once per process, so that an input costs the legacy file's import and
// not the making of two databases on disk. SQLite keeps its own allocator: the kit's database
// heap keeps freed blocks for reuse, so an input's allocations and frees would never match in
// number, and libFuzzer then looks for leaks after every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/MemoryFiles.h"
#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "storage/KVSQLite.h"
#include "storage/RegHelper.h"
#include "tests/support/StandInSDK.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

class Host {
 public:
  Host()
      : folder_(std::filesystem::temp_directory_path() /
                ("zsdk-fuzz-legacy-" + std::to_string(std::random_device{}()))),
        manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)) {
    std::filesystem::create_directories(folder_);
    const std::string text = folder_.string();
    sdk_->folder.assign(text.begin(), text.end());
    files_ = &FuzzSupport::MemoryFiles::Install();  // SQLite starts here, before the writer routes it
    Require(writer_->Start() == 0);
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    Z::PropsCache::KVSQLite* cache = StartCache();
    StopCache(cache);
    emptyCache_ = files_->Get(Path("zcache.db"));
  }

  ~Host() {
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

  // One start of a fresh cache over the legacy file.
  void Run(const uint8_t* data, size_t size) {
    files_->Put(Path("zcache.db"), emptyCache_.data(), emptyCache_.size());
    files_->Put(Path("zpids.db"), data, size);
    Z::PropsCache::KVSQLite* cache = StartCache();
    Require(!std::filesystem::exists(folder_ / "zpids.db"));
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
  std::vector<uint8_t> emptyCache_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  host.Run(data, size);
  return 0;
}
