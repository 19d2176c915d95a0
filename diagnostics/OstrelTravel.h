#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "cx/ThreadPool.h"
#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "diagnostics/ITimeTravel.h"
#include "policy/IConfigUpdater.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Props {
class IProps;
}  // namespace Z::Props

namespace Z::Process {
class IAllRules;
}  // namespace Z::Process

namespace Z::Util {
class IIDGen;
}  // namespace Z::Util

namespace Z::Debug {

class IConditionSets;

// The JSON-dump recorder "Z.Debug.OstrelTravel": every recorded item becomes one JSON file
// under the kit's module folder, named by the MD5 text of its content, so an item that repeats
// is one file. Four families: "zsdk_operations" (driver records decoded), "zsdk_policies" (the
// five policy layers), "zsdk_processes" (a process's properties and rule layers) and
// "zsdk_conditions" (a process's compiled conditions, the raw data beside them as ".dat").
//
// A recording call builds the text and queues its write on the recorder's own pool, which
// exists from OpenRecording to CloseRecording; outside that window the items are built and
// dropped. CloseRecording returns once every queued file is written. Nothing reads the files
// back: the cursor slots answer 0 and do nothing.
//
// Configuration ("config" of the plug-in): "threads", the pool's thread count from the next
// OpenRecording (0, negative numbers and non-integers count as 1); "simplePaths", 1 keeps every
// file directly in its family's folder, anything else adds two folder levels from the MD5 text
// ("0A", "1B").
//
// Recording calls may come from any thread at once; OpenRecording and CloseRecording come from
// one thread at a time.
class OstrelTravel final : public Object<OstrelTravel, ITimeTravel, IPlugin, Policy::IConfigUpdater> {
 public:
  static constexpr const char* kClassId = "Z.Debug.OstrelTravel";
  // The domain whose identifier data names a condition: plug-in, category, rule, condition.
  static constexpr const char* kConditionDomain = "Z.QB.OperationManager";

  // One file to write, with the folders to make first, in order.
  struct WriteJob {
    std::vector<WString, ZMem::STLAlloc<WString, ZMem::kStl>> directories;
    WString path;
    String text;

    // Makes the folders (any that exist or fail are passed over), then saves the file through
    // a temporary one, so that a kill leaves the old file or the new one, never a torn one.
    void Run() const;
  };

  OstrelTravel();
  ~OstrelTravel() override;

  // ITimeTravel
  uint32_t OpenRecording() override;
  uint32_t CloseRecording() override;
  uint32_t RecordProcessRules(IObject* process, const WChar* event) override;
  uint32_t RecordOperation(const void* record, uint64_t size, uint32_t fltumThreadId, bool isFilter,
                           bool blockingIsEnabled, bool isLowPriorityThread, uint64_t inFilterFlags,
                           uint64_t outFilterFlags, uint64_t timestamp) override;
  uint32_t RecordPolicy(Policy::IAllRules* rules) override;
  // `conditions` is the rule provider's block writer (QB::ProcessPolicies::Writer) and the data
  // the block it laid out, as the debug manager's OnProcessPolicies hands them over; the files
  // are named by the MD5 of the data.
  uint32_t RecordConditions(IObject* process, uint32_t oldCrc32, uint32_t newCrc32, const void* conditions,
                            const void* data, uint64_t size) override;
  uint32_t OpenMachines(Cursor**) override { return 0; }
  uint32_t CloseCursor(Cursor*) override { return 0; }
  uint32_t NextMachine(Cursor*, const char**) override { return 0; }
  uint32_t OpenSessions(Cursor**, const char*) override { return 0; }
  uint32_t NextSession(Cursor*, const char**, uint64_t*) override { return 0; }
  uint32_t OpenThreads(Cursor**, const char*) override { return 0; }
  uint32_t NextThread(Cursor*, uint32_t*, const char**) override { return 0; }
  uint32_t OpenPolicies(Cursor**, const char*) override { return 0; }
  uint32_t NextPolicy(Cursor*, PolicyRow*) override { return 0; }
  uint32_t OpenRules(Cursor**, const char*) override { return 0; }
  uint32_t NextRule(Cursor*, RuleRow*) override { return 0; }
  uint32_t OpenFilters(Cursor**, const char*) override { return 0; }
  uint32_t NextFilter(Cursor*, FilterRow*) override { return 0; }
  uint32_t OpenNotifications(Cursor**, const char*) override { return 0; }
  uint32_t NextNotification(Cursor*, NotificationRow*) override { return 0; }

  // IPlugin. Start fixes the dump folder and takes the identifier generator (a missing one is
  // said on standard output, and conditions are then named "?!?"); Stop lets the generator go
  // and leaves a recording open.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // IConfigUpdater
  uint32_t UpdateConfig(const IValue* config) override;

  // The folder the families go under, with its separator; empty before Start. A host or test
  // may name another folder after Start.
  WString DumpFolder() const;
  void SetDumpFolder(const WString& folder);
  bool SimplePaths() const { return simplePaths_.load(std::memory_order_relaxed); }
  uint32_t Threads() const { return threads_.load(std::memory_order_relaxed); }

  // The documents, into a value the caller made. Integers are JSON integers (an unsigned field
  // above INT64_MAX is written negative), but typed "u64" values, which keep their digits.
  static uint32_t BuildOperationDocument(const void* record, uint64_t size, uint32_t fltumThreadId, bool isFilter,
                                         bool blockingIsEnabled, bool isLowPriorityThread, uint64_t inFilterFlags,
                                         uint64_t outFilterFlags, uint64_t timestamp, IValue* document);
  // The decoded record into "data"; the record passed the driver-record check.
  static uint32_t FillOperationData(const void* record, IValue* data);
  // One 16-byte typed value as {type name: value}; 16 for an unknown code, 21 for a wide text
  // that does not convert: `target` is then an empty object.
  static uint32_t WriteTypedValue(const uint8_t* item, IValue* target);
  static uint32_t BuildPolicyDocument(Policy::IAllRules* rules, IValue* document);
  static uint32_t BuildProcessDocument(Props::IProps* props, Process::IAllRules* rules, IValue* document);
  static uint32_t FillProcessData(Props::IProps* props, Process::IAllRules* rules, IValue* data);
  static uint32_t BuildConditionsDocument(Props::IProps* props, Process::IAllRules* rules, uint32_t oldCrc32,
                                          uint32_t newCrc32, const IConditionSets* conditions,
                                          Util::IIDGen* names, IValue* document);
  static uint32_t FillConditionSet(const IConditionSets* conditions, uint32_t set, Util::IIDGen* names,
                                   IValue* target);

  // Whether an event text can name a folder below "zsdk_processes": not empty, not "." or
  // "..", no separator (so no drive or device prefix either), no character a file name may not
  // hold, no trailing dot or blank (Windows drops them, so "..." would climb), and not a device
  // name ("NUL", "COM1.txt").
  static bool IsPlainName(const WChar* text);
  // The last component of a path ("\" or "/") split at its last ".": base name and extension.
  static void SplitFileName(const WString& path, WString& base, WString& extension);
  // The paths below `folder` (with its separator) and the folders on the way, from the family
  // folder down; the file name has no extension for conditions.
  static void OperationsPath(const WString& folder, bool simplePaths, bool isFilter, uint64_t classId,
                             uint64_t operationId, uint32_t operationType, const char* md5, WriteJob& job);
  static void PoliciesPath(const WString& folder, bool simplePaths, const char* md5, WriteJob& job);
  static void ProcessesPath(const WString& folder, bool simplePaths, const WChar* event, const WString& processFile,
                            const char* md5, WriteJob& job);
  static void ConditionsPath(const WString& folder, bool simplePaths, const WString& processFile, const char* md5,
                             WriteJob& job);

 private:
  // Builds a document with `build`, puts its text into a new job, has `place` give the job its
  // path from the text's MD5, and queues it; the build's status, or 22.
  template <typename Build, typename Place>
  uint32_t Dump(Build build, Place place);
  // Hands the job to the pool, which frees it after its run; freed here when refused.
  void Queue(WriteJob* job);
  // The document as JSON text into the job; its status.
  static uint32_t WriteText(const IValue* document, String& text);
  void ClosePool();

  // Written by Start and SetDumpFolder, read by recording calls: under its own lock.
  mutable Platform::SRWLOCK folderLock_;
  WString folder_;
  Util::IIDGen* names_ = nullptr;
  // Between OpenRecording and CloseRecording. Queuing shares the lock, opening and closing the
  // pool hold it alone, so no job is submitted to a pool being closed.
  Platform::SRWLOCK poolLock_;
  CX::Sys::ThreadPool pool_;
  std::atomic<bool> open_{false};
  // Settings, changed by the configuration at any time.
  std::atomic<bool> simplePaths_{true};
  std::atomic<uint32_t> threads_{1};
};

}  // namespace Z::Debug
