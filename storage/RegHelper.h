#pragma once
// The store's registry values under HKLM\SOFTWARE\Quorvant\ZSDK: "cdb", the list of database
// files found corrupt (a listed file is deleted at its next open, so the store starts afresh
// even after a crash or a restart), and "zclv", the time of the catalog database's last vacuum.
#include <atomic>
#include <cstdint>
#include <set>

#include "cx/String.h"
#include "platform/Synchronization.h"

namespace Z::DBSQLite {

class RegHelper {
 public:
  static constexpr const char16_t* kKey = u"SOFTWARE\\Quorvant\\ZSDK";
  static constexpr const char16_t* kCorruptValue = u"cdb";
  static constexpr const char16_t* kLastVacuumValue = u"zclv";

  // The process's instance, loaded from the registry on first use.
  static RegHelper& Instance();

  // Loads both values; a value that cannot be read leaves an empty list or a zero time (and a
  // debug line). Instance() is the one the kit uses; tests make their own.
  RegHelper();
  RegHelper(const RegHelper&) = delete;
  RegHelper& operator=(const RegHelper&) = delete;

  // Whether the list holds the path (exact, case-sensitive).
  bool IsCorrupt(const char16_t* path);
  // 0 added and written; 33 already listed (nothing written); 23 the write failed (the path
  // stays listed for this run).
  uint32_t Add(const char16_t* path);
  // 0 removed and written (the value deleted once the list is empty); 3 not listed; 23 the
  // write failed (the path stays removed for this run).
  uint32_t Remove(const char16_t* path);

  // Seconds since 1970 of the catalog database's last vacuum, 0 when unknown.
  int64_t LastVacuum() const { return lastVacuum_.load(std::memory_order_relaxed); }
  // Writes a new vacuum time; the cached time changes only when the write succeeds. 0, or the
  // Windows error of the write.
  uint32_t SetLastVacuum(int64_t time);

 private:
  using PathSet = std::set<CX::WString>;

  void LoadCorruptList();
  void LoadLastVacuum();
  // Writes the whole list as a multi-string; the Windows error, 0 on success. Under the lock.
  uint32_t WriteList();

  Platform::SRWLOCK lock_;
  PathSet corrupt_;
  std::atomic<int64_t> lastVacuum_{0};
};

}  // namespace Z::DBSQLite
