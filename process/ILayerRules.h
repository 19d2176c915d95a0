/*
 * Gives each rule layer an interface type and id of its own over the same IRules operations, so a
 * layer is chosen by the interface asked for. The types declare no layer number themselves; an
 * implementation has to supply the matching one.
 */
#pragma once
// The five per-process layer interfaces, one per layer facade of a process's image object.
#include "process/IRules.h"
#include "sdk/IInterface.h"

namespace Z::Process {

// Layer 0.
class IHighPriorityRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IHighPriorityRules";
  // The unqualified name resolves to this class's own constant, so each interface reports a
  // different id; the text is static and needs no freeing.
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 1.
class IPersistentRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IPersistentRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 2.
class ISDKRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.ISDKRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 3.
class IIntegratorRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IIntegratorRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 4.
class ILowPriorityRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.ILowPriorityRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

}  // namespace Z::Process
