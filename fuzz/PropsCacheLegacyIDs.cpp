// A legacy zpids.db in the data folder is a file from outside: the property cache's start reads
// it as a settings store and imports its ids. Whatever the bytes, the start must succeed, the
// file must be gone afterwards, and the dictionary must stay one-to-one: every id it knows gives
// a name whose id is that id again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "storage/KVSQLite.h"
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
    Require(writer_->Start() == 0);
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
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
    std::filesystem::remove(folder_ / "zcache.db");
    {
      std::ofstream out(folder_ / "zpids.db", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Z::PropsCache::KVSQLite* cache = Z::PropsCache::KVSQLite::Make(nullptr);
    manager_->AddObject(cache);
    Require(cache->Start() == 0);
    Require(!std::filesystem::exists(folder_ / "zpids.db"));
    uint64_t named = 0;
    for (uint32_t id = 1; id <= 0xFFFF; ++id) {
      const char* name = nullptr;
      if (cache->GetName(static_cast<uint16_t>(id), &name) != 0) continue;
      ++named;
      uint16_t again = 0;
      Require(cache->GetID(name, &again) == 0 && again == id);
    }
    Require(named == cache->DictionarySize());
    cache->Stop();
    manager_->RemoveObject(Z::PropsCache::KVSQLite::kClassId);
    cache->Release();
  }

 private:
  std::filesystem::path folder_;
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  host.Run(data, size);
  return 0;
}
