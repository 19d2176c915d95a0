#pragma once
// The SQLite recorder as the SDK starts it: beside the SDK (a data folder and an identity) and
// the shared writer. ztt.db is held exclusively while the recorder runs, so a test stops the
// recorder (which flushes what it queued) before it looks into the file.
//
//   RecorderHost host;
//   ASSERT_EQ(host.Start(), 0u);
//   host.Recorder().RecordOperation(...);
//   host.Stop();
//   EXPECT_EQ(host.Peek().Integer("SELECT COUNT(*) FROM [filters];"), 1);
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "diagnostics/TimeTravel.h"
#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/StandInSDK.h"
#include "tests/support/TempFolder.h"

namespace ZTest {

inline constexpr const char* kMachineUid = "00112233445566778899AABBCCDDEEFF";
inline constexpr const char* kSessionUid = "00112233445566778899AABBCCDDEEFF0000000001D9F00D";
inline constexpr uint64_t kBootTime = 0x01D9F00D12345678;

// The recorder's MD5 text, from another implementation.
inline std::string UpperMd5(const void* bytes, size_t size) {
  unsigned char digest[16];
  unsigned int length = 0;
  EVP_Digest(bytes, size, digest, &length, EVP_md5(), nullptr);
  std::string text;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    text += pair;
  }
  return text;
}

class RecorderHost {
 public:
  RecorderHost()
      : manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)) {
    sdk_->folder = TestSupport::Wide(registry_.Folder().Path().string());
    sdk_->sessionId = kSessionUid;
    sdk_->machineId = kMachineUid;
    sdk_->bootTime = kBootTime;
    EXPECT_EQ(writer_->Start(), 0u);
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    Renew();
  }
  ~RecorderHost() {
    Drop();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    writer_->Release();
    sdk_->Release();
  }
  RecorderHost(const RecorderHost&) = delete;
  RecorderHost& operator=(const RecorderHost&) = delete;

  Z::Debug::TimeTravel& Recorder() { return *recorder_; }
  TestSupport::StandInSDK& SDK() { return *sdk_; }
  std::string FilePath() const { return (registry_.Folder().Path() / "ztt.db").string(); }

  uint32_t Start() { return recorder_->Start(); }
  uint32_t Stop() { return recorder_->Stop(); }
  // A new recorder object over the same file, as the next run of the SDK.
  void Renew() {
    Drop();
    recorder_ = Z::Debug::TimeTravel::Make(nullptr);
    manager_->AddObject(recorder_);
  }
  // A connection of the test's own; the recorder must be stopped.
  std::unique_ptr<Peek> Look() const { return std::make_unique<Peek>(FilePath()); }
  int64_t Count(const std::string& table) const {
    return Look()->Integer("SELECT COUNT(*) FROM [" + table + "];");
  }

 private:
  void Drop() {
    if (recorder_ == nullptr) return;
    recorder_->Stop();
    manager_->RemoveObject(recorder_->GetClassId());
    recorder_->Release();
    recorder_ = nullptr;
  }

  TempRegistry registry_;
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  Z::Debug::TimeTravel* recorder_ = nullptr;
};

}  // namespace ZTest
