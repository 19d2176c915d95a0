/*
 * Turns the persistent rules met during a policy walk into two registry values and a driver
 * command, and restores the policy layer from those values. The walk callbacks fill a Context,
 * which OnApplyPolicyRulesEnd passes to WritePersistentRules; BuildImage and BuildRulesDocument
 * then make a binary image and a JSON document, and WriteImages stores both before it sends the
 * image. The two values belong together: the document's key comes from the CRC-32 of the plain
 * image, so Load has to decrypt the image first. ParseImage reads an image by the same offsets
 * that the Append functions write.
 */
#include "hub/PersistentRules.h"

#include <cstring>
#include <memory>
#include <new>

#include "cx/AES128InputFilter.h"
#include "cx/AES128OutputFilter.h"
#include "cx/CRC32.h"
#include "cx/Copy.h"
#include "cx/DynMemPool.h"
#include "cx/FilteredInputStream.h"
#include "cx/FilteredOutputStream.h"
#include "cx/Logger.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SnappyInputFilter.h"
#include "cx/SnappyOutputFilter.h"
#include "hub/IQB.h"
#include "hub/NanoAes.h"
#include "hub/NanoProtoBuilder.h"
#include "hub/PortLibrary.h"
#include "hub/RuleProvider.h"
#include "platform/Registry.h"
#include "policy/ExprStartRuleProcessMatcher.h"
#include "policy/ILayerRules.h"
#include "sdk/IBuffer.h"
#include "sdk/IObjectManager.h"
#include "values/IValue.h"
#include "values/Value.h"

namespace Z::QB::PersistentRules {
namespace {

constexpr const char* kTag = RuleProvider::kTag;
constexpr uint32_t kNoPortTable = 0x10001;

// Record fields sit at byte offsets in a raw buffer, so memcpy is used to avoid alignment and
// aliasing trouble. The width written is that of T: Put<uint32_t> stores four bytes whatever type
// the argument had.
template <typename T>
void Put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Checks no bounds; the caller must know that sizeof(T) bytes lie at the address.
template <typename T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The driver reads these two fields as 32-bit numbers widened with their sign.
uint64_t LowSignExtended(uint64_t value) {
  // The upper 32 bits are replaced by copies of bit 31: 0x80000000 becomes 0xFFFFFFFF80000000,
  // while 0x100000001 becomes 1.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value))));
}

uint32_t Fail(const char* message) {
  CX_LOG(CX::Log::kError, kTag, message);
  return 23;
}

// A counted array of `count` records of `each` bytes; its offset in the image, or 0.
uint64_t AppendArray(Nano::Proto::Builder* image, uint64_t count, uint64_t each) {
  // Dividing before anything is multiplied keeps 8 + count * each from overflowing or passing the
  // maximum. With a maximum of 128 and 24-byte records, (128 - 8) / 24 admits 5 records and
  // refuses a sixth.
  if (image->Maximum() < 8 || count > (image->Maximum() - 8) / each) return 0;
  auto* room = static_cast<uint8_t*>(image->Append(8 + count * each));
  if (room == nullptr) return 0;
  Put<uint32_t>(room, static_cast<uint32_t>(count));
  // Positions are handed on as offsets, so callers do not depend on the buffer staying at one
  // address. Zero can mean failure because the root occupies offset 0.
  return static_cast<uint64_t>(room - image->Data());
}

// The condition's fields past its header and blob.
void FillCondition(uint8_t* at, const ConditionRecord& record) {
  Put<int64_t>(at + 24, record.operationClass);
  Put<int64_t>(at + 32, record.operation);
  Put<uint64_t>(at + 40, record.conditionId);
  Put<uint32_t>(at + 48, record.operationType);
  Put<uint32_t>(at + 52, record.valueFlags);
  Put<uint64_t>(at + 56, LowSignExtended(record.valueMask));
  Put<uint64_t>(at + 64, LowSignExtended(record.umValues));
  // A constant is enough here, since AppendConditions has already refused records whose type is
  // not kRule.
  Put<uint32_t>(at + 72, 0);
  Put<uint32_t>(at + 76, record.mode);
  Put<uint32_t>(at + 80, record.triggerLogEvent);
  Put<uint64_t>(at + 104, record.actions);
  Put<uint32_t>(at + 112, record.verdict);
  Put<uint32_t>(at + 116, 1);
}

// Attaches one conditions array to the rule at `ruleAt`. A nonzero field 20 means the rule already
// has one, which counts as a failure. After a nonzero return the image is half filled, and
// BuildImage discards it.
uint32_t AppendConditions(Nano::Proto::Builder* image, uint64_t ruleAt, const RuleProvider::RuleData& data) {
  const auto& records = data.Conditions();
  if (Get<uint32_t>(image->Data() + ruleAt + 20) != 0) {
    return Fail("Failed to initialize persistent rules conditions builder");
  }
  // An empty record list still gets an array with count 0, because ReadArray takes a zero
  // reference for a malformed image.
  const uint64_t arrayAt = AppendArray(image, records.size(), kConditionSize);
  if (arrayAt == 0) return Fail("Failed to initialize persistent rules conditions builder");
  // The reference is relative to the rule: with the rule at 32 and the array at 200 it holds 168.
  Put<uint32_t>(image->Data() + ruleAt + 20, static_cast<uint32_t>(arrayAt - ruleAt));
  for (size_t j = 0; j < records.size(); ++j) {
    const uint64_t at = arrayAt + 8 + j * kConditionSize;
    Nano::Proto::Reference condition;
    if (Nano::Proto::Builder::InitRecord(image, at, kConditionSize, &condition) != 0) {
      return Fail("Failed to initialize persistent rules condition builder");
    }
    const ConditionRecord* record = records[j];
    // Null is tested before the fields are read, and the head size before ComputedSize is called.
    // A record whose computed size exceeds its stated size is refused before its bytecode is
    // copied.
    if (record == nullptr || record->ruleType != static_cast<uint32_t>(RuleType::kRule) ||
        record->size < ConditionRecord::kHeadSize || record->ComputedSize() > record->size) {
      return 16;
    }
    if (const uint32_t status = Nano::Proto::Builder::SetBlob(condition, record->Bytecode(), record->bytecodeSize)) {
      return status;
    }
    FillCondition(image->Data() + at, *record);
  }
  return 0;
}

// Lays out the whole array first, then completes one rule at a time, its match blob before its
// conditions. Rules keep the order of the walk, duplicates included.
uint32_t AppendRules(Nano::Proto::Builder* image, const Context& context) {
  const auto& rules = context.Rules();
  if (Get<uint32_t>(image->Data() + 16) != 0) return Fail("Failed to initialize persistent rules [rules] builder");
  const uint64_t arrayAt = AppendArray(image, rules.size(), kRuleSize);
  if (arrayAt == 0) return Fail("Failed to initialize persistent rules [rules] builder");
  // The root starts at 0, so its reference equals the array's absolute offset and needs no
  // subtraction.
  Put<uint32_t>(image->Data() + 16, static_cast<uint32_t>(arrayAt));
  for (size_t i = 0; i < rules.size(); ++i) {
    // Records follow the 8-byte array head: with the array at 24, rule 2 lies at 24 + 8 + 2 * 24 =
    // 80.
    const uint64_t at = arrayAt + 8 + i * kRuleSize;
    Nano::Proto::Reference rule;
    if (Nano::Proto::Builder::InitRecord(image, at, kRuleSize, &rule) != 0) {
      return Fail("Failed to initialize persistent rules conditions builder");
    }
    // The cast gives null for a missing match as well as for one of another class. Either ends the
    // whole build rather than leaving the rule out.
    const auto* match = dynamic_cast<const Policy::ExprStartRuleProcessMatcher::ProcessMatchData*>(rules[i].matchData);
    if (match == nullptr) return Fail("Failed to get matcher data");
    const RuleProvider::RuleData* data = RuleProvider::RuleData::From(rules[i].ruleData);
    if (data == nullptr) return Fail("Failed to get provider data");
    // The driver gets the bytecode as written: prepared code holds this process's addresses.
    if (Nano::Proto::Builder::SetBlob(rule, match->Bytecode(), match->Size()) != 0) {
      return Fail("Failed to set persistent rules rule expr");
    }
    if (const uint32_t status = AppendConditions(image, at, *data)) return status;
  }
  return 0;
}

const char* ModeName(uint32_t mode) {
  if (mode == 0) return "disabled";
  // Numbers other than 0 and 1 all read as production, so 2 and 7 give the same text.
  return mode == 1 ? "test" : "production";
}

// A missing source becomes an explicit null, so the member is present in the document either way.
// The target is tested here because callers pass the result of AddMember straight in.
uint32_t Copy(IValue* target, const IValue* source) {
  if (target->IsInvalid()) return 22;
  return source != nullptr ? target->CopyFrom(source) : target->SetNull();
}

// A failed AddMember is recognised by IsInvalid, not by a null pointer, and becomes 22; a failed
// SetString passes on its own status.
uint32_t AddString(IValue* object, const char* key, const std::string& text) {
  IValue* member = object->AddMember(key, true);
  return member->IsInvalid() ? 22 : member->SetString(text.c_str());
}

uint32_t AddInt(IValue* object, const char* key, int64_t number) {
  IValue* member = object->AddMember(key, true);
  return member->IsInvalid() ? 22 : member->SetInt(number);
}

// Stops at the first failure and leaves `out` partly filled; BuildRulesDocument then releases the
// tree without writing it.
uint32_t FillCategory(IValue* out, const Context::Category& category) {
  if (uint32_t status = AddString(out, "name", category.name)) return status;
  if (uint32_t status = AddInt(out, "priority", category.priority)) return status;
  IValue* rules = out->AddMember("rules", true);
  if (rules->IsInvalid() || rules->SetArray() != 0) return 22;
  for (const Context::CategoryRule& rule : category.rules) {
    IValue* entry = rules->AddElement(-1);
    if (entry->IsInvalid() || entry->SetObject() != 0) return 22;
    if (uint32_t status = AddString(entry, "name", rule.name)) return status;
    if (uint32_t status = AddInt(entry, "priority", rule.priority)) return status;
    if (uint32_t status = AddString(entry, "mode", ModeName(rule.mode))) return status;
    if (uint32_t status = Copy(entry->AddMember("process_match", true), rule.processMatch)) return status;
    if (uint32_t status = Copy(entry->AddMember("data", true), rule.data)) return status;
  }
  return 0;
}

// The nesting is plugins[], rules, providers[], categories[], rules[]. Each plugin gets a single
// provider entry, since the context collects for this provider alone.
uint32_t FillDocument(IValue* root, const Context& context) {
  if (root->SetObject() != 0) return 22;
  IValue* plugins = root->AddMember("plugins", true);
  if (plugins->IsInvalid() || plugins->SetArray() != 0) return 22;
  for (const Context::Plugin& plugin : context.Plugins()) {
    IValue* entry = plugins->AddElement(-1);
    if (entry->IsInvalid() || entry->SetObject() != 0) return 22;
    if (uint32_t status = AddString(entry, "name", plugin.name)) return status;
    IValue* providers = entry->AddMember("rules", true)->AddMember("providers", true);
    if (providers->IsInvalid() || providers->SetArray() != 0) return 22;
    IValue* provider = providers->AddElement(-1);
    if (provider->IsInvalid() || provider->SetObject() != 0) return 22;
    if (uint32_t status = AddString(provider, "name", RuleProvider::kProviderName)) return status;
    IValue* categories = provider->AddMember("categories", true);
    if (categories->IsInvalid() || categories->SetArray() != 0) return 22;
    for (const Context::Category& category : plugin.categories) {
      IValue* out = categories->AddElement(-1);
      if (out->IsInvalid() || out->SetObject() != 0) return 22;
      if (uint32_t status = FillCategory(out, category)) return status;
    }
  }
  return 0;
}

// The Parameters key, closed with the object.
class ParametersKey {
 public:
  ~ParametersKey() {
    if (key_ != nullptr) Platform::RegCloseKey(key_);
  }
  // Makes the key when it is absent, where Open would fail, so the writing path can start from
  // nothing while Clear and ReadParameterValue leave no new key behind. Call one of the two once
  // per object: a second success would overwrite the handle that the destructor has to close.
  bool Create() {
    return Platform::RegCreateKeyExW(Platform::kHKeyLocalMachine, kParametersKey, 0, nullptr, 0,
                                     Platform::kKeySetValue, nullptr, &key_, nullptr) == 0;
  }
  bool Open(uint32_t access) {
    return Platform::RegOpenKeyExW(Platform::kHKeyLocalMachine, kParametersKey, 0, access, &key_) == 0;
  }
  Platform::HKEY Get() const { return key_; }

 private:
  Platform::HKEY key_ = nullptr;
};

// The document through Snappy, then AES-128 keyed with the image's CRC-32, into `out`.
bool SealDocument(const void* text, uint64_t size, uint32_t crc, CX::Util::DynMemPool& out) {
  // OpenDocument has to build these four bytes in the same way, or it ends up with another key.
  uint8_t material[4];
  Put<uint32_t>(material, crc);
  CX::IO::MemOutputStream sink(out);
  CX::IO::FilteredOutputStream cipher(std::make_unique<CX::Crypt::AES128OutputFilter>(material), &sink);
  // Data enters here, goes through Snappy into the cipher and from there into the sink.
  // Compression comes first because enciphered bytes hardly shrink. The declaration order also
  // means that each upper stream is destroyed before the one it points to.
  CX::IO::FilteredOutputStream compress(std::make_unique<CX::Archive::SnappyOutputFilter>(), &cipher);
  uint64_t written = 0;
  if (compress.Write(text, size, written).code != 0 || written != size) return false;
  // The compressor is flushed first because its last bytes still have to pass through the cipher;
  // in the other order they would miss the cipher's flush.
  return compress.Flush().code == 0 && cipher.Flush().code == 0;
}

// Undoes SealDocument by pulling: Copy reads from the Snappy stream, which reads from the AES
// stream, which reads the stored bytes.
bool OpenDocument(const std::vector<uint8_t>& sealed, uint32_t crc, CX::Util::DynMemPool& out) {
  uint8_t material[4];
  Put<uint32_t>(material, crc);
  CX::IO::MemInputStream bottom(sealed.data(), sealed.size());
  CX::IO::FilteredInputStream cipher(std::make_unique<CX::Crypt::AES128InputFilter>(material), &bottom);
  CX::IO::FilteredInputStream compress(std::make_unique<CX::Archive::SnappyInputFilter>(), &cipher);
  CX::IO::MemOutputStream sink(out);
  return CX::IO::Copy(compress, sink).code == 0;
}

// The layer's store, or null.
uint32_t SetLayer(IObjectManager* manager, const IValue* document) {
  // The interface is released whatever SetRules answers, so its status is saved first.
  auto* layer = GetInterface<Policy::IPersistentRules>(manager);
  if (layer == nullptr) return 23;
  const uint32_t status = layer->SetRules(document);
  layer->Release();
  return status;
}

// A blob at `offset` of a record at `base`; false when it does not lie inside the image.
bool ReadBlob(const uint8_t* image, uint64_t size, uint64_t base, const uint8_t** data, uint32_t* length) {
  // This read is not bounds-checked: the record at `base` must already be known to lie inside the
  // image, which ParseImage establishes through ReadArray.
  const uint32_t offset = Get<uint32_t>(image + base + 16);
  *data = nullptr;
  *length = 0;
  // A zero reference means there is no blob and is accepted, leaving null and 0; ReadArray refuses
  // the same zero.
  if (offset == 0) return true;
  const uint64_t at = base + offset;
  // Comparing `at` with `size` first keeps `size - at` from wrapping. With size 100, base 24 and
  // offset 40 the blob head is at 64, 36 bytes remain, and the count may be at most 28.
  if (at % 8 != 0 || at > size || size - at < 8) return false;
  const uint32_t count = Get<uint32_t>(image + at);
  if (size - at - 8 < count) return false;
  *data = image + at + 8;
  *length = count;
  return true;
}

// A counted array of records of `each` bytes referred to from `base + field`: its first
// record's offset and count, or false.
bool ReadArray(const uint8_t* image, uint64_t size, uint64_t base, uint64_t field, uint64_t each, uint64_t* first,
               uint32_t* count) {
  const uint32_t offset = Get<uint32_t>(image + base + field);
  if (offset == 0) return false;
  const uint64_t at = base + offset;
  if (at % 8 != 0 || at > size || size - at < 8) return false;
  *count = Get<uint32_t>(image + at);
  // Counts the whole records that fit behind the head: with 200 bytes, the array at 24 and 24-byte
  // records, (200 - 24 - 8) / 24 = 7, so a count of 8 is refused. The caller can then index below
  // the count without further tests.
  if ((size - at - 8) / each < *count) return false;
  *first = at + 8;
  return true;
}

}  // namespace

// The result points into nested vectors and holds only until the next addition, so it must not be
// kept. Both names must be non-null; AddCategory and AddRule put an empty string in place of null.
Context::Category* Context::FindOrAdd(const char* plugin, const char* category, int64_t priority) {
  try {
    Plugin* owner = nullptr;
    for (Plugin& known : plugins_) {
      if (known.name == plugin) owner = &known;
    }
    if (owner == nullptr) owner = &plugins_.emplace_back(Plugin{plugin, {}});
    for (Category& known : owner->categories) {
      // The first priority wins: a category met again keeps its own, and the one passed now is
      // ignored.
      if (known.name == category) return &known;
    }
    return &owner->categories.emplace_back(Category{category, priority, {}});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A category without rules is still listed in the document, but cannot cause one to be written,
// because WritePersistentRules looks at Rules().
bool Context::AddCategory(const char* plugin, const char* category, int64_t priority) {
  return FindOrAdd(plugin != nullptr ? plugin : "", category != nullptr ? category : "", priority) != nullptr;
}

// Feeds both outputs: rules_ for the image, the plugin tree for the document. A name already
// present in its category goes into the first but not the second, so two rules "a" in one category
// give two image records and one document entry, that of the first. After false, rules_ may
// already hold the rule.
bool Context::AddRule(const Rule& rule, const char* plugin) {
  try {
    rules_.push_back(rule);
    Category* category = FindOrAdd(plugin != nullptr ? plugin : "", rule.category.c_str(), rule.categoryPriority);
    if (category == nullptr) return false;
    for (const CategoryRule& known : category->rules) {
      if (known.name == rule.name) return true;
    }
    category->rules.push_back({rule.name, rule.priority, rule.mode, rule.processMatch, rule.data});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Builds in a growing builder and copies the result into a block of exactly the used size, so the
// builder can be released at once. On failure `*image` stays null and `*size` 0.
uint32_t BuildImage(Nano::Environment* environment, const Context& context, uint8_t** image, uint64_t* size) {
  *image = nullptr;
  *size = 0;
  auto* builder = Nano::New<Nano::Proto::Builder>(environment);
  if (builder == nullptr) return 22;
  Nano::Proto::Reference root;
  // The root must be the first record: AppendRules writes its reference at offset 16 of the image,
  // and ParseImage reads it there.
  uint32_t status = Nano::Proto::Builder::InitRecord(builder, 0, kRootSize, &root);
  if (status != 0) {
    status = Fail("Failed to initialize persistent rules [rules] builder");
  } else {
    status = AppendRules(builder, context);
  }
  if (status == 0) {
    *image = static_cast<uint8_t*>(Nano::Alloc(environment, builder->Used()));
    if (*image == nullptr) {
      status = 22;
    } else {
      std::memcpy(*image, builder->Data(), builder->Used());
      *size = builder->Used();
    }
  }
  builder->Release();
  return status;
}

// The value tree is temporary and is released on success and failure alike; the text buffer is the
// caller's to release.
uint32_t BuildRulesDocument(const Context& context, Util::IBuffer** text) {
  *text = nullptr;
  IValue* document = Value::New();
  if (document == nullptr) return 22;
  uint32_t status = FillDocument(document, context);
  if (status == 0) status = document->WriteJSON(text);
  document->Release();
  return status;
}

// The message is a u32 size, a u32 CRC-32 and the image, so 100 image bytes make 108. A null image
// goes out as eight zero bytes. Because size + 8 is passed on as a 32-bit sum, an image may not
// exceed UINT32_MAX - 8, which WriteImages tests beforehand.
uint32_t SendImage(IQB* link, const uint8_t* image, uint32_t size) {
  if (link == nullptr) return 18;
  const PortLibrary* table = link->GetPortTable();
  if (table == nullptr) return kNoPortTable;
  std::unique_ptr<uint8_t[]> message(new (std::nothrow) uint8_t[uint64_t{size} + 8]);
  if (message == nullptr) return 22;
  if (image == nullptr) size = 0;
  Put<uint32_t>(message.get(), size);
  Put<uint32_t>(message.get() + 4, size != 0 ? Util::CRC32(image, size, 0) : 0);
  if (size != 0) std::memcpy(message.get() + 8, image, size);
  return table->QueryDriverInfo(kCommand, message.get(), size + 8, nullptr, 0) != 0 ? 23 : 0;
}

// The driver is told last, so a failure to store either value returns without sending the new
// image.
uint32_t WriteImages(Nano::Environment* environment, IQB* link, const uint8_t* image, uint64_t size, const void* text,
                     uint64_t textSize) {
  if (size > UINT32_MAX - 8) return 23;
  // Taken over the plain bytes, because Load recomputes it after decrypting the stored image.
  const uint32_t crc = Util::CRC32(image, size, 0);
  ParametersKey key;
  if (!key.Create()) return 23;
  void* sealed = nullptr;
  uint64_t sealedSize = 0;
  if (const uint32_t status = Nano::AesEncryptBuffer(environment, image, size, &sealed, &sealedSize)) return status;
  const uint32_t set = Platform::RegSetKeyValueW(key.Get(), nullptr, kImageValue, Platform::kRegBinary, sealed,
                                                 static_cast<uint32_t>(sealedSize));
  // Freed before the registry result is looked at, so both outcomes release the block.
  Nano::Free(environment, sealed);
  if (set != 0) return 23;
  CX::Util::DynMemPool document;
  // The registry call takes a 32-bit length, so a longer document is refused instead of being cut
  // by the cast below.
  if (!SealDocument(text, textSize, crc, document) || document.GetSize() > UINT32_MAX) return 23;
  if (Platform::RegSetKeyValueW(key.Get(), nullptr, kDocumentValue, Platform::kRegBinary, document.GetData(),
                                static_cast<uint32_t>(document.GetSize())) != 0) {
    return 23;
  }
  return SendImage(link, image, static_cast<uint32_t>(size));
}

// The inner scope closes the key before the driver is called. The empty image is sent even when
// the key does not open.
void Clear(IQB* link) {
  {
    ParametersKey key;
    if (key.Open(Platform::kKeySetValue)) {
      (void)Platform::RegDeleteValueW(key.Get(), kImageValue);
      (void)Platform::RegDeleteValueW(key.Get(), kDocumentValue);
    }
  }
  (void)SendImage(link, nullptr, 0);
}

// Queries twice, first for type and size, then for the data. The value may change in between: one
// that has grown fails the second query with 23, one that has shrunk is cut to the size reported.
// `bytes` is empty after every nonzero return.
uint32_t ReadParameterValue(const char16_t* name, std::vector<uint8_t>& bytes) {
  bytes.clear();
  ParametersKey key;
  if (!key.Open(Platform::kKeyQueryValue)) return 23;
  uint32_t type = 0;
  uint32_t size = 0;
  if (Platform::RegQueryValueExW(key.Get(), name, nullptr, &type, nullptr, &size) != 0) return 23;
  if (type != Platform::kRegBinary) return 5;
  if (size == 0) return 0;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return 22;
  }
  if (Platform::RegQueryValueExW(key.Get(), name, nullptr, &type, bytes.data(), &size) != 0 || size > bytes.size()) {
    bytes.clear();
    return 23;
  }
  bytes.resize(size);
  return 0;
}

// The image is decrypted for its checksum alone; its rules are neither parsed nor sent, and the
// layer is rebuilt from the document. A missing key or value ends with 23 from ReadParameterValue,
// while an empty value or document ends with 0 and leaves the layer untouched.
uint32_t Load(Nano::Environment* environment, IObjectManager* manager) {
  std::vector<uint8_t> value;
  if (const uint32_t status = ReadParameterValue(kImageValue, value)) return status;
  if (value.empty()) return 0;
  void* plain = nullptr;
  uint64_t plainSize = 0;
  if (const uint32_t status = Nano::AesDecryptBuffer(environment, value.data(), value.size(), &plain, &plainSize)) {
    return status;
  }
  const uint32_t crc = Util::CRC32(plain, plainSize, 0);
  Nano::Free(environment, plain);

  if (const uint32_t status = ReadParameterValue(kDocumentValue, value)) return status;
  if (value.empty()) return 0;
  CX::Util::DynMemPool text;
  if (!OpenDocument(value, crc, text)) return 23;
  if (text.GetSize() == 0) return 0;

  IValue* document = Value::New();
  if (document == nullptr) return 22;
  uint32_t status = document->ReadJSON(text.GetData(), text.GetSize());
  if (status == 0) status = SetLayer(manager, document);
  document->Release();
  return status;
}

// Follows the references from the root and checks each before using it. A root of 20 bytes with an
// array head at 24 and count 0 is accepted: 32 bytes, no rules. Failures clear the list, so the
// caller does not see part of an image.
uint32_t ParseImage(const uint8_t* image, uint64_t size, std::vector<ParsedRule>& rules) {
  rules.clear();
  if (image == nullptr || size < kRootSize) return 16;
  uint64_t first = 0;
  uint32_t count = 0;
  if (!ReadArray(image, size, 0, 16, kRuleSize, &first, &count)) return 16;
  try {
    // ReadArray has already limited the count to what the image can hold, so a wrong count cannot
    // ask for a huge reservation.
    rules.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = first + uint64_t{i} * kRuleSize;
      ParsedRule rule{};
      uint64_t conditions = 0;
      uint32_t conditionCount = 0;
      if (!ReadBlob(image, size, at, &rule.processMatch, &rule.processMatchSize) ||
          !ReadArray(image, size, at, 20, kConditionSize, &conditions, &conditionCount)) {
        rules.clear();
        return 16;
      }
      rule.conditions.reserve(conditionCount);
      for (uint32_t j = 0; j < conditionCount; ++j) {
        const uint64_t where = conditions + uint64_t{j} * kConditionSize;
        ParsedCondition condition{image + where, nullptr, 0};
        if (!ReadBlob(image, size, where, &condition.bytecode, &condition.bytecodeSize)) {
          rules.clear();
          return 16;
        }
        rule.conditions.push_back(condition);
      }
      rules.push_back(std::move(rule));
    }
  } catch (const std::bad_alloc&) {
    rules.clear();
    return 22;
  }
  return 0;
}

}  // namespace Z::QB::PersistentRules

// ---- The rule provider's policy walk ------------------------------------------------------
// The walk over the policy store collects the persistent layer's rules of this provider.

namespace Z::QB {
namespace {

// The walk carries its context as an integer; this turns it back into the pointer stored by
// OnApplyPolicyRulesBegin.
PersistentRules::Context* ContextOf(uint64_t context) {
  return reinterpret_cast<PersistentRules::Context*>(static_cast<uintptr_t>(context));
}

// Categories and rules of other layers are answered with 0 and not collected, so the walk can go
// on.
constexpr uint32_t kPersistentLayer = 1;

}  // namespace

// The context lives until OnApplyPolicyRulesEnd deletes it, so a successful begin needs its end.
// When memory runs out `*context` is 0, which the later callbacks answer with 17 when they need
// it.
uint32_t RuleProvider::OnApplyPolicyRulesBegin(uint64_t* context, uint64_t) {
  if (context == nullptr) return 16;
  auto* made = new (std::nothrow) PersistentRules::Context();
  *context = reinterpret_cast<uintptr_t>(made);
  return made != nullptr ? 0 : 22;
}

// Nothing is tracked between callbacks, because each rule arrives with its own plugin and category
// names.
uint32_t RuleProvider::OnApplyPolicyRulesBeginSlot(uint64_t, uint32_t) { return 0; }
uint32_t RuleProvider::OnApplyPolicyRulesEndCategory(uint64_t, uint32_t) { return 0; }

// The layer is tested before the context, so another layer's category gives 0 even with a zero
// context; OnApplyPolicyRulesRule tests in the other order and gives 17.
uint32_t RuleProvider::OnApplyPolicyRulesBeginCategory(uint64_t context, uint32_t layer, const char* category,
                                                       const char* plugin, int64_t categoryPriority) {
  if (layer != kPersistentLayer) return 0;
  if (context == 0) return 17;
  return ContextOf(context)->AddCategory(plugin, category, categoryPriority) ? 0 : 22;
}

// Copies the names but keeps the four object pointers as they come, without taking references. The
// string copies can throw before AddRule is reached, hence the try around the whole body.
uint32_t RuleProvider::OnApplyPolicyRulesRule(uint64_t context, uint32_t layer, const char* category,
                                              const char* plugin, int64_t categoryPriority, const char* rule,
                                              int64_t priority, uint32_t mode, IValue* processMatch,
                                              Policy::IRuleProcessMatcher::IProcessMatchData* matchData, IValue* data,
                                              IObject* ruleData) {
  if (context == 0) return 17;
  if (layer != kPersistentLayer) return 0;
  try {
    const PersistentRules::Context::Rule entry{category != nullptr ? category : "", categoryPriority,
                                               rule != nullptr ? rule : "", priority, mode, processMatch,
                                               matchData, data, ruleData};
    return ContextOf(context)->AddRule(entry, plugin) ? 0 : 22;
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

// Takes ownership of the context, so it is deleted on every path. If the walk reports an error,
// nothing is written, the values of an earlier walk stay in place, and the result is still 0.
uint32_t RuleProvider::OnApplyPolicyRulesEnd(uint64_t context, uint32_t lastRuleStatus) {
  std::unique_ptr<PersistentRules::Context> walk(ContextOf(context));
  if (walk == nullptr) {
    CleanBuffers();
    return 17;
  }
  uint32_t status = 0;
  if (lastRuleStatus != 0) {
    CX_LOG(CX::Log::kError, kTag, "OnApplyRulesEnd (persistent) bailing out due to error {1}", lastRuleStatus);
  } else {
    CX_LOG(CX::Log::kInformation, kTag, "OnApplyRulesEnd (persistent) OK");
    status = WritePersistentRules(*walk);
  }
  // Dropped before CleanBuffers, so the borrowed pointers are no longer held when it runs.
  walk.reset();
  CleanBuffers();
  return status;
}

// Both forms are built before either is stored, so a failed build leaves the registry and the
// driver as they were.
uint32_t RuleProvider::WritePersistentRules(const PersistentRules::Context& context) {
  if (context.Rules().empty()) {
    PersistentRules::Clear(DriverLink());
    return 0;
  }
  uint8_t* image = nullptr;
  uint64_t size = 0;
  uint32_t status = PersistentRules::BuildImage(environment_, context, &image, &size);
  if (status != 0) return status;
  Util::IBuffer* text = nullptr;
  status = PersistentRules::BuildRulesDocument(context, &text);
  if (status == 0) {
    status = PersistentRules::WriteImages(environment_, DriverLink(), image, size, text->GetData(), text->GetSize());
  }
  // The text can be null here when its build failed, while the image exists on every path to this
  // point.
  if (text != nullptr) text->Release();
  Nano::Free(environment_, image);
  return status;
}

uint32_t RuleProvider::LoadPersistentRules() { return PersistentRules::Load(environment_, manager_); }

}  // namespace Z::QB
