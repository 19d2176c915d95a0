#pragma once
#include <atomic>
#include <cstdint>

#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "process/ITrustLevelInitializer.h"
#include "sdk/Object.h"

namespace Z::Expr {
class CastFunction;
class EnvVarsFunction;
class IntersectFunction;
class PropsFunction;
class StaticEnvVarsFunction;
}  // namespace Z::Expr

namespace Z::Nano {
class Environment;
}  // namespace Z::Nano

namespace Z::Paths {
class IEnvVars;
}  // namespace Z::Paths

namespace Z::Process {
class IManager;
}  // namespace Z::Process

namespace Z::TrustLevels {

// The initializer of a trust level given as an expression text: the process belongs to the
// level when the expression, over the props of the process and its ancestors ("prop",
// "prop_exists", "prop_parents_count", "propchainmatch", the casts, the intersect functions,
// "env" and "senv"), yields the bool true.
//
// The trust-level manager makes it with Create, Prepare, SetLevelId and SetExpression. The
// text is compiled once, at the first Evaluate, under the initializer's own lock; its status is
// kept, so after a failed compile every Evaluate answers that status and nothing runs. Later
// evaluations run the kept bytecode on several threads at once.
class ExprInitializer final : public Object<ExprInitializer, IInitializer> {
 public:
  static constexpr const char* kClassId = "Z.TrustLevels.ExprInitializer";
  static constexpr const char* kTag = "Z.TrustLevels.ExprInitializer";

  // Null when memory is short.
  static ExprInitializer* Create(IObject* outer = nullptr) { return Make(outer); }

  // Makes the Nano environment and the five function objects. 0, or 22 after logging which
  // part failed, with nothing made left behind.
  uint32_t Prepare();
  // Stored before the level is added; never changed after the first Evaluate.
  uint32_t SetExpression(const char* text);
  const char* GetExpression() const { return text_.c_str(); }

  uint32_t SetLevelId(uint32_t id) override {
    levelId_ = id;
    return 0;
  }
  uint32_t GetLevelId() override { return levelId_; }
  // 18 for level id 0 or an initializer never prepared; the compile's status; else 0 with
  // *match true only for a run that ends with the bool true.
  uint32_t Evaluate(IObjectManager* objects, Props::ITree* tree, bool* match) override;

 private:
  friend class Object<ExprInitializer, IInitializer>;
  ExprInitializer() = default;
  ~ExprInitializer() override;

  // The first compile, under the lock.
  uint32_t Compile(IObjectManager* objects);
  void ReleaseFunctions();
  void FreeCode();

  uint32_t levelId_ = 0;
  Process::IManager* processManager_ = nullptr;
  Paths::IEnvVars* envVars_ = nullptr;
  Nano::Environment* environment_ = nullptr;
  Expr::IntersectFunction* intersect_ = nullptr;
  Expr::PropsFunction* props_ = nullptr;
  Expr::CastFunction* cast_ = nullptr;
  Expr::EnvVarsFunction* envVarsFunction_ = nullptr;
  Expr::StaticEnvVarsFunction* staticEnvVars_ = nullptr;
  String text_;
  uint8_t* code_ = nullptr;
  uint64_t codeSize_ = 0;

  Platform::SRWLOCK compileLock_;
  // Set, with release order, once the first compile has ended; its status beside it.
  std::atomic<bool> compiled_{false};
  uint32_t compileStatus_ = 0;
};

}  // namespace Z::TrustLevels
