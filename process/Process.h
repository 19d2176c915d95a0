#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/Synchronization.h"
#include "process/IReader.h"
#include "process/IWriter.h"
#include "sdk/IObjectFwd.h"
#include "sdk/STLAlloc.h"

namespace Z::Debug {
class IManager;
}  // namespace Z::Debug

namespace Z::Process {

// Texts of the process table, on the process heap.
using ProcessText = std::basic_string<char, std::char_traits<char>, ZMem::STLAlloc<char, ZMem::kProcess>>;

namespace Detail {
// The two views differ only in the lock their Release gives back.
class ReaderView : public IReader {
 public:
  void Release() final { ReleaseShared(); }

 protected:
  ~ReaderView() = default;

 private:
  virtual void ReleaseShared() = 0;
};

class WriterView : public IWriter {
 public:
  void Release() final { ReleaseExclusive(); }

 protected:
  ~WriterView() = default;

 private:
  virtual void ReleaseExclusive() = 0;
};
}  // namespace Detail

// One process of the table: its object (one reference held), its identity, its own
// reader/writer lock and a count of references. The tree node holds the first reference;
// look-ups take more under the manager lock, before they wait for the record lock, so a record
// outlives its removal from the table while anyone still uses it. Pid, puid, path and start
// time never change, so they are read under either lock; the active flag is written under the
// manager lock and read under the record's, hence atomic.
class Process final : public Detail::ReaderView, public Detail::WriterView {
 public:
  // A record with one reference, holding one on the object and telling the recorder (when
  // given; borrowed, not counted) about it; null when memory runs out.
  static Process* Create(IObject* object, uint32_t pid, const char* puid, const char* path, int64_t startTime,
                         Debug::IManager* recorder);

  IObject* GetObject() override { return object_; }
  bool IsActive() override { return active_.load(std::memory_order_acquire); }
  uint32_t GetPid() override { return pid_; }
  const char* GetPuid() override { return puid_.c_str(); }
  uint32_t GetRuleDumpMode() override;
  uint32_t SetRuleDumpMode(uint32_t mode) override;
  void ReleaseReference() override;

  const char* GetPath() const { return path_.c_str(); }
  int64_t GetStartTime() const { return startTime_; }

  void AddReference() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void MarkEnded() { active_.store(false, std::memory_order_release); }
  // Takes the record lock for the view a look-up hands out.
  IReader* LockShared();
  IWriter* LockExclusive();

 private:
  Process(IObject* object, uint32_t pid, const char* puid, const char* path, int64_t startTime,
          Debug::IManager* recorder);
  ~Process();

  void ReleaseShared() override;
  void ReleaseExclusive() override;

  Platform::SRWLOCK lock_;
  std::atomic<uint32_t> refs_{1};
  std::atomic<bool> active_{true};
  IObject* object_;
  uint32_t pid_;
  ProcessText puid_;
  ProcessText path_;
  int64_t startTime_;
  Debug::IManager* recorder_;
};

}  // namespace Z::Process
