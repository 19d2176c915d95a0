#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Props {
class ITree;
}  // namespace Z::Props

namespace Z::Policy {

// The policy: every rule of a running SDK, in five layers (0 high priority, 1 persistent, 2 SDK,
// 3 integrator, 4 low priority; any other number gives 3), each by rule provider (ascending by
// the provider's GetOrder), category and rule (both ascending by priority, equal priorities in
// the order they came). Names are UTF-8, compared byte for byte. Process matches and data are
// only read: the store keeps deep copies. A rule of mode 0 is not stored by an add.
//
// Matchers' Compile and providers' ParseRuleData run under the store's exclusive lock, and
// GetPassFlags, Match, the per-process stores' operations and the policy-walk call-backs under
// its shared lock: none of them may edit the store. Any thread may call it.
//
// Statuses: 0; 3 a layer, provider, category or rule that is not there; 16 a provider or
// matcher that is no such component, a provider class id that names no object, a null
// argument; 17 not started; 22 no memory; 33 duplicate; else the matcher's or provider's own.
class IAllRules : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IAllRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  static constexpr uint32_t kLayerCount = 5;

  virtual uint32_t AddProvider(uint32_t layer, const char* provider) = 0;
  virtual uint32_t RemoveProvider(uint32_t layer, const char* provider) = 0;
  virtual uint32_t ClearLayer(uint32_t layer) = 0;
  // Adds the provider first when it is missing.
  virtual uint32_t AddCategory(uint32_t layer, const char* provider, const char* category, const char* plugin,
                               int64_t priority) = 0;
  virtual uint32_t RemoveCategory(uint32_t layer, const char* provider, const char* category) = 0;
  // Removes the provider's categories; the provider stays.
  virtual uint32_t ClearProvider(uint32_t layer, const char* provider) = 0;
  // Adds provider and category when missing (the category with `categoryPriority`), then the
  // rule, compiled by the matcher that the process match's string "matcher" names, else by
  // `matcher`. A rule of that name gives 33 unless `replace`. The first form matches with
  // {"expr": expression}.
  virtual uint32_t AddRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                           const char* plugin, const char* rule, uint32_t mode, const char* expression,
                           const IValue* data, int64_t priority, bool replace, int64_t categoryPriority) = 0;
  virtual uint32_t AddRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                           const char* plugin, const char* rule, uint32_t mode, const IValue* processMatch,
                           const IValue* data, int64_t priority, bool replace, int64_t categoryPriority) = 0;
  // Puts a new rule in place of the one of that name (mode 0 included): 3 when anything is
  // missing, unless `addIfMissing` (a missing category then gets priority INT64_MAX).
  virtual uint32_t ReplaceRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                               const char* plugin, const char* rule, uint32_t mode, const char* expression,
                               const IValue* data, int64_t priority, bool addIfMissing) = 0;
  virtual uint32_t ReplaceRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                               const char* plugin, const char* rule, uint32_t mode, const IValue* processMatch,
                               const IValue* data, int64_t priority, bool addIfMissing) = 0;
  virtual uint32_t RemoveRule(uint32_t layer, const char* provider, const char* category, const char* rule) = 0;
  // Removes the category's rules; the category stays.
  virtual uint32_t ClearCategory(uint32_t layer, const char* provider, const char* category) = 0;

  // A layer as a policy document {"plugins": [...]}. Loading replaces, under each provider the
  // document names, the categories it names, and adds the rest; a document that fails anywhere
  // (but at a provider that cannot be added, which is logged and left out) changes nothing.
  virtual uint32_t LoadFromFile(uint32_t layer, const WChar* path, const char* defaultMatcher) = 0;
  virtual uint32_t LoadFromFile(uint32_t layer, const char* path, const char* defaultMatcher) = 0;
  virtual uint32_t SetRules(uint32_t layer, const IValue* document, const char* defaultMatcher) = 0;
  // Replaces the file; a failing save leaves the file saved before.
  virtual uint32_t SaveToFile(uint32_t layer, const WChar* path) = 0;
  virtual uint32_t SaveToFile(uint32_t layer, const char* path) = 0;
  // Makes the target's "plugins" the layer's document; its other members stay.
  virtual uint32_t ToValue(uint32_t layer, IValue* target) = 0;
  // A new value holding the document, with one reference the caller releases; null on failure.
  virtual uint32_t GetRules(uint32_t layer, IValue** out) = 0;

  // Has the process manager evaluate every running process again, then walks every provider
  // through all rules of all layers with its policy-walk call-backs (`argument` goes to its
  // begin call), then has the short names written for the driver. 17 when not started, else 0.
  virtual uint32_t ApplyRules(uint64_t argument, bool apply, bool passOn) = 0;
  virtual uint32_t ApplyRules(bool apply, bool passOn) = 0;
  // Matches every rule of the providers taking part in the pass (`process`: a process, else a
  // loaded image) against the object and its ancestors, and copies the matches, layer by layer,
  // into the object's own rule store ("Z.Process.IAllRules"), which then applies them when
  // `apply` is set. 16 when the object has no rule store. The last flag is not used. The second
  // form is for a caller that holds the store's lock already.
  virtual uint32_t EvaluateProcess(bool process, IObject* object, Props::ITree* ancestors, bool apply, bool unused) = 0;
  virtual uint32_t EvaluateProcessUnlocked(bool process, IObject* object, Props::ITree* ancestors, bool apply,
                                           bool unused) = 0;
  // Logs a layer as text at information level, only the entries of the provider and the
  // categories of the plug-in when they are given. 0 and nothing logged above layer 4.
  virtual uint32_t Dump(uint32_t layer, const char* provider, const char* plugin) = 0;
};

}  // namespace Z::Policy
