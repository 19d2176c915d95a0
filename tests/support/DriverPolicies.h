#pragma once
// Conditions as the kit hands them to its driver, for tests of what the driver does with them:
// bytecode written from expression texts (with every function a rule could name, properties
// included), condition records, per-process policy blocks laid out by the kit's own writer,
// persistent rules images, and their requests on the control port. No test framework is needed:
// benchmarks use it too.
//
//   TestSupport::Expressions expressions;
//   TestSupport::ConditionLayout deny{.operationClass = 1, .operation = 2, .actions = 2, .verdict = 2,
//                                   .id = 41, .bytecode = expressions.Bytecode("oprval(1) == 5")};
//   EXPECT_EQ(TestSupport::SendBlock(ports, 1000, TestSupport::PolicyBlock({deny})), 0u);
//   EXPECT_EQ(TestSupport::SendImage(ports, TestSupport::PersistentImage({{match, {deny}}})), 0u);
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cx/CRC32.h"
#include "cx/ErrorResult.h"
#include "expr/Bytecode.h"
#include "expr/BytecodeWriter.h"
#include "expr/CastFunction.h"
#include "expr/IntersectFunction.h"
#include "expr/OperationFunction.h"
#include "expr/Parser.h"
#include "expr/Program.h"
#include "expr/PropsFunction.h"
#include "hub/ConditionRecord.h"
#include "hub/IQB.h"
#include "hub/NanoEnvironment.h"
#include "hub/PortLibrary.h"
#include "hub/ProcessPoliciesWriter.h"

namespace TestSupport {

// Texts to bytecode as it travels: written and checked, not prepared.
class Expressions {
 public:
  Expressions()
      : env_(Z::Nano::Environment::Create()),
        operation_(Z::Expr::OperationFunction::Create(env_)),
        cast_(Z::Expr::CastFunction::Create(env_)),
        intersect_(Z::Expr::IntersectFunction::Create(env_)),
        props_(Z::Expr::PropsFunction::Create(env_)) {}
  ~Expressions() {
    for (Z::Expr::IFunction* f : {operation_, cast_, intersect_, props_}) f->Release();
    Z::Nano::Environment::Destroy(env_);
  }
  Expressions(const Expressions&) = delete;
  Expressions& operator=(const Expressions&) = delete;

  // Empty when the text does not compile.
  std::vector<uint8_t> Bytecode(const std::string& text) {
    const Z::Expr::FunctionEntry entries[] = {{operation_, 0}, {cast_, 0}, {intersect_, 0}, {props_, 0}};
    const Z::Expr::CompileEnv table{env_, entries, 4};
    Z::Expr::Program program{env_, nullptr, 0, 0};
    Z::ErrorResult parsed;
    Z::Expr::Parse(&parsed, text.c_str(), &program, &table);
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    if (parsed.IsOk() && Z::Expr::GetBytecodeSize(&program, 0, &size) == 0) {
      bytes.assign(size, 0);
      if (Z::Expr::Compile(nullptr, &program, 0, bytes.data(), size) != 0 ||
          Z::Expr::VerifyBytecode(bytes.data(), size) != 0) {
        bytes.clear();
      }
    }
    Z::Expr::ClearProgram(&program);
    return bytes;
  }

 private:
  Z::Nano::Environment* env_;
  Z::Expr::IFunction* operation_;
  Z::Expr::IFunction* cast_;
  Z::Expr::IFunction* intersect_;
  Z::Expr::IFunction* props_;
};

struct ConditionLayout {
  int64_t operationClass = 1;
  int64_t operation = 1;
  uint32_t phase = Z::QB::kOperationPre;
  uint32_t type = 0;  // Z::QB::RuleType
  uint64_t actions = 1;
  uint32_t verdict = 0;
  uint32_t mode = 2;
  uint64_t id = 0;
  uint32_t layer = 3;
  uint32_t trigger = 0;  // "trigger_log_event"
  std::vector<uint8_t> bytecode{};
  std::string name{};  // filter or notification name
};

// The condition's record, 8-byte aligned as the kit allocates it.
inline std::vector<uint64_t> ConditionRecordWords(const ConditionLayout& c) {
  const uint64_t size = Z::QB::ConditionRecord::SizeFor(c.name.size(), c.bytecode.size());
  std::vector<uint64_t> words((size + 7) / 8, 0);
  auto* record = reinterpret_cast<Z::QB::ConditionRecord*>(words.data());
  record->size = static_cast<uint32_t>(size);
  record->operationClass = c.operationClass;
  record->operation = c.operation;
  record->operationType = c.phase;
  record->conditionId = c.id;
  record->umValues = Z::QB::ConditionRecord::kDefaultUmValues;
  record->ruleType = c.type;
  record->mode = c.mode;
  record->triggerLogEvent = c.trigger;
  record->actions = c.actions;
  record->verdict = c.verdict;
  record->bytecodeSize = static_cast<uint32_t>(c.bytecode.size());
  record->handlerNameLength = static_cast<uint32_t>(c.name.size());
  record->layer = c.layer;
  auto* bytes = reinterpret_cast<uint8_t*>(words.data());
  if (!c.name.empty()) std::memcpy(bytes + Z::QB::ConditionRecord::kHeadSize, c.name.data(), c.name.size());
  if (!c.bytecode.empty()) std::memcpy(record->Bytecode(), c.bytecode.data(), c.bytecode.size());
  return words;
}

struct PolicyBlockBytes {
  std::vector<uint8_t> bytes;
  uint32_t key = 0;
};

// The conditions' block as the kit's writer lays it out, each under (layer, 0, its index);
// empty bytes when the writer refuses.
inline PolicyBlockBytes PolicyBlock(const std::vector<ConditionLayout>& conditions) {
  PolicyBlockBytes out;
  Z::Nano::Environment* env = Z::Nano::Environment::Create();
  Z::QB::ProcessPolicies::Writer* writer = Z::QB::ProcessPolicies::Writer::Create(env);
  std::vector<std::vector<uint64_t>> records;
  for (const ConditionLayout& c : conditions) records.push_back(ConditionRecordWords(c));
  bool added = true;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto* record = reinterpret_cast<const Z::QB::ConditionRecord*>(records[i].data());
    added = added && writer->AddCondition(record, static_cast<int32_t>(conditions[i].layer), 0,
                                          static_cast<int64_t>(i)) == 0;
  }
  void* block = nullptr;
  uint64_t size = 0;
  if (added && writer->Serialize(nullptr, &out.key, &block, &size, nullptr) == 0) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    out.bytes.assign(bytes, bytes + size);
  }
  Z::Nano::Free(env, block);
  Z::QB::ProcessPolicies::Writer::Destroy(writer);
  Z::Nano::Environment::Destroy(env);
  return out;
}

// Command 8216 with the block, as the rule provider sends it; the port library's status.
inline uint32_t SendBlock(const Z::QB::PortLibrary* ports, uint32_t pid, const PolicyBlockBytes& block,
                          uint64_t startTime = 0) {
  std::vector<uint8_t> request(40 + block.bytes.size(), 0);
  std::memcpy(request.data() + 16, &pid, 4);
  std::memcpy(request.data() + 24, &startTime, 8);
  const uint32_t size = static_cast<uint32_t>(block.bytes.size());
  std::memcpy(request.data() + 32, &size, 4);
  std::memcpy(request.data() + 36, &block.key, 4);
  if (size != 0) std::memcpy(request.data() + 40, block.bytes.data(), size);
  uint8_t answer[16] = {};
  return ports->QuerySetDriverInfo(Z::QB::kCommandSetProcessBlock, request.data(), static_cast<uint32_t>(request.size()),
                                   answer, sizeof answer);
}

struct PersistentRuleLayout {
  std::vector<uint8_t> match;  // the process match's bytecode
  std::vector<ConditionLayout> conditions;
};

// A persistent rules image: a 20-byte root, the rules array, and for each rule its match blob,
// its conditions array and their bytecode blobs, each at an 8-byte boundary; references count
// from the record that holds them.
inline std::vector<uint8_t> PersistentImage(const std::vector<PersistentRuleLayout>& rules) {
  std::vector<uint8_t> image(20, 0);
  const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); };
  const auto put64 = [&](size_t at, uint64_t v) { std::memcpy(image.data() + at, &v, 8); };
  const auto header = [&](size_t at) {
    static constexpr uint8_t kProto[16] = {'Z', 'N', 'P', 0xFF, 2, 0, 0, 0xFF, 2, 0, 0, 0xFF, 0, 0, 0, 0xFF};
    std::memcpy(image.data() + at, kProto, 16);
  };
  const auto append = [&](size_t size) {
    const size_t at = (image.size() + 7) / 8 * 8;
    image.resize(at + size, 0);
    return at;
  };
  const auto blob = [&](size_t holder, const std::vector<uint8_t>& bytes) {
    const size_t at = append(8 + bytes.size());
    put32(at, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(image.data() + at + 8, bytes.data(), bytes.size());
    put32(holder + 16, static_cast<uint32_t>(at - holder));
  };
  header(0);
  const size_t array = append(8 + 24 * rules.size());
  put32(array, static_cast<uint32_t>(rules.size()));
  put32(16, static_cast<uint32_t>(array));
  for (size_t i = 0; i < rules.size(); ++i) {
    const size_t rule = array + 8 + 24 * i;
    header(rule);
    blob(rule, rules[i].match);
    const size_t conditions = append(8 + 120 * rules[i].conditions.size());
    put32(conditions, static_cast<uint32_t>(rules[i].conditions.size()));
    put32(rule + 20, static_cast<uint32_t>(conditions - rule));
    for (size_t j = 0; j < rules[i].conditions.size(); ++j) {
      const ConditionLayout& c = rules[i].conditions[j];
      const size_t at = conditions + 8 + 120 * j;
      header(at);
      blob(at, c.bytecode);
      put64(at + 24, static_cast<uint64_t>(c.operationClass));
      put64(at + 32, static_cast<uint64_t>(c.operation));
      put64(at + 40, c.id);
      put32(at + 48, c.phase);
      put64(at + 64, Z::QB::ConditionRecord::kDefaultUmValues);
      put32(at + 76, c.mode);
      put32(at + 80, c.trigger);
      put64(at + 104, c.actions);
      put32(at + 112, c.verdict);
      put32(at + 116, 1);
    }
  }
  return image;
}

// Command 8219 with the image and its CRC-32; the port library's status.
inline uint32_t SendImage(const Z::QB::PortLibrary* ports, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> message(8 + image.size(), 0);
  const uint32_t size = static_cast<uint32_t>(image.size());
  const uint32_t crc = image.empty() ? 0 : Z::Util::CRC32(image.data(), image.size(), 0);
  std::memcpy(message.data(), &size, 4);
  std::memcpy(message.data() + 4, &crc, 4);
  if (!image.empty()) std::memcpy(message.data() + 8, image.data(), image.size());
  return ports->QueryDriverInfo(Z::QB::kCommandPersistentRules, message.data(), static_cast<uint32_t>(message.size()),
                                nullptr, 0);
}

}  // namespace TestSupport
