// The policy store's documents: parsing one into a fresh layer and merging it in, writing a
// layer back, and both through files.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "cx/Logger.h"
#include "policy/AllRules.h"
#include "policy/RuleMode.h"
#include "sdk/SRWLockGuard.h"
#include "values/JSONFile.h"
#include "values/Value.h"

namespace Z::Policy {
namespace {

// The places the parser's messages name; the texts are the ones integrators have always seen.
#define Z_POLICY_PLUGIN "Policy plugins[{1}]"
// Each macro extends the literal before it, so a message takes its indices in the fixed order i,
// j, k, l, counted from zero. A status comes as the next placeholder: {3} for a provider, {4} for
// a category, {5} for a rule. The second provider of the first plug-in is reported as
// plugins[0].rules.providers[1].
#define Z_POLICY_PROVIDER Z_POLICY_PLUGIN ".rules.providers[{2}]"
#define Z_POLICY_CATEGORY Z_POLICY_PROVIDER ".categories[{3}]"
#define Z_POLICY_RULE Z_POLICY_CATEGORY ".rules[{4}]"

// What PriorityOf gives for a value that is neither integer nor double; a document that spells out
// 9223372036854775807 gets the same priority.
constexpr int64_t kNoPriority = std::numeric_limits<int64_t>::max();

// Each message is a call site of its own, so that its trace statement is too.
#define Z_POLICY_REFUSE(...) CX_LOG(CX::Log::kError, AllRules::kClassId, __VA_ARGS__)

bool NonEmptyText(const IValue* value) { return value->IsString() && value->GetStringLength(0) != 0; }

// A double is cut toward zero (the smallest i64 when it does not fit), an integer taken as it
// is, anything else is no priority.
int64_t PriorityOf(const IValue* value) {
  if (value->IsInt()) return value->GetInt(0);
  if (!value->IsDouble()) return kNoPriority;
  const double number = value->GetDouble(0);
  // The upper bound is exclusive because 2^63 is one past the largest i64, and the cast below is
  // undefined for a value that does not fit. Written as a negated range, the test also catches
  // NaN, which fails both comparisons. So 2.9 gives 2, -2.9 gives -2, and 1e19, -1e19 and NaN all
  // give the smallest i64.
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(number);
}

// A missing mode, or one that is no text, is production; the text is compared exactly.
bool ModeOf(const IValue* value, uint32_t* mode) {
  *mode = kModeProduction;
  if (!value->IsString()) return true;
  const char* text = value->GetString("");
  if (std::strcmp(text, "disabled") == 0) {
    *mode = kModeDisabled;
  } else if (std::strcmp(text, "test") == 0) {
    *mode = kModeTest;
  } else if (std::strcmp(text, "production") != 0) {
    // The mode has already been set to production here, so a caller must look at the result and
    // not only at the mode. "Production" with a capital ends here, and ParseRules turns that into
    // status 16.
    return false;
  }
  return true;
}

// Folds the first text only; the second must already be lower case. The loop stops at the end of
// the shorter text, and the last comparison then holds only when both have ended: "Filter" equals
// "filter", while "filters" does not, because its 's' meets the terminator.
bool EqualsIgnoringAsciiCase(const char* text, const char* lower) {
  for (; *text != '\0' && *lower != '\0'; ++text, ++lower) {
    const char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (c != *lower) return false;
  }
  return *text == *lower;
}

// Rules that act on operations cannot be tested: only plain rules (and data of other types)
// may be.
bool RefusesTest(const IValue* data) {
  const IValue* type = data->Member("type");
  // Data that is no object is not refused here; ParseRules goes on to refuse it with the message
  // about data itself.
  if (!data->IsObject() || !type->IsString()) return false;
  const char* text = type->GetString("");
  return EqualsIgnoringAsciiCase(text, "filter") || EqualsIgnoringAsciiCase(text, "notification") ||
         EqualsIgnoringAsciiCase(text, "syncnotification");
}

// The inverse of ModeOf, so a written layer can be parsed again. A value other than production and
// test is written as disabled.
const char* ModeName(uint32_t mode) {
  if (mode == kModeProduction) return "production";
  return mode == kModeTest ? "test" : "disabled";
}

// ---- Writing a layer --------------------------------------------------------------------------

// A category of the layer with the names it is grouped by.
struct Grouped {
  const char* plugin;
  const char* provider;
  const CategoryEntry* category;
};

// The new last element of an array, an object; null without memory.
IValue* AppendObject(IValue* array) {
  // A failed add shows as an invalid value, not as null. When only SetObject fails, the new
  // element stays in the array, so the callers give up the whole write.
  IValue* element = array->AddElement(-1);
  return element->IsInvalid() || element->SetObject() != 0 ? nullptr : element;
}

// A new member of an object, or null without memory.
IValue* NewMember(IValue* object, const char* key) {
  IValue* member = object->AddMember(key, false);
  return member->IsInvalid() ? nullptr : member;
}

// Gives 22 when the member cannot be made, otherwise the status of setting the text. Zero is
// success, so callers that declare the status inside an if return failures only.
uint32_t SetText(IValue* object, const char* key, const char* text) {
  IValue* member = NewMember(object, key);
  return member == nullptr ? 22 : member->SetString(text);
}

uint32_t SetNumber(IValue* object, const char* key, int64_t number) {
  IValue* member = NewMember(object, key);
  return member == nullptr ? 22 : member->SetInt(number);
}

// A new empty array member; null without memory.
IValue* NewArray(IValue* object, const char* key) {
  IValue* member = NewMember(object, key);
  return member == nullptr || member->SetArray() != 0 ? nullptr : member;
}

// Writes the members that ParseRules reads, including those the source may have left out: a rule
// parsed without a mode or priority comes out with "production" and the number in kNoPriority, and
// both parse back to the same values.
uint32_t WriteRule(IValue* rules, const RuleEntry& rule) {
  IValue* entry = AppendObject(rules);
  if (entry == nullptr) return 22;
  if (const uint32_t status = SetText(entry, "name", rule.name.c_str())) return status;
  if (const uint32_t status = SetText(entry, "mode", ModeName(rule.mode))) return status;
  if (const uint32_t status = SetNumber(entry, "priority", rule.priority)) return status;
  IValue* match = NewMember(entry, "process_match");
  if (match == nullptr) return 22;
  if (const uint32_t status = match->CopyFrom(rule.processMatch)) return status;
  IValue* data = NewMember(entry, "data");
  if (data == nullptr) return 22;
  return data->CopyFrom(rule.data);
}

// The category's plug-in is not written here, since the enclosing plug-in entry names it. A
// category without rules still gets an empty array, because ParseCategories refuses one whose
// "rules" is missing.
uint32_t WriteCategory(IValue* categories, const CategoryEntry& category) {
  IValue* entry = AppendObject(categories);
  if (entry == nullptr) return 22;
  if (const uint32_t status = SetText(entry, "name", category.name.c_str())) return status;
  if (const uint32_t status = SetNumber(entry, "priority", category.priority)) return status;
  IValue* rules = NewArray(entry, "rules");
  if (rules == nullptr) return 22;
  for (const Owned<RuleEntry>& rule : category.rules) {
    if (const uint32_t status = WriteRule(rules, *rule)) return status;
  }
  return 0;
}

// Plug-in entries by plug-in name, in each the provider entries by class id, in each the
// provider's categories of that plug-in in the layer's order.
uint32_t WriteLayer(const PolicyLayer& layer, IValue* target) {
  // The rows borrow pointers into the layer, so it must not change until this returns; ToValue
  // holds the shared lock for that. As rows come from categories, a provider without any does not
  // appear in the output.
  Vector<Grouped> grouped;
  for (const Owned<ProviderEntry>& provider : layer) {
    for (const Owned<CategoryEntry>& category : provider->categories) {
      grouped.push_back(Grouped{category->plugin.c_str(), provider->classId.c_str(), category.get()});
    }
  }
  // The loop below compares a row with its neighbour only, so equal plug-ins and equal providers
  // must be adjacent. With P1 holding categories of B and A, and P2 one of A, the order becomes
  // A/P1, A/P2, B/P1. Stability keeps the categories of one such pair in the layer's order.
  std::stable_sort(grouped.begin(), grouped.end(), [](const Grouped& a, const Grouped& b) {
    const int plugins = std::strcmp(a.plugin, b.plugin);
    return plugins != 0 ? plugins < 0 : std::strcmp(a.provider, b.provider) < 0;
  });

  // Made even when there are no rows: an empty layer gives an empty array, which Parse accepts,
  // whereas a missing one is refused with 5.
  IValue* plugins = target->Member("plugins");
  if (plugins->IsInvalid() || plugins->SetArray() != 0) return 22;
  IValue* providers = nullptr;
  IValue* categories = nullptr;
  for (size_t at = 0; at < grouped.size(); ++at) {
    const Grouped& item = grouped[at];
    const bool newPlugin = at == 0 || std::strcmp(grouped[at - 1].plugin, item.plugin) != 0;
    if (newPlugin) {
      IValue* entry = AppendObject(plugins);
      if (entry == nullptr) return 22;
      if (const uint32_t status = SetText(entry, "name", item.plugin)) return status;
      IValue* rules = NewMember(entry, "rules");
      if (rules == nullptr || rules->SetObject() != 0 || (providers = NewArray(rules, "providers")) == nullptr) {
        return 22;
      }
    }
    // A new plug-in also forces a new provider entry. For the rows A/P1 and B/P1 the provider
    // names are equal, and without this test the category of B would be written into the array
    // still open under A.
    if (newPlugin || std::strcmp(grouped[at - 1].provider, item.provider) != 0) {
      IValue* entry = AppendObject(providers);
      if (entry == nullptr) return 22;
      if (const uint32_t status = SetText(entry, "name", item.provider)) return status;
      if ((categories = NewArray(entry, "categories")) == nullptr) return 22;
    }
    if (const uint32_t status = WriteCategory(categories, *item.category)) return status;
  }
  return 0;
}

}  // namespace

// ---- Parsing ----------------------------------------------------------------------------------

uint32_t AllRules::Parse(PolicyLayer& fresh, uint32_t layer, const IValue* document, const char* defaultMatcher) {
  // Walks the document depth first and fills the fresh layer on the way, stopping at the first
  // refusal: 5 without the root array, 16 for a wrong form, 33 for a duplicate. The layer may then
  // be half filled, so the caller must drop it, as SetRules does. The document must not be null.
  const IValue* plugins = document->Member("plugins");
  if (!plugins->IsArray()) {
    Z_POLICY_REFUSE("Rules must have a root array called plugins");
    return 5;
  }
  const int32_t count = plugins->ArrayCount();
  for (int32_t i = 0; i < count; ++i) {
    const IValue* entry = plugins->Element(i);
    if (!entry->IsObject()) {
      Z_POLICY_REFUSE(Z_POLICY_PLUGIN " must be an object", i);
      return 16;
    }
    const IValue* name = entry->Member("name");
    if (!NonEmptyText(name)) {
      Z_POLICY_REFUSE(Z_POLICY_PLUGIN ".name must be a non empty string", i);
      return 16;
    }
    // A plug-in entry need not carry rules; one with only a name, or with a name and a "config" as
    // the configuration store writes it, is passed over.
    if (!entry->HasMember("rules")) continue;
    const IValue* rules = entry->Member("rules");
    if (!rules->IsObject()) {
      Z_POLICY_REFUSE(Z_POLICY_PLUGIN ".rules must be an bject", i);
      return 16;
    }
    const IValue* providers = rules->Member("providers");
    if (!providers->IsArray()) {
      Z_POLICY_REFUSE(Z_POLICY_PLUGIN ".rules.providers must be an array", i);
      return 16;
    }
    const uint32_t status = ParseProviders(fresh, layer, providers, i, name->GetString(""), defaultMatcher);
    if (status != 0) return status;
  }
  return 0;
}

// A provider that cannot be added is left out with its categories; the document goes on.
uint32_t AllRules::ParseProviders(PolicyLayer& fresh, uint32_t layer, const IValue* providers, int32_t i,
                                  const char* plugin, const char* defaultMatcher) {
  const int32_t count = providers->ArrayCount();
  for (int32_t j = 0; j < count; ++j) {
    const IValue* entry = providers->Element(j);
    if (!entry->IsObject()) {
      Z_POLICY_REFUSE(Z_POLICY_PROVIDER " must be an object", i, j);
      return 16;
    }
    const IValue* name = entry->Member("name");
    if (!NonEmptyText(name)) {
      Z_POLICY_REFUSE(Z_POLICY_PROVIDER ".name must be a non empty string", i, j);
      return 16;
    }
    // The provider may already exist from an earlier plug-in entry or an earlier element of this
    // array; its categories then join the same entry.
    ProviderEntry* provider = fresh.FindProvider(name->GetString(""));
    if (provider == nullptr) {
      if (const uint32_t status = AddProviderEntry(fresh, name->GetString(""), &provider)) {
        Z_POLICY_REFUSE(Z_POLICY_PROVIDER " : error {3} adding provider", i, j, status);
        continue;
      }
    }
    const IValue* categories = entry->Member("categories");
    if (!categories->IsArray()) {
      Z_POLICY_REFUSE(Z_POLICY_PROVIDER ".categories must be an array", i, j);
      return 16;
    }
    if (const uint32_t status = ParseCategories(*provider, layer, categories, i, j, plugin, defaultMatcher)) {
      return status;
    }
  }
  return 0;
}

uint32_t AllRules::ParseCategories(ProviderEntry& provider, uint32_t layer, const IValue* categories, int32_t i,
                                   int32_t j, const char* plugin, const char* defaultMatcher) {
  const int32_t count = categories->ArrayCount();
  for (int32_t k = 0; k < count; ++k) {
    const IValue* entry = categories->Element(k);
    if (!entry->IsObject()) {
      Z_POLICY_REFUSE(Z_POLICY_CATEGORY " must be an array", i, j, k);
      return 16;
    }
    const IValue* name = entry->Member("name");
    if (!NonEmptyText(name)) {
      Z_POLICY_REFUSE(Z_POLICY_CATEGORY ".name must be a non empty string", i, j, k);
      return 16;
    }
    const int64_t priority = PriorityOf(entry->Member("priority"));
    // Names are unique within a provider across all plug-ins of the document, since the provider
    // entry is shared. If plug-ins A and B both give provider P a category "net", the second is
    // refused with 33.
    if (provider.categories.Find(name->GetString("")) != nullptr) {
      Z_POLICY_REFUSE(Z_POLICY_CATEGORY ".name is duplicate", i, j, k);
      return 33;
    }
    CategoryEntry* category = nullptr;
    // The category joins the provider before its rules are checked, because ParseRules appends
    // into it. A later refusal leaves it there, in a layer that is then thrown away.
    if (const uint32_t status = AddCategoryEntry(provider, name->GetString(""), plugin, priority, &category)) {
      Z_POLICY_REFUSE(Z_POLICY_CATEGORY " : error {4} adding category", i, j, k, status);
      return status;
    }
    const IValue* rules = entry->Member("rules");
    if (!rules->IsArray()) {
      Z_POLICY_REFUSE(Z_POLICY_CATEGORY ".rules must be an array", i, j, k);
      return 16;
    }
    if (const uint32_t status = ParseRules(provider, *category, layer, rules, i, j, k, defaultMatcher)) {
      return status;
    }
  }
  return 0;
}

uint32_t AllRules::ParseRules(ProviderEntry& provider, CategoryEntry& category, uint32_t layer, const IValue* rules,
                              int32_t i, int32_t j, int32_t k, const char* defaultMatcher) {
  const int32_t count = rules->ArrayCount();
  for (int32_t l = 0; l < count; ++l) {
    const IValue* entry = rules->Element(l);
    if (!entry->IsObject()) {
      Z_POLICY_REFUSE(Z_POLICY_RULE " must be an object", i, j, k, l);
      return 16;
    }
    const IValue* name = entry->Member("name");
    if (!NonEmptyText(name)) {
      Z_POLICY_REFUSE(Z_POLICY_RULE ".name must be a non empty string", i, j, k, l);
      return 16;
    }
    const int64_t priority = PriorityOf(entry->Member("priority"));
    uint32_t mode = kModeProduction;
    if (!ModeOf(entry->Member("mode"), &mode)) {
      Z_POLICY_REFUSE(Z_POLICY_RULE ".mode must be 'disable', 'test' or 'production'", i, j, k, l);
      return 16;
    }
    const IValue* data = entry->Member("data");
    // Only an explicit "test" can be refused here: data of type "Filter" gives 16 with that mode
    // and passes with "production" or without a mode.
    if (mode == kModeTest && RefusesTest(data)) {
      Z_POLICY_REFUSE(Z_POLICY_RULE ".mode must be 'disable', or 'production' for non rules", i, j, k, l);
      return 16;
    }
    const IValue* match = entry->Member("process_match");
    if (!match->IsObject()) {
      Z_POLICY_REFUSE(Z_POLICY_RULE ".process_match must be an object ", i, j, k, l);
      return 16;
    }
    if (!data->IsObject()) {
      Z_POLICY_REFUSE(Z_POLICY_RULE ".data must be an object ", i, j, k, l);
      return 16;
    }
    // Uniqueness is per category, so the same rule name may appear in two categories.
    if (category.rules.Find(name->GetString("")) != nullptr) {
      Z_POLICY_REFUSE(Z_POLICY_RULE " is duplicate", i, j, k, l);
      return 33;
    }
    // The pointers refer to the document, the fresh layer and the caller's matcher name, all of
    // which outlive the call below. The category's priority travels beside the rule's own, which
    // comes last.
    const RuleArguments rule{layer,
                             provider.classId.c_str(),
                             category.plugin.c_str(),
                             category.name.c_str(),
                             category.priority,
                             defaultMatcher,
                             name->GetString(""),
                             mode,
                             match,
                             data,
                             priority};
    if (const uint32_t status = AppendRule(category, rule)) {
      Z_POLICY_REFUSE(Z_POLICY_RULE " : error {5} adding rule", i, j, k, l, status);
      return status;
    }
  }
  // Ordering runs once, after the last rule has been appended. An early return skips it, which
  // does no harm as the fresh layer is then dropped.
  category.rules.Order();
  return 0;
}

#undef Z_POLICY_REFUSE
#undef Z_POLICY_RULE
#undef Z_POLICY_CATEGORY
#undef Z_POLICY_PROVIDER
#undef Z_POLICY_PLUGIN

// ---- Documents --------------------------------------------------------------------------------

// The document is parsed into a fresh layer, which then takes over what it does not replace and
// becomes the layer; a failure anywhere leaves the layer as it was. What was replaced is released
// after the lock is given back.
uint32_t AllRules::SetRules(uint32_t layer, const IValue* document, const char* defaultMatcher) {
  if (document == nullptr) return 16;
  // Declared ahead of the try block and both guards, so it is destroyed after they are. Moving it
  // inside a guarded scope would release the replaced entries under the lock.
  PolicyLayer fresh;
  try {
    {
      SRWExclusiveGuard guard(lock_);
      // The document is judged before the started state and the layer index, so a malformed one
      // reports its own status even when 17 or 3 would apply as well.
      if (const uint32_t status = Parse(fresh, layer, document, defaultMatcher)) return status;
    }
    if (!Started()) return 17;
    SRWExclusiveGuard guard(lock_);
    // Asked again because the state may have changed while this thread waited for the lock; the
    // check above merely spares a stopped store the wait.
    if (!Started()) return 17;
    if (layer >= kLayerCount) return 3;
    // The merge works on the layer as it is now, not as it was during the parse, so another call
    // that finished in between is taken into account. TakeOver must come before the swap:
    // afterwards the fresh layer holds the old content.
    if (const uint32_t status = fresh.TakeOver(layers_[layer])) return status;
    layers_[layer].Swap(fresh);
  } catch (const std::bad_alloc&) {
    return 22;
  }
  return 0;
}

// Needs no started store, only a valid layer index. A failure midway can leave the target partly
// written, so a caller must not use it then.
uint32_t AllRules::ToValue(uint32_t layer, IValue* target) {
  if (target == nullptr || target->IsInvalid()) return 16;
  if (layer >= kLayerCount) return 3;
  try {
    SRWSharedGuard guard(lock_);
    return WriteLayer(layers_[layer], target);
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

// On success the caller owns one reference to the value and must release it. On failure after the
// null check the output is null, and the partly written value is released here.
uint32_t AllRules::GetRules(uint32_t layer, IValue** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  IValue* made = Value::New();
  if (made == nullptr) return 22;
  if (const uint32_t status = ToValue(layer, made)) {
    made->Release();
    return status;
  }
  *out = made;
  return 0;
}

// One body for both path types; the overload of ReadJSONFile follows from the type. A failed read
// never reaches SetRules, and the document is released on either outcome.
template <typename Path>
uint32_t AllRules::Load(uint32_t layer, Path path, const char* defaultMatcher) {
  IValue* document = Value::New();
  if (document == nullptr) return 22;
  uint32_t status = ReadJSONFile(document, path);
  if (status == 0) status = SetRules(layer, document, defaultMatcher);
  document->Release();
  return status;
}

uint32_t AllRules::LoadFromFile(uint32_t layer, const WChar* path, const char* defaultMatcher) {
  return Load(layer, path, defaultMatcher);
}

uint32_t AllRules::LoadFromFile(uint32_t layer, const char* path, const char* defaultMatcher) {
  return Load(layer, path, defaultMatcher);
}

// The whole text is made before the file is touched, and the save path replaces the file only
// once the new one is complete: a bad layer or a failing write leaves the file saved before.
template <typename Path>
uint32_t AllRules::Save(uint32_t layer, Path path) {
  // GetRules has given its lock back by the time it returns, so a slow disk holds up no other
  // caller; the file shows the layer as it was at that moment.
  IValue* document = nullptr;
  if (const uint32_t status = GetRules(layer, &document)) return status;
  const uint32_t status = SaveJSONFile(document, path);
  document->Release();
  return status;
}

uint32_t AllRules::SaveToFile(uint32_t layer, const WChar* path) { return Save(layer, path); }
uint32_t AllRules::SaveToFile(uint32_t layer, const char* path) { return Save(layer, path); }

}  // namespace Z::Policy
