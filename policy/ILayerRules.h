/*
 * Gives each of the five policy layers an interface type of its own, so that one layer can be
 * asked for by id. All of them take their rule operations from IRules and add only the id, so code
 * written against IRules works with whichever layer it is handed.
 */
#pragma once
// The five policy layer interfaces, one per layer facade.
#include "policy/IRules.h"
#include "sdk/IInterface.h"

namespace Z::Policy {

// Layer 0.
class IHighPriorityRules : public IInterface, public IRules {
 public:
  // The five ids must stay different, since nothing else declared here tells the layers apart.
  static constexpr const char* kInterfaceId = "Z.Policy.IHighPriorityRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 1.
class IPersistentRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IPersistentRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 2: the kit's own internal rules.
class ISDKRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.ISDKRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 3.
class IIntegratorRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IIntegratorRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

// Layer 4.
class ILowPriorityRules : public IInterface, public IRules {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.ILowPriorityRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

}  // namespace Z::Policy
