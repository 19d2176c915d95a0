/*
 * Turns a rules document into a RulesLayer and a layer back into a document. Parse descends from
 * plug-ins through providers and categories to rules, with one shared Reading and a Position that
 * gathers the indexes and names on the way down. It fills the caller's layer as it goes and undoes
 * nothing, so a failed parse can leave part of the document there. The layer files categories
 * under providers and keeps the plug-in's name on the category, so Write has to regroup them by
 * plug-in. Both directions report through status codes, with 0 for success.
 */
#include "process/RulesDocument.h"

#include <algorithm>
#include <cstring>

#include "cx/Logger.h"
#include "policy/IRuleProvider.h"
#include "policy/NamedComponent.h"
#include "policy/RuleDocumentFields.h"
#include "policy/RuleMode.h"
#include "values/IValue.h"

namespace Z::Process {
namespace {

constexpr const char* kTag = "Z.Process.AllRules";

// The value itself must not be null. An empty string is refused like a wrong type, because these
// names serve as look-up keys.
bool IsName(const IValue* value) { return value->IsString() && value->GetStringLength(0) != 0; }

// What the parse of one document shares.
struct Reading {
  uint32_t layer;
  IObjectManager* manager;
  // The caller's layer, filled in place; the reference makes a Reading valid only during that
  // Parse call.
  RulesLayer& fresh;
};

// Where a rule stands: the indexes of its entries, for the log lines, and the names above it.
struct Position {
  // Counted from 0, as the log lines show them: the second rule of the first category is
  // categories[0].rules[1].
  int32_t plugin = 0;
  int32_t provider = 0;
  int32_t category = 0;
  int32_t rule = 0;
  // Both names are borrowed from the document's values, not copied, so the document must stay
  // unchanged while a Position is in use.
  const char* pluginName = "";
  const char* providerId = "";
};

// The provider's rule data for one rule, with one reference, or null when it has none.
uint32_t RuleData(const Reading& reading, const Position& at, const CategoryEntry& category, const char* rule,
                  int64_t priority, uint32_t mode, IValue* data, IObject** out) {
  // Looked up anew for each rule. The two failures stay apart: 3 when the id yields no object, 16
  // when the object lacks the rule provider interface.
  Policy::NamedComponent<Policy::IRuleProvider> provider(reading.manager, at.providerId);
  if (provider.Object() == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to acquire rule provider '{1}'", at.providerId);
    return 3;
  }
  if (!provider) {
    CX_LOG(CX::Log::kError, kTag, "Failed to acquire rule provider interface for '{1}'", at.providerId);
    return 16;
  }
  const uint32_t status = provider->ParseRuleData(reading.layer, data, at.providerId, at.pluginName,
                                                  category.name.c_str(), category.priority, rule, priority, mode, out);
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get rule data for rule {1}.{2}.{3}.{4} with error {5}", at.pluginName,
           at.providerId, category.name.c_str(), rule, status);
  }
  return status;
}

// Checks the entry's own members and its uniqueness before the provider is asked, so ParseRuleData
// never sees a rule with a bad name, mode or data type. A failure here travels up through the
// category, provider and plug-in and ends the whole parse.
uint32_t ParseRule(const Reading& reading, const Position& at, CategoryEntry& category, const IValue* entry) {
  if (!entry->IsObject()) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}] must be an object", at.plugin,
           at.provider, at.category, at.rule);
    return 16;
  }
  const IValue* name = entry->Member("name");
  if (!IsName(name)) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}].name must be a non empty string",
           at.plugin, at.provider, at.category, at.rule);
    return 16;
  }
  const char* rule = name->GetString("");
  // No branch rejects a priority: whatever DocumentPriority makes of the member is used, unlike
  // the mode, which can fail the rule.
  const int64_t priority = Policy::DocumentPriority(entry->Member("priority"));
  uint32_t mode = 0;
  if (!Policy::DocumentMode(entry->Member("mode"), &mode)) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}].mode must be 'disable', 'test' or "
           "'production'",
           at.plugin, at.provider, at.category, at.rule);
    return 16;
  }
  const IValue* data = entry->Member("data");
  // This runs before the check that data is an object, so IsNonRuleData may be handed a value of
  // another type.
  if (mode == Policy::kModeTest && Policy::IsNonRuleData(data)) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}].mode must be 'disable', or "
           "'production' for non rules",
           at.plugin, at.provider, at.category, at.rule);
    return 16;
  }
  if (!data->IsObject()) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}].data must be an object ", at.plugin,
           at.provider, at.category, at.rule);
    return 16;
  }
  // A rule name has to be unique within its category only. With rules "a", "b", "a" the third is
  // logged as rules[2] and the parse ends with 33, the first two already added.
  if (category.rules.Find(rule) != nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}] is duplicate",
           at.plugin, at.provider, at.category, at.rule);
    return 33;
  }
  // The provider and the copy only read the data.
  IValue* held = const_cast<IValue*>(data);
  IObject* ruleData = nullptr;
  if (const uint32_t status = RuleData(reading, at, category, rule, priority, mode, held, &ruleData)) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}] failed to get rule data : {5}",
           at.plugin, at.provider, at.category, at.rule, status);
    return status;
  }
  const uint32_t status = category.rules.Add(rule, mode, held, ruleData, priority, false, false);
  // The reference from RuleData is given back whether or not Add succeeded, so an entry that keeps
  // the object needs a reference of its own. Null is a valid outcome: the rule is still added,
  // without provider data.
  if (ruleData != nullptr) ruleData->Release();
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules[{4}] : error {5} adding rule", at.plugin,
           at.provider, at.category, at.rule, status);
  }
  return status;
}

// Takes the Position by value, so the rule index it counts stays local and the caller's copy keeps
// pointing at the category.
uint32_t ParseCategory(const Reading& reading, Position at, ProviderEntry& provider, const IValue* entry) {
  if (!entry->IsObject()) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}].categories[{3}] must be an array",
           at.plugin, at.provider, at.category);
    return 16;
  }
  const IValue* name = entry->Member("name");
  if (!IsName(name)) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}].name must be a non empty string", at.plugin,
           at.provider, at.category);
    return 16;
  }
  const int64_t priority = Policy::DocumentPriority(entry->Member("priority"));
  // The provider entry may be shared between plug-ins, so the name must be unique across them. If
  // plug-ins A and B both name provider P with a category "c", the second "c" fails with 33.
  if (provider.FindCategory(name->GetString("")) != nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}].categories[{3}].name is duplicate",
           at.plugin, at.provider, at.category);
    return 33;
  }
  CategoryEntry* category = nullptr;
  // The category joins the layer before its rules are read, and stays there if one of them fails.
  // The plug-in name stored with it is what Write later groups by.
  if (const uint32_t status = provider.AddCategory(name->GetString(""), at.pluginName, priority, &category)) {
    CX_LOG(CX::Log::kError, kTag,
           "Process plugins[{1}].rules.providers[{2}].categories[{3}] : error {4} adding category", at.plugin,
           at.provider, at.category, status);
    return status;
  }
  const IValue* rules = entry->Member("rules");
  if (!rules->IsArray()) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}].categories[{3}].rules must be an array",
           at.plugin, at.provider, at.category);
    return 16;
  }
  // An empty array is accepted and leaves a category without rules.
  for (at.rule = 0; at.rule < rules->ArrayCount(); ++at.rule) {
    if (const uint32_t status = ParseRule(reading, at, *category, rules->Element(at.rule))) return status;
  }
  return 0;
}

uint32_t ParseProvider(const Reading& reading, Position at, const IValue* entry) {
  if (!entry->IsObject()) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}] must be an object", at.plugin,
           at.provider);
    return 16;
  }
  const IValue* name = entry->Member("name");
  if (!IsName(name)) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}].name must be a non empty string",
           at.plugin, at.provider);
    return 16;
  }
  // Set on this call's own copy, so the name reaches the categories and rules below but not the
  // next provider of the plug-in.
  at.providerId = name->GetString("");
  // The same provider named again, under this plug-in or another, shares one entry.
  ProviderEntry* provider = reading.fresh.FindProvider(at.providerId);
  if (provider == nullptr) {
    if (const uint32_t status = reading.fresh.AppendProvider(at.providerId, &provider)) {
      CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}] : error {3} adding provider",
             at.plugin, at.provider, status);
      return 0;
    }
  }
  const IValue* categories = entry->Member("categories");
  if (!categories->IsArray()) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers[{2}].categories must be an array",
           at.plugin, at.provider);
    return 16;
  }
  for (at.category = 0; at.category < categories->ArrayCount(); ++at.category) {
    if (const uint32_t status = ParseCategory(reading, at, *provider, categories->Element(at.category))) return status;
  }
  return 0;
}

uint32_t ParsePlugin(const Reading& reading, Position at, const IValue* entry) {
  if (!entry->IsObject()) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}] must be an object", at.plugin);
    return 16;
  }
  const IValue* name = entry->Member("name");
  if (!IsName(name)) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].name must be a non empty string", at.plugin);
    return 16;
  }
  at.pluginName = name->GetString("");
  // A plug-in without "rules" is valid and adds nothing to the layer, so Write will not list it.
  // When the member is present it must be an object with a "providers" array.
  if (!entry->HasMember("rules")) return 0;
  const IValue* rules = entry->Member("rules");
  if (!rules->IsObject()) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules must be an bject", at.plugin);
    return 16;
  }
  const IValue* providers = rules->Member("providers");
  if (!providers->IsArray()) {
    CX_LOG(CX::Log::kError, kTag, "Process plugins[{1}].rules.providers must be an array", at.plugin);
    return 16;
  }
  for (at.provider = 0; at.provider < providers->ArrayCount(); ++at.provider) {
    if (const uint32_t status = ParseProvider(reading, at, providers->Element(at.provider))) return status;
  }
  return 0;
}

// ---- Writing ------------------------------------------------------------------------------------

bool Before(const char* a, const char* b) { return std::strcmp(a, b) < 0; }

// The member, made when missing; null without memory.
IValue* Field(IValue* object, const char* key) {
  IValue* member = object->Member(key);
  return member->IsInvalid() ? nullptr : member;
}

// A new last element; null without memory.
IValue* Append(IValue* array) {
  IValue* element = array->AddElement(-1);
  return element->IsInvalid() ? nullptr : element;
}

// Gives 22 when the member cannot be made, otherwise whatever status setting the value returns;
// SetNumber does the same.
uint32_t SetText(IValue* object, const char* key, const char* text) {
  IValue* member = Field(object, key);
  return member != nullptr ? member->SetString(text) : 22;
}

uint32_t SetNumber(IValue* object, const char* key, int64_t number) {
  IValue* member = Field(object, key);
  return member != nullptr ? member->SetInt(number) : 22;
}

// A field that must become an empty container; null without memory.
IValue* Array(IValue* object, const char* key) {
  IValue* member = Field(object, key);
  return member != nullptr && member->SetArray() == 0 ? member : nullptr;
}

// Writes the four members that ParseRule reads. The element is appended first, so a failure part
// way leaves an incomplete rule in the array. The empty object used for missing data satisfies
// ParseRule's type check.
uint32_t WriteRule(const RuleEntry& rule, IValue* rules) {
  IValue* out = Append(rules);
  if (out == nullptr) return 22;
  if (const uint32_t status = SetText(out, "name", rule.name.c_str())) return status;
  if (const uint32_t status = SetText(out, "mode", Policy::ModeName(rule.mode))) return status;
  if (const uint32_t status = SetNumber(out, "priority", rule.priority)) return status;
  IValue* data = Field(out, "data");
  if (data == nullptr) return 22;
  // A shared rule may have come without data; a document rule always has an object.
  return rule.data != nullptr ? data->CopyFrom(rule.data) : data->SetObject();
}

// The plug-in's name is not written here, as the enclosing entry already carries it. "rules" is
// made even for a category without any, because ParseCategory refuses a missing array.
uint32_t WriteCategory(const CategoryEntry& category, IValue* categories) {
  IValue* out = Append(categories);
  if (out == nullptr) return 22;
  if (const uint32_t status = SetText(out, "name", category.name.c_str())) return status;
  if (const uint32_t status = SetNumber(out, "priority", category.priority)) return status;
  IValue* rules = Array(out, "rules");
  if (rules == nullptr) return 22;
  for (const Policy::Owned<RuleEntry>& rule : category.rules) {
    if (const uint32_t status = WriteRule(*rule, rules)) return status;
  }
  return 0;
}

// A provider with categories from two plug-ins matches both and is written under each; one without
// categories matches none and is left out.
bool HasPlugin(const ProviderEntry& provider, const char* plugin) {
  return std::any_of(provider.categories.begin(), provider.categories.end(),
                     [plugin](const auto& category) { return std::strcmp(category->plugin.c_str(), plugin) == 0; });
}

// One plug-in entry: the providers that hold categories of the plug-in, by class id, each
// with those categories in its own order.
uint32_t WritePlugin(const RulesLayer& layer, const char* plugin, IValue* plugins) {
  // Borrowed pointers, so sorting them leaves the order of the layer itself untouched.
  Policy::Vector<const ProviderEntry*> providers;
  for (const Policy::Owned<ProviderEntry>& provider : layer) {
    if (HasPlugin(*provider, plugin)) providers.push_back(provider.get());
  }
  std::sort(providers.begin(), providers.end(), [](const ProviderEntry* a, const ProviderEntry* b) {
    return Before(a->classId.c_str(), b->classId.c_str());
  });

  IValue* out = Append(plugins);
  if (out == nullptr) return 22;
  if (const uint32_t status = SetText(out, "name", plugin)) return status;
  IValue* rules = Field(out, "rules");
  IValue* providerList = rules != nullptr ? Array(rules, "providers") : nullptr;
  if (providerList == nullptr) return 22;
  for (const ProviderEntry* provider : providers) {
    IValue* entry = Append(providerList);
    if (entry == nullptr) return 22;
    if (const uint32_t status = SetText(entry, "name", provider->classId.c_str())) return status;
    IValue* categories = Array(entry, "categories");
    if (categories == nullptr) return 22;
    for (const Policy::Owned<CategoryEntry>& category : provider->categories) {
      // With categories c1 of "a", c2 of "b" and c3 of "a", the entry for "a" gets c1 and c3, and
      // c2 waits for the call for "b".
      if (std::strcmp(category->plugin.c_str(), plugin) != 0) continue;
      if (const uint32_t status = WriteCategory(*category, categories)) return status;
    }
  }
  return 0;
}

// Gathers one name per category and reduces them to one per plug-in: "b", "a", "b" sorts to "a",
// "b", "b" and ends as "a", "b". The pointers borrow the categories' texts, so the layer must not
// change meanwhile.
uint32_t WriteLayer(const RulesLayer& layer, IValue* plugins) {
  Policy::Vector<const char*> names;
  for (const Policy::Owned<ProviderEntry>& provider : layer) {
    for (const Policy::Owned<CategoryEntry>& category : provider->categories) names.push_back(category->plugin.c_str());
  }
  // Sorting has to come first, since std::unique drops only neighbouring equals. Both steps
  // compare the texts, as equal names from different categories have different addresses.
  std::sort(names.begin(), names.end(), Before);
  names.erase(std::unique(names.begin(), names.end(),
                          [](const char* a, const char* b) { return std::strcmp(a, b) == 0; }),
              names.end());
  for (const char* name : names) {
    if (const uint32_t status = WritePlugin(layer, name, plugins)) return status;
  }
  return 0;
}

}  // namespace

// A null document, or one without a "plugins" array, gives 5, while wrong types further down give
// 16. An empty array succeeds and adds nothing.
uint32_t RulesDocument::Parse(const IValue* document, uint32_t layer, IObjectManager* manager, RulesLayer& fresh) {
  const IValue* plugins = document != nullptr ? document->Member("plugins") : nullptr;
  if (plugins == nullptr || !plugins->IsArray()) {
    CX_LOG(CX::Log::kError, kTag, "Rules must have a root array called plugins");
    return 5;
  }
  const Reading reading{layer, manager, fresh};
  Position at;
  for (at.plugin = 0; at.plugin < plugins->ArrayCount(); ++at.plugin) {
    if (const uint32_t status = ParsePlugin(reading, at, plugins->Element(at.plugin))) return status;
  }
  return 0;
}

uint32_t RulesDocument::Write(const RulesLayer& layer, IValue* target) {
  if (target == nullptr || target->IsInvalid()) return 16;
  // Replaces what "plugins" held before. An empty layer therefore gives an empty array, which
  // Parse accepts.
  IValue* plugins = Array(target, "plugins");
  if (plugins == nullptr) return 22;
  // Growing the lists of names and providers can throw; whatever is thrown becomes 22, so no
  // exception reaches the caller. The target may then hold part of the output.
  try {
    return WriteLayer(layer, plugins);
  } catch (...) {
    return 22;
  }
}

}  // namespace Z::Process
