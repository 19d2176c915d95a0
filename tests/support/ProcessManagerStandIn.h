/*
 * Answers the process manager's calls from a few in-memory fields and fixed replies, so a
 * component under test can hold a manager without a process list behind it. A test sets the fields
 * and the component sees them through the interface: the stored mode comes back from its getter,
 * the chosen answer from SaveProps, and the writer from a look-up by puid. Look-ups that return a
 * pointer otherwise give null, and tree requests go through one shared helper that also clears the
 * caller's pointer. The mode and the SaveProps answer are atomic, while the writer and its puid
 * are plain fields, to be set before another thread may look them up.
 */
#pragma once
// An object that offers "Z.Process.IManager" with nothing behind it but the rules dump mode,
// for components that only take and hold the process manager or read that mode. Every other
// operation finds nothing.
#include <atomic>
#include <cstdint>
#include <string>

#include "process/IManager.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class ProcessManagerStandIn final : public QuietPlugin<ProcessManagerStandIn, Z::Process::IManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.ProcessManager";
  using IReader = Z::Process::IReader;
  using IWriter = Z::Process::IWriter;

  // Any value is accepted and stored unchecked: after a call with 2, GetU32Setting returns 2.
  uint32_t SetU32Setting(uint32_t mode) override {
    mode_ = mode;
    return 0;
  }
  uint32_t GetU32Setting() override { return mode_; }
  // What SaveProps answers; 0 lets an image helper's images be made.
  std::atomic<uint32_t> savePropsAnswer{20};
  // The one process a look-up by puid finds, when set.
  IWriter* writer = nullptr;
  // Compared only while writer is set; left empty, it matches an empty puid.
  std::string writerPuid;

  uint32_t LoadProps(Z::IObject*, void*) override { return 20; }
  uint32_t SaveProps(Z::IObject*) override { return savePropsAnswer.load(); }
  Z::Process::ISnapshot* SnapshotByPid(uint32_t, uint64_t) override { return nullptr; }
  Z::Process::ISnapshot* SnapshotByPuid(const char*, uint64_t) override { return nullptr; }
  IReader* GetFirstReader() override { return nullptr; }
  IWriter* GetFirstWriter() override { return nullptr; }
  IReader* GetLastReader() override { return nullptr; }
  IWriter* GetLastWriter() override { return nullptr; }
  IReader* GetReaderByPid(uint32_t) override { return nullptr; }
  IWriter* GetWriterByPid(uint32_t) override { return nullptr; }
  IReader* GetParentReaderByPid(uint32_t) override { return nullptr; }
  IWriter* GetParentWriterByPid(uint32_t) override { return nullptr; }
  IReader* GetFirstChildReaderByPid(uint32_t) override { return nullptr; }
  IWriter* GetFirstChildWriterByPid(uint32_t) override { return nullptr; }
  IReader* GetLastChildReaderByPid(uint32_t) override { return nullptr; }
  IWriter* GetLastChildWriterByPid(uint32_t) override { return nullptr; }
  IReader* GetPrevSiblingReaderByPid(uint32_t) override { return nullptr; }
  IWriter* GetPrevSiblingWriterByPid(uint32_t) override { return nullptr; }
  IReader* GetNextSiblingReaderByPid(uint32_t) override { return nullptr; }
  IWriter* GetNextSiblingWriterByPid(uint32_t) override { return nullptr; }
  // Stays null even for the puid that GetWriterByPuid finds.
  IReader* GetReaderByPuid(const char*) override { return nullptr; }
  // With writer set and writerPuid "a1", asking for "a1" returns writer and "a2" returns null. The
  // null test on puid must come before the comparison, because comparing a std::string with a null
  // pointer is undefined. No reference is added here, so the test keeps the writer alive.
  IWriter* GetWriterByPuid(const char* puid) override {
    return writer != nullptr && puid != nullptr && writerPuid == puid ? writer : nullptr;
  }
  IReader* GetParentReaderByPuid(const char*) override { return nullptr; }
  IWriter* GetParentWriterByPuid(const char*) override { return nullptr; }
  IReader* GetFirstChildReaderByPuid(const char*) override { return nullptr; }
  IWriter* GetFirstChildWriterByPuid(const char*) override { return nullptr; }
  IReader* GetLastChildReaderByPuid(const char*) override { return nullptr; }
  IWriter* GetLastChildWriterByPuid(const char*) override { return nullptr; }
  IReader* GetPrevSiblingReaderByPuid(const char*) override { return nullptr; }
  IWriter* GetPrevSiblingWriterByPuid(const char*) override { return nullptr; }
  IReader* GetNextSiblingReaderByPuid(const char*) override { return nullptr; }
  IWriter* GetNextSiblingWriterByPuid(const char*) override { return nullptr; }
  uint32_t GetTreeByPid(uint32_t, Z::Props::Tree** tree) override { return NoTree(tree); }
  uint32_t GetTreeForObject(Z::Props::IProps*, Z::Props::Tree** tree) override { return NoTree(tree); }
  // Succeeds without touching its argument, since no tree is ever handed out here.
  uint32_t ReleaseTree(Z::Props::Tree*) override { return 0; }

 private:
  // Clears the output so that a caller can't go on with a stale pointer; a null output is allowed
  // and still yields 3.
  static uint32_t NoTree(Z::Props::Tree** tree) {
    if (tree != nullptr) *tree = nullptr;
    return 3;
  }

  std::atomic<uint32_t> mode_{0};
};

}  // namespace TestSupport
