#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Props {
class IProps;
class Tree;
}  // namespace Z::Props

namespace Z::Process {

class IReader;
class ISnapshot;
class IWriter;

// The process manager as every component and the host see it: a process's properties
// completed and saved, snapshots of the tree, records found by pid, puid or place in the tree,
// and trees of a process's ancestors for rule expressions.
//
// A look-up returns the record with one reference and its lock held, shared for a reader and
// exclusive for a writer, or null when the key, the link or the record is missing; the caller
// gives both back with the view's Release, exactly once. Record locks are not recursive: a
// caller that holds a record must not ask for it again. Puids compare byte by byte.
class IManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Completes the paths, volume facts and file ids of a process object, then lets the property
  // caches and providers fill in the rest; `context` goes to every provider. 0; 16 without
  // props or without either path; the look-up's status when an NT path has no DOS form.
  virtual uint32_t LoadProps(IObject* process, void* context) = 0;
  // Hands the object to every property cache to keep. Always 0.
  virtual uint32_t SaveProps(IObject* process) = 0;
  // The descendants of an active process (pid 0: every process), breadth first, at most
  // `maxDepth` levels below it (0: no limit); one reference, or null.
  virtual ISnapshot* SnapshotByPid(uint32_t pid, uint64_t maxDepth) = 0;
  // As SnapshotByPid, from a process active or ended; a null or empty puid takes every process.
  virtual ISnapshot* SnapshotByPuid(const char* puid, uint64_t maxDepth) = 0;

  // The first or last top-level process.
  virtual IReader* GetFirstReader() = 0;
  virtual IWriter* GetFirstWriter() = 0;
  virtual IReader* GetLastReader() = 0;
  virtual IWriter* GetLastWriter() = 0;
  // An active process by pid, or a process related to it.
  virtual IReader* GetReaderByPid(uint32_t pid) = 0;
  virtual IWriter* GetWriterByPid(uint32_t pid) = 0;
  virtual IReader* GetParentReaderByPid(uint32_t pid) = 0;
  virtual IWriter* GetParentWriterByPid(uint32_t pid) = 0;
  virtual IReader* GetFirstChildReaderByPid(uint32_t pid) = 0;
  virtual IWriter* GetFirstChildWriterByPid(uint32_t pid) = 0;
  virtual IReader* GetLastChildReaderByPid(uint32_t pid) = 0;
  virtual IWriter* GetLastChildWriterByPid(uint32_t pid) = 0;
  virtual IReader* GetPrevSiblingReaderByPid(uint32_t pid) = 0;
  virtual IWriter* GetPrevSiblingWriterByPid(uint32_t pid) = 0;
  virtual IReader* GetNextSiblingReaderByPid(uint32_t pid) = 0;
  virtual IWriter* GetNextSiblingWriterByPid(uint32_t pid) = 0;
  // A process of the table (active or ended) by puid, or a process related to it.
  virtual IReader* GetReaderByPuid(const char* puid) = 0;
  virtual IWriter* GetWriterByPuid(const char* puid) = 0;
  virtual IReader* GetParentReaderByPuid(const char* puid) = 0;
  virtual IWriter* GetParentWriterByPuid(const char* puid) = 0;
  virtual IReader* GetFirstChildReaderByPuid(const char* puid) = 0;
  virtual IWriter* GetFirstChildWriterByPuid(const char* puid) = 0;
  virtual IReader* GetLastChildReaderByPuid(const char* puid) = 0;
  virtual IWriter* GetLastChildWriterByPuid(const char* puid) = 0;
  virtual IReader* GetPrevSiblingReaderByPuid(const char* puid) = 0;
  virtual IWriter* GetPrevSiblingWriterByPuid(const char* puid) = 0;
  virtual IReader* GetNextSiblingReaderByPuid(const char* puid) = 0;
  virtual IWriter* GetNextSiblingWriterByPuid(const char* puid) = 0;

  // The tree of an active process and its ancestors; every record in it stays locked shared
  // until ReleaseTree. 0; 3 no such pid; 16 no out-pointer; 22 no memory. The out-pointer gets
  // null on failure.
  virtual uint32_t GetTreeByPid(uint32_t pid, Props::Tree** tree) = 0;
  // The tree of a process not in the table yet: its props (kept alive by the caller) as level
  // 0, then the ancestors from the holder of its u32 "parent_pid". 0; 16 without props; 22.
  virtual uint32_t GetTreeForObject(Props::IProps* props, Props::Tree** tree) = 0;
  // Gives every record of the tree back and frees it. Always 0.
  virtual uint32_t ReleaseTree(Props::Tree* tree) = 0;

  // The manager-wide rule-dump mode, which a process's rule store follows while its own is 0.
  // Nothing in the kit sets it; a host does. 0.
  virtual uint32_t SetU32Setting(uint32_t mode) = 0;
  // 0 until set.
  virtual uint32_t GetU32Setting() = 0;
};

}  // namespace Z::Process
