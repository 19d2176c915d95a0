/*
 * Keeps two registry values mirrored in memory: a set of paths under an SRW lock and one time in
 * an atomic. The constructor fills both copies, after which lookups read memory and not the
 * registry. Add and Remove change the set first and then update the registry, holding the lock
 * through that call, while SetLastVacuum writes the registry first and the atomic after.
 */
#include "storage/RegHelper.h"

#include <vector>

#include "cx/Logger.h"
#include "platform/Registry.h"
#include "sdk/SRWLockGuard.h"

namespace Z::DBSQLite {
namespace {

constexpr const char* kTag = "RegHelper";
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kFirstReadBytes = 64;

// The value's text name for log lines.
const char* NameOf(const char16_t* value) {
  // Compares addresses rather than text, so callers pass the class's own constants; whatever is
  // not kCorruptValue is named zclv.
  return value == RegHelper::kCorruptValue ? "cdb" : "zclv";
}

}  // namespace

RegHelper& RegHelper::Instance() {
  static RegHelper instance;
  return instance;
}

RegHelper::RegHelper() {
  LoadCorruptList();
  LoadLastVacuum();
}

// Reads into a small buffer first and once more at the size the registry asks for. The walk
// stays inside what was read, whatever the terminators say.
void RegHelper::LoadCorruptList() {
  std::vector<char16_t> buffer(kFirstReadBytes / sizeof(char16_t));
  uint32_t size = kFirstReadBytes;
  uint32_t status = Platform::RegGetValueW(Platform::kHKeyLocalMachine, kKey, kCorruptValue,
                                           Platform::kRrfRtRegMultiSz, nullptr, buffer.data(), &size);
  // The short read has left the needed byte count in size. There is only one retry: if the value
  // grows again in between, the second read fails too and the set stays empty.
  if (status == kErrorMoreData) {
    // Rounds up to whole units, so 101 bytes get 51 units.
    buffer.assign((size + 1) / sizeof(char16_t), u'\0');
    status = Platform::RegGetValueW(Platform::kHKeyLocalMachine, kKey, kCorruptValue,
                                    Platform::kRrfRtRegMultiSz, nullptr, buffer.data(), &size);
  }
  if (status != 0) {
    CX_LOG(CX::Log::kDebug, kTag, "RegGetValueW value({1}) status({2})", NameOf(kCorruptValue), status);
    return;
  }
  const size_t units = size / sizeof(char16_t) < buffer.size() ? size / sizeof(char16_t) : buffer.size();
  SRWExclusiveGuard guard(lock_);
  size_t begin = 0;
  for (size_t at = 0; at < units; ++at) {
    if (buffer[at] != u'\0') continue;
    // An empty string ends the list: a, NUL, b, NUL, NUL yields a from 0 and b from 2, then stops
    // at 4, where at equals begin. A last path with no terminator in range is not added.
    if (at == begin) break;
    corrupt_.emplace(buffer.data() + begin, at - begin);
    begin = at + 1;
  }
}

void RegHelper::LoadLastVacuum() {
  int64_t time = 0;
  uint32_t size = sizeof(time);
  const uint32_t status = Platform::RegGetValueW(Platform::kHKeyLocalMachine, kKey, kLastVacuumValue,
                                                 Platform::kRrfRtRegQword, nullptr, &time, &size);
  if (status != 0) {
    CX_LOG(CX::Log::kDebug, kTag, "RegGetValueW value({1}) status({2})", NameOf(kLastVacuumValue), status);
    return;
  }
  lastVacuum_.store(time < 0 ? 0 : time, std::memory_order_relaxed);
}

bool RegHelper::IsCorrupt(const char16_t* path) {
  if (path == nullptr) return false;
  SRWSharedGuard guard(lock_);
  return corrupt_.find(CX::WString(path)) != corrupt_.end();
}

uint32_t RegHelper::Add(const char16_t* path) {
  if (path == nullptr) return 16;
  SRWExclusiveGuard guard(lock_);
  // The set changes before the write, so after a 23 a second Add of the same path returns 33 and
  // writes nothing; the path can reach the registry only with a later write of the whole set.
  if (!corrupt_.emplace(path).second) return 33;
  const uint32_t error = WriteList();
  if (error != 0) {
    CX_LOG(CX::Log::kError, kTag, "RegSetKeyValueW value({1}) error({2})", "cdb", error);
    return 23;
  }
  CX_LOG(CX::Log::kDebug, kTag, "Added corrupt DB name({1})", path);
  return 0;
}

uint32_t RegHelper::Remove(const char16_t* path) {
  if (path == nullptr) return 16;
  SRWExclusiveGuard guard(lock_);
  if (corrupt_.erase(CX::WString(path)) == 0) return 3;
  if (!corrupt_.empty()) {
    const uint32_t error = WriteList();
    if (error != 0) {
      CX_LOG(CX::Log::kError, kTag, "RegSetKeyValueW error({1})", error);
      return 23;
    }
  } else {
    // With the value gone, the next load fails its read and starts with an empty set.
    const uint32_t error = Platform::RegDeleteKeyValueW(Platform::kHKeyLocalMachine, kKey, kCorruptValue);
    if (error != 0) {
      CX_LOG(CX::Log::kError, kTag, "RegDeleteKeyValueW error({1})", error);
      return 23;
    }
  }
  CX_LOG(CX::Log::kDebug, kTag, "Removed corrupt DB name({1})", path);
  return 0;
}

uint32_t RegHelper::SetLastVacuum(int64_t time) {
  const uint32_t error = Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, kKey, kLastVacuumValue,
                                                   Platform::kRegQword, &time, sizeof(time));
  if (error != 0) {
    CX_LOG(CX::Log::kError, kTag, "RegSetKeyValueW value({1}) error({2})", NameOf(kLastVacuumValue), error);
    return error;
  }
  lastVacuum_.store(time, std::memory_order_relaxed);
  CX_LOG(CX::Log::kDebug, kTag, "RegSetKeyValueW value({1}) last({2})", NameOf(kLastVacuumValue), time);
  return 0;
}

// Each path with its terminator in set order, then one more terminator.
uint32_t RegHelper::WriteList() {
  CX::WString data;
  for (const CX::WString& path : corrupt_) {
    data += path;
    data.push_back(u'\0');
  }
  data.push_back(u'\0');
  // The size is in bytes and counts every terminator: paths a and bc make 2 + 3 + 1 = 6 units, so
  // 12 bytes.
  return Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, kKey, kCorruptValue, Platform::kRegMultiSz,
                                   data.data(), static_cast<uint32_t>(data.size() * sizeof(char16_t)));
}

}  // namespace Z::DBSQLite
