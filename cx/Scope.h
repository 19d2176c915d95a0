#pragma once

namespace CX {

// Holds a lock from construction to destruction through two of the lock's own operations.
template <typename L, void (L::*EnterOp)(), void (L::*LeaveOp)()>
class Scope {
 public:
  explicit Scope(L* lock) : lock_(lock) { (lock_->*EnterOp)(); }
  virtual ~Scope() { (lock_->*LeaveOp)(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  L* lock_;
};

}  // namespace CX
