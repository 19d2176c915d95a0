// The persistent rules image of 100 rules (one condition each) built from the walk's context and
// enciphered as "sxpr" is, beside the same bytes laid out in a std::vector and enciphered with
// OpenSSL's AES-128-CBC through EVP directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hub/NanoAes.h"
#include "hub/PersistentRules.h"
#include "hub/RuleProvider.h"
#include "policy/ExprStartRuleProcessMatcher.h"
#include "sdk/ZMem.h"
#include "values/Value.h"

namespace {

namespace PR = Z::QB::PersistentRules;
using Z::QB::ConditionRecord;

constexpr int kRules = 100;
constexpr uint32_t kBytecodeSize = 40;

// One context of kRules rules, with the objects the rules borrow.
class Rules {
 public:
  // One match value and one compiled form serve all the rules; only the name, the order number and
  // the condition record differ. Any failure aborts, so no benchmark runs on a partial context.
  Rules() : env_(Z::Nano::Environment::Create()), match_(Z::Value::New()) {
    if (match_->ReadJSON(R"({"expr": "1 == 1"})") != 0) std::abort();
    const Z::Expr::CompileEnv table{env_, nullptr, 0};
    if (Z::Policy::ExprStartRuleProcessMatcher::ProcessMatchData::Compile("bench", table, match_, &compiled_) != 0) {
      std::abort();
    }
    for (int i = 0; i < kRules; ++i) {
      auto* data = Z::QB::RuleProvider::RuleData::Create();
      auto* record = static_cast<ConditionRecord*>(
          Z::ZMem::Allocate(Z::ZMem::kGenHeap, ConditionRecord::SizeFor(0, kBytecodeSize)));
      // Clears the whole allocation first, so that the fields not set below and any padding hold
      // zero.
      std::memset(record, 0, ConditionRecord::SizeFor(0, kBytecodeSize));
      record->size = static_cast<uint32_t>(ConditionRecord::SizeFor(0, kBytecodeSize));
      record->operationClass = 2;
      record->operation = i;
      record->conditionId = 1000 + i;
      record->operationType = 1;
      record->umValues = ConditionRecord::kDefaultUmValues;
      record->mode = 2;
      record->actions = 1;
      record->verdict = 2;
      record->bytecodeSize = kBytecodeSize;
      // Filler rather than real bytecode: each byte is the rule's index, which fits because kRules
      // is 100, so the records differ from one another.
      std::memset(record->Bytecode(), i, kBytecodeSize);
      if (!data->Adopt(record)) std::abort();
      // Kept in rule order: the vector benchmark reads rule i's condition through data_[i].
      data_.push_back(data);
      const std::string name = "r" + std::to_string(i);
      if (!context_.AddRule({"cat", 1, name, i, 2, match_, compiled_, match_, data}, "plug")) std::abort();
    }
  }
  // The form was compiled with env_, so the environment is destroyed only after the objects are
  // released.
  ~Rules() {
    for (auto* data : data_) data->Release();
    compiled_->Release();
    match_->Release();
    Z::Nano::Environment::Destroy(env_);
  }

  Z::Nano::Environment* env_;
  Z::IValue* match_;
  Z::Policy::IRuleProcessMatcher::IProcessMatchData* compiled_ = nullptr;
  std::vector<Z::QB::RuleProvider::RuleData*> data_;
  PR::Context context_;
};

Rules& Shared() {
  // Created on first use and kept until the process ends, so both benchmarks work on the same
  // rules.
  static Rules* rules = new Rules();
  return *rules;
}

void BM_BuildAndSeal_Kit(benchmark::State& state) {
  Rules& rules = Shared();
  for (auto _ : state) {
    uint8_t* image = nullptr;
    uint64_t size = 0;
    // The image and its sealed copy are both given back to the environment within the pass, so
    // allocation and release are part of the time, as they are for the vectors below.
    if (PR::BuildImage(rules.env_, rules.context_, &image, &size) != 0) std::abort();
    void* sealed = nullptr;
    uint64_t sealedSize = 0;
    if (Z::Nano::AesEncryptBuffer(rules.env_, image, size, &sealed, &sealedSize) != 0) std::abort();
    benchmark::DoNotOptimize(sealed);
    Z::Nano::Free(rules.env_, sealed);
    Z::Nano::Free(rules.env_, image);
  }
}
BENCHMARK(BM_BuildAndSeal_Kit);

// Callers name T explicitly because it sets the width of the field written. The bytes must already
// exist, as Put never grows the vector; memcpy allows any alignment.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Appends a block at the next multiple of 8 (a size of 61 is padded to 64): a 4-byte length, four
// zero bytes, then the data. Returns the offset of the length, not of the data. The vector may
// reallocate here, so callers hold offsets instead of pointers.
size_t Blob(std::vector<uint8_t>& bytes, const uint8_t* data, uint32_t size) {
  bytes.resize((bytes.size() + 7) / 8 * 8);
  const size_t at = bytes.size();
  bytes.resize(at + 8 + size);
  Put<uint32_t>(bytes, at, size);
  std::memcpy(bytes.data() + at + 8, data, size);
  return at;
}

// The same layout written straight into a vector, sealed with EVP under the same key.
void BM_BuildAndSeal_VectorEvp(benchmark::State& state) {
  Rules& rules = Shared();
  const auto* match = dynamic_cast<const Z::Policy::ExprStartRuleProcessMatcher::ProcessMatchData*>(rules.compiled_);
  uint8_t key[Z::Nano::kAesKeySize];
  Z::Nano::AesKey(key);
  const uint8_t iv[16] = {};
  for (auto _ : state) {
    // 24 bytes of header, 8 for the rule count and its padding, then 24 per rule: 2432 bytes for
    // 100 rules, with the first entry at 32. Offset 16 holds 24, the position of the count.
    std::vector<uint8_t> bytes(24 + 8 + 24 * kRules, 0);
    Put<uint32_t>(bytes, 16, 24);
    Put<uint32_t>(bytes, 24, kRules);
    for (int i = 0; i < kRules; ++i) {
      const size_t rule = 32 + 24 * i;
      const size_t blob = Blob(bytes, match->Code(), static_cast<uint32_t>(match->Size()));
      // Offsets are relative to the entry that holds them, not to the image start. For rule 0 the
      // blob lands at 2432 and its entry is at 32, so 2400 is stored.
      Put<uint32_t>(bytes, rule + 16, static_cast<uint32_t>(blob - rule));
      bytes.resize((bytes.size() + 7) / 8 * 8);
      const size_t array = bytes.size();
      // An 8-byte array header and one 120-byte condition, zeroed so that the fields skipped below
      // stay zero.
      bytes.resize(array + 8 + 120, 0);
      Put<uint32_t>(bytes, array, 1);
      Put<uint32_t>(bytes, rule + 20, static_cast<uint32_t>(array - rule));
      const ConditionRecord& record = *rules.data_[i]->Conditions()[0];
      const size_t c = array + 8;
      Put<int64_t>(bytes, c + 24, record.operationClass);
      Put<int64_t>(bytes, c + 32, record.operation);
      Put<uint64_t>(bytes, c + 40, record.conditionId);
      Put<uint32_t>(bytes, c + 48, record.operationType);
      Put<uint64_t>(bytes, c + 64, record.umValues);
      Put<uint32_t>(bytes, c + 76, record.mode);
      Put<uint64_t>(bytes, c + 104, record.actions);
      Put<uint32_t>(bytes, c + 112, record.verdict);
      Put<uint32_t>(bytes, c + 116, 1);
      const size_t code = Blob(bytes, record.Bytecode(), record.bytecodeSize);
      // Relative to the condition, not to the rule. The condition ends on a multiple of 8, so its
      // code follows directly and this offset comes to 120.
      Put<uint32_t>(bytes, c + 16, static_cast<uint32_t>(code - c));
    }
    // CBC padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any input length.
    std::vector<uint8_t> sealed(bytes.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    int last = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, sealed.data(), &out, bytes.data(), static_cast<int>(bytes.size()));
    // Writes the last padded block behind the bytes already produced; the resize below then cuts
    // the buffer to the real length, out + last.
    EVP_EncryptFinal_ex(ctx, sealed.data() + out, &last);
    EVP_CIPHER_CTX_free(ctx);
    sealed.resize(out + last);
    benchmark::DoNotOptimize(sealed.data());
  }
  std::memset(key, 0, sizeof key);
}
BENCHMARK(BM_BuildAndSeal_VectorEvp);

}  // namespace

BENCHMARK_MAIN();
