#pragma once
#include <cstdint>

#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "storage/IDBAsyncMgr.h"
#include "storage/SarnixDBHelperAsyncMgr.h"

namespace Z::DBSQLite {

// The plug-in that holds the batched writer shared by every store of an SDK run. First in the
// default list, it starts before and stops after every store. Its start also routes SQLite's
// memory to the database heap, which SQLite allows only before it is first used in the process.
class DBAsyncMgr final : public Object<DBAsyncMgr, IDBAsyncMgr, IPlugin> {
 public:
  static constexpr const char* kClassId = "Z.DBSQLite.DBAsyncMgr";

  DBAsyncMgr();
  ~DBAsyncMgr() override;

  IDBHelperAsyncMgr* GetHelperAsyncMgr() override { return &writer_; }

  // Routes SQLite's memory (a refusal is only a warning), then starts the writer (5000 items,
  // 500 ms); the writer's status.
  uint32_t Start() override;
  // The writer's status: 17 when it was not running.
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  // Stops the writer; 0.
  uint32_t Abort(uint32_t status, const char* failedName, uint32_t phase) override;

 private:
  SarnixDBHelperAsyncMgr writer_;
};

}  // namespace Z::DBSQLite
