#pragma once
#include <cstdint>

#include "sdk/IObjectFwd.h"

namespace Z::Process {

// A process record as a look-up hands it out with its lock held shared and one reference. Not
// a component interface: no id, no count of its own; nobody deletes through it.
class IReader {
 public:
  // The process's object, no reference added.
  virtual IObject* GetObject() = 0;
  // Gives back the shared lock, then the reference; exactly once per look-up.
  virtual void Release() = 0;
  // False once the process has left the table (ended, or displaced by a newer one).
  virtual bool IsActive() = 0;
  virtual uint32_t GetPid() = 0;
  // Valid as long as the record lives.
  virtual const char* GetPuid() = 0;
  // The rule-dump mode of the process's own rule store; 0 without one.
  virtual uint32_t GetRuleDumpMode() = 0;
  // Drops one reference, the lock untouched.
  virtual void ReleaseReference() = 0;

 protected:
  ~IReader() = default;
};

}  // namespace Z::Process
