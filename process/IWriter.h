#pragma once
#include <cstdint>

#include "sdk/IObjectFwd.h"

namespace Z::Process {

// A process record as a look-up hands it out with its lock held exclusive and one reference.
// Not a component interface: no id, no count of its own; nobody deletes through it.
class IWriter {
 public:
  // The process's object, no reference added.
  virtual IObject* GetObject() = 0;
  // Tells the recorder (when there is one) that the hold ends, gives back the exclusive lock,
  // then the reference; exactly once per look-up.
  virtual void Release() = 0;
  virtual bool IsActive() = 0;
  virtual uint32_t GetPid() = 0;
  virtual const char* GetPuid() = 0;
  // Sets the rule-dump mode of the process's own rule store; 0 without one.
  virtual uint32_t SetRuleDumpMode(uint32_t mode) = 0;
  virtual uint32_t GetRuleDumpMode() = 0;

 protected:
  ~IWriter() = default;
};

}  // namespace Z::Process
