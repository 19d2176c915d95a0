/*
 * Keeps the conditions that a filter driver runs on operations and picks those that hold for a
 * given one. They come from a process's own block (BlockAccepted) or from the persistent image
 * (ImageAccepted), whose rules first match a process by its start record. Both paths copy the
 * fields out, prepare the bytecode through Keep and index the conditions by phase, class and
 * operation. The mutex guards the tables and the image pointer; Match copies shared pointers under
 * it and runs the bytecode afterwards, so a set must not be altered once it is published.
 */
#include "platform/emu/DriverConditions.h"

#include <algorithm>
#include <cstring>

#include "platform/ConditionMachine.h"
#include "platform/emu/Bytes.h"
#include "platform/emu/FilterDriver.h"
#include "platform/emu/Immortal.h"

namespace Platform::Emu {
namespace {

// A per-process block (format 3) and a condition record inside it.
constexpr size_t kBlockHeader = 40;
constexpr size_t kSetHeader = 24;
// Heads a class and an operation alike; both hold their whole size at 0 and their count of
// children at 16.
constexpr size_t kEntry = 48;
constexpr size_t kRecordHead = 112;
// The persistent image: root, rule and condition records, and the blobs they refer to.
constexpr size_t kRootSize = 20;
constexpr size_t kRuleSize = 24;
constexpr size_t kImageConditionSize = 120;
// The layer given to the image's conditions. Match lists a block's leading conditions up to this
// layer before them and the rest after.
constexpr uint32_t kPersistentLayer = 1;

std::string Number(uint64_t value) { return std::to_string(value); }

// The extent [at, at + size) lies inside [0, limit).
bool Inside(size_t at, uint64_t size, size_t limit) { return at <= limit && size <= limit - at; }

// A counted array or blob reached by `offset` from `holder`: the offset of its first element
// and its count, false when it does not lie inside the image with `each`-byte elements.
bool Counted(const uint8_t* image, size_t size, size_t holder, uint32_t offset, uint64_t each, size_t* first,
             uint64_t* count) {
  // Offsets count from the record that holds them, not from the start of the image, and zero means
  // there is nothing to reach.
  if (offset == 0 || !Inside(holder, offset, size)) return false;
  const size_t at = holder + offset;
  if (!Inside(at, 8, size)) return false;
  *count = LoadAt<uint32_t>(image + at);
  *first = at + 8;
  // Dividing the room left avoids a product that could overflow: with 60 bytes left and 24-byte
  // elements, a count of 2 passes and 3 does not.
  return *count <= (size - *first) / each;
}

}  // namespace

const ConditionSet::Group* ConditionSet::Find(uint32_t phase, int64_t operationClass, int64_t operation) const {
  for (const Group& group : groups_) {
    if (group.phase == phase && group.operationClass == operationClass && group.operation == operation) return &group;
  }
  return nullptr;
}

// Each condition is allocated on its own, so the pointers that Index puts in the groups do not
// move when the list grows. Find sees a new condition only after the next Index.
KeptCondition& ConditionSet::Add() { return *conditions_.emplace_back(std::make_unique<KeptCondition>()); }

// Groups keep the order of their first condition, members the order they came in.
void ConditionSet::Index() {
  groups_.clear();
  for (const auto& condition : conditions_) {
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) {
      return g.phase == condition->phase && g.operationClass == condition->operationClass &&
             g.operation == condition->operation;
    });
    if (group == groups_.end()) {
      group = groups_.insert(groups_.end(),
                             Group{condition->phase, condition->operationClass, condition->operation, {}});
    }
    group->members.push_back(condition.get());
  }
}

DriverConditions& DriverConditions::Instance() {
  static DriverConditions* conditions = Immortal(new DriverConditions(FilterDriver::Instance()));
  return *conditions;
}

void DriverConditions::Violation(std::string text) const { driver_.Violation(std::move(text)); }

// The bytecode is copied where it stays and prepared there, once.
bool DriverConditions::Keep(KeptCondition& condition, const uint8_t* code, uint64_t size, const std::string& where) {
  // Even empty code gets one byte, so the machine is handed a real address.
  condition.code = std::make_unique<uint8_t[]>(size != 0 ? size : 1);
  if (size != 0) std::memcpy(condition.code.get(), code, size);
  condition.codeSize = size;
  const IConditionMachine* machine = ConditionMachine();
  if (machine == nullptr) {
    // Told once until Reset, since otherwise every condition kept would repeat it.
    if (!noMachineTold_.exchange(true)) Violation("no condition machine is installed: conditions cannot run");
    return false;
  }
  if (const uint32_t status = machine->Prepare(condition.code.get(), size); status != 0) {
    Violation("condition " + Number(condition.id) + " of " + where + " does not prepare (" + Number(status) + ")");
    return false;
  }
  // A condition that fails to prepare stays in its set, but Runs answers no for it without
  // starting the machine.
  condition.runnable = true;
  return true;
}

// The block nests sets, classes, operations and records, each beginning with its own size. That
// size bounds the level below, and the walk then jumps to the declared end, whatever was read
// inside. A record that does not fit ends only its operation's list; what was read before it is
// kept, and parsing goes on with the next operation.
std::shared_ptr<const ConditionSet> DriverConditions::ParseBlock(uint32_t pid, const uint8_t* block, size_t size) {
  auto set = std::make_shared<ConditionSet>();
  const std::string where = "the block of process " + Number(pid);
  if (size < kBlockHeader) return set;
  size_t at = kBlockHeader;
  // `phase` merely counts the two sets here; a condition's phase is taken from its own record.
  for (uint32_t phase = 1; phase <= 2 && Inside(at, kSetHeader, size); ++phase) {
    const size_t setEnd = at + LoadAt<uint32_t>(block + at);
    const uint32_t classes = LoadAt<uint32_t>(block + at + 4);
    // An end before the header's own end would move the walk backwards.
    if (setEnd > size || setEnd < at + kSetHeader) break;
    at += kSetHeader;
    for (uint32_t c = 0; c < classes && Inside(at, kEntry, setEnd); ++c) {
      const size_t classEnd = at + LoadAt<uint32_t>(block + at);
      const uint32_t operations = LoadAt<uint32_t>(block + at + 16);
      if (classEnd > setEnd || classEnd < at + kEntry) break;
      at += kEntry;
      for (uint32_t o = 0; o < operations && Inside(at, kEntry, classEnd); ++o) {
        const size_t operationEnd = at + LoadAt<uint32_t>(block + at);
        const uint32_t count = LoadAt<uint32_t>(block + at + 16);
        if (operationEnd > classEnd || operationEnd < at + kEntry) break;
        at += kEntry;
        for (uint32_t r = 0; r < count && Inside(at, kRecordHead, operationEnd); ++r) {
          const uint8_t* record = block + at;
          const uint32_t recordSize = LoadAt<uint32_t>(record);
          const uint32_t nameLength = LoadAt<uint32_t>(record + 104);
          const uint32_t codeSize = LoadAt<uint32_t>(record + 100);
          // A name is followed by one byte that its length leaves out: a name of 5 takes 6, so the
          // code starts at 112 + 6 = 118. Without a name the code starts at 112. The 64-bit sum
          // cannot wrap.
          const uint64_t nameBytes = nameLength != 0 ? uint64_t{nameLength} + 1 : 0;
          if (!Inside(at, recordSize, operationEnd) || kRecordHead + nameBytes + codeSize > recordSize) break;
          KeptCondition& condition = set->Add();
          condition.operationClass = LoadAt<int64_t>(record + 8);
          condition.operation = LoadAt<int64_t>(record + 16);
          condition.phase = LoadAt<uint32_t>(record + 24);
          condition.id = LoadAt<uint64_t>(record + 32);
          condition.type = LoadAt<uint32_t>(record + 64);
          condition.mode = LoadAt<uint32_t>(record + 68);
          condition.actions = LoadAt<uint64_t>(record + 88);
          condition.verdict = LoadAt<uint32_t>(record + 96);
          condition.layer = LoadAt<uint32_t>(record + 108);
          condition.trigger = LoadAt<uint32_t>(record + 72);
          if (nameLength != 0) condition.name.assign(reinterpret_cast<const char*>(record + kRecordHead), nameLength);
          Keep(condition, record + kRecordHead + nameBytes, codeSize, where);
          at += recordSize;
        }
        at = operationEnd;
      }
      at = classEnd;
    }
    at = setEnd;
  }
  set->Index();
  return set;
}

// Processes whose blocks carry the same nonzero key share one parsed set. While that set is alive,
// a new block with its key is not looked at, so equal keys must mean equal contents. Key 0 means
// not shared.
void DriverConditions::BlockAccepted(uint32_t pid, uint32_t key, const uint8_t* block, size_t size) {
  std::shared_ptr<const ConditionSet> set;
  if (key != 0) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (const auto it = byKey_.find(key); it != byKey_.end()) set = it->second.lock();
  }
  // Parsing runs without the lock. Two threads may both parse one key; each process then has a
  // valid set, and the table keeps the later one.
  if (set == nullptr) set = ParseBlock(pid, block, size);
  std::unique_lock<std::shared_mutex> lock(mutex_);
  processes_[pid].block = set;
  received_.fetch_add(1, std::memory_order_acq_rel);
  if (key == 0) return;
  // The table holds weak references, so a set goes with its last user; its dead entry is swept out
  // here.
  std::erase_if(byKey_, [](const auto& entry) { return entry.second.expired(); });
  byKey_[key] = set;
}

void DriverConditions::ImageAccepted(const uint8_t* image, size_t size) {
  std::shared_ptr<std::vector<PersistentRule>> rules;
  // An empty image leaves `rules` null, which takes the persistent rules away.
  if (size != 0) {
    uint64_t count = 0;
    size_t first = 0;
    bool sound = size >= kRootSize && Counted(image, size, 0, LoadAt<uint32_t>(image + 16), kRuleSize, &first, &count);
    // Counted has already held the count to what fits in the image, so this allocation is bounded
    // too.
    rules = std::make_shared<std::vector<PersistentRule>>(sound ? count : 0);
    for (uint64_t i = 0; sound && i < count; ++i) {
      const size_t at = first + i * kRuleSize;
      PersistentRule& rule = (*rules)[i];
      size_t match = 0;
      uint64_t matchSize = 0;
      size_t conditions = 0;
      uint64_t conditionCount = 0;
      sound = Counted(image, size, at, LoadAt<uint32_t>(image + at + 16), 1, &match, &matchSize) &&
              Counted(image, size, at, LoadAt<uint32_t>(image + at + 20), kImageConditionSize, &conditions,
                      &conditionCount);
      if (!sound) break;
      rule.match = std::make_unique<uint8_t[]>(matchSize != 0 ? matchSize : 1);
      if (matchSize != 0) std::memcpy(rule.match.get(), image + match, matchSize);
      rule.matchSize = matchSize;
      const IConditionMachine* machine = ConditionMachine();
      // Without a machine any nonzero status will do: the rule is not runnable, and the complaint
      // below is left out.
      const uint32_t prepared = machine != nullptr ? machine->Prepare(rule.match.get(), matchSize) : 16;
      rule.runnable = prepared == 0;
      if (machine != nullptr && !rule.runnable) {
        Violation("the process match of persistent rule " + Number(i) + " does not prepare (" + Number(prepared) + ")");
      }
      for (uint64_t j = 0; sound && j < conditionCount; ++j) {
        const size_t c = conditions + j * kImageConditionSize;
        size_t code = 0;
        uint64_t codeSize = 0;
        // The offset counts from this condition record, as the rule's offsets count from the rule.
        sound = Counted(image, size, c, LoadAt<uint32_t>(image + c + 16), 1, &code, &codeSize);
        if (!sound) break;
        KeptCondition& condition = rule.conditions.Add();
        condition.operationClass = LoadAt<int64_t>(image + c + 24);
        condition.operation = LoadAt<int64_t>(image + c + 32);
        condition.id = LoadAt<uint64_t>(image + c + 40);
        condition.phase = LoadAt<uint32_t>(image + c + 48);
        condition.type = LoadAt<uint32_t>(image + c + 72);
        condition.mode = LoadAt<uint32_t>(image + c + 76);
        condition.actions = LoadAt<uint64_t>(image + c + 104);
        condition.verdict = LoadAt<uint32_t>(image + c + 112);
        condition.trigger = LoadAt<uint32_t>(image + c + 80);
        condition.layer = kPersistentLayer;
        Keep(condition, image + code, codeSize, "persistent rule " + Number(i));
      }
      rule.conditions.Index();
    }
    // One bad offset discards the whole image, unlike a block, which keeps what was read. The
    // empty list still replaces the earlier image.
    if (!sound) {
      Violation("the persistent image is not laid out soundly: its rules do not run");
      rules->clear();
    }
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  image_ = std::move(rules);
  received_.fetch_add(1, std::memory_order_acq_rel);
}

void DriverConditions::ProcessStarted(uint32_t pid, std::vector<uint8_t> startRecord) {
  auto record = std::make_shared<const std::vector<uint8_t>>(std::move(startRecord));
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Start record and block may arrive in either order; whichever is first creates the entry, and
  // the other is left untouched.
  processes_[pid].startRecord = std::move(record);
}

void DriverConditions::ProcessStopped(uint32_t pid) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // A match under way holds its own references, so it can finish after the entry has gone.
  processes_.erase(pid);
}

void DriverConditions::Reset() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  processes_.clear();
  byKey_.clear();
  image_.reset();
  noMachineTold_.store(false);
}

size_t DriverConditions::BlockConditions(uint32_t pid) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = processes_.find(pid);
  return it != processes_.end() && it->second.block != nullptr ? it->second.block->Size() : 0;
}

// A run that calls what the driver does not offer is a refusal the kit should hear of once;
// any other failed run is a plain no.
bool DriverConditions::Runs(const KeptCondition& condition, const uint8_t* record, uint64_t recordSize) const {
  if (!condition.runnable) return false;
  const IConditionMachine* machine = ConditionMachine();
  if (machine == nullptr) return false;
  bool truth = false;
  // Status 2 is the call of a function not offered. The flag is touched only then, so each
  // condition complains once.
  if (machine->Run(condition.code.get(), condition.codeSize, record, recordSize, &truth) == 2 &&
      !condition.told.exchange(true)) {
    Violation("condition " + Number(condition.id) + " calls a function the driver does not offer");
  }
  return truth;
}

bool DriverConditions::Applies(const PersistentRule& rule, const std::vector<uint8_t>* startRecord) const {
  if (!rule.runnable) return false;
  const IConditionMachine* machine = ConditionMachine();
  if (machine == nullptr) return false;
  bool truth = false;
  // For an unknown process, or one with an empty start record, the match still runs, on a null
  // record of size 0, and its bytecode decides.
  const bool known = startRecord != nullptr && !startRecord->empty();
  if (machine->Run(rule.match.get(), rule.matchSize, known ? startRecord->data() : nullptr,
                   known ? startRecord->size() : 0, &truth) == 2 &&
      !rule.told.exchange(true)) {
    Violation("a persistent rule's process match calls a function the driver does not offer");
  }
  return truth;
}

void DriverConditions::Match(const OperationFacts& facts, MatchedConditions& out) const {
  out.list.clear();
  std::shared_ptr<const std::vector<uint8_t>> startRecord;
  {
    // Only pointers are copied under the lock, so slow bytecode holds up no writer. `out` keeps
    // the block and the image alive, because its list points into them.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (const auto it = processes_.find(facts.pid); it != processes_.end()) {
      out.block = it->second.block;
      startRecord = it->second.startRecord;
    }
    out.image = image_;
  }
  const auto meets = [&](const KeptCondition& condition) {
    // The mask is the cheap test and goes first, so bytecode runs only for actions the condition
    // covers.
    return (condition.actions & facts.actions) != 0 && Runs(condition, facts.record, facts.recordSize);
  };
  const ConditionSet::Group* own =
      out.block != nullptr ? out.block->Find(facts.phase, facts.operationClass, facts.operation) : nullptr;
  size_t later = 0;  // the first of the block's conditions below the persistent layer
  if (own != nullptr) {
    // Stops at the first member above the persistent layer, whatever follows it: with layers 0, 1,
    // 2, 1 the first two go before the image's conditions and the last two after.
    for (; later < own->members.size() && own->members[later]->layer <= kPersistentLayer; ++later) {
      if (meets(*own->members[later])) out.list.push_back(own->members[later]);
    }
  }
  if (out.image != nullptr) {
    // Only the block's conditions listed so far count as duplicates. An image condition is skipped
    // when its id is among them, but two rules may both add the same id.
    const size_t listed = out.list.size();
    for (const PersistentRule& rule : *out.image) {
      const ConditionSet::Group* group = rule.conditions.Find(facts.phase, facts.operationClass, facts.operation);
      // The group is looked up first, so a rule's process match runs only when the rule has
      // something for this operation.
      if (group == nullptr || !Applies(rule, startRecord.get())) continue;
      for (const KeptCondition* condition : group->members) {
        const bool again = std::any_of(out.list.begin(), out.list.begin() + static_cast<ptrdiff_t>(listed),
                                       [&](const KeptCondition* c) { return c->id == condition->id; });
        if (!again && meets(*condition)) out.list.push_back(condition);
      }
    }
  }
  if (own == nullptr) return;
  // The block's remaining conditions come last and are not compared with the image's, so an id can
  // appear again here.
  for (; later < own->members.size(); ++later) {
    if (meets(*own->members[later])) out.list.push_back(own->members[later]);
  }
}

}  // namespace Platform::Emu
