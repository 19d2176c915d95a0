#pragma once
// The per-process rules document: one layer of a process's rules as a value tree,
//
//   {"plugins": [{"name": plug-in, "rules": {"providers": [{"name": provider class id,
//     "categories": [{"name", "priority", "rules": [{"name", "mode", "priority", "data"}]}]}]}}]}
//
// Parse reads it into a layer, Write gives a layer back in that form. Keys are case-sensitive.
#include <cstdint>

#include "policy/RulesCollection.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Process {

class RulesDocument {
 public:
  // Reads the document into `fresh`, a layer of its own, asking each rule's provider (found
  // through `manager`) to parse the rule's data for layer number `layer`; disabled rules are
  // parsed too, then not stored. Rules are the layer's own: they keep deep copies of their
  // data. The first error ends the parse with a logged line that names the entry by its
  // indexes (a provider entry that cannot be appended is only skipped): 5 no "plugins" array;
  // 16 a malformed member; 33 a category or rule named twice; else the status of the failing
  // category add, rule data or rule add. `fresh` then holds what was read before the error.
  static uint32_t Parse(const IValue* document, uint32_t layer, IObjectManager* manager, RulesLayer& fresh);

  // Replaces the target's "plugins" member (its other members stay) by the layer's rules:
  // plug-in entries by plug-in name, under each its providers by class id, both byte-wise with
  // a shorter name first; categories and rules in the layer's order. A rule without data gets
  // an empty "data" object. 0; 16 for no target; 22 without memory.
  static uint32_t Write(const RulesLayer& layer, IValue* target);
};

}  // namespace Z::Process
