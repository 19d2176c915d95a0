/*
 * Gathers condition records into nested class, operation and condition arrays, one tree for pre
 * and one for post, and turns both trees into one contiguous policy block. AddCondition puts each
 * record at its sorted place and adds its bytes to the sizes of the levels above it, so Serialize
 * knows the block's total before it allocates. ContentKey and Write walk the trees in the same
 * order, and the key lets Serialize take an equal block from the cache instead of writing a new
 * one. The records are only borrowed: Destroy releases the arrays, not the records.
 */
#include "hub/ProcessPoliciesWriter.h"

#include <cstring>
#include <new>

#include "cx/CRC32.h"
#include "cx/Logger.h"
#include "hub/ProcessPoliciesBlock.h"
#include "sdk/ZMem.h"

namespace Z::QB::ProcessPolicies {
namespace {

constexpr const char* kTag = Writer::kTag;

template <typename Array>
void ReleaseArray(Array*& array) {
  // The field is null before Release runs, so a second call on the same field does nothing.
  if (array != nullptr) std::exchange(array, nullptr)->Release();
}

// The first entry whose id is `id`, or the count when there is none.
template <typename Array, typename Id>
uint64_t Find(const Array& array, int64_t id, Id idOf) {
  // A miss returns the index that the next appended entry gets; AddCondition uses it to reach the
  // entry it has just added.
  for (uint64_t i = 0; i < array.Count(); ++i) {
    if (idOf(array[i]) == id) return i;
  }
  return array.Count();
}

// Is `info` to stand before a new condition of this key? Equal keys keep the order they came.
bool StandsBefore(const Writer::ConditionInfo& info, int32_t layer, int64_t categoryPriority, int64_t rulePriority) {
  // The layer decides before either priority is looked at. With (1, 10, 5) stored, a new (1, 10,
  // 5) goes after it because 5 <= 5, while a new (1, 10, 4) goes before it.
  if (info.layer != layer) return info.layer < layer;
  if (info.categoryPriority != categoryPriority) return info.categoryPriority < categoryPriority;
  return info.rulePriority <= rulePriority;
}

}  // namespace

Writer* Writer::Create(Nano::Environment* environment) {
  void* room = ZMem::Allocate(ZMem::kGenHeap, sizeof(Writer));
  if (room == nullptr) return nullptr;
  auto* writer = new (room) Writer(environment);
  writer->pre_.classes = Classes::Create(environment);
  writer->post_.classes = Classes::Create(environment);
  // Destroy copes with a half-built writer, since Clear skips a set whose class array is null.
  if (writer->pre_.classes == nullptr || writer->post_.classes == nullptr) {
    Destroy(writer);
    return nullptr;
  }
  return writer;
}

void Writer::Destroy(Writer* writer) {
  if (writer == nullptr) return;
  Clear(writer->pre_);
  Clear(writer->post_);
  // The object was built by placement new in heap room, so its destructor is called by hand and
  // the room goes back to the same heap.
  writer->~Writer();
  ZMem::Free(ZMem::kGenHeap, writer);
}

void Writer::Clear(Set& set) {
  if (set.classes == nullptr) return;
  // The condition arrays go first because their only pointers sit in the operation entries
  // released next. Afterwards the set's class array is null, so a cleared set must not be added to
  // or serialized.
  for (OperationClassInfo& info : *set.classes) {
    if (info.operations == nullptr) continue;
    for (OperationInfo& operation : *info.operations) ReleaseArray(operation.conditions);
  }
  for (OperationClassInfo& info : *set.classes) ReleaseArray(info.operations);
  ReleaseArray(set.classes);
}

// A new class or operation entry gets its nested array before it joins its own array, so that
// a failure never leaves an entry without one for the key and the block to read.
uint32_t Writer::AddCondition(const ConditionRecord* record, int32_t layer, int64_t categoryPriority,
                              int64_t rulePriority) {
  Set* set = record->operationType == kOperationPre ? &pre_ : record->operationType == kOperationPost ? &post_ : nullptr;
  if (set == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Invalid operation type {1}", record->operationType);
    return 0;
  }

  Classes& classes = *set->classes;
  const uint64_t classIndex = Find(classes, record->operationClass, [](const auto& c) { return c.operationClass; });
  if (classIndex == classes.Count()) {
    Operations* operations = Operations::Create(environment_);
    if (operations == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Failed to create operation info vector");
      return 22;
    }
    if (const uint32_t status = classes.Append(OperationClassInfo{record->operationClass, kEntrySize, 0, 0, 0, 0,
                                                                  operations})) {
      operations->Release();
      CX_LOG(CX::Log::kError, kTag, "Failed to add operation class");
      return status;
    }
    // The entry's size is counted as soon as the entry is in the array, not at the end. If a later
    // step fails, the class stays behind without operations, and the sizes still match what Write
    // will lay out.
    set->size += kEntrySize;
    total_ += kEntrySize;
    set->classMask |= static_cast<uint64_t>(record->operationClass);
  }
  // The reference is taken after the append, so growth of the array in that call cannot leave it
  // stale.
  OperationClassInfo& info = classes[classIndex];

  Operations& operations = *info.operations;
  const uint64_t operationIndex = Find(operations, record->operation, [](const auto& o) { return o.operation; });
  if (operationIndex == operations.Count()) {
    Conditions* conditions = Conditions::Create(environment_);
    if (conditions == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Failed to create condition info vector");
      return 22;
    }
    if (const uint32_t status = operations.Append(OperationInfo{record->operation, kEntrySize, 0, 0, 0, conditions})) {
      conditions->Release();
      CX_LOG(CX::Log::kError, kTag, "Failed to add operation class info");
      return status;
    }
    info.size += kEntrySize;
    set->size += kEntrySize;
    total_ += kEntrySize;
  }
  OperationInfo& operation = operations[operationIndex];

  Conditions& conditions = *operation.conditions;
  // The place is searched before the append, while the array holds only filled entries; the new
  // slot has no key to compare yet.
  uint64_t place = 0;
  while (place < conditions.Count() && StandsBefore(conditions[place], layer, categoryPriority, rulePriority)) ++place;
  ConditionInfo* slot = nullptr;
  if (const uint32_t status = conditions.Append(&slot)) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add condition");
    return status;
  }
  ConditionInfo* items = conditions.Data();
  // Count already includes the new slot. With three stored conditions and place 1, Count is 4 and
  // 4 - 1 - 1 = 2 entries move up by one.
  std::memmove(items + place + 1, items + place, (conditions.Count() - 1 - place) * sizeof(ConditionInfo));
  // The size is stored once, so the totals, the content key and the copy into the block all use
  // the same length.
  const uint64_t size = record->ComputedSize();
  items[place] = ConditionInfo{layer, 0, categoryPriority, rulePriority, size, record};

  // A rule type outside these five sets no mask bits, but its record is still stored and counted.
  switch (static_cast<RuleType>(record->ruleType)) {
    case RuleType::kRule:
      info.ruleMask |= static_cast<uint64_t>(record->operation);
      operation.ruleActions |= record->actions;
      break;
    case RuleType::kFilter:
    case RuleType::kAsyncFilter:
      info.filterMask |= static_cast<uint64_t>(record->operation);
      operation.filterActions |= record->actions;
      break;
    case RuleType::kNotification:
    case RuleType::kSyncNotification:
      info.notificationMask |= static_cast<uint64_t>(record->operation);
      operation.notificationActions |= record->actions;
      break;
  }

  // Nothing can fail from here on, so the sizes and counts change together. A first pre record of
  // 200 bytes makes the operation 48 + 200 = 248, the class 296, the pre set 320 and the total 88
  // + 296 = 384, which is 40 + 320 + 24.
  operation.size += size;
  info.size += size;
  set->size += size;
  total_ += size;
  ++info.count;
  ++set->count;
  return 0;
}

uint32_t Writer::ContentKey() const {
  // Layers and priorities given to AddCondition are not hashed themselves; they affect the key
  // only through the order of the records.
  const uint64_t totals[5] = {total_, pre_.size, pre_.count, post_.size, post_.count};
  uint32_t crc = Util::CRC32(totals, sizeof totals, 0);
  for (const Set* set : {&pre_, &post_}) {
    for (const OperationClassInfo& info : *set->classes) {
      for (const OperationInfo& operation : *info.operations) {
        for (const ConditionInfo& condition : *operation.conditions) {
          crc = Util::CRC32(condition.record, condition.size, crc);
        }
      }
    }
  }
  return crc;
}

uint32_t Writer::Serialize(IConditionsBufferManager* cache, uint32_t* key, void** block, uint64_t* size,
                           bool* fromCache) const {
  *block = nullptr;
  *size = 0;
  if (fromCache != nullptr) *fromCache = false;
  // Without a key pointer the content stays 0, and 0 also means "do not cache", so a CRC that
  // happens to be 0 takes the uncached path too.
  const uint32_t content = key != nullptr ? ContentKey() : 0;
  if (key != nullptr) *key = content;
  const bool cached = cache != nullptr && content != 0;

  if (cached) {
    void* found = nullptr;
    uint64_t foundSize = 0;
    // A hit already carries a hold for the caller, and nothing is allocated or written.
    if (cache->Acquire(content, &found, &foundSize) == 0) {
      *block = found;
      *size = foundSize;
      if (fromCache != nullptr) *fromCache = true;
      return 0;
    }
  }

  // A buffer must go back through the same owner that allocated it, so the choice here mirrors the
  // one in the next line.
  const auto release = [&](void* buffer) { cache != nullptr ? cache->Free(buffer) : Nano::Free(environment_, buffer); };
  void* buffer = cache != nullptr ? cache->Alloc(total_) : Nano::Alloc(environment_, total_);
  if (buffer == nullptr) return 22;
  if (const uint32_t status = Write(static_cast<uint8_t*>(buffer), total_)) {
    release(buffer);
    return status;
  }

  if (cached) {
    void* other = nullptr;
    uint64_t otherSize = 0;
    // The lookup and the insert are separate calls, so another walk may enter the same key in
    // between. The cache then hands back its own block in `other`, this copy is dropped, and
    // fromCache stays false because the block was still built here.
    if (cache->Insert(content, buffer, total_, &other, &otherSize) != 0) {
      // Not cached, so no later Release could free it.
      release(buffer);
      return 22;
    }
    if (other != nullptr) {
      release(buffer);
      *block = other;
      *size = otherSize;
      return 0;
    }
  }
  *block = buffer;
  *size = total_;
  return 0;
}

// Every head and record is checked against the total before it is written, and the writes must
// fill the block exactly.
uint32_t Writer::Write(uint8_t* buffer, uint64_t total) const {
  // The total is the 40-byte header plus both set sizes, so once it fits 32 bits, the narrowing
  // casts of the sizes and counts below lose nothing.
  if (total < sizeof(BlockHeader) || total > UINT32_MAX) return 10;
  uint64_t at = 0;
  const auto put = [&](const void* bytes, uint64_t length) {
    // `at` never passes `total`, so the subtraction cannot wrap, whereas a test of at + length
    // could overflow.
    if (length > total - at) return false;
    std::memcpy(buffer + at, bytes, length);
    at += length;
    return true;
  };

  const BlockHeader header{kBlockFormat, static_cast<uint32_t>(total), 0, 0, 0,
                           static_cast<uint32_t>(pre_.size), static_cast<uint32_t>(post_.size),
                           static_cast<uint32_t>(pre_.count), static_cast<uint32_t>(post_.count)};
  if (!put(&header, sizeof header)) return 10;
  // Both sets are written even when empty; an empty one is just its 24-byte head with zero counts.
  for (const Set* set : {&pre_, &post_}) {
    const SetHeader head{static_cast<uint32_t>(set->size), static_cast<uint32_t>(set->classes->Count()),
                         static_cast<uint32_t>(set->count), 0, set->classMask};
    if (!put(&head, sizeof head)) return 10;
    for (const OperationClassInfo& info : *set->classes) {
      const ClassEntry entry{static_cast<uint32_t>(info.size), 0, info.operationClass,
                             static_cast<uint32_t>(info.operations->Count()), static_cast<uint32_t>(info.count),
                             info.ruleMask, info.filterMask, info.notificationMask};
      if (!put(&entry, sizeof entry)) return 10;
      for (const OperationInfo& operation : *info.operations) {
        const OperationEntry op{static_cast<uint32_t>(operation.size), 0, operation.operation,
                                static_cast<uint32_t>(operation.conditions->Count()), 0, operation.ruleActions,
                                operation.filterActions, operation.notificationActions};
        if (!put(&op, sizeof op)) return 10;
        for (const ConditionInfo& condition : *operation.conditions) {
          if (!put(condition.record, condition.size)) return 10;
        }
      }
    }
  }
  // Too few bytes is also an error: the sizes in the heads would then describe data that was never
  // written.
  return at == total ? 0 : 10;
}

}  // namespace Z::QB::ProcessPolicies
