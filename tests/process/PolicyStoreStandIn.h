/*
 * Takes the place of the rule store and turns each evaluation request into a plain record that a
 * test can read later. Both evaluation forms lead to Note, which reads the puids while the object
 * and the tree are still valid, then appends the entry under a mutex and returns a preset answer.
 * Since an entry holds copied text and flags but no pointers, it can be read after the processes
 * have gone. The rule-editing calls are there to complete the interface: they record nothing and
 * return 20.
 */
#pragma once
// A policy store that only notes the evaluations it is asked for: the object, the puids of the
// tree's levels, the flags and which of the two lock forms was called. Added to an object
// manager under the store's own class id, the process manager takes it at PostStart.
#include <mutex>
#include <string>
#include <vector>

#include "policy/IAllRules.h"
#include "process/ITree.h"
#include "process/PropsText.h"
#include "sdk/QueryInterface.h"
#include "tests/support/QuietPlugin.h"
#include "values/IProps.h"

namespace ProcessTableTests {

// Note fills this by position, so the order of the fields has to match the list there.
struct Evaluation {
  bool start = false;
  std::string object;               // the object's puid
  std::vector<std::string> levels;  // the puid of each level, level 0 first
  bool first = false, second = false;
  bool storeLocked = false;         // the form for callers holding the store's lock
};

class PolicyStoreStandIn final : public TestSupport::QuietPlugin<PolicyStoreStandIn, Z::Policy::IAllRules> {
 public:
  static constexpr const char* kClassId = "Z.Policy.AllRules";

  // Returned by both evaluation forms. A test writes it without the mutex, so it should be set
  // before other threads start to evaluate.
  uint32_t answer = 0;

  // Hands out a copy made under the lock, so a caller can go through it while other threads add
  // entries.
  std::vector<Evaluation> Evaluations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return evaluations_;
  }

  uint32_t EvaluateProcess(bool process, Z::IObject* object, Z::Props::ITree* tree, bool first, bool second) override {
    return Note(process, object, tree, first, second, false);
  }
  // Passes true because here "unlocked" means that the store takes no lock itself: the caller
  // holds it already.
  uint32_t EvaluateProcessUnlocked(bool process, Z::IObject* object, Z::Props::ITree* tree, bool first,
                                   bool second) override {
    return Note(process, object, tree, first, second, true);
  }

  // From here to Dump the answer is a fixed 20, so code under test that strays into editing rules
  // gets a non-zero status and leaves no entry.
  uint32_t AddProvider(uint32_t, const char*) override { return 20; }
  uint32_t RemoveProvider(uint32_t, const char*) override { return 20; }
  uint32_t ClearLayer(uint32_t) override { return 20; }
  uint32_t AddCategory(uint32_t, const char*, const char*, const char*, int64_t) override { return 20; }
  uint32_t RemoveCategory(uint32_t, const char*, const char*) override { return 20; }
  uint32_t ClearProvider(uint32_t, const char*) override { return 20; }
  uint32_t AddRule(uint32_t, const char*, const char*, const char*, const char*, const char*, uint32_t, const char*,
                   const Z::IValue*, int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t AddRule(uint32_t, const char*, const char*, const char*, const char*, const char*, uint32_t,
                   const Z::IValue*, const Z::IValue*, int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t ReplaceRule(uint32_t, const char*, const char*, const char*, const char*, const char*, uint32_t,
                       const char*, const Z::IValue*, int64_t, bool) override {
    return 20;
  }
  uint32_t ReplaceRule(uint32_t, const char*, const char*, const char*, const char*, const char*, uint32_t,
                       const Z::IValue*, const Z::IValue*, int64_t, bool) override {
    return 20;
  }
  uint32_t RemoveRule(uint32_t, const char*, const char*, const char*) override { return 20; }
  uint32_t ClearCategory(uint32_t, const char*, const char*) override { return 20; }
  uint32_t LoadFromFile(uint32_t, const Z::WChar*, const char*) override { return 20; }
  uint32_t LoadFromFile(uint32_t, const char*, const char*) override { return 20; }
  uint32_t SetRules(uint32_t, const Z::IValue*, const char*) override { return 20; }
  uint32_t SaveToFile(uint32_t, const Z::WChar*) override { return 20; }
  uint32_t SaveToFile(uint32_t, const char*) override { return 20; }
  uint32_t ToValue(uint32_t, Z::IValue*) override { return 20; }
  uint32_t GetRules(uint32_t, Z::IValue**) override { return 20; }
  uint32_t ApplyRules(uint64_t, bool, bool) override { return 20; }
  uint32_t ApplyRules(bool, bool) override { return 20; }
  uint32_t Dump(uint32_t, const char*, const char*) override { return 20; }

 private:
  static std::string PuidOf(Z::Props::IProps* props) {
    // The marker keeps a level without properties apart from one whose puid is empty.
    return props != nullptr ? Z::Process::PropsText(props, "puid") : "(null)";
  }

  uint32_t Note(bool process, Z::IObject* object, Z::Props::ITree* tree, bool first, bool second, bool locked) {
    // The object's puid starts out empty and stays so if the object offers no properties.
    Evaluation e{process, "", {}, first, second, locked};
    if (auto* props = Z::QueryInterface<Z::Props::IProps>(object)) {
      e.object = PuidOf(props);
      props->Release();
    }
    // Level 0 comes first, so a tree of a process and its parent gives two entries in that order.
    // The pointers from At are read and not released, unlike the one from QueryInterface above.
    for (uint64_t level = 0; level < tree->Count(); ++level) e.levels.push_back(PuidOf(tree->At(level)));
    // Taken after the puids have been read, so the mutex is not held during calls into the object
    // or the tree.
    std::lock_guard<std::mutex> lock(mutex_);
    evaluations_.push_back(std::move(e));
    return answer;
  }

  std::mutex mutex_;
  std::vector<Evaluation> evaluations_;
};

}  // namespace ProcessTableTests
