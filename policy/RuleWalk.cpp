/*
 * Feeds the rules of a store's layers to the providers they name and keeps one record per begun
 * provider, sorted by class id. Both walks share this code: processWalk_, fixed by the
 * constructor, picks which family of provider calls is made and whether failures are logged. The
 * layer templates call Enter for an entry, then BeginCategory, Rule and EndCategory for its
 * contents, and steer by what these return. Once Finish has run, Enter takes in no provider.
 */
#include "policy/RuleWalk.h"

#include <algorithm>

#include "cx/Logger.h"

namespace Z::Policy {
namespace {

// The process walk's lines are the per-process store's.
constexpr const char* kTag = "Z.Process.AllRules";

}  // namespace

RuleWalk::RuleWalk(IObjectManager* manager, IObject* owner, void* request)
    : manager_(manager), owner_(owner), request_(request), processWalk_(true) {}

RuleWalk::RuleWalk(IObjectManager* manager, uint64_t argument)
    : manager_(manager), argument_(argument), processWalk_(false) {}

RuleWalk::~RuleWalk() { Finish(); }

// Gives the first record not below classId, which may be another provider's or the end, so a
// caller looking for a match has to compare the id itself. With "a" and "c" held, "b" gives the
// place of "c".
Vector<Owned<RuleWalk::Walked>>::iterator RuleWalk::Place(const char* classId) {
  return std::lower_bound(walked_.begin(), walked_.end(), classId, [](const Owned<Walked>& walked, const char* id) {
    return std::strcmp(walked->classId, id) < 0;
  });
}

RuleWalk::Walked* RuleWalk::Enter(const char* classId, uint32_t layer) {
  if (finished_ || classId == nullptr) return nullptr;
  // A provider already begun is handed back with no further begin or begin-slot call, so one
  // context serves it until Finish. The place is good for this look-up alone: the reserve below
  // may move the list, so the insert searches again.
  const auto place = Place(classId);
  if (place != walked_.end() && std::strcmp((*place)->classId, classId) == 0) return place->get();

  NamedComponent<IRuleProvider> provider(manager_, classId);
  if (!provider) {
    // A missing object and an object without the interface are told apart only for the log; both
    // skip the entry.
    if (processWalk_ && provider.Object() == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "(AllRules) Failed to acquire provider object not found {1}", classId);
    } else if (processWalk_) {
      CX_LOG(CX::Log::kError, kTag, "(AllRules) Failed to acquire provider interface not found {1}", classId);
    }
    return nullptr;
  }
  // The record's room comes first, so that a provider that is begun always gets its end call.
  Owned<Walked> walked = MakeOwned<Walked>();
  if (walked == nullptr) return nullptr;
  try {
    walked_.reserve(walked_.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }

  uint64_t context = 0;
  if (processWalk_) {
    const uint32_t status = provider->OnApplyRulesBegin(owner_, &context, request_);
    if (status != 0) {
      CX_LOG(CX::Log::kError, kTag, "(AllRules) OnApplyRulesBegin({1}) failed with error {2}", classId, status);
      return nullptr;
    }
    const uint32_t slot = provider->OnApplyRulesBeginSlot(owner_, context, layer);
    if (slot != 0) {
      CX_LOG(CX::Log::kError, kTag, "(AllRules) OnApplyRulesBeginSlot({1}) failed with error {2}", classId, slot);
      return nullptr;
    }
  } else {
    if (provider->OnApplyPolicyRulesBegin(&context, argument_) != 0) return nullptr;
    if (provider->OnApplyPolicyRulesBeginSlot(context, layer) != 0) return nullptr;
  }

  walked->classId = classId;
  walked->provider = std::move(provider);
  walked->context = context;
  // Stands when no rule call follows: a provider that was handed no rule ends with status 0.
  walked->lastStatus = 0;
  // The reserve above makes this insert one that cannot fail.
  return walked_.insert(Place(classId), std::move(walked))->get();
}

// A refusal is not written to lastStatus, so the end call does not report it.
bool RuleWalk::BeginCategory(Walked* walked, uint32_t layer, const WalkCategory& category) {
  IRuleProvider* provider = walked->provider.Get();
  if (!processWalk_) {
    return provider->OnApplyPolicyRulesBeginCategory(walked->context, layer, category.name, category.plugin,
                                                     category.priority) == 0;
  }
  const uint32_t status = provider->OnApplyRulesBeginCategory(owner_, walked->context, layer, category.name,
                                                              category.plugin, category.priority);
  if (status == 0) return true;
  CX_LOG(CX::Log::kError, kTag, "(AllRules) OnApplyRulesBeginCategory({1}:{2}) failed with error {3}",
         walked->classId, category.name, status);
  return false;
}

RuleWalk::After RuleWalk::Rule(Walked* walked, uint32_t layer, const WalkCategory& category, const WalkRule& rule) {
  IRuleProvider* provider = walked->provider.Get();
  uint32_t status;
  if (processWalk_) {
    status = provider->OnApplyRulesRule(owner_, walked->context, layer, category.name, category.plugin,
                                        category.priority, rule.name, rule.priority, rule.mode, rule.data,
                                        rule.ruleData);
  } else {
    status = provider->OnApplyPolicyRulesRule(walked->context, layer, category.name, category.plugin,
                                              category.priority, rule.name, rule.priority, rule.mode,
                                              rule.processMatch, rule.matchData, rule.data, rule.ruleData);
  }
  // Successes overwrite earlier failures: answers of 0, 5 and, from the next category, 0 leave 0
  // for the end call, with applied_ raised by 2.
  walked->lastStatus = status;
  if (status == 0) {
    ++applied_;
    return After::kNextRule;
  }
  // The policy walk gives kDecided no special meaning and goes on with the provider's next
  // category.
  if (!processWalk_) return After::kEndCategory;
  CX_LOG(CX::Log::kError, kTag, "(AllRules) OnApplyRulesRule({1}:{2}:{3}) failed with error {4}", walked->classId,
         category.name, rule.name, status);
  return status == IRuleProvider::kDecided ? After::kEndLayer : After::kEndCategory;
}

void RuleWalk::EndCategory(Walked* walked, uint32_t layer) {
  if (processWalk_) {
    (void)walked->provider->OnApplyRulesEndCategory(owner_, walked->context, layer);
  } else {
    (void)walked->provider->OnApplyPolicyRulesEndCategory(walked->context, layer);
  }
}

void RuleWalk::Finish() {
  if (finished_) return;
  // Set before the loop, so that a Finish or Enter reached from within an end call returns at once
  // and walked_ does not change under the iteration.
  finished_ = true;
  for (Owned<Walked>& walked : walked_) {
    if (processWalk_) {
      (void)walked->provider->OnApplyRulesEnd(owner_, walked->context, walked->lastStatus);
    } else {
      (void)walked->provider->OnApplyPolicyRulesEnd(walked->context, walked->lastStatus);
    }
    walked->provider.Reset();
  }
  walked_.clear();
}

}  // namespace Z::Policy
