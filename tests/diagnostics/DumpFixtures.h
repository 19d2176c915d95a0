#pragma once
// For the tests of the JSON-dump recorder: compiled condition sets laid out as the hub makes
// them, and the files a dump folder holds.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/IConditionSets.h"
#include "hub/NanoEnvironment.h"
#include "hub/ProcessPoliciesWriter.h"

namespace ZTest {

// Every file under a folder, by its path below it ('/' separated), with its content.
inline std::map<std::string, std::string> Files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    files[std::filesystem::relative(entry.path(), root).generic_string()] = content.str();
  }
  return files;
}

// Condition records by set, class and operation, laid out as the hub compiles them.
class FakeConditions final : public Z::Debug::IConditionSets {
 public:
  struct Record {
    uint64_t classId = 1, operationId = 1, conditionId = 0, matchValues = 0, umValues = 0, flags = 0, actions = 0;
    uint32_t operationType = 1, metas = 0, type = 0, status = 2, trigger = 0, verdict = 0, bytecode = 4, slot = 0;
    std::string name = {};
    // Claims a name longer than the record holds.
    uint32_t nameLengthOverride = 0;
  };

  void Add(Set set, const Record& r) {
    std::vector<uint8_t> bytes = Bytes(r);
    auto& classes = sets_[set];
    auto& operations = classes[r.classId];
    operations[r.operationId].push_back(std::move(bytes));
  }

  // The record's bytes: the head, the name with its zero byte, zero bytes as bytecode.
  static std::vector<uint8_t> Bytes(const Record& r) {
    std::vector<uint8_t> bytes(112 + (r.name.empty() ? 0 : r.name.size() + 1) + r.bytecode, 0);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    const uint32_t nameLength = r.nameLengthOverride != 0 ? r.nameLengthOverride : uint32_t(r.name.size());
    Put(bytes, 0, size);
    Put(bytes, 8, r.classId);
    Put(bytes, 16, r.operationId);
    Put(bytes, 24, r.operationType);
    Put(bytes, 32, r.conditionId);
    Put(bytes, 40, r.metas);
    Put(bytes, 48, r.matchValues);
    Put(bytes, 56, r.umValues);
    Put(bytes, 64, r.type);
    Put(bytes, 68, r.status);
    Put(bytes, 72, r.trigger);
    Put(bytes, 80, r.flags);
    Put(bytes, 88, r.actions);
    Put(bytes, 96, r.verdict);
    Put(bytes, 100, r.bytecode);
    Put(bytes, 104, nameLength);
    Put(bytes, 108, r.slot);
    std::memcpy(bytes.data() + 112, r.name.c_str(), r.name.size());
    return bytes;
  }

  uint64_t ClassCount(Set set) const override { return sets_[set].size(); }
  uint64_t ClassId(Set set, uint64_t c) const override { return Class(set, c).first; }
  uint64_t OperationCount(Set set, uint64_t c) const override { return Class(set, c).second.size(); }
  uint64_t OperationId(Set set, uint64_t c, uint64_t o) const override { return Operation(set, c, o).first; }
  uint64_t ConditionCount(Set set, uint64_t c, uint64_t o) const override {
    return Operation(set, c, o).second.size();
  }
  Condition GetCondition(Set set, uint64_t c, uint64_t o, uint64_t k) const override {
    const std::vector<uint8_t>& bytes = Operation(set, c, o).second[k];
    return {bytes.data(), bytes.size()};
  }

 private:
  using Operations = std::map<uint64_t, std::vector<std::vector<uint8_t>>>;
  using Classes = std::map<uint64_t, Operations>;

  template <typename T>
  static void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
  const Classes::value_type& Class(Set set, uint64_t c) const { return *std::next(sets_[set].begin(), c); }
  const Operations::value_type& Operation(Set set, uint64_t c, uint64_t o) const {
    return *std::next(Class(set, c).second.begin(), o);
  }

  Classes sets_[2];
};

// The rule provider's block writer over records made as above, in an environment of its own:
// what the rule provider hands the recorder.
class BlockWriter {
 public:
  BlockWriter()
      : environment_(Z::Nano::Environment::Create()), writer_(Z::QB::ProcessPolicies::Writer::Create(environment_)) {}
  ~BlockWriter() {
    Z::QB::ProcessPolicies::Writer::Destroy(writer_);
    Z::Nano::Environment::Destroy(environment_);
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Records of operation type 1 go to the pre set, 2 to the post set.
  uint32_t Add(const FakeConditions::Record& record) {
    const std::vector<uint8_t> bytes = FakeConditions::Bytes(record);
    // Aligned, as the hub allocates its records.
    records_.emplace_back((bytes.size() + 7) / 8);
    std::memcpy(records_.back().data(), bytes.data(), bytes.size());
    return writer_->AddCondition(reinterpret_cast<const Z::QB::ConditionRecord*>(records_.back().data()), 3, 0, 0);
  }
  const Z::QB::ProcessPolicies::Writer* Get() const { return writer_; }

 private:
  Z::Nano::Environment* environment_;
  Z::QB::ProcessPolicies::Writer* writer_;
  std::list<std::vector<uint64_t>> records_;
};

}  // namespace ZTest
