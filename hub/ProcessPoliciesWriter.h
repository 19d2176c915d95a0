#pragma once
// Collects the condition records of one process's operation rules during an apply walk and lays
// them out as a policy block (hub/ProcessPoliciesBlock.h). The writer keeps pointers and sizes
// only; the records are copied once, into the block, so they must outlive the Serialize call.
// One walk owns a writer; its arrays live in the rule provider's Nano environment.
//
//   Writer* writer = Writer::Create(env);                      // null without memory
//   writer->AddCondition(record, layer, categoryPriority, rulePriority);
//   writer->Serialize(cache, &key, &block, &size, &fromCache);  // cache may be null
//   Writer::Destroy(writer);
#include <cstdint>

#include "hub/ConditionRecord.h"
#include "hub/IConditionsBufferManager.h"
#include "hub/NanoDynArray.h"

namespace Z::QB::ProcessPolicies {

class Writer {
 public:
  static constexpr const char* kTag = "Z.QB.ProcPols.Writer";
  static constexpr uint64_t kInitialTotal = 88;  // the block header and two empty set headers
  static constexpr uint64_t kSetHeaderSize = 24;
  static constexpr uint64_t kEntrySize = 48;

  struct ConditionInfo {
    int32_t layer;
    uint32_t reserved;
    int64_t categoryPriority;
    int64_t rulePriority;
    uint64_t size;
    const ConditionRecord* record;
  };
  using Conditions = Nano::Util::DynArray<ConditionInfo, 10, 100000>;

  struct OperationInfo {
    int64_t operation;
    uint64_t size;
    uint64_t ruleActions;
    uint64_t filterActions;
    uint64_t notificationActions;
    Conditions* conditions;
  };
  using Operations = Nano::Util::DynArray<OperationInfo, 10, 100000>;

  struct OperationClassInfo {
    int64_t operationClass;
    uint64_t size;
    uint64_t count;
    uint64_t ruleMask;
    uint64_t filterMask;
    uint64_t notificationMask;
    Operations* operations;
  };
  using Classes = Nano::Util::DynArray<OperationClassInfo, 10, 100000>;

  struct Set {
    uint64_t size = kSetHeaderSize;
    uint64_t count = 0;
    uint64_t classMask = 0;
    Classes* classes = nullptr;
  };

  // An empty writer on the general heap with both sets' class arrays; null without memory.
  static Writer* Create(Nano::Environment* environment);
  // Clears both sets and frees the writer. Null does nothing.
  static void Destroy(Writer* writer);
  // Releases a set's arrays, innermost first.
  static void Clear(Set& set);

  // Adds one record under its sort key. 0, also when the record's operation type is neither pre
  // nor post (skipped and logged); 7 when an array is full; 22 without memory. A failure
  // leaves the entries already complete as they were.
  uint32_t AddCondition(const ConditionRecord* record, int32_t layer, int64_t categoryPriority, int64_t rulePriority);

  // Lays the block out. With `key` the content key is computed (else it is 0); with a cache and
  // a key other than 0 the block is looked up, and a new one entered, there: the caller then
  // holds one hold on it, which it gives back with cache->Release(key). Otherwise the block is
  // the caller's, from the writer's environment. 0; 22 without memory; 10 when the sizes do not
  // add up.
  uint32_t Serialize(IConditionsBufferManager* cache, uint32_t* key, void** block, uint64_t* size,
                     bool* fromCache) const;
  uint32_t ContentKey() const;

  uint64_t Total() const { return total_; }
  const Set& Pre() const { return pre_; }
  const Set& Post() const { return post_; }
  uint64_t ConditionCount() const { return pre_.count + post_.count; }
  Nano::Environment* Environment() const { return environment_; }

 private:
  explicit Writer(Nano::Environment* environment) : environment_(environment) {}
  uint32_t Write(uint8_t* buffer, uint64_t total) const;

  Nano::Environment* environment_;
  Set pre_;
  Set post_;
  uint64_t total_ = kInitialTotal;
};

}  // namespace Z::QB::ProcessPolicies
