/*
 * Sets up a recorder with the objects it works beside, and uses it to fill a folder with a known
 * number of operations. The constructor wires up the SDK, the writer and the recorder through one
 * manager and starts the writer before the recorder; the destructor undoes this in the opposite
 * direction. The free function keeps such a recorder for the length of one call, so its data is
 * flushed by the time the caller gets the thread uid back.
 */
#pragma once
// The SQLite recorder as the benchmarks start it: beside a stand-in SDK whose data folder is
// `folder`, and the shared writer. Stopping flushes what it queued.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "diagnostics/TimeTravel.h"
#include "hub/DriverRecord.h"
#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/StandInSDK.h"

namespace BenchSupport {

class Recorder {
 public:
  explicit Recorder(const std::filesystem::path& folder)
      : manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)),
        recorder_(Z::Debug::TimeTravel::Make(nullptr)) {
    const std::string path = folder.string();
    sdk_->folder.assign(path.begin(), path.end());
    // Fixed ids of 48 and 32 characters, set before the recorder starts, keep the recorded data
    // alike from run to run.
    sdk_->sessionId = std::string(48, 'A');
    sdk_->machineId = std::string(32, 'B');
    writer_->Start();
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    manager_->AddObject(recorder_);
    ok_ = recorder_->Start() == 0;
  }
  ~Recorder() {
    // The recorder stops first, while the writer is still there to take what it queued.
    recorder_->Stop();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    recorder_->Release();
    writer_->Release();
    sdk_->Release();
  }
  // A copy would stop and release the same objects a second time.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool Ok() const { return ok_; }
  Z::Debug::TimeTravel& Get() { return *recorder_; }

 private:
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  Z::Debug::TimeTravel* recorder_;
  bool ok_ = false;
};

// Records `count` filter operations on this thread into a fresh `folder`, one microsecond
// apart (operation uids 1 up); the uid of the thread that recorded them.
inline std::string RecordFilterOperations(const std::filesystem::path& folder, int64_t count) {
  // Whatever the folder held is deleted, so pass one that belongs to the benchmark.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  Recorder recorder(folder);
  TestSupport::BuiltRecord record = TestSupport::RecordBuilder()
                                        .Class(1)
                                        .Id(3)
                                        .Pre()
                                        .Process(4242)
                                        .Actions(5)
                                        .VerdictPerAction()
                                        .ProcessPath(u"C:\\Program Files\\Vendor\\Product\\app.exe")
                                        .Value(TestSupport::TypedValue::WString(
                                            u"\\Device\\HarddiskVolume3\\Users\\me\\Documents\\report.docx"))
                                        .Build();
  for (int64_t i = 1; i <= count; ++i) {
    // One built record is reused, and just its operation uid is overwritten in place, so the loop
    // does not build a record for each operation.
    record.Put<uint64_t>(offsetof(Z::QB::DriverRecord, OperationUID), static_cast<uint64_t>(i));
    recorder.Get().RecordOperation(record.Record(), record.Size(), 7, true, true, false, 0, 0,
                                   static_cast<uint64_t>(i));
  }
  char text[Z::Debug::TimeTravel::kThreadUidLength + 1];
  // Made on the thread that recorded, as the uid belongs to the calling thread.
  Z::Debug::TimeTravel::MakeThreadUid(text);
  return std::string(text);
}

}  // namespace BenchSupport
