#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::DBSQLite {

// Names the file a store opens at its next start, in the SDK's data folder.
class IDBConfig : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.DBSQLite.IDBConfig";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // 0; an empty name means the store's own default.
  virtual uint32_t SetDBName(const char* fileName) = 0;
};

}  // namespace Z::DBSQLite
