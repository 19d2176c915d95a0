#pragma once
#include <cstdint>
#include <functional>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Process {

class ISnapshot;

// The process manager's look-ups in call-back form, for hosts: each finds the record, calls
// the callable with the process's object (no reference added) and the context word while the
// record lock is held, and gives the record back itself. What the callable returns is ignored.
//
// Statuses: 0; 16 an empty callable; 17 when called from inside a call-back on the same thread
// (whatever record it names); 23 no such process, link or record. The callable is destroyed on
// every path.
class IHelper : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IHelper";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  using Callback = std::function<uint32_t(IObject* process, uint64_t context)>;

  // As the manager's operations of the same names.
  virtual uint32_t LoadProps(IObject* process, void* context) = 0;
  virtual uint32_t SaveProps(IObject* process) = 0;
  virtual ISnapshot* SnapshotByPid(uint32_t pid, uint64_t maxDepth) = 0;
  virtual ISnapshot* SnapshotByPuid(const char* puid, uint64_t maxDepth) = 0;

  virtual uint32_t WithFirstReader(Callback callback, uint64_t context) = 0;
  virtual uint32_t WithFirstWriter(Callback callback, uint64_t context) = 0;
  virtual uint32_t WithLastReader(Callback callback, uint64_t context) = 0;
  virtual uint32_t WithLastWriter(Callback callback, uint64_t context) = 0;
  virtual uint32_t WithReaderByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithWriterByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithParentReaderByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithParentWriterByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithFirstChildReaderByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithFirstChildWriterByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithLastChildReaderByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithLastChildWriterByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithPrevSiblingReaderByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithPrevSiblingWriterByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithNextSiblingReaderByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithNextSiblingWriterByPid(uint32_t pid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithReaderByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithWriterByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithParentReaderByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithParentWriterByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithFirstChildReaderByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithFirstChildWriterByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithLastChildReaderByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithLastChildWriterByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithPrevSiblingReaderByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithPrevSiblingWriterByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithNextSiblingReaderByPuid(const char* puid, Callback callback, uint64_t context) = 0;
  virtual uint32_t WithNextSiblingWriterByPuid(const char* puid, Callback callback, uint64_t context) = 0;

  virtual uint32_t SetU32Setting(uint32_t mode) = 0;
  virtual uint32_t GetU32Setting() = 0;
};

}  // namespace Z::Process
