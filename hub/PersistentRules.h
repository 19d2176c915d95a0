#pragma once
// The persistent layer's rules of the hub's rule provider, as the driver keeps them across
// restarts. A policy walk collects them into a Context; at its end the provider builds:
//
// - the image the driver receives (command 8219) and that "sxpr" keeps enciphered by
//   Nano::AesEncryptBuffer; a proto image (hub/NanoProtoBuilder.h):
//     root       20 bytes: header, @16 u32 offset of the rules array
//     rules      {u32 n, 4 zero, n x Rule}
//     Rule       24 bytes: header, @16 blob of the process_match bytecode, @20 conditions array
//     Condition 120 bytes: header, @16 bytecode blob, @24 class, @32 operation, @40 id,
//                @48 type, @52 value flags, @56 value mask, @64 um_values (both the low 32
//                bits sign-extended), @72 rule type 0, @76 mode, @80 trigger_log_event,
//                @104 actions, @112 verdict, @116 1
// - the rules as a policy document, Snappy-compressed and AES-128-filtered ("sxprex"), keyed
//   with the CRC-32 of the plain image; it is what the kit restores the layer from at start.
//
// Both values are REG_BINARY under HKEY_LOCAL_MACHINE\kParametersKey; a walk without any
// persistent rule of the provider deletes them and sends the empty image.
#include <cstdint>
#include <string>
#include <vector>

#include "hub/NanoEnvironment.h"
#include "policy/IRuleProcessMatcher.h"

namespace Z {
class IObject;
class IObjectManager;
class IValue;
namespace Util {
class IBuffer;
}
}  // namespace Z

namespace Z::QB {
class IQB;
}

namespace Z::QB::PersistentRules {

inline constexpr const char16_t* kParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\sxflt\\Parameters";
inline constexpr const char16_t* kImageValue = u"sxpr";
inline constexpr const char16_t* kDocumentValue = u"sxprex";
inline constexpr uint32_t kCommand = 0x201B;
inline constexpr uint64_t kRootSize = 20;
inline constexpr uint64_t kRuleSize = 24;
inline constexpr uint64_t kConditionSize = 120;

// What one walk met of the persistent layer. The values and objects are the rule store's and
// are only borrowed: the context lives no longer than the walk that made it.
class Context {
 public:
  struct Rule {
    std::string category;
    int64_t categoryPriority;
    std::string name;
    int64_t priority;
    uint32_t mode;
    const IValue* processMatch;
    Policy::IRuleProcessMatcher::IProcessMatchData* matchData;
    const IValue* data;
    IObject* ruleData;
  };
  struct CategoryRule {
    std::string name;
    int64_t priority;
    uint32_t mode;
    const IValue* processMatch;
    const IValue* data;
  };
  struct Category {
    std::string name;
    int64_t priority;
    std::vector<CategoryRule> rules;
  };
  struct Plugin {
    std::string name;
    std::vector<Category> categories;
  };

  // Both false only without memory.
  bool AddCategory(const char* plugin, const char* category, int64_t priority);
  bool AddRule(const Rule& rule, const char* plugin);

  const std::vector<Rule>& Rules() const { return rules_; }
  const std::vector<Plugin>& Plugins() const { return plugins_; }

 private:
  Category* FindOrAdd(const char* plugin, const char* category, int64_t priority);

  std::vector<Rule> rules_;
  std::vector<Plugin> plugins_;
};

// The image of the context's rules in a block of the environment (freed with Nano::Free).
// 0; 22 without memory; 23 with the failure logged; 16 for a condition that is not a plain
// rule or whose record is malformed.
uint32_t BuildImage(Nano::Environment* environment, const Context& context, uint8_t** image, uint64_t* size);
// The policy document of the context's rules as JSON text. 0, or the value's status.
uint32_t BuildRulesDocument(const Context& context, Util::IBuffer** text);
// Writes "sxpr" then "sxprex" and sends the image. 0; 23 for a registry or stream failure;
// the AES helper's status; SendImage's.
uint32_t WriteImages(Nano::Environment* environment, IQB* link, const uint8_t* image, uint64_t size, const void* text,
                     uint64_t textSize);
// Deletes both values (when the key opens) and sends the empty image. Its results are not
// looked at: the next walk writes anew.
void Clear(IQB* link);
// Command 8219 with the image (null: the empty one). 0; 18 no link; 0x10001 no port table;
// 22 without memory; 23 the driver refused.
uint32_t SendImage(IQB* link, const uint8_t* image, uint32_t size);
// A value of the Parameters key. 0 (an empty value empties `bytes`); 23 not readable; 5 not
// REG_BINARY; 22 without memory.
uint32_t ReadParameterValue(const char16_t* name, std::vector<uint8_t>& bytes);
// Restores the persistent layer from "sxprex" through "Z.Policy.IPersistentRules". 0 also
// when there is nothing to restore.
uint32_t Load(Nano::Environment* environment, IObjectManager* manager);

// An image read back, checked: every reference and count inside the bytes and every record
// whole. Spans point into the parsed bytes.
struct ParsedCondition {
  const uint8_t* record;  // kConditionSize bytes
  const uint8_t* bytecode;
  uint32_t bytecodeSize;
};
struct ParsedRule {
  const uint8_t* processMatch;
  uint32_t processMatchSize;
  std::vector<ParsedCondition> conditions;
};
// 0, or 16 for an image that does not hold together.
uint32_t ParseImage(const uint8_t* image, uint64_t size, std::vector<ParsedRule>& rules);

}  // namespace Z::QB::PersistentRules
