/*
 * Registers the plug-in's factory under its class id and passes start, stop and abort on to the
 * one writer it embeds.
 */
#include "storage/DBAsyncMgr.h"

#include <sqlite3.h>

#include "cx/Logger.h"
#include "sdk/ClassRegistry.h"
#include "storage/DBMem.h"

namespace Z::DBSQLite {
namespace {

constexpr const char* kTag = DBAsyncMgr::kClassId;

const SDK::ClassRegistration kRegistration{DBAsyncMgr::kClassId, &DBAsyncMgr::Factory};

}  // namespace

DBAsyncMgr::DBAsyncMgr() { CX_LOG(CX::Log::kDebug, kTag, "DBAsyncMgr::DBAsyncMgr"); }

DBAsyncMgr::~DBAsyncMgr() { CX_LOG(CX::Log::kDebug, kTag, "DBAsyncMgr::~DBAsyncMgr"); }

uint32_t DBAsyncMgr::Start() {
  // SQLite answers SQLITE_MISUSE once it is initialized; the allocator already in force then
  // stays, and the writer starts regardless.
  const int result = sqlite3_config(SQLITE_CONFIG_MALLOC, MemMethods());
  if (result != SQLITE_OK) {
    CX_LOG(CX::Log::kWarning, kTag, "SQLITE_CONFIG_MALLOC error({1})", result);
  }
  return writer_.Start(SarnixDBHelperAsyncMgr::kDefaultMaxItems, SarnixDBHelperAsyncMgr::kDefaultIntervalMs);
}

uint32_t DBAsyncMgr::Stop() { return writer_.Stop(); }

uint32_t DBAsyncMgr::Abort(uint32_t, const char*, uint32_t) {
  // The writer's status is dropped, so aborting before a start still answers 0.
  Stop();
  return 0;
}

}  // namespace Z::DBSQLite
