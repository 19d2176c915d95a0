/*
 * Loads or makes the machine id, then derives the session id from it and the boot time. Start
 * opens the settings store through the shared writer, runs SetupMachineID and then SetupSession,
 * which needs the machine id's text and bytes already in place. Each id is kept both as bytes and
 * as hex text. A failure at any step closes the store through Stop, which the destructor and Abort
 * also use.
 */
#include "storage/ClientID.h"

#include <algorithm>
#include <cstring>

#include "cx/Logger.h"
#include "cx/WideToUtf8.h"
#include "cx/ZHexBinStr.h"
#include "platform/Uuid.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "storage/BootTime.h"
#include "storage/IDBAsyncMgr.h"
#include "storage/Settings.h"

namespace Z::Util {
namespace {

constexpr const char* kTag = ClientID::kClassId;
constexpr const char* kFileName = "zclient.db";
constexpr const char* kGroup = "general";
constexpr const char* kKey = "machine_id";
constexpr uint64_t kMillisecondsFrom1601To1970 = 11644473600000;

const SDK::ClassRegistration kRegistration{ClientID::kClassId, &ClientID::Factory};

// zclient.db in the SDK's data folder; empty when there is no SDK to ask.
Z::String DatabasePath(IObjectManager* owner) {
  Z::String path;
  SDK::ISDK* sdk = GetInterface<SDK::ISDK>(owner);
  if (sdk == nullptr) return path;
  const WChar* folder = sdk->GetDataFolder();
  if (folder != nullptr && Str::WideToUtf8(folder, path) == 0) {
    path += '/';
    path += kFileName;
  } else {
    // Start reads an empty path as no path, so nothing from a failed conversion may stay.
    path.clear();
  }
  sdk->Release();
  return path;
}

void AppendHex(const void* bytes, uint64_t size, Z::String& out) {
  Str::HexBinStr(Str::HexBinStr::kUpperCase).AppendEncoded(bytes, size, out);
}

}  // namespace

ClientID::ClientID() { CX_LOG(CX::Log::kDebug, kTag, "ClientID::ClientID"); }

ClientID::~ClientID() {
  Stop();
  CX_LOG(CX::Log::kDebug, kTag, "ClientID::~ClientID");
}

// A second start closes the store of the first before it opens its own.
uint32_t ClientID::Start() {
  Stop();
  settings_ = Settings::Settings::Create(nullptr);
  if (settings_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create client db");
    return 22;
  }
  const Z::String path = DatabasePath(GetOwner());
  DBSQLite::IDBAsyncMgr* writer = DBSQLite::GetDBAsyncMgr(GetOwner());
  uint32_t status = path.empty() ? 23 : settings_->OpenWithWriter(path.c_str(), writer, true);
  // The writer reference obtained above is given back whether or not the open succeeded.
  if (writer != nullptr) writer->Release();
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to open '{1}'", path.empty() ? kFileName : path.c_str());
    // Whatever the open answered becomes 23, while a status from SetupMachineID passes through
    // unchanged.
    status = 23;
  } else if (status = SetupMachineID(); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to setup machine id");
  } else if (status = SetupSession(); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to setup session");
  }
  if (status != 0) Stop();
  return status;
}

// A stored id of any length but 0 is taken as it is; only a missing one is made anew.
uint32_t ClientID::SetupMachineID() {
  const void* noDefault = "";
  Settings::ISettings::IBLOB* stored = settings_->Get(kGroup, -1, kKey, -1, noDefault, nullptr);
  if (stored != nullptr && stored->Size() != 0) {
    machineIdText_.clear();
    AppendHex(stored->Data(), stored->Size(), machineIdText_);
    // The text takes the stored id at its full length, but the array holds 16 bytes, so the
    // minimum keeps a longer id from writing past it. Both reads come before Release, as the bytes
    // belong to the blob.
    std::memcpy(machineId_, stored->Data(), std::min<uint64_t>(stored->Size(), kMachineIDSize));
    stored->Release();
    return 0;
  }
  if (stored != nullptr) stored->Release();

  Platform::GUID uuid{};
  if (Platform::UuidCreate(&uuid) != Platform::kRpcSOk) {
    CX_LOG(CX::Log::kError, kTag, "Failed to generate machine id!");
    return 23;
  }
  static_assert(sizeof(uuid) == kMachineIDSize, "a machine id is one UUID");
  std::memcpy(machineId_, &uuid, kMachineIDSize);
  machineIdText_.clear();
  AppendHex(machineId_, kMachineIDSize, machineIdText_);
  // The new id must reach the store for the start to succeed; otherwise the next run would make a
  // different one.
  return settings_->Set(kGroup, -1, kKey, -1, machineId_, kMachineIDSize);
}

// The System process was created when the machine booted; without it the boot time is 0.
uint32_t ClientID::SetupSession() {
  const uint64_t boot = SystemBootFileTime();
  // Turns 100-nanosecond units into milliseconds and moves the epoch: 133500000000000000 becomes
  // 13350000000000, then 1705526400000. An unknown boot time skips this, as the subtraction would
  // wrap around.
  bootTime_ = boot != 0 ? boot / 10000 - kMillisecondsFrom1601To1970 : 0;
  uint8_t bootBytes[8];
  // Lowest byte first, whatever the processor's order: 0x0102 is stored as 02 01 and six zeros.
  // The text and the binary id share these bytes.
  for (int i = 0; i < 8; ++i) bootBytes[i] = static_cast<uint8_t>(bootTime_ >> (8 * i));
  sessionIdText_ = machineIdText_;
  AppendHex(bootBytes, sizeof(bootBytes), sessionIdText_);
  std::memcpy(sessionId_, machineId_, kMachineIDSize);
  std::memcpy(sessionId_ + kMachineIDSize, bootBytes, sizeof(bootBytes));
  return 0;
}

uint32_t ClientID::Stop() {
  if (settings_ == nullptr) return 0;
  settings_->Close();
  settings_->Release();
  // A null pointer marks the store as closed, so a repeated Stop does nothing.
  settings_ = nullptr;
  return 0;
}

uint32_t ClientID::Abort(uint32_t, const char*, uint32_t) {
  Stop();
  return 0;
}

}  // namespace Z::Util
