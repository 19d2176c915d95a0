#pragma once
#include <cstring>

#include "sdk/IInterface.h"
#include "sdk/IObjectManager.h"
#include "storage/IDBHelperAsyncMgr.h"

namespace Z::DBSQLite {

// The plug-in that holds the one batched writer shared by every store of an SDK run.
class IDBAsyncMgr : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.DBSQLite.IDBAsyncMgr";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The shared writer, without a reference of its own: it lives as long as the plug-in, so a
  // store keeps its reference to this interface from its start to its stop.
  virtual IDBHelperAsyncMgr* GetHelperAsyncMgr() = 0;
};

// The shared writer's plug-in from an object manager, holding one reference, or null.
inline IDBAsyncMgr* GetDBAsyncMgr(IObjectManager* manager) { return GetInterface<IDBAsyncMgr>(manager); }

}  // namespace Z::DBSQLite
