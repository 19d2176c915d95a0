/*
 * Builds a store's file path from the folder the SDK interface reports, holding that interface
 * just long enough to convert the text.
 */
#include "storage/DataFolder.h"

#include "cx/Logger.h"
#include "cx/WideToUtf8.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"

namespace Z::DBSQLite {

uint32_t DataFolderFile(IObjectManager* owner, const char* name, const char* tag, String& out) {
  SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(owner);
  if (sdk == nullptr) {
    CX_LOG(CX::Log::kError, tag, "Failed to get interface '{1}'", SDK::ISDK::kInterfaceId);
    return 3;
  }
  const uint32_t converted = Str::WideToUtf8(sdk->GetDataFolder(), out);
  // Released before the status is checked, so a failed conversion leaks no reference.
  sdk->Release();
  if (converted != 0) return converted;
  out += '/';
  out += name;
  return 0;
}

}  // namespace Z::DBSQLite
