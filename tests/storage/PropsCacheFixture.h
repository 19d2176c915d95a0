#pragma once
// The property cache as the SDK starts it: beside the SDK (a data folder) and the shared writer,
// over an emulated NTFS volume K: with a change journal, whose GUID keys the files a test saves.
// The Windows build has no emulated volume: there the GUID names no volume of the system.
//
//   CacheHost host;
//   ASSERT_EQ(host.Start(), 0u);
//   FileProps file = host.File(7, "K:\\Windows\\notepad.exe");
//   file.Flagged("version.product_name", "Notepad");
//   host.Cache().Save(file.Object());
//   host.Flush();
//   host.Restart();                     // a new cache over the same file
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#  include "platform/emu/Volumes.h"
#endif
#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "storage/KVSQLite.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/StandInSDK.h"
#include "tests/support/TempFolder.h"
#include "values/PropsV1.h"

namespace ZTest {

// The emulated volume's GUID, as text and as the 16 bytes of "volume.guid".
inline constexpr char16_t kVolumeGuid[] = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
inline constexpr uint8_t kVolumeGuidBytes[16] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71,
                                                 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
inline constexpr uint64_t kJournalId = 0x1D0000C0FFEE;

// A property collection with a cache key, as the providers leave it.
class FileProps {
 public:
  FileProps(int64_t fileId, const std::string& path, int64_t usn, const uint8_t* guid = kVolumeGuidBytes,
            int64_t journalId = static_cast<int64_t>(kJournalId))
      : props_(Z::Props::PropsV1::Create()) {
    props_->SetUInt32("volume.filesystem", 2);
    props_->SetBlob("volume.guid", guid, 16);
    props_->SetInt64("volume.ntfs_journal_id", journalId);
    props_->SetString("file.path", path.c_str());
    props_->SetInt64("file.ntfs_id", fileId);
    props_->SetInt64("file.ntfs_usn", usn);
  }
  ~FileProps() { props_->Release(); }
  FileProps(const FileProps&) = delete;
  FileProps& operator=(const FileProps&) = delete;

  FileProps& Flagged(const char* name, const char* value) {
    props_->SetString(name, value);
    props_->SetFlag(name, 1);
    return *this;
  }
  FileProps& Flagged(const char* name, uint32_t value) {
    props_->SetUInt32(name, value);
    props_->SetFlag(name, 1);
    return *this;
  }
  Z::IObject* Object() { return props_; }
  Z::Props::PropsV1& Props() { return *props_; }
  std::string Text(const char* name) const {
    const Z::Props::View* value = props_->GetString(name, nullptr, nullptr);
    return value != nullptr ? std::string(value->Chars(), value->length) : "<none>";
  }

 private:
  Z::Props::PropsV1* props_;
};

class CacheHost {
 public:
  // `letter` 0 mounts the volume without a drive letter.
  explicit CacheHost(char16_t letter = u'K')
      : manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)) {
#if !defined(_WIN32)
    Platform::Emu::VolumeConfig volume;
    volume.deviceName = kDevice;
    volume.driveLetter = letter;
    volume.guid = kVolumeGuid;
    volume.hostFolder = volumeFolder_.Path().string();
    volume.journalId = kJournalId;
    volume.firstUsn = 0x1000;
    EXPECT_EQ(Platform::Emu::Volumes::Instance().Add(volume), 0u);
#else
    (void)letter;
#endif
    sdk_->folder = TestSupport::Wide(folder_.Path().string());
    EXPECT_EQ(writer_->Start(), 0u);
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    Renew();
  }
  ~CacheHost() {
    Drop();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    writer_->Release();
    sdk_->Release();
#if !defined(_WIN32)
    Platform::Emu::Volumes::Instance().Remove(kDevice);
#endif
  }
  CacheHost(const CacheHost&) = delete;
  CacheHost& operator=(const CacheHost&) = delete;

  Z::PropsCache::KVSQLite& Cache() { return *cache_; }
  Z::ObjectManager& Manager() { return *manager_; }
  std::string FilePath() const { return folder_ / "zcache.db"; }
  std::string LegacyPath() const { return folder_ / "zpids.db"; }
  Z::DBSQLite::IDBAsyncMgr& Writer() { return *writer_; }

  uint32_t Start() { return cache_->Start(); }
  // Writes what the cache queued.
  void Flush() { EXPECT_EQ(cache_->FlushAsyncOperations(), 0u); }
  // Stops the cache (its file closed, so a Peek may look) and makes a new, unstarted one.
  void Stop() {
    Drop();
    Renew();
  }
  uint32_t Restart() {
    Stop();
    return Start();
  }
  // Changes the file behind the cache's back: stops it, runs the SQL and starts a new cache.
  // SQLite's result.
  int Edit(const char* sql) {
    Stop();
    int result = SQLITE_ERROR;
    {
      Peek peek(FilePath());
      result = sqlite3_exec(peek.Handle(), sql, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(Start(), 0u);
    return result;
  }
#if !defined(_WIN32)
  std::shared_ptr<Platform::Emu::Volume> Volume() const {
    return Platform::Emu::Volumes::Instance().ByDevice(kDevice);
  }
  // Appends a journal record of a file; its USN.
  int64_t Change(uint64_t fileId, uint32_t reason) {
    Platform::Emu::JournalRecord record;
    record.fileId = fileId;
    record.reason = reason;
    return static_cast<int64_t>(Volume()->AppendRecord(record));
  }
#endif

 private:
  static constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume41";

  void Renew() {
    cache_ = Z::PropsCache::KVSQLite::Make(nullptr);
    manager_->AddObject(cache_);
  }
  void Drop() {
    if (cache_ == nullptr) return;
    cache_->Stop();
    manager_->RemoveObject(Z::PropsCache::KVSQLite::kClassId);
    cache_->Release();
    cache_ = nullptr;
  }

  TempRegistry registry_;
  TestSupport::TempFolder folder_;
  TestSupport::TempFolder volumeFolder_;
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  Z::PropsCache::KVSQLite* cache_ = nullptr;
};

// A started cache for a test, with the saves and loads most tests make.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host.Start(), 0u); }

  // Saves a file whose only flagged property is "version.product_name".
  void SaveFile(int64_t fileId, const std::string& path, int64_t usn, const char* product = "Notepad") {
    FileProps file(fileId, path, usn);
    file.Flagged("version.product_name", product);
    ASSERT_EQ(host.Cache().Save(file.Object()), 0u);
  }
  // The cached product name of a file as Load gives it, "<none>" when nothing was loaded.
  std::string LoadedProduct(int64_t fileId, int64_t usn, uint32_t* status = nullptr) {
    FileProps file(fileId, "K:\\any", usn);
    const uint32_t answer = host.Cache().Load(file.Object());
    if (status != nullptr) *status = answer;
    return file.Text("version.product_name");
  }

  CacheHost host;
};

}  // namespace ZTest
