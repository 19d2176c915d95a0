/*
 * Answers the rule operations with fixed statuses and keeps no rules. Most operations on a layer
 * go through OnLayer, which checks the layer number before giving the operation's own answer; the
 * names, values and paths passed in are not examined. The only state is the two pointers from
 * Attach and the dump mode, which the getters hand back.
 */
#include "process/EmptyAllRules.h"

namespace Z::Process {
namespace {

// 3 for a layer number past the five, else what the operation answers on an empty layer.
uint32_t OnLayer(uint32_t layer, uint32_t answer) { return layer < IAllRules::kLayerCount ? answer : 3; }

}  // namespace

uint32_t EmptyAllRules::Attach(IObjectManager* manager, IObject* owner) {
  // Both pointers are borrowed: no reference is added here and none is dropped on destruction, so
  // the objects must stay alive while the getters' results are used. A second call replaces both.
  manager_ = manager;
  owner_ = owner;
  return 0;
}

uint32_t EmptyAllRules::SetRulesDumpMode(uint32_t mode) {
  // Any value is accepted and merely handed back by the getter; no operation here consults it.
  dumpMode_ = mode;
  return 0;
}

uint32_t EmptyAllRules::AddProvider(uint32_t layer, const char*) { return OnLayer(layer, kNotImplemented); }
// The answer is 3 either way: layer 2 holds no such provider and layer 7 does not exist, so the
// status does not tell the two apart.
uint32_t EmptyAllRules::RemoveProvider(uint32_t layer, const char*, bool) { return OnLayer(layer, 3); }
// Here the layer number decides: 4 gives 0, while 5 gives 3.
uint32_t EmptyAllRules::ClearLayer(uint32_t layer, bool) { return OnLayer(layer, 0); }

uint32_t EmptyAllRules::AddCategory(uint32_t layer, const char*, const char*, const char*, int64_t) {
  return OnLayer(layer, kNotImplemented);
}

uint32_t EmptyAllRules::RemoveCategory(uint32_t layer, const char*, const char*, bool) { return OnLayer(layer, 3); }
uint32_t EmptyAllRules::ClearProvider(uint32_t layer, const char*, bool) { return OnLayer(layer, 3); }

// Neither the value nor the rule data object is touched, so no reference to them is taken or
// released.
uint32_t EmptyAllRules::AddRule(uint32_t layer, const char*, const char*, const char*, const char*, uint32_t,
                                IValue*, IObject*, int64_t, bool, bool, int64_t) {
  return OnLayer(layer, kNotImplemented);
}

uint32_t EmptyAllRules::AddRule(uint32_t layer, const char*, const char*, const char*, const char*, uint32_t,
                                IValue*, int64_t, bool, bool, int64_t) {
  return OnLayer(layer, kNotImplemented);
}

uint32_t EmptyAllRules::AddOrReplaceRule(uint32_t layer, const char*, const char*, const char*, const char*,
                                         uint32_t, IValue*, IObject*, int64_t, bool, bool) {
  return OnLayer(layer, kNotImplemented);
}

uint32_t EmptyAllRules::AddOrReplaceRule(uint32_t layer, const char*, const char*, const char*, const char*,
                                         uint32_t, IValue*, int64_t, bool, bool) {
  return OnLayer(layer, kNotImplemented);
}

uint32_t EmptyAllRules::RemoveRule(uint32_t layer, const char*, const char*, const char*, bool) {
  return OnLayer(layer, 3);
}

uint32_t EmptyAllRules::ClearCategory(uint32_t layer, const char*, const char*, bool) { return OnLayer(layer, 3); }

uint32_t EmptyAllRules::Apply(const char*, void*, bool) { return 0; }
uint32_t EmptyAllRules::ApplyAll(bool) { return 0; }
// The layer is not checked here, so even 9 gives 0.
uint32_t EmptyAllRules::ApplyAllAndWriteShortNames(uint32_t, bool) { return 0; }

// The path is never read: layer 1 gives 20 even for a null path, and layer 5 gives 3.
uint32_t EmptyAllRules::LoadFromFile(uint32_t layer, const WChar*) { return OnLayer(layer, kNotImplemented); }
uint32_t EmptyAllRules::LoadFromFile(uint32_t layer, const char*) { return OnLayer(layer, kNotImplemented); }
uint32_t EmptyAllRules::SetRules(uint32_t layer, const IValue*) { return OnLayer(layer, kNotImplemented); }
uint32_t EmptyAllRules::SaveToFile(uint32_t layer, const WChar*) { return OnLayer(layer, kNotImplemented); }
uint32_t EmptyAllRules::SaveToFile(uint32_t layer, const char*) { return OnLayer(layer, kNotImplemented); }
uint32_t EmptyAllRules::ToValue(uint32_t layer, IValue*) { return OnLayer(layer, kNotImplemented); }

uint32_t EmptyAllRules::GetRules(uint32_t layer, IValue** out) {
  // Cleared before the layer is judged, so the caller finds null with both 20 and 3; a null
  // out-pointer is accepted.
  if (out != nullptr) *out = nullptr;
  return OnLayer(layer, kNotImplemented);
}

}  // namespace Z::Process
