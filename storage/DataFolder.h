#pragma once
#include <cstdint>

#include "cx/WideString.h"

namespace Z {
class IObjectManager;
}  // namespace Z

namespace Z::DBSQLite {

// The UTF-8 path of a store's file in the SDK's data folder, "<folder>/<name>", for the stores'
// starts. 0; 3 without "Z.SDK.ISDK" in the manager (logged under the caller's tag); the
// conversion's status when the folder does not convert.
uint32_t DataFolderFile(IObjectManager* owner, const char* name, const char* tag, String& out);

}  // namespace Z::DBSQLite
