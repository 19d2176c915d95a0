#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// What the emulated driver keeps of the kit's conditions and how it matches an operation
// against them: the conditions of each process's last accepted policy block (format 3) and of
// the persistent rules image, their bytecode copied and prepared once, on arrival, with the
// machine the kit installed (platform/ConditionMachine.h). A condition whose bytecode does not
// prepare, or that calls what the driver cannot answer, never matches and is told to the
// driver's violations once.
//
// Blocks and images arrive on the control port's callers; operations are matched on any
// number of sender threads at once, under a shared lock held only to take the sets.
namespace Platform::Emu {

class FilterDriver;

// One condition as the driver keeps it.
struct KeptCondition {
  int64_t operationClass = 0;
  int64_t operation = 0;
  uint32_t phase = 0;  // 1 pre, 2 post
  uint64_t id = 0;
  uint32_t type = 0;  // 0 rule, 1 filter, 2 notification, 3 synchronous notification, 4 asynchronous filter
  uint32_t mode = 0;  // 1 test, 2 production
  uint32_t verdict = 0;
  uint32_t layer = 0;
  uint32_t trigger = 0;  // "trigger_log_event": the log entry and event it asks of the kit
  uint64_t actions = 0;
  std::string name;  // the filter or notification name; empty for a plain rule
  std::unique_ptr<uint8_t[]> code;
  uint64_t codeSize = 0;
  bool runnable = false;
  mutable std::atomic<bool> told{false};  // its run's refusal went to the violations
};

// The conditions of one block or one persistent rule, by (phase, class, operation), each
// group in the order the driver walks it.
class ConditionSet {
 public:
  struct Group {
    uint32_t phase;
    int64_t operationClass;
    int64_t operation;
    std::vector<const KeptCondition*> members;
  };

  const Group* Find(uint32_t phase, int64_t operationClass, int64_t operation) const;
  KeptCondition& Add();
  void Index();
  size_t Size() const { return conditions_.size(); }

 private:
  std::vector<std::unique_ptr<KeptCondition>> conditions_;
  std::vector<Group> groups_;
};

// A persistent rule: the process match that selects the processes it applies to, and its
// conditions.
struct PersistentRule {
  std::unique_ptr<uint8_t[]> match;
  uint64_t matchSize = 0;
  bool runnable = false;
  mutable std::atomic<bool> told{false};
  ConditionSet conditions;
};

// The conditions an operation met, in the order the driver lists them; the sets they belong
// to stay alive with it.
struct MatchedConditions {
  std::vector<const KeptCondition*> list;
  std::shared_ptr<const ConditionSet> block;
  std::shared_ptr<const std::vector<PersistentRule>> image;
};

// What an operation is matched by.
struct OperationFacts {
  uint32_t pid = 0;
  uint32_t phase = 0;
  int64_t operationClass = 0;
  int64_t operation = 0;
  uint64_t actions = 0;
  const uint8_t* record = nullptr;  // its values are what the bytecode reads
  uint64_t recordSize = 0;
};

class DriverConditions {
 public:
  static DriverConditions& Instance();

  // A block the driver accepted for a process (8216 with the block, or 8223 with a key it
  // held); its conditions replace the process's. A block whose content key is known (not 0)
  // is parsed once for every process that gets it.
  void BlockAccepted(uint32_t pid, uint32_t key, const uint8_t* block, size_t size);
  // The persistent image the driver keeps from now on (empty: none).
  void ImageAccepted(const uint8_t* image, size_t size);
  // A process the driver let start, with its start record, which the persistent rules' process
  // matches read; and one that stopped, whose conditions and record go.
  void ProcessStarted(uint32_t pid, std::vector<uint8_t> startRecord);
  void ProcessStopped(uint32_t pid);
  void Reset();

  // The conditions whose class, operation and phase are the operation's, whose actions share
  // one with it and whose bytecode answers true over its record: the acting process's block
  // (layers 0 and 1 first), the persistent rules that apply to it (their conditions not already
  // listed), then the rest of the block.
  void Match(const OperationFacts& facts, MatchedConditions& out) const;

  // How many conditions the process's block holds (0 without one).
  size_t BlockConditions(uint32_t pid) const;
  // Blocks and images accepted so far: a count that moves whenever the kit sends rules.
  uint64_t RulesReceived() const { return received_.load(std::memory_order_acquire); }

 private:
  explicit DriverConditions(FilterDriver& driver) : driver_(driver) {}

  struct Process {
    std::shared_ptr<const ConditionSet> block;
    std::shared_ptr<const std::vector<uint8_t>> startRecord;
  };

  std::shared_ptr<const ConditionSet> ParseBlock(uint32_t pid, const uint8_t* block, size_t size);
  bool Keep(KeptCondition& condition, const uint8_t* code, uint64_t size, const std::string& where);
  bool Runs(const KeptCondition& condition, const uint8_t* record, uint64_t recordSize) const;
  bool Applies(const PersistentRule& rule, const std::vector<uint8_t>* startRecord) const;
  void Violation(std::string text) const;

  FilterDriver& driver_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint32_t, Process> processes_;
  // Parsed blocks by content key: processes with the same rules share one.
  std::unordered_map<uint32_t, std::weak_ptr<const ConditionSet>> byKey_;
  std::shared_ptr<const std::vector<PersistentRule>> image_;
  mutable std::atomic<bool> noMachineTold_{false};
  std::atomic<uint64_t> received_{0};
};

}  // namespace Platform::Emu
