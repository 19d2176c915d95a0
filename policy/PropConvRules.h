#pragma once
#include <cstdint>

#include "policy/IConfigUpdater.h"
#include "policy/QuietRuleProvider.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::PropsProvider {

// The provider of rules that give the processes they match extra typed properties. A rule's
// data lists them:
//
//   {"props": [{"name": "vendor.trusted", "type": "bool", "value": true},
//              {"name": "vendor.tags", "type": "string[]", "value": ["a", "b"]}]}
//
// Its rule data is a property collection holding exactly those properties; when a rule is
// added to a process the collection is merged into the process's own, so later rules overwrite
// what earlier ones set. A "props" that cannot be read whole leaves the rule without rule data:
// it is stored and never changes a process. Nothing is logged for it.
//
// Type names ("bool" ... "blob", "bool[]" ... "blob[]") ignore letter case. Integer types take
// JSON integers, cut to their width; "float" and "double" take numbers with a fraction or an
// exponent; "char" and "wchar" integers; "string" and "wstring" texts; "blob" an even count of
// hexadecimal digits. Names, texts, blobs, arrays and their elements are limited to 65535 bytes,
// units or elements.
//
// Stateless: its phases and its configuration accept everything and change nothing; its rule
// data is never changed once made, so one rule merges into many processes at once.
class PropConvRules final : public Object<PropConvRules, IPlugin, Policy::IConfigUpdater, Policy::QuietRuleProvider> {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.PropConvRules";
  static constexpr int64_t kOrder = 1000;

  static PropConvRules* Create(IObject* outer = nullptr) { return Make(outer); }

  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  uint32_t UpdateConfig(const IValue*) override { return 0; }

  int64_t GetOrder() override { return kOrder; }
  uint32_t GetPassFlags() override { return kPassProcess; }
  // The rule's property collection, or null rule data; always 0.
  uint32_t ParseRuleData(uint32_t layer, IValue* data, const char* provider, const char* plugin, const char* category,
                         int64_t categoryPriority, const char* rule, int64_t priority, uint32_t mode,
                         IObject** ruleData) override;
  // Merges the rule data into the owner's properties: 0, also without rule data; 17 when the
  // owner has no property collection or the rule data is none.
  uint32_t ApplyRuleToProps(IObject* owner, uint32_t layer, const char* category, const char* rule, uint32_t mode,
                            IValue* data, IObject* ruleData, int64_t priority) override;

 private:
  friend class Object<PropConvRules, IPlugin, Policy::IConfigUpdater, Policy::QuietRuleProvider>;
  PropConvRules();
  ~PropConvRules() override;
};

}  // namespace Z::PropsProvider
